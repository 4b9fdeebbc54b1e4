// The arena that holds the game's storage: anonymous page memory, taken once and kept until the
// process ends.
#pragma once

#include <cstddef>
#include <expected>
#include <memory_resource>
#include <span>
#include <system_error>

namespace mem {

// An arena over anonymous page memory: every allocation is its own mapping of whole
// pages, aligned to a page. Alignments above a page are refused (std::bad_alloc).
class PageArena final : public std::pmr::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void* pointer, std::size_t bytes, std::size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;
};

// `bytes` from `resource`, aligned to `alignment` and zero-filled, or the reason it failed.
std::expected<std::span<std::byte>, std::errc> allocateZeroed(std::pmr::memory_resource& resource,
                                                              std::size_t bytes,
                                                              std::size_t alignment) noexcept;

}  // namespace mem
