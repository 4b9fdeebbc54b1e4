// How messages reach descriptor 2: which writes, in what order, and what a failing or
// interrupted write does to a message and to the ones after it.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "check/check.hpp"
#include "check/stderr.hpp"
#include "main/log.hpp"
#include "support/capture.hpp"
#include "support/log.hpp"
#include "support/proc.hpp"

namespace {

using namespace std::chrono_literals;
using support::Fd2Redirect;
using support::RecordCapture;
using Records = std::vector<std::string>;

const std::string PREFIX = "[Wayland] wl_seat name ";

template <typename Condition>
bool waitFor(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Installs a signal handler for the lifetime of the object, restoring the previous one after.
class SignalHandler {
 public:
  SignalHandler(int signal, void (*handler)(int), int flags) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal_, &action, &previous_);
  }
  ~SignalHandler() { sigaction(signal_, &previous_, nullptr); }
  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

 private:
  int signal_;
  struct sigaction previous_ {};
};

void ignoreSignal(int) {}

// The program makes the broken-pipe signal harmless before main; so do these tests.
class LogWrite : public testing::Test {
  SignalHandler broken_pipe_{SIGPIPE, ignoreSignal, 0};
};

TEST_F(LogWrite, EachMessageTakesTheWritesItsPiecesCallFor) {
  const std::string name40 = support::patterned(40);
  const std::string name41 = support::patterned(41);
  const std::string name42 = support::patterned(42);
  const std::string name50 = support::patterned(50);
  const std::string interface100 = support::patterned(100, 'A');
  const std::string poll_error = "Poll error: SystemResources: Kernel has no space for table allocations.\n";
  ASSERT_EQ(poll_error.size(), 72u);
  struct Case {
    const char* name;
    std::function<void()> log;
    Records want;
  };
  const Case cases[] = {
      {"a literal longer than the buffer goes out in one write",
       [] { wlog::logMessage("Poll error: SystemResources: Kernel has no space for table allocations.\n"); },
       {poll_error}},
      {"a short literal", [] { wlog::logMessage("[Wayland] Pong.\n"); }, {"[Wayland] Pong.\n"}},
      {"a short message with arguments is gathered into one write",
       [] { wlog::logMessage("[Wayland] Binding to interface {s} version {d}.\n", "wl_compositor", std::uint32_t{4}); },
       {"[Wayland] Binding to interface wl_compositor version 4.\n"}},
      {"64 bytes fill the buffer exactly", [&] { wlog::logMessage("[Wayland] wl_seat name {s}\n", name40.c_str()); },
       {PREFIX + name40 + "\n"}},
      {"a full buffer goes out together with the last piece",
       [&] { wlog::logMessage("[Wayland] wl_seat name {s}\n", name41.c_str()); }, {PREFIX + name41 + "\n"}},
      {"a piece that overflows the buffer goes out with the buffered bytes, the rest after",
       [&] { wlog::logMessage("[Wayland] wl_seat name {s}\n", name42.c_str()); }, {PREFIX + name42, "\n"}},
      {"a 50-character seat name", [&] { wlog::logMessage("[Wayland] wl_seat name {s}\n", name50.c_str()); },
       {PREFIX + name50, "\n"}},
      {"a long text then short pieces",
       [&] { wlog::logMessage("[Wayland] Binding to interface {s} version {d}.\n", interface100.c_str(), std::uint32_t{7}); },
       {"[Wayland] Binding to interface " + interface100, " version 7.\n"}},
      {"a long number between short pieces",
       [] { wlog::logMessage("Render: {d}ms, Sleeping: {d}ms, Frame: {d}ms.\n", 1e300, 0.5, std::uint64_t{3}); },
       {"Render: 1" + std::string(300, '0'), "ms, Sleeping: 0.5ms, Frame: 3ms.\n"}},
      {"the usual timing line is one write",
       [] { wlog::logMessage("Render: {d}ms, Sleeping: {d}ms, Frame: {d}ms.\n", 1.234567, 31.765433, std::uint64_t{65}); },
       {"Render: 1.234567ms, Sleeping: 31.765433ms, Frame: 65ms.\n"}},
  };
  for (const Case& c : cases) {
    RecordCapture capture;
    c.log();
    EXPECT_EQ(capture.records(), c.want) << c.name;
  }
}

