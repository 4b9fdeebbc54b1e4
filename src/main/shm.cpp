#include "main/shm.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <string_view>

#include "check/check.hpp"
#include "main/log.hpp"

namespace {

// Every signal that could end the process between the open and the removal of the name, which
// would leave the name behind and make every later run fail. Faults stay deliverable.
sigset_t terminationSignals() noexcept {
  sigset_t signals;
  sigfillset(&signals);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&signals, fault);
  return signals;
}

std::errc lastError() noexcept { return static_cast<std::errc>(errno); }

}  // namespace

std::optional<PoolGeometry> poolGeometry(std::int32_t width, std::int32_t height) noexcept {
  if (!windowSizeUsable(width, height)) return std::nullopt;
  const std::int32_t stride = check::mul(width, std::int32_t{4});
  return PoolGeometry{.stride = stride, .pool_size = check::mul(stride, height)};
}

std::expected<int, ShmError> createShmFile(std::uint64_t pool_size) noexcept {
  // The name must never live across a call that can block: a log line written while it exists
  // could wait forever on a stalled standard error, with the signals that would end the process
  // held, and a SIGKILL then would leave the name behind. So the name goes right after the open,
  // and the line follows once the signals are deliverable again.
  const sigset_t blocked = terminationSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const int fd = ::shm_open(SHM_FILE_NAME, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) ::shm_unlink(SHM_FILE_NAME);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (fd < 0) {
    wlog::logMessage("Error creating shm file {s}\n", std::string_view(SHM_FILE_NAME));
    return std::unexpected(ShmOpenError{});
  }
  wlog::logMessage("[Wayland] Created shm file {s}\n", std::string_view(SHM_FILE_NAME));

  const auto size = check::narrow<off_t>(pool_size);
  int result;
  do {
    result = ::ftruncate(fd, size);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const std::errc error = lastError();
    ::close(fd);
    return std::unexpected(error);
  }
  wlog::logMessage("[Wayland] ftruncate shm to size {d}B\n", pool_size);
  // The size alone reserves nothing: on a full file system the first drawing would die of
  // SIGBUS. Reserving the pages now turns that into a failure reported here.
  if (size > 0) {
    do {
      result = ::posix_fallocate(fd, 0, size);
    } while (result == EINTR);
    if (result != 0) {
      ::close(fd);
      return std::unexpected(static_cast<std::errc>(result));
    }
  }
  return fd;
}

std::expected<MemoryPool, ShmError> createSharedMemoryPool(WaylandState wl_state) noexcept {
  const std::optional<PoolGeometry> geometry = poolGeometry(wl_state.window_width, wl_state.window_height);
  if (!geometry) return std::unexpected(PoolSizeError{});
  const auto pool_size = static_cast<std::uint64_t>(geometry->pool_size);

  const std::expected<int, ShmError> fd = createShmFile(pool_size);
  if (!fd) return std::unexpected(fd.error());

  void* mapping = ::mmap(nullptr, pool_size, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
  if (mapping == MAP_FAILED) {
    const std::errc error = lastError();
    ::close(*fd);
    return std::unexpected(error);
  }
  check::require(wl_state.shared_memory != nullptr, "frame buffer requested without a bound wl_shm");
  wl_shm_pool* pool = wl_shm_create_pool(wl_state.shared_memory, *fd, geometry->pool_size);
  // The request carries its own duplicate of the descriptor.
  ::close(*fd);
  if (pool == nullptr) {
    ::munmap(mapping, pool_size);
    return std::unexpected(PoolRequestError{});
  }
  return MemoryPool{.pool = pool, .data = {static_cast<std::byte*>(mapping), pool_size}};
}

bool resizeFrameBuffer(WaylandState& wl_state, FrameBuffer& current, FrameBuffer& replaced) noexcept {
  const std::int32_t width = wl_state.window_width;
  const std::int32_t height = wl_state.window_height;
  const std::expected<MemoryPool, ShmError> new_pool = createSharedMemoryPool(wl_state);
  if (!new_pool) {
    wlog::logMessage("[Wayland] Error creating memory pool!\n");
    wl_state.running = false;
    return false;
  }
  // "Reizing" stays misspelt: readers of the log match this exact text.
  wlog::logMessage("[Wayland] Reizing window to {d}x{d} = {d}B.\n", width, height,
                   static_cast<std::uint64_t>(new_pool->data.size()));

  // One resize per pass and a release after every present: whatever is still held here has
  // been superseded by a committed buffer already.
  releaseFrameBuffer(replaced);
  replaced = current;
  current = FrameBuffer{.pool = new_pool->pool, .data = new_pool->data};

  const std::int32_t stride = poolGeometry(width, height)->stride;
  wl_buffer* buffer = wl_shm_pool_create_buffer(current.pool, 0, width, height, stride, WL_SHM_FORMAT_ARGB8888);
  if (buffer == nullptr) {
    wlog::logMessage("[Wayland] Error creating buffer!\n");
    wl_state.running = false;
    return false;
  }
  current.buffer = buffer;
  current.width = width;
  current.height = height;
  wl_state.resize = false;
  wl_state.window_resized = false;
  return true;
}

void releaseFrameBuffer(FrameBuffer& frame_buffer) noexcept {
  if (frame_buffer.buffer != nullptr) wl_buffer_destroy(frame_buffer.buffer);
  if (frame_buffer.pool != nullptr) wl_shm_pool_destroy(frame_buffer.pool);
  if (!frame_buffer.data.empty()) {
    check::require(::munmap(frame_buffer.data.data(), frame_buffer.data.size()) == 0,
                   "frame buffer mapping could not be unmapped");
  }
  frame_buffer = FrameBuffer{};
}
