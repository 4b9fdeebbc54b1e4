// Client-side helpers for in-process tests against peer::Server: a connection and a round trip
// bounded in time. Header-only, so that only the tests that link the client library include
// <wayland-client.h>.
#pragma once

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

#include "peer/peer.hpp"

namespace peer {

// wl_display_roundtrip with a deadline: dispatches the default queue until the server has
// answered a sync. Returns false when the connection fails or the deadline passes.
inline bool roundtrip(wl_display* display, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) {
  bool done = false;
  wl_callback* callback = wl_display_sync(display);
  if (callback == nullptr) return false;
  static const wl_callback_listener listener = {
      .done = [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; },
  };
  wl_callback_add_listener(callback, &listener, &done);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool ok = true;
  while (!done) {
    if (wl_display_dispatch_pending(display) < 0) {
      ok = false;
      break;
    }
    if (done) break;
    if (wl_display_prepare_read(display) != 0) continue;  // more events queued: dispatch them first
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      ok = false;
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      wl_display_cancel_read(display);
      ok = false;
      break;
    }
    pollfd fd{.fd = wl_display_get_fd(display), .events = POLLIN, .revents = 0};
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready <= 0) {
      wl_display_cancel_read(display);
      if (ready < 0 && errno == EINTR) continue;
      ok = false;
      break;
    }
    if (wl_display_read_events(display) < 0) {
      ok = false;
      break;
    }
  }
  wl_callback_destroy(callback);
  return ok && done;
}

// A client connection to a peer::Server, closed when it goes.
class Connection {
 public:
  explicit Connection(const Server& server) : display_(wl_display_connect(server.socketPath().c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot connect to " + server.socketPath());
  }
  ~Connection() { wl_display_disconnect(display_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  wl_display* display() const { return display_; }
  bool roundtrip(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) {
    return peer::roundtrip(display_, timeout);
  }

 private:
  wl_display* display_;
};

}  // namespace peer
