/*
 * Starts child processes by fork, sets them up with bare system calls, and follows them to their
 * end. The Process constructor prepares strings, descriptors and the private /dev/shm, forks, and
 * then reads a close-on-exec pipe that tells it whether the child got as far as its program or
 * body. Afterwards the waiting methods share one loop: drain the captured standard error into
 * log_, try to reap, sleep in poll until something happens. reap() is where ended_ is set, and
 * once it is set the process id is no longer used.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "support/log.hpp"
#include "support/private_shm.hpp"

extern char** environ;

namespace support {
namespace {

// Room for a long run's log: a program that blocks on a full pipe would change what it does.
constexpr int CAPTURE_PIPE_BYTES = 1 << 20;

// The reason comes from errno at the time of the call, so code that cleans up before calling this
// has to save errno and put it back.
[[noreturn]] void sysFail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

// Rounds down and caps the result at 1000, which also keeps the cast to int in range: 2500 ms left
// gives 1000, 0.4 ms gives 0. A long wait is therefore made of several polls.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

// Runs in the parent before the fork, where allocating and throwing are still allowed. A name with
// a '/' is returned unchecked, so a missing file shows up only when execve fails. An empty element
// of PATH stands for the current directory.
std::string findInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error("not found in PATH: " + name);
}

// Every variable named in the changes is left out of the copy first, and those with a value are
// appended after, so an old value never stands beside the new one. The test for '=' makes a change
// of "PATH" leave "PATHS=x" alone.
std::vector<std::string> environmentWith(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool changed = std::ranges::any_of(changes, [&](const auto& change) {
      const std::string& name = change.first;
      return text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=';
    });
    if (!changed) result.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The result points into the strings themselves, so the vector passed in must stay alive and
// unchanged until execve. The null at the end is how execve finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (std::string& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// The descriptor the child gets as one of 0, 1 and 2 (-1 for none), and the ends this process
// keeps of the pipes made for it.
struct Stream {
  int child_fd = -1;
  int capture_fd = -1;
  // Set for a full pipe only. Were it closed while the child runs, the child's blocked write would
  // fail with EPIPE instead of waiting.
  int held_fd = -1;
};

// The kinds that do not fit the target are refused before anything is opened for it. On success
// the caller owns every descriptor in the result that is not -1.
Stream openStream(int target, Stdio kind, const std::filesystem::path& path, int fd = -1) {
  const bool input = target == 0;
  if (input && kind != Stdio::Null && kind != Stdio::Closed)
    throw std::invalid_argument("standard input can only be null or closed");
  if (kind == Stdio::Capture && target != 2) throw std::invalid_argument("only standard error is captured");
  Stream stream;
  switch (kind) {
    case Stdio::Closed:
      return stream;
    case Stdio::Null:
    case Stdio::File: {
      const std::filesystem::path& file = kind == Stdio::Null ? std::filesystem::path("/dev/null") : path;
      const int flags = input ? O_RDONLY : O_WRONLY | O_CREAT | O_TRUNC;
      // Close-on-exec keeps this copy out of other programs started meanwhile; the dup2 in
      // becomeChild makes the child's own copy without that flag. The mode 0644 matters only when
      // the file is created.
      if ((stream.child_fd = ::open(file.c_str(), flags | O_CLOEXEC, 0644)) < 0) sysFail("open " + file.string());
      return stream;
    }
    case Stdio::Descriptor:
      if (input || fd < 0) throw std::invalid_argument("a descriptor is given for standard output or error only");
      // A duplicate, so that the constructor can close child_fd after the fork while the caller's
      // descriptor stays open. Starting at 3 keeps it off the standard numbers.
      if ((stream.child_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0) sysFail("F_DUPFD_CLOEXEC");
      return stream;
    case Stdio::Capture:
    case Stdio::ReaderGone:
    case Stdio::Full:
      break;
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) sysFail("pipe2");
  stream.child_fd = ends[1];
  if (kind == Stdio::Capture) {
    ::fcntl(ends[1], F_SETPIPE_SZ, CAPTURE_PIPE_BYTES);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    // The reading end was just made non-blocking, which lets pump() stop at an empty pipe while
    // the child still runs. The flag is not shared with the writing end, so the child's writes
    // behave as usual.
    stream.capture_fd = ends[0];
  } else if (kind == Stdio::ReaderGone) {
    ::close(ends[0]);
  } else {
    // The smallest pipe, filled while its writing end, whose flags the child shares, is briefly
    // non-blocking.
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::array<char, 4096> filler{};
    // Ends when write returns -1 because no room is left. Blocking mode must be restored after it,
    // or the child's write would fail with EAGAIN instead of blocking.
    while (::write(ends[1], filler.data(), filler.size()) > 0) {
    }
    ::fcntl(ends[1], F_SETFL, 0);
    stream.held_fd = ends[0];
  }
  return stream;
}

// What the child reports through the exec pipe when it cannot become what it should. The stage
// is a string literal, at the same address in parent and child.
struct ChildFailure {
  const char* stage;
  int error;
};

// All of it is prepared before the fork, since a child forked from a multi-threaded process must
// not allocate: another thread may have held the allocator's lock. The pointers refer to the
// constructor's locals, which the child sees in its own copy of the memory.
struct ChildPlan {
  pid_t parent;
  int report_fd;
  std::array<int, 4> fds;     // for descriptors 0 to 3, -1 for closed
  const PrivateShm* dev_shm;  // or nullptr
  std::optional<rlim_t> open_files;
  const std::function<int()>* body;  // or nullptr, to exec `path`
  const char* path;
  char** argv;
  char** envp;
};

// Runs in the forked child of a perhaps multi-threaded parent: system calls only, up to the body.
[[noreturn]] void becomeChild(const ChildPlan& plan) {
  // errno is copied into the report before write can change it. The report is far smaller than
  // PIPE_BUF, so it reaches the pipe in one piece and a single read gets all of it.
  auto fail = [&](const char* failed_stage) {
    const ChildFailure failure{failed_stage, errno};
    [[maybe_unused]] const auto n = ::write(plan.report_fd, &failure, sizeof failure);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail("prctl(PR_SET_PDEATHSIG)");
  if (::getppid() != plan.parent) ::_exit(127);  // the parent died before the line above
  const rlimit no_core{0, 0};  // a test's children leave no core files
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) fail("setrlimit(RLIMIT_CORE)");
  if (plan.body == nullptr) {
    // A program starts with every signal at its default and none blocked, whatever the test has.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // execve resets handlers by itself but leaves ignored signals ignored, so each one is set back
    // here. SIGKILL and SIGSTOP cannot be changed. Failures are passed over, as the C library may
    // refuse numbers it reserves for itself.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }
  if (plan.dev_shm != nullptr) {
    // A non-null result names the step that failed, and fail() sends that pointer to the parent.
    // It therefore has to be valid at the same address there, as the stage literals are.
    if (const char* failed = plan.dev_shm->enter()) fail(failed);
  }

  // Every source moves above the targets first, so that no dup2 below overwrites one that is
  // still to be placed; the moved copies close on exec, the placed ones do not.
  std::array<int, 4> moved = plan.fds;
  // Take fds {4, 5, 6, 1}: placing 5 on 1 would destroy the source meant for 3, while copies at 10
  // and above survive. Moving also means dup2 never gets equal numbers, a case in which it would
  // leave close-on-exec set.
  for (int& fd : moved) {
    if (fd >= 0 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 10)) < 0) fail("moving a descriptor");
  }
  for (int target = 0; target < 4; ++target) {
    if (moved[static_cast<std::size_t>(target)] >= 0) {
      if (::dup2(moved[static_cast<std::size_t>(target)], target) < 0) fail("dup2");
    } else if (target < 3) {
      ::close(target);
    }
  }
  if (plan.body != nullptr) {
    ::close(plan.report_fd);  // started: the parent stops waiting for a report
    ::_exit((*plan.body)());
  }
  // Nothing else of this process's reaches the program.
  if (::close_range(plan.fds[3] >= 0 ? 4 : 3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail("close_range");
  // Set this late because the moves above need numbers from 10 up: under a limit of 5 they would
  // fail. Descriptors already open stay usable above the limit.
  if (plan.open_files) {
    const rlimit limit{*plan.open_files, *plan.open_files};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) fail("setrlimit(RLIMIT_NOFILE)");
  }
  ::execve(plan.path, plan.argv, plan.envp);
  // Reached only when execve has failed. close_range merely marked the descriptors close-on-exec,
  // so the report pipe is still open to carry the error.
  fail("execve");
  ::_exit(127);
}

}  // namespace

// SIGKILL, number 9, gives 137. With neither member set the result is 128, so an unknown end does
// not pass for success.
int ExitState::status() const { return code ? *code : 128 + signal.value_or(0); }

std::string ExitState::describe() const {
  std::string text;
  if (code) text = "exit status " + std::to_string(*code);
  else if (signal) text = "ended by signal " + std::to_string(*signal) + " (" + ::strsignal(*signal) + ")";
  else text = "unknown end";
  if (!dev_shm_fault.empty()) text += ", and /dev/shm after the run: " + dev_shm_fault;
  return text;
}

std::ostream& operator<<(std::ostream& out, const ExitState& state) { return out << state.describe(); }

// Whatever allocates for the child is done before the fork. If the constructor throws, the
// destructor does not run, which is why the failure paths after the fork stop the child and
// release the descriptors by hand.
Process::Process(const SpawnOptions& options) {
  std::string path;
  std::vector<std::string> argv_strings = options.argv;
  if (!options.body) {
    if (options.argv.empty()) throw std::invalid_argument("spawn: empty argv");
    // The search uses this process's PATH, even when options.env gives the child another one.
    path = findInPath(options.argv[0]);
  }
  std::vector<std::string> env_strings = environmentWith(options.env);
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  if (options.private_dev_shm) {
    // Created before the fork so that both sides have it: the child enters it, and the parent
    // adopts it once the child has started.
    dev_shm_ = std::make_unique<PrivateShm>(options.private_dev_shm->bytes, options.private_dev_shm->occupied,
                                            options.private_dev_shm->bare_dev);
    check_dev_shm_ = options.private_dev_shm->check;
  }
  std::vector<Stream> streams;
  const auto closeStreams = [&] {
    for (const Stream& stream : streams) {
      for (const int fd : {stream.child_fd, stream.capture_fd, stream.held_fd}) {
        if (fd >= 0) ::close(fd);
      }
    }
  };
  int report[2];
  try {
    streams.push_back(openStream(0, options.input, {}));
    streams.push_back(openStream(1, options.output, options.output_path, options.output_fd));
    streams.push_back(openStream(2, options.error, options.error_path, options.error_fd));
    if (::pipe2(report, O_CLOEXEC) != 0) sysFail("pipe2");
  } catch (...) {
    // Closes what the earlier calls opened; no member owns any of it yet.
    closeStreams();
    throw;
  }
  // From here the capture and held ends belong to the members and go through releaseDescriptors().
  // The child's ends stay in streams and are closed after the fork.
  capture_fd_ = streams[2].capture_fd;
  for (const Stream& stream : streams) {
    if (stream.held_fd >= 0) held_fds_.push_back(stream.held_fd);
  }

  const ChildPlan plan{
      .parent = ::getpid(),
      .report_fd = report[1],
      .fds = {streams[0].child_fd, streams[1].child_fd, streams[2].child_fd, options.fd3},
      .dev_shm = dev_shm_.get(),
      .open_files = options.open_files,
      .body = options.body ? &options.body : nullptr,
      .path = path.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
  };
  pid_ = ::fork();
  if (pid_ == 0) becomeChild(plan);
  // Saved because the closes below may change errno. The parent must drop its writing end of the
  // report pipe before reading it, or the read would never see the end of the pipe.
  const int fork_error = errno;
  ::close(report[1]);
  for (const Stream& stream : streams) {
    if (stream.child_fd >= 0) ::close(stream.child_fd);
  }
  if (pid_ < 0) {
    ::close(report[0]);
    releaseDescriptors();
    errno = fork_error;
    sysFail("fork");
  }
  // The descriptor becomes readable when the child ends, so one poll can wait for its end and its
  // output together. The id cannot have passed to another process, since an ended child keeps it
  // until it is reaped.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  const int pidfd_error = errno;

  // The pipe closes without data once execve has succeeded (or the body has started).
  ChildFailure failure{};
  ssize_t n;
  do {
    // Blocks until the child has either failed or started. A result above 0 is a failure report,
    // and 0 means that the writing end closed without one.
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0 || pidfd_ < 0) {
    // Both errors are picked up before stop() and the closes can overwrite errno. stop() also
    // reaps the child, so no zombie stays behind a failed start.
    const int error = n > 0 ? failure.error : pidfd_error;
    stop(SIGKILL, 0ms);
    releaseDescriptors();
    errno = error;
    if (n <= 0) sysFail("pidfd_open");
    sysFail("starting " + (options.body ? std::string("a copy of this process") : options.argv[0]) + ": " +
            failure.stage);
  }
  if (dev_shm_) {
    try {
      // The closed report pipe proves that the child is past enter(), which comes before execve
      // and before the body.
      dev_shm_->adopt();
    } catch (...) {
      stop(SIGKILL, 0ms);
      releaseDescriptors();
      throw;
    }
  }
}

Process::~Process() {
  // The order matters: stop() still polls pidfd_ and drains capture_fd_, and a held end must stay
  // open until the child is gone.
  stop();
  releaseDescriptors();
}

void Process::releaseDescriptors() {
  // Resetting to -1 makes a second call harmless; closing the old number again could hit a
  // descriptor opened since.
  for (int* fd : {&pidfd_, &capture_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  for (const int fd : held_fds_) ::close(fd);
  held_fds_.clear();
}

void Process::pump() {
  if (capture_fd_ < 0) return;
  char chunk[65536];
  while (true) {
    const ssize_t got = ::read(capture_fd_, chunk, sizeof chunk);
    if (got > 0) {
      log_.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return;  // empty for now, or every writer gone
  }
}

bool Process::reap(bool block) {
  // A reaped id may be given to a new process, so neither waitpid nor kill may see it again. The
  // stored result answers from then on.
  if (ended_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  // With WNOHANG waitpid returns 0 while the child runs, which ends up here as false.
  if (got != pid_) return false;
  ExitState state;
  if (WIFEXITED(status)) state.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) state.signal = WTERMSIG(status);
  // The check waits until the child has been reaped, so that it sees what the run left and not a
  // state in between.
  if (dev_shm_ && check_dev_shm_) state.dev_shm_fault = dev_shm_->check();
  ended_ = std::move(state);
  // What the child wrote just before it ended is still in the pipe. Draining it here gives a
  // caller that sees the end the whole log as well.
  pump();
  return true;
}

void Process::waitReadable(Clock::time_point deadline) {
  // Sleeps until the child ends, its captured output arrives, or time runs out. It may return
  // early, so callers test their condition again in a loop. At least 1 ms is passed, so that a
  // rest below a millisecond does not become a busy loop.
  pollfd fds[2] = {{.fd = pidfd_, .events = POLLIN, .revents = 0}, {.fd = capture_fd_, .events = POLLIN, .revents = 0}};
  ::poll(fds, capture_fd_ >= 0 ? 2 : 1, std::max(msLeft(deadline), 1));
}

std::optional<ExitState> Process::poll() {
  pump();
  reap(false);
  return ended_;
}

std::optional<ExitState> Process::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Reaping comes before the look at the clock, so even a timeout of 0 reports a child that has
  // ended. Draining in the loop keeps a talkative child from blocking on a full pipe.
  while (!reap(false)) {
    if (Clock::now() >= deadline) return std::nullopt;
    waitReadable(deadline);
    pump();
  }
  return ended_;
}

ExitState Process::stop(int sig, std::chrono::milliseconds grace) {
  if (pid_ <= 0) return ExitState{};
  // This test guards the kill calls below: as long as the child is not reaped, its id can belong
  // to nobody else.
  if (reap(false)) return *ended_;
  ::kill(pid_, sig);
  ::kill(pid_, SIGCONT);
  if (wait(grace)) return *ended_;
  ::kill(pid_, SIGKILL);
  // Blocking is acceptable here, because SIGKILL can be neither caught nor ignored.
  reap(true);
  return *ended_;
}

const std::string& Process::log() {
  pump();
  return log_;
}

std::vector<std::string> Process::lines() { return splitLines(log()); }

std::size_t Process::count(std::string_view text) { return occurrences(log(), text); }

bool Process::waitForLog(const std::function<bool(std::string_view)>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    pump();
    if (condition(log_)) return true;
    // reap() has just drained the rest of the output, so the condition gets a last look at the
    // complete log.
    if (reap(false)) return condition(log_);
    if (Clock::now() >= deadline) return false;
    waitReadable(deadline);
  }
}

bool Process::waitForLines(std::string_view text, std::size_t wanted, std::chrono::milliseconds timeout) {
  return waitForLog([&](std::string_view log) { return occurrences(log, text) >= wanted; }, timeout);
}

ExitState runTool(const SpawnOptions& options, std::chrono::milliseconds timeout) {
  Process tool(options);
  if (std::optional<ExitState> state = tool.wait(timeout)) return *state;
  tool.stop(SIGKILL, 0ms);
  throw std::runtime_error(options.argv.at(0) + " did not finish within " + std::to_string(timeout.count()) + " ms");
}

const std::string& privateShmUnavailableReason() {
  // The static is initialised once, even with several threads calling, so the probe process runs a
  // single time. Exceptions are turned into text, and later calls return the same answer.
  static const std::string reason = [] {
    try {
      Process probe(SpawnOptions{.argv = {"/bin/true"}, .error = Stdio::Null, .private_dev_shm = PrivateDevShm{.bytes = 65536}});
      const std::optional<ExitState> end = probe.wait(10s);
      // The comparison also demands that the check of /dev/shm after the run found nothing.
      if (end && *end == 0) return std::string();
      return "a program in a private /dev/shm did not run: " + (end ? end->describe() : std::string("no end in 10 s"));
    } catch (const std::exception& e) {
      return std::string("no private /dev/shm can be made here (a mount namespace and a tmpfs of its own "
                         "need root, or else user namespaces open to ordinary users); the machine's "
                         "/dev/shm is left alone: ") +
             e.what();
    }
  }();
  return reason;
}

bool privateShmAvailable() { return privateShmUnavailableReason().empty(); }

std::string inPrivateShm(std::uint64_t tmpfs_bytes, const std::function<std::string()>& body,
                         std::chrono::milliseconds timeout) {
  int result[2];
  if (::pipe2(result, O_CLOEXEC) != 0) return std::string("pipe2: ") + std::strerror(errno);
  ::fcntl(result[1], F_SETPIPE_SZ, CAPTURE_PIPE_BYTES);
  const int writer = result[1];
  // An optional lets the constructor run inside the try block while the object lives on after it.
  std::optional<Process> copy;
  try {
    copy.emplace(SpawnOptions{
        .private_dev_shm = PrivateDevShm{.bytes = tmpfs_bytes, .check = false},
        .body =
            [&body, writer] {
              const std::string failure = body();
              const char* cursor = failure.data();
              std::size_t left = failure.size();
              // A pipe may take only part of a long text, so the loop goes on from where the last
              // write stopped.
              while (left > 0) {
                const ssize_t n = ::write(writer, cursor, left);
                if (n <= 0) break;
                cursor += n;
                left -= static_cast<std::size_t>(n);
              }
              // A failed body still exits with 0, as its failure travels as text. Any other end
              // therefore means that the copy itself broke down.
              return 0;
            },
    });
  } catch (const std::exception& e) {
    ::close(result[0]);
    ::close(result[1]);
    return std::string("cannot run in a private /dev/shm: ") + e.what();
  }
  ::close(result[1]);
  const std::optional<ExitState> end = copy->wait(timeout);
  if (!end) copy->stop(SIGKILL, 0ms);
  // The text is read only after the copy has ended, which is why the pipe was enlarged. Reading
  // without blocking keeps a process that the copy started, and that still holds the writing end,
  // from stalling this loop.
  std::string text;
  ::fcntl(result[0], F_SETFL, O_NONBLOCK);
  char chunk[4096];
  ssize_t got;
  while ((got = ::read(result[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
  ::close(result[0]);
  if (!end) return "the copy overran its time and was killed; it reported: " + text + "\nits standard error:\n" + copy->log();
  if (end->signal || end->code != 0)
    return "the copy " + end->describe() + "; it reported: " + text + "\nits standard error:\n" + copy->log();
  return text;
}

}  // namespace support
