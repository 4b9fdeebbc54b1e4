// Rendering of "{d}" and "{s}", and whole messages as they reach descriptor 2.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <string>

#include "main/log.hpp"
#include "support/capture.hpp"

namespace {

// Copies the rendering into a string of its own while scratch is still alive, so callers may keep
// the result or compare it later.
std::string floatText(double value) {
  char scratch[wlog::NUMBER_SCRATCH];
  return std::string(wlog::renderFloat(value, scratch));
}

std::string zeros(std::size_t count) { return std::string(count, '0'); }

TEST(LogFloat, RendersPositionallyFromTheShortestDigits) {
  struct Case {
    const char* name;
    double value;
    std::string want;
  };
  // Rows cover the places where the decimal point can fall and the ends of the range. Zeros past
  // the shortest digits only fill positions: 2^64 needs 17 digits, 18446744073709552, and three
  // zeros then bring it to its 20 places, although the exact value ends in 1616.
  const Case cases[] = {
      {"zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"whole", 33.0, "33"},
      {"half", 0.5, "0.5"},
      {"whole and half", 32.5, "32.5"},
      {"negative", -2.5, "-2.5"},
      {"one 256th", 1.0 / 256.0, "0.00390625"},
      {"sum with a rounding error", 0.1 + 0.2, "0.30000000000000004"},
      {"small power of ten", 1e-7, "0.0000001"},
      {"1e21", 1e21, "1" + zeros(21)},
      {"1e23, whose exact binary value is 99999999999999991611392", 1e23, "1" + zeros(23)},
      {"2^64, exactly 18446744073709551616", 18446744073709551616.0, "18446744073709552000"},
      {"render time of 1234567 ns", 1234567.0 / 1e6, "1.234567"},
      {"render time of 2000000 ns", 2000000.0 / 1e6, "2"},
      {"all digits before the point", 12345.0, "12345"},
      {"one digit after the point", 1234.5, "1234.5"},
      {"point right before the digits", 0.12345, "0.12345"},
      {"one zero after the point", 0.012, "0.012"},
      {"trailing zeros of a whole value", 100.0, "100"},
      {"2^53", 9007199254740992.0, "9007199254740992"},
      {"largest finite", std::numeric_limits<double>::max(), "17976931348623157" + zeros(292)},
      {"most negative finite", std::numeric_limits<double>::lowest(), "-17976931348623157" + zeros(292)},
      {"smallest normal", std::numeric_limits<double>::min(), "0." + zeros(307) + "22250738585072014"},
      {"smallest subnormal", std::numeric_limits<double>::denorm_min(), "0." + zeros(323) + "5"},
      {"negative smallest subnormal", -std::numeric_limits<double>::denorm_min(), "-0." + zeros(323) + "5"},
      {"infinity", std::numeric_limits<double>::infinity(), "inf"},
      {"negative infinity", -std::numeric_limits<double>::infinity(), "-inf"},
      {"nan", std::numeric_limits<double>::quiet_NaN(), "nan"},
      {"nan with the sign bit", -std::numeric_limits<double>::quiet_NaN(), "-nan"},
      {"signalling nan", std::numeric_limits<double>::signaling_NaN(), "nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(floatText(c.value), c.want) << c.name;
}

TEST(LogInteger, RendersDecimalDigitsWithSignOnlyWhenNegative) {
  // Both tables render into this one buffer. Each result is compared within its own statement,
  // before the next call can overwrite it.
  char scratch[wlog::NUMBER_SCRATCH];
  struct SignedCase {
    std::int64_t value;
    const char* want;
  };
  // The 64-bit minimum is the delicate row: its magnitude, 9223372036854775808, does not fit in
  // std::int64_t, so a rendering that simply negated the value would overflow.
  const SignedCase signed_cases[] = {
      {-1, "-1"},
      {0, "0"},
      {7, "7"},
      {std::numeric_limits<std::int32_t>::min(), "-2147483648"},
      {std::numeric_limits<std::int32_t>::max(), "2147483647"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const SignedCase& c : signed_cases) EXPECT_EQ(wlog::renderSigned(c.value, scratch), c.want);
  struct UnsignedCase {
    std::uint64_t value;
    const char* want;
  };
  const UnsignedCase unsigned_cases[] = {
      {0, "0"},
      {10, "10"},
      {std::numeric_limits<std::uint32_t>::max(), "4294967295"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const UnsignedCase& c : unsigned_cases) EXPECT_EQ(wlog::renderUnsigned(c.value, scratch), c.want);
}

// An independent account of the shortest digits: the exact decimal expansion of the double
// (glibc prints it exactly given enough precision) and the neighbouring k-digit decimals.
struct Exact {
  std::string digits;  // every significant digit of the exact value, the first one non-zero
  int exponent;        // the value is 0.d1 d2 … × 10^(exponent + 1), i.e. d1 stands at 10^exponent
};

// Needs a finite, non-negative magnitude: the loop copies everything but the point up to the 'e',
// which "inf" and "nan" do not have. For 32.5 the text is "3.2500…e+01", giving digits "32500…"
// and exponent 1. Trailing zeros stay, so digits holds 801 characters whatever the value.
Exact exactOf(double magnitude) {
  // Room for one digit, the point, 800 more digits, an exponent as long as "e-324" and the
  // terminator, 808 bytes in all.
  char text[900];
  std::snprintf(text, sizeof text, "%.800e", magnitude);  // 801 digits cover the longest double
  Exact exact{};
  const char* p = text;
  for (; *p != 'e'; ++p) {
    if (*p != '.') exact.digits.push_back(*p);
  }
  exact.exponent = std::atoi(p + 1);
  return exact;
}

// A decimal with no leading or trailing zeros: digits × 10^scale.
struct Decimal {
  // Empty for zero, see normalized.
  std::string digits;
  int scale;
  // Comparing members equals comparing values only after normalized has run: 100 with scale 0 and
  // 1 with scale 2 are the same number but would differ here.
  bool operator==(const Decimal&) const = default;
};

// Gives each value one spelling. The scale belongs to the last digit, so dropping leading zeros
// leaves it alone while each dropped trailing zero raises it by one: "0050" with scale -2 becomes
// "5" with scale -1, both 0.5.
Decimal normalized(std::string digits, int scale) {
  const std::size_t first = digits.find_first_not_of('0');
  // Zero gets one form whatever its scale was. Returning here also guarantees a non-zero digit for
  // the loop below to stop at.
  if (first == std::string::npos) return {"", 0};
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  return {digits, scale};
}

// Feeds the decimal in exponent form, such as "325e-1", to the library parser and asks whether the
// nearest double is the one given.
bool readsBack(const Decimal& d, double magnitude) {
  const std::string text = d.digits + "e" + std::to_string(d.scale);
  double parsed = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // A candidate rounded up past the largest finite double makes from_chars report a range error,
  // which counts as not reading back.
  return r.ec == std::errc{} && r.ptr == text.data() + text.size() && parsed == magnitude;
}

// The k-digit decimals just below and just above the exact value (the same when it is exact).
struct Bracket {
  Decimal below, above;
  int compareToHalf;  // how the rest after k digits compares with half a unit in the last place
  bool belowEven;     // the k-th digit of the value below is even
};

// Cuts the exact digits after k of them and works on the characters alone, so no floating-point
// rounding enters. For 0.3125 (digits "3125000…", exponent -1) and k = 3, head is "312", scale is
// -3, below is 0.312 and above 0.313; the rest "5000…" is exactly half and the 2 is even. k must
// be at least 1, as the parity comes from the last digit of head.
Bracket bracketAt(const Exact& exact, std::size_t k) {
  std::string head = exact.digits.substr(0, k);
  const std::string rest = exact.digits.substr(k);
  const int scale = exact.exponent - static_cast<int>(k) + 1;
  // Parity is taken from head and not from the normalized decimal: the second digit of "30" is
  // even, but normalizing leaves "3", which would look odd.
  Bracket b{normalized(head, scale), {}, 0, (head.back() - '0') % 2 == 0};
  const bool rest_zero = rest.find_first_not_of('0') == std::string::npos;
  // An empty rest lands here as well, so rest[0] further down has a character to read.
  if (rest_zero) {
    b.above = b.below;
    b.compareToHalf = -1;
    return b;
  }
  std::string up = head;
  // Adds one unit in the last place by hand: trailing nines turn to zeros and the digit before
  // them goes up, so "199" becomes "200".
  std::size_t i = up.size();
  while (i > 0 && up[i - 1] == '9') up[--i] = '0';
  // Every digit was a nine: "999" has become "000" and now "1000". The scale still fits because
  // the last digit has not moved; normalized then shortens it to "1" with the scale raised by 3.
  if (i == 0) {
    up.insert(up.begin(), '1');
  } else {
    ++up[i - 1];
  }
  b.above = normalized(up, scale);
  // A tie is a 5 followed by zeros alone. This can be decided exactly because rest holds the whole
  // remaining expansion, not a rounded piece of it.
  const bool rest_is_half = rest[0] == '5' && rest.find_first_not_of('0', 1) == std::string::npos;
  b.compareToHalf = rest[0] < '5' ? -1 : (rest_is_half ? 0 : 1);
  return b;
}

// Splits a positional rendering into sign and decimal; fails the test on any other shape.
bool parsePositional(const std::string& text, bool& negative, Decimal& decimal) {
  std::size_t i = 0;
  negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  std::string digits;
  int fraction = 0;
  bool point = false;
  // Index of the first character after the sign. A point is accepted only beyond it, so ".5" and
  // "-.5" are refused for lack of a digit in front.
  const std::size_t start = i;
  for (; i < text.size(); ++i) {
    if (text[i] == '.' && !point && i > start) {
      point = true;
    } else if (text[i] >= '0' && text[i] <= '9') {
      digits.push_back(text[i]);
      if (point) ++fraction;
    } else {
      return false;  // an exponent, a space, a second point …
    }
  }
  if (digits.empty()) return false;
  if (point && (fraction == 0 || text.back() == '0')) return false;  // no empty or zero-padded fraction
  const std::size_t whole_digits = digits.size() - static_cast<std::size_t>(fraction);
  // A single zero before the point is required form, not padding: "0.5" has one whole digit and
  // passes, "00.5" has two and does not.
  if (whole_digits > 1 && digits[0] == '0') return false;  // no leading zeros
  // Every digit after the point lowers the scale by one: "0.012" arrives as "0012" with fraction 3
  // and becomes "12" with scale -3.
  decimal = normalized(digits, -fraction);
  return true;
}

// The rendering of `value` is positional, reads back to the same value, and carries exactly
// the shortest digits: none with one digit fewer reads back, and of the ones with as many it
// is the nearest to the exact value (a tie to the even digit).
testing::AssertionResult rendersShortest(double value) {
  const std::string text = floatText(value);
  bool negative = false;
  Decimal got;
  if (!parsePositional(text, negative, got)) return testing::AssertionFailure() << "not positional: " << text;
  // signbit also tells -0 from 0, which a comparison with zero cannot.
  if (negative != std::signbit(value)) return testing::AssertionFailure() << "sign of " << text;

  double parsed = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The bits are compared because == would accept 0 for -0.
  if (r.ec != std::errc{} || r.ptr != text.data() + text.size() ||
      std::bit_cast<std::uint64_t>(parsed) != std::bit_cast<std::uint64_t>(value)) {
    return testing::AssertionFailure() << text << " does not read back";
  }

  const double magnitude = std::fabs(value);
  const Exact exact = exactOf(magnitude);
  const std::size_t n = got.digits.size();
  // Trying n - 1 digits covers all shorter lengths, since a shorter decimal padded with zeros is
  // also one of n - 1 digits. The two neighbours are enough too: the decimals that read back form
  // one unbroken range around the exact value, so if any on one side does, the nearest on that
  // side does.
  if (n > 1) {
    const Bracket shorter = bracketAt(exact, n - 1);
    if (readsBack(shorter.below, magnitude) || readsBack(shorter.above, magnitude)) {
      return testing::AssertionFailure() << text << " has a shorter form with " << n - 1 << " digits";
    }
  }
  const Bracket same = bracketAt(exact, n);
  const bool below_ok = readsBack(same.below, magnitude);
  const bool above_ok = readsBack(same.above, magnitude);
  // At least one of the two reads back, because the rendering itself has n digits and passed the
  // check above.
  Decimal want = below_ok ? same.below : same.above;
  // With both candidates valid, distance decides. For 2^64 and 17 digits they end in 551000 and
  // 552000; the remaining digits 616 are more than half of 1000, so the upper one is wanted.
  if (below_ok && above_ok && !(same.below == same.above)) {
    if (same.compareToHalf > 0 || (same.compareToHalf == 0 && !same.belowEven)) want = same.above;
  }
  if (!(got == want)) {
    return testing::AssertionFailure() << text << " is not the nearest of the shortest, want digits "
                                       << want.digits << " scale " << want.scale;
  }
  return testing::AssertionSuccess();
}

TEST(LogFloat, RandomBitPatternsGiveTheShortestDigitsThatReadBack) {
  // The seed is fixed and the generator's output is set by the standard, so a failing pattern
  // comes back on every run.
  std::mt19937_64 random(0x5eed'1e57'0f1a'2108ULL);
  int checked = 0;
  for (int i = 0; i < 100000; ++i) {
    // Drawing bits instead of values spreads the samples evenly over all exponents, from
    // subnormals to the largest doubles.
    const double value = std::bit_cast<double>(random());
    if (std::isnan(value) || std::isinf(value)) continue;
    ++checked;
    ASSERT_TRUE(rendersShortest(value)) << "bits " << std::hex << std::bit_cast<std::uint64_t>(value);
  }
  // One pattern in 2048 is an infinity or a nan, about 49 of these. The floor keeps the test from
  // passing with hardly anything checked.
  EXPECT_GT(checked, 99000);
}

// Random bit patterns nearly always need 16 or 17 digits; decimals typed by people need few,
// which is where a longer-than-shortest rendering would show.
TEST(LogFloat, ShortDecimalsKeepTheirFewDigits) {
  std::mt19937_64 random(1082);
  std::uniform_int_distribution<std::int64_t> mantissa(-9'999'999, 9'999'999);
  std::uniform_int_distribution<int> places(-12, 12);
  for (int i = 0; i < 20000; ++i) {
    // The product is itself rounded: 3 × 10^-1 gives 0.30000000000000004, not 0.3. rendersShortest
    // judges the double it receives by its own exact digits, so such values need no special
    // treatment.
    const double value = static_cast<double>(mantissa(random)) * std::pow(10.0, places(random));
    ASSERT_TRUE(rendersShortest(value)) << value;
  }
}

// Whole nanoseconds divided by 1,000,000 render as the exact decimal of the milliseconds. This
// holds while the doubles near the quotient are closer than 0.000001 apart, i.e. below
// 2^33 ms (about 99 days); above it two neighbouring nanosecond counts share one double.
TEST(LogFloat, NanosecondsInMillisecondsRenderAsTheirExactDecimal) {
  // About 8.59 × 10^15, which is below 2^53, so each count converts to double exactly and the
  // division by 1e6 is the only rounding step.
  constexpr std::uint64_t limit = (std::uint64_t{1} << 33) * 1'000'000;
  // Uses integer arithmetic only, so it shares no rounding with the code under test.
  const auto expected = [](std::uint64_t ns) {
    std::string text = std::to_string(ns / 1'000'000);
    const std::uint64_t fraction = ns % 1'000'000;
    if (fraction != 0) {
      std::string digits = std::to_string(fraction);
      // Restores the zeros that to_string drops: 2,000,050 ns leaves the fraction 50, padded to
      // "000050" and then trimmed to give "2.00005". The fraction is below 1,000,000, so the pad
      // length cannot go negative.
      digits.insert(0, 6 - digits.size(), '0');
      while (digits.back() == '0') digits.pop_back();
      text += "." + digits;
    }
    return text;
  };
  std::vector<std::uint64_t> counts = {0, 1, 999'999, 1'000'000, 1'234'567, 2'000'000, 33'000'000,
                                       32'999'999, limit - 1};
  std::mt19937_64 random(2108);
  std::uniform_int_distribution<std::uint64_t> anywhere(0, limit - 1);
  // Counts drawn from the whole range are almost never this small, so times up to 100 ms get a
  // distribution of their own.
  std::uniform_int_distribution<std::uint64_t> one_frame(0, 100'000'000);
  for (int i = 0; i < 5000; ++i) {
    counts.push_back(anywhere(random));
    counts.push_back(one_frame(random));
  }
  for (const std::uint64_t ns : counts) {
    ASSERT_EQ(floatText(static_cast<double>(ns) / 1e6), expected(ns)) << ns << " ns";
  }
}

// The rule that logMessage applies at compile time, evaluated here at run time.
TEST(LogFormatCheck, EachPlaceholderNeedsAnArgumentOfItsKind) {
  using wlog::detail::formatMismatch;
  using M = wlog::detail::Mismatch;
  struct Case {
    const char* name;
    // Filled in while the table is built, since the argument types are template arguments and a
    // loop could not vary them.
    M got;
    M want;
  };
  const Case cases[] = {
      {"no placeholders, no arguments", formatMismatch<>("Close.\n"), M::None},
      {"every kind", formatMismatch<std::int32_t, std::uint32_t, std::uint64_t, double, const char*, char[3], std::string_view>(
                         "{d} {d} {d} {d} {s} {s} {s}\n"),
       M::None},
      {"no line end", formatMismatch<>("Close."), M::NotOneLine},
      {"empty", formatMismatch<>(""), M::NotOneLine},
      {"a second line", formatMismatch<>("Close.\nMISSED FRAME\n"), M::LineEndInside},
      {"too few arguments", formatMismatch<std::int32_t>("{d}x{d}\n"), M::MorePlaceholders},
      {"too many arguments", formatMismatch<std::int32_t, std::int32_t>("{d}\n"), M::MoreArguments},
      {"an argument without placeholders", formatMismatch<const char*>("Close.\n"), M::MoreArguments},
      {"a text for {d}", formatMismatch<const char*>("Dispatch error {d}.\n"), M::NumberExpected},
      {"a number for {s}", formatMismatch<std::uint32_t>("[Wayland] wl_seat name {s}\n"), M::TextExpected},
      {"a bool", formatMismatch<bool>("{d}\n"), M::UnsupportedKind},
      {"a float", formatMismatch<float>("{d}\n"), M::UnsupportedKind},
      {"a 64-bit signed integer", formatMismatch<std::int64_t>("{d}\n"), M::UnsupportedKind},
      {"a std::string", formatMismatch<std::string>("{s}\n"), M::UnsupportedKind},
      {"kinds are matched in order", formatMismatch<std::uint32_t, const char*>("{s} version {d}.\n"), M::TextExpected},
      {"{x} and {} are not placeholders", formatMismatch<>("{x} {} {D}\n"), M::None},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // The same check as a constant expression; a failure here stops the build instead of one test.
  static_assert(formatMismatch<const char*, std::uint32_t>("[Wayland] Binding to interface {s} version {d}.\n") == M::None);
}

// Whole messages, as one stream of bytes on descriptor 2.
const char EVERY_CONTROL_BYTE[] =
    "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f"
    "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f\x7f";

TEST(LogMessage, FillsEachPlaceholderWithItsArgument) {
  struct Case {
    const char* name;
    // Each row is a callable holding a complete logMessage call, because the format is checked
    // against the argument types at compile time and cannot come from a table field.
    std::function<void()> log;
    std::string want;
  };
  const char* const empty = "";
  // How a text is passed decides its treatment: through a char pointer or literal a tab comes out
  // as \x09, while a std::string_view goes out untouched. The row with every control byte starts
  // at 0x01, as a zero byte would end the text.
  const Case cases[] = {
      {"text and unsigned", [] { wlog::logMessage("[Wayland] Binding to interface {s} version {d}.\n", "wl_seat", std::uint32_t{9}); },
       "[Wayland] Binding to interface wl_seat version 9.\n"},
      {"empty text writes nothing", [empty] { wlog::logMessage("[Wayland] wl_seat name {s}\n", empty); },
       "[Wayland] wl_seat name \n"},
      {"text fixed at build time", [] { wlog::logMessage("[Wayland] Created shm file {s}\n", std::string_view("/wl_shm-brindlework-plankor")); },
       "[Wayland] Created shm file /wl_shm-brindlework-plankor\n"},
      {"signed", [] { wlog::logMessage("Dispatch error {d}.\n", std::int32_t{-1}); }, "Dispatch error -1.\n"},
      {"signed extremes", [] { wlog::logMessage("[Wayland] xdg toplevel configure: w = {d}, h = {d}.\n", std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()); },
       "[Wayland] xdg toplevel configure: w = -2147483648, h = 2147483647.\n"},
      {"unsigned 64-bit extreme", [] { wlog::logMessage("[Wayland] ftruncate shm to size {d}B\n", std::numeric_limits<std::uint64_t>::max()); },
       "[Wayland] ftruncate shm to size 18446744073709551615B\n"},
      {"three numbers of two kinds", [] { wlog::logMessage("[Wayland] Reizing window to {d}x{d} = {d}B.\n", std::int32_t{800}, std::int32_t{600}, std::uint64_t{1'920'000}); },
       "[Wayland] Reizing window to 800x600 = 1920000B.\n"},
      {"floats and a whole count", [] { wlog::logMessage("Render: {d}ms, Sleeping: {d}ms, Frame: {d}ms.\n", 1'234'567.0 / 1e6, 31'765'433.0 / 1e6, std::uint64_t{65}); },
       "Render: 1.234567ms, Sleeping: 31.765433ms, Frame: 65ms.\n"},
      {"negative zero and a fraction", [] { wlog::logMessage("[Wayland] Pointer frame axis: x = {d}, y = {d}\n", -0.0, 10.5); },
       "[Wayland] Pointer frame axis: x = -0, y = 10.5\n"},
      {"an argument is not read as a format", [] { wlog::logMessage("[Wayland] wl_seat name {s}\n", "{d}{s}%s\\n"); },
       "[Wayland] wl_seat name {d}{s}%s\\n\n"},
      {"control bytes of a text are escaped, all others pass as they are",
       [] { wlog::logMessage("[Wayland] wl_seat name {s}\n", "s\xc3\xa4t\t\x01\x7f \x1f\x20\x7e\x80\xff\\x0a"); },
       "[Wayland] wl_seat name s\xc3\xa4t\\x09\\x01\\x7f \\x1f ~\x80\xff\\x0a\n"},
      {"every control byte", [] { wlog::logMessage("{s}\n", EVERY_CONTROL_BYTE); },
       "\\x01\\x02\\x03\\x04\\x05\\x06\\x07\\x08\\x09\\x0a\\x0b\\x0c\\x0d\\x0e\\x0f"
       "\\x10\\x11\\x12\\x13\\x14\\x15\\x16\\x17\\x18\\x19\\x1a\\x1b\\x1c\\x1d\\x1e\\x1f\\x7f\n"},
      {"a text fixed at build time is not escaped", [] { wlog::logMessage("{s}\n", std::string_view("tab\there")); },
       "tab\there\n"},
      {"only {d} and {s} are placeholders", [] { wlog::logMessage("{} {x} {D} {{d}} {s\n", std::int32_t{7}); }, "{} {x} {D} {7} {s\n"},
      {"a placeholder first", [] { wlog::logMessage("{s} and {d}\n", "start", std::uint32_t{0}); }, "start and 0\n"},
  };
  for (const Case& c : cases) {
    // A new capture for each row, set up before the call, keeps the output of one row out of the
    // next.
    support::RecordCapture capture;
    c.log();
    // The records are joined first, so this test fixes the bytes but not how they are divided into
    // writes.
    EXPECT_EQ(support::joined(capture.records()), c.want) << c.name;
  }
}

}  // namespace
