// Brindlework Quenby: start-up, read top to bottom, then the frame loop.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>

#include "check/check.hpp"
#include "main/arena.hpp"
#include "main/clock.hpp"
#include "main/listeners.hpp"
#include "main/log.hpp"
#include "main/loop.hpp"
#include "main/signals.hpp"
#include "main/state.hpp"
#include "root/root.hpp"

namespace {

// One end of a fresh pipe whose other end is closed, on `fd`, the lowest free number: the reading
// end for standard input, which reads nothing, else the writing end, on which every write fails
// (EPIPE; the log drops the line). pipe() takes `fd` and the next free number at once. -1 when no
// pipe can be made.
int deadPipeEnd(int fd) noexcept {
  int ends[2];
  if (::pipe(ends) != 0) return -1;
  if (fd == 0) {
    ::close(ends[1]);
    return ends[0];
  }
  // Onto the reading end, which that closes.
  const int moved = ::dup2(ends[1], ends[0]);
  ::close(ends[1]);
  if (moved < 0) ::close(ends[0]);
  return moved;
}

// A standard descriptor that the parent left closed would be handed to the next open: the
// display's socket on 2 would receive every log line. /dev/null takes its place instead, or,
// where there is none (an empty /dev, as in a bare container), a pipe's end that leads nowhere.
// An open takes the lowest free number, the one being filled while every lower one is open; once
// neither can be had, the rest stay as they are.
void openMissingStandardDescriptors() noexcept {
  for (const int fd : {0, 1, 2}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) opened = deadPipeEnd(fd);
    if (opened != fd) {
      if (opened >= 0) ::close(opened);
      return;
    }
  }
}

// Before main, before anything opens a descriptor: the standard descriptors exist, a write to a
// standard error whose reader has gone fails instead of ending the process, and a fatal signal
// leaves a diagnostic.
[[gnu::constructor]] void prepareProcess() noexcept {
  openMissingStandardDescriptors();
  signals::installSignalHandlers();
}

// The frame loop needs buffer damage (wl_compositor 4) and pointer frames (wl_seat 5); a global
// bound below that would fail later, at the first present or by never panning.
constexpr std::uint32_t MIN_COMPOSITOR_VERSION = 4;
constexpr std::uint32_t MIN_SEAT_VERSION = 5;

bool globalsUsable(const WaylandState& wl_state) noexcept {
  return wl_state.compositor != nullptr && wl_compositor_get_version(wl_state.compositor) >= MIN_COMPOSITOR_VERSION &&
         wl_state.shared_memory != nullptr && wl_state.seat != nullptr &&
         wl_seat_get_version(wl_state.seat) >= MIN_SEAT_VERSION;
}

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    wlog::logMessage("Error connecting to wayland display.\n");
    return 1;
  }
  const int wl_fd = wl_display_get_fd(display);
  wlog::logMessage("[Wayland] Connection established.\n");

  WaylandState wl_state{};
  // Set before any handler can run, and by nothing later: a close during start-up clears it and
  // so ends the run at the loop's first test. No handler reads it.
  wl_state.running = true;
  wl_registry* registry = wl_display_get_registry(display);
  if (registry == nullptr) {
    wlog::logMessage("Error getting registry.\n");
    return 1;
  }
  wl_registry_add_listener(registry, &registry_listener, &wl_state);
  wl_display_roundtrip(display);

  if (!globalsUsable(wl_state)) {
    wlog::logMessage("ERROR: Wayland compositor, seat, or shm not bound.\n");
    return 1;
  }

  struct wl_surface* wl_surface = wl_compositor_create_surface(wl_state.compositor);
  if (wl_surface == nullptr) {
    wlog::logMessage("ERROR: Could not create surface.\n");
    return 1;
  }
  // Without a window-manager base there is nothing to ask for an xdg surface.
  struct xdg_surface* xdg_surface =
      wl_state.xdg_wm_base != nullptr ? xdg_wm_base_get_xdg_surface(wl_state.xdg_wm_base, wl_surface) : nullptr;
  if (xdg_surface == nullptr) {
    wlog::logMessage("ERROR: Could not create xdg surface.\n");
    return 1;
  }
  xdg_surface_add_listener(xdg_surface, &xdg_surface_listener, &wl_state);
  struct xdg_toplevel* xdg_toplevel = xdg_surface_get_toplevel(xdg_surface);
  if (xdg_toplevel == nullptr) {
    wlog::logMessage("ERROR: Could not get xdg toplevel\n");
    return 1;
  }
  xdg_toplevel_add_listener(xdg_toplevel, &xdg_toplevel_listener, &wl_state);
  xdg_toplevel_set_title(xdg_toplevel, "Brindlework Quenby");
  wl_surface_commit(wl_surface);

  // The first configure; a broken connection only ends the wait, and the loop meets it.
  while (wl_display_dispatch(display) != -1 && !wl_state.configured) {
  }
  wl_display_roundtrip(display);
  wl_surface_commit(wl_surface);
  // "commited" stays misspelt: readers of the log match this exact text.
  wlog::logMessage("[Wayland] Surface commited.\n");

  // The window starts at 800 x 600 whatever the first configure proposed.
  wl_state.resize = true;
  wl_state.window_width = 800;
  wl_state.window_height = 600;

  // 30 frames a second, cut to whole milliseconds: 33,000,000 ns, not 33,333,333.
  const double monitor_update_hz = 30.0;
  const double game_update_hz = monitor_update_hz;
  const double frame_target_time_s = 1.0 / game_update_hz;
  const double frame_target_time_ms = frame_target_time_s * 1000.0;
  const std::uint64_t frame_target_time_ns =
      check::mul(check::truncateChecked<std::uint64_t>(frame_target_time_ms), std::uint64_t{1'000'000});

  mem::PageArena arena;
  std::pmr::memory_resource* allocator = &arena;
  wl_state.allocator = allocator;
  const auto app_permanent_storage =
      mem::allocateZeroed(*allocator, root::platform::megaBytes(8), alignof(std::max_align_t));
  if (!app_permanent_storage) {
    wlog::logMessage("[Wayland] ERROR: OOM!\n");
    return 1;
  }
  root::platform::AppMemory app_memory{.initialized = false, .permanent_storage = *app_permanent_storage};

  std::optional<frameclock::FrameClock> timer = frameclock::FrameClock::start();
  if (!timer) {
    wlog::logMessage("[Wayland] ERROR: timer not supported.\n");
    return 1;
  }

  pollfd fds[1] = {{.fd = wl_fd, .events = POLLIN, .revents = 0}};
  return frameloop::runFrameLoop(display, fds, wl_surface, wl_state, app_memory, *timer, frame_target_time_ns);
}
