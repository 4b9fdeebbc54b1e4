// Every process a test starts: the real program, the faulting program, the compositor and the X
// tools of the end-to-end test, and forked copies of the test itself.
//
// A child is killed by the kernel when the thread that started it dies (PR_SET_PDEATHSIG), so a
// test that crashes leaves nothing running; and it is stopped by its process id when its owner
// goes out of scope. A child that cannot be started (not found, exec failed, no private /dev/shm)
// throws from the constructor with the step and the reason. Every wait has a deadline.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class PrivateShm;

// What one of the child's descriptors 0, 1 and 2 is.
enum class Stdio {
  Null,        // /dev/null
  Closed,      // not open at all
  File,        // the file at the matching *_path, truncated (standard output and error)
  Capture,     // a pipe read as the child writes, for log() (standard error only)
  ReaderGone,  // a pipe whose reading end is closed: every write fails with EPIPE
  Full,        // a pipe filled to the brim that nobody reads: every write blocks
  Descriptor,  // this process's descriptor at the matching *_fd (standard output and error)
};

// A private /dev/shm for the child: a fresh tmpfs in a mount namespace of its own, so that the
// program's fixed shared-memory name can neither meet an object of anything else on the machine
// nor leave one behind there. It needs root, or else a user namespace, in which the child runs as
// this process's user.
struct PrivateDevShm {
  std::uint64_t bytes = 128ull << 20;
  // Before the run an object of the program's name exists there (mode 0644, known contents).
  bool occupied = false;
  // The child's /dev is an empty tmpfs but for shm: no /dev/null, as in a bare container.
  bool bare_dev = false;
  // After the run nothing may be left there but the occupying object, unchanged; what is not so
  // is reported in ExitState::dev_shm_fault.
  bool check = true;
};

struct SpawnOptions {
  std::vector<std::string> argv = {};  // argv[0] is looked up in PATH unless it contains a '/'
  // Variables set (a value) or removed (nullopt) on top of this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {};
  Stdio input = Stdio::Null;  // Null or Closed
  Stdio output = Stdio::Null;
  Stdio error = Stdio::Capture;
  std::filesystem::path output_path = {};
  std::filesystem::path error_path = {};
  int output_fd = -1;
  int error_fd = -1;
  int fd3 = -1;  // when not -1, handed to the child as its descriptor 3
  std::optional<PrivateDevShm> private_dev_shm = std::nullopt;
  // RLIMIT_NOFILE (soft and hard) of the child, set just before its program starts.
  std::optional<rlim_t> open_files = std::nullopt;
  // When set, the child runs this in a forked copy of this process, instead of argv's program,
  // and exits with what it returns. It keeps this process's descriptors and signal handlers.
  std::function<int()> body = {};
};

// How a child ended: exactly one of code and signal is set.
struct ExitState {
  std::optional<int> code;    // exited with this status
  std::optional<int> signal;  // ended by this signal
  // What the private /dev/shm's check found after the run; empty when all held, or unchecked.
  std::string dev_shm_fault = {};

  int status() const;  // the code, or 128 + the signal, as a shell reports it
  std::string describe() const;
  // A run "ended with status 0" only when its /dev/shm was as it must be after it, too.
  bool operator==(int expected_status) const { return dev_shm_fault.empty() && status() == expected_status; }
};
std::ostream& operator<<(std::ostream& out, const ExitState& state);

class Process {
 public:
  explicit Process(const SpawnOptions& options);
  ~Process();  // stop()
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // How the child ended, reaped without waiting; nothing while it runs.
  std::optional<ExitState> poll();
  bool finished() { return poll().has_value(); }
  // Waits until the child ends; nothing at the deadline (it is left running).
  std::optional<ExitState> wait(std::chrono::milliseconds timeout = 30s);
  // Sends `sig` (and SIGCONT, for a stopped child), waits up to `grace`, then SIGKILL; returns
  // how the child ended. Only reports when it has ended already.
  ExitState stop(int sig = SIGTERM, std::chrono::milliseconds grace = 3s);

  // What the child has written to a captured standard error so far.
  const std::string& log();
  std::vector<std::string> lines();
  std::size_t count(std::string_view text);  // occurrences of `text` in the log
  // Waits until `condition` holds for the log; false at the deadline, or once the child ended
  // without it.
  bool waitForLog(const std::function<bool(std::string_view)>& condition, std::chrono::milliseconds timeout = 20s);
  bool waitForLines(std::string_view text, std::size_t count, std::chrono::milliseconds timeout = 20s);

 private:
  void pump();  // reads whatever the captured standard error holds now
  bool reap(bool block);
  void waitReadable(Clock::time_point deadline);
  void releaseDescriptors();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int capture_fd_ = -1;
  std::vector<int> held_fds_;  // reading ends of full pipes, open until the child is gone
  std::unique_ptr<PrivateShm> dev_shm_;
  bool check_dev_shm_ = false;
  std::string log_;
  std::optional<ExitState> ended_;
};

// Runs a short-lived tool to its end; kills it and throws at the deadline.
ExitState runTool(const SpawnOptions& options, std::chrono::milliseconds timeout = 15s);

// Whether a private /dev/shm can be made here (probed once: root, or a user namespace), and why
// not, for a GTEST_SKIP.
bool privateShmAvailable();
const std::string& privateShmUnavailableReason();

// Runs `body` in a forked copy of this process inside a private /dev/shm of `tmpfs_bytes`, and
// returns what it returned: empty when all its checks held, else what failed. Also reports a
// copy that crashed or overran `timeout` (it is then killed), with what it wrote to standard error.
std::string inPrivateShm(std::uint64_t tmpfs_bytes, const std::function<std::string()>& body,
                         std::chrono::milliseconds timeout = 20s);

}  // namespace support
