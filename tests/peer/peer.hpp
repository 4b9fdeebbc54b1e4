// A scripted Wayland compositor for tests.
//
// peer::Server runs a libwayland-server display on its own thread inside the test process. It
// listens on a real Unix socket in a private runtime directory (a fresh mkdtemp directory, mode
// 0700), advertises the globals a test asks for, sends what the test scripts, and records every
// request its clients make. Nothing in this header includes a Wayland header, so a test that
// includes <wayland-client.h> can include it too.
//
// Connecting:
//   - in process:   wl_display_connect(server.socketPath().c_str())   (an absolute path needs no
//                   XDG_RUNTIME_DIR; or set XDG_RUNTIME_DIR = runtimeDir() and connect to
//                   socketName()). See peer/client.hpp for a bounded round trip.
//   - a subprocess: put server.environment() ("XDG_RUNTIME_DIR=...", "WAYLAND_DISPLAY=...") into
//                   its environment.
//
// Threading: every public member function may be called from any thread but the server's own.
// Scripting calls run on the server thread and return once their events are queued to the
// client, so that a later round trip of an in-process client sees them, in order, before the
// round trip's own reply. Waiting calls take a timeout and never hang; a server thread that stops
// answering for HANG_LIMIT aborts the test process with a message rather than hang it.
//
// Targets: scripting calls act on the objects of the *target client*, the most recently connected
// client that is still connected, unless an object index is given. Object indices are positions in
// the matching vector of Record (seats, pointers, wm_bases, ...); they are stable for the whole
// life of the server and count the objects of every client.
//
// Strictness: like a real compositor the server posts protocol errors (the client is then
// disconnected, and the error is kept in Record::errors) for: an shm pool or buffer with an
// invalid size, stride, offset, format or descriptor; a buffer committed to an xdg surface before
// its first ack_configure (Config::strict); an ack_configure with a serial never sent to that
// xdg_surface (Config::strict); any request above the object's version (libwayland-server itself).
//
// Never sent: wl_buffer.release, wl_output events, keyboard and touch events. Frame callbacks are
// answered at the next commit of their surface.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace peer {

using namespace std::chrono_literals;

// Default bound for every wait.
inline constexpr std::chrono::milliseconds DEFAULT_TIMEOUT = 10s;
// A scripting call that the server thread has not run after this long aborts the process.
inline constexpr std::chrono::milliseconds HANG_LIMIT = 30s;

// Raw 24.8 fixed point as on the wire: pixels * 256.
using Fixed = std::int32_t;
constexpr Fixed fixedFromInt(std::int32_t pixels) { return pixels * 256; }

// Protocol constants, repeated here so that this header needs no Wayland header.
inline constexpr std::uint32_t CAP_POINTER = 1;
inline constexpr std::uint32_t CAP_KEYBOARD = 2;
inline constexpr std::uint32_t CAP_TOUCH = 4;
inline constexpr std::uint32_t FORMAT_ARGB8888 = 0;
inline constexpr std::uint32_t FORMAT_XRGB8888 = 1;
inline constexpr std::uint32_t BUTTON_LEFT = 0x110;
inline constexpr std::uint32_t BUTTON_RIGHT = 0x111;
inline constexpr std::uint32_t BUTTON_MIDDLE = 0x112;
inline constexpr std::uint32_t RELEASED = 0;
inline constexpr std::uint32_t PRESSED = 1;
inline constexpr std::uint32_t AXIS_VERTICAL = 0;
inline constexpr std::uint32_t AXIS_HORIZONTAL = 1;
inline constexpr std::uint32_t SOURCE_WHEEL = 0;
inline constexpr std::uint32_t SOURCE_FINGER = 1;
inline constexpr std::uint32_t SOURCE_CONTINUOUS = 2;
inline constexpr std::uint32_t SOURCE_WHEEL_TILT = 3;
// xdg_toplevel states and wm capabilities.
inline constexpr std::uint32_t STATE_MAXIMIZED = 1;
inline constexpr std::uint32_t STATE_FULLSCREEN = 2;
inline constexpr std::uint32_t STATE_RESIZING = 3;
inline constexpr std::uint32_t STATE_ACTIVATED = 4;

