// The compositor's globals, the seat and the window-manager base's ping.
#include <cstring>

#include "main/handlers.hpp"
#include "main/log.hpp"
#include "main/state.hpp"
#include "main/versions.hpp"

namespace {

// Logs the announcement and binds it; the line shows the announced version, the bind may be lower.
// `known` is the newest version whose events the client library can decode.
template <typename Proxy>
Proxy* bindGlobal(wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version,
                  const wl_interface& description, int known, std::uint32_t covered) {
  wlog::logMessage("[Wayland] Binding to interface {s} version {d}.\n", interface, version);
  return static_cast<Proxy*>(
      wl_registry_bind(registry, name, &description, boundVersion(version, known, covered)));
}

constexpr std::uint32_t ANY_VERSION = ~std::uint32_t{0};

// The generated description may be older than 7, but versions 6 and 7 add no events.
constexpr int XDG_WM_BASE_KNOWN = static_cast<int>(XDG_WM_BASE_VERSION_COVERED);

}  // namespace

void registry_handle_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                            std::uint32_t version) noexcept {
  WaylandState& wl_state = stateFrom(data);
  // A failed bind stores nothing, so an earlier object of the same interface stays.
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    if (auto* compositor =
            bindGlobal<wl_compositor>(registry, name, interface, version, wl_compositor_interface,
                                      wl_compositor_interface.version, ANY_VERSION))
      wl_state.compositor = compositor;
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    if (auto* shm = bindGlobal<wl_shm>(registry, name, interface, version, wl_shm_interface,
                                       wl_shm_interface.version, ANY_VERSION))
      wl_state.shared_memory = shm;
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0) {
    if (auto* seat = bindGlobal<wl_seat>(registry, name, interface, version, wl_seat_interface,
                                         wl_seat_interface.version, SEAT_VERSION_COVERED)) {
      wl_state.seat = seat;
      wl_seat_add_listener(wl_state.seat, &wl_seat_listener, &wl_state);
    }
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    if (auto* base = bindGlobal<struct xdg_wm_base>(registry, name, interface, version, xdg_wm_base_interface,
                                                    XDG_WM_BASE_KNOWN, XDG_WM_BASE_VERSION_COVERED)) {
      wl_state.xdg_wm_base = base;
      xdg_wm_base_add_listener(wl_state.xdg_wm_base, &xdg_wm_base_listener, &wl_state);
    }
  }
}

void registry_handle_global_remove(void*, wl_registry*, std::uint32_t) noexcept {}

const struct wl_registry_listener registry_listener = {
    .global = registry_handle_global,
    .global_remove = registry_handle_global_remove,
};

void wlSeatHandleCapabilities(void* data, wl_seat* wl_seat, std::uint32_t capabilities) noexcept {
  WaylandState& wl_state = stateFrom(data);
  if ((capabilities & WL_SEAT_CAPABILITY_POINTER) != 0) {
    wlog::logMessage("[Wayland] wl_seat: got pointer capability\n");
    // Asked of the seat that reported it; each report makes one more pointer, never released.
    wl_pointer* pointer = wl_seat_get_pointer(wl_seat);
    if (pointer != nullptr) wl_pointer_add_listener(pointer, &wl_pointer_listener, &wl_state);
  }
}

void wlSeatHandleName(void*, wl_seat*, const char* name) noexcept {
  wlog::logMessage("[Wayland] wl_seat name {s}\n", name);
}

const struct wl_seat_listener wl_seat_listener = {
    .capabilities = wlSeatHandleCapabilities,
    .name = wlSeatHandleName,
};

void xdg_wm_base_handle_ping(void*, struct xdg_wm_base* xdg_wm_base, std::uint32_t serial) noexcept {
  wlog::logMessage("[Wayland] Pong.\n");
  xdg_wm_base_pong(xdg_wm_base, serial);
}

const struct xdg_wm_base_listener xdg_wm_base_listener = {
    .ping = xdg_wm_base_handle_ping,
};
