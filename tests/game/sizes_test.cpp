/*
 * Tests the kilobyte and megabyte helpers with the largest arguments that fit in 64 bits and the
 * first that do not.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "root/root.hpp"  // the platform layer's road to the size helpers

namespace {

using root::platform::kiloBytes;
using root::platform::megaBytes;

constexpr std::uint64_t MAX64 = std::numeric_limits<std::uint64_t>::max();

// Compiles only if the helper can run at compile time, so a change that loses this breaks the
// build.
static_assert(megaBytes(8) == 8'388'608, "usable where a constant is needed");

// Holds the helper as a function pointer, so one loop can serve both; the name is there for the
// failure message.
struct SizeCase {
  std::uint64_t (*helper)(std::uint64_t);
  const char* name;
  std::uint64_t argument;
  std::uint64_t bytes;
};

TEST(Sizes, MultiplyBy1024PerStep) {
  // The largest arguments give (2^54 - 1) * 1024 = 2^64 - 1024 and (2^44 - 1) * 2^20 = 2^64 -
  // 2^20.
  const SizeCase cases[] = {
      {kiloBytes, "kiloBytes", 0, 0},
      {kiloBytes, "kiloBytes", 1, 1024},
      {kiloBytes, "kiloBytes", (std::uint64_t{1} << 54) - 1, MAX64 - 1023},
      {megaBytes, "megaBytes", 0, 0},
      {megaBytes, "megaBytes", 1, 1'048'576},
      {megaBytes, "megaBytes", 8, 8'388'608},
      {megaBytes, "megaBytes", (std::uint64_t{1} << 44) - 1, MAX64 - 1'048'575},
  };
  for (const SizeCase& c : cases)
    EXPECT_EQ(c.helper(c.argument), c.bytes) << c.name << "(" << c.argument << ")";
}

TEST(SizesDeathTest, OverflowStopsWithADiagnostic) {
  // Reading through volatile keeps the compiler from working out the call in advance. Both limits
  // multiply to exactly 2^64.
  volatile std::uint64_t kibi_limit = std::uint64_t{1} << 54;
  volatile std::uint64_t mebi_limit = std::uint64_t{1} << 44;
  volatile std::uint64_t largest = MAX64;
  // The location must name the header, not this test.
  EXPECT_DEATH(kiloBytes(kibi_limit), "fatal: integer overflow at .*platform\\.hpp");
  EXPECT_DEATH(megaBytes(mebi_limit), "fatal: integer overflow at .*platform\\.hpp");
  EXPECT_DEATH(megaBytes(largest), "fatal: integer overflow");
}

}  // namespace
