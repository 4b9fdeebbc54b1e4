/*
 * Answers questions about a live process by parsing the text files and links the kernel keeps for
 * it under /proc. Single values either come from a named line of the status file, found by
 * statusField, or are the number a file begins with, parsed by leadingNumber. Nothing is cached,
 * so two calls in a row may see different moments of the process. Because the process can end at
 * any time, an absent file, field or number is an ordinary result and not an error.
 */
#include "support/proc.hpp"

#include <fcntl.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/files.hpp"
#include "support/private_shm.hpp"

namespace support {
namespace {

std::string procPath(pid_t pid, std::string_view file) { return "/proc/" + std::to_string(pid) + "/" + std::string(file); }

std::optional<std::string> statusField(pid_t pid, std::string_view field) {
  std::ifstream status(procPath(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    // The colon must follow the name at once, so "Rss" does not pick the line "RssAnon:". The size
    // test comes first and keeps the index in range.
    if (line.size() > field.size() && line.starts_with(field) && line[field.size()] == ':') {
      const std::size_t value = line.find_first_not_of(" \t", field.size() + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return std::nullopt;
}

// from_chars stops at the first character that is no digit, so "1234 kB" gives 1234. It skips no
// leading blanks, and a number too large for the type gives nothing.
template <typename Number>
std::optional<Number> leadingNumber(std::string_view text, int base = 10) {
  Number number{};
  if (std::from_chars(text.data(), text.data() + text.size(), number, base).ec != std::errc{}) return std::nullopt;
  return number;
}

std::optional<std::uint64_t> kibField(pid_t pid, std::string_view field) {
  const std::optional<std::string> text = statusField(pid, field);
  if (!text) return std::nullopt;
  return leadingNumber<std::uint64_t>(*text);
}

}  // namespace

std::optional<char> processState(pid_t pid) {
  const std::string stat = readFile(procPath(pid, "stat"));
  // The program's name stands in parentheses and may itself hold ')' or blanks, so only the last
  // ')' is reliable: "42 (a) b) S 1" gives 'S'.
  const std::size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return std::nullopt;
  return stat[paren + 2];
}

std::optional<long> blockedSyscall(pid_t pid) {
  return leadingNumber<long>(readFile(procPath(pid, "syscall")));  // not a number: "running", or gone
}

std::vector<std::uint64_t> shmMappings(pid_t pid) {
  std::ifstream maps(procPath(pid, "maps"));
  std::vector<std::uint64_t> sizes;
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(SHM_OBJECT_NAME) == std::string::npos) continue;
    std::uint64_t start = 0, end = 0;
    const char* last = line.data() + line.size();
    // A line begins with its address range in hex, without 0x: "7f0000000000-7f0000010000" adds a
    // size of 65536. Lines of another shape are skipped.
    const auto first = std::from_chars(line.data(), last, start, 16);
    if (first.ec != std::errc{} || first.ptr == last || *first.ptr != '-') continue;
    if (std::from_chars(first.ptr + 1, last, end, 16).ec != std::errc{}) continue;
    sizes.push_back(end - start);
  }
  return sizes;
}

std::optional<std::uint64_t> signalSet(pid_t pid, std::string_view field) {
  const std::optional<std::string> text = statusField(pid, field);
  if (!text) return std::nullopt;
  // The set is printed in hex with signal n at bit n - 1, so "0000000000001000" means signal 13.
  return leadingNumber<std::uint64_t>(*text, 16);
}

std::optional<std::uint64_t> residentKiB(pid_t pid) { return kibField(pid, "VmRSS"); }

std::optional<std::uint64_t> anonymousResidentKiB(pid_t pid) { return kibField(pid, "RssAnon"); }

std::map<int, std::string> descriptorTargets(pid_t pid) {
  std::map<int, std::string> targets;
  std::error_code ec;
  // With an error code passed in, a directory that cannot be opened gives an empty range instead
  // of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(procPath(pid, "fd"), ec)) {
    const std::optional<int> fd = leadingNumber<int>(entry.path().filename().string());
    std::error_code gone;  // the descriptor of the listing itself, closed by now
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), gone);
    if (fd && !gone) targets.emplace(*fd, target.string());
  }
  return targets;
}

std::optional<int> accessMode(pid_t pid, int fd) {
  std::ifstream info(procPath(pid, "fdinfo/" + std::to_string(fd)));
  std::string key;
  while (info >> key) {
    if (key != "flags:") continue;
    std::string octal;
    info >> octal;
    // The kernel prints the flags in octal: "0100002" masked with O_ACCMODE leaves 2, which is
    // O_RDWR.
    const std::optional<int> flags = leadingNumber<int>(octal, 8);
    if (!flags) return std::nullopt;
    return *flags & O_ACCMODE;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cpuNanoseconds(pid_t pid) {
  return leadingNumber<std::uint64_t>(readFile(procPath(pid, "schedstat")));
}

}  // namespace support
