/*
 * Draws one frame per call from state kept in the caller's memory. A call views the permanent
 * storage as the State, centres the camera if the memory is not yet marked initialized, pans by
 * the mouse's movement, then paints background, board and brick in that order, so later squares
 * cover earlier ones. Camera and mouse position carry over, so a pan depends on the call before.
 */
#include "root/root.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "check/check.hpp"
#include "root/fill.hpp"
#include "root/game.hpp"

namespace root {

// No constructor runs: the bytes are taken as a State just as they are, which is how values last
// from call to call.
State& stateFrom(std::span<std::byte> permanent_storage) noexcept {
  check::require(permanent_storage.size() >= sizeof(State),
                 "permanent storage is smaller than the game state");
  check::require(reinterpret_cast<std::uintptr_t>(permanent_storage.data()) % alignof(State) == 0,
                 "permanent storage is not aligned for the game state");
  return *reinterpret_cast<State*>(permanent_storage.data());
}

void updateAndRender(platform::AppMemory* memory, platform::OffscreenBuffer buffer,
                     platform::AppInput input) noexcept {
  constexpr std::uint32_t background_color = 0xFFFFFFFF;
  constexpr std::uint32_t board_color = 0xFF000000;
  constexpr std::uint32_t brick_color = 0xFFFF0000;
  constexpr std::int32_t square_size = 30;
  constexpr std::int32_t brick_inset = 8;
  constexpr V2 board_pos{64.0f, 64.0f};
  // Pairs are {row, column}, like {i, j} in the board loop: {0, 6} leaves out the last square of
  // row 0.
  constexpr std::pair<std::int32_t, std::int32_t> missing_cells[] = {{0, 6}, {1, 6}, {6, 3},
                                                                     {6, 4}, {6, 5}, {6, 6}};
  constexpr Brick brick{
      .pos = {50.0f, 50.0f},
      .tiles = {{1, 1, 1, 1}, {1, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}},
  };

  check::require(memory != nullptr, "no game memory");
  State& state = stateFrom(memory->permanent_storage);

  if (!memory->initialized) {
    // An 800 x 600 buffer gives (400, 300); an odd size loses its half to the integer division.
    state.camera.offset = {static_cast<float>(buffer.width / 2), static_cast<float>(buffer.height / 2)};
    state.camera.pos = state.camera.pos.add(state.camera.offset);
    memory->initialized = true;
  }

  // Nearest float; a position beyond the float range becomes an infinity, which draws nothing.
  const V2 mouse_pos{static_cast<float>(input.mouse_x), static_cast<float>(input.mouse_y)};
  if (input.mouse_left_down) {
    // From (100, 100) to (110, 95) the camera moves by (10, -5).
    const V2 diff = mouse_pos.sub(state.mouse_pos);
    state.camera.pos = state.camera.pos.add(diff);
  }
  // Stored with the button up as well, so a new drag does not jump by the distance moved since the
  // last one.
  state.mouse_pos = mouse_pos;

  fillRect(buffer, 0, 0, buffer.width, buffer.height, background_color);

  for (std::int32_t i = 0; i < 7; ++i) {
    for (std::int32_t j = 0; j < 7; ++j) {
      if (std::ranges::find(missing_cells, std::pair{i, j}) != std::end(missing_cells)) continue;
      const V2 tile_pos{static_cast<float>(j * TILE_SIZE), static_cast<float>(TILE_SIZE * i)};
      if (const std::optional<Pixel> at = squareOrigin(board_pos, tile_pos, state.camera.pos))
        fillSquare(buffer, at->x, at->y, square_size, board_color);
    }
  }

  for (std::int32_t i = 0; i < 4; ++i) {
    const auto& row = brick.tiles[i];
    for (std::int32_t j = 0; j < 4; ++j) {
      const std::uint32_t tile = row[j];
      if (tile != 1) continue;
      const V2 pos{static_cast<float>(j * TILE_SIZE + brick_inset),
                   static_cast<float>(TILE_SIZE * i + brick_inset)};
      if (const std::optional<Pixel> at = squareOrigin(brick.pos, pos, state.camera.pos))
        fillSquare(buffer, at->x, at->y, square_size, brick_color);
    }
  }

  state.frame_count = nextFrameCount(state.frame_count);
}

}  // namespace root
