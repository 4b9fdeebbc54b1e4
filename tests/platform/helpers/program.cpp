/*
 * Starts the tested program as a child of the shm jail and collects its standard error and exit
 * status through a pipe and a pidfd. Reading is lazy: the log grows when a query or wait drains
 * the pipe, and the status is set once, when the jail is reaped. The waiting calls share one loop
 * of draining, testing, and polling up to a deadline. Beside that, a test body can be run in a
 * forked child with its own /dev/shm, and small parsers read a process's state from /proc. Pausing
 * the program in a chosen sleep joins these parts, comparing its log with the commits the server
 * recorded.
 */
#include "helpers/program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "peer/peer.hpp"
#include "private_shm.hpp"

extern char** environ;

namespace testrun {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and caps the result at 1000, so a poll sleeps at most a second
// before its caller looks at the clock again. With 0.4 ms left this gives 0, which is why the
// Program loops raise it to 1 rather than spin.
int msLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // Inherited display settings are dropped, so the program cannot reach the desktop session of
    // whoever runs the tests; the Wayland variables it sees come from `extra`.
    if (startsWith(text, "WAYLAND_") || startsWith(text, "XDG_RUNTIME_DIR=") || startsWith(text, "LSAN_OPTIONS="))
      continue;
    env.emplace_back(text);
  }
  // The program releases nothing at its end by design; what the client library still holds
  // then is not a leak of ours.
  env.emplace_back(std::string("LSAN_OPTIONS=suppressions=") + QUENBY_LSAN_SUPPRESSIONS + ":print_suppressions=0");
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers refer into `strings`, so that vector must outlive the exec call and must not grow
// or change after this. The closing null is what execve needs to find the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

const char* programPath() { return QUENBY_PROGRAM; }
const char* jailPath() { return QUENBY_SHM_JAIL; }

bool jailAvailable() { return jailUnavailableReason().empty(); }

std::string jailUnavailableReason() {
  // The static initializer runs the probe once per process; later calls return the stored text. An
  // empty text means the jail works.
  static const std::string reason = [] {
    // The jail around /bin/true: it says why it cannot work when it cannot.
    const pid_t child = fork();
    if (child < 0) return std::string("cannot fork");
    if (child == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execl(QUENBY_SHM_JAIL, QUENBY_SHM_JAIL, "65536", "empty", "/bin/true", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    // A signal handled during the wait interrupts waitpid, so it is simply asked again.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::string();
    if (WIFEXITED(status) && WEXITSTATUS(status) == kJailUnavailable)
      return std::string("no private mount namespace with its own /dev/shm can be made here (needs root "
                         "and unshare(CLONE_NEWNS)); the machine's /dev/shm is left alone");
    // This is the raw wait status, not the exit code: a jail that exits with 99 shows here as
    // 25344 (99 * 256).
    return std::string("the shm jail does not work here (status ") + std::to_string(status) + ")";
  }();
  return reason;
}

Program::Program(const std::vector<std::string>& environment, Options options) {
  std::vector<std::string> env = childEnvironment(environment);
  // Builds the jail's command line, for example `<jail> 134217728 empty --close=0 <program>
  // <arguments>` for the default 128 MiB. The --close flags must stand before the program's path,
  // because the jail stops reading flags at the first word without a leading "--".
  std::vector<std::string> argv = {QUENBY_SHM_JAIL, std::to_string(options.shm_bytes),
                                   options.occupy ? "occupy" : "empty"};
  for (const int fd : options.closed_descriptors) argv.push_back("--close=" + std::to_string(fd));
  argv.emplace_back(QUENBY_PROGRAM);
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  // Taken after the last change to `argv` and before the fork, so the child has nothing left to
  // allocate and goes straight to dup2 and execve.
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> env_pointers = pointers(env);

  int pipe_fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the program. The copies that dup2 makes
  // on 0, 1 and 2 do not carry the flag and so survive the exec.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  // Room for a long run's log: a program that blocks on a full pipe would change what it does.
  fcntl(pipe_fds[1], F_SETPIPE_SZ, 1 << 20);
  // With its reading end closed before the fork, the pipe has no reader from the program's first
  // write on. When the test supplies its own descriptor the pipe goes unused. Either way
  // `stderr_fd_` stays -1 and the log stays empty.
  if (options.stderr_reader_gone || options.stderr_fd >= 0) {
    ::close(pipe_fds[0]);
    pipe_fds[0] = -1;
  }
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);

  jail_ = fork();
  if (jail_ < 0) throw std::runtime_error("fork failed");
  if (jail_ == 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(options.stderr_fd >= 0 ? options.stderr_fd : pipe_fds[1], 2);
    execve(argv_pointers[0], argv_pointers.data(), env_pointers.data());
    _exit(127);
  }
  ::close(pipe_fds[1]);
  ::close(null);
  stderr_fd_ = pipe_fds[0];
  // pump() reads until nothing is left, so a read on an empty pipe has to return at once. The flag
  // affects the reading end; the program's writes still block as usual.
  if (stderr_fd_ >= 0) fcntl(stderr_fd_, F_SETFL, O_NONBLOCK);
  // A pidfd becomes readable when the process ends, so one poll can wait for both output and exit.
  // The pid cannot have been reused yet, since the child has not been reaped.
  pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, jail_, 0));
  if (pidfd_ < 0) throw std::runtime_error("pidfd_open failed");
}

