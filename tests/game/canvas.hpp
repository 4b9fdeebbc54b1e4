// Test helpers of the game layer: a pixel buffer inside a larger allocation with guard pixels on
// both sides, and a plain reference painter to compare whole frames against.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "platform/platform.hpp"

namespace quenby_test {

inline constexpr std::uint32_t WHITE = 0xFFFFFFFF;
inline constexpr std::uint32_t BLACK = 0xFF000000;
inline constexpr std::uint32_t RED = 0xFFFF0000;
// Never drawn by the game: a pixel still holding it was not written.
inline constexpr std::uint32_t UNTOUCHED = 0x5A17C0DE;
inline constexpr std::uint32_t GUARD = 0xA5C3E1F7;

// width x height pixels (none when either is 0 or negative) between two runs of guard pixels.
class GuardedCanvas {
 public:
  static constexpr std::size_t guard_pixels = 256;

  GuardedCanvas(std::int32_t width, std::int32_t height, std::uint32_t fill = UNTOUCHED)
      : width_(width),
        height_(height),
        count_(width > 0 && height > 0 ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height)
                                       : 0),
        storage_(guard_pixels + count_ + guard_pixels, GUARD) {
    std::fill_n(storage_.begin() + guard_pixels, count_, fill);
  }

  platform::OffscreenBuffer buffer() {
    return {.width = width_,
            .height = height_,
            .stride = width_ * 4,
            .data = std::as_writable_bytes(std::span(storage_.data() + guard_pixels, count_))};
  }

  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }
  std::span<const std::uint32_t> pixels() const { return {storage_.data() + guard_pixels, count_}; }
  std::uint32_t at(std::int32_t column, std::int32_t row) const {
    return pixels()[static_cast<std::size_t>(row) * static_cast<std::size_t>(width_) +
                    static_cast<std::size_t>(column)];
  }

  testing::AssertionResult guardsIntact() const {
    for (std::size_t k = 0; k < guard_pixels; ++k) {
      if (storage_[k] != GUARD)
        return testing::AssertionFailure() << "guard pixel " << k << " before the buffer written";
      if (storage_[guard_pixels + count_ + k] != GUARD)
        return testing::AssertionFailure() << "guard pixel " << k << " after the buffer written";
    }
    return testing::AssertionSuccess();
  }

 private:
  std::int32_t width_;
  std::int32_t height_;
  std::size_t count_;
  std::vector<std::uint32_t> storage_;
};

// A square of the scene at its buffer position (64-bit, so far-off squares need no special case).
struct Square {
  std::int64_t x;
  std::int64_t y;
  std::int64_t side;
  std::uint32_t color;
};

// The frame as it should look: `background`, then each square in order, pixel by pixel.
inline std::vector<std::uint32_t> paint(std::int32_t width, std::int32_t height,
                                        std::span<const Square> squares, std::uint32_t background = WHITE) {
  const std::int64_t w = std::max(width, 0);
  const std::int64_t h = std::max(height, 0);
  std::vector<std::uint32_t> frame(static_cast<std::size_t>(w * h), background);
  for (const Square& s : squares) {
    for (std::int64_t r = std::max<std::int64_t>(s.y, 0); r < std::min(s.y + s.side, h); ++r)
      for (std::int64_t c = std::max<std::int64_t>(s.x, 0); c < std::min(s.x + s.side, w); ++c)
        frame[static_cast<std::size_t>(r * w + c)] = s.color;
  }
  return frame;
}

// Compares every pixel; reports how many differ and where the first few are.
inline testing::AssertionResult sameFrame(const GuardedCanvas& canvas,
                                          const std::vector<std::uint32_t>& want) {
  const std::span<const std::uint32_t> got = canvas.pixels();
  if (got.size() != want.size())
    return testing::AssertionFailure() << "frame has " << got.size() << " pixels, want " << want.size();
  std::size_t wrong = 0;
  std::string where;
  for (std::size_t k = 0; k < got.size(); ++k) {
    if (got[k] == want[k]) continue;
    if (++wrong <= 5) {
      char line[96];
      std::snprintf(line, sizeof line, "\n  (%zu, %zu): got 0x%08" PRIX32 ", want 0x%08" PRIX32,
                    k % static_cast<std::size_t>(canvas.width()),
                    k / static_cast<std::size_t>(canvas.width()), got[k], want[k]);
      where += line;
    }
  }
  if (wrong == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << wrong << " pixels differ" << where;
}

}  // namespace quenby_test
