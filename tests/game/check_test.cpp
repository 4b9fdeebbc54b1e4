/*
 * Tests the checked arithmetic, narrowing and float-to-integer truncation helpers at the edges of
 * their ranges. The plain tests compare results that just fit, while the death tests run the first
 * values beyond and match the message printed before the process ends. Truncation cases go through
 * one table-driven helper, in which an empty optional stands for a value that has no result.
 */
#include "check/check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace {

template <typename T>
constexpr T MAX_OF = std::numeric_limits<T>::max();
template <typename T>
constexpr T MIN_OF = std::numeric_limits<T>::min();

constexpr float QUIET_NAN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

TEST(Check, ArithmeticInRangeGivesTheExactResult) {
  // 2^32 * (2^32 - 1) = 2^64 - 2^32, which is the maximum less 2^32 - 1.
  EXPECT_EQ(check::mul<std::uint64_t>(std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1),
            MAX_OF<std::uint64_t> - ((std::uint64_t{1} << 32) - 1));
  // 46340 is the largest integer whose square fits in 31 bits; 46341 squared is 2,147,488,281,
  // above 2,147,483,647.
  EXPECT_EQ(check::mul<std::int32_t>(-46340, 46340), -2'147'395'600);
  EXPECT_EQ(check::mul<std::int32_t>(-1, MAX_OF<std::int32_t>), MIN_OF<std::int32_t> + 1);
  EXPECT_EQ(check::add<std::int32_t>(MAX_OF<std::int32_t> - 1, 1), MAX_OF<std::int32_t>);
  EXPECT_EQ(check::add<std::int64_t>(MIN_OF<std::int64_t>, MAX_OF<std::int64_t>), -1);
  // Lands exactly on the minimum, the last difference that fits.
  EXPECT_EQ(check::sub<std::int32_t>(MIN_OF<std::int32_t> + 1, 1), MIN_OF<std::int32_t>);
  EXPECT_EQ(check::sub<std::uint32_t>(5, 5), 0u);
  EXPECT_EQ(check::narrow<std::int32_t>(std::int64_t{MIN_OF<std::int32_t>}), MIN_OF<std::int32_t>);
  EXPECT_EQ(check::narrow<std::uint8_t>(255), 255);
  EXPECT_EQ(check::narrow<std::uint32_t>(std::int64_t{4'294'967'295}), MAX_OF<std::uint32_t>);
}

TEST(CheckDeathTest, OverflowStopsWithADiagnostic) {
  volatile std::int32_t one = 1;  // keeps the operations at run time
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against its error
  // output, so the test carries on afterwards. The product here is 2^64, one more than the type
  // holds.
  EXPECT_DEATH(check::mul<std::uint64_t>(std::uint64_t{1} << 32, std::uint64_t{1} << 32),
               "fatal: integer overflow");
  // The negated minimum is 2^31, one above the signed maximum.
  EXPECT_DEATH(check::mul<std::int32_t>(-one, MIN_OF<std::int32_t>), "fatal: integer overflow");
  EXPECT_DEATH(check::add<std::int32_t>(MAX_OF<std::int32_t>, one), "fatal: integer overflow");
  EXPECT_DEATH(check::add<std::uint64_t>(MAX_OF<std::uint64_t>, 1), "fatal: integer overflow");
  EXPECT_DEATH(check::sub<std::int32_t>(MIN_OF<std::int32_t>, one), "fatal: integer overflow");
  EXPECT_DEATH(check::sub<std::uint32_t>(0, 1), "fatal: integer overflow");
  EXPECT_DEATH(check::narrow<std::int32_t>(std::int64_t{1} << 31), "fatal: integer cast truncated bits");
  // -1 has no unsigned counterpart; a plain cast would wrap it to 4,294,967,295.
  EXPECT_DEATH(check::narrow<std::uint32_t>(-one), "fatal: integer cast truncated bits");
  EXPECT_DEATH(check::narrow<std::int8_t>(128), "fatal: integer cast truncated bits");
}

TEST(CheckDeathTest, DiagnosticNamesWhatAndWhere) {
  // The expected location is this test file, so the diagnostic has to name the caller's position
  // and not the helper's own header.
  EXPECT_DEATH(check::fail("the reason"), "^fatal: the reason at .*check_test\\.cpp:[0-9]+ in ");
  EXPECT_DEATH(check::require(false, "a broken promise"), "fatal: a broken promise at .*check_test\\.cpp");
  // A condition that holds must simply return; dying here would take the test program down.
  check::require(true, "never reported");
}

// One input and its expected outcome; an empty result means that the integer part does not fit in
// To.
template <typename To, typename From>
struct TruncateCase {
  From value;
  std::optional<To> result;
};

// Callers spell out both types, because they cannot be deduced from nested braces.
template <typename To, typename From>
void expectTruncations(std::initializer_list<TruncateCase<To, From>> cases) {
  for (const auto& c : cases) {
    const std::optional<To> got = check::truncate<To>(c.value);
    // The two branches differ in their message: when nothing was expected, the failure also prints
    // the value that came back.
    if (c.result)
      EXPECT_EQ(got, c.result) << "value " << c.value;
    else
      EXPECT_EQ(got, std::nullopt) << "value " << c.value << " gave " << got.value_or(0);
  }
}

TEST(Check, TruncateTowardZeroOrNothing) {
  // Fractions are cut toward zero, so -4.5 gives -4 where rounding down would give -5. Both limits
  // are probed with neighbouring floats: -2^31 itself fits, 2^31 does not.
  expectTruncations<std::int32_t, float>({
      {0.0f, 0},
      {-0.0f, 0},
      {0.99f, 0},
      {-0.99f, 0},
      {-4.5f, -4},
      {-36.5f, -36},
      {2147483520.0f, 2147483520},  // the largest float below 2^31
      {2147483648.0f, std::nullopt},
      {-2147483648.0f, MIN_OF<std::int32_t>},
      {-2147483904.0f, std::nullopt},  // the next float below -2^31
      {1e30f, std::nullopt},
      {-1e30f, std::nullopt},
      {INF, std::nullopt},
      {-INF, std::nullopt},
      {QUIET_NAN, std::nullopt},
      {-QUIET_NAN, std::nullopt},
  });
  // The integer part decides, not the value itself: -2147483648.999 lies below the minimum yet
  // truncates to it.
  expectTruncations<std::int32_t, double>({
      {2147483647.999, MAX_OF<std::int32_t>},
      {2147483648.0, std::nullopt},
      {-2147483648.999, MIN_OF<std::int32_t>},
      {-2147483649.0, std::nullopt},
  });
  // For unsigned targets, values above -1 still truncate to 0.
  expectTruncations<std::uint64_t, double>({
      {-0.999, 0},
      {-1.0, std::nullopt},
      {18446744073709549568.0, 18446744073709549568u},  // the largest double below 2^64
      {18446744073709551616.0, std::nullopt},
  });
  // The maximum 2^63 - 1 has no exact double and rounds up to 2^63, so a plain comparison with the
  // converted maximum would let 2^63 through.
  expectTruncations<std::int64_t, double>({
      {-9223372036854775808.0, MIN_OF<std::int64_t>},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {9223372036854775808.0, std::nullopt},
  });
}

TEST(CheckDeathTest, CheckedTruncationStopsOutOfRange) {
  EXPECT_EQ(check::truncateChecked<std::int32_t>(-7.9f), -7);
  // NaN compares false with every bound, so it needs a case apart from the values that are merely
  // too large.
  EXPECT_DEATH(check::truncateChecked<std::int32_t>(QUIET_NAN),
               "fatal: integer part of floating point value out of bounds");
  EXPECT_DEATH(check::truncateChecked<std::int32_t>(2147483648.0f),
               "fatal: integer part of floating point value");
}

}  // namespace
