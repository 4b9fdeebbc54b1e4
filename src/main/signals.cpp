#include "main/signals.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "check/stderr.hpp"

namespace signals {
namespace {

struct FatalSignal {
  int number;
  std::string_view name;
};

// SIGABRT is left alone: check::fail writes its own diagnostic and then aborts, and the
// reporter itself ends in abort().
constexpr FatalSignal FATAL_SIGNALS[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"},
    {SIGILL, "SIGILL"},   {SIGTRAP, "SIGTRAP"}, {SIGSYS, "SIGSYS"},
};

// Appends to a fixed buffer; pieces that do not fit are cut, never overrun.
class LineBuilder {
 public:
  explicit LineBuilder(std::span<char> out) noexcept : out_(out) {}

  void text(std::string_view piece) noexcept {
    const std::size_t n = std::min(piece.size(), out_.size() - used_);
    std::copy_n(piece.data(), n, out_.data() + used_);
    used_ += n;
  }

  void number(std::uint64_t value, unsigned base) noexcept {
    char digits[20];
    std::size_t count = 0;
    do {
      digits[count++] = "0123456789abcdef"[value % base];
      value /= base;
    } while (value != 0);
    while (count > 0) text(std::string_view(&digits[--count], 1));
  }

  std::string_view view() const noexcept { return {out_.data(), used_}; }

 private:
  std::span<char> out_;
  std::size_t used_ = 0;
};

// Runs on the alternate stack, possibly with the heap or the stderr lock in any state: only
// write(2), sigaction and abort, all async-signal-safe.
void reportFatalSignal(int signal_number, siginfo_t* info, void*) noexcept {
  const int saved_errno = errno;
  // A kernel-generated fault carries the faulting address; a sent signal carries a sender.
  const void* address = info != nullptr && info->si_code > 0 ? info->si_addr : nullptr;
  char line[CRASH_LINE_CAPACITY];
  diag::writeAll(formatCrashLine(signal_number, address, line));
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(SIGABRT, &fallback, nullptr);
  errno = saved_errno;
  std::abort();
}

// Does nothing, so that a write to a pipe without a reader fails with EPIPE. Unlike SIG_IGN,
// a caught signal returns to its default in every program this process executes.
void ignoreBrokenPipe(int) noexcept {}

bool installAlternateStack() noexcept {
  const long dynamic = ::sysconf(_SC_SIGSTKSZ);
  const std::size_t size = std::max<std::size_t>(64 * 1024, dynamic > 0 ? static_cast<std::size_t>(dynamic) : 0);
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return false;
  stack_t stack{};
  stack.ss_sp = memory;
  stack.ss_size = size;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, size);
    return false;
  }
  return true;
}

}  // namespace

std::string_view formatCrashLine(int signal_number, const void* address,
                                 std::span<char, CRASH_LINE_CAPACITY> out) noexcept {
  std::string_view name = "unknown";
  for (const FatalSignal& fatal : FATAL_SIGNALS) {
    if (fatal.number == signal_number) name = fatal.name;
  }
  LineBuilder line(out);
  line.text("fatal: signal ");
  line.text(name);
  line.text(" (");
  line.number(static_cast<std::uint64_t>(static_cast<unsigned>(signal_number)), 10);
  line.text(")");
  if (address != nullptr) {
    line.text(" at address 0x");
    line.number(reinterpret_cast<std::uintptr_t>(address), 16);
  }
  line.text("\n");
  return line.view();
}

void installSignalHandlers() noexcept {
  struct sigaction broken_pipe {};
  broken_pipe.sa_handler = ignoreBrokenPipe;
  broken_pipe.sa_flags = SA_RESTART;
  sigemptyset(&broken_pipe.sa_mask);
  ::sigaction(SIGPIPE, &broken_pipe, nullptr);

  const bool on_alternate_stack = installAlternateStack();
  struct sigaction reporter {};
  reporter.sa_sigaction = reportFatalSignal;
  // Reset to the default on entry: a fault inside the reporter ends the process plainly.
  reporter.sa_flags = static_cast<int>(SA_SIGINFO | SA_RESETHAND | (on_alternate_stack ? SA_ONSTACK : 0u));
  sigfillset(&reporter.sa_mask);
  for (const FatalSignal& fatal : FATAL_SIGNALS) ::sigaction(fatal.number, &reporter, nullptr);
}

}  // namespace signals