Program::~Program() {
  // Without a status the jail is still unreaped and its pid is still ours. Once reaped, the number
  // could belong to another process and must not be signalled.
  if (!status_) {
    kill(jail_, SIGKILL);
    reap(true);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

void Program::pump() {
  if (stderr_fd_ < 0) return;
  char chunk[65536];
  while (true) {
    const ssize_t got = read(stderr_fd_, chunk, sizeof chunk);
    if (got > 0) {
      log_.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return;  // empty for now, or every writer gone
  }
}

// Stores the status on the first success; later calls return true without touching the pid again.
// With `block` false it returns false while the jail still runs.
bool Program::reap(bool block) {
  if (status_) return true;
  int status = 0;
  const pid_t got = waitpid(jail_, &status, block ? 0 : WNOHANG);
  if (got != jail_) return false;
  // A jail killed by SIGKILL (9) gives 137. The jail encodes the program's own death in the same
  // way, so a signal reads alike whichever of the two it ended.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Output written just before the end may still sit in the pipe; draining it here makes the log
  // complete once finished() is true.
  pump();
  return true;
}

std::optional<int> Program::wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!reap(false)) {
    if (Clock::now() >= deadline) {
      // Reaping after the kill records a status, so finished() then holds and the destructor sends
      // no second signal.
      kill(jail_, SIGKILL);
      reap(true);
      return std::nullopt;
    }
    pollfd fds[2] = {{.fd = pidfd_, .events = POLLIN, .revents = 0}, {.fd = stderr_fd_, .events = POLLIN, .revents = 0}};
    poll(fds, stderr_fd_ >= 0 ? 2 : 1, std::max(msLeft(deadline), 1));
    pump();
  }
  return status_;
}

const std::string& Program::log() {
  pump();
  return log_;
}

std::vector<std::string> Program::lines() {
  pump();
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log_.size()) {
    const std::size_t end = log_.find('\n', start);
    // A last line without its newline is kept: "a\n\nb" gives "a", "" and "b", while "a\n" gives
    // just "a".
    if (end == std::string::npos) {
      out.push_back(log_.substr(start));
      break;
    }
    out.push_back(log_.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::size_t Program::count(std::string_view text) {
  pump();
  std::size_t n = 0;
  // Matches do not overlap, since each search resumes behind the previous match: "aa" is found
  // once in "aaa".
  for (std::size_t at = log_.find(text); at != std::string::npos; at = log_.find(text, at + text.size())) ++n;
  return n;
}

bool Program::waitForLog(const std::function<bool(std::string_view)>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    pump();
    if (condition(log_)) return true;
    // reap() may have drained further output after the test above, so the condition is put to the
    // final log once more.
    if (reap(false)) return condition(log_);
    // Checked after the condition, so even a zero timeout looks at the log once.
    if (Clock::now() >= deadline) return false;
    pollfd fds[2] = {{.fd = pidfd_, .events = POLLIN, .revents = 0}, {.fd = stderr_fd_, .events = POLLIN, .revents = 0}};
    poll(fds, stderr_fd_ >= 0 ? 2 : 1, std::max(msLeft(deadline), 1));
  }
}

bool Program::waitForLines(std::string_view text, std::size_t wanted, std::chrono::milliseconds timeout) {
  return waitForLog(
      [&](std::string_view log) {
        std::size_t n = 0;
        // Counts occurrences, not lines: two matches on one line count as two.
        for (std::size_t at = log.find(text); at != std::string_view::npos; at = log.find(text, at + text.size())) ++n;
        return n >= wanted;
      },
      timeout);
}

std::string inPrivateShm(std::uint64_t tmpfs_bytes, const std::function<std::string()>& body,
                         std::chrono::milliseconds timeout) {
  const std::string options = "size=" + std::to_string(tmpfs_bytes) + ",mode=1777";
  int result_pipe[2];
  if (pipe2(result_pipe, O_CLOEXEC) != 0) return "pipe2 failed";
  const pid_t child = fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(result_pipe[0]);
    std::string failure;
    if (const char* failed = enterPrivateShm(options.c_str())) {
      failure = std::string("cannot make a private /dev/shm: ") + failed + ": " + std::strerror(errno);
    } else {
      failure = body();
    }
    const char* cursor = failure.data();
    std::size_t left = failure.size();
    while (left > 0) {
      const ssize_t n = write(result_pipe[1], cursor, left);
      if (n <= 0) break;
      cursor += n;
      left -= static_cast<std::size_t>(n);
    }
    // _exit skips the exit handlers and stdio buffers that the child inherited from the test
    // process, which would otherwise run or be flushed twice.
    _exit(0);
  }
  ::close(result_pipe[1]);
  std::string text;
  const auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  while (true) {
    pollfd fd{.fd = result_pipe[0], .events = POLLIN, .revents = 0};
    const int ready = poll(&fd, 1, msLeft(deadline));
    // A poll that returns 0 before the deadline has just used up its slice of at most a second,
    // and the loop goes on.
    if (ready == 0 && Clock::now() >= deadline) {
      timed_out = true;
      kill(child, SIGKILL);
      break;
    }
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t got = read(result_pipe[0], chunk, sizeof chunk);
    // Zero bytes means the child has closed its end by exiting. A body that returned an empty
    // string wrote nothing, so `text` stays empty, which stands for success.
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(result_pipe[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the signal case, because the timeout's own SIGKILL would otherwise be reported
  // as a crash.
  if (timed_out) return "the child overran its time and was killed; it reported: " + text;
  if (WIFSIGNALED(status)) return "the child was ended by signal " + std::to_string(WTERMSIG(status)) + "; " + text;
  return text;
}

std::optional<char> processState(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself hold spaces or ')', so the search starts
  // from the end: in "42 (a) b) S 1" the state is the S two places after the last ')'.
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return std::nullopt;
  return stat[paren + 2];
}

std::optional<long> blockedSyscall(pid_t pid) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/syscall");
  long number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc{}) return std::nullopt;  // "running", or gone
  return number;
}

std::vector<std::uint64_t> shmMappings(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::uint64_t> sizes;
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("wl_shm-brindlework-plankor") == std::string::npos) continue;
    std::uint64_t start = 0, end = 0;
    const char* p = line.data();
    const char* last = line.data() + line.size();
    auto first = std::from_chars(p, last, start, 16);
    // A line starts with a hexadecimal range without "0x": "7f0000000000-7f0000010000" yields
    // 65536. An object mapped twice gives two entries.
    if (first.ec != std::errc{} || first.ptr == last || *first.ptr != '-') continue;
    if (std::from_chars(first.ptr + 1, last, end, 16).ec != std::errc{}) continue;
    sizes.push_back(end - start);
  }
  return sizes;
}

