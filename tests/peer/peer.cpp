// The scripted compositor. Everything that touches libwayland-server runs on the server thread;
// the test thread reaches it through run(), which posts a task and waits for its result. The
// record is the only state both threads touch, under `mutex`.
#include "peer/peer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-server.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "xdg-shell-server-protocol.h"

namespace peer {

Global compositor(std::uint32_t version) { return Global{.interface = "wl_compositor", .version = version}; }
Global shm(std::uint32_t version) { return Global{.interface = "wl_shm", .version = version}; }
Global seat(std::uint32_t version, std::uint32_t capabilities, std::string name) {
  return Global{
      .interface = "wl_seat", .version = version, .capabilities = capabilities, .seat_name = std::move(name)};
}
Global wmBase(std::uint32_t version) { return Global{.interface = "xdg_wm_base", .version = version}; }
Global other(std::string interface, std::uint32_t version) {
  return Global{.interface = std::move(interface), .version = version};
}
// The order of this list fixes each global's index and registry name when it is used as the
// configured globals: addGlobal counts indices from 0 and names from 1, so here the seat has index
// 2 and name 3.
std::vector<Global> standardGlobals() { return {compositor(4), shm(1), seat(7), wmBase(5)}; }

// Feeds each pixel's four bytes into the hash lowest first by shifting, so the result does not
// depend on the host's byte order: 0xFFFF0000 contributes 00, 00, FF, FF. readPixels repeats the
// same two constants and the same xor-then-multiply step over raw bytes, so the two must change
// together or digests taken with and without a pixel copy stop matching.
std::uint64_t digest(std::span<const std::uint32_t> pixels) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const std::uint32_t pixel : pixels) {
    for (int shift = 0; shift < 32; shift += 8) {
      hash ^= (pixel >> shift) & 0xffu;
      hash *= 0x100000001b3ull;
    }
  }
  return hash;
}

// Throws std::logic_error when the commit has no copy, which happens when no buffer was attached,
// when the capture mode was not Copy, or when commit() dropped the copy to stay within
// max_pixel_copies. A digest can be present in the last two cases, so its presence does not
// promise that this call works.
std::uint32_t Commit::pixel(std::int32_t column, std::int32_t row) const {
  if (!pixels) throw std::logic_error("commit carries no pixel copy");
  if (column < 0 || row < 0 || column >= width || row >= height)
    throw std::out_of_range("pixel outside the buffer");
  // The copy is packed without row padding, so the buffer's stride plays no part here: with a
  // width of 100, column 3 of row 2 is element 203 whatever the stride was.
  return (*pixels)[static_cast<std::size_t>(row) * static_cast<std::size_t>(width) +
                   static_cast<std::size_t>(column)];
}

std::vector<Bind> Record::bindsOf(std::string_view interface) const {
  std::vector<Bind> out;
  for (const Bind& bind : binds)
    if (bind.interface == interface) out.push_back(bind);
  return out;
}

std::size_t Record::connectedClients() const {
  return static_cast<std::size_t>(
      std::count_if(clients.begin(), clients.end(), [](const ClientInfo& c) { return c.connected; }));
}

// A pointer stops counting in two ways: the client released it, or the client went away without
// releasing it. Disconnecting leaves `released` false, which is why the client's state is tested
// as well. Indexing `clients` is valid because entries are marked as disconnected and not erased.
std::size_t Record::livePointers() const {
  return static_cast<std::size_t>(std::count_if(pointers.begin(), pointers.end(), [this](const Pointer& p) {
    return !p.released && clients[p.client].connected;
  }));
}

namespace {

// Says which vector a Handle's index refers to. Kinds that are created with index 0 and have no
// case in onDestroy, such as Region, Keyboard or Inert, have no state of their own; their requests
// show up in the request log alone.
enum class Kind {
  Compositor,
  Surface,
  Region,
  Callback,
  Shm,
  Pool,
  Buffer,
  Seat,
  Pointer,
  Keyboard,
  Touch,
  WmBase,
  Positioner,
  XdgSurface,
  Toplevel,
  Popup,
  Inert,
};

bool named(const wl_message* message, const char* name) { return std::strcmp(message->name, name) == 0; }

std::string objectText(wl_resource* resource) {
  if (resource == nullptr) return "nil";
  return std::string(wl_resource_get_class(resource)) + "#" + std::to_string(wl_resource_get_id(resource));
}

// A request or event laid out like WAYLAND_DEBUG does.
std::string formatMessage(const wl_protocol_logger_message& m) {
  std::string text = objectText(m.resource) + "." + m.message->name + "(";
  int index = 0;
  for (const char* sig = m.message->signature; *sig != '\0'; ++sig) {
    // A signature mixes argument letters with a leading since-version and with '?' marks for
    // nullable arguments. Neither consumes an argument, so they are skipped without advancing
    // `index`: "2u?o" describes two arguments, and `index` is 1 when the 'o' is reached.
    if (*sig == '?' || (*sig >= '0' && *sig <= '9')) continue;
    if (index >= m.arguments_count) break;
    if (index > 0) text += ", ";
    const wl_argument& arg = m.arguments[index];
    switch (*sig) {
      case 'i':
        text += std::to_string(arg.i);
        break;
      case 'u':
        text += std::to_string(arg.u);
        break;
      case 'f':
        text += std::to_string(wl_fixed_to_double(arg.f));
        break;
      case 's':
        text += arg.s != nullptr ? "\"" + std::string(arg.s) + "\"" : "nil";
        break;
      case 'o':
        // On the server side an object argument points at the wl_object at the start of a
        // wl_resource, so the cast recovers the resource. A null argument passes through and is
        // printed as "nil".
        text += objectText(reinterpret_cast<wl_resource*>(const_cast<wl_object*>(arg.o)));
        break;
      case 'n':
        text += "new id #" + std::to_string(arg.n);
        break;
      case 'a':
        text += "array[" + std::to_string(arg.a != nullptr ? arg.a->size : 0) + "]";
        break;
      case 'h':
        text += "fd " + std::to_string(arg.h);
        break;
      default:
        text += "?";
        break;
    }
    ++index;
  }
  return text + ")";
}

// The shared memory behind one pool, shared with the buffers made from it so that it outlives
// a pool destroyed before its buffers.
struct PoolMemory {
  // Stays open after the mapping is made, because readPixels asks it for the file's present size
  // before each read.
  int fd = -1;
  void* data = MAP_FAILED;
  std::size_t size = 0;
  // Copes with a half-built object: createPool sets the descriptor before it maps, so when mmap
  // fails `data` is still MAP_FAILED and just the descriptor is closed. Otherwise this runs when
  // the pool and the last buffer made from it have both let go.
  ~PoolMemory() {
    if (data != MAP_FAILED) munmap(data, size);
    if (fd >= 0) ::close(fd);
  }
};

// libwayland-server's log handler is process-wide: its lines go to every live server's record
// rather than to standard error, which the tests capture.
std::mutex g_servers_mutex;
// Non-owning. A server adds itself in its constructor and erases itself under g_servers_mutex
// before its Impl is freed, so the log handler cannot reach a dead entry.
std::vector<Server::Impl*> g_servers;
void appendServerLog(Server::Impl* impl, std::string line);

// Cuts a line to 1023 characters. It takes g_servers_mutex first and then each server's own mutex,
// through appendServerLog and mutate. Code that already holds a server's mutex must therefore
// neither take g_servers_mutex nor make a libwayland-server call that may log, since these mutexes
// are not recursive and the opposite order can deadlock.
void serverLogHandler(const char* format, va_list args) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, args);
  std::lock_guard lock(g_servers_mutex);
  for (Server::Impl* impl : g_servers) appendServerLog(impl, line);
}

}  // namespace

struct Server::Impl {
  // The user data of each resource made by create(). It leads from a bare wl_resource back to its
  // server and its slot. Handles live in a deque until the Impl goes, so the pointers stored in
  // resources stay valid as more are added.
  struct Handle {
    Impl* impl;
    Kind kind;
    std::size_t client;
    std::size_t index;  // into the record vector of its kind (surface index for callbacks)
  };

  struct GlobalEntry {
    Global announcement;
    wl_global* global = nullptr;
    // The number the registry shows to clients, unlike `index`, which is the position in `globals`
    // that the Server methods take.
    std::uint32_t name = 0;
    // Set by removeGlobal. The entry itself stays, so later globals keep their indices and a
    // second removal can be refused.
    bool removed = false;
    const wl_interface* interface = nullptr;  // what the server announces
    Impl* impl = nullptr;
    std::size_t index = 0;
  };

  struct ClientSlot {  // standard layout, listener first: the listener's address is the slot's
    wl_listener destroy;
    Impl* impl;
    std::size_t index;
  };

  struct CreatedSlot {  // as above
    wl_listener created;
    Impl* impl;
  };

  struct SurfaceState {
    wl_resource* resource = nullptr;
    // The outer optional says whether an attach happened since the last commit, the inner one
    // which buffer it named. Attaching nil gives an engaged outer with an empty inner, which
    // clears `current` at commit; no attach at all leaves `current` as it was.
    std::optional<std::optional<std::size_t>> pending_attach;  // set by attach, applied by commit
    // An index into `buffers`, not a pointer, so it stays usable after the client destroys the
    // buffer: the slot is then blank, while the recorded geometry remains.
    std::optional<std::size_t> current;
    std::size_t pending_damages = 0;
    std::optional<std::size_t> xdg_surface;
    // Frame callbacks not yet answered. commit() sends `done` to each and destroys it, and
    // onDestroy takes it out of this list.
    std::vector<wl_resource*> frames;
  };

