// The real program as a subprocess of a test, in a private /dev/shm, against a scripted server;
// and pausing it at a known point of a pass. Above both the support library and the scripted
// server, for the platform tests and the loop benchmark. Its names stay in namespace support,
// where the tests call them.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace peer {
class Server;
struct Record;
}  // namespace peer

namespace support {

struct Options {
  std::uint64_t shm_bytes = 128ull << 20;  // size of the private /dev/shm
  bool occupy = false;                     // an object of the program's name exists already
  bool bare_dev = false;                   // /dev holds only the private /dev/shm: no /dev/null
  Stdio input = Stdio::Null;
  Stdio output = Stdio::Null;
  Stdio error = Stdio::Capture;  // e.g. ReaderGone, Full, Closed, Descriptor
  int error_fd = -1;             // for Descriptor: a descriptor of the test's own
  std::optional<rlim_t> open_files = std::nullopt;  // RLIMIT_NOFILE
};

class Program : public Process {
 public:
  // Starts the program with `environment` ("NAME=value", e.g. the scripted server's) in place
  // of any Wayland or X variables of the test's own environment. Throws when it cannot start.
  explicit Program(const std::vector<std::string>& environment, const Options& options = {});
};

enum class Sleep { First, Second };

// Stops the program (SIGSTOP) while it sleeps in the given sleep of a pass: the first (after
// drawing, before the present) or the second (after the round trip). Returns the number of
// buffers it had committed then. Nothing at the deadline (the program is then left running).
std::optional<std::size_t> stopInSleep(Program& program, pid_t pid, const peer::Server& server, Sleep which,
                                       std::chrono::milliseconds timeout = 20s);
// Stops the program (SIGSTOP) and waits until it is seen stopped; false when it is gone, or not
// stopped by the deadline.
bool stopProcess(pid_t pid, std::chrono::milliseconds timeout = 10s);
void resume(pid_t pid);

// Commits that attached a buffer.
std::size_t bufferCommits(const peer::Server& server);
std::size_t bufferCommits(const peer::Record& record);  // for Server::waitFor conditions

// The program's process id, as the server saw it connect; nothing before it connected.
std::optional<pid_t> clientPid(const peer::Server& server);

}  // namespace support
