#include "root/fill.hpp"

#include <cstddef>
#include <cstring>

namespace root {
namespace {

// The clear of the whole buffer is nearly all of a frame's work, the 30-pixel rows of the squares
// most of the rest. A colour of four equal bytes (the white background) is a byte fill, which the
// C library does with the machine's widest stores. Any other colour goes out in 16-byte stores
// (memcpy of a 16-byte pattern is how portable C++ asks for them): long runs aligned first, and
// the last four pixels stored once more, overlapping, instead of a scalar tail loop. Rewriting a
// pixel with the same value in the same call changes nothing that anyone can see.
inline void fillPixels(std::uint32_t* first, std::size_t count, std::uint32_t color) noexcept {
  const std::uint32_t low_byte = color & 0xFFu;
  if (color == low_byte * 0x01010101u) {
    std::memset(first, static_cast<int>(low_byte), count * sizeof(std::uint32_t));
    return;
  }
  std::uint32_t* const last = first + count;
  if (count < 4) {
    while (first != last) *first++ = color;
    return;
  }
  const std::uint32_t quad[4] = {color, color, color, color};
  if (count >= 64) {
    std::memcpy(first, quad, sizeof quad);
    first = reinterpret_cast<std::uint32_t*>((reinterpret_cast<std::uintptr_t>(first) + 16) &
                                             ~std::uintptr_t{15});
  }
  while (last - first >= 16) {
    std::memcpy(first, quad, sizeof quad);
    std::memcpy(first + 4, quad, sizeof quad);
    std::memcpy(first + 8, quad, sizeof quad);
    std::memcpy(first + 12, quad, sizeof quad);
    first += 16;
  }
  if (last - first > 8) {
    std::memcpy(first, quad, sizeof quad);
    std::memcpy(first + 4, quad, sizeof quad);
    first += 8;
  }
  if (last - first > 4) std::memcpy(first, quad, sizeof quad);
  std::memcpy(last - 4, quad, sizeof quad);
}

}  // namespace

namespace detail {

void fillRows(std::uint32_t* first, std::size_t pitch, std::size_t rows, std::size_t run,
              std::uint32_t color) noexcept {
  if (run == pitch) {
    fillPixels(first, run * rows, color);  // whole rows lie back to back: one run
    return;
  }
  for (std::size_t i = 0; i < rows; ++i) fillPixels(first + i * pitch, run, color);
}

}  // namespace detail
}  // namespace root
