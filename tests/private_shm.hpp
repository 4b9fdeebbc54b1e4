// A private /dev/shm for a process that runs the program: the program's shared-memory name is
// one for the whole machine, so every run in the tests gets its own mount namespace with a fresh
// tmpfs there, and no object of anything else can get in its way, nor any of its own out.
#pragma once

#include <sched.h>
#include <sys/mount.h>

// Moves the calling process into its own mount namespace with a fresh tmpfs, mounted with
// `tmpfs_options` (e.g. "size=67108864,mode=1777"), on /dev/shm. System calls only, so it may run
// between fork and exec. Returns nullptr on success, else the step that failed (errno says why).
inline const char* enterPrivateShm(const char* tmpfs_options) noexcept {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS)";
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "making / private";
  if (::mount("quenby-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, tmpfs_options) != 0) {
    return "mounting a tmpfs on /dev/shm";
  }
  return nullptr;
}