// A text from outside goes out with its control bytes as \xNN; each escape is a piece of
// its own under the buffer rules above, never split, and the bytes around it are as they were.
TEST_F(LogWrite, ControlBytesOfAnOutsideTextAreEscapedUnderTheBufferRules) {
  const std::string escape = "\\x1b";
  const auto escapes = [&](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += escape;
    return text;
  };
  struct Case {
    const char* name;
    std::string seat_name;
    Records want;
  };
  const Case cases[] = {
      {"a line feed", "seat\nDispatch error -1.", {PREFIX + "seat\\x0aDispatch error -1.\n"}},
      {"a carriage return", "seat\r0", {PREFIX + "seat\\x0d0\n"}},
      {"an escape character", "\x1b[2Jseat", {PREFIX + "\\x1b[2Jseat\n"}},
      {"a delete", "seat\x7f", {PREFIX + "seat\\x7f\n"}},
      {"an escape that fills the buffer exactly goes out with the line end",
       support::patterned(37) + "\n", {PREFIX + support::patterned(37) + "\\x0a\n"}},
      {"an escape that does not fit goes out whole with the buffered bytes",
       support::patterned(39) + "\x1b" + support::patterned(20, 'A'),
       {PREFIX + support::patterned(39) + escape, support::patterned(20, 'A') + "\n"}},
      {"escapes across several buffers", std::string(30, '\x1b'),
       {PREFIX + escapes(11), escapes(17), escapes(2) + "\n"}},
      {"a long run after an escape goes out with the buffered bytes", "\r" + support::patterned(100),
       {PREFIX + "\\x0d" + support::patterned(100), "\n"}},
      {"an ordinary name is unchanged", "seat0", {PREFIX + "seat0\n"}},
      {"bytes from 0x80 up are unchanged", "s\xc3\xa4t \xe2\x86\x92 \xff", {PREFIX + "s\xc3\xa4t \xe2\x86\x92 \xff\n"}},
  };
  for (const Case& c : cases) {
    RecordCapture capture;
    wlog::logMessage("[Wayland] wl_seat name {s}\n", c.seat_name.c_str());
    EXPECT_EQ(capture.records(), c.want) << c.name;
  }
}

int unreadBytes(int fd) {
  int count = -1;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

// Reads what a writer thread sends until it has finished, so that it finishes even when a step
// of the test failed; a writer still stuck after 10 s is ended by a broken pipe, and `read_fd`
// is then closed and set to -1.
std::string drainUntilWritten(int& read_fd, const std::atomic<bool>& written) {
  std::string received;
  std::vector<char> chunk(65536);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd readable{read_fd, POLLIN, 0};
    if (::poll(&readable, 1, 10) > 0) {
      const ssize_t got = ::read(read_fd, chunk.data(), chunk.size());
      if (got > 0) received.append(chunk.data(), static_cast<std::size_t>(got));
    } else if (written) {
      return received;
    }
  }
  if (!written) {
    ::close(read_fd);
    read_fd = -1;
  }
  return received;
}