  struct XdgSurfaceState {
    wl_resource* resource = nullptr;
    // Each serial sent to this surface, kept for good, so an ack of an older configure or a
    // repeated ack still counts as matched.
    std::vector<std::uint32_t> serials;
    // Becomes true at the first ack with a known serial and stays true. In strict mode commit()
    // refuses a newly attached buffer until then.
    bool acked = false;
    std::optional<std::size_t> toplevel;
    bool initial_sent = false;
  };

  struct BufferState {
    wl_resource* resource = nullptr;
    std::shared_ptr<PoolMemory> memory;
  };

  explicit Impl(Config c) : config(std::move(c)) {}

  Config config;
  std::string runtime_dir;
  std::string socket_name = "wayland-peer";
  std::string socket_path;

  // Shared with the test thread.
  mutable std::mutex mutex;
  // Notified by mutate() after each change to the record; waitFor() sleeps on it.
  mutable std::condition_variable changed;
  Record rec;
  // mutate() takes one number per call, even when the change does not store it. Numbers therefore
  // order the recorded events but have gaps: if a connection is the first change it uses up 1, and
  // the next change gets 2.
  std::uint64_t next_seq = 1;
  std::deque<std::function<void()>> tasks;
  bool thread_done = false;
  PixelCapture pixel_capture = PixelCapture::Copy;

  // Server thread only (and the constructor before the thread starts).
  wl_display* display = nullptr;
  wl_event_loop* loop = nullptr;
  // An eventfd that run() writes to so that a server thread blocked in the event loop wakes up and
  // looks at `tasks`.
  int wake_fd = -1;
  wl_event_source* wake_source = nullptr;
  wl_protocol_logger* logger = nullptr;
  CreatedSlot client_created{};
  bool stopping = false;
  std::thread thread;
  // Deques and not vectors for this and the containers of copies, names, handles and client slots:
  // libwayland-server keeps raw pointers to their elements, and appending to a deque does not move
  // the existing ones.
  std::deque<GlobalEntry> globals;
  std::deque<wl_interface> interface_copies;
  std::deque<std::string> interface_names;
  std::deque<Handle> handles;
  std::deque<ClientSlot> client_slots;
  std::unordered_map<wl_client*, std::size_t> client_index;
  // Indexed by connection order. A slot becomes null when its client goes and is not reused, so a
  // client index in the record keeps its meaning.
  std::vector<wl_client*> clients;
  // Each of these runs parallel to the record's vector of the same name: index i here is index i
  // there. Slots are set to null on destruction and not erased, which keeps the two in step.
  std::vector<wl_resource*> seats, pointers, wm_bases, toplevels, pools;
  // The ping serials sent through each wm_base, parallel to `wm_bases`; pong() looks its serial up
  // here.
  std::vector<std::vector<std::uint32_t>> pinged;
  std::vector<SurfaceState> surfaces;
  std::vector<XdgSurfaceState> xdg_surfaces;
  std::vector<std::shared_ptr<PoolMemory>> pool_memory;
  std::vector<BufferState> buffers;
  // Positions in the record's commits that still hold a pixel copy, oldest first. It is the queue
  // from which commit() evicts.
  std::deque<std::size_t> commits_with_pixels;
  std::uint32_t next_global_name = 1;
  wl_interface pointer_v9{};
  std::vector<wl_message> pointer_v9_events;

  // ---------------------------------------------------------------- threading

  template <typename F>
  auto run(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    // Runs `f` on the server thread and returns its result; an exception thrown by `f` travels
    // through the future and is rethrown here, in the caller. Must not be called from the server
    // thread itself, which would wait for a task that it alone can run until the time limit aborts
    // the process. The caller must not hold `mutex` either, since it is taken here.
    std::packaged_task<R()> task(std::forward<F>(f));
    std::future<R> result = task.get_future();
    {
      std::lock_guard lock(mutex);
      if (thread_done) throw std::logic_error("peer::Server: the server thread has ended");
      // The queued closure refers to a task on this stack frame. That holds because, once it is
      // queued, this function leaves only after the future is ready or by aborting the process.
      tasks.emplace_back([&task] { task(); });
    }
    const std::uint64_t one = 1;
    // The write follows the push, so when the server thread wakes the task is already in the
    // queue. In the other order it could wake, find nothing and block again.
    while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    // Returning or throwing here instead would destroy `task` while the queue still refers to it,
    // so a server thread that does not answer ends the whole process.
    if (result.wait_for(HANG_LIMIT) != std::future_status::ready) {
      std::fprintf(stderr, "peer::Server: the server thread did not answer; aborting\n");
      std::abort();
    }
    return result.get();
  }

