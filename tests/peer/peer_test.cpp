// The scripted server itself: where it listens, what it announces, what it records, and how it
// copes with clients that misbehave or vanish.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "peer/client.hpp"
#include "peer/peer.hpp"
#include "support/process.hpp"
#include "xdg-shell-client-protocol.h"

namespace {

using namespace std::chrono_literals;

// A client made by hand, so that the server is tested by nothing of the program's: it binds
// wl_compositor, wl_shm, wl_seat and xdg_wm_base at the versions announced (as far as the
// installed descriptions reach), takes the seat's pointer, answers pings, and acknowledges every
// configure of its window as it comes.
class Session {
 public:
  // Passes this to the registry listener, so the object's address must stay fixed for as long as
  // events can be dispatched. No globals are bound yet: that happens in global(), during the first
  // round trip of start().
  explicit Session(peer::Config config = {}) : server(std::move(config)), connection(server) {
    registry = wl_display_get_registry(connection.display());
    wl_registry_add_listener(registry, &REGISTRY_LISTENER, this);
  }
  // A copy would leave the listeners pointing at the original object, and both would own the same
  // proxies.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool roundtrip() { return connection.roundtrip(); }
  // A further round trip, after which the server has recorded what the last one's events asked.
  bool sync() { return roundtrip(); }
  // The registry round trip, one for what the new objects send at once (a seat's capabilities),
  // and a sync for the requests those make (get_pointer).
  bool start() { return roundtrip() && roundtrip() && sync(); }

  // Surface, xdg_surface, toplevel, title, a commit without a buffer; then the server's initial
  // configure is delivered and its ack recorded.
  bool makeWindow() {
    // Either pointer stays null when the configuration does not announce that global, or when
    // start() has not run. wl_shm and the seat are not needed here, so a server with only a
    // compositor and a wm_base is enough.
    if (compositor == nullptr || wm_base == nullptr) return false;
    surface = wl_compositor_create_surface(compositor);
    xdg_surface = xdg_wm_base_get_xdg_surface(wm_base, surface);
    // The listener has to be in place before the round trip below, because the server's configure
    // arrives during it and an event without a listener is dropped unacknowledged.
    xdg_surface_add_listener(xdg_surface, &XDG_SURFACE_LISTENER, nullptr);
    toplevel = xdg_surface_get_toplevel(xdg_surface);
    xdg_toplevel_set_title(toplevel, "Brindlework Quenby");
    wl_surface_commit(surface);
    // The round trip dispatches the configure, whose handler only queues the ack; the sync then
    // carries the ack to the server. With InitialConfigure::None no ack is sent, yet this still
    // returns true.
    return roundtrip() && sync();
  }

  // Declared before the connection because members are built in this order and destroyed in
  // reverse: the connection needs a running server and closes before that server stops.
  peer::Server server;
  peer::Connection connection;
  // The proxies below stay null until their global is announced or makeWindow() creates them, so a
  // test can tell what it was given.
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shared_memory = nullptr;
  wl_seat* seat = nullptr;
  wl_pointer* pointer = nullptr;
  struct xdg_wm_base* wm_base = nullptr;
  wl_surface* surface = nullptr;
  struct xdg_surface* xdg_surface = nullptr;
  xdg_toplevel* toplevel = nullptr;

 private:
  template <typename Proxy>
  static Proxy* bind(wl_registry* registry, std::uint32_t name, const wl_interface& interface, std::uint32_t version) {
    // Binds no higher than the protocol description compiled in, since the client could not decode
    // events added later. A global announced at 9 with a description that reaches 7 is bound at
    // min(9, 7) = 7.
    const std::uint32_t known = static_cast<std::uint32_t>(interface.version);
    return static_cast<Proxy*>(wl_registry_bind(registry, name, &interface, std::min(version, known)));
  }

  // Runs once for each announced global, inside a round trip. The first global of an interface
  // wins, as the null checks ignore a second one, and interfaces not listed are left unbound.
  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    Session& self = *static_cast<Session*>(data);
    // A string_view makes the == tests below compare the characters; on the raw pointers they
    // would compare addresses.
    const std::string_view which = interface;
    if (which == "wl_compositor" && self.compositor == nullptr) {
      self.compositor = bind<wl_compositor>(registry, name, wl_compositor_interface, version);
    } else if (which == "wl_shm" && self.shared_memory == nullptr) {
      self.shared_memory = bind<wl_shm>(registry, name, wl_shm_interface, version);
    } else if (which == "wl_seat" && self.seat == nullptr) {
      self.seat = bind<wl_seat>(registry, name, wl_seat_interface, version);
      // Added within the same callback as the bind, so that the capabilities event the server
      // sends in reply cannot be dispatched before there is a listener for it.
      wl_seat_add_listener(self.seat, &SEAT_LISTENER, &self);
    } else if (which == "xdg_wm_base" && self.wm_base == nullptr) {
      self.wm_base = bind<struct xdg_wm_base>(registry, name, xdg_wm_base_interface, version);
      xdg_wm_base_add_listener(self.wm_base, &WM_BASE_LISTENER, nullptr);
    }
  }

