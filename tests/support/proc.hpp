// Looks into /proc at a process (or one thread, by its id) that a test runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', ...); nothing when the process is gone.
std::optional<char> processState(pid_t pid);
// The system call the process or thread is blocked in (/proc/<pid>/syscall); nothing when it
// runs or is gone.
std::optional<long> blockedSyscall(pid_t pid);
// Sizes of the process's mappings of the program's shared-memory object.
std::vector<std::uint64_t> shmMappings(pid_t pid);
// A signal bit set of /proc/<pid>/status, e.g. "SigCgt" or "SigIgn".
std::optional<std::uint64_t> signalSet(pid_t pid, std::string_view field);
// Resident memory (VmRSS) in KiB.
std::optional<std::uint64_t> residentKiB(pid_t pid);
// Its anonymous part (RssAnon) in KiB: the process's own pages, without mapped files and shared
// memory.
std::optional<std::uint64_t> anonymousResidentKiB(pid_t pid);
// Every open descriptor of the process, by number, with what it refers to (/proc/<pid>/fd).
std::map<int, std::string> descriptorTargets(pid_t pid);
// The access mode (O_RDONLY, O_WRONLY or O_RDWR) of descriptor `fd`; nothing when it is not open.
std::optional<int> accessMode(pid_t pid, int fd);
// CPU time the process's main thread has used, in nanoseconds (/proc/<pid>/schedstat).
std::optional<std::uint64_t> cpuNanoseconds(pid_t pid);

}  // namespace support
