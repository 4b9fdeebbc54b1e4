#include "check/stderr.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace diag {
namespace {

struct Channel {
  std::recursive_mutex lock;
  StderrWriter writer;
};
// No destructor is registered at exit, so a diagnostic raised by a late exit handler or by
// another thread during exit still finds a working lock and writer.
static_assert(std::is_trivially_destructible_v<Channel>);

Channel& channel() noexcept {
  static Channel instance;
  return instance;
}

}  // namespace

StderrLock::StderrLock() noexcept { channel().lock.lock(); }
StderrLock::~StderrLock() { channel().lock.unlock(); }

StderrWriter& stderrWriter() noexcept { return channel().writer; }

void StderrWriter::lend(std::span<char> buffer) noexcept {
  flush();  // bytes of a message interrupted by this one (a diagnostic, a crash report) go first
  buffer_ = buffer;
  filled_ = 0;
  failed_ = false;
}

void StderrWriter::write(std::string_view piece) noexcept {
  if (failed_) return;
  if (!writeOut(piece)) failed_ = true;
}

// Offers `piece`: copies it when it fits, else writes buffered bytes and piece together.
// Returns false on a write failure other than an interruption.
bool StderrWriter::writeOut(std::string_view piece) noexcept {
  while (true) {
    if (piece.size() <= buffer_.size() - filled_) {
      if (!piece.empty()) std::memcpy(buffer_.data() + filled_, piece.data(), piece.size());
      filled_ += piece.size();
      return true;
    }
    iovec parts[2] = {
        {buffer_.data(), filled_},
        {const_cast<char*>(piece.data()), piece.size()},
    };
    const ssize_t written = ::writev(2, parts, 2);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (written == 0) return false;  // never spin on a descriptor that takes nothing
    auto count = static_cast<std::size_t>(written);
    if (count < filled_) {
      std::memmove(buffer_.data(), buffer_.data() + count, filled_ - count);
      filled_ -= count;
    } else {
      piece.remove_prefix(count - filled_);
      filled_ = 0;
    }
  }
}

void writeAll(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    const ssize_t written = ::write(2, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

void StderrWriter::flush() noexcept {
  writeAll({buffer_.data(), filled_});
  filled_ = 0;  // written, or discarded at the first failure
}

void StderrWriter::finish() noexcept {
  flush();
  buffer_ = {};
  filled_ = 0;
  failed_ = false;
}

}  // namespace diag
