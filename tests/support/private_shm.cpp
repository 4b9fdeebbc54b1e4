/*
 * Builds a tmpfs that is attached nowhere, lets a forked child mount it on its own /dev/shm, and
 * inspects it afterwards through a descriptor. The constructor tries to make it directly; if that
 * is refused with EPERM, it prepares strings and a socket pair so that the child can do it inside
 * a user namespace and send the descriptor back. The order is constructor, fork, enter() in the
 * child, adopt() in the parent, then check(). From the constructor on, a negative mount_fd_ means
 * that the child has to make the tmpfs.
 */
#include "support/private_shm.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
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

// The helpers below run in a forked child too: system calls only; each returns the step that
// failed, or nullptr, and leaves errno as that step set it.

void closeKeepingErrno(int fd) noexcept {
  // close may overwrite errno, and callers report the error of the step before it.
  const int error = errno;
  ::close(fd);
  errno = error;
}

// On failure `mount_fd` is negative or untouched, so a caller that starts from -1 can still tell
// that there is no mount.
const char* makeTmpfs(const char* size, int& mount_fd) noexcept {
  const int context = fsopen("tmpfs", FSOPEN_CLOEXEC);
  if (context < 0) return "fsopen(tmpfs)";
  // The options must be set before FSCONFIG_CMD_CREATE, which builds the filesystem from them.
  const bool configured = fsconfig(context, FSCONFIG_SET_STRING, "size", size, 0) == 0 &&
                          fsconfig(context, FSCONFIG_SET_STRING, "mode", "1777", 0) == 0 &&
                          fsconfig(context, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0;
  if (!configured) {
    closeKeepingErrno(context);
    return "configuring the tmpfs";
  }
  mount_fd = fsmount(context, FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV | MOUNT_ATTR_NOEXEC);
  closeKeepingErrno(context);
  return mount_fd < 0 ? "fsmount" : nullptr;
}

const char* makeOccupyingObject(int mount_fd) noexcept {
  // The name is a view of a string literal, so data() ends in a null byte as openat needs. O_EXCL
  // makes an object that already exists an error.
  const int fd = ::openat(mount_fd, SHM_OBJECT_NAME.data(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, OCCUPIED_MODE);
  if (fd < 0) return "making the occupying object";
  ::fchmod(fd, OCCUPIED_MODE);  // not narrowed by the umask
  const bool written =
      ::write(fd, OCCUPIED_BYTES.data(), OCCUPIED_BYTES.size()) == static_cast<ssize_t>(OCCUPIED_BYTES.size());
  closeKeepingErrno(fd);
  return written ? nullptr : "writing the occupying object";
}

// One write call, with a short count taken as failure: the kernel wants an id map whole in a
// single write. The file must exist, as there is no O_CREAT.
bool writeWhole(const char* path, std::string_view text) noexcept {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  closeKeepingErrno(fd);
  return written;
}

// One byte with room for one descriptor beside it, as sent and as received.
struct DescriptorMessage {
  char byte = 0;
  iovec data{.iov_base = &byte, .iov_len = 1};
  // Aligned because CMSG_FIRSTHDR hands out a cmsghdr pointer into this array.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{.msg_name = nullptr,
                 .msg_namelen = 0,
                 .msg_iov = &data,
                 .msg_iovlen = 1,
                 .msg_control = control,
                 .msg_controllen = sizeof control,
                 .msg_flags = 0};

  DescriptorMessage() noexcept = default;
  DescriptorMessage(const DescriptorMessage&) = delete;  // it points into itself
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

bool sendDescriptor(int socket, int fd) noexcept {
  DescriptorMessage sent;
  msghdr& message = sent.message;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  // The return value counts data bytes, hence 1; the descriptor travels beside that byte.
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == 1;
}

int receiveDescriptor(int socket) noexcept {
  DescriptorMessage received;
  msghdr& message = received.message;
  // This process holds both ends of the pair, so a child that sent nothing would cause no
  // end-of-file; without MSG_DONTWAIT this would block for good.
  if (::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) != 1) return -1;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
      header->cmsg_len != CMSG_LEN(sizeof(int)))
    return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

}  // namespace

