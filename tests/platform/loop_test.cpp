// The paced frame loop: its pacing rule, the drain against the scripted server and against
// sockets that are ready without being readable, the sleeps, and how the real program's run
// ends: a close handled in the drain or in the round trip, a compositor that goes away, a
// connection that fails while its socket stays open.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "main/clock.hpp"
#include "main/loop.hpp"
#include "main/state.hpp"
#include "peer/client.hpp"
#include "peer/peer.hpp"
#include "support/capture.hpp"
#include "support/log.hpp"
#include "support/proc.hpp"
#include "programs/program.hpp"

namespace {

using namespace std::chrono_literals;
using frameloop::DrainResult;
using frameloop::FirstSleep;
using frameloop::PollFailure;

// ---- pacing

struct SleepCase {
  std::uint64_t render_time;
  FirstSleep expected;
};

class Pacing : public testing::TestWithParam<SleepCase> {};

TEST_P(Pacing, SleepsOutTheBudgetOrMissesTheFrame) {
  EXPECT_EQ(frameloop::firstSleep(GetParam().render_time, 33'000'000), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Pacing,
                         testing::Values(SleepCase{0, {33'000'000, false}}, SleepCase{2'500'000, {30'500'000, false}},
                                         SleepCase{32'999'999, {1, false}},
                                         // The whole budget used is a missed frame.
                                         SleepCase{33'000'000, {0, true}}, SleepCase{33'000'001, {0, true}},
                                         SleepCase{250'000'000, {0, true}}));

struct PollErrorCase {
  int error;
  PollFailure expected;
};

class PollErrors : public testing::TestWithParam<PollErrorCase> {};

TEST_P(PollErrors, AreSortedAsTheLoopHandlesThem) {
  EXPECT_EQ(frameloop::classifyPollError(GetParam().error), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, PollErrors,
                         testing::Values(PollErrorCase{EINTR, PollFailure::Interrupted},
                                         PollErrorCase{ENOMEM, PollFailure::SystemResources},
                                         PollErrorCase{EFAULT, PollFailure::ProgrammingError},
                                         PollErrorCase{EINVAL, PollFailure::ProgrammingError},
                                         PollErrorCase{EBADF, PollFailure::Unexpected},
                                         PollErrorCase{EIO, PollFailure::Unexpected}));

// The frame clock's own source, read around each of its calls: whatever the load, what a call
// returns lies within what the readings on either side of it allow.
std::uint64_t bootTime() {
  timespec reading{};
  clock_gettime(CLOCK_BOOTTIME, &reading);
  return static_cast<std::uint64_t>(reading.tv_sec) * 1'000'000'000 + static_cast<std::uint64_t>(reading.tv_nsec);
}

TEST(FrameClock, ReadsNeverGoBackAndALapRestartsTheCount) {
  const std::uint64_t before_start = bootTime();
  std::optional<frameclock::FrameClock> clock = frameclock::FrameClock::start();
  const std::uint64_t after_start = bootTime();
  ASSERT_TRUE(clock);
  const std::uint64_t first = clock->read();
  const std::uint64_t second = clock->read();
  EXPECT_LE(first, second);
  // Long before the lap, so that a count still running from the start stands far above the
  // short one that follows the lap.
  frameloop::sleepFor(100'000'000);
  const std::uint64_t before_lap = bootTime();
  const std::uint64_t lap = clock->lap();
  const std::uint64_t after_lap = bootTime();
  EXPECT_LE(second, lap);
  EXPECT_GE(lap, before_lap - after_start);
  EXPECT_LE(lap, after_lap - before_start);
  // From the lap on, readings count from it, not from the start.
  frameloop::sleepFor(2'000'000);
  const std::uint64_t before_read = bootTime();
  const std::uint64_t after = clock->read();
  const std::uint64_t after_read = bootTime();
  EXPECT_GE(after, before_read - after_lap);
  EXPECT_LE(after, after_read - before_lap) << "the count did not restart at the lap";
  const std::uint64_t second_lap = clock->lap();
  const std::uint64_t after_second_lap = bootTime();
  EXPECT_LE(after, second_lap);
  EXPECT_GE(second_lap, 2'000'000u);
  EXPECT_LE(second_lap, after_second_lap - before_lap) << "the count did not restart at the lap";
}

// A signal that interrupts a sleep does not shorten it. The bound is a lower one: nanosleep
// guarantees it, and a loaded machine can only make the sleep longer.
TEST(Sleep, IsNotShortenedBySignals) {
  static volatile sig_atomic_t interruptions = 0;
  struct sigaction action {};
  action.sa_handler = [](int) { interruptions = interruptions + 1; };
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  const itimerval every_ms{.it_interval = {0, 1000}, .it_value = {0, 1000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);

  timespec start{}, end{};
  clock_gettime(CLOCK_BOOTTIME, &start);
  frameloop::sleepFor(30'000'000);
  clock_gettime(CLOCK_BOOTTIME, &end);

  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  const std::int64_t slept = (end.tv_sec - start.tv_sec) * 1'000'000'000 + (end.tv_nsec - start.tv_nsec);
  EXPECT_GT(interruptions, 0) << "the sleep was never interrupted; the test shows nothing";
  EXPECT_GE(slept, 30'000'000);
}

// ---- the drain

// One drain of a running loop: what it returned, whether the loop still runs, what it wrote.
struct DrainOutcome {
  DrainResult result;
  bool running;
  std::string log;
};

DrainOutcome drainRunning(wl_display* display, pollfd& fd) {
  WaylandState wl_state{};
  wl_state.running = true;
  support::StderrCapture capture;
  const DrainResult result = frameloop::drainEvents(display, fd, wl_state);
  return {result, wl_state.running, capture.text()};
}

// Sockets ready without being readable: a closed descriptor, a pipe whose reader has gone
// (polled for input on its write end), a pipe whose writer has gone and that holds nothing.
struct NotReadableCase {
  const char* name;
  short revents;
};

class DrainNotReadable : public testing::TestWithParam<NotReadableCase> {};

TEST_P(DrainNotReadable, EndsTheDrainAndStopsTheLoopWithoutALine) {
  // The connection first: a descriptor number closed below must not be reused by it.
  peer::Server server;
  peer::Connection connection(server);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int polled = -1;
  const short expected = GetParam().revents;
  if (expected == POLLNVAL) {
    // A number far above what this process opens, so nothing reuses it meanwhile.
    polled = 999;
    ASSERT_EQ(fcntl(polled, F_GETFD), -1);
    close(fds[0]);
    close(fds[1]);
  } else if (expected == POLLERR) {
    polled = fds[1];
    close(fds[0]);
  } else {
    polled = fds[0];
    close(fds[1]);
  }
  pollfd fd{.fd = polled, .events = POLLIN, .revents = 0};
  ASSERT_EQ(poll(&fd, 1, 0), 1);
  ASSERT_EQ(fd.revents & POLLIN, 0) << "the case must be ready without POLLIN";

  // Bounded by the test's own time limit: a drain that kept polling would never return.
  const DrainOutcome outcome = drainRunning(connection.display(), fd);
  EXPECT_EQ(outcome.result, DrainResult::Drained);
  EXPECT_FALSE(outcome.running);
  EXPECT_EQ(outcome.log, "");
  if (expected != POLLNVAL) close(polled);
}

INSTANTIATE_TEST_SUITE_P(Table, DrainNotReadable,
                         testing::Values(NotReadableCase{"InvalidDescriptor", POLLNVAL},
                                         NotReadableCase{"Error", POLLERR}, NotReadableCase{"HangUp", POLLHUP}),
                         [](const testing::TestParamInfo<NotReadableCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

TEST(Drain, DispatchesUntilNothingIsLeftAcrossManyReads) {
  peer::Server server;
  peer::Connection connection(server);
  wl_display* display = connection.display();
  // Each answered sync brings wl_callback.done and wl_display.delete_id, 12 bytes each: 24,000
  // bytes, several of the client library's 4 KiB reads.
  constexpr int sync_count = 1000;
  int done = 0;
  static const wl_callback_listener counter = {
      .done = [](void* data, wl_callback* callback, std::uint32_t) {
        ++*static_cast<int*>(data);
        wl_callback_destroy(callback);
      },
  };
  for (int i = 0; i < sync_count; ++i) wl_callback_add_listener(wl_display_sync(display), &counter, &done);
  ASSERT_GE(wl_display_flush(display), 0);
  const int socket = wl_display_get_fd(display);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int pending = 0;
  while (pending < sync_count * 24 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_EQ(ioctl(socket, FIONREAD, &pending), 0);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(pending, sync_count * 24) << "the server did not answer every sync";

  WaylandState wl_state{};
  wl_state.running = true;
  pollfd fd{.fd = socket, .events = POLLIN, .revents = 0};
  EXPECT_EQ(frameloop::drainEvents(display, fd, wl_state), DrainResult::Drained);
  EXPECT_EQ(done, sync_count);
  EXPECT_TRUE(wl_state.running);
  ASSERT_EQ(ioctl(socket, FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 0);
}

// A connection that failed, whether its socket then reads as closed or stays open and silent
// (poll never reports it again): one line, and the loop stops.
struct FailedConnectionCase {
  const char* name;
  bool silent;
};

class DrainFailedConnection : public testing::TestWithParam<FailedConnectionCase> {};

TEST_P(DrainFailedConnection, IsLoggedAndStopsTheLoop) {
  peer::Server server;
  peer::Connection connection(server);
  ASSERT_TRUE(connection.roundtrip());
  pollfd fd{.fd = wl_display_get_fd(connection.display()), .events = POLLIN, .revents = 0};
  if (GetParam().silent) {
    ASSERT_TRUE(server.postErrorAndFallSilent(3, "kept open"));
    ASSERT_FALSE(connection.roundtrip()) << "the round trip must read the error";
    ASSERT_NE(wl_display_get_error(connection.display()), 0);
    ASSERT_EQ(poll(&fd, 1, 0), 0) << "the socket must have nothing to read";
  } else {
    ASSERT_TRUE(server.disconnect());
    ASSERT_EQ(poll(&fd, 1, 10'000), 1);
  }
  const DrainOutcome outcome = drainRunning(connection.display(), fd);
  EXPECT_EQ(outcome.result, DrainResult::Drained);
  EXPECT_FALSE(outcome.running);
  EXPECT_EQ(outcome.log, "Dispatch error -1.\n");
}

INSTANTIATE_TEST_SUITE_P(Table, DrainFailedConnection,
                         testing::Values(FailedConnectionCase{"ReadableAndClosed", false},
                                         FailedConnectionCase{"OpenAndSilent", true}),
                         [](const testing::TestParamInfo<FailedConnectionCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// ---- the real program

class ProgramLoop : public testing::Test {
 protected:
  void SetUp() override {
    if (!support::privateShmAvailable()) GTEST_SKIP() << support::privateShmUnavailableReason();
  }
};

std::string_view after(std::string_view log, std::string_view marker) {
  const std::size_t at = log.find(marker);
  return at == std::string_view::npos ? std::string_view() : log.substr(at + marker.size());
}

// The program's process id once it has written two timing lines; nothing when it did not.
std::optional<pid_t> afterTwoPasses(support::Program& program, const peer::Server& server) {
  if (!program.waitForLines(support::TIMING_PREFIX, 2)) return std::nullopt;
  return support::clientPid(server);
}

// The run ended in the pass that wrote `marker`, and all that pass wrote after it is its timing line.
void expectOnlyTheTimingLineAfter(support::Program& program, std::string_view marker) {
  const std::string_view rest = after(program.log(), marker);
  const std::vector<std::string> lines = support::splitLines(rest);
  ASSERT_EQ(lines.size(), 1u) << program.log();
  EXPECT_TRUE(support::parseTiming(lines.front())) << program.log();
  EXPECT_TRUE(rest.ends_with('\n')) << "the timing line is whole";
}

// A close that reaches the drain: that pass still makes the resize that came with it, draws,
// presents and writes its timing line.
TEST_F(ProgramLoop, ACloseHandledInTheDrainFinishesTheWholePass) {
  peer::Server server;
  support::Program program(server.environment());
  const std::optional<pid_t> pid = afterTwoPasses(program, server);
  ASSERT_TRUE(pid) << program.log();
  // Stopped after its round trip: what is sent now waits for the next drain.
  const std::optional<std::size_t> commits = support::stopInSleep(program, *pid, server, support::Sleep::Second);
  ASSERT_TRUE(commits) << program.log();
  ASSERT_TRUE(server.configure(1024, 768));
  ASSERT_TRUE(server.close());
  support::resume(*pid);
  EXPECT_EQ(program.wait(), 0) << program.log();

  const std::string_view rest = after(program.log(), "Close.\n");
  EXPECT_TRUE(rest.starts_with("[Wayland] Created shm file")) << program.log();
  EXPECT_EQ(support::occurrences(rest, "[Wayland] Reizing window to 1024x768 = 3145728B.\n"), 1u) << program.log();
  EXPECT_EQ(support::occurrences(rest, support::TIMING_PREFIX), 1u) << program.log();
  const std::vector<std::string> rest_lines = support::splitLines(rest);
  EXPECT_TRUE(!rest_lines.empty() && support::parseTiming(rest_lines.back()) && rest.ends_with('\n'))
      << "the timing line is the last, and whole";
  const peer::Record record = server.record();
  EXPECT_EQ(support::bufferCommits(server), *commits + 1);
  EXPECT_EQ(record.commits.back().width, 1024);
  EXPECT_EQ(record.commits.back().height, 768);
}

// A close that reaches the round trip: only the second sleep and the timing line remain, and
// the resize that came with it is never made.
TEST_F(ProgramLoop, ACloseHandledInTheRoundTripEndsAfterTheTimingLine) {
  peer::Server server;
  support::Program program(server.environment());
  const std::optional<pid_t> pid = afterTwoPasses(program, server);
  ASSERT_TRUE(pid) << program.log();
  // Stopped after the drain, before the present: what is sent now reaches the round trip.
  const std::optional<std::size_t> commits = support::stopInSleep(program, *pid, server, support::Sleep::First);
  ASSERT_TRUE(commits) << program.log();
  ASSERT_TRUE(server.configure(1024, 768));
  ASSERT_TRUE(server.close());
  support::resume(*pid);
  EXPECT_EQ(program.wait(), 0) << program.log();

  expectOnlyTheTimingLineAfter(program, "Close.\n");
  EXPECT_EQ(program.count("Reizing window to 1024x768"), 0u) << program.log();
  // The pass presented before its round trip; nothing after.
  EXPECT_EQ(support::bufferCommits(server), *commits + 1);
  EXPECT_EQ(server.record().buffers.size(), 1u);
}

TEST_F(ProgramLoop, ACompositorThatGoesAwayEndsTheRunWithStatusZero) {
  peer::Server server;
  support::Program program(server.environment());
  ASSERT_TRUE(program.waitForLines(support::TIMING_PREFIX, 2)) << program.log();
  ASSERT_TRUE(server.disconnect());
  EXPECT_EQ(program.wait(), 0) << program.log();
  EXPECT_EQ(program.count("Dispatch error -1.\n"), 1u) << program.log();
  // The pass in which the dispatch failed still draws and writes its timing line, and is the last.
  expectOnlyTheTimingLineAfter(program, "Dispatch error -1.\n");
}

// The lowest descriptor number that process `pid` has free.
int lowestFreeDescriptor(pid_t pid) {
  const std::map<int, std::string> open = support::descriptorTargets(pid);
  int fd = 0;
  while (open.contains(fd)) ++fd;
  return fd;
}

// Ways for the connection to die under a running program.
enum class Death {
  // The compositor closes the connection.
  GoesAway,
  // The client library puts the connection into its error state, but the socket stays open and
  // silent, so no drain ever sees it readable again.
  ErrorThenSilence,
  // With a descriptor limit that leaves room for the next shared-memory object and no more, the
  // client library cannot duplicate the object's descriptor for the pool request of the resize
  // that the compositor asks for; the connection fails without a word from the compositor, which
  // never hears of the pool.
  DescriptorLimit,
};

// `in` is the sleep the program is stopped in when the compositor acts: in the first the
// failure meets this pass's round trip, in the second the next drain.
struct DeadConnectionCase {
  const char* name;
  Death death;
  support::Sleep in;
  // Every line written from the moment the compositor acts, in order; TIMING_PREFIX stands for
  // a whole timing line.
  std::vector<std::string_view> tail;
};

testing::AssertionResult tailIs(std::string_view rest, const std::vector<std::string_view>& expected) {
  const std::vector<std::string> lines = support::splitLines(rest);
  bool same = lines.size() == expected.size() && (rest.empty() || rest.ends_with('\n'));
  for (std::size_t i = 0; same && i < lines.size(); ++i) {
    same = expected[i] == support::TIMING_PREFIX ? support::parseTiming(lines[i]).has_value() : lines[i] == expected[i];
  }
  if (same) return testing::AssertionSuccess();
  testing::AssertionResult failure = testing::AssertionFailure() << "expected:\n";
  for (const std::string_view line : expected) failure << "  " << line << "\n";
  return failure << "written:\n" << rest;
}

class DeadConnection : public ProgramLoop, public testing::WithParamInterface<DeadConnectionCase> {};

TEST_P(DeadConnection, EndsTheRunInTheOrderOfAFailedDispatch) {
  const DeadConnectionCase& c = GetParam();
  peer::Server server;
  support::Program program(server.environment());
  const std::optional<pid_t> pid = afterTwoPasses(program, server);
  ASSERT_TRUE(pid) << program.log();
  ASSERT_TRUE(support::stopInSleep(program, *pid, server, c.in)) << program.log();
  const std::size_t mark = program.log().size();
  switch (c.death) {
    case Death::GoesAway:
      ASSERT_TRUE(server.disconnect());
      support::resume(*pid);
      break;
    case Death::ErrorThenSilence:
      ASSERT_TRUE(server.postErrorAndFallSilent(3, "kept open"));
      support::resume(*pid);
      break;
    case Death::DescriptorLimit: {
      rlimit original{};
      ASSERT_EQ(prlimit(*pid, RLIMIT_NOFILE, nullptr, &original), 0);
      const rlimit room_for_one{.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor(*pid)) + 1,
                                .rlim_max = original.rlim_max};
      ASSERT_EQ(prlimit(*pid, RLIMIT_NOFILE, &room_for_one, nullptr), 0);
      ASSERT_TRUE(server.configure(1024, 768));
      support::resume(*pid);
      // In the first sleep of the pass that made the resize, the pool request has failed. The
      // limit goes again (the sanitizers need descriptors of their own at exit); the connection
      // stays failed all the same.
      ASSERT_TRUE(support::stopInSleep(program, *pid, server, support::Sleep::First)) << program.log();
      EXPECT_EQ(program.count("dup failed: Too many open files\n"), 1u) << program.log();
      ASSERT_EQ(prlimit(*pid, RLIMIT_NOFILE, &original, nullptr), 0);
      support::resume(*pid);
      break;
    }
  }
  EXPECT_EQ(program.wait(10s), 0) << program.log();

  EXPECT_TRUE(tailIs(std::string_view(program.log()).substr(mark), c.tail));
  EXPECT_EQ(program.count("Dispatch error"), 1u) << program.log();
  if (c.death == Death::DescriptorLimit) {
    EXPECT_EQ(server.record().pools.size(), 1u) << "only the first pool reached the compositor";
  }
}

constexpr std::string_view TIMING = support::TIMING_PREFIX;
constexpr std::string_view DISPATCH_ERROR = "Dispatch error -1.";
constexpr std::string_view KEPT_OPEN = "wl_display@1: error 3: kept open";

INSTANTIATE_TEST_SUITE_P(
    Table, DeadConnection,
    testing::Values(
        // The round trip fails and is let be; the next drain meets the closed socket.
        DeadConnectionCase{"GoneInTheFirstSleep", Death::GoesAway, support::Sleep::First,
                           {TIMING, DISPATCH_ERROR, TIMING}},
        // The pass's timing line is still to come; the next drain meets the closed socket.
        DeadConnectionCase{"GoneInTheSecondSleep", Death::GoesAway, support::Sleep::Second,
                           {TIMING, DISPATCH_ERROR, TIMING}},
        // The round trip reads the error; the next drain finds nothing to read.
        DeadConnectionCase{"SilentErrorReadByTheRoundTrip", Death::ErrorThenSilence, support::Sleep::First,
                           {KEPT_OPEN, TIMING, DISPATCH_ERROR, TIMING}},
        DeadConnectionCase{"SilentErrorReadByTheDrain", Death::ErrorThenSilence, support::Sleep::Second,
                           {TIMING, KEPT_OPEN, DISPATCH_ERROR, TIMING}},
        // The failed request leaves the round trip of its pass failing at once, and the next
        // drain finds nothing to read.
        DeadConnectionCase{"DescriptorLimitMeetsThePoolRequest",
                           Death::DescriptorLimit,
                           support::Sleep::Second,
                           {TIMING,
                            "[Wayland] xdg toplevel configure: w = 1024, h = 768.",
                            "[Wayland] Created shm file /wl_shm-brindlework-plankor",
                            "[Wayland] ftruncate shm to size 3145728B",
                            "error marshalling arguments for create_pool: dup failed: Too many open files",
                            "Error marshalling request: Too many open files",
                            "[Wayland] Reizing window to 1024x768 = 3145728B.",
                            TIMING,
                            DISPATCH_ERROR,
                            TIMING}}),
    [](const testing::TestParamInfo<DeadConnectionCase>& param_info) { return std::string(param_info.param.name); });

// Signals keep arriving during the sleeps and polls; the passes keep their length. The frame
// values are lower bounds that the two sleeps guarantee (load can only lengthen a pass).
TEST_F(ProgramLoop, SignalsShortenNoPass) {
  peer::Server server;
  support::Program program(server.environment());
  ASSERT_TRUE(server.waitForCommits(3)) << program.log();
  const std::optional<pid_t> pid = support::clientPid(server);
  ASSERT_TRUE(pid);
  const std::size_t start = program.count(support::TIMING_PREFIX);
  // SIGPIPE has a handler that does nothing: every one interrupts what the program waits in.
  while (program.count(support::TIMING_PREFIX) < start + 8 && !program.finished()) {
    kill(*pid, SIGPIPE);
    std::this_thread::sleep_for(500us);
  }
  server.close();
  EXPECT_EQ(program.wait(), 0) << program.log();
  const std::vector<support::Timing> passes = support::timings(program.log());
  EXPECT_EQ(passes.size(), program.count(support::TIMING_PREFIX)) << "not every timing line is whole";
  ASSERT_GE(passes.size(), 8u);
  for (const support::Timing& t : passes) {
    if (t.render_ms < 33.0) {
      EXPECT_NEAR(t.render_ms + t.sleep_ms, 33.0, 1e-9);
    }
    EXPECT_GE(t.frame_ms, 65u);
  }
}

}  // namespace
