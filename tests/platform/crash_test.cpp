// The signal handling in place before main: the crash reporter's diagnostic for every fatal
// signal (shown in a program that faults on purpose, and in the real program), and a broken
// pipe that fails a write instead of ending the process.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "main/signals.hpp"
#include "peer/peer.hpp"
#include "support/process.hpp"
#include "programs/program.hpp"
#include "support/proc.hpp"

namespace {

using namespace std::chrono_literals;

struct Outcome {
  support::ExitState end;
  std::string err;
};

// Runs the faulting program with `mode`; its standard output is a pipe whose reader has gone
// when `stdout_reader_gone`. Bounded: a run that does not end in 20 s is killed and fails.
Outcome runFault(const char* mode, bool stdout_reader_gone = false) {
  support::Process fault(support::SpawnOptions{
      .argv = {QUENBY_FAULT, mode},
      .output = stdout_reader_gone ? support::Stdio::ReaderGone : support::Stdio::Null,
  });
  const std::optional<support::ExitState> end = fault.wait(20s);
  if (!end) {
    ADD_FAILURE() << "the faulting program did not end: " << mode;
    return Outcome{fault.stop(SIGKILL, 0ms), fault.log()};
  }
  return Outcome{*end, fault.log()};
}

struct FaultCase {
  const char* mode;
  std::string_view line_start;  // the diagnostic up to the address, if any
  bool kernel_fault;            // a real fault carries its address
};

class CrashReporter : public testing::TestWithParam<FaultCase> {};

TEST_P(CrashReporter, WritesTheSignalAndAborts) {
  const FaultCase& c = GetParam();
  const Outcome outcome = runFault(c.mode);
  ASSERT_TRUE(outcome.end.signal) << outcome.end << ", stderr: " << outcome.err;
  EXPECT_EQ(outcome.end.signal, SIGABRT) << outcome.err;
  ASSERT_TRUE(outcome.err.starts_with(c.line_start)) << outcome.err;
  const std::string_view rest = std::string_view(outcome.err).substr(c.line_start.size());
  if (c.kernel_fault) {
    EXPECT_TRUE(rest.starts_with(" at address 0x")) << outcome.err;
  } else {
    EXPECT_EQ(rest, "\n") << "a sent signal has no fault address";
  }
  EXPECT_TRUE(outcome.err.ends_with("\n")) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P(
    EveryFatalSignal, CrashReporter,
    testing::Values(FaultCase{"segv", "fatal: signal SIGSEGV (11)", true},
                    // Only the alternate signal stack lets the reporter run at all here.
                    FaultCase{"stack-overflow", "fatal: signal SIGSEGV (11)", true},
                    FaultCase{"bus", "fatal: signal SIGBUS (7)", true},
                    FaultCase{"ill", "fatal: signal SIGILL (4)", true},
                    FaultCase{"fpe", "fatal: signal SIGFPE (8)", false},
                    FaultCase{"trap", "fatal: signal SIGTRAP (5)", false},
                    FaultCase{"sys", "fatal: signal SIGSYS (31)", false}),
    [](const testing::TestParamInfo<FaultCase>& param_info) {
      std::string name = param_info.param.mode;
      std::erase(name, '-');
      return name;
    });

struct LineCase {
  int signal_number;
  std::uintptr_t address;
  std::string_view line;
};

class CrashLine : public testing::TestWithParam<LineCase> {};

TEST_P(CrashLine, IsRenderedWithoutHelp) {
  const LineCase& c = GetParam();
  char out[signals::CRASH_LINE_CAPACITY];
  EXPECT_EQ(signals::formatCrashLine(c.signal_number, reinterpret_cast<const void*>(c.address), out), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrashLine,
    testing::Values(LineCase{SIGSEGV, 0x10, "fatal: signal SIGSEGV (11) at address 0x10\n"},
                    LineCase{SIGBUS, 0, "fatal: signal SIGBUS (7)\n"},
                    LineCase{SIGFPE, 0xffffffffffffffff, "fatal: signal SIGFPE (8) at address 0xffffffffffffffff\n"},
                    LineCase{SIGILL, 0x7f00deadbeef, "fatal: signal SIGILL (4) at address 0x7f00deadbeef\n"},
                    LineCase{64, 0, "fatal: signal unknown (64)\n"}));

TEST(BrokenPipe, AWriteFailsInsteadOfEndingTheProcess) {
  const Outcome outcome = runFault("broken-pipe", /*stdout_reader_gone=*/true);
  ASSERT_TRUE(outcome.end.code) << outcome.end;
  EXPECT_EQ(outcome.end.code, 0);
  EXPECT_EQ(outcome.err, "write failed with EPIPE\n");
}

// Ignoring the signal would be inherited by every program started from this one.
TEST(BrokenPipe, ProgramsStartedFromTheProcessGetTheDefault) {
  const Outcome outcome = runFault("exec-shell");
  ASSERT_TRUE(outcome.end.signal) << "the shell ended with " << outcome.end;
  EXPECT_EQ(outcome.end.signal, SIGPIPE);
}

// ---- the real program

class RealProgram : public testing::Test {
 protected:
  void SetUp() override {
    if (!support::privateShmAvailable()) GTEST_SKIP() << support::privateShmUnavailableReason();
  }
};

std::uint64_t bit(int signal_number) { return std::uint64_t{1} << (signal_number - 1); }

TEST_F(RealProgram, HasItsHandlersInPlaceAndSigpipeNotIgnored) {
  peer::Server server;
  support::Program program(server.environment());
  ASSERT_TRUE(server.waitForCommits(3)) << program.log();
  const std::optional<pid_t> pid = support::clientPid(server);
  ASSERT_TRUE(pid);
  const std::optional<std::uint64_t> caught = support::signalSet(*pid, "SigCgt");
  const std::optional<std::uint64_t> ignored = support::signalSet(*pid, "SigIgn");
  ASSERT_TRUE(caught && ignored);
  for (const int signal_number : {SIGPIPE, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) {
    EXPECT_NE(*caught & bit(signal_number), 0u) << "signal " << signal_number << " not caught";
  }
  EXPECT_EQ(*ignored & bit(SIGPIPE), 0u);
  EXPECT_EQ(*caught & bit(SIGABRT), 0u) << "abort() must end the process, not re-enter a handler";
  server.close();
  EXPECT_EQ(program.wait(), 0) << program.log();
}

TEST_F(RealProgram, AFatalSignalIsReportedAndAborts) {
  peer::Server server;
  support::Program program(server.environment());
  ASSERT_TRUE(server.waitForCommits(3)) << program.log();
  const std::optional<pid_t> pid = support::clientPid(server);
  ASSERT_TRUE(pid);
  kill(*pid, SIGSEGV);
  // A signal's status is 128 + its number, as a shell reports it.
  EXPECT_EQ(program.wait(), 128 + SIGABRT) << program.log();
  EXPECT_EQ(program.count("fatal: signal SIGSEGV (11)\n"), 1u) << program.log();
}

TEST_F(RealProgram, RunsOnWhenStandardErrorHasNoReader) {
  peer::Server server;
  support::Program program(server.environment(), support::Options{.error = support::Stdio::ReaderGone});
  ASSERT_TRUE(server.waitForCommits(5));
  server.close();
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace
