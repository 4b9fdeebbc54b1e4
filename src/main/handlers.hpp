// The event handlers behind the tables of listeners.hpp, and the rules by which globals are
// bound and proposed window sizes accepted. Only the client library calls the handlers; they are
// declared here so that tests can reach the ones no compositor can trigger.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>

#include "main/listeners.hpp"

// The newest versions whose events the handler tables hold a slot for: wl_seat 9 (its pointer
// has eleven events), xdg_wm_base 7 (versions 6 and 7 add no events).
inline constexpr std::uint32_t kSeatVersionCovered = 9;
inline constexpr std::uint32_t kXdgWmBaseVersionCovered = 7;

// The version at which an announced global is bound: the announced one, but never above what
// the client library's description knows (`library_version`) nor what the tables cover, since
// the library treats an event it has no description for as a fatal protocol error.
constexpr std::uint32_t boundVersion(std::uint32_t announced, int library_version, std::uint32_t covered) {
  const std::uint32_t known = library_version > 0 ? static_cast<std::uint32_t>(library_version) : 1;
  return std::min({announced, known, covered});
}

// A proposed window size that a frame buffer can be made for: both sides positive and
// width * 4 * height bytes within a signed 32-bit count, which is how the pool size travels.
constexpr bool windowSizeUsable(std::int32_t width, std::int32_t height) {
  constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
  if (width <= 0 || height <= 0) return false;
  const std::int64_t row = std::int64_t{width} * 4;  // below 2^33: the product below fits in 64 bits
  return row <= limit && row * height <= limit;
}

// registry.cpp
void registry_handle_global(void* data, struct wl_registry* registry, std::uint32_t name, const char* interface,
                            std::uint32_t version) noexcept;
void registry_handle_global_remove(void* data, struct wl_registry* registry, std::uint32_t name) noexcept;
void wlSeatHandleCapabilities(void* data, struct wl_seat* wl_seat, std::uint32_t capabilities) noexcept;
void wlSeatHandleName(void* data, struct wl_seat* wl_seat, const char* name) noexcept;
void xdg_wm_base_handle_ping(void* data, struct xdg_wm_base* xdg_wm_base, std::uint32_t serial) noexcept;

// window.cpp
void xdg_surface_handle_configure(void* data, struct xdg_surface* xdg_surface, std::uint32_t serial) noexcept;
void xdg_toplevel_handle_configure(void* data, struct xdg_toplevel* xdg_toplevel, std::int32_t width,
                                   std::int32_t height, struct wl_array* names) noexcept;
void xdg_toplevel_handle_close(void* data, struct xdg_toplevel* xdg_toplevel) noexcept;
void xdg_toplevel_handle_configure_bounds(void* data, struct xdg_toplevel* toplevel, std::int32_t width,
                                          std::int32_t height) noexcept;
void xdg_toplevel_handle_wm_capabilities(void* data, struct xdg_toplevel* toplevel,
                                         struct wl_array* names) noexcept;

// pointer.cpp
void wlPointerHandleEnter(void* data, struct wl_pointer* wl_pointer, std::uint32_t serial,
                          struct wl_surface* surface, wl_fixed_t surface_x, wl_fixed_t surface_y) noexcept;
void wlPointerHandleLeave(void* data, struct wl_pointer* wl_pointer, std::uint32_t serial,
                          struct wl_surface* surface) noexcept;
void wlPointerHandleMotion(void* data, struct wl_pointer* wl_pointer, std::uint32_t time, wl_fixed_t surface_x,
                           wl_fixed_t surface_y) noexcept;
void wlPointerHandleButton(void* data, struct wl_pointer* wl_pointer, std::uint32_t serial, std::uint32_t time,
                           std::uint32_t button, std::uint32_t state) noexcept;
void wlPointerHandleAxis(void* data, struct wl_pointer* wl_pointer, std::uint32_t time, std::uint32_t axis,
                         wl_fixed_t value) noexcept;
void wlPointerHandleFrame(void* data, struct wl_pointer* wl_pointer) noexcept;
void wlPointerHandleAxisSource(void* data, struct wl_pointer* wl_pointer, std::uint32_t axis_source) noexcept;
void wlPointerHandleAxisStop(void* data, struct wl_pointer* wl_pointer, std::uint32_t time,
                             std::uint32_t axis) noexcept;
void wlPointerHandleAxisDiscrete(void* data, struct wl_pointer* wl_pointer, std::uint32_t axis,
                                 std::int32_t discrete) noexcept;
void wlPointerHandleAxisValue120(void* data, struct wl_pointer* wl_pointer, std::uint32_t axis,
                                 std::int32_t value120) noexcept;
void wlPointerHandleAxisRelativeDirection(void* data, struct wl_pointer* wl_pointer, std::uint32_t axis,
                                          std::uint32_t direction) noexcept;
