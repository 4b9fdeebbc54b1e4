// The log reader: lines, counts, and the timing line, which must be whole to count.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/log.hpp"

namespace {

using support::Timing;

struct TimingCase {
  const char* line;
  std::optional<Timing> expected;
};

class TimingLine : public testing::TestWithParam<TimingCase> {};

TEST_P(TimingLine, IsReadOnlyWhole) {
  const TimingCase& c = GetParam();
  const std::optional<Timing> got = support::parseTiming(c.line);
  ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
  if (got) {
    EXPECT_EQ(got->render_ms, c.expected->render_ms) << c.line;
    EXPECT_EQ(got->sleep_ms, c.expected->sleep_ms) << c.line;
    EXPECT_EQ(got->frame_ms, c.expected->frame_ms) << c.line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimingLine,
    testing::Values(TimingCase{"Render: 1.234567ms, Sleeping: 31.765433ms, Frame: 65ms.", Timing{1.234567, 31.765433, 65}},
                    TimingCase{"Render: 0ms, Sleeping: 33ms, Frame: 66ms.", Timing{0, 33, 66}},
                    TimingCase{"Render: 250.5ms, Sleeping: 0ms, Frame: 250ms.", Timing{250.5, 0, 250}},
                    TimingCase{"Render: 1.5ms, Sleeping: 31.5ms, Frame: 65ms.\n", std::nullopt},
                    TimingCase{"Render: 1.5ms, Sleeping: 31.5ms, Frame: 65ms. ", std::nullopt},
                    TimingCase{"Render: 1.5ms, Sleeping: 31.5ms, Frame: 65ms", std::nullopt},
                    TimingCase{"Render: 1.5ms, Sleeping: 31.5ms, Frame: 65.0ms.", std::nullopt},
                    TimingCase{"Render: 1.ms, Sleeping: 31.5ms, Frame: 65ms.", std::nullopt},
                    TimingCase{"Render: -1.5ms, Sleeping: 31.5ms, Frame: 65ms.", std::nullopt},
                    TimingCase{"Render: nanms, Sleeping: 31.5ms, Frame: 65ms.", std::nullopt},
                    TimingCase{"Render:  1.5ms, Sleeping: 31.5ms, Frame: 65ms.", std::nullopt},
                    TimingCase{" Render: 1.5ms, Sleeping: 31.5ms, Frame: 65ms.", std::nullopt},
                    TimingCase{"Render: 1.5ms, Sleeping: 31.5ms,", std::nullopt},
                    TimingCase{"", std::nullopt}));

TEST(TimingLines, AreTheWholeOnesInOrder) {
  const std::string log =
      "[Wayland] Surface commited.\n"
      "Render: 1ms, Sleeping: 32ms, Frame: 65ms.\n"
      "MISSED FRAME\n"
      "Render: 40ms, Sleeping: 0ms, Frame: 73ms.\n"
      "Render: 2ms, Sleep";  // still being written
  const std::vector<Timing> found = support::timings(log);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].render_ms, 1);
  EXPECT_EQ(found[1].render_ms, 40);
  EXPECT_EQ(found[1].frame_ms, 73u);
  EXPECT_EQ(support::timings(log + "ing: 31ms, Frame: 65ms.\n").size(), 3u);
}

TEST(Lines, AreSplitAtLineFeedsWithALastPartialOne) {
  EXPECT_EQ(support::splitLines(""), std::vector<std::string>{});
  EXPECT_EQ(support::splitLines("a\n"), std::vector<std::string>{"a"});
  EXPECT_EQ(support::splitLines("a\nb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(support::splitLines("\n\nc\n"), (std::vector<std::string>{"", "", "c"}));
  EXPECT_EQ(support::linesStartingWith({"[Wayland] Reizing a", "x", "[Wayland] Reizing b"}, "[Wayland] Reizing"),
            (std::vector<std::string>{"[Wayland] Reizing a", "[Wayland] Reizing b"}));
}

TEST(Occurrences, DoNotOverlap) {
  EXPECT_EQ(support::occurrences("aaaa", "aa"), 2u);
  EXPECT_EQ(support::occurrences("Render: x\nRender: y\n", "Render: "), 2u);
  EXPECT_EQ(support::occurrences("", "a"), 0u);
}

TEST(Tail, KeepsTheLastLines) {
  EXPECT_EQ(support::tail("one\ntwo\nthree\n", 2), "[...]\ntwo\nthree\n");
  EXPECT_EQ(support::tail("one\ntwo\n", 5), "one\ntwo\n");
}

}  // namespace
