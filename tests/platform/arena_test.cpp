// The arena that holds the game's storage: page memory, zero-filled when handed over whatever
// the resource gave, not made resident by the handing over, aligned, and a failure reported as a
// value.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <new>
#include <vector>

#include "main/arena.hpp"
#include "platform/platform.hpp"

namespace {

// Hands out memory that is anything but zero, as a reused arena would.
class DirtyResource final : public std::pmr::memory_resource {
 public:
  explicit DirtyResource(std::size_t size) : storage_(size + 64, std::byte{0xA5}) {}

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    void* start = storage_.data();
    std::size_t space = storage_.size();
    if (std::align(alignment, bytes, start, space) == nullptr) throw std::bad_alloc();
    return start;
  }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  std::vector<std::byte> storage_;
};

class ExhaustedResource final : public std::pmr::memory_resource {
  void* do_allocate(std::size_t, std::size_t) override { throw std::bad_alloc(); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

bool allZero(std::span<const std::byte> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::byte b) { return b == std::byte{0}; });
}

// How many pages of `bytes` (page-aligned) are resident, by mincore(2).
std::size_t residentPages(std::span<const std::byte> bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((bytes.size() + page - 1) / page);
  if (::mincore(const_cast<std::byte*>(bytes.data()), bytes.size(), pages.data()) != 0) {
    ADD_FAILURE() << "mincore: " << std::strerror(errno);
    return pages.size();
  }
  return static_cast<std::size_t>(std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return (p & 1) != 0; }));
}

TEST(PageArena, GivesTheGameItsEightMebibytesZeroedAndPageAligned) {
  mem::PageArena arena;
  const auto storage = mem::allocateZeroed(arena, platform::megaBytes(8), alignof(std::max_align_t));
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(storage->size(), 8'388'608u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(storage->data()) % static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
  // Fresh anonymous pages are zero without a write; filling them would make all 2,048 resident.
  EXPECT_EQ(residentPages(*storage), 0u);
  EXPECT_TRUE(allZero(*storage));
  // Writable to its last byte.
  storage->back() = std::byte{7};
  EXPECT_EQ(storage->back(), std::byte{7});
  arena.deallocate(storage->data(), storage->size(), alignof(std::max_align_t));
}

TEST(PageArena, ZeroFillsWhatAResourceHandsOutDirty) {
  DirtyResource dirty(4096);
  const auto storage = mem::allocateZeroed(dirty, 4000, 4);
  ASSERT_TRUE(storage.has_value());
  EXPECT_EQ(storage->size(), 4000u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(storage->data()) % 4, 0u);
  EXPECT_TRUE(allZero(*storage));
}

// The page arena itself, or a resource that has nothing left to hand out.
enum class Source { Pages, Exhausted };

struct FailureCase {
  Source source;
  std::size_t bytes;
  std::size_t alignment;
};

class PageArenaRefuses : public testing::TestWithParam<FailureCase> {};

// Reported as a value that start-up turns into its OOM line, never thrown past it.
TEST_P(PageArenaRefuses, WithNotEnoughMemory) {
  mem::PageArena arena;
  ExhaustedResource exhausted;
  std::pmr::memory_resource& resource =
      GetParam().source == Source::Pages ? static_cast<std::pmr::memory_resource&>(arena) : exhausted;
  const auto storage = mem::allocateZeroed(resource, GetParam().bytes, GetParam().alignment);
  ASSERT_FALSE(storage.has_value());
  EXPECT_EQ(storage.error(), std::errc::not_enough_memory);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PageArenaRefuses,
    testing::Values(FailureCase{Source::Pages, std::size_t{1} << 62, 16},     // more than any address space
                    FailureCase{Source::Pages, ~std::size_t{0} - 100, 16},     // rounds up past the top
                    FailureCase{Source::Pages, 4096, std::size_t{1} << 20},    // beyond page alignment
                    FailureCase{Source::Exhausted, 64, 8}));                   // the resource throws

// What one arena hands out is given back to it alone: a container moved onto another arena copies
// its elements into memory of that arena instead of taking over the first arena's block.
TEST(PageArena, AContainerMovedToAnotherArenaCopiesItsElements) {
  mem::PageArena one, two;
  std::pmr::vector<int> from({1, 2, 3}, &one);
  const int* block = from.data();
  std::pmr::vector<int> onto(&two);
  onto = std::move(from);
  EXPECT_NE(onto.data(), block) << "the second arena took over a block of the first";
  EXPECT_EQ(onto.get_allocator().resource(), &two);
  EXPECT_EQ(std::vector<int>(onto.begin(), onto.end()), (std::vector<int>{1, 2, 3}));
  // A resource can always give back to itself what it handed out.
  EXPECT_TRUE(one.is_equal(one));
}

}  // namespace