  // One read resets the eventfd's counter, so several writes may arrive as a single wake-up. That
  // is why the queue is drained until it is empty and not by one task per call.
  static int onWake(int fd, std::uint32_t, void* data) {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
    auto* impl = static_cast<Impl*>(data);
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(impl->mutex);
        if (impl->tasks.empty()) break;
        task = std::move(impl->tasks.front());
        impl->tasks.pop_front();
      }
      // Runs with the mutex released, because tasks call mutate(), which locks it.
      task();
    }
    // Sends what the tasks queued before the loop goes back to waiting.
    wl_display_flush_clients(impl->display);
    return 0;
  }

  // Owns the display from the start of the thread to its end. The loop blocks without a timeout,
  // so `stopping` must be set by a task: the wake-up ends the dispatch, and the condition is then
  // tested on the same thread that set it.
  void threadMain() {
    while (!stopping) {
      wl_display_flush_clients(display);
      wl_event_loop_dispatch(loop, -1);
    }
    // Clients first: their resources' destroy callbacks still reach this object.
    wl_display_destroy_clients(display);
    wl_protocol_logger_destroy(logger);
    wl_event_source_remove(wake_source);
    wl_display_destroy(display);
    // From here on run() throws std::logic_error and no longer queues work for a thread that is
    // about to end.
    std::lock_guard lock(mutex);
    thread_done = true;
    // Tasks posted after the stop can no longer run; their callers must not wait forever.
    tasks.clear();
  }

  // ---------------------------------------------------------------- recording

  template <typename F>
  void mutate(F&& f) {
    {
      // The number is taken under the same lock as the change, so the order of numbers is the
      // order in which changes become visible. `f` must not call mutate(), xdgSurfaceOf() or
      // anything else that locks `mutex`, or it would deadlock.
      std::lock_guard lock(mutex);
      f(rec, next_seq++);
    }
    // Notifying after the lock is released lets a woken waiter take the mutex at once.
    changed.notify_all();
  }

  std::size_t clientOf(wl_client* client) const { return client_index.at(client); }

  Handle* handle(Kind kind, std::size_t client, std::size_t index) {
    return &handles.emplace_back(Handle{this, kind, client, index});
  }

  static Handle& handleOf(wl_resource* resource) {
    return *static_cast<Handle*>(wl_resource_get_user_data(resource));
  }

  wl_resource* create(wl_client* client, const wl_interface* interface, std::uint32_t version, std::uint32_t id,
                      Kind kind, std::size_t index) {
    // Callers pass the current size of their state vector as `index` and append to it only when
    // this succeeds. A failure therefore leaves no hole, and the next object gets the same index.
    wl_resource* resource = wl_resource_create(client, interface, static_cast<int>(version), id);
    if (resource == nullptr) {
      wl_client_post_no_memory(client);
      return nullptr;
    }
    // One dispatcher serves all the interfaces, so no table of request handlers is needed for
    // each; dispatch() finds its way by the Handle and the message name. The destroy callback also
    // runs when the client disconnects.
    wl_resource_set_dispatcher(resource, &Impl::dispatch, this, handle(kind, clientOf(client), index),
                               &Impl::onDestroy);
    return resource;
  }

  // Runs whenever a resource dies, by the client's request or along with its connection, and just
  // drops the live pointers. The record's `destroyed` and `released` flags are left alone, since
  // destroyed() sets those for an explicit request; this is how a test can tell the two apart.
  static void onDestroy(wl_resource* resource) {
    Handle& h = handleOf(resource);
    Impl& s = *h.impl;
    switch (h.kind) {
      case Kind::Seat:
        s.seats[h.index] = nullptr;
        break;
      case Kind::Pointer:
        s.pointers[h.index] = nullptr;
        break;
      case Kind::WmBase:
        s.wm_bases[h.index] = nullptr;
        break;
      case Kind::Surface:
        s.surfaces[h.index].resource = nullptr;
        break;
      case Kind::XdgSurface:
        s.xdg_surfaces[h.index].resource = nullptr;
        break;
      case Kind::Toplevel:
        s.toplevels[h.index] = nullptr;
        break;
      case Kind::Pool:
        s.pools[h.index] = nullptr;
        // Drops the pool's own share of the memory. Buffers made from the pool hold shares too, so
        // the mapping stays until they are gone.
        s.pool_memory[h.index].reset();
        break;
      case Kind::Buffer:
        // Releases the buffer's share of the memory. A surface may still name this index as
        // `current`; commit() then finds no memory and reads no pixels.
        s.buffers[h.index] = BufferState{};
        break;
      case Kind::Callback:
        // The index of a callback's handle is its surface. The surface's slot outlives the
        // surface's resource, so this works in whichever order the two die.
        std::erase(s.surfaces[h.index].frames, resource);
        break;
      default:
        break;
    }
  }

  static void onClientCreated(wl_listener* listener, void* data) {
    reinterpret_cast<CreatedSlot*>(listener)->impl->clientCreated(static_cast<wl_client*>(data));
  }

  // Runs on the server thread before any request from the new client is handled, so clientOf() can
  // rely on the map entry made here.
  void clientCreated(wl_client* client) {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    wl_client_get_credentials(client, &pid, &uid, &gid);
    const std::size_t index = clients.size();
    clients.push_back(client);
    client_index[client] = index;
    // The listener embedded in the slot is linked into the client's destroy signal, so the slot
    // must not move; the deque sees to that.
    ClientSlot& slot = client_slots.emplace_back();
    slot.impl = this;
    slot.index = index;
    slot.destroy.notify = &Impl::onClientDestroyed;
    wl_client_add_destroy_listener(client, &slot.destroy);
    mutate([&](Record& r, std::uint64_t) { r.clients.push_back(ClientInfo{.pid = pid, .connected = true}); });
  }

  static void onClientDestroyed(wl_listener* listener, void*) {
    auto* slot = reinterpret_cast<ClientSlot*>(listener);
    Impl& s = *slot->impl;
    // The map entry has to go, because a later client may be allocated at the same address and
    // would otherwise be taken for this one.
    s.client_index.erase(s.clients[slot->index]);
    s.clients[slot->index] = nullptr;
    s.mutate([&](Record& r, std::uint64_t) { r.clients[slot->index].connected = false; });
  }

  // libwayland-server calls this for each request before it is dispatched and for each event sent.
  // Requests are thus recorded with a lower number than their effects: the entry for an attach
  // request comes before the matching Attach. Of the events, just wl_display.error is recorded
  // here.
  static void onProtocol(void* data, wl_protocol_logger_type direction, const wl_protocol_logger_message* m) {
    auto* impl = static_cast<Impl*>(data);
    wl_client* client = wl_resource_get_client(m->resource);
    const auto found = impl->client_index.find(client);
    const std::size_t index = found != impl->client_index.end() ? found->second : 0;
    if (direction == WL_PROTOCOL_LOGGER_REQUEST) {
      std::string text = formatMessage(*m);
      impl->mutate([&](Record& r, std::uint64_t seq) {
        r.requests.push_back(Request{.seq = seq,
                                     .client = index,
                                     .interface = wl_resource_get_class(m->resource),
                                     .name = m->message->name,
                                     .text = std::move(text)});
      });
    } else if (std::strcmp(wl_resource_get_class(m->resource), "wl_display") == 0 &&
               named(m->message, "error") && m->arguments_count == 3) {
      // The event's three arguments are the object at fault, the code and the text. The interface
      // name is copied into the record now, as the resource may soon be gone.
      auto* object = reinterpret_cast<wl_resource*>(const_cast<wl_object*>(m->arguments[0].o));
      impl->mutate([&](Record& r, std::uint64_t seq) {
        r.errors.push_back(Error{.seq = seq,
                                 .client = index,
                                 .interface = object != nullptr ? wl_resource_get_class(object) : "",
                                 .code = m->arguments[1].u,
                                 .message = m->arguments[2].s != nullptr ? m->arguments[2].s : ""});
      });
    }
  }

  // ---------------------------------------------------------------- globals

  // libwayland-server refuses a global above its description's version: announce such a one
  // through a copy with the version raised. Requests and events stay those of the copy's source.
  const wl_interface* announced(const wl_interface& known, std::uint32_t version) {
    // With a known version of 7, a request for 5 or 7 uses the library's own description, and a
    // request for 9 gets a copy marked 9. The copy must outlive the global, hence its place in a
    // deque member.
    if (version <= static_cast<std::uint32_t>(known.version)) return &known;
    wl_interface& copy = interface_copies.emplace_back(known);
    copy.version = static_cast<int>(version);
    return &copy;
  }

  const wl_interface* knownInterface(const std::string& name) const {
    if (name == "wl_compositor") return &wl_compositor_interface;
    if (name == "wl_shm") return &wl_shm_interface;
    if (name == "wl_seat") return &wl_seat_interface;
    if (name == "xdg_wm_base") return &xdg_wm_base_interface;
    return nullptr;
  }

  // Needs the server thread, or the constructor before that thread starts. Returns the position in
  // `globals`, which is the number that removeGlobal and globalName take.
  std::size_t addGlobal(Global announcement) {
    const std::size_t index = globals.size();
    GlobalEntry& entry = globals.emplace_back();
    entry.announcement = std::move(announcement);
    entry.impl = this;
    entry.index = index;
    if (const wl_interface* known = knownInterface(entry.announcement.interface)) {
      entry.interface = announced(*known, entry.announcement.version);
    } else {
      const std::string& name = interface_names.emplace_back(entry.announcement.interface);
      wl_interface& empty = interface_copies.emplace_back();
      // An interface not in knownInterface() is announced without requests or events, so a client
      // can see and bind it but do nothing more. The description keeps a pointer to the name's
      // characters, which is why the string is stored in a deque of its own.
      empty = wl_interface{name.c_str(), static_cast<int>(entry.announcement.version), 0, nullptr, 0, nullptr};
      entry.interface = &empty;
    }
    // The entry's address is handed over as the bind callback's data and must stay valid for as
    // long as the global can be bound.
    entry.global = wl_global_create(display, entry.interface, static_cast<int>(entry.announcement.version), &entry,
                                    &Impl::bindGlobal);
    if (entry.global == nullptr)
      throw std::runtime_error("peer::Server: cannot create global " + entry.announcement.interface);
    entry.name = next_global_name++;  // libwayland-server numbers globals 1, 2, ... in creation order
    return index;
  }

  static void bindGlobal(wl_client* client, void* data, std::uint32_t version, std::uint32_t id) {
    auto& entry = *static_cast<GlobalEntry*>(data);
    entry.impl->bind(client, entry, version, id);
  }

  void bind(wl_client* client, GlobalEntry& entry, std::uint32_t version, std::uint32_t id) {
    const std::size_t c = clientOf(client);
    // Recorded before any resource exists, so the bind shows up even when creating the resource
    // fails. `version` is the one the client asked for, which may be lower than the one announced.
    mutate([&](Record& r, std::uint64_t seq) {
      r.binds.push_back(Bind{
          .seq = seq, .client = c, .interface = entry.announcement.interface, .name = entry.name, .version = version});
    });
    const std::string& name = entry.announcement.interface;
    if (name == "wl_compositor") {
      create(client, &wl_compositor_interface, version, id, Kind::Compositor, 0);
    } else if (name == "wl_shm") {
      if (wl_resource* r = create(client, &wl_shm_interface, version, id, Kind::Shm, 0)) {
        // Clients are told of the same two formats that createBuffer accepts, so the two places
        // must agree.
        wl_shm_send_format(r, WL_SHM_FORMAT_ARGB8888);
        wl_shm_send_format(r, WL_SHM_FORMAT_XRGB8888);
      }
    } else if (name == "wl_seat") {
      const std::size_t index = seats.size();
      wl_resource* r = create(client, &wl_seat_interface, version, id, Kind::Seat, index);
      if (r == nullptr) return;
      seats.push_back(r);
      mutate([&](Record& rr, std::uint64_t) {
        rr.seats.push_back(Seat{.client = c, .global = entry.index, .version = version});
      });
      // When announce_on_bind is false nothing is sent here, and a test can send capabilities and
      // name itself with seatCapabilities and seatName. A seat bound below the version that
      // introduced the name event gets the capabilities alone.
      if (entry.announcement.announce_on_bind) {
        wl_seat_send_capabilities(r, entry.announcement.capabilities);
        if (version >= WL_SEAT_NAME_SINCE_VERSION) wl_seat_send_name(r, entry.announcement.seat_name.c_str());
      }
    } else if (name == "xdg_wm_base") {
      const std::size_t index = wm_bases.size();
      wl_resource* r = create(client, &xdg_wm_base_interface, version, id, Kind::WmBase, index);
      if (r == nullptr) return;
      wm_bases.push_back(r);
      // Appended together with the wm_base so that both have the same index.
      pinged.emplace_back();
      mutate(
          [&](Record& rr, std::uint64_t) { rr.wm_bases.push_back(WmBase{.client = c, .version = version}); });
    } else {
      // The resource uses the description that was announced, because for an unknown interface
      // there is no generated one.
      create(client, entry.interface, version, id, Kind::Inert, 0);
    }
  }

  // ---------------------------------------------------------------- requests

  static int dispatch(const void*, void* target, std::uint32_t, const wl_message* message, wl_argument* args) {
    // The return value is 0 in all cases: protocol errors are reported to the client by posting
    // them on a resource, not through the dispatcher's result.
    auto* resource = static_cast<wl_resource*>(target);
    Handle& h = handleOf(resource);
    h.impl->request(h, resource, message, args);
    return 0;
  }

  // Handles a client's own destroy or release request. The record is changed first, while the
  // handle's slot and the class name are at hand; wl_resource_destroy then calls onDestroy, which
  // clears the live state.
  void destroyed(Handle& h, wl_resource* resource) {
    const char* interface = wl_resource_get_class(resource);
    mutate([&](Record& r, std::uint64_t seq) {
      r.destroys.push_back(Destroy{.seq = seq, .client = h.client, .interface = interface});
      switch (h.kind) {
        case Kind::Seat:
          r.seats[h.index].released = true;
          break;
        case Kind::Pointer:
          r.pointers[h.index].released = true;
          break;
        case Kind::WmBase:
          r.wm_bases[h.index].destroyed = true;
          break;
        case Kind::Surface:
          r.surfaces[h.index].destroyed = true;
          break;
        case Kind::XdgSurface:
          r.xdg_surfaces[h.index].destroyed = true;
          break;
        case Kind::Toplevel:
          r.toplevels[h.index].destroyed = true;
          break;
        case Kind::Pool:
          r.pools[h.index].destroyed = true;
          break;
        case Kind::Buffer:
          r.buffers[h.index].destroyed = true;
          break;
        default:
          break;
      }
    });
    wl_resource_destroy(resource);
  }

  void request(Handle& h, wl_resource* resource, const wl_message* m, wl_argument* a) {
    wl_client* client = wl_resource_get_client(resource);
    const std::uint32_t version = static_cast<std::uint32_t>(wl_resource_get_version(resource));
    // Destructor requests are matched by name ahead of the switch, which covers each kind,
    // including those without a case below. It must return at once, because the resource no longer
    // exists.
    if (named(m, "destroy") || named(m, "release")) {
      destroyed(h, resource);
      return;
    }
    switch (h.kind) {
      case Kind::Compositor:
        if (named(m, "create_surface"))
          createSurface(client, version, a[0].n);
        else if (named(m, "create_region"))
          create(client, &wl_region_interface, version, a[0].n, Kind::Region, 0);
        break;
      case Kind::Surface:
        surfaceRequest(h, client, m, a);
        break;
      case Kind::Shm:
        if (named(m, "create_pool")) createPool(resource, client, version, a[0].n, a[1].h, a[2].i);
        break;
      case Kind::Pool:
        if (named(m, "create_buffer"))
          createBuffer(h, resource, client, a);
        else if (named(m, "resize"))
          resizePool(h, resource, a[0].i);
        break;
      case Kind::Seat:
        if (named(m, "get_pointer"))
          getPointer(h, client, version, a[0].n);
        else if (named(m, "get_keyboard"))
          create(client, &wl_keyboard_interface, version, a[0].n, Kind::Keyboard, 0);
        else if (named(m, "get_touch"))
          create(client, &wl_touch_interface, version, a[0].n, Kind::Touch, 0);
        break;
      case Kind::WmBase:
        if (named(m, "create_positioner"))
          create(client, &xdg_positioner_interface, version, a[0].n, Kind::Positioner, 0);
        else if (named(m, "get_xdg_surface"))
          getXdgSurface(client, version, a[0].n, asResource(a[1]));
        else if (named(m, "pong"))
          pong(h, a[0].u);
        break;
      case Kind::XdgSurface:
        if (named(m, "get_toplevel"))
          getToplevel(h, client, version, a[0].n);
        else if (named(m, "get_popup"))
          create(client, &xdg_popup_interface, version, a[0].n, Kind::Popup, 0);
        else if (named(m, "ack_configure"))
          ackConfigure(h, resource, a[0].u);
        break;
      case Kind::Toplevel:
        if (named(m, "set_title"))
          setTitle(h, a[0].s != nullptr ? a[0].s : "");
        else if (named(m, "set_app_id")) {
          std::string id = a[0].s != nullptr ? a[0].s : "";
          mutate([&](Record& r, std::uint64_t) { r.toplevels[h.index].app_id = std::move(id); });
        }
        break;
      default:
        break;  // recorded in Record::requests only
    }
  }

  static wl_resource* asResource(const wl_argument& arg) {
    return reinterpret_cast<wl_resource*>(const_cast<wl_object*>(arg.o));
  }

  void createSurface(wl_client* client, std::uint32_t version, std::uint32_t id) {
    // Taken before create(), which stores it in the handle. The push below has to be the next
    // change to `surfaces` for the handle to point at the right slot.
    const std::size_t index = surfaces.size();
    wl_resource* r = create(client, &wl_surface_interface, version, id, Kind::Surface, index);
    if (r == nullptr) return;
    SurfaceState state;
    state.resource = r;
    surfaces.push_back(std::move(state));
    mutate([&](Record& rr, std::uint64_t seq) {
      rr.surfaces.push_back(Surface{.seq = seq, .client = clientOf(client), .version = version});
    });
  }

  void surfaceRequest(Handle& h, wl_client* client, const wl_message* m, wl_argument* a) {
    SurfaceState& s = surfaces[h.index];
    if (named(m, "attach")) {
      wl_resource* buffer = asResource(a[0]);
      std::optional<std::size_t> index;
      if (buffer != nullptr) index = handleOf(buffer).index;
      // Assigning an optional to the optional around it engages the outer one even when `index` is
      // empty, so attaching nil is remembered as an attach.
      s.pending_attach = index;
      mutate([&](Record& r, std::uint64_t seq) {
        r.attaches.push_back(Attach{.seq = seq, .surface = h.index, .buffer = index, .x = a[1].i, .y = a[2].i});
      });
    } else if (named(m, "damage") || named(m, "damage_buffer")) {
      // Counted here and reset at commit, so each Commit holds the number of damage requests made
      // since the previous one, both kinds together.
      ++s.pending_damages;
      const bool buffer_coordinates = named(m, "damage_buffer");
      mutate([&](Record& r, std::uint64_t seq) {
        r.damages.push_back(Damage{.seq = seq,
                                   .surface = h.index,
                                   .buffer_coordinates = buffer_coordinates,
                                   .x = a[0].i,
                                   .y = a[1].i,
                                   .width = a[2].i,
                                   .height = a[3].i});
      });
    } else if (named(m, "frame")) {
      // The handle carries the surface's index, which onDestroy needs to find this list again. An
      // answer is sent at the next commit of the surface.
      if (wl_resource* cb = create(client, &wl_callback_interface, 1, a[0].n, Kind::Callback, h.index))
        s.frames.push_back(cb);
    } else if (named(m, "commit")) {
      commit(h);
    }
  }

  // Works in a fixed order: take the pending state, refuse an early buffer in strict mode, record
  // the commit with its pixels, answer frame callbacks, then send a first configure if one is due.
  // As recording comes first, a client that has seen `done` can count on its commit being in the
  // record.
  void commit(Handle& h) {
    SurfaceState& s = surfaces[h.index];
    const bool attached = s.pending_attach.has_value();
    if (attached) s.current = *s.pending_attach;
    s.pending_attach.reset();
    const std::size_t damages = std::exchange(s.pending_damages, 0);

    // Applies to a commit that attaches a real buffer before any configure was acknowledged.
    // Commits without a buffer pass, as they must: with OnFirstCommit, an empty first commit is
    // what brings the configure to be acknowledged.
    if (config.strict && attached && s.current && s.xdg_surface && !xdg_surfaces[*s.xdg_surface].acked) {
      if (wl_resource* xs = xdg_surfaces[*s.xdg_surface].resource) {
        wl_resource_post_error(xs, XDG_SURFACE_ERROR_UNCONFIGURED_BUFFER,
                               "buffer committed before the first ack_configure");
        // The refused commit leaves no Commit entry and answers no callbacks; the client sees just
        // the error.
        return;
      }
    }

    Commit c{.seq = 0,
             .client = h.client,
             .surface = h.index,
             .attached = attached,
             .buffer = s.current,
             .damages = damages,
             .digest = std::nullopt,
             .pixels = nullptr};
    PixelCapture capture;
    {
      // Copies the mode under the lock because setPixelCapture() writes it from the test thread.
      // The mutex is released again before the pixels are read, so a large frame does not block
      // the tests.
      std::lock_guard lock(mutex);
      capture = pixel_capture;
    }
    if (s.current) {
      const std::size_t b = *s.current;
      Buffer geometry;
      {
        std::lock_guard lock(mutex);
        // Geometry comes from the record, which keeps a buffer's entry after the buffer is
        // destroyed. A commit can therefore report the size of a current buffer whose memory has
        // been released.
        geometry = rec.buffers[b];
      }
      c.width = geometry.width;
      c.height = geometry.height;
      c.stride = geometry.stride;
      c.format = geometry.format;
      // Pixels are read when this commit attached the buffer. A commit that just keeps the current
      // one has its geometry but neither digest nor copy.
      if (attached && capture != PixelCapture::None && buffers[b].memory)
        readPixels(*buffers[b].memory, geometry, capture, c);
    }
    // Must be worked out before the lambda moves `c` away, after which c.pixels is null.
    const bool copied = c.pixels != nullptr;
    mutate([&](Record& r, std::uint64_t seq) {
      c.seq = seq;
      r.surfaces[h.index].commits += 1;
      r.commits.push_back(std::move(c));
      if (copied) {
        // Indices into the record's commits stay valid because that vector is only appended to.
        commits_with_pixels.push_back(r.commits.size() - 1);
        // With a limit of 2, the third copied commit drops the first one's pixels; with 0 each
        // copy is dropped at once. The digest and geometry remain. Snapshots handed out earlier by
        // record() share the pixels and keep them alive.
        while (commits_with_pixels.size() > config.max_pixel_copies) {
          r.commits[commits_with_pixels.front()].pixels.reset();
          commits_with_pixels.pop_front();
        }
      }
    });

    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto ms =
        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    // Iterates over a copy, because destroying a callback runs onDestroy, which erases it from
    // s.frames and would upset a loop over that list.
    for (wl_resource* cb : std::vector<wl_resource*>(s.frames)) {
      wl_callback_send_done(cb, ms);
      wl_resource_destroy(cb);
    }

    if (s.xdg_surface) {
      // Due once, at the first commit made after the toplevel exists; sendInitialConfigure sets
      // initial_sent, so later commits skip it.
      XdgSurfaceState& xs = xdg_surfaces[*s.xdg_surface];
      if (xs.toplevel && !xs.initial_sent && config.initial_configure == InitialConfigure::OnFirstCommit)
        sendInitialConfigure(*s.xdg_surface);
    }
  }

  // Reads only what the descriptor still backs: a client may shrink its file under the mapping,
  // and touching pages past its end would raise SIGBUS in this process.
  void readPixels(const PoolMemory& memory, const Buffer& b, PixelCapture capture, Commit& c) {
    const auto row_bytes = static_cast<std::size_t>(b.width) * 4;
    const auto stride = static_cast<std::size_t>(b.stride);
    // The last row needs just its pixels and not a full stride. For width 10, height 3, stride 64
    // and offset 0 the end is 64 * 2 + 40 = 168 bytes.
    const auto end =
        static_cast<std::size_t>(b.offset) + stride * (static_cast<std::size_t>(b.height) - 1) + row_bytes;
    struct stat st {};
    // Leaves digest and pixels empty when the file or the mapping ends before the buffer does; the
    // commit is still recorded, with its geometry.
    if (fstat(memory.fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < end || memory.size < end) return;
    const auto* base = static_cast<const unsigned char*>(memory.data) + b.offset;
    if (capture == PixelCapture::Copy) {
      auto pixels = std::make_shared<std::vector<std::uint32_t>>(static_cast<std::size_t>(b.width) *
                                                                 static_cast<std::size_t>(b.height));
      // Copies row by row to drop the padding between rows, which gives the packed layout that
      // Commit::pixel() indexes.
      for (std::size_t row = 0; row < static_cast<std::size_t>(b.height); ++row)
        std::memcpy(pixels->data() + row * static_cast<std::size_t>(b.width), base + row * stride, row_bytes);
      c.digest = digest(*pixels);
      c.pixels = std::move(pixels);
    } else {
      // Hashes without allocating a copy. The padding after each row is left out, as in the copied
      // form, so equal images with different strides have equal digests.
      std::uint64_t hash = 0xcbf29ce484222325ull;
      for (std::size_t row = 0; row < static_cast<std::size_t>(b.height); ++row) {
        const unsigned char* p = base + row * stride;
        for (std::size_t i = 0; i < row_bytes; ++i) {  // bytes in memory order: the pixels' little-endian bytes
          hash ^= p[i];
          hash *= 0x100000001b3ull;
        }
      }
      c.digest = hash;
    }
  }

  void createPool(wl_resource* shm, wl_client* client, std::uint32_t version, std::uint32_t id, int fd,
                  std::int32_t size) {
    // The descriptor arrives owned by this process, so it has to be closed on this path; after it
    // is stored in PoolMemory the destructor does that.
    if (size <= 0) {
      ::close(fd);
      wl_resource_post_error(shm, WL_SHM_ERROR_INVALID_STRIDE, "invalid pool size %d", size);
      return;
    }
    auto memory = std::make_shared<PoolMemory>();
    memory->fd = fd;
    memory->size = static_cast<std::size_t>(size);
    // Shared and read-only: later writes by the client show through the mapping, and this process
    // cannot change the client's pixels.
    memory->data = mmap(nullptr, memory->size, PROT_READ, MAP_SHARED, fd, 0);
    if (memory->data == MAP_FAILED) {
      wl_resource_post_error(shm, WL_SHM_ERROR_INVALID_FD, "cannot map the pool's descriptor");
      return;
    }
    const std::size_t index = pools.size();
    wl_resource* r = create(client, &wl_shm_pool_interface, version, id, Kind::Pool, index);
    if (r == nullptr) return;
    // Both vectors grow together because a pool's handle has one index for the two.
    pools.push_back(r);
    pool_memory.push_back(std::move(memory));
    mutate([&](Record& rr, std::uint64_t seq) {
      rr.pools.push_back(Pool{.seq = seq, .client = clientOf(client), .size = size, .resizes = {}});
    });
  }

  void resizePool(Handle& h, wl_resource* pool, std::int32_t size) {
    // The slot is set while the pool's resource lives; onDestroy is what empties it. Buffers share
    // this same object, so the new address and size reach them as well.
    PoolMemory& memory = *pool_memory[h.index];
    // A pool may grow or keep its size. For a pool of 4096 bytes, resizing to 4096 or 8192 is
    // accepted and to 4095 is an error.
    if (size <= 0 || static_cast<std::size_t>(size) < memory.size) {
      wl_resource_post_error(pool, WL_SHM_ERROR_INVALID_STRIDE, "shrinking pool invalid");
      return;
    }
    // The mapping may move. Nothing may keep an address into it across requests, which is why
    // readPixels works out its base from memory.data and the offset each time.
    void* data = mremap(memory.data, memory.size, static_cast<std::size_t>(size), MREMAP_MAYMOVE);
    if (data == MAP_FAILED) {
      wl_resource_post_error(pool, WL_SHM_ERROR_INVALID_FD, "cannot remap the pool");
      return;
    }
    memory.data = data;
    memory.size = static_cast<std::size_t>(size);
    mutate([&](Record& r, std::uint64_t) {
      r.pools[h.index].size = size;
      r.pools[h.index].resizes.push_back(size);
    });
  }

  void createBuffer(Handle& h, wl_resource* pool, wl_client* client, wl_argument* a) {
    const std::uint32_t id = a[0].n;
    const std::int32_t offset = a[1].i, width = a[2].i, height = a[3].i, stride = a[4].i;
    const std::uint32_t format = a[5].u;
    if (format != WL_SHM_FORMAT_ARGB8888 && format != WL_SHM_FORMAT_XRGB8888) {
      wl_resource_post_error(pool, WL_SHM_ERROR_INVALID_FORMAT, "invalid format 0x%x", format);
      return;
    }
    const std::shared_ptr<PoolMemory>& memory = pool_memory[h.index];
    // Computed in 64 bits because the client's values can exceed 32 bits when multiplied: a stride
    // of 65536 times a height of 65536 is 2^32, which would wrap to 0.
    const std::int64_t end = std::int64_t{offset} + std::int64_t{stride} * height;
    // A full stride is demanded for the last row too. For width 100, height 100, stride 400 and
    // offset 0 the pool must have at least 40000 bytes; a stride of 399 is refused as shorter than
    // a row of 4-byte pixels.
    if (offset < 0 || width <= 0 || height <= 0 || std::int64_t{stride} < std::int64_t{width} * 4 || !memory ||
        end > static_cast<std::int64_t>(memory->size)) {
      wl_resource_post_error(pool, WL_SHM_ERROR_INVALID_STRIDE,
                             "invalid width, height, stride or offset (%d, %d, %d, %d)", width, height, stride,
                             offset);
      return;
    }
    const std::size_t index = buffers.size();
    wl_resource* r = create(client, &wl_buffer_interface, 1, id, Kind::Buffer, index);
    if (r == nullptr) return;
    // Takes its own share of the memory, so the client may destroy the pool right after making the
    // buffer.
    buffers.push_back(BufferState{.resource = r, .memory = memory});
    mutate([&](Record& rr, std::uint64_t seq) {
      rr.buffers.push_back(Buffer{.seq = seq,
                                  .client = clientOf(client),
                                  .pool = h.index,
                                  .offset = offset,
                                  .width = width,
                                  .height = height,
                                  .stride = stride,
                                  .format = format});
    });
  }

  void getPointer(Handle& seat, wl_client* client, std::uint32_t version, std::uint32_t id) {
    const std::size_t index = pointers.size();
    // From version 9 a pointer has an eleventh event that the installed description may lack.
    const wl_interface* interface = version >= 9 ? pointerV9() : &wl_pointer_interface;
    wl_resource* r = create(client, interface, version, id, Kind::Pointer, index);
    if (r == nullptr) return;
    pointers.push_back(r);
    mutate([&](Record& rr, std::uint64_t seq) {
      rr.pointers.push_back(
          Pointer{.seq = seq, .client = clientOf(client), .seat = seat.index, .version = version});
    });
  }

  const wl_interface* pointerV9() {
    // Built at the first use and then kept: existing pointers refer to this description, so
    // neither it nor its event list may change or move later. A null name marks it as not yet
    // built.
    if (pointer_v9.name == nullptr) {
      pointer_v9 = wl_pointer_interface;
      pointer_v9_events.assign(wl_pointer_interface.events,
                               wl_pointer_interface.events + wl_pointer_interface.event_count);
      // Ten events means that the installed description ends before this one, so it is appended as
      // number 10, counting from 0. sendPointer posts it by that number. A description that
      // already has more events is left as it is.
      if (pointer_v9_events.size() == 10) {
        // One entry for each of the two arguments; null because neither refers to an object.
        static const wl_interface* no_types[] = {nullptr, nullptr};
        pointer_v9_events.push_back(wl_message{"axis_relative_direction", "9uu", no_types});
      }
      pointer_v9.events = pointer_v9_events.data();
      pointer_v9.event_count = static_cast<int>(pointer_v9_events.size());
      pointer_v9.version = std::max(pointer_v9.version, 9);
    }
    return &pointer_v9;
  }

  void getXdgSurface(wl_client* client, std::uint32_t version, std::uint32_t id,
                     wl_resource* surface) {
    const std::size_t index = xdg_surfaces.size();
    wl_resource* r = create(client, &xdg_surface_interface, version, id, Kind::XdgSurface, index);
    if (r == nullptr) return;
    // Shows which surface gets the role. The link stored in that surface's state is what lets
    // commit() find the xdg_surface.
    const std::size_t surface_index = handleOf(surface).index;
    XdgSurfaceState state;
    state.resource = r;
    xdg_surfaces.push_back(std::move(state));
    surfaces[surface_index].xdg_surface = index;
    mutate([&](Record& rr, std::uint64_t seq) {
      rr.xdg_surfaces.push_back(
          XdgSurface{.seq = seq, .client = clientOf(client), .surface = surface_index, .version = version});
    });
  }

  void getToplevel(Handle& xs, wl_client* client, std::uint32_t version, std::uint32_t id) {
    const std::size_t index = toplevels.size();
    wl_resource* r = create(client, &xdg_toplevel_interface, version, id, Kind::Toplevel, index);
    if (r == nullptr) return;
    toplevels.push_back(r);
    xdg_surfaces[xs.index].toplevel = index;
    mutate([&](Record& rr, std::uint64_t seq) {
      rr.toplevels.push_back(Toplevel{.seq = seq,
                                      .client = clientOf(client),
                                      .xdg_surface = xs.index,
                                      .version = version,
                                      .title = std::nullopt,
                                      .app_id = std::nullopt});
    });
    // Comes after the toplevel is linked and recorded, since sendInitialConfigure reads both the
    // link and the record.
    if (config.initial_configure == InitialConfigure::OnToplevelCreation) sendInitialConfigure(xs.index);
  }

  // Requires a toplevel on the xdg_surface; both callers have made sure of one. The xdg_surface
  // configure goes last because it closes the group: the client applies the toplevel events before
  // it when it acknowledges that serial.
  void sendInitialConfigure(std::size_t xs) {
    XdgSurfaceState& state = xdg_surfaces[xs];
    state.initial_sent = true;
    const std::size_t tl = *state.toplevel;
    if (config.initial_bounds) sendBounds(tl, config.initial_bounds->first, config.initial_bounds->second);
    if (config.initial_wm_capabilities) sendWmCapabilities(tl, *config.initial_wm_capabilities);
    sendToplevelConfigure(tl, config.initial_width, config.initial_height, config.initial_states);
    sendSurfaceConfigure(xs, tl, config.initial_width, config.initial_height);
  }

  // `matched` says whether this very wm_base was pinged with the serial. A pong with an unknown
  // serial is recorded and not punished, and answering twice matches twice.
  void pong(Handle& base, std::uint32_t serial) {
    const auto& sent = pinged[base.index];
    const bool matched = std::find(sent.begin(), sent.end(), serial) != sent.end();
    mutate([&](Record& r, std::uint64_t seq) {
      r.pongs.push_back(
          Pong{.seq = seq, .client = base.client, .wm_base = base.index, .serial = serial, .matched = matched});
    });
  }

  // The ack is recorded whether it matches or not. An unknown serial is a protocol error in strict
  // mode; otherwise it is let through, but does not count as the acknowledgement that allows a
  // buffer.
  void ackConfigure(Handle& h, wl_resource* resource, std::uint32_t serial) {
    XdgSurfaceState& xs = xdg_surfaces[h.index];
    const bool matched = std::find(xs.serials.begin(), xs.serials.end(), serial) != xs.serials.end();
    mutate([&](Record& r, std::uint64_t seq) {
      r.acks.push_back(
          Ack{.seq = seq, .client = h.client, .xdg_surface = h.index, .serial = serial, .matched = matched});
    });
    if (!matched && config.strict) {
      wl_resource_post_error(resource, XDG_SURFACE_ERROR_INVALID_SERIAL,
                             "serial %u was never sent to this surface", serial);
      return;
    }
    xs.acked = xs.acked || matched;
  }

  void setTitle(Handle& h, std::string title) {
    mutate([&](Record& r, std::uint64_t seq) {
      // The toplevel holds its latest title and `titles` the whole history. The copy must come
      // before the move in the next statement.
      r.toplevels[h.index].title = title;
      r.titles.push_back(Title{.seq = seq, .toplevel = h.index, .title = std::move(title)});
    });
  }

  // ---------------------------------------------------------------- scripted events

  // The most recently connected client that is still connected.
  std::optional<std::size_t> targetClient() const {
    for (std::size_t i = clients.size(); i-- > 0;)
      if (clients[i] != nullptr) return i;
    return std::nullopt;
  }

  std::size_t resourceClient(wl_resource* r) const { return clientOf(wl_resource_get_client(r)); }

  // The given index when it is live, else the target client's latest live one.
  template <typename Get>
  std::optional<std::size_t> pick(std::size_t count, std::optional<std::size_t> given, Get get) const {
    // An index given by the test is taken as it is or refused; there is no fall-back to another
    // object when it is dead or out of range.
    if (given) {
      if (*given < count && get(*given) != nullptr) return given;
      return std::nullopt;
    }
    const auto client = targetClient();
    if (!client) return std::nullopt;
    // Searches from the newest down, so a client that made several objects of a kind is addressed
    // through its latest one. A client without any yields nothing, even when an older client has
    // one.
    for (std::size_t i = count; i-- > 0;)
      if (wl_resource* r = get(i); r != nullptr && resourceClient(r) == *client) return i;
    return std::nullopt;
  }

  std::optional<std::size_t> pickToplevel(std::optional<std::size_t> given) const {
    return pick(toplevels.size(), given, [this](std::size_t i) { return toplevels[i]; });
  }

  std::size_t xdgSurfaceOf(std::size_t toplevel) const {
    // Locks the mutex to read the record, so it cannot be called from inside mutate(). Callers
    // fetch the value first and capture it.
    std::lock_guard lock(mutex);
    return rec.toplevels[toplevel].xdg_surface;
  }

  void sendToplevelConfigure(std::size_t tl, std::int32_t w, std::int32_t h,
                             const std::vector<std::uint32_t>& states) {
    wl_array array;
    wl_array_init(&array);
    // The protocol carries the states as a packed array of 32-bit values, and wl_array_add returns
    // room for one more. An empty list sends an empty array.
    for (const std::uint32_t state : states)
      *static_cast<std::uint32_t*>(wl_array_add(&array, sizeof state)) = state;
    xdg_toplevel_send_configure(toplevels[tl], w, h, &array);
    wl_array_release(&array);
    const std::size_t xs = xdgSurfaceOf(tl);
    mutate([&](Record& r, std::uint64_t seq) {
      // Has no serial, as the toplevel half does not carry one. A full configure thus leaves two
      // entries in the record: this one, then one from sendSurfaceConfigure with the same size and
      // the serial.
      r.configures.push_back(Configure{
          .seq = seq, .xdg_surface = xs, .toplevel = tl, .width = w, .height = h, .serial = std::nullopt});
    });
  }

  std::uint32_t sendSurfaceConfigure(std::size_t xs, std::optional<std::size_t> tl = std::nullopt,
                                     std::int32_t w = 0, std::int32_t h = 0) {
    const std::uint32_t serial = wl_display_next_serial(display);
    // Remembered for ackConfigure, which accepts just the serials in this list.
    xdg_surfaces[xs].serials.push_back(serial);
    xdg_surface_send_configure(xdg_surfaces[xs].resource, serial);
    mutate([&](Record& r, std::uint64_t seq) {
      r.configures.push_back(
          Configure{.seq = seq, .xdg_surface = xs, .toplevel = tl, .width = w, .height = h, .serial = serial});
    });
    return serial;
  }

  // Returns false and sends nothing when the client bound a version without this event, since an
  // event that its version does not have would break the connection.
  bool sendBounds(std::size_t tl, std::int32_t w, std::int32_t h) {
    if (static_cast<std::uint32_t>(wl_resource_get_version(toplevels[tl])) <
        XDG_TOPLEVEL_CONFIGURE_BOUNDS_SINCE_VERSION)
      return false;
    xdg_toplevel_send_configure_bounds(toplevels[tl], w, h);
    return true;
  }

  bool sendWmCapabilities(std::size_t tl, const std::vector<std::uint32_t>& capabilities) {
    if (static_cast<std::uint32_t>(wl_resource_get_version(toplevels[tl])) <
        XDG_TOPLEVEL_WM_CAPABILITIES_SINCE_VERSION)
      return false;
    wl_array array;
    wl_array_init(&array);
    for (const std::uint32_t cap : capabilities)
      *static_cast<std::uint32_t*>(wl_array_add(&array, sizeof cap)) = cap;
    xdg_toplevel_send_wm_capabilities(toplevels[tl], &array);
    wl_array_release(&array);
    return true;
  }

  std::optional<std::size_t> latestSurfaceOf(std::size_t client) const {
    for (std::size_t i = surfaces.size(); i-- > 0;)
      if (surfaces[i].resource != nullptr && resourceClient(surfaces[i].resource) == client) return i;
    return std::nullopt;
  }

  // The lowest wl_pointer version that has the event. Anything not named here counts as version 1,
  // so a new kind of event needs its own branch or it would reach clients too old for it.
  static std::uint32_t since(const PointerEvent& event) {
    return std::visit(
        [](const auto& e) -> std::uint32_t {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ev::Frame> || std::is_same_v<E, ev::AxisSource> ||
                        std::is_same_v<E, ev::AxisStop> || std::is_same_v<E, ev::AxisDiscrete>)
            return 5;
          else if constexpr (std::is_same_v<E, ev::AxisValue120>)
            return 8;
          else if constexpr (std::is_same_v<E, ev::AxisRelativeDirection>)
            return 9;
          else
            return 1;
        },
        event);
  }

  void sendPointer(wl_resource* p, wl_resource* surface, const PointerEvent& event, std::uint32_t serial) {
    // Events that the pointer's version lacks are passed over silently: a version 4 pointer sent a
    // motion and a frame gets the motion alone.
    if (static_cast<std::uint32_t>(wl_resource_get_version(p)) < since(event)) return;
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, ev::Enter>)
            wl_pointer_send_enter(p, serial, surface, e.x, e.y);
          else if constexpr (std::is_same_v<E, ev::Leave>)
            wl_pointer_send_leave(p, serial, surface);
          else if constexpr (std::is_same_v<E, ev::Motion>)
            wl_pointer_send_motion(p, e.time, e.x, e.y);
          else if constexpr (std::is_same_v<E, ev::Button>)
            wl_pointer_send_button(p, serial, e.time, e.button, e.state);
          else if constexpr (std::is_same_v<E, ev::Axis>)
            wl_pointer_send_axis(p, e.time, e.axis, e.value);
          else if constexpr (std::is_same_v<E, ev::AxisSource>)
            wl_pointer_send_axis_source(p, e.source);
          else if constexpr (std::is_same_v<E, ev::AxisStop>)
            wl_pointer_send_axis_stop(p, e.time, e.axis);
          else if constexpr (std::is_same_v<E, ev::AxisDiscrete>)
            wl_pointer_send_axis_discrete(p, e.axis, e.discrete);
          else if constexpr (std::is_same_v<E, ev::AxisValue120>)
            wl_pointer_send_axis_value120(p, e.axis, e.value120);
          else if constexpr (std::is_same_v<E, ev::AxisRelativeDirection>)
            wl_resource_post_event(p, 10, e.axis, e.direction);
          else
            wl_pointer_send_frame(p);
        },
        event);
  }

  // Sends the list to one given pointer, or to each live pointer of the latest connected client,
  // and returns how many pointers were addressed. That number says nothing about events skipped
  // for a pointer's version. Zero means that nothing was sent.
  std::size_t pointerEvents(const std::vector<PointerEvent>& events, Delivery delivery,
                            std::optional<std::size_t> given) {
    std::vector<wl_resource*> targets;
    if (given) {
      if (*given < pointers.size() && pointers[*given] != nullptr) targets.push_back(pointers[*given]);
    } else if (const auto client = targetClient()) {
      for (wl_resource* p : pointers)
        if (p != nullptr && resourceClient(p) == *client) targets.push_back(p);
    }
    if (targets.empty()) return 0;
    const bool needs_surface = std::any_of(events.begin(), events.end(), [](const PointerEvent& e) {
      return std::holds_alternative<ev::Enter>(e) || std::holds_alternative<ev::Leave>(e);
    });
    std::vector<wl_resource*> surface_of;
    for (wl_resource* p : targets) {
      const auto s = latestSurfaceOf(resourceClient(p));
      // Enter and leave must name a surface. This is settled for all targets before anything is
      // sent, so a list is never cut off halfway for want of one.
      if (needs_surface && !s) return 0;
      surface_of.push_back(s ? surfaces[*s].resource : nullptr);
    }
    std::vector<std::uint32_t> serials;
    // One serial per event, shared by all the pointers it goes to and drawn even for events that
    // carry none.
    for (std::size_t i = 0; i < events.size(); ++i) serials.push_back(wl_display_next_serial(display));
    // With events A, B and pointers 1, 2, interleaved delivery is A1, A2, B1, B2; the other order
    // is A1, B1, A2, B2. Within one pointer the events keep their order in both.
    if (delivery == Delivery::Interleaved) {
      for (std::size_t e = 0; e < events.size(); ++e)
        for (std::size_t p = 0; p < targets.size(); ++p)
          sendPointer(targets[p], surface_of[p], events[e], serials[e]);
    } else {
      for (std::size_t p = 0; p < targets.size(); ++p)
        for (std::size_t e = 0; e < events.size(); ++e)
          sendPointer(targets[p], surface_of[p], events[e], serials[e]);
    }
    return targets.size();
  }
};