// ---------------------------------------------------------------------------------------------
// Globals

// One announced global. The server implements "wl_compositor", "wl_shm" (ARGB8888 and XRGB8888),
// "wl_seat" and "xdg_wm_base" at any version from 1 up, also above what the installed protocol
// descriptions know (it announces those through copies of the descriptions with a raised
// version). Any other name (e.g. "wl_output", or "wl_seatx") is announced with an empty
// description of that name: no requests, no events; a client that binds it gets an inert object.
struct Global {
  std::string interface;
  std::uint32_t version = 1;
  // wl_seat only.
  std::uint32_t capabilities = CAP_POINTER;
  std::string seat_name = "seat0";
  // As compositors do, a seat sends its capabilities, and from version 2 its name, to every new
  // binding. With false it sends nothing until scripted.
  bool announce_on_bind = true;
};

Global compositor(std::uint32_t version = 4);
Global shm(std::uint32_t version = 1);
Global seat(std::uint32_t version = 7, std::uint32_t capabilities = CAP_POINTER, std::string name = "seat0");
Global wmBase(std::uint32_t version = 5);
Global other(std::string interface, std::uint32_t version = 1);

// wl_compositor 4, wl_shm 1, wl_seat 7 (pointer, "seat0"), xdg_wm_base 5, in this order.
std::vector<Global> standardGlobals();

// ---------------------------------------------------------------------------------------------
// Configuration

enum class InitialConfigure {
  OnFirstCommit,       // as the protocol asks: after the toplevel's first commit (default)
  OnToplevelCreation,  // right after get_toplevel
  None,                // only what the test scripts
};

enum class PixelCapture {
  None,    // no digest, no copy: for very large buffers
  Digest,  // Commit::digest only
  Copy,    // digest and a copy of the pixels (up to Config::max_pixel_copies most recent commits)
};

struct Config {
  std::vector<Global> globals = standardGlobals();  // announced in this order
  InitialConfigure initial_configure = InitialConfigure::OnFirstCommit;
  // Size of the automatic initial configure; 0 x 0 leaves the size to the client.
  std::int32_t initial_width = 0;
  std::int32_t initial_height = 0;
  std::vector<std::uint32_t> initial_states = {};
  // Sent before the automatic initial configure, to toplevels of the version that has them
  // (bounds from 4, capabilities from 5), when set.
  std::optional<std::pair<std::int32_t, std::int32_t>> initial_bounds = std::nullopt;
  std::optional<std::vector<std::uint32_t>> initial_wm_capabilities = std::nullopt;
  PixelCapture pixels = PixelCapture::Copy;
  std::size_t max_pixel_copies = 16;  // older commits keep their digest; their pixels are dropped
  bool strict = true;
};

// ---------------------------------------------------------------------------------------------
// Pointer events. Positions are raw fixed point; times default to 0. Serials of enter, leave
// and button are the server's. An event that a pointer's version lacks is not sent to that
// pointer: frame, axis_source, axis_stop and axis_discrete need 5, axis_value120 needs 8,
// axis_relative_direction needs 9.

