// Start-up of the real program against the scripted server: its failures with their lines and
// statuses, the order of its requests and lines, the first configure, a connection that breaks
// during the wait, a close during start-up, and standard descriptors closed by the parent.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <ranges>
#include <string>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "peer/peer.hpp"
#include "root/root.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/proc.hpp"
#include "programs/program.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view CONNECTED = "[Wayland] Connection established.\n";
constexpr std::string_view NOT_BOUND = "ERROR: Wayland compositor, seat, or shm not bound.\n";
constexpr std::string_view NO_XDG_SURFACE = "ERROR: Could not create xdg surface.\n";

class Startup : public testing::Test {
 protected:
  void SetUp() override {
    if (!support::privateShmAvailable()) GTEST_SKIP() << support::privateShmUnavailableReason();
  }
};

std::size_t knownGlobals(const std::vector<peer::Global>& globals) {
  return static_cast<std::size_t>(std::count_if(globals.begin(), globals.end(), [](const peer::Global& g) {
    return g.interface == "wl_compositor" || g.interface == "wl_shm" || g.interface == "wl_seat" ||
           g.interface == "xdg_wm_base";
  }));
}

TEST_F(Startup, WithoutACompositorWritesOneLineAndReturnsOne) {
  // A private runtime directory without any socket in it.
  const support::TempDir dir("quenby-no-compositor-");
  support::Program program({"XDG_RUNTIME_DIR=" + dir.path().string(), "WAYLAND_DISPLAY=wayland-absent"});
  EXPECT_EQ(program.wait(), 1);
  EXPECT_EQ(program.log(), "Error connecting to wayland display.\n");
}

struct FailureCase {
  const char* name;
  std::vector<peer::Global> globals;
  std::string_view line;
};

class StartupFailure : public Startup, public testing::WithParamInterface<FailureCase> {};