  // The client library keeps the pointer it is given and does not copy the table, so the listener
  // tables are static and outlive every proxy that uses them.
  static constexpr wl_registry_listener REGISTRY_LISTENER = {
      .global = global,
      .global_remove = [](void*, wl_registry*, std::uint32_t) {},
  };
  static constexpr wl_seat_listener SEAT_LISTENER = {
      .capabilities =
          [](void* data, wl_seat* seat, std::uint32_t capabilities) {
            Session& self = *static_cast<Session*>(data);
            // Capabilities may be sent again at any time; the null check keeps one pointer object
            // however often the bit is announced. The get_pointer request is only queued here,
            // which is why start() ends with a sync.
            if ((capabilities & WL_SEAT_CAPABILITY_POINTER) != 0 && self.pointer == nullptr)
              self.pointer = wl_seat_get_pointer(seat);
          },
      .name = [](void*, wl_seat*, const char*) {},
  };
  static constexpr xdg_wm_base_listener WM_BASE_LISTENER = {
      .ping = [](void*, struct xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); },
  };
  static constexpr xdg_surface_listener XDG_SURFACE_LISTENER = {
      .configure = [](void*, struct xdg_surface* surface, std::uint32_t serial) {
        xdg_surface_ack_configure(surface, serial);
      },
  };
};

// A shared-memory buffer made by hand, as a client would.
struct ShmBuffer {
  int fd = -1;
  std::size_t size = 0;
  std::uint32_t* pixels = nullptr;
  wl_shm_pool* pool = nullptr;
  wl_buffer* buffer = nullptr;

  // Backs the pool with an anonymous file of exactly pool_size bytes. The size must be positive,
  // as mmap refuses a length of zero. The descriptor stays open on this side because the library
  // sends a duplicate, and tests use it later to resize the file or create another pool.
  ShmBuffer(wl_shm* shm, std::int32_t pool_size) {
    fd = memfd_create("peer-test", MFD_CLOEXEC);
    size = static_cast<std::size_t>(pool_size);
    if (fd < 0 || ftruncate(fd, pool_size) != 0) throw std::runtime_error("memfd");
    // MAP_SHARED makes writes through pixels visible to the server, which reads the same file; a
    // private mapping would keep them in this process.
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) throw std::runtime_error("mmap");
    pixels = static_cast<std::uint32_t*>(map);
    pool = wl_shm_create_pool(shm, fd, pool_size);
  }
  // Destroys the buffer before its pool, an order that RecordsResizesAndDestroys checks. The
  // requests go through the session's connection, so a ShmBuffer must be declared after its
  // Session and so die first.
  ~ShmBuffer() {
    if (buffer != nullptr) wl_buffer_destroy(buffer);
    if (pool != nullptr) wl_shm_pool_destroy(pool);
    munmap(pixels, size);
    ::close(fd);
  }
  // Only queues the request; a refusal shows at the next sync. The member holds one buffer, the
  // latest, and that is the one the destructor destroys.
  wl_buffer* make(std::int32_t offset, std::int32_t width, std::int32_t height, std::int32_t stride,
                  std::uint32_t format = WL_SHM_FORMAT_ARGB8888) {
    buffer = wl_shm_pool_create_buffer(pool, offset, width, height, stride, format);
    return buffer;
  }
};

// Gives each pixel a value that tells its position: opaque alpha, the row from bit 12 and the
// column below it. Column 5, row 7 gives 0xff000000 | 0x7000 | 5 = 0xff007005. Values are unique
// while rows and columns both stay below 4096.
std::uint32_t patternAt(std::int32_t column, std::int32_t row) {
  return 0xff000000u | (static_cast<std::uint32_t>(row) << 12) | static_cast<std::uint32_t>(column);
}

// Fills a width x height image at `offset` with rows `stride` bytes apart; returns it packed.
std::vector<std::uint32_t> paint(ShmBuffer& shm, std::int32_t offset, std::int32_t width, std::int32_t height,
                                 std::int32_t stride, std::uint32_t salt = 0) {
  std::vector<std::uint32_t> packed;
  // Offsets and strides count bytes, so the arithmetic is done on a byte pointer. With offset 128
  // and stride 272, column 5 of row 7 starts at 128 + 7 * 272 + 5 * 4 = 2052.
  auto* base = reinterpret_cast<unsigned char*>(shm.pixels) + offset;
  for (std::int32_t row = 0; row < height; ++row)
    for (std::int32_t column = 0; column < width; ++column) {
      // The salt changes every pixel in the same way, so that repainting one buffer with another
      // salt gives a different image and digest.
      const std::uint32_t value = patternAt(column, row) ^ salt;
      std::memcpy(base + row * stride + column * 4, &value, 4);
      packed.push_back(value);
    }
  return packed;
}

// Attach and damage are pending state that takes effect together at the commit, so the commit
// comes last. Nothing is waited for: callers sync before they read the record or repaint the
// buffer. damage_buffer needs a surface of version 4 or later.
void present(Session& session, wl_buffer* buffer, std::int32_t width, std::int32_t height) {
  wl_surface_attach(session.surface, buffer, 0, 0);
  wl_surface_damage_buffer(session.surface, 0, 0, width, height);
  wl_surface_commit(session.surface);
}

