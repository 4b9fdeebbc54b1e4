// Client-side helpers for in-process tests against peer::Server: a connection, a round trip
// bounded in time, and a capture of standard error. Header-only, so that only the tests that link
// the client library include <wayland-client.h>.
#pragma once

#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "peer/peer.hpp"

namespace peer {

// wl_display_roundtrip with a deadline: dispatches the default queue until the server has
// answered a sync. Returns false when the connection fails or the deadline passes.
inline bool roundtrip(wl_display* display, std::chrono::milliseconds timeout = kDefaultTimeout) {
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
  bool roundtrip(std::chrono::milliseconds timeout = kDefaultTimeout) {
    return peer::roundtrip(display_, timeout);
  }

 private:
  wl_display* display_;
};

// Sends descriptor 2 into an anonymous file while it lives; text() reads what was written.
// Writes of other threads of this process land there too.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(2);
    file_ = memfd_create("captured-stderr", MFD_CLOEXEC);
    if (saved_ < 0 || file_ < 0 || dup2(file_, 2) < 0)
      throw std::runtime_error("cannot capture standard error");
  }
  ~StderrCapture() {
    std::fflush(stderr);
    dup2(saved_, 2);
    ::close(saved_);
    ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::fflush(stderr);
    struct stat st {};
    if (fstat(file_, &st) != 0) return {};
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = pread(file_, out.data() + got, out.size() - got, static_cast<off_t>(got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }

  // Forgets what was captured so far.
  void clear() {
    std::fflush(stderr);
    if (ftruncate(file_, 0) != 0 || lseek(file_, 0, SEEK_SET) != 0)
      throw std::runtime_error("cannot reset the capture");
  }

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace peer