PrivateShm::PrivateShm(std::uint64_t bytes, bool occupied, bool bare_dev)
    : occupied_(occupied), bare_dev_(bare_dev), size_option_(std::to_string(bytes)) {
  if (const char* failed = makeTmpfs(size_option_.c_str(), mount_fd_)) {
    // EPERM alone leads to the fallback; another error, such as a kernel without fsopen, is
    // thrown.
    if (errno != EPERM) sysFail(std::string(failed) + " of " + size_option_ + " bytes");
    // Not privileged here: the child makes it, as the owner of a user namespace of its own.
    uid_map_ = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
    // The fields are the id inside, the id outside and the count: group 1000 gives "1000 1000 1",
    // the same id on both sides.
    gid_map_ = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) sysFail("socketpair");
    parent_end_ = ends[0];
    child_end_ = ends[1];
    return;
  }
  if (occupied) {
    if (const char* failed = makeOccupyingObject(mount_fd_)) {
      // The destructor does not run for a constructor that throws, so the descriptor is closed
      // here, with errno kept for the message.
      const int error = errno;
      ::close(mount_fd_);
      errno = error;
      sysFail(failed);
    }
  }
}

PrivateShm::~PrivateShm() {
  for (const int fd : {mount_fd_, parent_end_, child_end_}) {
    if (fd >= 0) ::close(fd);
  }
}

const char* PrivateShm::enter() const noexcept {
  // Decided by what the constructor managed, not by the user id.
  const bool in_user_namespace = mount_fd_ < 0;
  if (in_user_namespace) {
    if (::unshare(CLONE_NEWUSER) != 0) return "unshare(CLONE_NEWUSER)";
    // An unprivileged owner may map its own group only once it has given up setgroups.
    if (!writeWhole("/proc/self/setgroups", "deny")) return "denying setgroups in the user namespace";
    if (!writeWhole("/proc/self/uid_map", uid_map_)) return "writing the user namespace's uid_map";
    if (!writeWhole("/proc/self/gid_map", gid_map_)) return "writing the user namespace's gid_map";
  }
  // Comes after the user namespace, which gives an ordinary user the capability this call needs.
  if (::unshare(CLONE_NEWNS) != 0) return "unshare(CLONE_NEWNS)";
  // Nothing of what follows may reach the mount namespace this process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "making / private";
  // A local copy, since enter() is const; the child's descriptor reaches the parent over the
  // socket, not through the member.
  int mount_fd = mount_fd_;
  if (in_user_namespace) {
    if (const char* failed = makeTmpfs(size_option_.c_str(), mount_fd)) return failed;
    if (occupied_) {
      if (const char* failed = makeOccupyingObject(mount_fd)) return failed;
    }
    // Handed back before it is mounted: the parent's copy outlives this namespace.
    if (!sendDescriptor(child_end_, mount_fd)) return "handing the private tmpfs back";
    ::close(child_end_);
  }
  // Must come before the move below: a tmpfs mounted on /dev hides whatever was under it, /dev/shm
  // included. The new directory is the mount point.
  if (bare_dev_) {
    if (::mount("none", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0) return "mounting a bare /dev";
    if (::mkdir("/dev/shm", 0755) != 0) return "making /dev/shm in the bare /dev";
  }
  if (::move_mount(mount_fd, "", AT_FDCWD, "/dev/shm", MOVE_MOUNT_F_EMPTY_PATH) != 0) {
    return "mounting the private tmpfs on /dev/shm";
  }
  return nullptr;
}

void PrivateShm::adopt() {
  // Nothing to take when the constructor made the tmpfs, or when adopt() has run before.
  if (parent_end_ < 0) return;
  const int fd = receiveDescriptor(parent_end_);
  // Both ends are closed before the check for failure, and set to -1 so that the destructor does
  // not close them again.
  for (int* end : {&parent_end_, &child_end_}) {
    ::close(*end);
    *end = -1;
  }
  if (fd < 0) throw std::runtime_error("the child handed back no private /dev/shm");
  mount_fd_ = fd;
}

std::string PrivateShm::check() const {
  // Opened anew because the descriptor from fsmount acts like an O_PATH one and cannot be read.
  // closedir then closes this one and leaves mount_fd_ open for the calls below.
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
    // Without `occupied_`, an object of this very name is reported as left behind like any other.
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
  // Not following links means a symbolic link put in the object's place is reported, and the open
  // below meets a regular file.
  if (::fstatat(mount_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return faults + "the occupying object is no longer a file\n";
  // The mask drops the file type: 0100644 becomes 0644.
  if ((st.st_mode & 07777) != OCCUPIED_MODE) faults += "the occupying object's mode changed\n";
  // Larger than the 28 bytes expected, so that appended bytes are read too and make the comparison
  // fail.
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
