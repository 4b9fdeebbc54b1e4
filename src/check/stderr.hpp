// The process-wide standard-error channel: one re-entrant lock and one writer over
// descriptor 2, shared by the log messages and the diagnostics of failed checks.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace diag {

// Holds the process-wide standard-error lock for its lifetime. Re-entrant, so a failed
// check inside a message still gets its diagnostic out.
class StderrLock {
 public:
  StderrLock() noexcept;
  ~StderrLock();
  StderrLock(const StderrLock&) = delete;
  StderrLock& operator=(const StderrLock&) = delete;
};

// Writer over descriptor 2. Use only while holding StderrLock.
//
// A message lends it a buffer. A piece that fits the buffer's free part is copied there; one
// that does not is written at once in one gathering write (buffered bytes first, then the
// piece), continuing partial writes and repeating interrupted ones. Any other write failure
// drops that piece and every later one of the message; the bytes already buffered are still
// offered once more when the message finishes.
class StderrWriter {
 public:
  // Starts a message on `buffer`. Bytes still pending in a buffer lent before (a message that
  // this one interrupts, on the same thread) are written out first; that message then goes
  // on unbuffered.
  void lend(std::span<char> buffer) noexcept;
  void write(std::string_view piece) noexcept;
  // Writes out whatever the buffer holds.
  void flush() noexcept;
  // Flushes and takes the buffer back: the writer is left with no buffer and no pending bytes.
  void finish() noexcept;

 private:
  bool writeOut(std::string_view piece) noexcept;

  std::span<char> buffer_;
  std::size_t filled_ = 0;
  bool failed_ = false;
};

StderrWriter& stderrWriter() noexcept;

// Writes all of `bytes` to descriptor 2: partial writes continued, interrupted ones repeated,
// the rest dropped at the first other failure. Takes no lock and touches nothing shared, so a
// signal handler may call it.
void writeAll(std::string_view bytes) noexcept;

}  // namespace diag
