/*
 * Takes log text apart in two ways: strictly, reading a timing line into numbers, and loosely,
 * matching a line against formats with placeholders. The strict reader is a chain of small steps
 * that each cut what they recognised off the front of a shared string_view, so the order of the
 * steps is the grammar. The loose matcher backtracks instead, trying different lengths for a
 * placeholder until the rest of the line fits. No state is kept between calls.
 */
#include "support/log.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace support {
namespace {

// The cast in the loop matters: isdigit is undefined for a negative char, which a byte above 127
// can be.
std::size_t leadingDigits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
  return n;
}

// Reads digits (and, with `fraction`, an optional "." and digits) into `value`; nothing is
// consumed on failure.
template <typename Number>
bool readNumber(std::string_view& text, bool fraction, Number& value) {
  std::size_t end = leadingDigits(text);
  if (end == 0) return false;
  // A point must have digits after it: "1.ms" is refused outright rather than read as 1 with ".ms"
  // left over.
  if (fraction && end < text.size() && text[end] == '.') {
    const std::size_t digits = leadingDigits(text.substr(end + 1));
    if (digits == 0) return false;
    end += 1 + digits;
  }
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, value);
  // Digits too large for `Number` end here with an out-of-range error, and `text` is still whole
  // because it is cut only below.
  if (ec != std::errc{} || ptr != text.data() + end) return false;
  text.remove_prefix(end);
  return true;
}

bool readLiteral(std::string_view& text, std::string_view literal) {
  if (!text.starts_with(literal)) return false;
  text.remove_prefix(literal.size());
  return true;
}

// Whether all of `text` is a number as the program writes one; by its form alone, whatever its
// magnitude.
bool isNumber(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  if (text == "nan" || text == "inf") return true;
  const std::size_t whole = leadingDigits(text);
  if (whole == 0) return false;
  text.remove_prefix(whole);
  if (text.empty()) return true;
  if (text.front() != '.') return false;
  text.remove_prefix(1);
  return !text.empty() && leadingDigits(text) == text.size();
}

}  // namespace

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    // For a last line without a line feed this gives size + 1, which ends the loop just as size
    // does.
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
  // Each step sees what the one before it left, and && stops at the first misfit. The closing
  // empty() refuses trailing text, even a line feed.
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
  // Searching for the line feed first means an unfinished last line never reaches parseTiming.
  for (std::size_t end = log.find('\n'); end != std::string_view::npos; end = log.find('\n', start)) {
    if (const std::optional<Timing> timing = parseTiming(log.substr(start, end - start))) found.push_back(*timing);
    start = end + 1;
  }
  return found;
}

bool matchesMessage(std::string_view line, std::string_view format) {
  for (;;) {
    if (format.starts_with("{s}")) {
      format.remove_prefix(3);
      for (std::size_t taken = 0; taken <= line.size(); ++taken) {
        // Shortest text first; the recursion decides whether the rest fits, and a misfit gives one
        // more byte to the text.
        if (matchesMessage(line.substr(taken), format)) return true;
      }
      return false;
    }
    if (format.starts_with("{d}")) {
      format.remove_prefix(3);
      // Longest first; a shorter number leaves a point or digits to what follows it.
      for (std::size_t taken = line.size(); taken > 0; --taken) {
        if (isNumber(line.substr(0, taken)) && matchesMessage(line.substr(taken), format)) return true;
      }
      return false;
    }
    if (format.empty()) return line.empty();
    if (line.empty() || line.front() != format.front()) return false;
    line.remove_prefix(1);
    format.remove_prefix(1);
  }
}

bool isMessage(std::string_view line) {
  return std::ranges::any_of(MESSAGES, [&](std::string_view format) { return matchesMessage(line, format); });
}

std::string tail(std::string_view log, std::size_t lines) {
  std::size_t at = log.size();
  // Runs up to `lines` + 1 times because the first line feed found is normally the one ending the
  // last line. Running out of line feeds means the log is short enough to return whole.
  for (std::size_t n = 0; n <= lines && at > 0; ++n) {
    at = log.rfind('\n', at - 1);
    if (at == std::string_view::npos) return std::string(log);
  }
  return "[...]" + std::string(log.substr(at));
}

}  // namespace support