TEST_P(StartupFailure, WritesItsLineLastAndReturnsOne) {
  const FailureCase& c = GetParam();
  peer::Server server(peer::Config{.globals = c.globals});
  support::Program program(server.environment());
  EXPECT_EQ(program.wait(), 1);
  const std::string log = program.log();
  EXPECT_TRUE(log.starts_with(CONNECTED)) << log;
  EXPECT_TRUE(log.ends_with(c.line)) << log;
  EXPECT_EQ(program.count(c.line), 1u) << log;
  EXPECT_EQ(program.count("[Wayland] Binding to interface "), knownGlobals(c.globals)) << log;
  EXPECT_EQ(program.count("ERROR"), 1u) << log;

  const peer::Record record = server.record();
  EXPECT_TRUE(record.errors.empty()) << "protocol error: " << record.errors.front().message;
  EXPECT_TRUE(record.xdg_surfaces.empty()) << "no xdg surface may be asked for";
  EXPECT_TRUE(record.pools.empty());
  if (c.line == NOT_BOUND) {
    EXPECT_TRUE(record.surfaces.empty()) << "start-up must stop before the surface";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartupFailure,
    testing::Values(
        FailureCase{"NothingAnnounced", {}, NOT_BOUND},
        FailureCase{"OnlyOtherGlobals", {peer::other("wl_output", 4), peer::other("wl_compositorx", 4)}, NOT_BOUND},
        FailureCase{"NoCompositor", {peer::shm(), peer::seat(), peer::wmBase()}, NOT_BOUND},
        FailureCase{"NoShm", {peer::compositor(), peer::seat(), peer::wmBase()}, NOT_BOUND},
        FailureCase{"NoSeat", {peer::compositor(), peer::shm(), peer::wmBase()}, NOT_BOUND},
        // Below these versions the first present (no damage_buffer) or every pointer frame
        // (none before seat 5) could not work.
        FailureCase{"CompositorVersion3", {peer::compositor(3), peer::shm(), peer::seat(), peer::wmBase()}, NOT_BOUND},
        FailureCase{"SeatVersion4", {peer::compositor(), peer::shm(), peer::seat(4), peer::wmBase()}, NOT_BOUND},
        FailureCase{"NoWmBase", {peer::compositor(), peer::shm(), peer::seat()}, NO_XDG_SURFACE}),
    [](const testing::TestParamInfo<FailureCase>& param_info) { return std::string(param_info.param.name); });

// Positions of `pieces` in `log`, which must hold them in this order.
testing::AssertionResult inOrder(std::string_view log, const std::vector<std::string_view>& pieces) {
  std::size_t from = 0;
  for (const std::string_view piece : pieces) {
    const std::size_t at = log.find(piece, from);
    if (at == std::string_view::npos) return testing::AssertionFailure() << "missing, or out of order: " << piece;
    from = at + piece.size();
  }
  return testing::AssertionSuccess();
}

TEST_F(Startup, MakesTheWindowAndTheFirstBufferInOrder) {
  peer::Server server;
  support::Program program(server.environment());
  ASSERT_TRUE(server.waitForCommits(4)) << program.log();
  ASSERT_TRUE(program.waitForLines(support::TIMING_PREFIX, 1));
  server.close();
  EXPECT_EQ(program.wait(), 0) << program.log();

  EXPECT_TRUE(inOrder(program.log(), {
                                         CONNECTED,
                                         "[Wayland] Binding to interface wl_compositor version 4.\n",
                                         "[Wayland] Binding to interface wl_shm version 1.\n",
                                         "[Wayland] Binding to interface wl_seat version 7.\n",
                                         "[Wayland] Binding to interface xdg_wm_base version 5.\n",
                                         "[Wayland] Surface commited.\n",
                                         "[Wayland] Created shm file /wl_shm-brindlework-plankor\n",
                                         "[Wayland] ftruncate shm to size 1920000B\n",
                                         "[Wayland] Reizing window to 800x600 = 1920000B.\n",
                                         support::TIMING_PREFIX,
                                     }))
      << program.log();

  const peer::Record r = server.record();
  EXPECT_TRUE(r.errors.empty()) << r.errors.front().message;
  ASSERT_EQ(r.toplevels.size(), 1u);
  EXPECT_EQ(r.toplevels[0].title, "Brindlework Quenby");
  EXPECT_FALSE(r.toplevels[0].app_id.has_value());
  ASSERT_GE(r.commits.size(), 3u);
  ASSERT_FALSE(r.acks.empty());
  ASSERT_FALSE(r.pools.empty());
  ASSERT_FALSE(r.buffers.empty());
  ASSERT_FALSE(r.damages.empty());
  // Surface, xdg surface, toplevel, title, a commit without a buffer, the acknowledged first
  // configure, a second commit without a buffer, then the pool, the buffer and the first frame.
  const std::vector<std::uint64_t> order = {
      r.surfaces[0].seq, r.xdg_surfaces[0].seq, r.toplevels[0].seq, r.titles[0].seq, r.commits[0].seq,
      r.acks[0].seq,     r.commits[1].seq,      r.pools[0].seq,     r.buffers[0].seq, r.damages[0].seq,
      r.commits[2].seq};
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_FALSE(r.commits[0].attached);
  EXPECT_FALSE(r.commits[1].attached);
  EXPECT_TRUE(r.acks[0].matched);

  EXPECT_EQ(r.pools[0].size, 1'920'000);
  const peer::Buffer& b = r.buffers[0];
  EXPECT_EQ(b.pool, 0u);
  EXPECT_EQ(b.offset, 0);
  EXPECT_EQ(b.width, 800);
  EXPECT_EQ(b.height, 600);
  EXPECT_EQ(b.stride, 3200);
  EXPECT_EQ(b.format, peer::FORMAT_ARGB8888);
  EXPECT_TRUE(r.commits[2].attached);
  EXPECT_EQ(r.commits[2].buffer, 0u);
  EXPECT_EQ(r.commits[2].damages, 1u);
  const peer::Damage& d = r.damages[0];
  EXPECT_TRUE(d.buffer_coordinates);
  EXPECT_EQ(std::vector<int>({d.x, d.y, d.width, d.height}), std::vector<int>({0, 0, 800, 600}));
}

TEST_F(Startup, TheLowestUsableVersionsAreEnough) {
  peer::Server server(peer::Config{.globals = {peer::compositor(4), peer::shm(1), peer::seat(5), peer::wmBase(1)}});
  support::Program program(server.environment());
  ASSERT_TRUE(server.waitForCommits(3)) << program.log();
  server.close();
  EXPECT_EQ(program.wait(), 0) << program.log();
  EXPECT_TRUE(server.record().errors.empty());
}

TEST_F(Startup, AConfiguredSizeDuringTheWaitIsReplacedBy800x600) {
  peer::Server server(peer::Config{.initial_width = 1024, .initial_height = 768});
  support::Program program(server.environment());
  ASSERT_TRUE(server.waitForCommits(5)) << program.log();
  server.close();
  EXPECT_EQ(program.wait(), 0) << program.log();

  EXPECT_TRUE(inOrder(program.log(), {"[Wayland] xdg toplevel configure: w = 1024, h = 768.\n",
                                      "[Wayland] Surface commited.\n",
                                      "[Wayland] Reizing window to 800x600 = 1920000B.\n"}))
      << program.log();
  EXPECT_EQ(program.count("[Wayland] Reizing window"), 1u) << "the window keeps 800 x 600";
  const peer::Record r = server.record();
  ASSERT_EQ(r.buffers.size(), 1u);
  EXPECT_EQ(r.buffers[0].width, 800);
  EXPECT_EQ(r.buffers[0].height, 600);
  for (const peer::Damage& d : r.damages) EXPECT_EQ(std::pair(d.width, d.height), std::pair(800, 600));
}

// Where in start-up the compositor's close is handled.
enum class CloseAt {
  BeforeTheConfigure,  // in the configure wait, before the configure that ends it
  WithTheConfigure,    // in the wait's last dispatch, together with that configure
  InTheLastRoundTrip,  // in the round trip after the wait
};

struct StartupCloseCase {
  const char* name;
  CloseAt at;
};

class StartupClose : public Startup, public testing::WithParamInterface<StartupCloseCase> {};

// The close is kept through the rest of start-up: the run ends at the loop's first test, with
// neither a pool nor a frame.
TEST_P(StartupClose, EndsTheRunBeforeTheFirstFrame) {
  peer::Server server(peer::Config{.initial_configure = peer::InitialConfigure::None});
  support::Program program(server.environment());
  // The first commit is made just before the wait; no configure comes unless sent.
  ASSERT_TRUE(server.waitForCommits(1)) << program.log();
  const std::optional<pid_t> pid = support::clientPid(server);
  ASSERT_TRUE(pid);
  switch (GetParam().at) {
    case CloseAt::BeforeTheConfigure:
      ASSERT_TRUE(server.close());
      ASSERT_TRUE(server.configure(0, 0));
      break;
    case CloseAt::WithTheConfigure:
      // Stopped meanwhile, the program reads both with one read and dispatches them together.
      ASSERT_TRUE(support::stopProcess(*pid));
      ASSERT_TRUE(server.configure(0, 0));
      ASSERT_TRUE(server.close());
      support::resume(*pid);
      break;
    case CloseAt::InTheLastRoundTrip: {
      // The client library reads at most 4096 bytes at a time, and the wait ends with the
      // dispatch of its first read. Configures of 32 bytes each that go well beyond that push
      // the close into later reads, which only the round trip after the wait makes.
      constexpr int further_configures = 256;
      ASSERT_TRUE(support::stopProcess(*pid));
      ASSERT_TRUE(server.configure(0, 0));
      for (int i = 0; i < further_configures; ++i) ASSERT_TRUE(server.configure(0, 0));
      ASSERT_TRUE(server.close());
      support::resume(*pid);
      break;
    }
  }
  EXPECT_EQ(program.wait(10s), 0) << program.log();

  EXPECT_EQ(program.count("Close.\n"), 1u) << program.log();
  // Start-up ran to its end, and nothing followed it.
  EXPECT_TRUE(program.log().ends_with("Close.\n[Wayland] Surface commited.\n")) << program.log();
  const peer::Record r = server.record();
  EXPECT_TRUE(r.errors.empty()) << r.errors.front().message;
  EXPECT_EQ(support::bufferCommits(r), 0u);
  EXPECT_TRUE(r.pools.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, StartupClose,
                         testing::Values(StartupCloseCase{"BeforeTheFirstConfigure", CloseAt::BeforeTheConfigure},
                                         StartupCloseCase{"WithTheFirstConfigure", CloseAt::WithTheConfigure},
                                         StartupCloseCase{"InTheRoundTripAfterTheWait", CloseAt::InTheLastRoundTrip}),
                         [](const testing::TestParamInfo<StartupCloseCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST_F(Startup, AConnectionBrokenDuringTheWaitLeadsOnToTheLoop) {
  peer::Server server(peer::Config{.initial_configure = peer::InitialConfigure::None});
  support::Program program(server.environment());
  // The first commit is made just before the wait; no configure ever comes.
  ASSERT_TRUE(server.waitForCommits(1)) << program.log();
  ASSERT_TRUE(server.disconnect());
  EXPECT_EQ(program.wait(), 0) << program.log();
  // No message for the wait; start-up goes on, and the loop's first drain meets the broken
  // connection, after which the pass runs to its end.
  EXPECT_TRUE(inOrder(program.log(), {"[Wayland] Surface commited.\n", "Dispatch error -1.\n",
                                      "[Wayland] Reizing window to 800x600 = 1920000B.\n", support::TIMING_PREFIX}))
      << program.log();
  EXPECT_EQ(program.count(support::TIMING_PREFIX), 1u) << program.log();
  EXPECT_EQ(program.count("ERROR"), 0u) << program.log();
}

// A compositor that puts line ends and terminal controls into its seat name gets one seat-name
// line, with those bytes escaped: no line of its making, no control byte on the terminal.
TEST_F(Startup, ASeatNameCannotForgeLinesOrSendControls) {
  const std::string forged = "peer\nDispatch error -1.\nClose.\n\x1b[2J\r\x7f\xe2\x80\xa6";
  peer::Server server(peer::Config{
      .globals = {peer::compositor(), peer::shm(), peer::seat(7, peer::CAP_POINTER, forged), peer::wmBase()}});
  support::Program program(server.environment());
  ASSERT_TRUE(program.waitForLines(support::TIMING_PREFIX, 1)) << program.log();
  ASSERT_TRUE(server.close());
  EXPECT_EQ(program.wait(), 0) << program.log();

  const std::string log = program.log();
  const std::vector<std::string> lines = support::splitLines(log);
  EXPECT_EQ(support::linesStartingWith(lines, "[Wayland] wl_seat name "),
            std::vector<std::string>{
                "[Wayland] wl_seat name peer\\x0aDispatch error -1.\\x0aClose.\\x0a\\x1b[2J\\x0d\\x7f\xe2\x80\xa6"})
      << log;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Dispatch error -1."), 0) << log;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Close."), 1) << "only the window's own close: " << log;
  const auto control = std::find_if(log.begin(), log.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\n') || byte == 0x7f;
  });
  EXPECT_EQ(static_cast<std::size_t>(control - log.begin()), log.size()) << "a control byte, of: " << log;
}

// What the game layer draws for its first frame at 800 x 600, with fresh storage and no input.
std::uint64_t firstFrameDigest() {
  std::vector<std::uint32_t> pixels(800 * 600);
  std::vector<std::uint32_t> storage(root::platform::megaBytes(8) / sizeof(std::uint32_t));
  root::platform::AppMemory memory{.initialized = false,
                                   .permanent_storage = std::as_writable_bytes(std::span(storage))};
  root::updateAndRender(&memory,
                        root::platform::OffscreenBuffer{.width = 800,
                                                        .height = 600,
                                                        .stride = 800 * 4,
                                                        .data = std::as_writable_bytes(std::span(pixels))},
                        root::platform::AppInput{.mouse_x = 0.0, .mouse_y = 0.0, .scroll_y = 0.0});
  return peer::digest(pixels);
}

// Started by a parent that closed standard descriptors, the program must neither log into the
// display's socket nor lose its window: nothing of its log can be seen here, so the server's
// record is the witness. Without /dev/null (a bare /dev), each closed one is a pipe's end whose
// other end the program does not hold.
struct ClosedCase {
  const char* name;
  std::vector<int> closed;
  bool bare_dev;
};

void PrintTo(const ClosedCase& c, std::ostream* os) { *os << c.name; }

class ClosedDescriptors : public Startup, public testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedDescriptors, ChangeNothingOfTheWindowOrTheRun) {
  const ClosedCase& closed_case = GetParam();
  peer::Server server;
  support::Options options{.bare_dev = closed_case.bare_dev};
  for (const int fd : closed_case.closed) (fd == 0 ? options.input : fd == 1 ? options.output : options.error) = support::Stdio::Closed;
  support::Program program(server.environment(), options);
  ASSERT_TRUE(server.waitFor([](const peer::Record& r) { return support::bufferCommits(r) >= 1; }))
      << "no frame committed";
  const std::optional<pid_t> pid = support::clientPid(server);
  ASSERT_TRUE(pid);
  const std::map<int, std::string> targets = support::descriptorTargets(*pid);
  for (const int fd : {0, 1, 2}) {
    ASSERT_TRUE(targets.contains(fd)) << "descriptor " << fd << " is closed";
    EXPECT_FALSE(targets.at(fd).starts_with("socket:")) << "descriptor " << fd << " is " << targets.at(fd);
  }
  for (const int fd : closed_case.closed) {
    const std::string& target = targets.at(fd);
    if (closed_case.bare_dev) {
      EXPECT_TRUE(target.starts_with("pipe:")) << "descriptor " << fd << " is " << target;
      EXPECT_EQ(std::ranges::count(targets | std::views::values, target), 1)
          << "descriptor " << fd << ": the program holds the other end of " << target;
    } else {
      EXPECT_EQ(target, "/dev/null") << "descriptor " << fd;
    }
    EXPECT_EQ(support::accessMode(*pid, fd), fd == 0 ? O_RDONLY : O_WRONLY) << "descriptor " << fd;
  }
  ASSERT_TRUE(server.close());
  EXPECT_EQ(program.wait(), 0);