namespace ev {
struct Enter {
  Fixed x = 0;
  Fixed y = 0;
};
struct Leave {};
struct Motion {
  Fixed x = 0;
  Fixed y = 0;
  std::uint32_t time = 0;
};
struct Button {
  std::uint32_t button = BUTTON_LEFT;
  std::uint32_t state = PRESSED;
  std::uint32_t time = 0;
};
struct Axis {
  std::uint32_t axis = AXIS_VERTICAL;
  Fixed value = 0;
  std::uint32_t time = 0;
};
struct AxisSource {
  std::uint32_t source = SOURCE_WHEEL;
};
struct AxisStop {
  std::uint32_t axis = AXIS_VERTICAL;
  std::uint32_t time = 0;
};
struct AxisDiscrete {
  std::uint32_t axis = AXIS_VERTICAL;
  std::int32_t discrete = 0;
};
struct AxisValue120 {
  std::uint32_t axis = AXIS_VERTICAL;
  std::int32_t value120 = 0;
};
struct AxisRelativeDirection {
  std::uint32_t axis = AXIS_VERTICAL;
  std::uint32_t direction = 0;
};
struct Frame {};
}  // namespace ev

using PointerEvent =
    std::variant<ev::Enter, ev::Leave, ev::Motion, ev::Button, ev::Axis, ev::AxisSource, ev::AxisStop,
                 ev::AxisDiscrete, ev::AxisValue120, ev::AxisRelativeDirection, ev::Frame>;

// How events reach several pointer objects of one client.
enum class Delivery {
  Interleaved,  // each event to every pointer, then the next event (what compositors do)
  Grouped,      // all events to the first pointer, then all to the next
};

// ---------------------------------------------------------------------------------------------
// What the clients did. `seq` orders every recorded request and scripted event across all
// vectors. `client` is an index into Record::clients.

struct ClientInfo {
  std::int32_t pid = 0;
  bool connected = true;
};

struct Bind {
  std::uint64_t seq;
  std::size_t client;
  std::string interface;  // the announced name
  std::uint32_t name;     // registry name
  std::uint32_t version;  // the version the client asked for
};

struct Seat {  // one bound wl_seat
  std::size_t client;
  std::size_t global;  // index of its Global in Server::globals order (Config first, then added)
  std::uint32_t version;
  bool released = false;
};

struct Pointer {  // one wl_seat.get_pointer
  std::uint64_t seq;
  std::size_t client;
  std::size_t seat;  // index into Record::seats
  std::uint32_t version;
  bool released = false;
};

struct WmBase {  // one bound xdg_wm_base
  std::size_t client;
  std::uint32_t version;
  bool destroyed = false;
};

struct Ping {
  std::uint64_t seq;
  std::size_t wm_base;
  std::uint32_t serial;
};
struct Pong {
  std::uint64_t seq;
  std::size_t client;
  std::size_t wm_base;  // the object the pong came on
  std::uint32_t serial;
  bool matched;  // that object was pinged with that serial
};

struct Surface {  // one wl_compositor.create_surface
  std::uint64_t seq;
  std::size_t client;
  std::uint32_t version;
  std::size_t commits = 0;
  bool destroyed = false;
};

struct XdgSurface {
  std::uint64_t seq;
  std::size_t client;
  std::size_t surface;  // index into Record::surfaces
  std::uint32_t version;
  bool destroyed = false;
};

struct Toplevel {
  std::uint64_t seq;
  std::size_t client;
  std::size_t xdg_surface;  // index into Record::xdg_surfaces
  std::uint32_t version;
  std::optional<std::string> title;   // the last set_title
  std::optional<std::string> app_id;  // the last set_app_id
  bool destroyed = false;
};

struct Title {
  std::uint64_t seq;
  std::size_t toplevel;
  std::string title;
};

// A configure sequence the server sent: toplevel configure (when `toplevel` is set) and/or the
// closing xdg_surface.configure (when `serial` is set).
struct Configure {
  std::uint64_t seq;
  std::size_t xdg_surface;
  std::optional<std::size_t> toplevel;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::optional<std::uint32_t> serial;
};

struct Ack {
  std::uint64_t seq;
  std::size_t client;
  std::size_t xdg_surface;  // the object the ack came on
  std::uint32_t serial;
  bool matched;  // that xdg_surface was configured with that serial
};

