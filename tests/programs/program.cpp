/*
 * Starts the program under test with a controlled environment and a private /dev/shm, and can
 * freeze it at a chosen point of its drawing loop. Nothing in the program helps with this: it is
 * stopped by signal, its blocked system call is looked up, and the server's commit record is
 * weighed against the program's timing lines to tell which sleep it is in. A wrong moment is
 * resumed and tried again. On success the process stays stopped until the caller resumes it.
 */
#include "programs/program.hpp"

#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "peer/peer.hpp"
#include "support/log.hpp"
#include "support/proc.hpp"

namespace support {
namespace {

SpawnOptions programSpawn(const std::vector<std::string>& environment, const Options& options) {
  SpawnOptions spawn{
      .argv = {QUENBY_PROGRAM},
      .env = {{"WAYLAND_DISPLAY", std::nullopt},
              {"WAYLAND_SOCKET", std::nullopt},
              {"WAYLAND_DEBUG", std::nullopt},
              {"XDG_RUNTIME_DIR", std::nullopt},
              {"DISPLAY", std::nullopt}},
      .input = options.input,
      .output = options.output,
      .error = options.error,
      .error_fd = options.error_fd,
      .private_dev_shm =
          PrivateDevShm{.bytes = options.shm_bytes, .occupied = options.occupy, .bare_dev = options.bare_dev},
      .open_files = options.open_files,
  };
  for (const std::string& variable : environment) {
    // Splits at the first equals sign, so a value may contain more of them: "A=b=c" gives the name
    // A and the value "b=c".
    const std::size_t equals = variable.find('=');
    if (equals == std::string::npos) throw std::invalid_argument("not NAME=value: " + variable);
    const std::string name = variable.substr(0, equals);
    // Keeps one entry per name, so the caller's value replaces a nullopt from the list above, and
    // the last of repeated variables wins.
    std::erase_if(spawn.env, [&](const auto& change) { return change.first == name; });
    spawn.env.emplace_back(name, variable.substr(equals + 1));
  }
  return spawn;
}

}  // namespace

Program::Program(const std::vector<std::string>& environment, const Options& options)
    : Process(programSpawn(environment, options)) {}

std::size_t bufferCommits(const peer::Server& server) { return bufferCommits(server.record()); }

std::size_t bufferCommits(const peer::Record& record) {
  // A commit without an attach, or one that attached no buffer, does not count as a presented
  // frame.
  return static_cast<std::size_t>(std::count_if(record.commits.begin(), record.commits.end(),
                                                [](const peer::Commit& c) { return c.attached && c.buffer; }));
}

std::optional<pid_t> clientPid(const peer::Server& server) {
  const peer::Record record = server.record();
  if (record.clients.empty()) return std::nullopt;
  // The latest connection counts if there were several.
  return static_cast<pid_t>(record.clients.back().pid);
}

// kill() returns before the process has actually stopped, so its state is polled until it reads T,
// or t for a tracing stop. After a timeout the SIGSTOP remains in force and the caller must still
// call resume().
bool stopProcess(pid_t pid, std::chrono::milliseconds timeout) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const std::optional<char> state = processState(pid);
    if (!state) return false;
    if (*state == 'T' || *state == 't') return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100us);
  }
}

void resume(pid_t pid) { ::kill(pid, SIGCONT); }

std::optional<std::size_t> stopInSleep(Program& program, pid_t pid, const peer::Server& server, Sleep which,
                                       std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline && !program.finished()) {
    const bool stopped = stopProcess(pid, 2s);
    // A process that is gone ends the search; one merely slow to stop falls through to resume()
    // and another try.
    if (!stopped && !processState(pid)) return std::nullopt;
    const std::optional<long> call = stopped ? blockedSyscall(pid) : std::nullopt;
    // Either call may lie behind a sleep, depending on the C library.
    if (call && (*call == SYS_nanosleep || *call == SYS_clock_nanosleep)) {
      // Stopped, the program has written all it will write before this sleep.
      const std::size_t timing_lines = program.count(TIMING_PREFIX);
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

}  // namespace support