namespace {
std::optional<std::string> statusField(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow directly, so a field name that is just the beginning of a longer one
    // does not match.
    if (line.size() > field.size() && startsWith(line, field) && line[field.size()] == ':') {
      const std::size_t value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return std::nullopt;
}
}  // namespace

std::optional<std::uint64_t> signalSet(pid_t pid, std::string_view field) {
  const std::optional<std::string> text = statusField(pid, field);
  if (!text) return std::nullopt;
  std::uint64_t bits = 0;
  // The mask is hexadecimal, with signal n at bit n-1: "4002" means SIGINT (2) and SIGTERM (15).
  if (std::from_chars(text->data(), text->data() + text->size(), bits, 16).ec != std::errc{}) return std::nullopt;
  return bits;
}

std::optional<std::uint64_t> residentKiB(pid_t pid) {
  const std::optional<std::string> text = statusField(pid, "VmRSS");
  if (!text) return std::nullopt;
  std::uint64_t kib = 0;
  // Parsing stops at the blank before the unit, so "1234 kB" gives 1234.
  if (std::from_chars(text->data(), text->data() + text->size(), kib).ec != std::errc{}) return std::nullopt;
  return kib;
}

std::optional<std::uint64_t> cpuNanoseconds(pid_t pid) {
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/schedstat");
  std::uint64_t ns = 0;
  // The first number in schedstat is the time spent on the CPU; the values behind it are ignored.
  if (std::from_chars(text.data(), text.data() + text.size(), ns).ec != std::errc{}) return std::nullopt;
  return ns;
}

std::size_t bufferCommits(const peer::Server& server) { return bufferCommits(server.record()); }

std::size_t bufferCommits(const peer::Record& record) {
  // A commit without an attach, or one whose attach carried no buffer, is not counted.
  return static_cast<std::size_t>(std::count_if(record.commits.begin(), record.commits.end(),
                                                [](const peer::Commit& c) { return c.attached && c.buffer; }));
}

std::optional<pid_t> clientPid(const peer::Server& server) {
  const peer::Record record = server.record();
  if (record.clients.empty()) return std::nullopt;
  // When several clients have connected, the latest one is taken.
  return static_cast<pid_t>(record.clients.back().pid);
}

void resume(pid_t pid) { kill(pid, SIGCONT); }

// Samples by stopping the process, checking where it is, and letting it go on if the moment is
// wrong. On success the process is still stopped, and the caller must call resume(). It relies on
// the log that Program reads, so standard error must not be redirected elsewhere.
std::optional<std::size_t> stopInSleep(Program& program, pid_t pid, const peer::Server& server, Sleep which,
                                       std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && !program.finished()) {
    kill(pid, SIGSTOP);
    const auto stop_deadline = Clock::now() + 2s;
    std::optional<char> state;
    // SIGSTOP takes effect a little after kill() returns; the log and the commits are compared
    // once the state letter shows the stop.
    while ((state = processState(pid)) && *state != 'T' && *state != 't' && Clock::now() < stop_deadline)
      std::this_thread::sleep_for(100us);
    if (!state) return std::nullopt;
    const std::optional<long> call = blockedSyscall(pid);
    if (call && (*call == SYS_nanosleep || *call == SYS_clock_nanosleep)) {
      // Stopped, the program has written all it will write before this sleep.
      const std::size_t timing_lines = program.count("Render: ");
      const std::size_t commits = bufferCommits(server);
      // A pass: draw, first sleep, commit, round trip, second sleep, timing line.
      if (which == Sleep::Second && commits == timing_lines + 1) return commits;
      if (which == Sleep::First && commits == timing_lines) return commits;
    }
    resume(pid);
    std::this_thread::sleep_for(3ms);  // look at another moment of the pass
  }
  return std::nullopt;
}

}  // namespace testrun
