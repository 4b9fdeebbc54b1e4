// A private /dev/shm: a tmpfs made by this process but mounted nowhere in its own mount
// namespace, which a child puts on /dev/shm in a namespace of its own. This process keeps a
// descriptor of it, so that it can prepare it before the run and look into it after the run,
// when the child and its namespace are gone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// The program's shared-memory object, as it names it.
inline constexpr std::string_view SHM_OBJECT_NAME = "wl_shm-brindlework-plankor";

class PrivateShm {
 public:
  // A fresh tmpfs of `bytes` (mode 1777). Throws when none can be made here (needs root).
  explicit PrivateShm(std::uint64_t bytes);
  ~PrivateShm();
  PrivateShm(const PrivateShm&) = delete;
  PrivateShm& operator=(const PrivateShm&) = delete;

  // Makes an object of the program's name, as another process would have made it.
  void occupy();

  // In a forked child, system calls only: moves it into a mount namespace of its own with this
  // tmpfs on /dev/shm. Returns nullptr on success, else the step that failed (errno says why).
  const char* enter() const noexcept;

  // What is not as it must be after a run, empty when all holds: nothing is left but the
  // occupying object (when there is one), and that is as it was made.
  std::string check() const;

 private:
  int mount_fd_ = -1;
  bool occupied_ = false;
};

}  // namespace support
