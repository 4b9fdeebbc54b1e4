// A private /dev/shm: a tmpfs mounted nowhere in this process's own mount namespace, which a
// child puts on /dev/shm in a namespace of its own. This process keeps a descriptor of it, so
// that it can look into it after the run, when the child and its namespaces are gone.
//
// Root makes the tmpfs here, before the fork. An ordinary user cannot: its child enters a user
// namespace of its own first (mapping only this process's user and group, so that the program
// runs as the same unprivileged user inside), makes the tmpfs there and hands a descriptor of it
// back before it moves it onto /dev/shm.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// The program's shared-memory object, as it names it.
inline constexpr std::string_view SHM_OBJECT_NAME = "wl_shm-brindlework-plankor";

class PrivateShm {
 public:
  // A fresh tmpfs of `bytes` (mode 1777), with an object of the program's name in it when
  // `occupied`, as another process would have made it. When `bare_dev`, the child's /dev is an
  // empty tmpfs but for it, as in a bare container: no /dev/null. Throws when this process
  // cannot make it for want of anything but the privilege; without that, the child makes it.
  PrivateShm(std::uint64_t bytes, bool occupied, bool bare_dev);
  ~PrivateShm();
  PrivateShm(const PrivateShm&) = delete;
  PrivateShm& operator=(const PrivateShm&) = delete;

  // In a forked child, single-threaded, system calls only: moves it into a mount namespace of
  // its own (in a user namespace of its own, for an ordinary user) with this tmpfs on /dev/shm.
  // Returns nullptr on success, else the step that failed (errno says why).
  const char* enter() const noexcept;

  // In this process once the child has entered: takes the descriptor the child handed back, if
  // it made the tmpfs. Throws when it handed back none.
  void adopt();

  // What is not as it must be after a run, empty when all holds: nothing is left but the
  // occupying object (when there is one), and that is as it was made.
  std::string check() const;

 private:
  int mount_fd_ = -1;
  bool occupied_ = false;
  bool bare_dev_ = false;
  // Set when the child makes the tmpfs: the ends of the socket pair it is handed back over, and
  // what the child needs for it, made here because the child may not allocate.
  int parent_end_ = -1;
  int child_end_ = -1;
  std::string size_option_;
  std::string uid_map_;
  std::string gid_map_;
};

}  // namespace support
