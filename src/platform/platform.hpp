// The whole contract between the Wayland platform layer and the game layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "check/check.hpp"

namespace platform {

// Pointer state for one frame, handed to the game layer by value.
// Only the flags have defaults: whoever creates the record sets the floats.
struct AppInput {
  bool mouse_present = false;
  bool mouse_left_down = false;
  double mouse_x;
  double mouse_y;
  double scroll_y;
};

// One frame's pixel memory: ARGB8888, little-endian, rows top to bottom without gaps.
// Invariants kept by whoever builds it: stride == width * 4, data.size() == stride * height,
// data aligned for 32-bit values.
struct OffscreenBuffer {
  std::int32_t width;
  std::int32_t height;
  std::int32_t stride;
  std::span<std::byte> data;
};

// The game layer's persistent memory. The creator sets initialized to false and hands over
// zero-filled storage aligned at least for 4-byte values.
struct AppMemory {
  bool initialized;
  std::span<std::byte> permanent_storage;
};

// The parameter counts kibibytes (or mebibytes) despite its name.
constexpr std::uint64_t kiloBytes(std::uint64_t bytes) { return check::mul(bytes, std::uint64_t{1024}); }
constexpr std::uint64_t megaBytes(std::uint64_t bytes) { return check::mul(kiloBytes(bytes), std::uint64_t{1024}); }

}  // namespace platform