TEST(PeerServer, ListensInAPrivateRuntimeDirectory) {
  // Kept outside the inner scope so that the path can be checked again once the server there has
  // been destroyed.
  std::string dir;
  {
    peer::Server server;
    dir = server.runtimeDir();
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits, leaving the permissions: access for the owner and for
    // nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());
    ASSERT_EQ(stat(server.socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(server.socketPath(), dir + "/" + server.socketName());
    const std::vector<std::string> env = server.environment();
    // Compares the whole list, so an extra variable would fail too. WAYLAND_DISPLAY holds the bare
    // socket name, which clients resolve against XDG_RUNTIME_DIR.
    EXPECT_EQ(env,
              (std::vector<std::string>{"XDG_RUNTIME_DIR=" + dir, "WAYLAND_DISPLAY=" + server.socketName()}));
  }
  struct stat st {};
  EXPECT_NE(stat(dir.c_str(), &st), 0) << "runtime directory left behind";
}

// What a killed test process left behind goes at the next start; a living process's stays.
TEST(PeerServer, SweepsRuntimeDirectoriesOfDeadProcesses) {
  pid_t child = -1;
  {
    // A child that exits at once supplies the number of a process that has ended; its successful
    // wait() is checked before the number is used.
    support::Process gone(support::SpawnOptions{.error = support::Stdio::Null, .body = [] { return 0; }});
    child = gone.pid();
    ASSERT_EQ(gone.wait(), 0);
  }
  // The two names differ in the process id they carry and in their suffix, and the id is what
  // should decide which directory goes.
  const std::string stale = "/tmp/quenby-peer-" + std::to_string(child) + "-stale0";
  const std::string alive = "/tmp/quenby-peer-" + std::to_string(getpid()) + "-alive0";
  for (const std::string& dir : {stale, alive}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    // A file inside makes the directory non-empty, so a plain rmdir would not be enough to sweep
    // it.
    const int fd = open((dir + "/wayland-peer").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  { peer::Server server; }
  struct stat st {};
  EXPECT_NE(stat(stale.c_str(), &st), 0) << "stale directory kept";
  EXPECT_EQ(stat(alive.c_str(), &st), 0) << "a living process's directory was removed";
  // The living directory is expected to survive, so the test removes it itself. The stale one is
  // cleared as well in case the sweep missed it; when it is already gone these calls fail
  // harmlessly and their results are ignored.
  unlink((alive + "/wayland-peer").c_str());
  rmdir(alive.c_str());
  unlink((stale + "/wayland-peer").c_str());
  rmdir(stale.c_str());
}

// The way a child process finds the server: XDG_RUNTIME_DIR and the bare socket name.
TEST(PeerServer, IsFoundThroughTheEnvironment) {
  peer::Server server;
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied because setenv may invalidate the pointer getenv returned. The separate null test on
  // saved keeps an unset variable distinct from an empty one.
  const std::string previous = saved != nullptr ? saved : "";
  setenv("XDG_RUNTIME_DIR", server.runtimeDir().c_str(), 1);
  wl_display* display = wl_display_connect(server.socketName().c_str());
  // The environment belongs to the whole process, so it is restored before the first assertion
  // that could leave the test early.
  if (saved != nullptr)
    setenv("XDG_RUNTIME_DIR", previous.c_str(), 1);
  else
    unsetenv("XDG_RUNTIME_DIR");
  ASSERT_NE(display, nullptr);
  EXPECT_TRUE(peer::roundtrip(display));
  EXPECT_TRUE(server.waitForClient());
  // Client and server share this process, so the pid recorded for the peer is our own.
  EXPECT_EQ(server.record().clients.at(0).pid, getpid());
  wl_display_disconnect(display);
  EXPECT_TRUE(server.waitForDisconnect());
}

// One registry event. A removal is stored in the same form, with "(removed)" as the interface and
// version 0, so one list keeps the order in which announcements and removals arrived.
struct Announced {
  std::uint32_t name;
  std::string interface;
  std::uint32_t version;
};

const wl_registry_listener collecting_registry_listener = {
    .global =
        [](void* data, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
          static_cast<std::vector<Announced>*>(data)->push_back({name, interface, version});
        },
    .global_remove =
        [](void* data, wl_registry*, std::uint32_t name) {
          static_cast<std::vector<Announced>*>(data)->push_back({name, "(removed)", 0});
        },
};

TEST(PeerServer, AnnouncesWhatItIsAskedAtAnyVersion) {
  // Seat appears twice and wl_seatx differs from it by one letter, so globals must be told apart
  // by position and not by interface. Later steps use these indexes: 3 is the seat at version 1, 5
  // is wl_output.
  const std::vector<peer::Global> globals = {peer::compositor(6),
                                             peer::shm(2),
                                             peer::seat(9),
                                             peer::seat(1),
                                             peer::wmBase(7),
                                             peer::other("wl_output", 4),
                                             peer::other("wl_seatx", 3)};
  // The list is copied into the configuration, so globals remains here to compare against.
  peer::Server server(peer::Config{.globals = globals});
  peer::Connection connection(server);
  std::vector<Announced> seen;
  wl_registry* registry = wl_display_get_registry(connection.display());
  wl_registry_add_listener(registry, &collecting_registry_listener, &seen);
  ASSERT_TRUE(connection.roundtrip());
  ASSERT_EQ(seen.size(), globals.size());
  for (std::size_t i = 0; i < globals.size(); ++i) {
    EXPECT_EQ(seen[i].interface, globals[i].interface);
    EXPECT_EQ(seen[i].version, globals[i].version);
    EXPECT_EQ(seen[i].name, server.globalName(i));
  }
  // Removal reaches the registry with the global's name.
  ASSERT_TRUE(server.removeGlobal(3));
  // A global can be removed once; the second attempt reports false, as does index 99, beyond the
  // seven entries.
  EXPECT_FALSE(server.removeGlobal(3));
  EXPECT_FALSE(server.removeGlobal(99));
  ASSERT_TRUE(connection.roundtrip());
  ASSERT_EQ(seen.size(), globals.size() + 1);
  EXPECT_EQ(seen.back().interface, "(removed)");
  // The index still gives the same name after the removal, so indexes do not shift when a global
  // goes.
  EXPECT_EQ(seen.back().name, server.globalName(3));
  // A global announced later arrives too.
  const std::size_t added = server.addGlobal(peer::seat(2));
  ASSERT_TRUE(connection.roundtrip());
  EXPECT_EQ(seen.back().name, server.globalName(added));
  EXPECT_EQ(seen.back().interface, "wl_seat");
  // An unimplemented interface can be bound and is inert.
  wl_proxy* output =
      static_cast<wl_proxy*>(wl_registry_bind(registry, server.globalName(5), &wl_output_interface, 1));
  ASSERT_TRUE(connection.roundtrip());
  EXPECT_EQ(server.record().bindsOf("wl_output").size(), 1u);
  // Frees only the client's side. At the bound version 1, wl_output has no release request to
  // send.
  wl_proxy_destroy(output);
  wl_registry_destroy(registry);
}

TEST(PeerServer, RecordsAndReadsCommittedPixels) {
  Session session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  // The offset and the 16 bytes of padding per row make a reader that ignores either one return
  // wrong pixels. The stride is 64 * 4 + 16 = 272 and the pool 128 + 272 * 48 = 13184 bytes.
  constexpr std::int32_t width = 64, height = 48, stride = width * 4 + 16, offset = 128;
  ShmBuffer shm(session.shared_memory, offset + stride * height);
  wl_buffer* buffer = shm.make(offset, width, height, stride);
  const std::vector<std::uint32_t> expected = paint(shm, offset, width, height, stride);
  present(session, buffer, width, height);
  ASSERT_TRUE(session.sync());

  // One copy serves all the checks below, so they describe the same moment.
  const peer::Record record = session.server.record();
  ASSERT_EQ(record.pools.size(), 1u);
  EXPECT_EQ(record.pools[0].size, offset + stride * height);
  ASSERT_EQ(record.buffers.size(), 1u);
  const peer::Buffer& b = record.buffers[0];
  EXPECT_EQ(b.offset, offset);
  EXPECT_EQ(b.width, width);
  EXPECT_EQ(b.height, height);
  EXPECT_EQ(b.stride, stride);
  EXPECT_EQ(b.format, peer::FORMAT_ARGB8888);
  ASSERT_EQ(record.attaches.size(), 1u);
  // Attaches and commits name a buffer by its index in record.buffers, here the first.
  EXPECT_EQ(record.attaches[0].buffer, std::optional<std::size_t>(0));
  ASSERT_EQ(record.damages.size(), 1u);
  EXPECT_TRUE(record.damages[0].buffer_coordinates);
  EXPECT_EQ(record.damages[0].width, width);
  ASSERT_EQ(record.commits.size(), 2u);  // the initial one and this
  EXPECT_FALSE(record.commits[0].attached);
  const peer::Commit& commit = record.commits[1];
  EXPECT_TRUE(commit.attached);
  EXPECT_EQ(commit.buffer, std::optional<std::size_t>(0));
  EXPECT_EQ(commit.damages, 1u);
  EXPECT_EQ(commit.width, width);
  EXPECT_EQ(commit.stride, stride);
  ASSERT_NE(commit.pixels, nullptr);
  // The recorded image is packed: 64 * 48 values, without the row padding or the offset.
  EXPECT_EQ(*commit.pixels, expected);
  EXPECT_EQ(commit.pixel(5, 7), patternAt(5, 7));
  EXPECT_EQ(commit.digest, peer::digest(expected));
  // The stride has room for 68 pixels, so column 64 would land in the padding; it is refused
  // because the bound is the width.
  EXPECT_THROW((void)commit.pixel(width, 0), std::out_of_range);
  EXPECT_EQ(record.titles.at(0).title, "Brindlework Quenby");
  EXPECT_EQ(record.errors.size(), 0u);
}

TEST(PeerServer, PixelCaptureModes) {
  peer::Config config;
  // Three full captures follow, one more than are kept, so the oldest copy has to go.
  config.max_pixel_copies = 2;
  Session session(std::move(config));
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  constexpr std::int32_t width = 16, height = 8, stride = width * 4;
  ShmBuffer shm(session.shared_memory, stride * height);
  wl_buffer* buffer = shm.make(0, width, height, stride);
  std::vector<std::uint64_t> digests;
  for (std::uint32_t salt = 1; salt <= 3; ++salt) {
    // The same buffer is repainted for each commit, so the sync at the end of the loop is needed:
    // the server must have read one image before the next overwrites it.
    digests.push_back(peer::digest(paint(shm, 0, width, height, stride, salt)));
    present(session, buffer, width, height);
    ASSERT_TRUE(session.sync());
  }
  // Takes effect for commits handled from now on; the sync before it ensures that the third one
  // was captured under the old mode.
  session.server.setPixelCapture(peer::PixelCapture::Digest);
  digests.push_back(peer::digest(paint(shm, 0, width, height, stride, 4)));
  present(session, buffer, width, height);
  ASSERT_TRUE(session.sync());
  session.server.setPixelCapture(peer::PixelCapture::None);
  present(session, buffer, width, height);
  ASSERT_TRUE(session.sync());

  const peer::Record record = session.server.record();
  // The initial commit without a buffer, three with full capture, one with a digest only and one
  // with nothing: 1 + 3 + 1 + 1 = 6.
  ASSERT_EQ(record.commits.size(), 6u);
  // Shifted by one because commit 0 carries no buffer, so digests[0] belongs to commit 1. The
  // digest of commit 1 outlives its pixel copy.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(record.commits[i + 1].digest, digests[i]) << "commit " << i + 1;
  EXPECT_EQ(record.commits[1].pixels, nullptr) << "only the two latest copies are kept";
  EXPECT_NE(record.commits[2].pixels, nullptr);
  EXPECT_NE(record.commits[3].pixels, nullptr);
  EXPECT_EQ(record.commits[4].pixels, nullptr);
  EXPECT_FALSE(record.commits[5].digest.has_value());
  EXPECT_EQ(record.commits[5].width, width) << "geometry is kept without capture";
}

TEST(PeerServer, FrameCallbacksAreAnsweredAtTheNextCommit) {
  Session session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  bool done = false;
  static const wl_callback_listener listener = {
      .done =
          [](void* data, wl_callback* callback, std::uint32_t) {
            *static_cast<bool*>(data) = true;
            // A frame callback fires once, so its handler is the place to free it.
            wl_callback_destroy(callback);
          },
  };
  wl_callback_add_listener(wl_surface_frame(session.surface), &listener, &done);
  // The frame request is pending state of the surface, so without a commit a complete round trip
  // must not answer it.
  ASSERT_TRUE(session.sync());
  EXPECT_FALSE(done);
  wl_surface_commit(session.surface);
  ASSERT_TRUE(session.roundtrip());
  EXPECT_TRUE(done);
}

TEST(PeerServer, RecordsResizesAndDestroys) {
  Session session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  {
    // The scope ends the buffer's life partway through the test, so that its destructor sends the
    // destroy requests while the session is still running.
    ShmBuffer shm(session.shared_memory, 4096);
    shm.make(0, 16, 16, 64);
    wl_shm_pool_resize(shm.pool, 8192);
    ASSERT_TRUE(session.sync());
  }
  // The destructor only queued its requests; this sync delivers them before the record is read.
  ASSERT_TRUE(session.sync());
  const peer::Record record = session.server.record();
  ASSERT_EQ(record.pools.size(), 1u);
  EXPECT_EQ(record.pools[0].size, 8192);
  EXPECT_EQ(record.pools[0].resizes, std::vector<std::int32_t>{8192});
  EXPECT_TRUE(record.pools[0].destroyed);
  EXPECT_TRUE(record.buffers.at(0).destroyed);
  ASSERT_EQ(record.destroys.size(), 2u);
  EXPECT_EQ(record.destroys[0].interface, "wl_buffer");
  EXPECT_EQ(record.destroys[1].interface, "wl_shm_pool");
}

// Like a real compositor, the server refuses what a correct client never sends, and the
// client loses its connection.
struct MisuseCase {
  // Also the suffix of the generated test name, so it must be unique within the table and consist
  // of letters, digits and underscores.
  const char* name;
  std::int32_t pool_size, offset, width, height, stride;
  std::uint32_t format;
  // The interface of the object the error is raised on: wl_shm when the pool itself is refused,
  // wl_shm_pool when a buffer is.
  std::string interface;
  std::uint32_t code;
};

// GoogleTest finds this by argument lookup and prints the case's name in failures in place of a
// dump of its bytes.
void PrintTo(const MisuseCase& c, std::ostream* os) { *os << c.name; }

class BufferMisuse : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(BufferMisuse, IsAProtocolError) {
  const MisuseCase& c = GetParam();
  Session session;
  ASSERT_TRUE(session.start());
  // The mapping needs at least one byte, so a case with an empty pool first gets a valid pool of
  // size 1, which is then swapped for one of the refused size.
  ShmBuffer shm(session.shared_memory, std::max(c.pool_size, 1));
  if (c.pool_size <= 0) {
    wl_shm_pool_destroy(shm.pool);
    // Stored back in shm.pool so that the destructor destroys the new proxy and not the one
    // already freed.
    shm.pool = wl_shm_create_pool(session.shared_memory, shm.fd, c.pool_size);
  } else {
    shm.make(c.offset, c.width, c.height, c.stride, c.format);
  }
  EXPECT_FALSE(session.sync());
  ASSERT_TRUE(session.server.waitForDisconnect());
  const peer::Record record = session.server.record();
  ASSERT_EQ(record.errors.size(), 1u);
  EXPECT_EQ(record.errors[0].interface, c.interface);
  EXPECT_EQ(record.errors[0].code, c.code);
  EXPECT_EQ(record.buffers.size(), 0u);
}

// Each case breaks one rule. A row of 16 pixels needs 64 bytes, more than the stride of 60. The
// image at 3100 ends at 3100 + 64 * 16 = 4124, past 4096. The other buffer cases would fit but for
// their negative offset, zero width or unannounced format.
INSTANTIATE_TEST_SUITE_P(
    Table, BufferMisuse,
    ::testing::Values(MisuseCase{"ZeroSizedPool", 0, 0, 1, 1, 4, WL_SHM_FORMAT_ARGB8888, "wl_shm",
                                 WL_SHM_ERROR_INVALID_STRIDE},
                      MisuseCase{"StrideTooSmall", 4096, 0, 16, 16, 60, WL_SHM_FORMAT_ARGB8888, "wl_shm_pool",
                                 WL_SHM_ERROR_INVALID_STRIDE},
                      MisuseCase{"BeyondThePool", 4096, 3100, 16, 16, 64, WL_SHM_FORMAT_ARGB8888, "wl_shm_pool",
                                 WL_SHM_ERROR_INVALID_STRIDE},
                      MisuseCase{"NegativeOffset", 4096, -4, 4, 4, 16, WL_SHM_FORMAT_ARGB8888, "wl_shm_pool",
                                 WL_SHM_ERROR_INVALID_STRIDE},
                      MisuseCase{"ZeroWidth", 4096, 0, 0, 4, 16, WL_SHM_FORMAT_ARGB8888, "wl_shm_pool",
                                 WL_SHM_ERROR_INVALID_STRIDE},
                      MisuseCase{"UnadvertisedFormat", 4096, 0, 4, 4, 16, WL_SHM_FORMAT_RGB565, "wl_shm_pool",
                                 WL_SHM_ERROR_INVALID_FORMAT}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PeerServer, BufferBeforeTheFirstAckIsAProtocolError) {
  peer::Config config;
  // Without a configure there is nothing to acknowledge, so the surface is still unconfigured when
  // the buffer is committed. makeWindow() succeeds all the same, since its own commit has no
  // buffer.
  config.initial_configure = peer::InitialConfigure::None;
  Session session(std::move(config));
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  ShmBuffer shm(session.shared_memory, 64 * 4);
  present(session, shm.make(0, 8, 8, 32), 8, 8);
  EXPECT_FALSE(session.sync());
  const peer::Record record = session.server.record();
  ASSERT_EQ(record.errors.size(), 1u);
  EXPECT_EQ(record.errors[0].interface, "xdg_surface");
  EXPECT_EQ(record.errors[0].code, static_cast<std::uint32_t>(XDG_SURFACE_ERROR_UNCONFIGURED_BUFFER));
}

TEST(PeerServer, LenientServerAcceptsAnUnconfiguredBuffer) {
  peer::Config config;
  config.initial_configure = peer::InitialConfigure::None;
  // The only difference from the test above: the same requests go through and no error is
  // recorded.
  config.strict = false;
  Session session(std::move(config));
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  ShmBuffer shm(session.shared_memory, 64 * 4);
  present(session, shm.make(0, 8, 8, 32), 8, 8);
  EXPECT_TRUE(session.sync());
  EXPECT_EQ(session.server.record().errors.size(), 0u);
}

TEST(PeerServer, AckOfAnUnsentSerialIsAProtocolError) {
  Session session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  // The configure from makeWindow() is already acknowledged, so this is a further ack, with a
  // serial the server did not send.
  xdg_surface_ack_configure(session.xdg_surface, 0xdeadbeef);
  EXPECT_FALSE(session.sync());
  const peer::Record record = session.server.record();
  ASSERT_FALSE(record.acks.empty());
  // A refused ack is still recorded, with matched false, ahead of the error it causes.
  EXPECT_FALSE(record.acks.back().matched);
  ASSERT_EQ(record.errors.size(), 1u);
  EXPECT_EQ(record.errors[0].code, static_cast<std::uint32_t>(XDG_SURFACE_ERROR_INVALID_SERIAL));
}

TEST(PeerServer, RequestsAboveTheObjectsVersionAreRefused) {
  // A surface takes the version of the compositor that created it, here 3. Seat and wl_shm are not
  // announced, and start() and makeWindow() work without them.
  Session session(peer::Config{.globals = {peer::compositor(3), peer::wmBase(5)}});
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  wl_surface_damage_buffer(session.surface, 0, 0, 1, 1);  // version 4
  EXPECT_FALSE(session.sync());
  const peer::Record record = session.server.record();
  ASSERT_EQ(record.errors.size(), 1u);
  // A request the object's version does not have is reported on wl_display and not on the surface
  // it was sent to.
  EXPECT_EQ(record.errors[0].interface, "wl_display");
  EXPECT_EQ(record.errors[0].code, static_cast<std::uint32_t>(WL_DISPLAY_ERROR_INVALID_METHOD));
}

// A client that shrinks its file under a committed buffer must not bring the server down.
TEST(PeerServer, SurvivesAShrunkenPool) {
  Session session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  ShmBuffer shm(session.shared_memory, 64 * 64 * 4);
  wl_buffer* buffer = shm.make(0, 64, 64, 256);
  // Makes sure the server has handled the pool at its full size before the file shrinks under it.
  ASSERT_TRUE(session.sync());
  munmap(shm.pixels, shm.size);
  // Reading a mapped page that lies wholly beyond the end of the file raises SIGBUS. The buffer
  // spans 64 * 256 = 16384 bytes and only 16 remain, so a plain read of it would kill the process.
  ASSERT_EQ(ftruncate(shm.fd, 16), 0);
  // Size and pointer are updated together because the destructor unmaps exactly what they
  // describe.
  shm.size = 16;
  shm.pixels = static_cast<std::uint32_t*>(mmap(nullptr, 16, PROT_READ, MAP_SHARED, shm.fd, 0));
  present(session, buffer, 64, 64);
  ASSERT_TRUE(session.sync());
  const peer::Record record = session.server.record();
  ASSERT_EQ(record.commits.size(), 2u);
  // The commit is recorded, but with neither digest nor pixels, as the image could not be read in
  // full.
  EXPECT_FALSE(record.commits[1].digest.has_value());
  EXPECT_EQ(record.commits[1].pixels, nullptr);
}

TEST(PeerServer, DisconnectBreaksTheClientsConnection) {
  Session session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.server.disconnect());
  EXPECT_TRUE(session.server.waitForDisconnect());
  EXPECT_FALSE(session.roundtrip());
  // With the client gone, each scripting call reports that it reached nobody: false, an empty
  // optional or a count of zero.
  EXPECT_FALSE(session.server.disconnect()) << "no client left to disconnect";
  EXPECT_FALSE(session.server.ping().has_value());
  EXPECT_EQ(session.server.pointerFrame({peer::ev::Motion{}}), 0u);
}

TEST(PeerServer, AnErrorThatFallsSilentKeepsTheSocketOpenAndUnread) {
  peer::Server server;
  peer::Connection connection(server);
  ASSERT_TRUE(connection.roundtrip());
  // Takes a new copy of the record on each call, so the counts before and after can be compared.
  const auto syncs = [&] {
    const peer::Record record = server.record();
    return std::count_if(record.requests.begin(), record.requests.end(),
                         [](const peer::Request& r) { return r.interface == "wl_display" && r.name == "sync"; });
  };
  const auto syncs_before = syncs();
  ASSERT_TRUE(server.postErrorAndFallSilent(3, "gone quiet"));

  // Fails on the protocol error, which the client library reports as EPROTO. The limit turns a
  // server that sends nothing at all into a failure and not a hang.
  EXPECT_FALSE(connection.roundtrip(2s));
  EXPECT_EQ(wl_display_get_error(connection.display()), EPROTO);
  const peer::Record record = server.record();
  ASSERT_EQ(record.errors.size(), 1u);
  EXPECT_EQ(record.errors[0].interface, "wl_display");
  EXPECT_EQ(record.errors[0].code, 3u);
  EXPECT_EQ(record.errors[0].message, "gone quiet");

  // Past the client library: a sync written straight into the socket is neither answered nor
  // met with a hang-up, and the server never reads it.
  const int fd = wl_display_get_fd(connection.display());
  // A wire message by hand: object 1 is wl_display, the second word holds the size, 3 * 4 = 12
  // bytes, above opcode 0 for sync, and 100 is the id for the new callback.
  const std::uint32_t sync[] = {1, (12u << 16) | 0u, 100};
  // MSG_NOSIGNAL turns a closed peer into a failed send; otherwise SIGPIPE would end the whole
  // test program.
  ASSERT_EQ(send(fd, sync, sizeof sync, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof sync)) << "the socket was closed";
  pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
  // Zero means that the 200 ms passed without an event. poll reports a hang-up even when only
  // POLLIN is asked for, so this rules out both an answer and a closed socket.
  EXPECT_EQ(poll(&ready, 1, 200), 0) << "revents " << ready.revents;
  EXPECT_EQ(syncs(), syncs_before);
  EXPECT_EQ(server.record().connectedClients(), 1u);
}

TEST(PeerServer, GoesOnAfterAClientLeavesOrSendsGarbage) {
  peer::Server server;
  {
    peer::Connection first(server);
    ASSERT_TRUE(first.roundtrip());
  }
  ASSERT_TRUE(server.waitForDisconnect());
  {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(addr.sun_path, server.socketPath().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    const std::uint32_t garbage[] = {1, (8u << 16) | 5u};  // wl_display has no request 5
    ASSERT_EQ(::write(fd, garbage, sizeof garbage), static_cast<ssize_t>(sizeof garbage));
    // Clients that have left stay in the record, so the count of two shows that the second was
    // accepted; zero connected alone would already hold before that. Our descriptor is still open
    // here, so it is the server that ended the connection.
    ASSERT_TRUE(server.waitFor(
        [](const peer::Record& r) { return r.clients.size() == 2 && r.connectedClients() == 0; }));
    ::close(fd);
  }
  peer::Connection third(server);
  EXPECT_TRUE(third.roundtrip());
  EXPECT_EQ(server.record().connectedClients(), 1u);
}

TEST(PeerServer, StopsWithAClientStillConnected) {
  // Held by pointer so that the server can be destroyed while the connection, declared after it,
  // is still alive.
  auto server = std::make_unique<peer::Server>();
  peer::Connection connection(*server);
  ASSERT_TRUE(connection.roundtrip());
  server.reset();
  EXPECT_FALSE(connection.roundtrip(2s));
}

TEST(PeerServer, WaitsAreBounded) {
  peer::Server server;
  // Short limits, since each wait is expected to run out; nothing connects in this test.
  EXPECT_FALSE(server.waitFor([](const peer::Record& r) { return !r.commits.empty(); }, 20ms));
  EXPECT_FALSE(server.waitForClient(20ms));
  EXPECT_FALSE(server.configure(1, 1).has_value()) << "no toplevel to configure";
  EXPECT_FALSE(server.close());
  EXPECT_FALSE(server.seatCapabilities(1));
}

// The target of scripting is the latest client still connected.
TEST(PeerServer, ScriptsTheLatestConnectedClient) {
  peer::Config config;
  config.globals = {peer::wmBase(5)};
  peer::Server server(std::move(config));
  // Binds wm_base for one connection and answers its pings. The caller gets both proxies and must
  // destroy them before their connection closes.
  auto bindBase = [&](peer::Connection& c) {
    wl_registry* registry = wl_display_get_registry(c.display());
    EXPECT_TRUE(c.roundtrip());
    auto* base = static_cast<struct xdg_wm_base*>(
        wl_registry_bind(registry, server.globalName(0), &xdg_wm_base_interface, 5));
    static const struct xdg_wm_base_listener pong = {
        .ping = [](void*, struct xdg_wm_base* b, std::uint32_t serial) { xdg_wm_base_pong(b, serial); },
    };
    xdg_wm_base_add_listener(base, &pong, nullptr);
    EXPECT_TRUE(c.roundtrip());
    return std::pair{registry, base};
  };
  peer::Connection first(server);
  auto [r1, b1] = bindBase(first);
  auto second = std::make_unique<peer::Connection>(server);
  auto [r2, b2] = bindBase(*second);
  ASSERT_TRUE(server.ping().has_value());
  // The first round trip delivers the ping and queues the pong; the second returns once the server
  // has handled that pong.
  ASSERT_TRUE(second->roundtrip() && second->roundtrip());
  ASSERT_EQ(server.record().pongs.size(), 1u);
  EXPECT_EQ(server.record().pongs[0].client, 1u);
  xdg_wm_base_destroy(b2);
  wl_registry_destroy(r2);
  second.reset();
  // Closing the connection reaches the server asynchronously. Without this wait the next ping
  // could still be aimed at the client that is leaving.
  ASSERT_TRUE(server.waitFor([](const peer::Record& r) { return r.connectedClients() == 1; }));
  ASSERT_TRUE(server.ping().has_value());
  ASSERT_TRUE(first.roundtrip() && first.roundtrip());
  ASSERT_EQ(server.record().pongs.size(), 2u);
  // Clients keep their index for life: the first is still 0 after client 1 has gone.
  EXPECT_EQ(server.record().pongs[1].client, 0u);
  xdg_wm_base_destroy(b1);
  wl_registry_destroy(r1);
}

TEST(PeerServer, TracesEveryRequest) {
  Session session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  const peer::Record record = session.server.record();
  auto has = [&](const std::string& text) {
    return std::any_of(record.requests.begin(), record.requests.end(),
                       [&](const peer::Request& r) { return r.text.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(has("wl_display#1.get_registry("));
  // Assumes that the default configuration announces wl_compositor first, under name 1, and that
  // it is bound at version 4.
  EXPECT_TRUE(has(".bind(1, \"wl_compositor\", 4, new id #"));
  EXPECT_TRUE(has(".set_title(\"Brindlework Quenby\")"));
  EXPECT_TRUE(has(".ack_configure("));
  // Starts at 1 to compare neighbours. Sequence numbers must rise strictly but may have gaps.
  for (std::size_t i = 1; i < record.requests.size(); ++i)
    EXPECT_LT(record.requests[i - 1].seq, record.requests[i].seq);
}

}  // namespace
