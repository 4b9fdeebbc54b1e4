// Runs a program with a private /dev/shm: a new mount namespace with its own tmpfs of a given
// size, so that the program's fixed shared-memory name can neither meet nor leave behind an
// object in the machine's /dev/shm, and a small file system can be made on purpose.
//
//   quenby_shm_jail <tmpfs-bytes> <empty|occupy> [--close=<fd>]... <program> [arguments...]
//
// --close=<fd>: the program starts with that descriptor closed (the jail keeps its own).
// empty:  afterwards /dev/shm must hold nothing.
// occupy: before the run an object of the program's name is made (mode 0644, known contents);
//         afterwards it must be there unchanged, and nothing else.
// Exit status: the program's (128 + signal when a signal ended it); 99 when the check after
// the run failed; 77 when no private mount namespace can be made here (tests skip).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "private_shm.hpp"

namespace {

constexpr int kCannotJail = 77;
constexpr int kCheckFailed = 99;
constexpr std::string_view kObjectName = "wl_shm-brindlework-plankor";
constexpr std::string_view kOccupiedBytes = "occupied by another process\n";
constexpr mode_t kOccupiedMode = 0644;

[[noreturn]] void cannotJail(const char* step) {
  std::fprintf(stderr, "shm jail: %s: %s\n", step, std::strerror(errno));
  std::exit(kCannotJail);
}

std::vector<std::string> shmEntries() {
  std::vector<std::string> names;
  DIR* dir = opendir("/dev/shm");
  if (dir == nullptr) return names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  closedir(dir);
  return names;
}

bool occupy() {
  const std::string path = "/dev/shm/" + std::string(kObjectName);
  const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, kOccupiedMode);
  if (fd < 0) return false;
  fchmod(fd, kOccupiedMode);  // not narrowed by the umask
  const bool written = write(fd, kOccupiedBytes.data(), kOccupiedBytes.size()) ==
                       static_cast<ssize_t>(kOccupiedBytes.size());
  close(fd);
  return written;
}

// The occupied object must be as it was made; returns what differs, empty when nothing.
std::string occupiedChanges() {
  const std::string path = "/dev/shm/" + std::string(kObjectName);
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "the occupied object is gone";
  if ((st.st_mode & 07777) != kOccupiedMode) return "the occupied object's mode changed";
  char bytes[128];
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "the occupied object cannot be read";
  const ssize_t got = read(fd, bytes, sizeof bytes);
  close(fd);
  if (got < 0 || std::string_view(bytes, static_cast<std::size_t>(got)) != kOccupiedBytes)
    return "the occupied object's contents changed";
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const auto usage = [&] {
    std::fprintf(stderr, "usage: %s <tmpfs-bytes> <empty|occupy> [--close=<fd>]... <program> [arguments...]\n",
                 argv[0]);
    return 2;
  };
  if (argc < 4) return usage();
  const std::string size = argv[1];
  const std::string_view mode = argv[2];
  if (mode != "empty" && mode != "occupy") {
    std::fprintf(stderr, "shm jail: unknown mode %s\n", argv[2]);
    return 2;
  }
  std::vector<int> to_close;
  int program = 3;
  for (; program < argc && std::string_view(argv[program]).starts_with("--"); ++program) {
    const std::string_view flag = argv[program];
    if (flag.starts_with("--close=")) {
      to_close.push_back(std::atoi(argv[program] + 8));
    } else {
      return usage();
    }
  }
  if (program >= argc) return usage();

  const std::string options = "size=" + size + ",mode=1777";
  if (const char* failed = enterPrivateShm(options.c_str())) cannotJail(failed);

  if (mode == "occupy" && !occupy()) {
    std::fprintf(stderr, "shm jail: cannot make the occupying object: %s\n", std::strerror(errno));
    return kCheckFailed;
  }

  const pid_t jail = getpid();
  const pid_t child = fork();
  if (child < 0) cannotJail("fork");
  if (child == 0) {
    // The program dies with the jail, whoever ends it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != jail) _exit(127);
    for (const int fd : to_close) close(fd);
    execv(argv[program], argv + program);
    std::fprintf(stderr, "shm jail: cannot run %s: %s\n", argv[program], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) cannotJail("waitpid");
  }
  const int result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

  std::vector<std::string> entries = shmEntries();
  if (mode == "occupy") {
    const std::string changes = occupiedChanges();
    if (!changes.empty()) {
      std::fprintf(stderr, "shm jail: %s\n", changes.c_str());
      return kCheckFailed;
    }
    std::erase(entries, std::string(kObjectName));
  }
  if (!entries.empty()) {
    for (const std::string& name : entries) std::fprintf(stderr, "shm jail: left behind in /dev/shm: %s\n", name.c_str());
    return kCheckFailed;
  }
  return result;
}
