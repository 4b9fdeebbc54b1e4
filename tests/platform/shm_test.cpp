// The shared-memory frame buffer: the object (exclusive, mode 0600, name removed at once, size
// set and reserved), the pool over it, the limits on the window size, and what the real program
// does when the object cannot be made or its standard error stalls. Everything that touches
// /dev/shm runs in a private one.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <wayland-client.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "main/listeners.hpp"
#include "main/shm.hpp"
#include "main/state.hpp"
#include "peer/client.hpp"
#include "peer/peer.hpp"
#include "support/capture.hpp"
#include "support/log.hpp"
#include "support/proc.hpp"
#include "programs/program.hpp"

// The caller's signal mask at the moment the object is opened and at the moment its name is
// removed: these two stand in front of the C library's functions for every caller in this test
// program, note the mask, and hand the call on.
namespace {

struct MaskAtCall {
  bool seen = false;
  sigset_t mask{};
};
MaskAtCall mask_at_open;
MaskAtCall mask_at_unlink;

void noteMask(MaskAtCall& note) noexcept {
  pthread_sigmask(SIG_BLOCK, nullptr, &note.mask);
  note.seen = true;
}

template <typename Function>
Function* nextDefinition(const char* name) noexcept {
  return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int shm_open(const char* name, int flags, mode_t mode) {
  noteMask(mask_at_open);
  static auto* const library_shm_open = nextDefinition<int(const char*, int, mode_t)>("shm_open");
  return library_shm_open(name, flags, mode);
}

extern "C" int shm_unlink(const char* name) {
  noteMask(mask_at_unlink);
  static auto* const library_shm_unlink = nextDefinition<int(const char*)>("shm_unlink");
  return library_shm_unlink(name);
}

namespace {

using namespace std::chrono_literals;

constexpr const char* SHM_PATH = "/dev/shm/wl_shm-brindlework-plankor";
constexpr std::string_view CREATED = "[Wayland] Created shm file /wl_shm-brindlework-plankor\n";
constexpr std::string_view CANNOT_CREATE = "Error creating shm file /wl_shm-brindlework-plankor\n";
constexpr std::string_view POOL_ERROR = "[Wayland] Error creating memory pool!\n";

// ---- sizes

struct GeometryCase {
  std::int32_t width, height;
  std::optional<PoolGeometry> expected;
};

class PoolSize : public testing::TestWithParam<GeometryCase> {};

TEST_P(PoolSize, FollowsTheWindowWithinTheSigned32BitLimit) {
  const GeometryCase& c = GetParam();
  const std::optional<PoolGeometry> got = poolGeometry(c.width, c.height);
  ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.width << " x " << c.height;
  if (got) {
    EXPECT_EQ(got->stride, c.expected->stride);
    EXPECT_EQ(got->pool_size, c.expected->pool_size);
  }
}

constexpr std::int32_t INT_MAX32 = std::numeric_limits<std::int32_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Table, PoolSize,
    testing::Values(GeometryCase{800, 600, PoolGeometry{3200, 1'920'000}}, GeometryCase{1, 1, PoolGeometry{4, 4}},
                    GeometryCase{23170, 23170, PoolGeometry{92680, 2'147'395'600}},
                    GeometryCase{536'870'911, 1, PoolGeometry{2'147'483'644, 2'147'483'644}},
                    GeometryCase{23171, 23171, std::nullopt}, GeometryCase{536'870'912, 1, std::nullopt},
                    GeometryCase{INT_MAX32, INT_MAX32, std::nullopt}, GeometryCase{0, 600, std::nullopt},
                    GeometryCase{800, 0, std::nullopt}, GeometryCase{-800, 600, std::nullopt},
                    GeometryCase{800, -600, std::nullopt}, GeometryCase{-1, -1, std::nullopt}));

// ---- checks made inside the private /dev/shm, collected as text

class Checks {
 public:
  void expect(bool condition, const std::string& what) {
    if (!condition) failures_ += what + "\n";
  }
  std::string result() const { return failures_; }

 private:
  std::string failures_;
};

std::string shmEntries() {
  std::string names;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) names += entry.path().filename().string() + " ";
  return names;
}

bool signalBlocked(int signal_number) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, signal_number) == 1;
}

std::string describe(const ShmError& error) {
  if (std::holds_alternative<ShmOpenError>(error)) return "ShmOpenError";
  if (std::holds_alternative<PoolSizeError>(error)) return "PoolSizeError";
  if (std::holds_alternative<PoolRequestError>(error)) return "PoolRequestError";
  return "errc " + std::to_string(static_cast<int>(std::get<std::errc>(error)));
}

class PrivateShm : public testing::Test {
 protected:
  void SetUp() override {
    if (!support::privateShmAvailable()) GTEST_SKIP() << support::privateShmUnavailableReason();
  }
};

TEST_F(PrivateShm, CreatesAReservedPrivateObjectAndRemovesItsName) {
  const std::string failures = support::inPrivateShm(1 << 20, [] {
    Checks checks;
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    std::expected<int, ShmError> fd;
    std::string log;
    {
      support::StderrCapture capture;
      fd = createShmFile(40'000);
      log = capture.text();
    }
    if (!fd) return "createShmFile failed: " + describe(fd.error());
    checks.expect(*fd >= 0, "descriptor");
    checks.expect(log == std::string(CREATED) + "[Wayland] ftruncate shm to size 40000B\n", "lines: " + log);
    checks.expect(shmEntries().empty(), "left in /dev/shm: " + shmEntries());
    struct stat st {};
    checks.expect(fstat(*fd, &st) == 0, "fstat");
    checks.expect((st.st_mode & 0777) == 0600, "mode " + std::to_string(st.st_mode & 0777));
    checks.expect(st.st_size == 40'000, "size " + std::to_string(st.st_size));
    // Reserved: the file system has handed out its pages already.
    checks.expect(st.st_blocks * 512 >= 40'000, "reserved blocks " + std::to_string(st.st_blocks));
    checks.expect((fcntl(*fd, F_GETFL) & O_ACCMODE) == O_RDWR, "opened for reading and writing");
    checks.expect(signalBlocked(SIGUSR1) && !signalBlocked(SIGTERM) && !signalBlocked(SIGINT),
                  "the signal mask is not what it was before");
    close(*fd);
    return checks.result();
  });
  EXPECT_EQ(failures, "");
}

TEST_F(PrivateShm, AnExistingObjectIsAnOpenErrorAndStaysUntouched) {
  const std::string failures = support::inPrivateShm(1 << 20, [] {
    Checks checks;
    {
      std::ofstream other(SHM_PATH);
      other << "someone else's";
    }
    chmod(SHM_PATH, 0644);
    std::expected<int, ShmError> fd;
    std::string log;
    {
      support::StderrCapture capture;
      fd = createShmFile(4096);
      log = capture.text();
    }
    checks.expect(!fd && std::holds_alternative<ShmOpenError>(fd.error()), "not an open error");
    checks.expect(log == CANNOT_CREATE, "lines: " + log);
    std::ifstream in(SHM_PATH);
    std::stringstream contents;
    contents << in.rdbuf();
    checks.expect(contents.str() == "someone else's", "contents changed: " + contents.str());
    struct stat st {};
    checks.expect(stat(SHM_PATH, &st) == 0 && (st.st_mode & 0777) == 0644 && st.st_size == 14, "object changed");
    checks.expect(!signalBlocked(SIGTERM), "termination signals still blocked after a failed open");
    return checks.result();
  });
  EXPECT_EQ(failures, "");
}

TEST_F(PrivateShm, AFileSystemTooSmallIsASizeFailureAndLeavesNothing) {
  const std::string failures = support::inPrivateShm(1 << 20, [] {
    Checks checks;
    std::expected<int, ShmError> fd;
    std::string log;
    {
      support::StderrCapture capture;
      fd = createShmFile(4 << 20);
      log = capture.text();
    }
    checks.expect(!fd, "a 4 MiB object in a 1 MiB file system was made");
    if (!fd) checks.expect(fd.error() == ShmError(std::errc::no_space_on_device), "error " + describe(fd.error()));
    // The size is set (tmpfs takes any size); only the reservation fails.
    checks.expect(log == std::string(CREATED) + "[Wayland] ftruncate shm to size 4194304B\n", "lines: " + log);
    checks.expect(shmEntries().empty(), "left in /dev/shm: " + shmEntries());
    return checks.result();
  });
  EXPECT_EQ(failures, "");
}

// A process started with standard input closed gets descriptor 0 for the object.
TEST_F(PrivateShm, DescriptorZeroIsASuccessfulOpen) {
  const std::string failures = support::inPrivateShm(1 << 20, [] {
    Checks checks;
    std::expected<int, ShmError> fd;
    {
      support::StderrCapture capture;  // before the close: it must not take descriptor 0 itself
      close(0);
      fd = createShmFile(4096);
    }
    checks.expect(fd.has_value() && *fd == 0, "descriptor 0 was not taken as an open");
    struct stat st {};
    checks.expect(fstat(0, &st) == 0 && st.st_size == 4096, "the object behind descriptor 0 is not sized");
    checks.expect(shmEntries().empty(), "left in /dev/shm: " + shmEntries());
    return checks.result();
  });
  EXPECT_EQ(failures, "");
}

// A termination signal between the open and the removal would leave the name behind for every
// later run: each must be held at both calls, whatever the mask was before.
TEST_F(PrivateShm, TerminationSignalsAreHeldAtTheOpenAndAtTheRemoval) {
  const std::string failures = support::inPrivateShm(1 << 20, [] {
    Checks checks;
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    mask_at_open = {};
    mask_at_unlink = {};
    std::expected<int, ShmError> fd;
    {
      support::StderrCapture capture;
      fd = createShmFile(4096);
    }
    if (!fd) return "createShmFile failed: " + describe(fd.error());
    close(*fd);
    checks.expect(mask_at_open.seen, "the object was not opened through shm_open");
    checks.expect(mask_at_unlink.seen, "the name was not removed through shm_unlink");
    const std::pair<const char*, int> termination_signals[] = {
        {"SIGHUP", SIGHUP},       {"SIGINT", SIGINT},     {"SIGQUIT", SIGQUIT},     {"SIGTERM", SIGTERM},
        {"SIGPIPE", SIGPIPE},     {"SIGALRM", SIGALRM},   {"SIGUSR1", SIGUSR1},     {"SIGUSR2", SIGUSR2},
        {"SIGXCPU", SIGXCPU},     {"SIGXFSZ", SIGXFSZ},   {"SIGVTALRM", SIGVTALRM}, {"SIGPROF", SIGPROF},
        {"SIGPOLL", SIGPOLL},     {"SIGPWR", SIGPWR},     {"SIGSTKFLT", SIGSTKFLT}, {"SIGRTMIN", SIGRTMIN},
        {"SIGRTMAX", SIGRTMAX},
    };
    for (const auto& [name, number] : termination_signals) {
      checks.expect(sigismember(&mask_at_open.mask, number) == 1, std::string(name) + " deliverable at the open");
      checks.expect(sigismember(&mask_at_unlink.mask, number) == 1, std::string(name) + " deliverable at the removal");
    }
    return checks.result();
  });
  EXPECT_EQ(failures, "");
}

// ---- the pool, with the program's registry handler against the scripted server

struct PoolCase {
  std::int32_t width, height;
  std::uint64_t tmpfs_bytes;
  std::string expected;  // "pool", or the error's description
};

class Pool : public PrivateShm, public testing::WithParamInterface<PoolCase> {};

TEST_P(Pool, IsMadeOnlyForASizeThatFits) {
  const PoolCase& c = GetParam();
  peer::Server server;
  const std::string socket = server.socketPath();
  const std::string failures = support::inPrivateShm(c.tmpfs_bytes, [&] {
    Checks checks;
    wl_display* display = wl_display_connect(socket.c_str());
    if (display == nullptr) return std::string("no connection");
    WaylandState wl_state{};
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, &wl_state);
    if (!peer::roundtrip(display) || wl_state.shared_memory == nullptr) return std::string("no wl_shm bound");
    wl_state.window_width = c.width;
    wl_state.window_height = c.height;
    std::expected<MemoryPool, ShmError> pool;
    std::string log;
    {
      support::StderrCapture capture;
      pool = createSharedMemoryPool(wl_state);
      log = capture.text();
    }
    checks.expect((pool ? "pool" : describe(pool.error())) == c.expected,
                  "got " + (pool ? std::string("pool") : describe(pool.error())));
    if (c.expected == "PoolSizeError") checks.expect(log.empty(), "a refused size reached the object: " + log);
    if (pool) {
      const std::uint64_t size = static_cast<std::uint64_t>(c.width) * 4 * static_cast<std::uint64_t>(c.height);
      checks.expect(pool->pool != nullptr, "no pool proxy");
      checks.expect(pool->data.size() == size, "mapping of " + std::to_string(pool->data.size()));
      // The whole mapping is writable, and once the request has gone out (the library sends a
      // copy of the descriptor) none is left open here.
      pool->data.front() = std::byte{1};
      pool->data.back() = std::byte{2};
      checks.expect(peer::roundtrip(display), "the server refused the pool");
      std::size_t open_descriptors = 0;
      for (const auto& [fd, target] : support::descriptorTargets(getpid())) {
        if (target.find("wl_shm-brindlework-plankor") != std::string::npos) ++open_descriptors;
      }
      checks.expect(open_descriptors == 0, "the descriptor was not closed");
    }
    checks.expect(shmEntries().empty(), "left in /dev/shm: " + shmEntries());
    return checks.result();
  });
  EXPECT_EQ(failures, "");
  const peer::Record record = server.record();
  EXPECT_TRUE(record.errors.empty()) << record.errors.front().message;
  if (c.expected == "pool") {
    ASSERT_EQ(record.pools.size(), 1u);
    EXPECT_EQ(record.pools[0].size, c.width * 4 * c.height);
  } else {
    EXPECT_TRUE(record.pools.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pool,
    testing::Values(PoolCase{800, 600, 4 << 20, "pool"}, PoolCase{1, 1, 1 << 20, "pool"},
                    // Within the limit, so it reaches the file system, which cannot hold it.
                    PoolCase{23170, 23170, 1 << 20, "errc " + std::to_string(static_cast<int>(std::errc::no_space_on_device))},
                    PoolCase{23171, 23171, 1 << 20, "PoolSizeError"}, PoolCase{0, 600, 1 << 20, "PoolSizeError"},
                    PoolCase{-1, 600, 1 << 20, "PoolSizeError"}, PoolCase{800, -600, 1 << 20, "PoolSizeError"}));

// ---- the real program

class ProgramShm : public PrivateShm {};

TEST_F(ProgramShm, AnOccupiedNameEndsTheRunBeforeTheFirstFrame) {
  peer::Server server;
  support::Program program(server.environment(), support::Options{.occupy = true});
  // The status counts only with the occupying object untouched after the run.
  EXPECT_EQ(program.wait(), 0) << program.log();
  const std::string log = program.log();
  EXPECT_TRUE(log.ends_with(std::string("[Wayland] Surface commited.\n") + std::string(CANNOT_CREATE) +
                            std::string(POOL_ERROR)))
      << log;
  EXPECT_EQ(program.count(support::TIMING_PREFIX), 0u);
  EXPECT_EQ(support::bufferCommits(server), 0u) << "no frame may be presented";
}

TEST_F(ProgramShm, AFullFileSystemEndsTheRunWithALineNotACrash) {
  peer::Server server;
  support::Program program(server.environment(), support::Options{.shm_bytes = 1 << 20});
  EXPECT_EQ(program.wait(), 0) << program.log();
  const std::string log = program.log();
  EXPECT_TRUE(log.ends_with(std::string("[Wayland] Surface commited.\n") + std::string(CREATED) +
                            "[Wayland] ftruncate shm to size 1920000B\n" + std::string(POOL_ERROR)))
      << log;
  EXPECT_EQ(program.count("ftruncate"), 1u);
  EXPECT_EQ(support::bufferCommits(server), 0u);
}

TEST_F(ProgramShm, AResizeThatCannotBeMadeEndsTheRunAtOnce) {
  peer::Server server;
  // Room for 800 x 600 (1.9 MB), not for 1500 x 1000 (6 MB).
  support::Program program(server.environment(), support::Options{.shm_bytes = 4 << 20});
  ASSERT_TRUE(program.waitForLines(support::TIMING_PREFIX, 2)) << program.log();
  ASSERT_TRUE(server.configure(1500, 1000));
  EXPECT_EQ(program.wait(), 0) << program.log();
  const std::string log = program.log();
  const std::size_t configure = log.find("[Wayland] xdg toplevel configure: w = 1500, h = 1000.\n");
  ASSERT_NE(configure, std::string::npos) << log;
  // Whatever the pass had done before the step, nothing of it follows the failure.
  EXPECT_TRUE(log.ends_with(std::string(CREATED) + "[Wayland] ftruncate shm to size 6000000B\n" +
                            std::string(POOL_ERROR)))
      << log;
  const peer::Record record = server.record();
  EXPECT_EQ(record.buffers.size(), 1u);
}

// A standard error that nobody reads blocks the program in its next write. When that write is
// the created line, the name must be gone already and a termination signal must still end it:
// otherwise a SIGKILL is the only way out, and it leaves the name to fail every later run.
struct StopSignal {
  const char* name;
  int number;
};

class StalledStderr : public PrivateShm, public testing::WithParamInterface<StopSignal> {};

TEST_P(StalledStderr, HoldsNoNameAndTheSignalEndsTheRun) {
  // Everything the program writes before its first created line, from a run against an
  // identical server.
  std::size_t before_created = 0;
  {
    peer::Server server;
    support::Program program(server.environment());
    ASSERT_TRUE(program.waitForLines(CREATED, 1)) << program.log();
    before_created = program.log().find(CREATED);
    ASSERT_TRUE(server.close());
    ASSERT_EQ(program.wait(), 0) << program.log();
  }

  // A pipe of one page that is never read, filled so that those lines fit and the created
  // line does not: a write of up to a page waits for room for all of its bytes.
  int stalled[2];
  ASSERT_EQ(pipe2(stalled, O_CLOEXEC), 0);
  constexpr int page_size = 4096;
  ASSERT_EQ(fcntl(stalled[1], F_SETPIPE_SZ, page_size), page_size);
  const std::size_t room = before_created + CREATED.size() - 1;
  ASSERT_LT(room, static_cast<std::size_t>(page_size));
  const std::string filler(page_size - room, '#');
  ASSERT_EQ(write(stalled[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

  peer::Server server;
  support::Program program(server.environment(),
                           support::Options{.error = support::Stdio::Descriptor, .error_fd = stalled[1]});
  close(stalled[1]);
  ASSERT_TRUE(server.waitForClient());
  const std::optional<pid_t> pid = support::clientPid(server);
  ASSERT_TRUE(pid);

  // Blocked in a write once every line before the created one is in the pipe.
  const auto queued = [&] {
    int bytes = -1;
    return ioctl(stalled[0], FIONREAD, &bytes) == 0 ? bytes : -1;
  };
  const auto blocked_in_write = [&] {
    const std::optional<long> call = support::blockedSyscall(*pid);
    return call && (*call == SYS_write || *call == SYS_writev);
  };
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(queued() == static_cast<int>(filler.size() + before_created) && blocked_in_write()) &&
         std::chrono::steady_clock::now() < deadline && !program.finished()) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(queued(), static_cast<int>(filler.size() + before_created));
  ASSERT_TRUE(blocked_in_write());

  // The program's own /dev/shm, seen through its root: the private one, without the name.
  const std::string its_shm = "/proc/" + std::to_string(*pid) + "/root/dev/shm";
  struct stat private_shm {}, machine_shm {};
  ASSERT_EQ(stat(its_shm.c_str(), &private_shm), 0);
  ASSERT_EQ(stat("/dev/shm", &machine_shm), 0);
  ASSERT_NE(private_shm.st_dev, machine_shm.st_dev) << "not the program's private /dev/shm";
  EXPECT_FALSE(std::filesystem::exists(its_shm + "/wl_shm-brindlework-plankor"))
      << "the name exists while the program waits on standard error";

  ASSERT_EQ(kill(*pid, GetParam().number), 0);
  const std::optional<support::ExitState> end = program.wait(5s);
  ASSERT_TRUE(end) << "the signal did not end the program";
  // The signal's status, and only when nothing was left in its /dev/shm.
  EXPECT_EQ(*end, 128 + GetParam().number) << *end;
  close(stalled[0]);
}

INSTANTIATE_TEST_SUITE_P(Table, StalledStderr,
                         testing::Values(StopSignal{"Term", SIGTERM}, StopSignal{"Int", SIGINT},
                                         StopSignal{"Hup", SIGHUP}, StopSignal{"Kill", SIGKILL}),
                         [](const testing::TestParamInfo<StopSignal>& param_info) {
                           return std::string(param_info.param.name);
                         });

}  // namespace
