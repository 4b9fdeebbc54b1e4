/*
 * Starts programs as child processes and follows each one until it is reaped. The Child
 * constructor prepares everything that needs allocation, forks, and learns through a close-on-exec
 * pipe whether becomeChild reached execve. After that poll() reaps without blocking and caches the
 * result in ended_; waitUntil(), stop() and runTool() build on it. Once ended_ is set the process
 * id is no longer used, since the system may give it to another process.
 */
#include "e2e/process.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "private_shm.hpp"

extern char** environ;

namespace e2e {
namespace {

// Reads errno, so it has to follow the failed call before anything else can change it.
[[noreturn]] void sysFail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Runs before the fork, because execve does not search PATH. A name with a slash is returned
// unchecked, and execve then reports if it is missing.
std::string findInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory: "/a::/b" is searched as /a, . and /b.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  throw std::runtime_error("not found in PATH: " + name);
}

std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    bool replaced = false;
    for (const auto& [name, value] : changes) {
      // The '=' must come right after the name, so a change to PATH replaces "PATH=/bin" but keeps
      // "PATHEXT=x". The size test keeps the index within the text.
      if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) result.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The pointers borrow from `strings`, which must stay alive and unchanged until execve. The
// closing null marks the end of the list for it.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

int openForChild(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) sysFail("open " + path.string());
  return fd;
}

// What the child reports through the exec pipe when it cannot become the program.
// The stage is a string literal, at the same address in parent and child.
struct ChildFailure {
  const char* stage;
  int error;
};

// Runs in the forked child of a single-threaded parent: system calls only.
[[noreturn]] void becomeChild(pid_t parent, int report_fd, int in_fd, int out_fd, int err_fd,
                              int fd3, bool private_dev_shm, const char* path, char** argv,
                              char** envp) {
  auto fail = [&](const char* failed_stage) {
    ChildFailure failure{failed_stage, errno};
    // So small a write to a pipe is atomic, so the parent's single read gets the whole record.
    [[maybe_unused]] auto n = ::write(report_fd, &failure, sizeof failure);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail("prctl");
  if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
  // execve keeps the signal mask and ignored signals, so both are reset here; otherwise a blocked
  // SIGTERM would stay blocked in the program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);

  // Every source moves above the targets first, so that no dup2 below overwrites one that is
  // still to be placed; the moved copies close on exec, the placed ones do not.
  int moved[] = {in_fd, out_fd, err_fd, fd3};
  for (int& fd : moved) {
    if (fd >= 0 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 10)) < 0) fail("dup2");
  }
  // The index is the target descriptor, 0 for in_fd to 3 for fd3; a source of -1 is skipped. With
  // sources at 10 or above, dup2 never gets two equal numbers, which would leave close-on-exec
  // set.
  for (int target = 0; target < 4; ++target) {
    if (moved[target] >= 0 && ::dup2(moved[target], target) < 0) fail("dup2");
  }

  if (private_dev_shm) {
    if (const char* failed = enterPrivateShm("size=64m,mode=1777")) fail(failed);
  }
  ::execve(path, argv, envp);
  fail("execve");
  ::_exit(127);
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) sysFail("mkdtemp " + pattern);
  // mkdtemp has replaced the X's in place, so the pattern now holds the real name.
  path_ = pattern;
  if (::chmod(path_.c_str(), 0700) != 0) sysFail("chmod " + pattern);
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ExitState::describe() const {
  if (code) return "exit status " + std::to_string(*code);
  if (signal) return "killed by signal " + std::to_string(*signal) + " (" + ::strsignal(*signal) + ")";
  return "unknown end";
}

Child::Child(const SpawnOptions& options) {
  if (options.argv.empty()) throw std::runtime_error("spawn: empty argv");
  std::string path = findInPath(options.argv[0]);
  // These copies own the text that argv and envp point into. They are built before the fork
  // because the child makes system calls only.
  std::vector<std::string> argv_strings = options.argv;
  std::vector<std::string> env_strings = environmentWith(options.env);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  int in_fd = openForChild("/dev/null", O_RDONLY);
  int out_fd = openForChild(options.stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
  int err_fd = openForChild(options.stderr_path, O_WRONLY | O_CREAT | O_TRUNC);
  // Opened after the three files, the write end is at least descriptor 4, out of reach of the
  // child's dup2 onto 0 to 3.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) sysFail("pipe2");

  pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) sysFail("fork");
  if (pid_ == 0) {
    becomeChild(parent, report[1], in_fd, out_fd, err_fd, options.fd3, options.private_dev_shm,
                path.c_str(), argv.data(), envp.data());
  }
  ::close(report[1]);
  ::close(in_fd);
  ::close(out_fd);
  ::close(err_fd);

  // The pipe closes without data once execve has succeeded.
  ChildFailure failure{};
  ssize_t n;
  do {
    // End of file arrives only because the parent closed its own write end above; with that still
    // open, this read would block for as long as the parent lives.
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    // Reaps the failed child here, since the destructor does not run when a constructor throws.
    stop(SIGKILL, 0ms);
    // The error happened in the child, so its number is put into this process's errno for sysFail.
    errno = failure.error;
    sysFail("starting " + options.argv[0] + ": " + failure.stage);
  }
}

Child::~Child() { stop(); }

std::optional<ExitState> Child::poll() {
  // A reaped child cannot be waited for again, so later calls answer from ended_.
  if (ended_ || pid_ <= 0) return ended_;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    ExitState state;
    if (WIFEXITED(status)) state.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) state.signal = WTERMSIG(status);
    ended_ = state;
  }
  return ended_;
}

std::optional<ExitState> Child::waitUntil(Clock::time_point deadline) {
  // Polls before looking at the clock, so even a deadline already past gets one check.
  while (!poll()) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return ended_;
}

ExitState Child::stop(int sig, std::chrono::milliseconds grace) {
  // A pid of 0 or -1 would make kill signal a whole group or every process it may reach.
  if (pid_ <= 0) return ExitState{};
  if (poll()) return *ended_;
  ::kill(pid_, sig);
  if (waitUntil(Clock::now() + grace)) return *ended_;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ExitState state;
  state.signal = SIGKILL;
  ended_ = state;
  return state;
}

// A nonzero exit status is returned like any other; only a timeout or a failed start throws.
ExitState runTool(const SpawnOptions& options, std::chrono::milliseconds timeout) {
  Child child(options);
  if (auto state = child.waitUntil(Clock::now() + timeout)) return *state;
  child.stop(SIGKILL, 0ms);
  throw std::runtime_error(options.argv[0] + " did not finish within " +
                           std::to_string(timeout.count()) + " ms");
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace e2e
