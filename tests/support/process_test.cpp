// The spawner every test process starts through: what a child gets (descriptors, environment,
// limits, signals), how it ends, what it says when it cannot start, that it dies with the test,
// and the private /dev/shm with its check after the run.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "support/files.hpp"
#include "support/private_shm.hpp"
#include "support/proc.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using support::ExitState;
using support::Process;
using support::SpawnOptions;
using support::Stdio;
using testing::HasSubstr;

// Standard error is captured by default, so the scripts report through >&2 and the tests read
// log().
SpawnOptions shell(std::string script) { return SpawnOptions{.argv = {"/bin/sh", "-c", std::move(script)}}; }

// For states that give no event to wait on, such as another process's place in a system call. The
// condition is tried before the clock, so one that already holds succeeds at once.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = support::Clock::now() + 10s;
  while (!condition()) {
    if (support::Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// ---- what the child gets

struct StdioCase {
  const char* name;
  Stdio input, output, error;
  const char* script;
  int status;
  // Compared exactly. It is empty as well for the cases that do not capture standard error, since
  // log() has nothing to read then.
  std::string log;
};

// GoogleTest finds this by its name and prints the case's name in place of the raw bytes of the
// struct.
void PrintTo(const StdioCase& c, std::ostream* os) { *os << c.name; }

class ChildStdio : public testing::TestWithParam<StdioCase> {};

TEST_P(ChildStdio, IsWhatTheOptionsSay) {
  const StdioCase& c = GetParam();
  SpawnOptions options = shell(c.script);
  options.input = c.input;
  options.output = c.output;
  options.error = c.error;
  Process child(options);
  const std::optional<ExitState> end = child.wait(10s);
  ASSERT_TRUE(end) << c.name;
  // Compares through ExitState's operator==, so a fault in a private /dev/shm would count as a
  // failure too.
  EXPECT_EQ(*end, c.status) << c.name << ": " << *end;
  EXPECT_EQ(child.log(), c.log) << c.name;
}

// $$ stays the id of the main shell even inside $(...), so readlink looks at the shell's
// descriptors and not at its own, where 1 is the substitution's pipe. In AllThreeClosed the exit
// status names the culprit: descriptor 1 found open gives 11.
INSTANTIATE_TEST_SUITE_P(
    Table, ChildStdio,
    testing::Values(
        StdioCase{"NullByDefault", Stdio::Null, Stdio::Null, Stdio::Capture,
                  R"(in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); echo "$in $out" >&2)", 0,
                  "/dev/null /dev/null\n"},
        StdioCase{"OnlyStandardErrorCaptured", Stdio::Null, Stdio::Null, Stdio::Capture, "echo out; echo err >&2",
                  0, "err\n"},
        StdioCase{"AllThreeClosed", Stdio::Closed, Stdio::Closed, Stdio::Closed,
                  "for fd in 0 1 2; do [ -e /proc/$$/fd/$fd ] && exit 1$fd; done; exit 0", 0, ""},
        StdioCase{"OnlyStandardErrorClosed", Stdio::Null, Stdio::Null, Stdio::Closed,
                  "[ -e /proc/$$/fd/0 ] && [ -e /proc/$$/fd/1 ] && ! [ -e /proc/$$/fd/2 ]", 0, ""},
        StdioCase{"StandardInputClosed", Stdio::Closed, Stdio::Null, Stdio::Capture,
                  "[ -e /proc/$$/fd/0 ] && exit 1; echo ok >&2", 0, "ok\n"}),
    [](const testing::TestParamInfo<StdioCase>& param_info) { return std::string(param_info.param.name); });

// The descriptors ls has open, listed by itself; the last is the one it reads the list through.
std::string descriptorsOfLs(SpawnOptions options) {
  // Has to live until the file has been read back, because the options point into the directory.
  const support::TempDir dir("quenby-support-");
  // Only the command and standard output are replaced, so a caller's other options, such as fd3,
  // still apply.
  options.argv = {"ls", "/proc/self/fd"};
  options.output = Stdio::File;
  options.output_path = dir.path() / "descriptors";
  const std::optional<ExitState> end = Process(options).wait(10s);
  if (!end || *end != 0) return "ls did not run";
  return support::readFile(options.output_path);
}

// Not one descriptor of the test's reaches the program, CLOEXEC or not.
TEST(Child, GetsNoDescriptorButItsOwnThree) {
  // Opened without O_CLOEXEC on purpose: it would reach ls if the spawner did not mark it. The
  // number must be at least 3, because 0 to 2 are replaced in the child in any case and would
  // prove nothing.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  const std::string descriptors = descriptorsOfLs({});
  ::close(stray);
  EXPECT_EQ(descriptors, "0\n1\n2\n3\n");
}

TEST(Child, GetsDescriptorThreeWhenGivenOne) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // With 3 taken by the pipe, ls reads the directory through 4, so the list grows by one line.
  EXPECT_EQ(descriptorsOfLs({.fd3 = ends[1]}), "0\n1\n2\n3\n4\n");
  SpawnOptions options = shell("echo three >&3");
  options.fd3 = ends[1];
  const std::optional<ExitState> end = Process(options).wait(10s);
  ::close(ends[1]);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0);
  char text[16] = {};
  // "three\n" is 6 bytes. The test has closed its own writing end by now, so a script that wrote
  // nothing gives 0 here instead of a read that never returns. The zeroed buffer supplies the
  // terminator for the comparison below.
  EXPECT_EQ(::read(ends[0], text, sizeof text), 6);
  ::close(ends[0]);
  EXPECT_STREQ(text, "three\n");
}