// A pipe holding one page, a message several pages long and a reader that waits: the writer
// blocks inside its write, and a signal (no SA_RESTART) then interrupts it once after it has
// moved a page (a partial write) and once before it has moved anything (EINTR).
TEST_F(LogWrite, PartialWritesAreContinuedAndInterruptedOnesRepeated) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096), 0);
  const int capacity = ::fcntl(pipe_fds[1], F_GETPIPE_SZ);
  const std::string name = support::patterned(static_cast<std::size_t>(capacity) * 5);
  interruptions = 0;
  SignalHandler handler(SIGUSR1, countInterruption, 0);

  std::string received;
  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> written{false};
  bool partial_seen = false;
  bool repeated_seen = false;
  {
    Fd2Redirect redirect(pipe_fds[1]);
    std::thread writer([&] {
      writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      wlog::logMessage("[Wayland] wl_seat name {s}\n", name.c_str());
      written = true;
    });
    const auto inWrite = [&] {
      const std::optional<long> number = support::blockedSyscall(writer_tid);
      return number == SYS_write || number == SYS_writev;
    };
    const auto interrupt = [&](int count) {
      ::pthread_kill(writer.native_handle(), SIGUSR1);
      return waitFor([&] { return interruptions == count; });
    };
    // A writer that gives up returns instead of writing again; don't wait for it then.
    const auto writesAgain = [&] { return waitFor([&] { return written || inWrite(); }) && !written; };
    // The first write has filled the pipe and waits for room.
    if (waitFor([&] { return writer_tid != 0 && unreadBytes(pipe_fds[0]) == capacity && inWrite(); }) &&
        interrupt(1)) {
      // The continuation waits in a full pipe; interrupting it takes nothing.
      partial_seen = writesAgain() && unreadBytes(pipe_fds[0]) == capacity;
      repeated_seen = partial_seen && interrupt(2) && writesAgain() && unreadBytes(pipe_fds[0]) == capacity;
    }
    received = drainUntilWritten(pipe_fds[0], written);
    writer.join();
  }
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_TRUE(partial_seen) << "the partial write was not continued";
  EXPECT_TRUE(repeated_seen) << "the interrupted write was not repeated";
  EXPECT_EQ(received.size(), PREFIX.size() + name.size() + 1);
  EXPECT_TRUE(received == PREFIX + name + "\n") << "the message came out damaged";
}

// A message that fits the buffer goes out when it is flushed, in one plain write. A pipe left
// full blocks that write, and a signal (no SA_RESTART) interrupts it before it has moved a
// byte: the write is repeated and the message arrives whole behind what filled the pipe.
TEST_F(LogWrite, AnInterruptedFlushIsRepeated) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ASSERT_GT(::fcntl(pipe_fds[1], F_SETPIPE_SZ, 4096), 0);
  const int capacity = ::fcntl(pipe_fds[1], F_GETPIPE_SZ);
  const std::string filler = support::patterned(static_cast<std::size_t>(capacity));
  ASSERT_EQ(::write(pipe_fds[1], filler.data(), filler.size()), capacity);
  interruptions = 0;
  SignalHandler handler(SIGUSR1, countInterruption, 0);

  std::string received;
  std::atomic<pid_t> writer_tid{0};
  std::atomic<bool> written{false};
  bool blocked_seen = false;
  bool repeated_seen = false;
  {
    Fd2Redirect redirect(pipe_fds[1]);
    std::thread writer([&] {
      writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      wlog::logMessage("[Wayland] Pong.\n");
      written = true;
    });
    // The flush writes with write, a piece too large for the buffer with writev.
    const auto inFlush = [&] { return support::blockedSyscall(writer_tid) == SYS_write; };
    blocked_seen = waitFor([&] { return writer_tid != 0 && inFlush(); });
    if (blocked_seen) {
      ::pthread_kill(writer.native_handle(), SIGUSR1);
      // A writer that gives up returns instead of writing again.
      repeated_seen = waitFor([&] { return interruptions == 1; }) && waitFor([&] { return written || inFlush(); }) &&
                      !written && unreadBytes(pipe_fds[0]) == capacity;
    }
    received = drainUntilWritten(pipe_fds[0], written);
    writer.join();
  }
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  EXPECT_TRUE(blocked_seen) << "the flush never waited in a full pipe";
  EXPECT_TRUE(repeated_seen) << "the interrupted flush was not repeated";
  ASSERT_TRUE(received.starts_with(filler)) << "what filled the pipe came out damaged";
  EXPECT_EQ(received.substr(filler.size()), "[Wayland] Pong.\n");
}

