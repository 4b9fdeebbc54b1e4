// The constant handler tables of the platform layer, one per protocol interface. Each holds a
// handler in every slot, in the protocol's event order, and carries the WaylandState's address
// as user data.
#pragma once

#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

extern const struct wl_registry_listener registry_listener;
extern const struct wl_seat_listener wl_seat_listener;
extern const struct xdg_wm_base_listener xdg_wm_base_listener;
extern const struct xdg_surface_listener xdg_surface_listener;
extern const struct xdg_toplevel_listener xdg_toplevel_listener;
extern const struct wl_pointer_listener wl_pointer_listener;
