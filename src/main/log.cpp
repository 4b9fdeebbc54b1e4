#include "main/log.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "check/check.hpp"
#include "check/stderr.hpp"

namespace wlog {
namespace {

std::string_view written(std::span<char> out, const char* end) noexcept {
  return {out.data(), static_cast<std::size_t>(end - out.data())};
}

char* put(char* cursor, std::string_view text) noexcept {
  std::memcpy(cursor, text.data(), text.size());
  return cursor + text.size();
}

char* putZeros(char* cursor, int count) noexcept {
  for (int i = 0; i < count; ++i) *cursor++ = '0';
  return cursor;
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// A text from outside (a seat or interface name from the compositor) must not start lines of
// its own in the log nor drive a terminal: each byte below 0x20 and 0x7f goes out as \xNN. The
// runs between them go out as they are, a run and an escape one piece each, so a text without
// such bytes is written exactly as a text fixed at build time, and an escape is offered whole.
void writeEscaped(diag::StderrWriter& out, const char* text) noexcept {
  const char* run = text;
  const char* cursor = text;
  for (; *cursor != '\0'; ++cursor) {
    const auto byte = static_cast<unsigned char>(*cursor);
    if (byte >= 0x20 && byte != 0x7f) continue;
    out.write({run, cursor});
    const char escape[] = {'\\', 'x', HEX_DIGITS[byte >> 4], HEX_DIGITS[byte & 0xf]};
    out.write({escape, sizeof escape});
    run = cursor + 1;
  }
  out.write({run, cursor});
}

}  // namespace

std::string_view renderSigned(std::int64_t value, std::span<char, NUMBER_SCRATCH> out) noexcept {
  const auto result = std::to_chars(out.data(), out.data() + out.size(), value);
  return written(out, result.ptr);
}

std::string_view renderUnsigned(std::uint64_t value, std::span<char, NUMBER_SCRATCH> out) noexcept {
  const auto result = std::to_chars(out.data(), out.data() + out.size(), value);
  return written(out, result.ptr);
}

// The shortest digits that read back come from std::to_chars in scientific form; its fixed form
// would print the exact binary value (1e23 as 99999999999999991611392), not those digits.
std::string_view renderFloat(double value, std::span<char, NUMBER_SCRATCH> out) noexcept {
  char* cursor = out.data();
  if (std::signbit(value)) *cursor++ = '-';
  if (std::isnan(value)) return written(out, put(cursor, "nan"));
  if (std::isinf(value)) return written(out, put(cursor, "inf"));
  const double magnitude = std::fabs(value);
  if (magnitude == 0.0) return written(out, put(cursor, "0"));

  // "d.ddddde-ddd": at most 17 digits, a point, and an exponent of at most three digits.
  char scientific[32];
  const auto sci = std::to_chars(scientific, scientific + sizeof scientific, magnitude,
                                 std::chars_format::scientific);
  check::require(sci.ec == std::errc{}, "float rendering failed");
  char digits[20];
  std::size_t n = 0;
  const char* p = scientific;
  for (; p != sci.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  check::require(p != sci.ptr, "float rendering without exponent");
  ++p;
  if (p != sci.ptr && *p == '+') ++p;  // from_chars takes a '-' but not a '+'
  int exponent = 0;
  const auto exp = std::from_chars(p, sci.ptr, exponent);
  check::require(exp.ec == std::errc{}, "float exponent unreadable");

  // The value is d1.d2…dn × 10^exponent, so `before` digits stand before the decimal point.
  const int before = exponent + 1;
  const int count = static_cast<int>(n);
  const std::string_view all(digits, n);
  if (before <= 0) {
    cursor = put(cursor, "0.");
    cursor = putZeros(cursor, -before);
    cursor = put(cursor, all);
  } else if (before >= count) {
    cursor = put(cursor, all);
    cursor = putZeros(cursor, before - count);
  } else {
    const auto whole = static_cast<std::size_t>(before);
    cursor = put(cursor, all.substr(0, whole));
    *cursor++ = '.';
    cursor = put(cursor, all.substr(whole));
  }
  return written(out, cursor);
}

void writeMessage(std::string_view format, std::span<const LogArg> args) noexcept {
  // A message changes nothing for its caller, errno included: a caller may log a failure
  // before it reads the errno of the call that failed.
  const int saved_errno = errno;
  diag::StderrLock lock;
  diag::StderrWriter& out = diag::stderrWriter();
  char buffer[64];
  out.lend(buffer);

  std::size_t next_arg = 0;
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (!detail::placeholderAt(format, i)) continue;
    out.write(format.substr(run_start, i - run_start));
    check::require(next_arg < args.size(), "log message lacks an argument");
    const LogArg& arg = args[next_arg++];
    char scratch[NUMBER_SCRATCH];
    switch (arg.kind()) {
      case LogArg::Kind::Signed:
        out.write(renderSigned(arg.asSigned(), scratch));
        break;
      case LogArg::Kind::Unsigned:
        out.write(renderUnsigned(arg.asUnsigned(), scratch));
        break;
      case LogArg::Kind::Float:
        out.write(renderFloat(arg.asFloat(), scratch));
        break;
      case LogArg::Kind::CString:
        check::require(arg.asCString() != nullptr, "absent text for {s}");
        writeEscaped(out, arg.asCString());
        break;
      case LogArg::Kind::Text:
        out.write(arg.asText());
        break;
    }
    i += 2;
    run_start = i + 1;
  }
  out.write(format.substr(run_start));
  out.finish();
  errno = saved_errno;
}

}  // namespace wlog
