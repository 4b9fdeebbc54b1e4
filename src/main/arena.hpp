// The arena that holds the game's storage: anonymous page memory, taken once and kept until the
// process ends.
#pragma once

#include <cstddef>
#include <expected>
#include <memory_resource>
#include <span>
#include <system_error>

namespace mem {

// A resource whose every allocation is fresh memory that reads as zero. allocateZeroed relies on
// it instead of writing the zeros itself, which for page memory would make every page resident.
class ZeroedResource : public std::pmr::memory_resource {};

// An arena over anonymous page memory: every allocation is its own mapping of whole
// pages, aligned to a page, which the kernel hands over zero-filled and not yet resident.
// Alignments above a page are refused (std::bad_alloc).
class PageArena final : public ZeroedResource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;
};

// `bytes` from `resource`, aligned to `alignment` and zero-filled, or the reason it failed. The
// zeros are written only when `resource` is not a ZeroedResource.
std::expected<std::span<std::byte>, std::errc> allocateZeroed(std::pmr::memory_resource& resource,
                                                              std::size_t bytes,
                                                              std::size_t alignment) noexcept;

}  // namespace mem
