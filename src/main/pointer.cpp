// Pointer input: the events of one pointer frame gather in WaylandState::pointer_event, and the
// frame event turns them into the game's AppInput.
#include <linux/input-event-codes.h>

#include "main/handlers.hpp"
#include "main/log.hpp"
#include "main/state.hpp"

// Only records: nothing here reaches app_input until wlPointerHandleFrame runs. `data` is the
// WaylandState that wlSeatHandleCapabilities passed when it added the listener.
void wlPointerHandleEnter(void* data, wl_pointer*, std::uint32_t serial, wl_surface*, wl_fixed_t surface_x,
                          wl_fixed_t surface_y) noexcept {
  WlPointerEvent& event = stateFrom(data).pointer_event;
  event.mask.ENTER = true;
  event.serial = serial;
  event.surface_x = surface_x;
  event.surface_y = surface_y;
}

// Leaves surface_x and surface_y alone, so a motion gathered in the same frame keeps its position.
void wlPointerHandleLeave(void* data, wl_pointer*, std::uint32_t serial, wl_surface*) noexcept {
  WlPointerEvent& event = stateFrom(data).pointer_event;
  event.mask.LEAVE = true;
  event.serial = serial;
}

// Writes the same position fields as an enter, so when one frame holds several of these events,
// the last one wins.
void wlPointerHandleMotion(void* data, wl_pointer*, std::uint32_t time, wl_fixed_t surface_x,
                           wl_fixed_t surface_y) noexcept {
  WlPointerEvent& event = stateFrom(data).pointer_event;
  event.mask.MOTION = true;
  event.time = time;
  event.surface_x = surface_x;
  event.surface_y = surface_y;
}

void wlPointerHandleButton(void* data, wl_pointer*, std::uint32_t serial, std::uint32_t time,
                           std::uint32_t button, std::uint32_t state) noexcept {
  WlPointerEvent& event = stateFrom(data).pointer_event;
  event.mask.BUTTON = true;
  event.time = time;
  event.serial = serial;
  event.button = button;
  event.state = state;
}

// Each event carries one axis. A diagonal scroll comes as two events, and each fills its own field
// without disturbing the other.
void wlPointerHandleAxis(void* data, wl_pointer*, std::uint32_t time, std::uint32_t axis,
                         wl_fixed_t value) noexcept {
  WlPointerEvent& event = stateFrom(data).pointer_event;
  event.mask.AXIS = true;
  event.time = time;
  if (axis == WL_POINTER_AXIS_HORIZONTAL_SCROLL) event.axis_x = wl_fixed_to_double(value);
  if (axis == WL_POINTER_AXIS_VERTICAL_SCROLL) event.axis_y = wl_fixed_to_double(value);
}

// Publishes the gathered events to app_input. The mask bits say which fields this frame filled, so
// each group is read only behind its own bit.
void wlPointerHandleFrame(void* data, wl_pointer*) noexcept {
  WaylandState& wl_state = stateFrom(data);
  const WlPointerEvent& event = wl_state.pointer_event;
  root::platform::AppInput& input = wl_state.app_input;

  if (event.mask.ENTER) input.mouse_present = true;
  if (event.mask.LEAVE) input.mouse_present = false;  // after the enter: a leave wins in either order

  if (event.mask.AXIS) {
    wlog::logMessage("[Wayland] Pointer frame axis: x = {d}, y = {d}\n", event.axis_x, event.axis_y);
    input.scroll_y = event.axis_y;
  } else {
    // A frame without axis events zeroes the scroll, so an earlier frame's amount does not last
    // beyond it.
    input.scroll_y = 0.0;
  }

  // The position of the frame's last enter or motion, but only a motion moves the game's pointer.
  if (event.mask.MOTION) {
    // wl_fixed_t counts 1/256ths of a surface unit: a raw 2624 becomes 10.25.
    input.mouse_x = wl_fixed_to_double(event.surface_x);
    input.mouse_y = wl_fixed_to_double(event.surface_y);
  }

  // mouse_left_down is a held state, not a click: it stays true over later frames until a release
  // arrives, and other buttons do not touch it.
  if (event.mask.BUTTON && event.button == BTN_LEFT) {
    if (event.state == WL_POINTER_BUTTON_STATE_PRESSED) {
      input.mouse_left_down = true;
    } else if (event.state == WL_POINTER_BUTTON_STATE_RELEASED) {
      input.mouse_left_down = false;
    }
  }

  // Must stay last: `event` refers to this same object, so an earlier reset would wipe what the
  // code above reads. Without it, old mask bits would replay in the next frame.
  wl_state.pointer_event = WlPointerEvent{};
}

// These events are ignored, yet each needs a function: libwayland aborts the process when an event
// arrives for a null listener slot.
void wlPointerHandleAxisSource(void*, wl_pointer*, std::uint32_t) noexcept {}
void wlPointerHandleAxisStop(void*, wl_pointer*, std::uint32_t, std::uint32_t) noexcept {}
void wlPointerHandleAxisDiscrete(void*, wl_pointer*, std::uint32_t, std::int32_t) noexcept {}
void wlPointerHandleAxisValue120(void*, wl_pointer*, std::uint32_t, std::int32_t) noexcept {}
void wlPointerHandleAxisRelativeDirection(void*, wl_pointer*, std::uint32_t, std::uint32_t) noexcept {}

// libwayland keeps the pointer to this table rather than a copy, so it must outlive every
// wl_pointer it is added to; static storage ensures that. Designated initializers must follow the
// struct's declaration order.
const struct wl_pointer_listener wl_pointer_listener = {
    .enter = wlPointerHandleEnter,
    .leave = wlPointerHandleLeave,
    .motion = wlPointerHandleMotion,
    .button = wlPointerHandleButton,
    .axis = wlPointerHandleAxis,
    .frame = wlPointerHandleFrame,
    .axis_source = wlPointerHandleAxisSource,
    .axis_stop = wlPointerHandleAxisStop,
    .axis_discrete = wlPointerHandleAxisDiscrete,
    .axis_value120 = wlPointerHandleAxisValue120,
// Client libraries before 1.23 describe wl_pointer without this event and have no slot for it.
#ifdef WL_POINTER_AXIS_RELATIVE_DIRECTION_SINCE_VERSION
    .axis_relative_direction = wlPointerHandleAxisRelativeDirection,
#endif
};
