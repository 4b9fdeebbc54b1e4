// What the process needs in place before main runs: a broken pipe that fails writes instead of
// ending the process, and a report on standard error for every fatal signal.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace signals {

// Installs the broken-pipe handler and the crash reporter (on an alternate signal stack, so
// that a stack overflow is reported too). Call once, before anything else runs.
void installSignalHandlers() noexcept;

// The crash reporter's line for `signal_number` and the faulting address, rendered into `out`
// without allocating: "fatal: signal SIGSEGV (11) at address 0x10\n". Async-signal-safe.
inline constexpr std::size_t CRASH_LINE_CAPACITY = 96;
std::string_view formatCrashLine(int signal_number, const void* address,
                                 std::span<char, CRASH_LINE_CAPACITY> out) noexcept;

}  // namespace signals