// A destination that refuses every write: the messages vanish, the caller goes on, errno
// is left as the caller had it, and the next message to a working descriptor is whole.
TEST_F(LogWrite, FailingDestinationsDropMessagesSilently) {
  struct Destination {
    const char* name;
    std::function<int()> open;  // a descriptor for descriptor 2, or -1 for a closed one
  };
  const Destination destinations[] = {
      {"closed descriptor", [] { return -1; }},
      {"pipe whose reader has gone",
       [] {
         int fds[2];
         if (::pipe2(fds, O_CLOEXEC) != 0) return -2;
         ::close(fds[0]);
         return fds[1];
       }},
      {"full device", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }},
      {"descriptor open for reading only", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }},
  };
  const std::string long_name = support::patterned(500);
  for (const Destination& d : destinations) {
    const int fd = d.open();
    ASSERT_NE(fd, -2) << d.name;
    int errno_after[4] = {};
    {
      Fd2Redirect redirect(fd);
      errno = EDOM;
      wlog::logMessage("[Wayland] Pong.\n");
      errno_after[0] = errno;
      wlog::logMessage("Poll error: SystemResources: Kernel has no space for table allocations.\n");
      errno_after[1] = errno;
      wlog::logMessage("[Wayland] wl_seat name {s}\n", long_name.c_str());
      errno_after[2] = errno;
      wlog::logMessage("Render: {d}ms, Sleeping: {d}ms, Frame: {d}ms.\n", 1e300, 0.5, std::uint64_t{3});
      errno_after[3] = errno;
    }
    if (fd >= 0) ::close(fd);
    EXPECT_THAT(errno_after, testing::Each(EDOM)) << d.name;
    RecordCapture capture;
    wlog::logMessage("[Wayland] Binding to interface {s} version {d}.\n", "wl_shm", std::uint32_t{1});
    EXPECT_EQ(capture.records(), Records{"[Wayland] Binding to interface wl_shm version 1.\n"}) << d.name;
  }
}

