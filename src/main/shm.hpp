// The shared-memory frame buffer: a POSIX shared-memory object of exactly the window's size in
// ARGB8888 pixels, mapped here, announced to the compositor as a pool, and one buffer over the
// whole pool. A resize makes all of it anew; the replaced one is released once the new buffer
// has been committed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <variant>

#include "main/state.hpp"

struct wl_shm_pool;
struct wl_buffer;

// One name for every object this program makes; it exists only between the open and the
// removal inside createShmFile.
inline constexpr char SHM_FILE_NAME[] = "/wl_shm-brindlework-plankor";

// The shared-memory object could not be created (for example, the name exists already).
struct ShmOpenError {
  friend constexpr bool operator==(ShmOpenError, ShmOpenError) noexcept = default;
};
// No pool can be made for the window size: a side not positive, or more than 2^31 - 1 bytes.
struct PoolSizeError {
  friend constexpr bool operator==(PoolSizeError, PoolSizeError) noexcept = default;
};
// The client library returned no pool.
struct PoolRequestError {
  friend constexpr bool operator==(PoolRequestError, PoolRequestError) noexcept = default;
};
// A failure of the frame buffer; a system call's failure is passed up as its errno.
using ShmError = std::variant<ShmOpenError, PoolSizeError, PoolRequestError, std::errc>;

struct MemoryPool {
  wl_shm_pool* pool;
  std::span<std::byte> data;  // the whole mapping
};

struct PoolGeometry {
  std::int32_t stride;     // width * 4
  std::int32_t pool_size;  // stride * height
};

// A proposed window size that a frame buffer can be made for: both sides positive and
// width * 4 * height bytes within a signed 32-bit count, which is how the pool size travels.
constexpr bool windowSizeUsable(std::int32_t width, std::int32_t height) {
  constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  if (width <= 0 || height <= 0) return false;
  const std::int64_t row = std::int64_t{width} * 4;  // below 2^33: the product below fits in 64 bits
  return row <= limit && row * height <= limit;
}

// The stride and size of a pool for a window of width x height, or nothing outside the limits.
std::optional<PoolGeometry> poolGeometry(std::int32_t width, std::int32_t height) noexcept;

// Creates the object exclusively with mode 0600, removes its name at once, sets its size to
// `pool_size` and reserves its pages. Returns the descriptor.
std::expected<int, ShmError> createShmFile(std::uint64_t pool_size) noexcept;

// A mapped object and a pool of the window size in `wl_state` (which needs the bound wl_shm).
// Reads only window_width, window_height and shared_memory.
std::expected<MemoryPool, ShmError> createSharedMemoryPool(WaylandState wl_state) noexcept;

// The pool, mapping and buffer of one resize and the size they were made for.
struct FrameBuffer {
  wl_shm_pool* pool = nullptr;
  std::span<std::byte> data;
  wl_buffer* buffer = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// The resize step, run when wl_state.resize is set. On success `current` holds the new buffer,
// `replaced` the one it replaced (to release after the new one is committed), and both resize
// flags are cleared. On failure it writes its line, clears `running` and returns false.
bool resizeFrameBuffer(WaylandState& wl_state, FrameBuffer& current, FrameBuffer& replaced) noexcept;

// Destroys the buffer and the pool and unmaps the mapping; `frame_buffer` is left empty.
void releaseFrameBuffer(FrameBuffer& frame_buffer) noexcept;