TEST(Child, WritesStandardOutputToAFile) {
  const support::TempDir dir("quenby-support-");
  SpawnOptions options = shell("echo written");
  options.output = Stdio::File;
  options.output_path = dir.path() / "out";
  // The old text is longer than the new one, so its tail would remain in the file if the open did
  // not truncate it.
  support::writeFile(options.output_path, "old content, longer than the new\n");
  const std::optional<ExitState> end = Process(options).wait(10s);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0);
  EXPECT_EQ(support::readFile(options.output_path), "written\n");
}

TEST(Child, GetsTheEnvironmentWithItsChanges) {
  ASSERT_EQ(::setenv("QUENBY_SUPPORT_REMOVED", "present", 1), 0);
  ASSERT_EQ(::setenv("QUENBY_SUPPORT_KEPT", "kept", 1), 0);
  // ${NAME-unset} prints "unset" only when the variable does not exist at all; an empty value
  // would print nothing. That tells removing a variable from emptying it.
  SpawnOptions options = shell(R"(echo "$QUENBY_SUPPORT_SET,${QUENBY_SUPPORT_REMOVED-unset},$QUENBY_SUPPORT_KEPT" >&2)");
  options.env = {{"QUENBY_SUPPORT_SET", "set"}, {"QUENBY_SUPPORT_REMOVED", std::nullopt}};
  Process child(options);
  const std::optional<ExitState> end = child.wait(10s);
  ::unsetenv("QUENBY_SUPPORT_REMOVED");
  ::unsetenv("QUENBY_SUPPORT_KEPT");
  ASSERT_TRUE(end);
  EXPECT_EQ(child.log(), "set,unset,kept\n");
}

// No redirection in the script: the shell would need a descriptor above the limit for one.
TEST(Child, StartsUnderTheDescriptorLimitAsked) {
  const support::TempDir dir("quenby-support-");
  SpawnOptions options = shell("ulimit -n; ulimit -H -n");
  options.output = Stdio::File;
  options.output_path = dir.path() / "limits";
  // Below 10, the lowest number the child moves its descriptors to, so this also shows that the
  // limit comes after the moves. The script prints the soft limit first and the hard one second.
  options.open_files = 5;
  const std::optional<ExitState> end = Process(options).wait(10s);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0) << *end;
  EXPECT_EQ(support::readFile(options.output_path), "5\n5\n");
}