struct Pool {
  std::uint64_t seq;
  std::size_t client;
  std::int32_t size;  // the latest size (after resizes)
  std::vector<std::int32_t> resizes;
  bool destroyed = false;
};

struct Buffer {
  std::uint64_t seq;
  std::size_t client;
  std::size_t pool;  // index into Record::pools
  std::int32_t offset;
  std::int32_t width;
  std::int32_t height;
  std::int32_t stride;
  std::uint32_t format;
  bool destroyed = false;
};

struct Attach {
  std::uint64_t seq;
  std::size_t surface;
  std::optional<std::size_t> buffer;  // none for attach(NULL)
  std::int32_t x, y;
};

struct Damage {
  std::uint64_t seq;
  std::size_t surface;
  bool buffer_coordinates;  // damage_buffer (true) or damage (false)
  std::int32_t x, y, width, height;
};

struct Commit {
  std::uint64_t seq;
  std::size_t client;
  std::size_t surface;
  bool attached;                      // this commit applied an attach
  std::optional<std::size_t> buffer;  // the surface's buffer after this commit
  std::size_t damages;                // damage requests since the previous commit
  // Geometry of `buffer`, copied at the commit (0 without a buffer).
  std::int32_t width = 0, height = 0, stride = 0;
  std::uint32_t format = 0;
  // Over the packed pixels (rows without stride padding) of an attaching commit, when
  // capture is on and the pixels were readable; see digest() below.
  std::optional<std::uint64_t> digest;
  // width * height pixels, row after row; null without a copy (or after it was dropped).
  std::shared_ptr<const std::vector<std::uint32_t>> pixels;

  std::uint32_t pixel(std::int32_t column, std::int32_t row) const;  // needs `pixels`
};

struct Destroy {
  std::uint64_t seq;
  std::size_t client;
  std::string interface;
};

// A protocol error posted to a client (by this server or by libwayland-server itself).
struct Error {
  std::uint64_t seq;
  std::size_t client;
  std::string interface;  // of the object the error is about
  std::uint32_t code;
  std::string message;
};

// One request as the client sent it, formatted like WAYLAND_DEBUG: "wl_surface#3.attach(wl_buffer#9, 0, 0)".
struct Request {
  std::uint64_t seq;
  std::size_t client;
  std::string interface;
  std::string name;
  std::string text;
};

struct Record {
  std::vector<ClientInfo> clients;
  std::vector<Bind> binds;
  std::vector<Seat> seats;
  std::vector<Pointer> pointers;
  std::vector<WmBase> wm_bases;
  std::vector<Ping> pings;
  std::vector<Pong> pongs;
  std::vector<Surface> surfaces;
  std::vector<XdgSurface> xdg_surfaces;
  std::vector<Toplevel> toplevels;
  std::vector<Title> titles;
  std::vector<Configure> configures;
  std::vector<Ack> acks;
  std::vector<Pool> pools;
  std::vector<Buffer> buffers;
  std::vector<Attach> attaches;
  std::vector<Damage> damages;
  std::vector<Commit> commits;
  std::vector<Destroy> destroys;
  std::vector<Error> errors;
  std::vector<Request> requests;        // every request, in order
  std::vector<std::string> server_log;  // libwayland-server's own messages

  // Helpers over the vectors above.
  std::vector<Bind> bindsOf(std::string_view interface) const;
  std::size_t connectedClients() const;
  std::size_t livePointers() const;
};

// FNV-1a over the little-endian bytes of `pixels`, as Commit::digest is computed.
std::uint64_t digest(std::span<const std::uint32_t> pixels);

// ---------------------------------------------------------------------------------------------

class Server {
 public:
  explicit Server(Config config = {});
  ~Server();  // stops the loop and joins its thread, also with clients still connected
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& runtimeDir() const;
  const std::string& socketName() const;
  const std::string& socketPath() const;  // runtimeDir() + "/" + socketName()
  // {"XDG_RUNTIME_DIR=<runtimeDir>", "WAYLAND_DISPLAY=<socketName>"}
  std::vector<std::string> environment() const;

