#include "support/log.hpp"

#include <cctype>
#include <charconv>

namespace support {
namespace {

// Reads digits (and, with `fraction`, an optional "." and digits) into `value`; nothing is
// consumed on failure.
template <typename Number>
bool readNumber(std::string_view& text, bool fraction, Number& value) {
  std::size_t end = 0;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (end == 0) return false;
  if (fraction && end < text.size() && text[end] == '.') {
    std::size_t digits = end + 1;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits == end + 1) return false;
    end = digits;
  }
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, value);
  if (ec != std::errc{} || ptr != text.data() + end) return false;
  text.remove_prefix(end);
  return true;
}

bool readLiteral(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::size_t occurrences(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, std::string_view prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.starts_with(prefix)) found.push_back(line);
  }
  return found;
}

std::optional<Timing> parseTiming(std::string_view line) {
  Timing timing;
  const bool whole = readLiteral(line, TIMING_PREFIX) && readNumber(line, true, timing.render_ms) &&
                     readLiteral(line, "ms, Sleeping: ") && readNumber(line, true, timing.sleep_ms) &&
                     readLiteral(line, "ms, Frame: ") && readNumber(line, false, timing.frame_ms) &&
                     readLiteral(line, "ms.") && line.empty();
  if (!whole) return std::nullopt;
  return timing;
}

std::vector<Timing> timings(std::string_view log) {
  std::vector<Timing> found;
  std::size_t start = 0;
  for (std::size_t end = log.find('\n'); end != std::string_view::npos; end = log.find('\n', start)) {
    if (const std::optional<Timing> timing = parseTiming(log.substr(start, end - start))) found.push_back(*timing);
    start = end + 1;
  }
  return found;
}

std::string tail(std::string_view log, std::size_t lines) {
  std::size_t at = log.size();
  for (std::size_t n = 0; n <= lines && at > 0; ++n) {
    at = log.rfind('\n', at - 1);
    if (at == std::string_view::npos) return std::string(log);
  }
  return "[...]" + std::string(log.substr(at));
}

}  // namespace support
