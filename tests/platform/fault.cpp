// A program that faults on purpose, with the program's own signal handling installed before
// main as the program has it, so that tests can watch the crash reporter and the broken-pipe
// handler at work in a real process.
//
//   quenby_fault <segv|stack-overflow|bus|ill|fpe|trap|sys|broken-pipe|exec-shell>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "main/signals.hpp"

namespace {

[[gnu::constructor]] void prepareProcess() noexcept { signals::installSignalHandlers(); }

volatile int keep_recursing = 1;

[[gnu::noinline]] int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  const int deeper = keep_recursing != 0 ? recurse(depth + 1) : 0;
  return frame[0] + deeper;  // not a tail call: every frame stays
}

int segv() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 3;
  *static_cast<volatile int*>(page) = 1;
  return 4;
}

int bus() {
  // A shared mapping beyond the end of its (empty) file.
  const int fd = memfd_create("quenby-fault", 0);
  if (fd < 0) return 3;
  void* page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) return 3;
  return *static_cast<volatile int*>(page);
}

int brokenPipe() {
  // Standard output is a pipe whose reader has gone.
  const char byte = 'x';
  const ssize_t written = write(1, &byte, 1);
  if (written < 0 && errno == EPIPE) {
    std::fputs("write failed with EPIPE\n", stderr);
    return 0;
  }
  std::fputs("write did not fail with EPIPE\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string_view mode = argv[1];
  if (mode == "segv") return segv();
  if (mode == "stack-overflow") return recurse(0) == 0 ? 4 : 5;
  if (mode == "bus") return bus();
  if (mode == "ill") __builtin_trap();
  if (mode == "fpe") return raise(SIGFPE);
  if (mode == "trap") return raise(SIGTRAP);
  if (mode == "sys") return raise(SIGSYS);
  if (mode == "broken-pipe") return brokenPipe();
  if (mode == "exec-shell") {
    // The shell must start with the default disposition: it is ended by the signal it sends.
    execl("/bin/sh", "sh", "-c", "kill -s PIPE $$; exit 0", static_cast<char*>(nullptr));
    return 3;
  }
  return 2;
}