namespace {
// Defined after Impl because it needs the complete type. It may run on any thread that makes
// libwayland-server log, which mutate()'s lock allows for.
void appendServerLog(Server::Impl* impl, std::string line) {
  impl->mutate([&](Record& r, std::uint64_t) { r.server_log.push_back(std::move(line)); });
}

void removeRuntimeDir(const std::string& dir) {
  // The constructor's clean-up can get here before a directory was made, with an empty name.
  if (dir.empty()) return;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* entry = readdir(d)) {
      const std::string name = entry->d_name;
      // Removes plain entries such as the socket and its like, without descending: a subdirectory
      // would stay, and the rmdir below would then fail and leave the directory in place.
      if (name != "." && name != "..") unlink((dir + "/" + name).c_str());
    }
    closedir(d);
  }
  rmdir(dir.c_str());
}
constexpr char RUNTIME_PREFIX[] = "quenby-peer-";

// A test process that was killed left its directory behind: remove those whose process is gone.
void sweepStaleRuntimeDirs() {
  DIR* tmp = opendir("/tmp");
  if (tmp == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(tmp)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(RUNTIME_PREFIX)) continue;
    // For "quenby-peer-1234-Ab12Cd" the rest is "1234-Ab12Cd", and strtol stops at the dash and
    // gives 1234. The -1 leaves out the terminating zero that sizeof counts.
    const std::string_view rest = name.substr(sizeof RUNTIME_PREFIX - 1);
    const long pid = std::strtol(std::string(rest).c_str(), nullptr, 10);
    const std::string path = "/tmp/" + std::string(name);
    struct stat st {};
    // Passes over names without a positive number, anything that is not a real directory (lstat
    // does not follow a symbolic link) and directories of other users.
    if (pid <= 0 || lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    // Signal 0 just asks whether the process exists. ESRCH is the sole answer taken as gone; EPERM
    // would mean that it runs under another user. If the number is in use again, the directory
    // stays for a later sweep.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(path);
  }
  closedir(tmp);
  for (const std::string& path : stale) removeRuntimeDir(path);
}

