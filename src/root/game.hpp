// The game layer's own types, private to src/root (and its tests): the platform layer never
// includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>

#include "check/check.hpp"
#include "root/root.hpp"

namespace root {

// Pitch of the board's grid and of the brick's grid, in pixels.
inline constexpr std::int32_t TILE_SIZE = 32;

// Scene positions are 32-bit floats; each operation rounds once (IEEE, nearest, ties to even).
struct V2 {
  float x;
  float y;

  constexpr V2 add(V2 other) const noexcept { return {x + other.x, y + other.y}; }
  constexpr V2 sub(V2 other) const noexcept { return {x - other.x, y - other.y}; }
};

struct Camera {
  V2 pos;     // added to every scene position to give the buffer position
  V2 offset;  // half the buffer's size at the first call
};

struct Brick {
  V2 pos;
  std::uint32_t tiles[4][4];  // [row][column]; a cell is drawn when it holds exactly 1
};

// Lives in place at the start of AppMemory::permanent_storage; zero-filled storage is the
// initial state.
struct State {
  std::int32_t frame_count;
  V2 mouse_pos;
  Camera camera;
};

static_assert(std::is_trivial_v<State> && std::is_standard_layout_v<State>);
// The platform layer promises only 4-byte alignment of the storage.
static_assert(alignof(State) <= 4);

// The state at the start of `permanent_storage`. Storage shorter than a State or misaligned
// for it is a programming error.
State& stateFrom(std::span<std::byte> permanent_storage) noexcept;

struct Pixel {
  std::int32_t x;
  std::int32_t y;
};

// Top-left pixel of a square whose scene position is `origin` + `local`, seen through a camera
// at `camera`: origin and local offset added first, the camera second (far from the origin the
// grouping decides the pixel), then truncated toward zero. Empty when either coordinate does not
// fit a signed 32-bit integer, NaN and infinities included: such a square lies outside every
// buffer.
constexpr std::optional<Pixel> squareOrigin(V2 origin, V2 local, V2 camera) noexcept {
  const V2 camera_pos = origin.add(local).add(camera);
  const std::optional<std::int32_t> x = check::truncate<std::int32_t>(camera_pos.x);
  const std::optional<std::int32_t> y = check::truncate<std::int32_t>(camera_pos.y);
  if (!x || !y) return std::nullopt;
  return Pixel{*x, *y};
}

// One more completed call. Saturates at the largest value, reached only after years of frames:
// the count never turns negative, so it stays a true lower bound of the calls made.
constexpr std::int32_t nextFrameCount(std::int32_t frame_count) noexcept {
  return frame_count == std::numeric_limits<std::int32_t>::max() ? frame_count : frame_count + 1;
}

}  // namespace root
