// The game layer's only drawing primitive: solid rectangles, clipped to the buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "check/check.hpp"
#include "platform/platform.hpp"

namespace root {

namespace detail {
// Fills `rows` runs of `run` pixels from `first` on, each run `pitch` pixels after the one before.
void fillRows(std::uint32_t* first, std::size_t pitch, std::size_t rows, std::size_t run,
              std::uint32_t color) noexcept;
}  // namespace detail

// Fills columns x .. x + width - 1 of rows y .. y + height - 1 with `color` (stored as is, no
// blending). Any position and extent is valid: what lies outside the buffer is not drawn.
// A buffer whose span breaks the OffscreenBuffer invariants is a programming error.
// Inline, so that a call per square costs no copy of the buffer descriptor through memory.
inline void fillRect(platform::OffscreenBuffer buffer, std::int32_t x, std::int32_t y, std::int32_t width,
                     std::int32_t height, std::uint32_t color) noexcept {
  check::require(buffer.data.size() % sizeof(std::uint32_t) == 0, "pixel span length is not a multiple of 4");
  check::require(buffer.data.empty() ||
                     reinterpret_cast<std::uintptr_t>(buffer.data.data()) % alignof(std::uint32_t) == 0,
                 "pixel span is not aligned for 32-bit pixels");
  const std::size_t pixel_count = buffer.data.size() / sizeof(std::uint32_t);

  // In 64 bits no end can overflow, whatever the position and extent.
  const std::int64_t start_x = std::max<std::int64_t>(x, 0);
  const std::int64_t end_x = std::min<std::int64_t>(std::int64_t{x} + width, buffer.width);
  const std::int64_t start_y = std::max<std::int64_t>(y, 0);
  const std::int64_t end_y = std::min<std::int64_t>(std::int64_t{y} + height, buffer.height);
  if (start_x >= end_x || start_y >= end_y) return;

  // Indices grow from row to row and within a row, so the last one bounds them all.
  const std::int64_t pitch = buffer.width;
  const std::int64_t last_idx = (end_y - 1) * pitch + (end_x - 1);
  check::require(static_cast<std::uint64_t>(last_idx) < pixel_count, "pixel index out of bounds");

  auto* const pixels = reinterpret_cast<std::uint32_t*>(buffer.data.data());
  detail::fillRows(pixels + (start_y * pitch + start_x), static_cast<std::size_t>(pitch),
                   static_cast<std::size_t>(end_y - start_y), static_cast<std::size_t>(end_x - start_x),
                   color);
}

inline void fillSquare(platform::OffscreenBuffer buffer, std::int32_t x, std::int32_t y, std::int32_t size,
                       std::uint32_t color) noexcept {
  fillRect(buffer, x, y, size, size, color);
}

}  // namespace root