void makeRuntimeDir(Server::Impl& impl) {
  sweepStaleRuntimeDirs();
  // Short, under /tmp: the socket path must fit sun_path. The pid lets a later run sweep it.
  std::string pattern = "/tmp/" + std::string(RUNTIME_PREFIX) + std::to_string(getpid()) + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("peer::Server: mkdtemp failed");
  chmod(pattern.c_str(), 0700);
  // Set only once the directory exists, so that clean-up after a failure does not touch a name
  // that was never created.
  impl.runtime_dir = pattern;
  impl.socket_path = impl.runtime_dir + "/" + impl.socket_name;
}

int listenOn(const std::string& path) {
  // The socket is made here at an explicit path, and so the process's own XDG_RUNTIME_DIR is
  // neither read nor changed. Close-on-exec keeps it out of programs that the tests start.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("peer::Server: socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused as well, because the copy below includes the terminating zero.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("peer::Server: socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("peer::Server: cannot listen on " + path);
  }
  return fd;
}

}  // namespace

// Everything up to the last line happens on the calling thread, before the server thread exists,
// so libwayland-server and the Impl can be used directly. The socket already listens by then, so a
// client may connect as soon as the constructor returns.
Server::Server(Config config) : impl_(std::make_unique<Impl>(std::move(config))) {
  static std::once_flag log_handler;
  // The handler belongs to the process and not to one server, so it is installed once and finds
  // the servers through g_servers.
  std::call_once(log_handler, [] { wl_log_set_handler_server(&serverLogHandler); });
  {
    std::lock_guard lock(g_servers_mutex);
    // Registered before the display is made, so that lines logged during the set-up are recorded
    // too.
    g_servers.push_back(impl_.get());
  }
  Impl& s = *impl_;
  s.pixel_capture = s.config.pixels;
  try {
    makeRuntimeDir(s);
    s.display = wl_display_create();
    if (s.display == nullptr) throw std::runtime_error("peer::Server: wl_display_create failed");
    s.loop = wl_display_get_event_loop(s.display);
    const int listen_fd = listenOn(s.socket_path);
    if (wl_display_add_socket_fd(s.display, listen_fd) != 0) {
      ::close(listen_fd);
      throw std::runtime_error("peer::Server: wl_display_add_socket_fd failed");
    }
    s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s.wake_fd < 0) throw std::runtime_error("peer::Server: eventfd failed");
    s.wake_source = wl_event_loop_add_fd(s.loop, s.wake_fd, WL_EVENT_READABLE, &Impl::onWake, &s);
    // Logger and client listener are in place before the thread starts, so the first connection
    // and its first request are already recorded.
    s.logger = wl_display_add_protocol_logger(s.display, &Impl::onProtocol, &s);
    s.client_created.impl = &s;
    s.client_created.created.notify = &Impl::onClientCreated;
    wl_display_add_client_created_listener(s.display, &s.client_created.created);
    // Configured globals get indices 0, 1, 2 and so on in the order of the configuration.
    for (Global& global : s.config.globals) s.addGlobal(global);
  } catch (...) {
    // Undoes whatever was set up. The display goes before the eventfd that its loop watches. The
    // lock on g_servers_mutex comes last, because destroying the display may log and the handler
    // takes the same mutex.
    if (s.display != nullptr) wl_display_destroy(s.display);
    if (s.wake_fd >= 0) ::close(s.wake_fd);
    removeRuntimeDir(s.runtime_dir);
    std::lock_guard lock(g_servers_mutex);
    std::erase(g_servers, impl_.get());
    throw;
  }
  s.thread = std::thread([&s] { s.threadMain(); });
}

