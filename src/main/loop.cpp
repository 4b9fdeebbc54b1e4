#include "main/loop.hpp"

#include <time.h>
#include <wayland-client.h>

#include <cerrno>

#include "check/check.hpp"
#include "main/log.hpp"
#include "main/shm.hpp"
#include "root/root.hpp"

namespace frameloop {

PollFailure classifyPollError(int error) noexcept {
  switch (error) {
    case EINTR:
      return PollFailure::Interrupted;
    case ENOMEM:
      return PollFailure::SystemResources;
    case EFAULT:
    case EINVAL:
      return PollFailure::ProgrammingError;
    default:
      return PollFailure::Unexpected;
  }
}

DrainResult drainEvents(wl_display* display, pollfd& fd, WaylandState& wl_state) noexcept {
  while (true) {
    fd.revents = 0;
    const int cont = ::poll(&fd, 1, 0);
    if (cont < 0) {
      switch (classifyPollError(errno)) {
        case PollFailure::Interrupted:
          continue;
        case PollFailure::SystemResources:
          wlog::logMessage("Poll error: SystemResources: Kernel has no space for table allocations.\n");
          return DrainResult::PollFailed;
        case PollFailure::Unexpected:
          wlog::logMessage("Poll error: Unexpected.\n");
          return DrainResult::PollFailed;
        case PollFailure::ProgrammingError:
          check::fail("poll of the display socket rejected its arguments");
      }
    }
    if (cont == 0) {
      // A connection in its error state whose socket stays open and silent (a compositor that
      // keeps a failed client, a descriptor the library could not duplicate) is never readable
      // again, so no dispatch would ever fail on it: stop as a failed dispatch does.
      if (wl_display_get_error(display) != 0) {
        const int ret = wl_display_dispatch_pending(display);
        wlog::logMessage("Dispatch error {d}.\n", ret);
        wl_state.running = false;
      }
      return DrainResult::Drained;
    }
    // A hang-up or error without data would be reported again at once by every further poll:
    // the connection is finished, as after a failed dispatch.
    if ((fd.revents & POLLIN) == 0) {
      wl_state.running = false;
      return DrainResult::Drained;
    }
    const int ret = wl_display_dispatch(display);
    if (ret < 0) {
      wlog::logMessage("Dispatch error {d}.\n", ret);
      wl_state.running = false;
      return DrainResult::Drained;
    }
  }
}

void sleepFor(std::uint64_t nanoseconds) noexcept {
  check::require(nanoseconds < 1'000'000'000, "a sleep of a second or more");
  timespec request{.tv_sec = 0, .tv_nsec = static_cast<long>(nanoseconds)};
  timespec remaining{};
  while (::nanosleep(&request, &remaining) != 0) {
    check::require(errno == EINTR, "nanosleep refused its request");
    request = remaining;
  }
}

int runFrameLoop(wl_display* display, std::span<pollfd, 1> fds, wl_surface* wl_surface, WaylandState& wl_state,
                 root::platform::AppMemory& app_memory, frameclock::FrameClock& timer,
                 std::uint64_t frame_target_time_ns) noexcept {
  FrameBuffer frame_buffer;  // the pool, mapping and buffer of the last resize
  FrameBuffer replaced;      // what the last resize replaced, released once its successor is committed
  while (wl_state.running) {
    if (drainEvents(display, fds[0], wl_state) == DrainResult::PollFailed) return 0;
    if (wl_state.resize && !resizeFrameBuffer(wl_state, frame_buffer, replaced)) return 0;

    const std::uint64_t render_start_time = timer.read();
    // Described by the size the buffer was made for, which lags the window size between a
    // toplevel configure and the resize that follows its xdg_surface.configure.
    const root::platform::OffscreenBuffer app_offscreen_buffer{
        .width = frame_buffer.width,
        .height = frame_buffer.height,
        .stride = check::mul(frame_buffer.width, std::int32_t{4}),
        .data = frame_buffer.data,
    };
    root::updateAndRender(&app_memory, app_offscreen_buffer, wl_state.app_input);
    const std::uint64_t render_end_time = timer.read();
    const std::uint64_t render_time = check::sub(render_end_time, render_start_time);
    const double render_time_ms = static_cast<double>(render_time) / 1'000'000.0;

    const FirstSleep first_sleep = firstSleep(render_time, frame_target_time_ns);
    if (first_sleep.missed) {
      wlog::logMessage("MISSED FRAME\n");
    } else {
      sleepFor(first_sleep.sleep_time);
    }

    wl_surface_attach(wl_surface, frame_buffer.buffer, 0, 0);
    wl_surface_damage_buffer(wl_surface, 0, 0, wl_state.window_width, wl_state.window_height);
    wl_surface_commit(wl_surface);
    // The new buffer is committed: the compositor no longer needs the one it replaced.
    releaseFrameBuffer(replaced);
    // A failure here is met by the next drain.
    wl_display_roundtrip(display);
    sleepFor(SECOND_SLEEP_NS);

    const std::uint64_t current = timer.lap();
    const double sleep_time_ms = static_cast<double>(first_sleep.sleep_time) / 1'000'000.0;
    wlog::logMessage("Render: {d}ms, Sleeping: {d}ms, Frame: {d}ms.\n", render_time_ms, sleep_time_ms,
                     current / std::uint64_t{1'000'000});
  }
  return 0;
}

}  // namespace frameloop