// Whatever the test has done to its own signals, a program starts with the defaults.
TEST(Child, StartsWithDefaultSignalsAndNoneBlocked) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t previous_mask;
  // A blocked signal and an ignored one are the two kinds of signal state that execve would pass
  // on to the program.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask), 0);
  struct sigaction ignore {}, previous_pipe{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous_pipe), 0);

  // exec: grep reads the status of the very process that was started; a shell that waits for a
  // child blocks signals of its own meanwhile.
  Process child(shell("exec grep -E '^Sig(Blk|Ign)' /proc/self/status >&2"));
  const std::optional<ExitState> end = child.wait(10s);
  // Both settings are restored before the first assertion on the result, since an ASSERT that
  // fails returns at once and would leave them to the tests that follow.
  sigaction(SIGPIPE, &previous_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ASSERT_TRUE(end);
  EXPECT_EQ(child.log(), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// ---- standard error that cannot be written

TEST(Child, WithoutAReaderOfStandardErrorDiesOfTheBrokenPipe) {
  // echo is built into the shell, so the shell itself makes the failing write and is killed by
  // SIGPIPE. Status 3 would mean that it had survived.
  SpawnOptions options = shell("echo lost >&2; exit 3");
  options.error = Stdio::ReaderGone;
  const std::optional<ExitState> end = Process(options).wait(10s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->signal, SIGPIPE) << *end;
}

TEST(Child, BlocksOnAFullStandardErrorUntilStopped) {
  SpawnOptions options = shell("echo stuck >&2; exit 3");
  options.error = Stdio::Full;
  Process child(options);
  // Waits until the shell really sits in write. Stopping it earlier would end it with the same
  // signal and show nothing about blocking.
  EXPECT_TRUE(eventually([&] { return support::blockedSyscall(child.pid()) == SYS_write; }))
      << "the write did not block";
  EXPECT_FALSE(child.finished());
  const ExitState end = child.stop(SIGTERM, 10s);
  EXPECT_EQ(end.signal, SIGTERM) << end;
  // A full pipe is not captured: its filler bytes never show up in the log.
  EXPECT_EQ(child.log(), "");
}

// ---- how it ends

TEST(Child, ReportsItsExitStatusOrItsSignal) {
  // The temporary Process is gone at the end of this statement; the result is a copy that outlives
  // it.
  const std::optional<ExitState> exited = Process(shell("exit 7")).wait(10s);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->code, 7);
  EXPECT_FALSE(exited->signal);
  EXPECT_EQ(*exited, 7);
  // $$ makes the shell send the signal to itself. SIGABRT is 6, so the status compared below is
  // 134.
  const std::optional<ExitState> killed = Process(shell("kill -s ABRT $$")).wait(10s);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGABRT);
  EXPECT_FALSE(killed->code);
  EXPECT_EQ(*killed, 128 + SIGABRT) << "a signal's status is 128 + its number";
}

TEST(Child, LogIsReadWhileItRuns) {
  // exec puts sleep in the shell's place, so the signal from stop() reaches it directly and no
  // second process is left over.
  Process child(shell("echo ready >&2; echo ready >&2; exec sleep 30"));
  ASSERT_TRUE(child.waitForLines("ready", 2));
  EXPECT_FALSE(child.finished());
  EXPECT_EQ(child.count("ready\n"), 2u);
  EXPECT_EQ(child.lines(), (std::vector<std::string>{"ready", "ready"}));
  EXPECT_EQ(child.stop(SIGTERM).signal, SIGTERM);
}

TEST(Child, AWaitForTheLogEndsWithTheChild) {
  Process child(shell("echo only >&2"));
  // Far longer than the script needs, so that a wait ending with the child is clearly told from
  // one that ran to its deadline.
  const auto deadline = support::Clock::now() + 60s;
  EXPECT_FALSE(child.waitForLines("never", 1, 60s));
  EXPECT_LT(support::Clock::now(), deadline) << "the wait must end with the child, not at its deadline";
  EXPECT_TRUE(child.finished());
  EXPECT_EQ(child.log(), "only\n");
}

TEST(Child, IsKilledWhenItIgnoresTheStop) {
  // An ignored signal stays ignored across exec, so sleep disregards SIGTERM just as the shell
  // did. The line in the log is awaited because a stop before the trap was set would simply work.
  Process child(shell("trap '' TERM; echo trapped >&2; exec sleep 30"));
  ASSERT_TRUE(child.waitForLines("trapped", 1));
  EXPECT_EQ(child.stop(SIGTERM, 50ms).signal, SIGKILL);
}

// ---- when it cannot start

TEST(Spawn, AProgramThatCannotRunThrowsWithTheStepAndTheReason) {
  try {
    // The '/' bypasses the PATH search, so the failure happens in the child's execve and comes
    // back through the report pipe.
    Process child(SpawnOptions{.argv = {"/nonexistent/quenby-program"}});
    FAIL() << "started";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("/nonexistent/quenby-program"));
    EXPECT_THAT(e.what(), HasSubstr("execve"));
    EXPECT_THAT(e.what(), HasSubstr(std::strerror(ENOENT)));
  }
  // These fail in the parent before any fork: the name is not found, argv is empty, or standard
  // output is asked to be captured.
  EXPECT_THROW(Process(SpawnOptions{.argv = {"quenby-not-in-any-path"}}), std::runtime_error);
  EXPECT_THROW(Process(SpawnOptions{.argv = {}}), std::invalid_argument);
  EXPECT_THROW(Process(SpawnOptions{.argv = {"/bin/true"}, .output = Stdio::Capture}), std::invalid_argument);
}