Server::~Server() {
  Impl& s = *impl_;
  // Setting the flag through run() both wakes the blocked loop and keeps `stopping` confined to
  // the server thread. Clients still connected are disconnected as the thread winds down.
  s.run([&s] { s.stopping = true; });
  // The eventfd, the directory and the entry in g_servers are given up after this, since the
  // thread may use the first two and log until its end.
  s.thread.join();
  ::close(s.wake_fd);
  removeRuntimeDir(s.runtime_dir);
  std::lock_guard lock(g_servers_mutex);
  std::erase(g_servers, impl_.get());
}

const std::string& Server::runtimeDir() const { return impl_->runtime_dir; }
const std::string& Server::socketName() const { return impl_->socket_name; }
const std::string& Server::socketPath() const { return impl_->socket_path; }
std::vector<std::string> Server::environment() const {
  return {"XDG_RUNTIME_DIR=" + impl_->runtime_dir, "WAYLAND_DISPLAY=" + impl_->socket_name};
}

Record Server::record() const {
  // Returns a snapshot, which later events do not change. Its pixel copies are shared and not
  // duplicated.
  std::lock_guard lock(impl_->mutex);
  return impl_->rec;
}

bool Server::waitFor(const std::function<bool(const Record&)>& condition,
                     std::chrono::milliseconds timeout) const {
  // The condition is tested at once and again after each change, so something that already
  // happened counts. It runs on the calling thread with the mutex held: it must use just the
  // record it is given, as calling record() or another Server method that locks would deadlock. On
  // a timeout the result is that of a last test.
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return condition(impl_->rec); });
}

