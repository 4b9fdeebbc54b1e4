/*
 * Hands out zero-filled memory in whole pages straight from the kernel. Allocation and release
 * compute the mapping's length with the same rounding, so a block must be released with the byte
 * count it was requested with. allocateZeroed sits on top: it takes any memory resource, turns
 * std::bad_alloc into an error value and clears the block unless the resource's type already
 * promises zeros.
 */
#include "main/arena.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "check/check.hpp"

namespace mem {
namespace {

std::size_t pageSize() noexcept {
  const long size = ::sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

// Whole pages covering `bytes`, or 0 when that count does not fit.
std::size_t pagesFor(std::size_t bytes) noexcept {
  const std::size_t page = pageSize();
  std::size_t rounded = 0;
  // Rounds up: with 4096-byte pages, 5000 + 4095 = 9095, which holds 2 whole pages, so 8192. If
  // the sum overflows, the 0 makes do_allocate throw.
  if (__builtin_add_overflow(bytes, page - 1, &rounded)) return 0;
  return rounded / page * page;
}

}  // namespace

void* PageArena::do_allocate(std::size_t bytes, std::size_t alignment) {
  // mmap refuses a length of zero, so an empty request takes one page; do_deallocate repeats the
  // substitution.
  const std::size_t length = pagesFor(bytes == 0 ? 1 : bytes);
  if (length == 0 || alignment > pageSize()) throw std::bad_alloc();
  void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return memory;
}

void PageArena::do_deallocate(void* pointer, std::size_t bytes, std::size_t) {
  check::require(::munmap(pointer, pagesFor(bytes == 0 ? 1 : bytes)) == 0,
                 "page arena released memory it did not allocate");
}

bool PageArena::do_is_equal(const std::pmr::memory_resource& other) const noexcept {
  return this == &other;
}

std::expected<std::span<std::byte>, std::errc> allocateZeroed(std::pmr::memory_resource& resource,
                                                              std::size_t bytes,
                                                              std::size_t alignment) noexcept {
  void* memory = nullptr;
  try {
    memory = resource.allocate(bytes, alignment);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::errc::not_enough_memory);
  }
  // Any other resource may hand out used memory, so the promise to the game layer is kept here.
  if (dynamic_cast<const ZeroedResource*>(&resource) == nullptr) std::memset(memory, 0, bytes);
  return std::span<std::byte>(static_cast<std::byte*>(memory), bytes);
}

}  // namespace mem
