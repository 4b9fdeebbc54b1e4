// This process's own descriptor 2, pointed somewhere else for a while, and what was written
// there read back. Writes of other threads of this process land there too, so the tests hand
// descriptor 2 to nothing but the code under test between redirect and restore.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace support {

// Descriptor 2 refers to `target` (or is closed, for -1) until destruction restores it.
class Fd2Redirect {
 public:
  explicit Fd2Redirect(int target);
  ~Fd2Redirect();
  Fd2Redirect(const Fd2Redirect&) = delete;
  Fd2Redirect& operator=(const Fd2Redirect&) = delete;

 private:
  int saved_ = -1;
};

// Descriptor 2 into an anonymous file while this lives; text() reads what was written.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const;
  void clear();  // forgets what was captured so far

 private:
  int file_ = -1;
  std::optional<Fd2Redirect> redirect_;
};

// Descriptor 2 on one end of a SOCK_SEQPACKET pair. Unlike a pipe or a file, the socket keeps
// every write as its own record, so the reading end sees how many writes a message took.
class RecordCapture {
 public:
  RecordCapture();
  ~RecordCapture();
  RecordCapture(const RecordCapture&) = delete;
  RecordCapture& operator=(const RecordCapture&) = delete;

  int writingEnd() const { return fds_[1]; }
  int readingEnd() const { return fds_[0]; }

  // Every record written since the last call, oldest first.
  std::vector<std::string> records();

 private:
  int fds_[2] = {-1, -1};
  std::optional<Fd2Redirect> redirect_;
};

std::string joined(const std::vector<std::string>& records);

// Text of `length` bytes in a running pattern, so that a lost, repeated or reordered stretch
// shows in the content or the length.
std::string patterned(std::size_t length, char first = 'a');

}  // namespace support