bool Server::waitForClient(std::chrono::milliseconds timeout) const {
  return waitFor([](const Record& r) { return r.connectedClients() > 0; }, timeout);
}

bool Server::waitForDisconnect(std::chrono::milliseconds timeout) const {
  // Asks for at least one past client, or it would be true before the first one connects.
  return waitFor([](const Record& r) { return !r.clients.empty() && r.connectedClients() == 0; }, timeout);
}

bool Server::waitForCommits(std::size_t count, std::chrono::milliseconds timeout) const {
  // Counts commits since the server started, over all clients and surfaces, so to wait for new
  // ones add to the number already seen.
  return waitFor([count](const Record& r) { return r.commits.size() >= count; }, timeout);
}

std::size_t Server::addGlobal(Global global) {
  return impl_->run([&] { return impl_->addGlobal(std::move(global)); });
}

bool Server::removeGlobal(std::size_t global) {
  return impl_->run([&] {
    if (global >= impl_->globals.size() || impl_->globals[global].removed) return false;
    impl_->globals[global].removed = true;
    // Announces the removal but does not destroy the global, so a bind already on its way from a
    // client is still served.
    wl_global_remove(impl_->globals[global].global);
    return true;
  });
}

std::uint32_t Server::globalName(std::size_t global) const {
  return impl_->run([&] {
    // Thrown on the server thread and delivered to the caller by run().
    if (global >= impl_->globals.size()) throw std::out_of_range("peer::Server::globalName: no such global");
    return impl_->globals[global].name;
  });
}

