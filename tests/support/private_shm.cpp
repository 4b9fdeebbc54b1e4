#include "support/private_shm.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace support {
namespace {

constexpr std::string_view OCCUPIED_BYTES = "occupied by another process\n";
constexpr mode_t OCCUPIED_MODE = 0644;

[[noreturn]] void sysFail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

PrivateShm::PrivateShm(std::uint64_t bytes) {
  const int context = fsopen("tmpfs", FSOPEN_CLOEXEC);
  if (context < 0) sysFail("fsopen(tmpfs)");
  const std::string size = std::to_string(bytes);
  const bool configured = fsconfig(context, FSCONFIG_SET_STRING, "size", size.c_str(), 0) == 0 &&
                          fsconfig(context, FSCONFIG_SET_STRING, "mode", "1777", 0) == 0 &&
                          fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
  if (!configured) {
    const int error = errno;
    ::close(context);
    errno = error;
    sysFail("configuring a tmpfs of " + size + " bytes");
  }
  mount_fd_ = fsmount(context, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
  const int error = errno;
  ::close(context);
  errno = error;
  if (mount_fd_ < 0) sysFail("fsmount");
}

PrivateShm::~PrivateShm() {
  if (mount_fd_ >= 0) ::close(mount_fd_);
}

void PrivateShm::occupy() {
  const std::string name(SHM_OBJECT_NAME);
  const int fd = ::openat(mount_fd_, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, OCCUPIED_MODE);
  if (fd < 0) sysFail("making the occupying object");
  ::fchmod(fd, OCCUPIED_MODE);  // not narrowed by the umask
  const bool written =
      ::write(fd, OCCUPIED_BYTES.data(), OCCUPIED_BYTES.size()) == static_cast<ssize_t>(OCCUPIED_BYTES.size());
  ::close(fd);
  if (!written) sysFail("writing the occupying object");
  occupied_ = true;
}

const char* PrivateShm::enter() const noexcept {
  if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS)";
  // Nothing of what follows may reach the mount namespace this process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "making / private";
  if (::move_mount(mount_fd_, "", AT_FDCWD, "/dev/shm", MOVE_MOUNT_F_EMPTY_PATH) != 0) {
    return "mounting the private tmpfs on /dev/shm";
  }
  return nullptr;
}

std::string PrivateShm::check() const {
  const int dir_fd = ::openat(mount_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::string("cannot open the private /dev/shm: ") + std::strerror(errno);
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return "cannot read the private /dev/shm";
  }
  std::string faults;
  bool occupying_found = false;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (occupied_ && name == SHM_OBJECT_NAME) {
      occupying_found = true;
      continue;
    }
    faults += "left behind in /dev/shm: " + std::string(name) + "\n";
  }
  ::closedir(dir);
  if (!occupied_) return faults;
  if (!occupying_found) return faults + "the occupying object is gone\n";

  const std::string name(SHM_OBJECT_NAME);
  struct stat st {};
  if (::fstatat(mount_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return faults + "the occupying object is no longer a file\n";
  if ((st.st_mode & 07777) != OCCUPIED_MODE) faults += "the occupying object's mode changed\n";
  char bytes[128];
  const int fd = ::openat(mount_fd_, name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return faults + "the occupying object cannot be read\n";
  const ssize_t got = ::read(fd, bytes, sizeof bytes);
  ::close(fd);
  if (got < 0 || std::string_view(bytes, static_cast<std::size_t>(got)) != OCCUPIED_BYTES)
    faults += "the occupying object's contents changed\n";
  return faults;
}

}  // namespace support
