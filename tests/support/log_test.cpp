// The log reader: lines, counts, the timing line, which must be whole to count, and the
// program's messages with their placeholders filled.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/log.hpp"

namespace {

using support::Timing;

// `expected` is empty for a line that parseTiming must refuse.
struct TimingCase {
  const char* line;
  std::optional<Timing> expected;
};

class TimingLine : public testing::TestWithParam<TimingCase> {};

// Runs once for each row of the table below; the line is streamed into every check so that a
// failure names its row.
TEST_P(TimingLine, IsReadOnlyWhole) {
  const TimingCase& c = GetParam();
  const std::optional<Timing> got = support::parseTiming(c.line);
  // An ASSERT, because the checks below dereference both optionals: going on after a mismatch
  // could read an empty `expected`.
  ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.line;
  if (got) {
    // Exact comparison of doubles works here: from_chars yields the double nearest to the decimal
    // text, which is also what the literal in the table becomes.
    EXPECT_EQ(got->render_ms, c.expected->render_ms) << c.line;
    EXPECT_EQ(got->sleep_ms, c.expected->sleep_ms) << c.line;
    EXPECT_EQ(got->frame_ms, c.expected->frame_ms) << c.line;
  }
}

// The first three rows parse; each of the others breaks one rule. "65.0ms" fails because the frame
// time is read without a fraction, which leaves ".0ms." where "ms." is due. "-1.5" and "nan" fail
// for want of a leading digit, although matchesMessage takes both as numbers. In the row with two
// spaces, the prefix consumes one and the other stands where a digit must be.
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

// Lines of other kinds between the timing lines are skipped without disturbing the order of the
// results.
TEST(TimingLines, AreTheWholeOnesInOrder) {
  const std::string log =
      "[Wayland] Surface commited.\n"
      "Render: 1ms, Sleeping: 32ms, Frame: 65ms.\n"
      "MISSED FRAME\n"
      "Render: 40ms, Sleeping: 0ms, Frame: 73ms.\n"
      "Render: 2ms, Sleep";  // still being written
  // Two, not three: the last line has no line feed yet.
  const std::vector<Timing> found = support::timings(log);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].render_ms, 1);
  EXPECT_EQ(found[1].render_ms, 40);
  EXPECT_EQ(found[1].frame_ms, 73u);
  // Completing that same line, line feed included, makes it count, so it was left out for being
  // unfinished and not for its content.
  EXPECT_EQ(support::timings(log + "ing: 31ms, Frame: 65ms.\n").size(), 3u);
}

// A line feed ends a line rather than separating two, so "a\n" is one line and not "a" followed by
// an empty one.
TEST(Lines, AreSplitAtLineFeedsWithALastPartialOne) {
  EXPECT_EQ(support::splitLines(""), std::vector<std::string>{});
  EXPECT_EQ(support::splitLines("a\n"), std::vector<std::string>{"a"});
  EXPECT_EQ(support::splitLines("a\nb"), (std::vector<std::string>{"a", "b"}));
  // Empty lines in front are kept as entries of their own; the final line feed adds none.
  EXPECT_EQ(support::splitLines("\n\nc\n"), (std::vector<std::string>{"", "", "c"}));
  EXPECT_EQ(support::linesStartingWith({"[Wayland] Reizing a", "x", "[Wayland] Reizing b"}, "[Wayland] Reizing"),
            (std::vector<std::string>{"[Wayland] Reizing a", "[Wayland] Reizing b"}));
}

// In "aaaa" the search resumes behind each find, at 2 and then at 4, so "aa" counts twice;
// stepping by one byte would give three.
TEST(Occurrences, DoNotOverlap) {
  EXPECT_EQ(support::occurrences("aaaa", "aa"), 2u);
  EXPECT_EQ(support::occurrences("Render: x\nRender: y\n", "Render: "), 2u);
  EXPECT_EQ(support::occurrences("", "a"), 0u);
}

