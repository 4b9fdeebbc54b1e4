// The event handlers behind the tables of listeners.hpp. Only the client library calls them;
// they are declared here so that tests can reach the ones no compositor can trigger.
#pragma once

#include <cstdint>

#include "main/listeners.hpp"

// registry.cpp
void registry_handle_global(void* data, struct wl_registry* registry, std::uint32_t name, const char* interface,
                            std::uint32_t version) noexcept;
// The name is the number the registry gave the global when announcing it, not its interface. Like
// the others here, the handler is noexcept because its caller is a C library, which an exception
// must not unwind through.
void registry_handle_global_remove(void* data, struct wl_registry* registry, std::uint32_t name) noexcept;
// The capabilities are a bit mask and can arrive again when a device is added or removed.
void wlSeatHandleCapabilities(void* data, struct wl_seat* wl_seat, std::uint32_t capabilities) noexcept;
void wlSeatHandleName(void* data, struct wl_seat* wl_seat, const char* name) noexcept;
// The serial must go back in the pong; a client that does not answer may be treated as
// unresponsive.
void xdg_wm_base_handle_ping(void* data, struct xdg_wm_base* xdg_wm_base, std::uint32_t serial) noexcept;

// window.cpp
void xdg_surface_handle_configure(void* data, struct xdg_surface* xdg_surface, std::uint32_t serial) noexcept;
// A width or height of zero leaves that dimension to the client. The values belong to the
// configure sequence that the next xdg_surface configure completes.
void xdg_toplevel_handle_configure(void* data, struct xdg_toplevel* xdg_toplevel, std::int32_t width,
                                   std::int32_t height, struct wl_array* names) noexcept;
// A request from the user or compositor; the window stays until the client destroys it.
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
// Coordinates are relative to the surface, in 24.8 fixed point: a raw 384 is 1.5.
void wlPointerHandleMotion(void* data, struct wl_pointer* wl_pointer, std::uint32_t time, wl_fixed_t surface_x,
                           wl_fixed_t surface_y) noexcept;
void wlPointerHandleButton(void* data, struct wl_pointer* wl_pointer, std::uint32_t serial, std::uint32_t time,
                           std::uint32_t button, std::uint32_t state) noexcept;
void wlPointerHandleAxis(void* data, struct wl_pointer* wl_pointer, std::uint32_t time, std::uint32_t axis,
                         wl_fixed_t value) noexcept;
// Ends a group of pointer events that belong together, such as both axes of a diagonal scroll.
void wlPointerHandleFrame(void* data, struct wl_pointer* wl_pointer) noexcept;
void wlPointerHandleAxisSource(void* data, struct wl_pointer* wl_pointer, std::uint32_t axis_source) noexcept;
void wlPointerHandleAxisStop(void* data, struct wl_pointer* wl_pointer, std::uint32_t time,
                             std::uint32_t axis) noexcept;
void wlPointerHandleAxisDiscrete(void* data, struct wl_pointer* wl_pointer, std::uint32_t axis,
                                 std::int32_t discrete) noexcept;
// One wheel step is 120, so 240 is two steps and 60 is half of one.
void wlPointerHandleAxisValue120(void* data, struct wl_pointer* wl_pointer, std::uint32_t axis,
                                 std::int32_t value120) noexcept;
void wlPointerHandleAxisRelativeDirection(void* data, struct wl_pointer* wl_pointer, std::uint32_t axis,
                                          std::uint32_t direction) noexcept;