  const peer::Record r = server.record();
  EXPECT_TRUE(r.errors.empty()) << r.errors.front().message;
  EXPECT_EQ(r.server_log, std::vector<std::string>{}) << "the server met something that is not a request";
  std::vector<std::string> bound;
  for (const peer::Bind& b : r.binds) bound.push_back(b.interface + " " + std::to_string(b.version));
  EXPECT_EQ(bound, std::vector<std::string>({"wl_compositor 4", "wl_shm 1", "wl_seat 7", "xdg_wm_base 5"}));
  const auto first = std::find_if(r.commits.begin(), r.commits.end(),
                                  [](const peer::Commit& c) { return c.attached && c.buffer; });
  ASSERT_NE(first, r.commits.end());
  EXPECT_EQ(std::pair(first->width, first->height), std::pair(800, 600));
  ASSERT_TRUE(first->digest);
  EXPECT_EQ(*first->digest, firstFrameDigest()) << "the first frame is not the game's first frame";
}

INSTANTIATE_TEST_SUITE_P(Table, ClosedDescriptors,
                         testing::Values(ClosedCase{"Closed2", {2}, false}, ClosedCase{"Closed012", {0, 1, 2}, false},
                                         ClosedCase{"Closed2WithoutDevNull", {2}, true},
                                         ClosedCase{"Closed012WithoutDevNull", {0, 1, 2}, true}),
                         [](const testing::TestParamInfo<ClosedCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