// One line, the format it is held against, and whether the two must fit.
struct MessageCase {
  const char* line;
  const char* format;
  bool matches;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MessageCase. It makes a failure show the texts instead of the raw bytes of the struct, which is
// why the check below streams no message.
void PrintTo(const MessageCase& c, std::ostream* out) { *out << '"' << c.line << "\" against \"" << c.format << '"'; }

class MessageLine : public testing::TestWithParam<MessageCase> {};

// Tests the matcher against a single format, apart from the list of messages.
TEST_P(MessageLine, MatchesItsFormatFilled) {
  const MessageCase& c = GetParam();
  EXPECT_EQ(support::matchesMessage(c.line, c.format), c.matches);
}

// The rows pin down where a number may end and how backtracking settles it. For "1e6B." the
// longest number is "1", and "e6B." does not fit "B.". For "1.5.5." both "1.5" and "1" leave more
// than the one point the format has. In the row with two "version" words, the text first stops at
// "a", the number then fails on "b", and the text grows to "a version b" before 8 fits. The last
// two rows differ by the space before the text: the text may be empty, the literal space may not
// be missing.
INSTANTIATE_TEST_SUITE_P(
    Table, MessageLine,
    testing::Values(MessageCase{"MISSED FRAME", "MISSED FRAME", true},
                    MessageCase{"MISSED FRAME ", "MISSED FRAME", false},
                    MessageCase{"MISSED FRAM", "MISSED FRAME", false},
                    MessageCase{"[Wayland] Surface committed.", "[Wayland] Surface commited.", false},
                    MessageCase{"[Wayland] Reizing window to 800x600 = 1920000B.", "[Wayland] Reizing window to {d}x{d} = {d}B.", true},
                    MessageCase{"[Wayland] Reizing window to 800x600 = B.", "[Wayland] Reizing window to {d}x{d} = {d}B.", false},
                    MessageCase{"[Wayland] Reizing window to 800x600 = 1e6B.", "[Wayland] Reizing window to {d}x{d} = {d}B.", false},
                    MessageCase{"Render: 1.234567ms, Sleeping: 31.765433ms, Frame: 65ms.", "Render: {d}ms, Sleeping: {d}ms, Frame: {d}ms.", true},
                    // A number before a point: the point is the text's, not a fraction's.
                    MessageCase{"[Wayland] xdg toplevel configure: w = 0, h = 0.", "[Wayland] xdg toplevel configure: w = {d}, h = {d}.", true},
                    MessageCase{"Dispatch error -1.", "Dispatch error {d}.", true},
                    MessageCase{"Dispatch error 2.5.", "Dispatch error {d}.", true},
                    MessageCase{"Dispatch error 1..", "Dispatch error {d}.", false},
                    MessageCase{"Dispatch error .5.", "Dispatch error {d}.", false},
                    MessageCase{"Dispatch error 1.5.5.", "Dispatch error {d}.", false},
                    MessageCase{"Dispatch error +1.", "Dispatch error {d}.", false},
                    MessageCase{"Dispatch error --1.", "Dispatch error {d}.", false},
                    MessageCase{"Dispatch error .", "Dispatch error {d}.", false},
                    MessageCase{"[Wayland] Pointer frame axis: x = -0, y = 10.5", "[Wayland] Pointer frame axis: x = {d}, y = {d}", true},
                    MessageCase{"[Wayland] Pointer frame axis: x = nan, y = -inf", "[Wayland] Pointer frame axis: x = {d}, y = {d}", true},
                    MessageCase{"[Wayland] Pointer frame axis: x = NaN, y = 0", "[Wayland] Pointer frame axis: x = {d}, y = {d}", false},
                    MessageCase{"[Wayland] Binding to interface wl_seat version 8.", "[Wayland] Binding to interface {s} version {d}.", true},
                    // A text holding what follows it in the format.
                    MessageCase{"[Wayland] Binding to interface a version b version 8.", "[Wayland] Binding to interface {s} version {d}.", true},
                    MessageCase{"[Wayland] Binding to interface wl_seat version .", "[Wayland] Binding to interface {s} version {d}.", false},
                    MessageCase{"[Wayland] wl_seat name ", "[Wayland] wl_seat name {s}", true},
                    MessageCase{"[Wayland] wl_seat name", "[Wayland] wl_seat name {s}", false}));

// A line alone, with no format beside it: isMessage searches the whole list.
struct ProgramLineCase {
  const char* line;
  bool is_message;
};

// Names the row in a failure report, as the overload for MessageCase does.
void PrintTo(const ProgramLineCase& c, std::ostream* out) { *out << '"' << c.line << '"'; }

class ProgramLine : public testing::TestWithParam<ProgramLineCase> {};

// Depends on MESSAGES in the header: a change to a message there may need a change to the rows
// here.
TEST_P(ProgramLine, IsOneOfTheProgramsMessages) {
  EXPECT_EQ(support::isMessage(GetParam().line), GetParam().is_message);
}

// The false rows are lines a log can hold that no single format covers: a foreign line, one cut
// short, two messages run together without a line feed, and an empty one. The run-together row
// fails although it begins with a complete message, because a format must use up the whole line.
INSTANTIATE_TEST_SUITE_P(
    Table, ProgramLine,
    testing::Values(ProgramLineCase{"[Wayland] Connection established.", true},
                    ProgramLineCase{"[Wayland] Pointer frame axis: x = 0, y = -10", true},
                    ProgramLineCase{"Render: 0.5ms, Sleeping: 32.5ms, Frame: 65ms.", true},
                    ProgramLineCase{"[Wayland] Created shm file /wl_shm-brindlework-plankor", true},
                    ProgramLineCase{"Poll error: SystemResources: Kernel has no space for table allocations.", true},
                    ProgramLineCase{"[Wayland] xdg toplevel configure bounds: w = 1024, h = 768.", true},
                    // The client library's own line, on the same standard error.
                    ProgramLineCase{"wl_display@1: error 3: kept open", false},
                    ProgramLineCase{"Render: 2ms, Sleep", false},
                    ProgramLineCase{"[Wayland] Connection established.[Wayland] Pong.", false},
                    ProgramLineCase{"", false}));

// Covers both ways out of the search: enough line feeds found, and too few.
TEST(Tail, KeepsTheLastLines) {
  // The search stops at the line feed that ends "one", and the result starts with that line feed,
  // so the marker stands on a line of its own.
  EXPECT_EQ(support::tail("one\ntwo\nthree\n", 2), "[...]\ntwo\nthree\n");
  // With fewer lines than asked for, the log comes back unchanged and without the marker.
  EXPECT_EQ(support::tail("one\ntwo\n", 5), "one\ntwo\n");
}

}  // namespace
