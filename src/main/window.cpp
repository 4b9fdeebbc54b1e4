// The window's configure exchange and close request.
#include "main/handlers.hpp"
#include "main/log.hpp"
#include "main/shm.hpp"
#include "main/state.hpp"

void xdg_surface_handle_configure(void* data, struct xdg_surface* xdg_surface, std::uint32_t serial) noexcept {
  WaylandState& wl_state = stateFrom(data);
  // Acknowledged before anything else, so the ack precedes the commit of a buffer of the new size.
  xdg_surface_ack_configure(xdg_surface, serial);
  if (wl_state.window_resized) wl_state.resize = true;
  wl_state.configured = true;
}

void xdg_toplevel_handle_configure(void* data, struct xdg_toplevel*, std::int32_t width, std::int32_t height,
                                   wl_array*) noexcept {
  WaylandState& wl_state = stateFrom(data);
  // A zero leaves the size to us: keep the current one. A negative size, or one too large for a
  // pool, is treated the same way rather than stopping the program in the resize step.
  if (width == 0 || height == 0) return;
  if (!windowSizeUsable(width, height)) return;
  wlog::logMessage("[Wayland] xdg toplevel configure: w = {d}, h = {d}.\n", width, height);
  wl_state.window_width = width;
  wl_state.window_height = height;
  wl_state.window_resized = true;
}

void xdg_toplevel_handle_close(void* data, struct xdg_toplevel*) noexcept {
  WaylandState& wl_state = stateFrom(data);
  wlog::logMessage("Close.\n");
  wl_state.running = false;
}

void xdg_toplevel_handle_configure_bounds(void*, struct xdg_toplevel*, std::int32_t width,
                                          std::int32_t height) noexcept {
  wlog::logMessage("[Wayland] xdg toplevel configure bounds: w = {d}, h = {d}.\n", width, height);
}

void xdg_toplevel_handle_wm_capabilities(void*, struct xdg_toplevel*, wl_array*) noexcept {
  wlog::logMessage("[Wayland] xdg toplevel wm capabilities.\n");
}

const struct xdg_surface_listener xdg_surface_listener = {
    .configure = xdg_surface_handle_configure,
};

const struct xdg_toplevel_listener xdg_toplevel_listener = {
    .configure = xdg_toplevel_handle_configure,
    .close = xdg_toplevel_handle_close,
    .configure_bounds = xdg_toplevel_handle_configure_bounds,
    .wm_capabilities = xdg_toplevel_handle_wm_capabilities,
};
