// The frames the real program commits, read back by the scripted server: the first scene, a
// drag that pans it, resizes (a buffer of the new size drawn at that size, the scene not
// re-centred), and the release of what every resize replaced.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <map>
#include <string>
#include <vector>

#include "peer/peer.hpp"
#include "support/proc.hpp"
#include "programs/program.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t WHITE = 0xFFFFFFFF;
constexpr std::uint32_t BLACK = 0xFF000000;
constexpr std::uint32_t RED = 0xFFFF0000;

class Frames : public testing::Test {
 protected:
  void SetUp() override {
    if (!support::privateShmAvailable()) GTEST_SKIP() << support::privateShmUnavailableReason();
  }

  // The last commit that attached a buffer, with its pixels.
  static peer::Commit lastFrame(const peer::Server& server) {
    const peer::Record record = server.record();
    for (auto it = record.commits.rbegin(); it != record.commits.rend(); ++it) {
      if (it->attached && it->buffer) return *it;
    }
    ADD_FAILURE() << "no frame committed";
    return {};
  }
};

std::map<std::uint32_t, std::size_t> colourCounts(const peer::Commit& frame) {
  std::map<std::uint32_t, std::size_t> counts;
  for (const std::uint32_t pixel : *frame.pixels) ++counts[pixel];
  return counts;
}

// Where the game puts board cell (0, 0) and the brick with the scene's origin at the middle of
// 800 x 600: sample pixels and their colours.
struct Sample {
  std::int32_t column, row;
  std::uint32_t colour;
};
const std::vector<Sample> CENTRED_SCENE = {
    {10, 10, WHITE},   {470, 370, RED},   {493, 393, BLACK}, {494, 400, WHITE}, {600, 500, BLACK},
    {680, 380, WHITE}, {680, 460, BLACK}, {560, 570, WHITE}, {530, 570, BLACK}, {799, 599, WHITE},
};