// The kernel ends a child when the thread that started it is gone, however it went.
TEST(Spawn, AChildDiesWithItsParent) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const int writer = ends[1];
  // The forked copy is the sleeper's parent. The inner constructor returns only after the
  // sleeper's exec has succeeded, and by then its death signal has long been set.
  Process parent(SpawnOptions{.body = [writer]() -> int {
    Process sleeper(SpawnOptions{.argv = {"sleep", "60"}});
    const pid_t pid = sleeper.pid();
    [[maybe_unused]] const auto n = ::write(writer, &pid, sizeof pid);
    ::_exit(0);  // no destructor stops the sleeper
  }});
  ::close(ends[1]);
  pid_t sleeper = 0;
  // The test's own writing end is closed, so if the copy dies before it writes, this returns 0
  // instead of waiting forever.
  const ssize_t got = ::read(ends[0], &sleeper, sizeof sleeper);
  ::close(ends[0]);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof sleeper));
  ASSERT_TRUE(parent.wait(10s));
  EXPECT_TRUE(eventually([&] {
    const std::optional<char> state = support::processState(sleeper);
    // The killed sleeper is not this process's child, so someone else reaps it at a time of their
    // own. Until then it shows as a zombie, which counts as dead.
    return !state || *state == 'Z';
  })) << "the sleeper outlived its parent";
}

// ---- the private /dev/shm

class DevShm : public testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test's body from running.
    if (!support::privateShmAvailable()) GTEST_SKIP() << support::privateShmUnavailableReason();
  }

  static ExitState run(const std::string& script, bool occupied = false, std::uint64_t bytes = 1 << 20) {
    SpawnOptions options = shell(script);
    options.private_dev_shm = support::PrivateDevShm{.bytes = bytes, .occupied = occupied};
    const std::optional<ExitState> end = Process(options).wait(10s);
    // A child that did not finish becomes a state that equals no expected status, with the cause
    // in the fault text. The temporary Process has already stopped it.
    return end.value_or(ExitState{.code = -1, .signal = std::nullopt, .dev_shm_fault = "no end in 10 s"});
  }
};

TEST_F(DevShm, IsEmptyAndOnlyTheChilds) {
  // The process id in the name keeps test runs going on at the same time from meeting in the
  // machine's /dev/shm.
  const std::string name = "quenby-support-" + std::to_string(::getpid());
  // The script removes its file again, as the check after the run would otherwise report it.
  // Status 1 means that the directory was not empty at the start.
  const ExitState end = run("[ -z \"$(ls -A /dev/shm)\" ] || exit 1; echo x > /dev/shm/" + name + "; rm /dev/shm/" + name);
  EXPECT_EQ(end, 0) << end;
  EXPECT_FALSE(std::filesystem::exists("/dev/shm/" + name)) << "the child wrote into the machine's /dev/shm";
}

TEST_F(DevShm, HasTheSizeAsked) {
  // 100000 bytes do not fit into 65536, so head fails with 1. Only the code is compared, because
  // the partly written file stays behind and sets a fault. The next run has room, cleans up, and
  // must pass in full.
  EXPECT_EQ(run("head -c 100000 /dev/zero > /dev/shm/big", false, 65536).code, 1) << "100 kB fit into 64 KiB";
  EXPECT_EQ(run("head -c 100000 /dev/zero > /dev/shm/big; rm /dev/shm/big", false, 1 << 20), 0);
}

// Inside it the child is who it would be outside: the same user and group, no capability more
// (for an ordinary user, who has it through a user namespace, not root of that namespace).
TEST_F(DevShm, LeavesTheChildItsUserAndCapabilities) {
  // Gives the user, the group and the effective capabilities as text, so the two runs can be
  // compared without knowing which capabilities the tester has. A failed run returns its reason,
  // which then shows in the mismatch.
  const auto identity = [](bool private_dev_shm) {
    SpawnOptions options = shell("echo \"$(id -u) $(id -g)\" >&2; exec grep ^CapEff /proc/self/status >&2");
    if (private_dev_shm) options.private_dev_shm = support::PrivateDevShm{.bytes = 1 << 20};
    Process child(options);
    const std::optional<ExitState> end = child.wait(10s);
    return end && *end == 0 ? child.log() : "did not run: " + (end ? end->describe() : std::string("no end"));
  };
  const std::string outside = identity(false);
  EXPECT_THAT(outside, testing::StartsWith(std::to_string(::geteuid()) + " " + std::to_string(::getegid()) + "\nCapEff:"));
  EXPECT_EQ(identity(true), outside);
}

