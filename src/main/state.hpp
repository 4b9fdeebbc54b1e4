// The platform layer's one state record, and the pointer-frame accumulator it embeds.
#pragma once

#include <cstdint>
#include <memory_resource>

#include "root/root.hpp"

struct wl_compositor;
struct wl_seat;
struct wl_shm;
struct xdg_wm_base;

// Which pointer events arrived since the last frame event, in the protocol's event order.
struct WlPointerEventMask {
  std::uint16_t ENTER : 1 = false;
  std::uint16_t LEAVE : 1 = false;
  std::uint16_t MOTION : 1 = false;
  std::uint16_t BUTTON : 1 = false;
  std::uint16_t AXIS : 1 = false;
  std::uint16_t FRAME : 1 = false;
  std::uint16_t AXIS_SOURCE : 1 = false;
  std::uint16_t AXIS_STOP : 1 = false;
  std::uint16_t AXIS_DISCRETE : 1 = false;
  std::uint16_t AXIS_VALUE120 : 1 = false;
  std::uint16_t AXIS_RELATIVE_DIRECTION : 1 = false;
  std::uint16_t : 5;
};
static_assert(sizeof(WlPointerEventMask) == 2);

// The events of one pointer frame; later events overwrite earlier ones.
struct WlPointerEvent {
  WlPointerEventMask mask;
  std::uint32_t time;
  std::uint32_t serial;
  std::uint32_t button;
  std::uint32_t state;
  double axis_x;
  double axis_y;
  std::int32_t surface_x = 0;  // raw 24.8 fixed point
  std::int32_t surface_y = 0;
};

struct WaylandState {
  bool running = false;
  bool configured = false;
  wl_compositor* compositor = nullptr;
  wl_seat* seat = nullptr;
  wl_shm* shared_memory = nullptr;
  struct xdg_wm_base* xdg_wm_base = nullptr;  // elaborated: the field shares the type's name
  std::pmr::memory_resource* allocator = nullptr;
  bool resize = false;
  bool window_resized = false;
  std::int32_t window_width = 0;
  std::int32_t window_height = 0;
  WlPointerEvent pointer_event{};
  root::platform::AppInput app_input{.mouse_x = 0.0, .mouse_y = 0.0, .scroll_y = 0.0};
};

// The user data of every listener, viewed as the state record; a null or misaligned address is
// a programming error.
WaylandState& stateFrom(void* data) noexcept;
