// The log facility: every message is one fixed format text with "{d}" and "{s}" placeholders,
// written whole to standard error under the process-wide lock. Nothing is allocated.
//
//   wlog::logMessage("[Wayland] Binding to interface {s} version {d}.\n", interface, version);
//
// The format is checked at compile time: it is one line ending in "\n", and each placeholder
// gets one argument of its kind. "{d}" takes std::int32_t, std::uint32_t, std::uint64_t or
// double; "{s}" takes a NUL-terminated text (const char*, never null), which comes from outside
// and is written with each byte below 0x20 and 0x7f as \xNN (two lower-case hex digits), so that
// it keeps the message on one line and sends no control byte to a terminal; or a
// std::string_view (a text fixed at build time), written as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

namespace wlog {

// One argument of a message. A std::string_view is a text fixed at build time, written as it
// is; a const char* is a NUL-terminated text from outside, its control bytes written escaped
// (an absent one is a programming error).
class LogArg {
 public:
  enum class Kind : std::uint8_t { Signed, Unsigned, Float, CString, Text };

  constexpr LogArg(std::int32_t value) noexcept : kind_(Kind::Signed), signed_(value) {}
  constexpr LogArg(std::uint32_t value) noexcept : kind_(Kind::Unsigned), unsigned_(value) {}
  constexpr LogArg(std::uint64_t value) noexcept : kind_(Kind::Unsigned), unsigned_(value) {}
  constexpr LogArg(double value) noexcept : kind_(Kind::Float), float_(value) {}
  constexpr LogArg(const char* value) noexcept : kind_(Kind::CString), cstring_(value) {}
  constexpr LogArg(std::string_view value) noexcept : kind_(Kind::Text), text_(value) {}

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr std::int64_t asSigned() const noexcept { return signed_; }
  constexpr std::uint64_t asUnsigned() const noexcept { return unsigned_; }
  constexpr double asFloat() const noexcept { return float_; }
  constexpr const char* asCString() const noexcept { return cstring_; }
  constexpr std::string_view asText() const noexcept { return text_; }

 private:
  Kind kind_;
  union {
    std::int64_t signed_;
    std::uint64_t unsigned_;
    double float_;
    const char* cstring_;
    std::string_view text_;
  };
};

namespace detail {

enum class Slot : std::uint8_t { Number, Text, Unsupported };

// Exact kinds only: a bool, a float or a 16-bit integer reaching "{d}" is more likely a slip
// than an intent, and a std::string argument would mean an allocation somewhere upstream.
template <typename T>
consteval Slot slotOf() {
  using U = std::remove_cvref_t<T>;
  using D = std::decay_t<U>;
  if constexpr (std::is_same_v<U, std::int32_t> || std::is_same_v<U, std::uint32_t> ||
                std::is_same_v<U, std::uint64_t> || std::is_same_v<U, double>) {
    return Slot::Number;
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*> ||
                       std::is_same_v<U, std::string_view>) {
    return Slot::Text;
  } else {
    return Slot::Unsupported;
  }
}

// The one placeholder rule, shared by the compile-time check and the writer.
constexpr bool placeholderAt(std::string_view text, std::size_t i) noexcept {
  return i + 2 < text.size() && text[i] == '{' && (text[i + 1] == 'd' || text[i + 1] == 's') &&
         text[i + 2] == '}';
}

enum class Mismatch : std::uint8_t {
  None,
  NotOneLine,
  LineEndInside,
  MorePlaceholders,
  MoreArguments,
  UnsupportedKind,
  NumberExpected,
  TextExpected,
};

// Why a format text does not fit the arguments, if it does not.
template <typename... Args>
constexpr Mismatch formatMismatch(std::string_view text) noexcept {
  constexpr Slot slots[] = {slotOf<Args>()..., Slot::Unsupported};
  if (text.empty() || text.back() != '\n') return Mismatch::NotOneLine;
  std::size_t next = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && i + 1 != text.size()) return Mismatch::LineEndInside;
    if (!placeholderAt(text, i)) continue;
    if (next == sizeof...(Args)) return Mismatch::MorePlaceholders;
    const Slot slot = slots[next++];
    if (slot == Slot::Unsupported) return Mismatch::UnsupportedKind;
    if (text[i + 1] == 'd' && slot != Slot::Number) return Mismatch::NumberExpected;
    if (text[i + 1] == 's' && slot != Slot::Text) return Mismatch::TextExpected;
    i += 2;
  }
  return next == sizeof...(Args) ? Mismatch::None : Mismatch::MoreArguments;
}

}  // namespace detail

// A format text checked at compile time against the arguments that fill it. A mismatch fails
// to compile, pointing at the thrown text that names it.
template <typename... Args>
class LogFormat {
 public:
  template <std::size_t N>
  consteval LogFormat(const char (&text)[N]) : text_(text, N - 1) {
    switch (detail::formatMismatch<Args...>(text_)) {
      case detail::Mismatch::None: break;
      case detail::Mismatch::NotOneLine: throw "a message is one line ending in \\n";
      case detail::Mismatch::LineEndInside: throw "a message is one line: a line end only at the end";
      case detail::Mismatch::MorePlaceholders: throw "more placeholders than arguments";
      case detail::Mismatch::MoreArguments: throw "more arguments than placeholders";
      case detail::Mismatch::UnsupportedKind: throw "argument of a kind the log facility does not take";
      case detail::Mismatch::NumberExpected: throw "{d} takes a number";
      case detail::Mismatch::TextExpected: throw "{s} takes a text";
    }
  }
  constexpr std::string_view text() const noexcept { return text_; }

 private:
  std::string_view text_;
};

// Writes one message; never fails towards the caller. Use logMessage, which checks the format.
void writeMessage(std::string_view format, std::span<const LogArg> args) noexcept;

template <typename... Args>
void logMessage(LogFormat<std::type_identity_t<Args>...> format, const Args&... args) noexcept {
  const LogArg list[sizeof...(Args) + 1] = {LogArg(args)..., LogArg(std::int32_t{0})};
  writeMessage(format.text(), std::span<const LogArg>(list, sizeof...(Args)));
}

// Scratch large enough for the positional rendering of any 64-bit value: the longest is the
// smallest subnormal, "-0." then 323 zeros then "5" (327 bytes).
inline constexpr std::size_t NUMBER_SCRATCH = 400;

// Renderings of "{d}", exposed for tests. Each returns the characters written into `out`.
std::string_view renderSigned(std::int64_t value, std::span<char, NUMBER_SCRATCH> out) noexcept;
std::string_view renderUnsigned(std::uint64_t value, std::span<char, NUMBER_SCRATCH> out) noexcept;
std::string_view renderFloat(double value, std::span<char, NUMBER_SCRATCH> out) noexcept;

}  // namespace wlog