  // ---- observing

  Record record() const;  // a snapshot
  // Waits until `condition` holds for the record (checked at once and after every change).
  bool waitFor(const std::function<bool(const Record&)>& condition,
               std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
  bool waitForClient(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;
  bool waitForDisconnect(std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;  // no client left
  bool waitForCommits(std::size_t count, std::chrono::milliseconds timeout = DEFAULT_TIMEOUT) const;

  // ---- globals

  // Announces a further global to every client; returns its index.
  std::size_t addGlobal(Global global);
  // Sends global_remove for it to every client (wl_global_remove); the global itself is destroyed
  // only with the server, so a bind already in flight does not fail. False for an unknown or
  // already removed index.
  bool removeGlobal(std::size_t global);
  // Registry name of a global (as the client sees it in wl_registry.global).
  std::uint32_t globalName(std::size_t global) const;

  // ---- window (target client's latest toplevel and its xdg_surface, unless given)

  // toplevel configure (width, height, states), then xdg_surface.configure; the xdg_surface
  // serial, or nullopt without a toplevel.
  std::optional<std::uint32_t> configure(std::int32_t width, std::int32_t height,
                                         std::vector<std::uint32_t> states = {},
                                         std::optional<std::size_t> toplevel = std::nullopt);
  // Only the toplevel configure; false without a toplevel.
  bool toplevelConfigure(std::int32_t width, std::int32_t height, std::vector<std::uint32_t> states = {},
                         std::optional<std::size_t> toplevel = std::nullopt);
  // A bare xdg_surface.configure (latest xdg_surface, unless given); its serial.
  std::optional<std::uint32_t> surfaceConfigure(std::optional<std::size_t> xdg_surface = std::nullopt);
  bool close(std::optional<std::size_t> toplevel = std::nullopt);
  // False, nothing sent, when the toplevel's version lacks the event (bounds 4, capabilities 5).
  bool configureBounds(std::int32_t width, std::int32_t height,
                       std::optional<std::size_t> toplevel = std::nullopt);
  bool wmCapabilities(std::vector<std::uint32_t> capabilities,
                      std::optional<std::size_t> toplevel = std::nullopt);

  // ---- xdg_wm_base (target client's latest base, unless given)

  std::optional<std::uint32_t> ping(std::optional<std::size_t> wm_base = std::nullopt);

  // ---- seat (target client's latest bound seat, unless given)

  bool seatCapabilities(std::uint32_t capabilities, std::optional<std::size_t> seat = std::nullopt);
  bool seatName(std::string name, std::optional<std::size_t> seat = std::nullopt);  // false below 2

  // ---- pointer

  // Sends `events` as given (add ev::Frame{} where a frame belongs) to every live pointer of the
  // target client, or only to `pointer`. Enter and leave name the target client's latest
  // surface. Returns the number of pointer objects reached; 0, nothing sent, when there is no
  // pointer, or when the events hold an enter or leave and the client has no surface.
  std::size_t pointerEvents(std::vector<PointerEvent> events, Delivery delivery = Delivery::Interleaved,
                            std::optional<std::size_t> pointer = std::nullopt);
  // pointerEvents(events + ev::Frame{}).
  std::size_t pointerFrame(std::vector<PointerEvent> events, Delivery delivery = Delivery::Interleaved,
                           std::optional<std::size_t> pointer = std::nullopt);

  // ---- connection

  // Destroys the target client's connection: the client sees a broken connection.
  bool disconnect();
  // Posts a protocol error to the target client on its wl_display (recorded in Record::errors)
  // and from then on neither reads from it nor disconnects it: its socket stays open and
  // silent, as with a compositor that keeps a failed client's connection. False without a client.
  bool postErrorAndFallSilent(std::uint32_t code, std::string message);

  void setPixelCapture(PixelCapture mode);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace peer
