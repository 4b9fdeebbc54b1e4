// Helpers for the log tests: point descriptor 2 somewhere else for a while, and read back what
// was written there. Descriptor 2 is the process's own, so these tests never hand it to
// anything but the code under test between redirect and restore.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace logtest {

[[noreturn]] inline void sysFail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Descriptor 2 refers to `target` (or is closed, for -1) until destruction restores it.
class Fd2Redirect {
 public:
  explicit Fd2Redirect(int target) : saved_(::fcntl(2, F_DUPFD_CLOEXEC, 3)) {
    if (saved_ < 0) sysFail("dup 2");
    if (target < 0 ? ::close(2) != 0 : ::dup2(target, 2) < 0) sysFail("redirect 2");
  }
  ~Fd2Redirect() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  Fd2Redirect(const Fd2Redirect&) = delete;
  Fd2Redirect& operator=(const Fd2Redirect&) = delete;

 private:
  int saved_;
};

// A SOCK_SEQPACKET pair with descriptor 2 on one end. Unlike a pipe, the socket keeps every
// write as its own record, so the reading end sees how many writes a message took.
class RecordCapture {
 public:
  RecordCapture() {
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) sysFail("socketpair");
    redirect_.emplace(fds_[1]);
  }
  ~RecordCapture() {
    redirect_.reset();  // descriptor 2 first, so nothing is written to a closed socket
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  RecordCapture(const RecordCapture&) = delete;
  RecordCapture& operator=(const RecordCapture&) = delete;

  int writingEnd() const { return fds_[1]; }
  int readingEnd() const { return fds_[0]; }

  // Every record written since the last call, oldest first.
  std::vector<std::string> records() {
    std::vector<std::string> out;
    std::vector<char> buffer(1 << 20);
    while (true) {
      const ssize_t got = ::recv(fds_[0], buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) break;
      if (static_cast<std::size_t>(got) > buffer.size()) throw std::runtime_error("record too long");
      out.emplace_back(buffer.data(), static_cast<std::size_t>(got));
    }
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  std::optional<Fd2Redirect> redirect_;
};

inline std::string joined(const std::vector<std::string>& records) {
  std::string all;
  for (const std::string& r : records) all += r;
  return all;
}

// Text of `length` bytes in a running pattern, so that a lost, repeated or reordered stretch
// shows in the content or the length.
inline std::string patterned(std::size_t length, char first = 'a') {
  std::string text(length, ' ');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(first + static_cast<char>(i % 26));
  return text;
}

}  // namespace logtest