// A record larger than a SOCK_SEQPACKET socket's send buffer fails with EMSGSIZE while small
// ones pass: a failure in the middle of a message on a descriptor that keeps working.
TEST_F(LogWrite, AFailedWriteDropsTheRestOfThatMessageOnly) {
  RecordCapture capture;
  const int small = 4096;
  ASSERT_EQ(::setsockopt(capture.writingEnd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  int send_buffer = 0;
  socklen_t length = sizeof send_buffer;
  ASSERT_EQ(::getsockopt(capture.writingEnd(), SOL_SOCKET, SO_SNDBUF, &send_buffer, &length), 0);
  const std::string too_long = support::patterned(static_cast<std::size_t>(send_buffer) * 2);
  const std::string escape_then_too_long = "\x1b" + too_long;
  const std::string too_long_then_escape = too_long + "\nDispatch error -1.";

  struct Case {
    const char* name;
    std::function<void()> log;
    Records want;
  };
  const Case cases[] = {
      {"the failed piece and the line end are dropped; the buffered prefix still goes out",
       [&] { wlog::logMessage("[Wayland] wl_seat name {s}\n", too_long.c_str()); }, {PREFIX}},
      {"short pieces after the failed one are dropped too",
       [&] { wlog::logMessage("[Wayland] Binding to interface {s} version {d}.\n", too_long.c_str(), std::uint32_t{4}); },
       {"[Wayland] Binding to interface "}},
      {"a failed piece with nothing buffered leaves nothing",
       [&] { wlog::logMessage("{s} and more\n", too_long.c_str()); }, {}},
      {"an escape buffered before the failed piece still goes out",
       [&] { wlog::logMessage("[Wayland] wl_seat name {s}\n", escape_then_too_long.c_str()); }, {PREFIX + "\\x1b"}},
      {"escapes after the failed piece are dropped with it",
       [&] { wlog::logMessage("[Wayland] wl_seat name {s}\n", too_long_then_escape.c_str()); }, {PREFIX}},
  };
  for (const Case& c : cases) {
    c.log();
    wlog::logMessage("[Wayland] Pong.\n");
    Records want = c.want;
    want.push_back("[Wayland] Pong.\n");
    EXPECT_EQ(capture.records(), want) << c.name;
  }
}

// Several threads write messages of several writes each; the lock keeps each one together.
TEST_F(LogWrite, MessagesOfSeveralThreadsNeverInterleave) {
  RecordCapture capture;
  constexpr int thread_count = 4;
  constexpr int message_count = 300;
  std::vector<std::string> names;
  for (int t = 0; t < thread_count; ++t) names.push_back(support::patterned(150, static_cast<char>('A' + t)));

  std::atomic<bool> done{false};
  std::string stream;
  std::thread reader([&] {
    std::vector<char> chunk(1 << 16);
    while (true) {
      pollfd readable{capture.readingEnd(), POLLIN, 0};
      if (::poll(&readable, 1, 10) > 0) {
        const ssize_t got = ::recv(capture.readingEnd(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got > 0) stream.append(chunk.data(), static_cast<std::size_t>(got));
      } else if (done) {
        return;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < thread_count; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < message_count; ++i) wlog::logMessage("[Wayland] wl_seat name {s}\n", names[static_cast<std::size_t>(t)].c_str());
    });
  }
  for (std::thread& w : writers) w.join();
  done = true;
  reader.join();

  int seen[thread_count] = {};
  int damaged = 0;
  for (const std::string& line : support::splitLines(stream)) {
    bool matched = false;
    for (int t = 0; t < thread_count; ++t) {
      if (line == PREFIX + names[static_cast<std::size_t>(t)]) {
        ++seen[t];
        matched = true;
      }
    }
    if (!matched) ++damaged;
  }
  EXPECT_EQ(damaged, 0);
  EXPECT_THAT(seen, testing::Each(message_count));
}

// While one thread holds the lock, a message of another thread waits and nothing of it leaks.
TEST_F(LogWrite, AMessageWaitsForTheLockHeldByAnotherThread) {
  RecordCapture capture;
  std::atomic<pid_t> tid{0};
  std::thread other;
  bool waited = false;
  {
    diag::StderrLock held;
    other = std::thread([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      wlog::logMessage("[Wayland] Pong.\n");
    });
    waited = waitFor([&] { return tid != 0 && support::blockedSyscall(tid) == SYS_futex; });
    EXPECT_EQ(capture.records(), Records{});
  }
  other.join();
  EXPECT_TRUE(waited);
  EXPECT_EQ(capture.records(), Records{"[Wayland] Pong.\n"});
}

// A message that starts while another is in progress on the same thread (a crash report
// from a signal handler, say) comes out between that one's parts, nothing lost or reordered.
TEST_F(LogWrite, AMessageInsideAnotherComesOutBetweenItsParts) {
  RecordCapture capture;
  {
    diag::StderrLock lock;
    diag::StderrWriter& out = diag::stderrWriter();
    char outer[64];
    out.lend(outer);
    out.write("[outer] first part, ");
    wlog::logMessage("[Wayland] Pong.\n");
    out.write("second part\n");
    out.finish();
  }
  EXPECT_EQ(capture.records(), (Records{"[outer] first part, ", "[Wayland] Pong.\n", "second part\n"}));
}

// Death tests: a failed check stops the process with its diagnostic, under the same lock.
// alarm() bounds a child that would deadlock on a lock that is not re-entrant.
class LogDiagnostics : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

const char* volatile absent_text = nullptr;

TEST_F(LogDiagnostics, AnAbsentTextStopsTheMessageWithBufferedBytesAndDiagnostic) {
  EXPECT_EXIT(
      {
        ::alarm(10);
        wlog::logMessage("[Wayland] Binding to interface {s} version {d}.\n", absent_text, std::uint32_t{4});
      },
      testing::KilledBySignal(SIGABRT),
      testing::AllOf(testing::StartsWith("[Wayland] Binding to interface fatal: absent text for {s} at "),
                     testing::Not(testing::HasSubstr("version 4"))));
}

TEST_F(LogDiagnostics, ADiagnosticComesOutWhileTheLockIsHeld) {
  EXPECT_EXIT(
      {
        ::alarm(10);
        diag::StderrLock outer;
        diag::StderrLock inner;
        check::fail("held twice");
      },
      testing::KilledBySignal(SIGABRT), testing::StartsWith("fatal: held twice at "));
}

TEST_F(LogDiagnostics, ADiagnosticAfterAMessageRepeatsNothingOfIt) {
  EXPECT_EXIT(
      {
        ::alarm(10);
        wlog::logMessage("[Wayland] Pong.\n");
        check::require(false, "after a message");
      },
      testing::KilledBySignal(SIGABRT), testing::StartsWith("[Wayland] Pong.\nfatal: after a message at "));
}

TEST_F(LogDiagnostics, AMessageInsideTheHeldLockIsWritten) {
  EXPECT_EXIT(
      {
        ::alarm(10);
        diag::StderrLock outer;
        wlog::logMessage("[Wayland] Pong.\n");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), testing::Eq("[Wayland] Pong.\n"));
}

}  // namespace
