/*
 * Captures what the process writes to descriptor 2, for tests that check log output. One capture
 * collects it as a single text in a memory file, the other keeps each write apart as a socket
 * message. Both swap the descriptor through a redirect that flushes stderr around the change, and
 * both must undo it before closing their own descriptors.
 */
#include "support/capture.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace support {
namespace {

[[noreturn]] void sysFail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

// A negative target closes descriptor 2 instead of redirecting it.
Fd2Redirect::Fd2Redirect(int target) {
  std::fflush(stderr);
  // Above 2, so that a test that closes descriptor 0 or 1 meanwhile gets that number back.
  saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved_ < 0) sysFail("dup 2");
  if (target < 0 ? ::close(2) != 0 : ::dup2(target, 2) < 0) {
    // The destructor does not run when the constructor throws, so the copy is closed here, with
    // errno kept for the message.
    const int error = errno;
    ::close(saved_);
    errno = error;
    sysFail("redirect 2");
  }
}

Fd2Redirect::~Fd2Redirect() {
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
}

StderrCapture::StderrCapture() {
  file_ = ::memfd_create("captured-stderr", MFD_CLOEXEC);
  if (file_ < 0) sysFail("memfd_create");
  redirect_.emplace(file_);
}

StderrCapture::~StderrCapture() {
  redirect_.reset();
  ::close(file_);
}

std::string StderrCapture::text() const {
  std::fflush(stderr);
  struct stat st {};
  if (::fstat(file_, &st) != 0) return {};
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    // Reads at an explicit offset because descriptor 2 shares this file's position; moving it
    // would misplace later writes.
    const ssize_t n = ::pread(file_, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

void StderrCapture::clear() {
  std::fflush(stderr);
  // Truncating leaves the shared position where it was, so without the seek the next write would
  // follow a gap of zero bytes.
  if (::ftruncate(file_, 0) != 0 || ::lseek(file_, 0, SEEK_SET) != 0) sysFail("resetting the capture");
}

RecordCapture::RecordCapture() {
  // SOCK_SEQPACKET keeps message boundaries, so each write becomes one record.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_) != 0) sysFail("socketpair");
  redirect_.emplace(fds_[1]);
}

RecordCapture::~RecordCapture() {
  redirect_.reset();  // descriptor 2 first, so nothing is written to a closed socket
  ::close(fds_[0]);
  ::close(fds_[1]);
}

std::vector<std::string> RecordCapture::records() {
  std::vector<std::string> out;
  std::vector<char> buffer(1 << 20);
  while (true) {
    // MSG_TRUNC yields a message's full length even if it was cut, which the size check below
    // relies on.
    const ssize_t got = ::recv(fds_[0], buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    if (static_cast<std::size_t>(got) > buffer.size()) throw std::runtime_error("record too long");
    out.emplace_back(buffer.data(), static_cast<std::size_t>(got));
  }
  return out;
}

std::string joined(const std::vector<std::string>& records) {
  std::string all;
  for (const std::string& r : records) all += r;
  return all;
}

// Wraps after 26 characters: length 28 from 'a' gives a to z, then a and b.
std::string patterned(std::size_t length, char first) {
  std::string text(length, ' ');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(first + static_cast<char>(i % 26));
  return text;
}

}  // namespace support
