// Guarded arithmetic. A failed check is a programming error: it writes a diagnostic to
// standard error (under the same lock as the log messages) and aborts the process.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>

namespace check {

[[noreturn]] void fail(std::string_view what,
                       std::source_location where = std::source_location::current()) noexcept;

constexpr void require(bool condition, std::string_view what,
                       std::source_location where = std::source_location::current()) noexcept {
  if (!condition) [[unlikely]] fail(what, where);
}

template <std::integral T>
constexpr T mul(T a, T b, std::source_location where = std::source_location::current()) noexcept {
  T result;
  if (__builtin_mul_overflow(a, b, &result)) [[unlikely]] fail("integer overflow", where);
  return result;
}

template <std::integral T>
constexpr T add(T a, T b, std::source_location where = std::source_location::current()) noexcept {
  T result;
  if (__builtin_add_overflow(a, b, &result)) [[unlikely]] fail("integer overflow", where);
  return result;
}

template <std::integral T>
constexpr T sub(T a, T b, std::source_location where = std::source_location::current()) noexcept {
  T result;
  if (__builtin_sub_overflow(a, b, &result)) [[unlikely]] fail("integer overflow", where);
  return result;
}

// Integer to integer, value preserved or a diagnostic.
template <std::integral To, std::integral From>
constexpr To narrow(From value, std::source_location where = std::source_location::current()) noexcept {
  if (!std::in_range<To>(value)) [[unlikely]] fail("integer cast truncated bits", where);
  return static_cast<To>(value);
}

// Floating point to integer, truncating toward zero; nullopt for NaN, infinities and values
// whose truncation does not fit. Never a diagnostic: for callers where such values are ordinary.
template <std::integral To, std::floating_point From>
  requires(sizeof(To) <= 8)
constexpr std::optional<To> truncate(From value) noexcept {
  // Every bound below is exact only with a 64-bit significand (x87 long double).
  static_assert(std::numeric_limits<long double>::digits >= 64, "truncate needs an extended long double");
  constexpr long double below = static_cast<long double>(std::numeric_limits<To>::min()) - 1.0L;
  constexpr long double above = static_cast<long double>(std::numeric_limits<To>::max()) + 1.0L;
  const long double wide = static_cast<long double>(value);
  if (!(wide > below && wide < above)) return std::nullopt;  // also false for NaN
  return static_cast<To>(value);
}

// Floating point to integer where an out-of-range value is a programming error.
template <std::integral To, std::floating_point From>
constexpr To truncateChecked(From value,
                             std::source_location where = std::source_location::current()) noexcept {
  const std::optional<To> result = truncate<To>(value);
  if (!result) [[unlikely]] fail("integer part of floating point value out of bounds", where);
  return *result;
}

}  // namespace check
