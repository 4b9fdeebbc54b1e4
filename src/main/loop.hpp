// The paced frame loop: per pass, drain the compositor's events, make a new frame buffer when a
// resize is pending, draw, sleep out the budget, present, round-trip, sleep again, and log the
// pass's timing.
#pragma once

#include <poll.h>

#include <cstdint>
#include <span>

#include "main/clock.hpp"
#include "main/state.hpp"

struct wl_display;
struct wl_surface;

namespace frameloop {

// Added after every round trip, missed frame or not.
inline constexpr std::uint64_t SECOND_SLEEP_NS = 32'000'000;

// The first sleep of a pass: what the drawing left of the budget, or none (a missed frame)
// when it took the whole budget or longer.
struct FirstSleep {
  std::uint64_t sleep_time;
  bool missed;
  friend constexpr bool operator==(FirstSleep, FirstSleep) = default;
};
constexpr FirstSleep firstSleep(std::uint64_t render_time, std::uint64_t frame_target_time_ns) noexcept {
  if (render_time < frame_target_time_ns) return {frame_target_time_ns - render_time, false};
  return {0, true};
}

// What a failed poll of the one descriptor on our own stack means.
enum class PollFailure {
  Interrupted,       // repeat the poll
  SystemResources,   // the kernel had no memory for its tables
  Unexpected,        // anything else the system may report
  ProgrammingError,  // a bad address or entry count: cannot arise from ordinary input
};
PollFailure classifyPollError(int error) noexcept;

enum class DrainResult { Drained, PollFailed };

// Polls `fd` without waiting and dispatches while it is readable. A failed dispatch, or a
// socket reported ready without being readable (hang-up, error), clears `running` and ends the
// drain. So does a display in its error state whose socket has nothing to read, with the line of
// a failed dispatch. A failed poll writes its line and returns PollFailed.
DrainResult drainEvents(wl_display* display, pollfd& fd, WaylandState& wl_state) noexcept;

// Sleeps at least `nanoseconds` (below one second); a signal does not shorten it.
void sleepFor(std::uint64_t nanoseconds) noexcept;

// Runs passes while `wl_state.running` is set and returns the exit status, 0. `wl_state` has
// `resize` set, so the first pass makes the first frame buffer. A failed round trip is not looked
// at: the next pass's drain meets the failed connection.
int runFrameLoop(wl_display* display, std::span<pollfd, 1> fds, wl_surface* wl_surface, WaylandState& wl_state,
                 root::platform::AppMemory& app_memory, frameclock::FrameClock& timer,
                 std::uint64_t frame_target_time_ns) noexcept;

}  // namespace frameloop