// A bare /dev, as in a container: only the private /dev/shm is there.
TEST_F(DevShm, CanBeAllOfABareDev) {
  // The unquoted $(...) joins the names with single blanks, so a further entry in either directory
  // would change the line.
  SpawnOptions options = shell("echo $(ls -A /dev) / $(ls -A /dev/shm) >&2");
  options.private_dev_shm = support::PrivateDevShm{.bytes = 1 << 20, .occupied = true, .bare_dev = true};
  Process child(options);
  const std::optional<ExitState> end = child.wait(10s);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0) << *end;
  EXPECT_EQ(child.log(), "shm / " + std::string(support::SHM_OBJECT_NAME) + "\n");
  EXPECT_TRUE(std::filesystem::exists("/dev/null")) << "the machine's /dev changed";
}

struct CheckCase {
  const char* name;
  bool occupied;
  std::string script;
  std::string fault;  // empty when the check must pass
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// DevShm already brings testing::Test, with its skip and its run(), so only the parameter
// interface is added to it.
class DevShmCheck : public DevShm, public testing::WithParamInterface<CheckCase> {};

TEST_P(DevShmCheck, FindsWhatARunLeftOrChanged) {
  const CheckCase& c = GetParam();
  const ExitState end = run(c.script, c.occupied);
  // Looks at the exit code alone, to tell a script that failed from one that succeeded and left a
  // fault behind.
  EXPECT_EQ(end.code, 0) << end;
  EXPECT_EQ(end.dev_shm_fault, c.fault);
  EXPECT_EQ(end == 0, c.fault.empty()) << "a run counts as status 0 only when its /dev/shm passed the check";
}

const std::string OCCUPIED_PATH = "/dev/shm/" + std::string(support::SHM_OBJECT_NAME);

// The scripts touch one property at a time: the redirection rewrites the same file and keeps its
// mode, and chmod keeps the contents. The expected text can therefore name a single fault, and its
// final newline belongs to the comparison.
INSTANTIATE_TEST_SUITE_P(
    Table, DevShmCheck,
    testing::Values(CheckCase{"NothingLeft", false, "true", ""},
                    CheckCase{"SomethingLeft", false, "echo x > /dev/shm/left", "left behind in /dev/shm: left\n"},
                    CheckCase{"OccupiedAndUntouched", true,
                              ("[ \"$(stat -c %a " + OCCUPIED_PATH + ")\" = 644 ] && grep -q occupied " + OCCUPIED_PATH),
                              ""},
                    CheckCase{"OccupyingObjectRemoved", true, ("rm " + OCCUPIED_PATH),
                              "the occupying object is gone\n"},
                    CheckCase{"OccupyingObjectWritten", true, ("echo mine > " + OCCUPIED_PATH),
                              "the occupying object's contents changed\n"},
                    CheckCase{"OccupyingObjectsModeChanged", true, ("chmod 600 " + OCCUPIED_PATH),
                              "the occupying object's mode changed\n"},
                    CheckCase{"OccupiedAndSomethingLeft", true, "echo x > /dev/shm/left",
                              "left behind in /dev/shm: left\n"}),
    [](const testing::TestParamInfo<CheckCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(DevShm, ACopyOfTheTestRunsInOne) {
  EXPECT_EQ(support::inPrivateShm(1 << 20, [] { return std::string("reported"); }), "reported");
  EXPECT_EQ(support::inPrivateShm(1 << 20,
                                  [] {
                                    // The answer depends on where the body runs: a fresh private
                                    // /dev/shm is empty, as no occupying object was asked for.
                                    return std::filesystem::is_empty("/dev/shm") ? std::string()
                                                                                 : std::string("not empty");
                                  }),
            "");
  // The copy dies before it can report, so the text comes from ExitState::describe(). Only its
  // stable part is matched, since the signal's description and the copy's standard error follow.
  EXPECT_THAT(support::inPrivateShm(1 << 20, []() -> std::string { std::abort(); }),
              HasSubstr("ended by signal " + std::to_string(SIGABRT)));
}

}  // namespace
