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

TEST(FrameClock, ReadsNeverGoBackAndALapRestartsTheCount) {
  std::optional<frameclock::FrameClock> clock = frameclock::FrameClock::start();
  ASSERT_TRUE(clock);
  const std::uint64_t first = clock->read();
  const std::uint64_t second = clock->read();
  EXPECT_LE(first, second);
  const std::uint64_t lap = clock->lap();
  EXPECT_LE(second, lap);
  // From the lap on, readings count from it, not from the start.
  frameloop::sleepFor(2'000'000);
  const std::uint64_t after = clock->read();
  const std::uint64_t second_lap = clock->lap();
  EXPECT_LE(after, second_lap);
  EXPECT_GE(second_lap, 2'000'000u);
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

  WaylandState wl_state{};
  wl_state.running = true;
  support::StderrCapture capture;
  // Bounded by the test's own time limit: a drain that kept polling would never return.
  EXPECT_EQ(frameloop::drainEvents(connection.display(), fd, wl_state), DrainResult::Drained);
  EXPECT_FALSE(wl_state.running);
  EXPECT_EQ(capture.text(), "");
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

TEST(Drain, AFailedDispatchIsLoggedAndStopsTheLoop) {
  peer::Server server;
  peer::Connection connection(server);
  ASSERT_TRUE(connection.roundtrip());
  ASSERT_TRUE(server.disconnect());
  pollfd fd{.fd = wl_display_get_fd(connection.display()), .events = POLLIN, .revents = 0};
  ASSERT_EQ(poll(&fd, 1, 10'000), 1);
  WaylandState wl_state{};
  wl_state.running = true;
  support::StderrCapture capture;
  EXPECT_EQ(frameloop::drainEvents(connection.display(), fd, wl_state), DrainResult::Drained);
  EXPECT_FALSE(wl_state.running);
  EXPECT_EQ(capture.text(), "Dispatch error -1.\n");
}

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

// The client library has put the connection into its error state, but the socket stays open
// and silent, so no drain sees it readable again: the failed round trip has to end the run,
// with the one line of a failed dispatch, and the rest of the pass still runs.
struct SilentErrorCase {
  const char* name;
  support::Sleep sent_in;  // the error is read by this pass's round trip (First) or the next drain
};

class SilentError : public ProgramLoop, public testing::WithParamInterface<SilentErrorCase> {};

TEST_P(SilentError, EndsTheRunWithOneDispatchErrorLine) {
  peer::Server server;
  support::Program program(server.environment());
  const std::optional<pid_t> pid = afterTwoPasses(program, server);
  ASSERT_TRUE(pid) << program.log();
  ASSERT_TRUE(support::stopInSleep(program, *pid, server, GetParam().sent_in)) << program.log();
  ASSERT_TRUE(server.postErrorAndFallSilent(3, "kept open"));
  support::resume(*pid);
  EXPECT_EQ(program.wait(10s), 0) << program.log();

  EXPECT_EQ(program.count("wl_display@1: error 3: kept open\n"), 1u) << program.log();
  EXPECT_EQ(program.count("Dispatch error"), 1u) << program.log();
  expectOnlyTheTimingLineAfter(program, "Dispatch error -1.\n");
}

INSTANTIATE_TEST_SUITE_P(Table, SilentError,
                         testing::Values(SilentErrorCase{"ReadByTheRoundTrip", support::Sleep::First},
                                         SilentErrorCase{"ReadByTheDrain", support::Sleep::Second}),
                         [](const testing::TestParamInfo<SilentErrorCase>& param_info) {
                           return std::string(param_info.param.name);
                         });

// The lowest descriptor number that process `pid` has free.
int lowestFreeDescriptor(pid_t pid) {
  const std::map<int, std::string> open = support::descriptorTargets(pid);
  int fd = 0;
  while (open.contains(fd)) ++fd;
  return fd;
}

// With a descriptor limit that leaves room for the next shared-memory object and no more (five
// when only the standard descriptors and the socket are open), the client library cannot
// duplicate the object's descriptor for the pool request of the next resize; the connection
// fails without a word from the compositor, which never hears of the pool.
TEST_F(ProgramLoop, ADescriptorLimitThatFailsThePoolRequestEndsTheRun) {
  peer::Server server;
  support::Program program(server.environment());
  const std::optional<pid_t> pid = afterTwoPasses(program, server);
  ASSERT_TRUE(pid) << program.log();
  ASSERT_TRUE(support::stopInSleep(program, *pid, server, support::Sleep::Second)) << program.log();
  rlimit original{};
  ASSERT_EQ(prlimit(*pid, RLIMIT_NOFILE, nullptr, &original), 0);
  const rlimit room_for_one{.rlim_cur = static_cast<rlim_t>(lowestFreeDescriptor(*pid)) + 1,
                            .rlim_max = original.rlim_max};
  ASSERT_EQ(prlimit(*pid, RLIMIT_NOFILE, &room_for_one, nullptr), 0);
  ASSERT_TRUE(server.configure(1024, 768));
  support::resume(*pid);

  // In the first sleep of the pass that made the resize, the pool request has failed. The limit
  // goes again (the sanitizers need descriptors of their own at exit); the connection stays
  // failed all the same.
  ASSERT_TRUE(support::stopInSleep(program, *pid, server, support::Sleep::First)) << program.log();
  EXPECT_EQ(program.count("dup failed: Too many open files\n"), 1u) << program.log();
  ASSERT_EQ(prlimit(*pid, RLIMIT_NOFILE, &original, nullptr), 0);
  support::resume(*pid);
  EXPECT_EQ(program.wait(10s), 0) << program.log();

  EXPECT_EQ(program.count("Dispatch error"), 1u) << program.log();
  expectOnlyTheTimingLineAfter(program, "Dispatch error -1.\n");
  EXPECT_EQ(server.record().pools.size(), 1u) << "only the first pool reached the compositor";
}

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
