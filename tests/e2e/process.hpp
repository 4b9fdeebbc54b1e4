// Child processes and scratch directories for the end-to-end test.
//
// Every child is started with fork + execve, killed by the kernel if this test process dies
// (PR_SET_PDEATHSIG), and stopped by its own process id when its owner goes out of scope, so a
// failing or crashing test leaves no server behind. Every wait has a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A fresh directory (mkdtemp, mode 0700) under the system's temporary directory, removed with
// everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in PATH unless it contains a '/'
  // Variables set (a value) or removed (nullopt) on top of this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::filesystem::path stdout_path = "/dev/null";  // truncated and written by the child
  std::filesystem::path stderr_path = "/dev/null";
  int fd3 = -1;  // when not -1, handed to the child as its descriptor 3
  // Give the child its own mount namespace with an empty tmpfs on /dev/shm, so that no
  // shared-memory object of anything else on the machine can get in its way.
  bool private_dev_shm = false;
};

// How a child ended: exactly one of the two is set.
struct ExitState {
  std::optional<int> code;    // exited with this status
  std::optional<int> signal;  // killed by this signal
  std::string describe() const;
};

class Child {
 public:
  // Throws std::runtime_error when the program cannot be started (not found, exec failed,
  // private /dev/shm refused), with the reason.
  explicit Child(const SpawnOptions& options);
  ~Child();  // stop()
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The exit state once the child has ended, reaped without waiting; nullopt while it runs.
  std::optional<ExitState> poll();
  // Waits until the child ends or the deadline passes.
  std::optional<ExitState> waitUntil(Clock::time_point deadline);
  // Sends `sig`, waits up to `grace`, then SIGKILL; returns how the child ended. Does nothing
  // but report when it has ended already.
  ExitState stop(int sig = SIGTERM, std::chrono::milliseconds grace = 3s);

 private:
  pid_t pid_ = -1;
  std::optional<ExitState> ended_;
};

// Runs a short-lived tool to its end and returns its exit state; kills it at the deadline.
ExitState runTool(const SpawnOptions& options, std::chrono::milliseconds timeout = 15s);

// The whole content of a file, or an empty string when it cannot be read.
std::string readFile(const std::filesystem::path& path);

}  // namespace e2e
