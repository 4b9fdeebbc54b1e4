// Registry, seat and ping handlers against the scripted server.
#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "main/versions.hpp"
#include "peer_session.hpp"

namespace {

using namespace std::string_literals;

// The version here is the announced one, which can be higher than the version really bound.
std::string bindingLine(const std::string& interface, std::uint32_t version) {
  return "[Wayland] Binding to interface " + interface + " version " + std::to_string(version) + ".\n";
}
// Expected once for each capabilities event that has the pointer bit, not once for each seat.
const std::string POINTER_LINE = "[Wayland] wl_seat: got pointer capability\n";
std::string nameLine(const std::string& name) { return "[Wayland] wl_seat name " + name + "\n"; }

// Every Wayland client object is a wl_proxy underneath, which makes the cast from void* valid for
// all the globals used here. The argument must not be null.
std::uint32_t version(void* proxy) { return wl_proxy_get_version(static_cast<wl_proxy*>(proxy)); }
// The library keeps the version as an int; the cast gives std::min two arguments of the same
// unsigned type in the table below.
std::uint32_t library(const wl_interface& interface) { return static_cast<std::uint32_t>(interface.version); }

TEST(Registry, BindsTheFourGlobalsAndLogsEach) {
  Session session;
  // The capture has to exist before start(), since the binding lines are written while it runs.
  support::StderrCapture captured;
  ASSERT_TRUE(session.start());
  // The seat's own lines come last because the server can send capabilities and name only after it
  // has received the bind, and by then the client has worked through the other globals.
  EXPECT_EQ(captured.text(), bindingLine("wl_compositor", 4) + bindingLine("wl_shm", 1) +
                                 bindingLine("wl_seat", 7) + bindingLine("xdg_wm_base", 5) + POINTER_LINE +
                                 nameLine("seat0"));
  ASSERT_NE(session.state.compositor, nullptr);
  ASSERT_NE(session.state.shared_memory, nullptr);
  ASSERT_NE(session.state.seat, nullptr);
  ASSERT_NE(session.state.xdg_wm_base, nullptr);
  // A copy of the server's record as it stands now; requests made later do not appear in it.
  const peer::Record record = session.server.record();
  // An ASSERT, because the loop below indexes four entries.
  ASSERT_EQ(record.binds.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(record.binds[i].name, session.server.globalName(i));
    // With the standard globals nothing is clamped, so the bound version equals the announced one.
    EXPECT_EQ(record.binds[i].version, peer::standardGlobals()[i].version);
  }
  ASSERT_EQ(record.pointers.size(), 1u);
  EXPECT_EQ(record.pointers[0].version, 7u) << "a pointer takes its seat's version";
  EXPECT_EQ(record.errors.size(), 0u);
}

TEST(Registry, NothingAnnouncedLeavesEveryGlobalAbsent) {
  // start() has to succeed with no globals at all; absence shows only as null members in the
  // state.
  Session session(configWith({}));
  support::StderrCapture captured;
  ASSERT_TRUE(session.start());
  EXPECT_EQ(session.state.compositor, nullptr);
  EXPECT_EQ(session.state.shared_memory, nullptr);
  EXPECT_EQ(session.state.seat, nullptr);
  EXPECT_EQ(session.state.xdg_wm_base, nullptr);
  EXPECT_EQ(captured.text(), "");
}

TEST(Registry, OtherAndNearMissNamesAreIgnored) {
  // The names differ from the known ones by an extra ending, a missing last letter or letter case.
  // Together they catch a comparison that stops at the length of either string, such as "wl_sea"
  // against "wl_seat", and one that ignores case.
  Session session(
      configWith({peer::other("wl_output", 4), peer::other("wl_compositorx", 4), peer::other("WL_SHM", 1),
                  peer::other("wl_sea", 7), peer::other("Wl_seat", 7), peer::other("xdg_wm_base_v2", 1),
                  peer::other("xdg_wm_bas", 1), peer::other("wl_subcompositor", 1)}));
  support::StderrCapture captured;
  ASSERT_TRUE(session.start());
  EXPECT_EQ(captured.text(), "");
  EXPECT_EQ(session.state.compositor, nullptr);
  EXPECT_EQ(session.state.shared_memory, nullptr);
  EXPECT_EQ(session.state.seat, nullptr);
  EXPECT_EQ(session.state.xdg_wm_base, nullptr);
  const peer::Record record = session.server.record();
  EXPECT_EQ(record.binds.size(), 0u);
  // Checks the list of requests as well as the list of binds, so no bind request of any kind may
  // have been sent.
  EXPECT_EQ(std::count_if(record.requests.begin(), record.requests.end(),
                          [](const peer::Request& r) { return r.name == "bind"; }),
            0);
}

// Bound at the announced version, but never above what the client library can decode; the line
// always shows the announced number.
struct VersionCase {
  // The only global that the test's server announces.
  peer::Global global;
  // Expected both in the server's record of the bind and as the version of the client's own proxy.
  std::uint32_t bound;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.global.interface << " " << c.global.version; }

class BindVersion : public ::testing::TestWithParam<VersionCase> {};

// Checks the version from both ends of the connection, since an object whose two sides disagree on
// it could be sent events the client cannot decode.
TEST_P(BindVersion, ClampsOnlyAboveTheLibrary) {
  const VersionCase& c = GetParam();
  // The other three globals are missing here, so start() must cope with a partial set too.
  Session session(configWith({c.global}));
  support::StderrCapture captured;
  ASSERT_TRUE(session.start());
  const peer::Record record = session.server.record();
  ASSERT_EQ(record.binds.size(), 1u);
  EXPECT_EQ(record.binds[0].version, c.bound);
  // Only the beginning is compared, because a seat goes on to log its pointer capability and, from
  // version 2, its name.
  EXPECT_TRUE(captured.text().starts_with(bindingLine(c.global.interface, c.global.version)))
      << captured.text();
  // Picks the state member that belongs to the interface. The casts to void* give the branches one
  // common type, and any name but the first three is taken as xdg_wm_base, so a case for another
  // interface needs a branch of its own.
  void* stored = c.global.interface == "wl_compositor" ? static_cast<void*>(session.state.compositor)
                 : c.global.interface == "wl_shm"      ? static_cast<void*>(session.state.shared_memory)
                 : c.global.interface == "wl_seat"     ? static_cast<void*>(session.state.seat)
                                                       : static_cast<void*>(session.state.xdg_wm_base);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(version(stored), c.bound);
  EXPECT_EQ(record.errors.size(), 0u);
}

// Where the result depends on the installed library the expectation is computed: with a library
// that knows wl_seat up to 8, announced 9 and 12 both give min(9, 8) = 8, and with one that knows
// 9 or more both give 9. The xdg_wm_base rows do not depend on it: 6 and 7 pass unchanged and 9
// becomes 7.
INSTANTIATE_TEST_SUITE_P(
    Table, BindVersion,
    ::testing::Values(VersionCase{peer::compositor(1), 1}, VersionCase{peer::compositor(4), 4},
                      VersionCase{peer::compositor(6), std::min(6u, library(wl_compositor_interface))},
                      VersionCase{peer::shm(1), 1},
                      VersionCase{peer::shm(2), std::min(2u, library(wl_shm_interface))},
                      VersionCase{peer::seat(1), 1}, VersionCase{peer::seat(5), 5},
                      VersionCase{peer::seat(9), std::min(9u, library(wl_seat_interface))},
                      VersionCase{peer::seat(12), std::min(9u, library(wl_seat_interface))},
                      VersionCase{peer::wmBase(1), 1}, VersionCase{peer::wmBase(5), 5},
                      VersionCase{peer::wmBase(6), 6}, VersionCase{peer::wmBase(7), 7},
                      VersionCase{peer::wmBase(9), 7}));

// The installed library describes wl_seat no further than the tables cover, so no announcement
// can show their bound; a library that describes more is bound no higher than they cover.
TEST(BindVersionBounds, ANewerLibraryThanTheTablesIsBoundAtWhatTheyCover) {
  const std::uint32_t newer = SEAT_VERSION_COVERED + 1;
  // Announcement and library are both one above the covered version, so only the third argument
  // can be the limit. If the tables covered 9, this would be boundVersion(10, 10, 9) = 9.
  EXPECT_EQ(boundVersion(newer, static_cast<int>(newer), SEAT_VERSION_COVERED), SEAT_VERSION_COVERED);
}

// Announced above what the library knows, the program binds lower and keeps running while the
// compositor sends the newest events it may send to those objects.
TEST(BeyondTheLibrary, ProgramKeepsRunning) {
  // The announced versions may all exceed the installed library except where it is recent enough;
  // the test holds either way, as it checks behaviour and not the bound numbers.
  Session session(configWith({peer::compositor(6), peer::shm(2), peer::seat(9), peer::wmBase(7)}));
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  // Bounds and window manager capabilities are events of the later xdg_toplevel versions, so these
  // calls must succeed on a window made from the base bound here.
  EXPECT_TRUE(session.server.configureBounds(640, 480));
  EXPECT_TRUE(session.server.wmCapabilities({1, 2, 3, 4}));
  // The frame mixes one real axis event with its companions. Only the Axis value counts: 2560 /
  // 256 = 10, and the 120 of the wheel step must not be added.
  ASSERT_EQ(session.server.pointerFrame({peer::ev::Enter{}, peer::ev::AxisSource{peer::SOURCE_WHEEL},
                                         peer::ev::AxisValue120{peer::AXIS_VERTICAL, 120},
                                         peer::ev::AxisRelativeDirection{peer::AXIS_VERTICAL, 1},
                                         peer::ev::Axis{peer::AXIS_VERTICAL, 2560}}),
            1u);
  ASSERT_TRUE(session.server.configure(320, 200).has_value());
  ASSERT_TRUE(session.deliver());
  EXPECT_EQ(session.state.app_input.scroll_y, 10.0);
  EXPECT_TRUE(session.state.resize);
  // A request that the bound versions do not allow would show up here as a protocol error.
  EXPECT_EQ(session.server.record().errors.size(), 0u);
}

#ifdef WL_POINTER_AXIS_RELATIVE_DIRECTION_SINCE_VERSION
// The relative directions a pointer of this test's own received, and its frames.
struct PointerSeen {
  // Pairs of axis and direction, in the order of arrival.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> relative_directions;
  // Counts frame events, to show that the events after the newest one are still decoded.
  int frames = 0;
};

// Every slot is filled because libwayland aborts the process when an event arrives for an empty
// one. The word struct is needed: the program has a variable of the same name that hides the type.
// Only the frame and relative direction handlers use the user data, which must point to a
// PointerSeen.
const struct wl_pointer_listener RECORDING_POINTER_LISTENER = {
    .enter = [](void*, wl_pointer*, std::uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t) {},
    .leave = [](void*, wl_pointer*, std::uint32_t, wl_surface*) {},
    .motion = [](void*, wl_pointer*, std::uint32_t, wl_fixed_t, wl_fixed_t) {},
    .button = [](void*, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    .axis = [](void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {},
    .frame = [](void* data, wl_pointer*) { ++static_cast<PointerSeen*>(data)->frames; },
    .axis_source = [](void*, wl_pointer*, std::uint32_t) {},
    .axis_stop = [](void*, wl_pointer*, std::uint32_t, std::uint32_t) {},
    .axis_discrete = [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
    .axis_value120 = [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
    .axis_relative_direction =
        [](void* data, wl_pointer*, std::uint32_t axis, std::uint32_t direction) {
          static_cast<PointerSeen*>(data)->relative_directions.emplace_back(axis, direction);
        },
};
#endif

// A wl_seat bound at 9 unclamped: a library that describes wl_pointer only to version 8 cannot
// decode the ninth version's pointer event and loses its connection, which the clamp prevents;
// one that describes it decodes the event and keeps the connection.
TEST(BeyondTheLibrary, UnclampedSeatNineHoldsOnlyWithALibraryThatKnowsIt) {
  // The test talks to the server through a bare connection and not a Session, because the
  // program's own code would clamp the version.
  peer::Config config = configWith({peer::seat(9)});
  // The seat is the only global here, so its index is 0. It stays silent when bound, as no
  // listener is set on it.
  config.globals[0].announce_on_bind = false;
  // Declared before the connection that uses it, so it is destroyed after it.
  peer::Server server(std::move(config));
  peer::Connection connection(server);
  wl_registry* registry = wl_display_get_registry(connection.display());
  ASSERT_TRUE(connection.roundtrip());
  // The 9 is passed on as it is; wl_registry_bind does not compare it with what the library's
  // interface describes. The name comes from the server directly, so no registry listener is
  // needed.
  auto* seat = static_cast<wl_seat*>(wl_registry_bind(registry, server.globalName(0), &wl_seat_interface, 9));
  // The pointer inherits version 9 from its seat, which is what allows the server to send it the
  // newest event.
  wl_pointer* pointer = wl_seat_get_pointer(seat);
#ifdef WL_POINTER_AXIS_RELATIVE_DIRECTION_SINCE_VERSION
  PointerSeen seen;
  // The listener goes on before the next roundtrip, since events that arrive for an object without
  // one are dropped.
  wl_pointer_add_listener(pointer, &RECORDING_POINTER_LISTENER, &seen);
#endif
  // The server must have handled the request for the pointer before the frame is sent, or there
  // would be no pointer to count.
  ASSERT_TRUE(connection.roundtrip());
  ASSERT_EQ(server.pointerFrame({peer::ev::AxisRelativeDirection{peer::AXIS_VERTICAL, 1}}), 1u);
#ifdef WL_POINTER_AXIS_RELATIVE_DIRECTION_SINCE_VERSION
  EXPECT_TRUE(connection.roundtrip()) << "this library describes wl_pointer 9";
  EXPECT_EQ(wl_display_get_error(connection.display()), 0);
  EXPECT_EQ(seen.relative_directions,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{peer::AXIS_VERTICAL, 1}}));
  // The closing frame event is decoded after the new one, so the stream stayed in step.
  EXPECT_EQ(seen.frames, 1);
  EXPECT_TRUE(connection.roundtrip()) << "the connection did not survive";
#else
  // The event's number lies beyond the library's list for wl_pointer. That is a fatal error for
  // the whole display, so the roundtrip fails and the error stays set.
  EXPECT_FALSE(connection.roundtrip());
  EXPECT_NE(wl_display_get_error(connection.display()), 0);
#endif
  // These calls free the client's proxies and send nothing to the server, so they also work after
  // the connection has failed. They must run before the connection closes the display.
  wl_pointer_destroy(pointer);
  wl_seat_destroy(seat);
  wl_registry_destroy(registry);
}

// The two seats differ in version, 7 and 5, which lets the stored one be recognised. The later one
// wins although its version is lower.
TEST(Seats, TwoSeatsAreBothBoundAndTheSecondIsStored) {
  Session session(configWith({peer::compositor(4), peer::shm(1), peer::seat(7, peer::CAP_POINTER, "seat0"),
                              peer::seat(5, peer::CAP_POINTER, "seat1"), peer::wmBase(5)}));
  support::StderrCapture captured;
  ASSERT_TRUE(session.start());
  // All five bindings are logged before the first seat event, and then each seat reports its
  // pointer and its name in the order of binding.
  EXPECT_EQ(captured.text(), bindingLine("wl_compositor", 4) + bindingLine("wl_shm", 1) +
                                 bindingLine("wl_seat", 7) + bindingLine("wl_seat", 5) +
                                 bindingLine("xdg_wm_base", 5) + POINTER_LINE + nameLine("seat0") +
                                 POINTER_LINE + nameLine("seat1"));
  ASSERT_NE(session.state.seat, nullptr);
  EXPECT_EQ(version(session.state.seat), 5u) << "the later seat replaces the earlier";
  const peer::Record record = session.server.record();
  ASSERT_EQ(record.seats.size(), 2u);
  ASSERT_EQ(record.pointers.size(), 2u);
  // Each seat produced its own pointer; the indexes count seats in the order of their binds.
  EXPECT_EQ(record.pointers[0].seat, 0u);
  EXPECT_EQ(record.pointers[1].seat, 1u);
}

TEST(Seats, ASeatAnnouncedLaterReplacesTheStoredOne) {
  Session session;
  ASSERT_TRUE(session.start());
  // Kept to compare with later. The earlier seat is not destroyed, so its address cannot be reused
  // and a different pointer really means a different object.
  wl_seat* first = session.state.seat;
  support::StderrCapture captured;
  session.server.addGlobal(peer::seat(6, peer::CAP_POINTER | peer::CAP_KEYBOARD, "late"));
  // A second start() on the same session takes in the new global. The log then holds lines for the
  // new seat only, so the four existing globals are not bound again.
  ASSERT_TRUE(session.start());
  EXPECT_EQ(captured.text(), bindingLine("wl_seat", 6) + POINTER_LINE + nameLine("late"));
  EXPECT_NE(session.state.seat, first);
  EXPECT_EQ(version(session.state.seat), 6u);
  // The earlier seat keeps its table: its events still arrive.
  captured.clear();
  // The 0 selects the earlier seat, which the state no longer points to.
  ASSERT_TRUE(session.server.seatName("still here", 0));
  ASSERT_TRUE(session.roundtrip());
  EXPECT_EQ(captured.text(), nameLine("still here"));
}

// A global announced again is bound again, and the new object replaces the stored one; the
// earlier one is not destroyed.
struct ReplaceCase {
  const char* name;
  // Both must be of the same interface, either wl_compositor or wl_shm, because the test derives
  // the state member to check from the first alone.
  peer::Global first, second;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.name; }

class AnnouncedAgain : public ::testing::TestWithParam<ReplaceCase> {};

// Versions alone cannot tell the objects apart when both are equal, as with the two wl_shm
// globals, so the test identifies the stored proxy by its object id in the recorded bind requests.
TEST_P(AnnouncedAgain, ReplacesTheStoredObject) {
  const ReplaceCase& c = GetParam();
  Session session(configWith({c.first, c.second}));
  support::StderrCapture captured;
  ASSERT_TRUE(session.start());
  EXPECT_EQ(captured.text(), bindingLine(c.first.interface, c.first.version) +
                                 bindingLine(c.second.interface, c.second.version));
  void* stored = c.first.interface == "wl_compositor" ? static_cast<void*>(session.state.compositor)
                                                      : static_cast<void*>(session.state.shared_memory);
  ASSERT_NE(stored, nullptr);
  const peer::Record record = session.server.record();
  std::vector<std::string> binds;
  // The requests are in the order sent, so binds[0] belongs to the first global and binds[1] to
  // the second.
  for (const peer::Request& r : record.requests)
    if (r.name == "bind") binds.push_back(r.text);
  ASSERT_EQ(binds.size(), 2u);
  // The stored proxy is the object that the second bind made.
  const std::string stored_id = "new id #" + std::to_string(wl_proxy_get_id(static_cast<wl_proxy*>(stored))) + ")";
  // The text includes both the # and the closing bracket, so id 4 matches "new id #4)" but neither
  // "#14)" nor "#40)".
  EXPECT_TRUE(binds[1].ends_with(stored_id)) << binds[1] << " does not make " << stored_id;
  EXPECT_FALSE(binds[0].ends_with(stored_id)) << binds[0];
  EXPECT_EQ(version(stored), c.second.version);
  EXPECT_TRUE(record.destroys.empty()) << "the earlier object is kept";
  EXPECT_TRUE(record.errors.empty());
}

// The pair with the older version second shows that the latest announcement wins, not the highest
// version.
INSTANTIATE_TEST_SUITE_P(
    Table, AnnouncedAgain,
    ::testing::Values(ReplaceCase{"CompositorNewer", peer::compositor(4), peer::compositor(5)},
                      ReplaceCase{"CompositorOlder", peer::compositor(5), peer::compositor(4)},
                      ReplaceCase{"ShmSameVersion", peer::shm(1), peer::shm(1)}),
    [](const auto& p) { return std::string(p.param.name); });

// The state holds the second seat while the first one reports a pointer. A handler that took the
// seat from the state instead of from its own argument would ask the wrong one.
TEST(Seats, PointerComesFromTheSeatThatReportedIt) {
  peer::Config config = configWith({peer::seat(7), peer::seat(7)});
  // Both seats are silenced, so the single report sent below is the only reason for a pointer to
  // exist.
  for (auto& global : config.globals) global.announce_on_bind = false;
  Session session(std::move(config));
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.server.seatCapabilities(peer::CAP_POINTER, 0));
  ASSERT_TRUE(session.deliver());
  const peer::Record record = session.server.record();
  ASSERT_EQ(record.pointers.size(), 1u);
  EXPECT_EQ(record.pointers[0].seat, 0u) << "asked of the stored (second) seat instead of the reporting one";
}

TEST(Registry, GlobalRemoveChangesNothing) {
  Session session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  // A copy, so that its pointers keep their old values if a handler changes the session's state.
  const WaylandState before = session.state;
  support::StderrCapture captured;
  // All four globals are withdrawn while the window and the objects bound from them are still in
  // use.
  for (std::size_t g = 0; g < 4; ++g) ASSERT_TRUE(session.server.removeGlobal(g));
  ASSERT_TRUE(session.roundtrip());
  EXPECT_EQ(captured.text(), "");
  EXPECT_EQ(session.state.compositor, before.compositor);
  EXPECT_EQ(session.state.shared_memory, before.shared_memory);
  EXPECT_EQ(session.state.seat, before.seat);
  EXPECT_EQ(session.state.xdg_wm_base, before.xdg_wm_base);
  // And the client goes on: pings are answered, pointer frames arrive.
  const auto serial = session.server.ping();
  ASSERT_TRUE(serial.has_value());
  ASSERT_EQ(session.server.pointerFrame({peer::ev::Button{peer::BUTTON_LEFT, peer::PRESSED}}), 1u);
  ASSERT_TRUE(session.deliver());
  EXPECT_TRUE(session.state.app_input.mouse_left_down);
  const peer::Record record = session.server.record();
  ASSERT_EQ(record.pongs.size(), 1u);
  EXPECT_EQ(record.pongs[0].serial, *serial);
  // Neither a withdrawn global nor the traffic after it may make the client destroy an object.
  EXPECT_EQ(record.destroys.size(), 0u) << "nothing is released";
}

// Each capabilities event with the pointer bit makes one more pointer object; other bits make
// nothing and release nothing.
struct CapabilityCase {
  const char* name;
  // Sent in order, each a bit set with 1 for pointer, 2 for keyboard and 4 for touch.
  std::vector<std::uint32_t> events;
  // The number of reports in events that have the pointer bit, and so also the number of log lines
  // expected.
  std::size_t pointers;
};

void PrintTo(const CapabilityCase& c, std::ostream* os) { *os << c.name; }

class Capabilities : public ::testing::TestWithParam<CapabilityCase> {};

TEST_P(Capabilities, MakeOnePointerPerPointerReport) {
  const CapabilityCase& c = GetParam();
  peer::Config config;
  // Index 2 is the seat in the standard list. Its automatic report is turned off because it would
  // add a pointer and a line to every count.
  config.globals[2].announce_on_bind = false;
  Session session(std::move(config));
  ASSERT_TRUE(session.start());
  support::StderrCapture captured;
  for (const std::uint32_t caps : c.events) ASSERT_TRUE(session.server.seatCapabilities(caps));
  ASSERT_TRUE(session.deliver());
  const peer::Record record = session.server.record();
  EXPECT_EQ(record.pointers.size(), c.pointers);
  // Compares with the same number as the pointers ever made, so none may have been released in
  // between.
  EXPECT_EQ(record.livePointers(), c.pointers) << "a later report without the pointer bit released one";
  // The expected log is built from the count, which means that reports without the pointer bit
  // must leave no line.
  std::string lines;
  for (std::size_t i = 0; i < c.pointers; ++i) lines += POINTER_LINE;
  EXPECT_EQ(captured.text(), lines);
}

// In {3, 2, 0} only the first report has the pointer bit, which gives one pointer that stays alive
// after the bit is gone. In the last row the first value has bit 1 beside unknown bits and the
// second has unknown bits only, so the count is again one.
INSTANTIATE_TEST_SUITE_P(
    Table, Capabilities,
    ::testing::Values(CapabilityCase{"PointerAndKeyboardThenAll", {3, 7}, 2},
                      CapabilityCase{"KeyboardOnly", {2}, 0}, CapabilityCase{"None", {0}, 0},
                      CapabilityCase{"TouchOnly", {4}, 0},
                      CapabilityCase{"PointerThenKeyboardThenNone", {3, 2, 0}, 1},
                      CapabilityCase{"PointerThreeTimes", {1, 1, 1}, 3},
                      CapabilityCase{"UnknownBitsBesideThePointer", {0xfffffff0u | 1u, 0xfffffff0u}, 1}),
    [](const auto& p) { return std::string(p.param.name); });

struct NameCase {
  // A separate label is needed because the names under test may be empty or hold characters that a
  // test name cannot have.
  const char* label;
  std::string name;
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

class SeatName : public ::testing::TestWithParam<NameCase> {};

// The seat has already sent its usual name during start(), before the capture, so only the new
// name is in the log.
TEST_P(SeatName, IsWrittenWhole) {
  Session session;
  ASSERT_TRUE(session.start());
  support::StderrCapture captured;
  ASSERT_TRUE(session.server.seatName(GetParam().name));
  ASSERT_TRUE(session.roundtrip());
  EXPECT_EQ(captured.text(), nameLine(GetParam().name));
}

// The long name would show a cut at a fixed buffer size, and the last one holds multi-byte
// characters, braces and a percent sign that must be printed as text and not taken as a format. A
// hex escape runs on over all following hex digits, so a letter from a to f must not directly
// follow one.
INSTANTIATE_TEST_SUITE_P(Table, SeatName,
                         ::testing::Values(NameCase{"Empty", ""}, NameCase{"Plain", "seat0"},
                                           NameCase{"Fifty", std::string(50, 'n')},
                                           NameCase{"Long", std::string(300, 'x')},
                                           NameCase{"Utf8", "s\xc3\xa4t \xe2\x86\x92 {d} {s} %s"}),
                         [](const auto& p) { return std::string(p.param.label); });

// The name event belongs to wl_seat from version 2 on. The server therefore sends none when the
// seat is bound, and an explicit request to send one reports false.
TEST(Seats, SeatOneNeverSendsItsName) {
  Session session(configWith({peer::seat(1, peer::CAP_POINTER, "unseen")}));
  support::StderrCapture captured;
  ASSERT_TRUE(session.start());
  EXPECT_EQ(captured.text(), bindingLine("wl_seat", 1) + POINTER_LINE);
  EXPECT_FALSE(session.server.seatName("late"));
}

TEST(Ping, IsAnsweredWithItsSerialAfterTheLine) {
  Session session;
  ASSERT_TRUE(session.start());
  support::StderrCapture captured;
  std::vector<std::uint32_t> serials;
  // Three pings are queued before the client handles any, so the answers must keep their order and
  // none may be merged.
  for (int i = 0; i < 3; ++i) {
    const auto serial = session.server.ping();
    ASSERT_TRUE(serial.has_value());
    serials.push_back(*serial);
  }
  ASSERT_TRUE(session.deliver());
  EXPECT_EQ(captured.text(), "[Wayland] Pong.\n[Wayland] Pong.\n[Wayland] Pong.\n");
  const peer::Record record = session.server.record();
  ASSERT_EQ(record.pongs.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(record.pongs[i].serial, serials[i]);
    // The serials are compared above with the values that ping() returned; this is the server's
    // own match of each pong to a ping.
    EXPECT_TRUE(record.pongs[i].matched);
  }
}

// The second base, version 3, is the stored one, yet a ping to the first must be answered on the
// first. A handler that answered through the state would give two pongs on base 1.
TEST(Ping, AReplacedBaseIsStillAnsweredOnItself) {
  Session session(configWith({peer::wmBase(5), peer::wmBase(3)}));
  ASSERT_TRUE(session.start());
  ASSERT_EQ(version(session.state.xdg_wm_base), 3u);
  const auto first = session.server.ping(0);
  const auto second = session.server.ping(1);
  // Both must hold a serial, since they are dereferenced below.
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(session.deliver());
  const peer::Record record = session.server.record();
  ASSERT_EQ(record.pongs.size(), 2u);
  EXPECT_EQ(record.pongs[0].wm_base, 0u);
  EXPECT_EQ(record.pongs[0].serial, *first);
  EXPECT_EQ(record.pongs[1].wm_base, 1u);
  EXPECT_EQ(record.pongs[1].serial, *second);
  EXPECT_TRUE(record.pongs[0].matched && record.pongs[1].matched);
}

// The seat name, ping and global_remove handlers never read their user data: without it they
// still log and answer.
TEST(RegistryHandlers, TheOnesWithoutStateIgnoreTheUserData) {
  Session session;
  ASSERT_TRUE(session.start());
  support::StderrCapture captured;
  // The seat argument is null as well, so the handler may use nothing but the name.
  wlSeatHandleName(nullptr, nullptr, "seat9");
  registry_handle_global_remove(nullptr, nullptr, 1);
  // The base must be real here, because the pong is a request sent on that object.
  xdg_wm_base_handle_ping(nullptr, session.state.xdg_wm_base, 4242);
  // The removal handler ran between the other two and left no line.
  EXPECT_EQ(captured.text(), nameLine("seat9") + "[Wayland] Pong.\n");
  // The pong has to reach the server before its record is read.
  ASSERT_TRUE(session.sync());
  const peer::Record record = session.server.record();
  ASSERT_EQ(record.pongs.size(), 1u);
  // The serial was made up by the test and not issued by a ping, so only its number is checked and
  // not whether it matched.
  EXPECT_EQ(record.pongs[0].serial, 4242u);
}

}  // namespace
