// One in-process client with the program's own handler tables, connected over a real socket to
// its own scripted server.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "main/handlers.hpp"
#include "main/listeners.hpp"
#include "main/state.hpp"
#include "peer/client.hpp"
#include "peer/peer.hpp"
#include "support/capture.hpp"

class Session {
 public:
  explicit Session(peer::Config config = {}) : server(std::move(config)), connection(server) {
    registry = wl_display_get_registry(connection.display());
    wl_registry_add_listener(registry, &registry_listener, &state);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  wl_display* display() const { return connection.display(); }

  // A round trip that delivers what the server sent; the requests its handlers make go out only
  // afterwards. sync() is a further round trip after which the server has recorded them.
  bool roundtrip() { return connection.roundtrip(); }
  bool deliver() { return roundtrip() && sync(); }
  bool sync() { return roundtrip(); }

  // The registry round trip, one for what the new objects send at once (a seat's capabilities
  // and name), and a sync for the requests that those make (get_pointer).
  bool start() { return roundtrip() && roundtrip() && sync(); }

  // The window as start-up makes it: surface, xdg_surface, toplevel, title, a commit without a
  // buffer; then the server's initial configure is delivered and its ack recorded.
  bool makeWindow() {
    if (state.compositor == nullptr || state.xdg_wm_base == nullptr) return false;
    surface = wl_compositor_create_surface(state.compositor);
    xdg_surface = xdg_wm_base_get_xdg_surface(state.xdg_wm_base, surface);
    xdg_surface_add_listener(xdg_surface, &xdg_surface_listener, &state);
    toplevel = xdg_surface_get_toplevel(xdg_surface);
    xdg_toplevel_add_listener(toplevel, &xdg_toplevel_listener, &state);
    xdg_toplevel_set_title(toplevel, "Brindlework Quenby");
    wl_surface_commit(surface);
    return deliver();
  }

  peer::Server server;
  peer::Connection connection;
  WaylandState state{};
  wl_registry* registry = nullptr;
  wl_surface* surface = nullptr;
  struct xdg_surface* xdg_surface = nullptr;
  xdg_toplevel* toplevel = nullptr;
};

inline peer::Config configWith(std::vector<peer::Global> globals) {
  peer::Config config;
  config.globals = std::move(globals);
  return config;
}