TEST_F(Frames, TheFirstFrameIsTheCentredScene) {
  peer::Server server;
  support::Program program(server.environment());
  ASSERT_TRUE(server.waitForCommits(3)) << program.log();
  const peer::Commit frame = lastFrame(server);
  server.close();
  EXPECT_EQ(program.wait(), 0) << program.log();

  ASSERT_TRUE(frame.pixels);
  ASSERT_EQ(frame.width, 800);
  ASSERT_EQ(frame.height, 600);
  const std::map<std::uint32_t, std::size_t> expected = {{WHITE, 440'064}, {BLACK, 35'436}, {RED, 4'500}};
  EXPECT_EQ(colourCounts(frame), expected);
  for (const Sample& s : CENTRED_SCENE) {
    EXPECT_EQ(frame.pixel(s.column, s.row), s.colour) << "at " << s.column << ", " << s.row;
  }
}

// `later` shows `earlier` moved by (dx, dy) wherever both show the same scene point.
testing::AssertionResult shiftedBy(const peer::Commit& earlier, const peer::Commit& later, int dx, int dy) {
  if (earlier.width != later.width || earlier.height != later.height) return testing::AssertionFailure() << "sizes differ";
  std::size_t mismatches = 0;
  for (std::int32_t row = std::max(0, dy); row < later.height && row - dy < earlier.height; ++row) {
    for (std::int32_t column = std::max(0, dx); column < later.width && column - dx < earlier.width; ++column) {
      if (later.pixel(column, row) != earlier.pixel(column - dx, row - dy)) ++mismatches;
    }
  }
  if (mismatches != 0) return testing::AssertionFailure() << mismatches << " pixels differ from the shifted frame";
  return testing::AssertionSuccess();
}

TEST_F(Frames, ALeftButtonDragMovesTheSceneInTheNextFrame) {
  peer::Server server;
  support::Program program(server.environment());
  ASSERT_TRUE(server.waitFor([](const peer::Record& r) { return !r.pointers.empty() && r.commits.size() >= 3; }))
      << program.log();
  const std::optional<pid_t> pid = support::clientPid(server);
  ASSERT_TRUE(pid);

  // Each step is sent while the program sleeps after its round trip, so the next pass's drain
  // takes it and that pass draws it.
  auto step = [&](std::vector<peer::PointerEvent> events) -> std::optional<peer::Commit> {
    const std::optional<std::size_t> commits = support::stopInSleep(program, *pid, server, support::Sleep::Second);
    if (!commits) return std::nullopt;
    const bool sent = server.pointerFrame(std::move(events)) > 0;
    support::resume(*pid);
    if (!sent || !server.waitFor([&](const peer::Record& r) { return support::bufferCommits(r) > *commits; }))
      return std::nullopt;
    const peer::Record record = server.record();
    std::size_t seen = 0;
    for (const peer::Commit& c : record.commits) {
      if (c.attached && c.buffer && ++seen == *commits + 1) return c;
    }
    return std::nullopt;
  };

  const std::optional<peer::Commit> hovering =
      step({peer::ev::Enter{peer::fixedFromInt(100), peer::fixedFromInt(100)},
            peer::ev::Motion{peer::fixedFromInt(100), peer::fixedFromInt(100)}});
  const std::optional<peer::Commit> dragged =
      step({peer::ev::Button{peer::BUTTON_LEFT, peer::PRESSED}, peer::ev::Motion{peer::fixedFromInt(150), peer::fixedFromInt(130)}});
  const std::optional<peer::Commit> released =
      step({peer::ev::Button{peer::BUTTON_LEFT, peer::RELEASED}, peer::ev::Motion{peer::fixedFromInt(50), peer::fixedFromInt(20)}});
  server.close();
  EXPECT_EQ(program.wait(), 0) << program.log();
  ASSERT_TRUE(hovering && dragged && released) << program.log();
  ASSERT_TRUE(hovering->pixels && dragged->pixels && released->pixels);

  // Moving without the button pans nothing; the drag moves the scene by its distance; moving
  // after the release pans nothing again.
  for (const Sample& s : CENTRED_SCENE) EXPECT_EQ(hovering->pixel(s.column, s.row), s.colour);
  EXPECT_TRUE(shiftedBy(*hovering, *dragged, 50, 30));
  EXPECT_EQ(dragged->pixel(470 + 50, 370 + 30), RED);
  EXPECT_EQ(dragged->pixel(470, 370), WHITE);
  EXPECT_EQ(released->digest, dragged->digest);
}

TEST_F(Frames, AResizeDrawsAtTheNewSizeWithoutRecentring) {
  peer::Server server;
  support::Program program(server.environment());
  ASSERT_TRUE(server.waitForCommits(3)) << program.log();
  ASSERT_TRUE(server.configure(1024, 768));
  ASSERT_TRUE(server.waitFor([](const peer::Record& r) {
    return !r.commits.empty() && r.commits.back().width == 1024 && r.commits.back().pixels;
  })) << program.log();
  const peer::Commit frame = lastFrame(server);
  server.close();
  EXPECT_EQ(program.wait(), 0) << program.log();

  EXPECT_EQ(program.count("[Wayland] xdg toplevel configure: w = 1024, h = 768.\n"), 1u);
  EXPECT_EQ(program.count("[Wayland] ftruncate shm to size 3145728B\n"), 1u);
  EXPECT_EQ(program.count("[Wayland] Reizing window to 1024x768 = 3145728B.\n"), 1u);
  const peer::Record record = server.record();
  ASSERT_EQ(record.buffers.size(), 2u);
  EXPECT_EQ(record.buffers[1].width, 1024);
  EXPECT_EQ(record.buffers[1].height, 768);
  EXPECT_EQ(record.buffers[1].stride, 4096);
  EXPECT_EQ(record.pools[1].size, 3'145'728);
  // Drawn over the whole buffer, the scene where it was.
  const std::map<std::uint32_t, std::size_t> expected = {
      {WHITE, 1024 * 768 - 35'436 - 4'500}, {BLACK, 35'436}, {RED, 4'500}};
  EXPECT_EQ(colourCounts(frame), expected);
  for (const Sample& s : CENTRED_SCENE) EXPECT_EQ(frame.pixel(s.column, s.row), s.colour);
  EXPECT_EQ(frame.pixel(1023, 767), WHITE);
  const peer::Damage& damage = record.damages.back();
  EXPECT_EQ(std::vector<int>({damage.x, damage.y, damage.width, damage.height}), std::vector<int>({0, 0, 1024, 768}));
}

// The order of a resize's requests: the configure is acknowledged before the first commit of the
// new buffer, and the buffer and pool it replaces are destroyed only after that commit.
TEST_F(Frames, AResizeAcksBeforeItsFirstCommitAndReleasesAfterIt) {
  peer::Server server(peer::Config{.pixels = peer::PixelCapture::Digest});
  support::Program program(server.environment());
  ASSERT_TRUE(server.waitForCommits(3)) << program.log();
  const std::optional<std::uint32_t> serial = server.configure(640, 480);
  ASSERT_TRUE(serial);
  ASSERT_TRUE(server.waitFor([](const peer::Record& r) {
    return r.buffers.size() == 2 && r.buffers[0].destroyed && r.pools[0].destroyed;
  })) << program.log();
  server.close();
  EXPECT_EQ(program.wait(), 0) << program.log();

  const peer::Record record = server.record();
  ASSERT_EQ(record.buffers.size(), 2u);
  ASSERT_EQ(record.pools.size(), 2u);
  const auto ack = std::find_if(record.acks.begin(), record.acks.end(),
                                [&](const peer::Ack& a) { return a.serial == *serial; });
  ASSERT_NE(ack, record.acks.end()) << "the resize's configure was never acknowledged";
  EXPECT_TRUE(ack->matched);
  const auto first_new = std::find_if(record.commits.begin(), record.commits.end(), [](const peer::Commit& c) {
    return c.attached && c.buffer == std::optional<std::size_t>{1};
  });
  ASSERT_NE(first_new, record.commits.end()) << "the new buffer was never committed";
  EXPECT_EQ(first_new->width, 640);
  EXPECT_LT(ack->seq, first_new->seq) << "the new buffer was committed before its configure was acknowledged";

  // Only the replaced buffer and pool are destroyed, each once, after the new buffer's commit.
  EXPECT_FALSE(record.buffers[1].destroyed);
  EXPECT_FALSE(record.pools[1].destroyed);
  for (const char* interface : {"wl_buffer", "wl_shm_pool"}) {
    std::vector<std::uint64_t> destroyed;
    for (const peer::Destroy& d : record.destroys)
      if (d.interface == interface) destroyed.push_back(d.seq);
    ASSERT_EQ(destroyed.size(), 1u) << interface;
    EXPECT_GT(destroyed[0], first_new->seq) << interface << " replaced before the new buffer was committed";
  }
  // Until then every frame shows the old buffer.
  for (auto it = record.commits.begin(); it != first_new; ++it) {
    if (it->attached) {
      EXPECT_EQ(it->buffer, std::optional<std::size_t>{0});
    }
  }
  EXPECT_TRUE(record.errors.empty());
}

// Between a toplevel configure and its xdg_surface.configure the frame keeps its buffer, while
// the damage covers the window's new size.
TEST_F(Frames, AnUnfinishedConfigureChangesOnlyTheDamage) {
  peer::Server server;
  support::Program program(server.environment());
  ASSERT_TRUE(server.waitForCommits(3)) << program.log();
  ASSERT_TRUE(server.toplevelConfigure(640, 480));
  // A frame committed after a damage of the new size.
  ASSERT_TRUE(server.waitFor([](const peer::Record& r) {
    return !r.damages.empty() && r.damages.back().width == 640 && r.commits.back().seq > r.damages.back().seq;
  })) << program.log();
  server.close();
  EXPECT_EQ(program.wait(), 0) << program.log();
  const peer::Record record = server.record();
  EXPECT_EQ(record.buffers.size(), 1u) << "no resize without the xdg_surface.configure";
  const peer::Damage& damage = record.damages.back();
  EXPECT_EQ(std::vector<int>({damage.x, damage.y, damage.width, damage.height}), std::vector<int>({0, 0, 640, 480}));
  EXPECT_EQ(record.commits.back().width, 800);
  EXPECT_EQ(record.commits.back().height, 600);
  EXPECT_TRUE(record.errors.empty());
}

// Twenty configures of one size, each handled in a pass of its own: every one makes a new
// object, pool and buffer (the same size included), every replaced buffer and pool is
// destroyed, and the program maps no more than after the first.
TEST_F(Frames, EveryResizeReleasesWhatItReplaced) {
  peer::Server server(peer::Config{.pixels = peer::PixelCapture::Digest});
  support::Program program(server.environment());
  ASSERT_TRUE(server.waitForCommits(3)) << program.log();
  const std::optional<pid_t> pid = support::clientPid(server);
  ASSERT_TRUE(pid);

  std::vector<std::uint64_t> mapped_after_first;
  constexpr std::size_t configure_count = 20;
  for (std::size_t i = 1; i <= configure_count; ++i) {
    ASSERT_TRUE(server.configure(640, 480));
    // Made, committed, and the pass's round trip done (the program is in its second sleep).
    ASSERT_TRUE(server.waitFor([&](const peer::Record& r) { return r.buffers.size() == i + 1; })) << program.log();
    ASSERT_TRUE(support::stopInSleep(program, *pid, server, support::Sleep::Second)) << program.log();
    const peer::Record record = server.record();
    const std::vector<std::uint64_t> mapped = support::shmMappings(*pid);
    support::resume(*pid);
    ASSERT_EQ(support::bufferCommits(server), record.commits.size() - 2);
    ASSERT_EQ(record.commits.back().buffer, i) << "the new buffer is the one committed";
    if (i == 1) mapped_after_first = mapped;
    EXPECT_EQ(mapped, mapped_after_first) << "after configure " << i;
  }
  server.close();
  EXPECT_EQ(program.wait(), 0) << program.log();

  EXPECT_EQ(mapped_after_first, std::vector<std::uint64_t>({640 * 480 * 4}));
  EXPECT_EQ(program.count("[Wayland] Reizing window to 640x480 = 1228800B.\n"), configure_count);
  const peer::Record record = server.record();
  ASSERT_EQ(record.buffers.size(), configure_count + 1);
  ASSERT_EQ(record.pools.size(), configure_count + 1);
  for (std::size_t b = 0; b < configure_count; ++b) {
    EXPECT_TRUE(record.buffers[b].destroyed) << "buffer " << b;
    EXPECT_TRUE(record.pools[b].destroyed) << "pool " << b;
  }
  EXPECT_FALSE(record.buffers.back().destroyed);
  EXPECT_FALSE(record.pools.back().destroyed);
  EXPECT_TRUE(record.errors.empty()) << record.errors.front().message;
}

}  // namespace