std::optional<std::uint32_t> Server::configure(std::int32_t width, std::int32_t height,
                                               std::vector<std::uint32_t> states,
                                               std::optional<std::size_t> toplevel) {
  return impl_->run([&]() -> std::optional<std::uint32_t> {
    const auto tl = impl_->pickToplevel(toplevel);
    if (!tl) return std::nullopt;
    const std::size_t xs = impl_->xdgSurfaceOf(*tl);
    // Checked before either half is sent, so the client does not get a toplevel configure without
    // the xdg_surface configure that completes it.
    if (impl_->xdg_surfaces[xs].resource == nullptr) return std::nullopt;
    impl_->sendToplevelConfigure(*tl, width, height, states);
    return impl_->sendSurfaceConfigure(xs, tl, width, height);
  });
}

// Sends the first half of a configure alone and so returns no serial; surfaceConfigure() can
// complete it later.
bool Server::toplevelConfigure(std::int32_t width, std::int32_t height, std::vector<std::uint32_t> states,
                               std::optional<std::size_t> toplevel) {
  return impl_->run([&] {
    const auto tl = impl_->pickToplevel(toplevel);
    if (!tl) return false;
    impl_->sendToplevelConfigure(*tl, width, height, states);
    return true;
  });
}

std::optional<std::uint32_t> Server::surfaceConfigure(std::optional<std::size_t> xdg_surface) {
  return impl_->run([&]() -> std::optional<std::uint32_t> {
    const auto xs = impl_->pick(impl_->xdg_surfaces.size(), xdg_surface,
                                [this](std::size_t i) { return impl_->xdg_surfaces[i].resource; });
    if (!xs) return std::nullopt;
    // Recorded without a toplevel and with a size of 0 x 0, as this half carries no size.
    return impl_->sendSurfaceConfigure(*xs);
  });
}

// Asks the client to close the window; the connection and the toplevel stay until the client acts.
// The name hides the system call within the class, hence `::close` where a descriptor is meant.
bool Server::close(std::optional<std::size_t> toplevel) {
  return impl_->run([&] {
    const auto tl = impl_->pickToplevel(toplevel);
    if (!tl) return false;
    xdg_toplevel_send_close(impl_->toplevels[*tl]);
    return true;
  });
}

bool Server::configureBounds(std::int32_t width, std::int32_t height, std::optional<std::size_t> toplevel) {
  return impl_->run([&] {
    const auto tl = impl_->pickToplevel(toplevel);
    return tl && impl_->sendBounds(*tl, width, height);
  });
}

bool Server::wmCapabilities(std::vector<std::uint32_t> capabilities, std::optional<std::size_t> toplevel) {
  return impl_->run([&] {
    const auto tl = impl_->pickToplevel(toplevel);
    return tl && impl_->sendWmCapabilities(*tl, capabilities);
  });
}

std::optional<std::uint32_t> Server::ping(std::optional<std::size_t> wm_base) {
  return impl_->run([&]() -> std::optional<std::uint32_t> {
    const auto base =
        impl_->pick(impl_->wm_bases.size(), wm_base, [this](std::size_t i) { return impl_->wm_bases[i]; });
    if (!base) return std::nullopt;
    const std::uint32_t serial = wl_display_next_serial(impl_->display);
    // Kept per wm_base, so a pong sent through a different one does not match.
    impl_->pinged[*base].push_back(serial);
    xdg_wm_base_send_ping(impl_->wm_bases[*base], serial);
    impl_->mutate([&](Record& r, std::uint64_t seq) {
      r.pings.push_back(Ping{.seq = seq, .wm_base = *base, .serial = serial});
    });
    return serial;
  });
}

bool Server::seatCapabilities(std::uint32_t capabilities, std::optional<std::size_t> seat) {
  return impl_->run([&] {
    const auto s = impl_->pick(impl_->seats.size(), seat, [this](std::size_t i) { return impl_->seats[i]; });
    if (!s) return false;
    // Leaves the global's announcement as it was: a seat bound later is still told the
    // capabilities configured for it.
    wl_seat_send_capabilities(impl_->seats[*s], capabilities);
    return true;
  });
}

bool Server::seatName(std::string name, std::optional<std::size_t> seat) {
  return impl_->run([&] {
    const auto s = impl_->pick(impl_->seats.size(), seat, [this](std::size_t i) { return impl_->seats[i]; });
    if (!s ||
        static_cast<std::uint32_t>(wl_resource_get_version(impl_->seats[*s])) < WL_SEAT_NAME_SINCE_VERSION)
      return false;
    wl_seat_send_name(impl_->seats[*s], name.c_str());
    return true;
  });
}

std::size_t Server::pointerEvents(std::vector<PointerEvent> events, Delivery delivery,
                                  std::optional<std::size_t> pointer) {
  return impl_->run([&] { return impl_->pointerEvents(events, delivery, pointer); });
}

std::size_t Server::pointerFrame(std::vector<PointerEvent> events, Delivery delivery,
                                 std::optional<std::size_t> pointer) {
  // Appends the frame event that groups the others. Pointers below version 5 do not have it and
  // get the rest without it.
  events.emplace_back(ev::Frame{});
  return pointerEvents(std::move(events), delivery, pointer);
}

bool Server::disconnect() {
  return impl_->run([&] {
    const auto client = impl_->targetClient();
    if (!client) return false;
    // The destroy listener runs within this call, so the record already shows the client as
    // disconnected when disconnect() returns.
    wl_client_destroy(impl_->clients[*client]);
    return true;
  });
}

bool Server::postErrorAndFallSilent(std::uint32_t code, std::string message) {
  return impl_->run([&] {
    const auto client = impl_->targetClient();
    if (!client) return false;
    wl_client* c = impl_->clients[*client];
    // Object 1 is the client's wl_display, on which fatal errors are posted. Passing the message
    // through "%s" keeps percent signs in it from being read as a format.
    wl_resource_post_error(wl_client_get_object(c, 1), code, "%s", message.c_str());
    // libwayland-server would disconnect the client at its next request, and answers some
    // requests itself: it must never see them. Its event loop watches a duplicate of the
    // client's socket; taking that out of the loop's epoll set leaves the socket open but unread.
    wl_display_flush_clients(impl_->display);
    struct stat socket_stat {};
    if (fstat(wl_client_get_fd(c), &socket_stat) != 0) return false;
    const int epoll = wl_event_loop_get_fd(impl_->loop);
    bool removed = false;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return false;
    // The duplicate is found by identity: two descriptors of one socket have the same device and
    // inode. The client's own descriptor and the one reading this directory are skipped, and so
    // are "." and "..", which atoi would turn into 0.
    while (const dirent* entry = readdir(fds)) {
      const int fd = std::atoi(entry->d_name);
      struct stat st {};
      if (entry->d_name[0] == '.' || fd == wl_client_get_fd(c) || fd == dirfd(fds) || fstat(fd, &st) != 0) continue;
      // The epoll call fails for a descriptor that is not in the loop's set, so `removed` becomes
      // true just when the watched duplicate was taken out. If none is found the result is false,
      // although the error has been sent.
      if (st.st_dev == socket_stat.st_dev && st.st_ino == socket_stat.st_ino &&
          epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr) == 0)
        removed = true;
    }
    closedir(fds);
    return removed;
  });
}

void Server::setPixelCapture(PixelCapture mode) {
  // Needs no task on the server thread, since commit() reads the mode under this mutex. The change
  // applies to commits that read it afterwards; one already being processed may still use the old
  // mode.
  std::lock_guard lock(impl_->mutex);
  impl_->pixel_capture = mode;
}

}  // namespace peer
