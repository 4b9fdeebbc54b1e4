// The real program as a subprocess of a test: started through the shm jail (a private /dev/shm),
// its standard error captured, its exit status awaited with a deadline, killed by process id
// when the test ends early. Plus the few looks into /proc that the tests take.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace peer {
class Server;
struct Record;
}

namespace testrun {

using namespace std::chrono_literals;

// Paths of the built programs, from CMake.
const char* programPath();
const char* jailPath();

inline constexpr int kJailUnavailable = 77;  // the jail could not make a private /dev/shm
inline constexpr int kJailCheckFailed = 99;  // /dev/shm was not as it must be after the run

// Whether a private mount namespace with its own /dev/shm can be made here (probed once).
bool jailAvailable();
// Why not, for a GTEST_SKIP.
std::string jailUnavailableReason();

struct Options {
  std::uint64_t shm_bytes = 128ull << 20;  // size of the private /dev/shm
  bool occupy = false;                     // an object of the program's name exists already
  bool stderr_reader_gone = false;         // standard error is a pipe whose reader has closed
  // Standard error is this descriptor (e.g. a pipe of the test's own) in place of the pipe that
  // Program reads; log() then stays empty.
  int stderr_fd = -1;
  std::vector<int> closed_descriptors = {};  // closed when the program starts
  std::vector<std::string> arguments = {};
};

class Program {
 public:
  // Starts the program with `environment` (e.g. the scripted server's) replacing any Wayland
  // variables of the test's own environment.
  Program(const std::vector<std::string>& environment, Options options = {});
  ~Program();  // kills the run (SIGKILL to the jail, whose death kills the program) and reaps it
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // The exit status (128 + signal after a signal); nothing when the deadline passed, and the
  // run is then killed.
  std::optional<int> wait(std::chrono::milliseconds timeout = 30s);
  bool finished() const { return status_.has_value(); }

  // What the program has written to standard error so far.
  const std::string& log();
  std::vector<std::string> lines();
  std::size_t count(std::string_view text);  // occurrences of `text` in the log
  // Waits until `condition` holds for the log; false at the deadline or once the run ended
  // without it.
  bool waitForLog(const std::function<bool(std::string_view)>& condition, std::chrono::milliseconds timeout = 20s);
  bool waitForLines(std::string_view text, std::size_t count, std::chrono::milliseconds timeout = 20s);

 private:
  void pump();  // reads whatever standard error holds now
  bool reap(bool block);

  pid_t jail_ = -1;
  int pidfd_ = -1;
  int stderr_fd_ = -1;
  std::string log_;
  std::optional<int> status_;
};

// Runs `body` in a forked child inside a private mount namespace whose /dev/shm is a fresh
// tmpfs of `tmpfs_bytes`, and returns what the body returned: empty when all its checks held,
// else what failed. Also reports a child that crashed or overran `timeout` (it is then killed).
std::string inPrivateShm(std::uint64_t tmpfs_bytes, const std::function<std::string()>& body,
                         std::chrono::milliseconds timeout = 20s);

// ---- looks into /proc

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', ...); nothing when the process is gone.
std::optional<char> processState(pid_t pid);
// The system call the process is blocked in (/proc/<pid>/syscall); nothing when it runs or is gone.
std::optional<long> blockedSyscall(pid_t pid);
// Sizes of the process's mappings of the program's shared-memory object.
std::vector<std::uint64_t> shmMappings(pid_t pid);
// A signal bit set of /proc/<pid>/status, e.g. "SigCgt" or "SigIgn".
std::optional<std::uint64_t> signalSet(pid_t pid, std::string_view field);
// Resident memory (VmRSS) in KiB.
std::optional<std::uint64_t> residentKiB(pid_t pid);
// CPU time the process's main thread has used, in nanoseconds (/proc/<pid>/schedstat).
std::optional<std::uint64_t> cpuNanoseconds(pid_t pid);

// ---- pausing the program at a known point of a pass

enum class Sleep { First, Second };

// Stops the program (SIGSTOP) while it sleeps in the given sleep of a pass: the first (after
// drawing, before the present) or the second (after the round trip). Returns the number of
// buffers it had committed then. Nothing at the deadline (the program is then left running).
std::optional<std::size_t> stopInSleep(Program& program, pid_t pid, const peer::Server& server, Sleep which,
                                       std::chrono::milliseconds timeout = 20s);
void resume(pid_t pid);

// Commits that attached a buffer.
std::size_t bufferCommits(const peer::Server& server);
std::size_t bufferCommits(const peer::Record& record);  // for Server::waitFor conditions

// The program's process id, as the server saw it connect; nothing before it connected.
std::optional<pid_t> clientPid(const peer::Server& server);

}  // namespace testrun
