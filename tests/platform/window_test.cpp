// The window's configure exchange and close, against the scripted server.
#include <climits>
#include <string>
#include <variant>
#include <vector>

#include "main/shm.hpp"
#include "peer_session.hpp"

namespace {

// Scripted steps, in order.
struct Full {
  // Zero, negative and oversized values are allowed here; CASES uses them to show that the
  // recorded size and both resize flags stay as they were.
  std::int32_t width, height;
  // Stays empty unless a case lists states, so Full{0, 0} is enough for a configure without any.
  std::vector<std::uint32_t> states = {};
};  // toplevel + surface configure
// Leaves a usable size waiting: window_resized is set at once, but resize follows only with an
// xdg_surface.configure, from SurfaceOnly or the surface half of a later Full.
struct TopOnly {
  std::int32_t width, height;
};                      // toplevel configure only
struct SurfaceOnly {};  // bare xdg_surface.configure
struct Bounds {
  std::int32_t width, height;
};
struct Capabilities {};
struct Close {};
struct ResizeDone {};  // what the resize step does once it has made the buffer
using Step = std::variant<Full, TopOnly, SurfaceOnly, Bounds, Capabilities, Close, ResizeDone>;

// The session's state after the last step, filled in by position. For example {1024, 768, true,
// false, true} is a recorded size whose surface configure has not come yet, in a loop that is
// still running.
struct Expected {
  std::int32_t width, height;
  bool window_resized, resize, running;
};

// The log is compared with the whole of the captured stderr, so an extra line fails a case just as
// a missing or reordered one does.
struct WindowCase {
  const char* name;
  std::vector<Step> steps;
  Expected expected;
  std::string log;
};

// googletest finds this by argument-dependent lookup and prints the case's name on a failure;
// without it the struct would be dumped as raw bytes.
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

// Must match the handler's output byte for byte, the final full stop and newline included, because
// the cases join these lines and compare for equality.
std::string sizeLine(std::int32_t w, std::int32_t h) {
  return "[Wayland] xdg toplevel configure: w = " + std::to_string(w) + ", h = " + std::to_string(h) + ".\n";
}
std::string boundsLine(std::int32_t w, std::int32_t h) {
  return "[Wayland] xdg toplevel configure bounds: w = " + std::to_string(w) + ", h = " + std::to_string(h) +
         ".\n";
}
// Has to be defined before CASES: both are initialized at run time, in order of definition, and
// the table copies this string.
const std::string CAPS_LINE = "[Wayland] xdg toplevel wm capabilities.\n";

// Each row starts from a configured window with no resize pending. In RepeatedSizeResizesAgain the
// first 1024 x 768 sets both flags, ResizeDone clears them and the same size sets them again, so
// an equal size is not filtered out. In LaterZeroConfigureStillResizesARecordedSize the toplevel
// event records 320 x 240, and the surface half of Full{0, 0} turns that into a resize although it
// brings no size itself.
const WindowCase CASES[] = {
    {"ZeroByZeroKeepsTheSize", {Full{0, 0}}, {0, 0, false, false, true}, ""},
    {"ZeroWidthKeepsTheSize", {Full{0, 600}}, {0, 0, false, false, true}, ""},
    {"ZeroHeightKeepsTheSize", {Full{800, 0}}, {0, 0, false, false, true}, ""},
    {"SizeIsRecordedAndMarksAResize", {Full{1024, 768}}, {1024, 768, true, true, true}, sizeLine(1024, 768)},
    {"StatesChangeNothing",
     {Full{640, 480, {peer::STATE_MAXIMIZED, peer::STATE_ACTIVATED, peer::STATE_RESIZING}}},
     {640, 480, true, true, true},
     sizeLine(640, 480)},
    {"SizeWithoutItsSurfaceConfigureIsNoResizeYet",
     {TopOnly{1024, 768}},
     {1024, 768, true, false, true},
     sizeLine(1024, 768)},
    {"BareSurfaceConfigureWithoutASizeIsNoResize", {SurfaceOnly{}}, {0, 0, false, false, true}, ""},
    {"LaterZeroConfigureStillResizesARecordedSize",
     {TopOnly{320, 240}, Full{0, 0}},
     {320, 240, true, true, true},
     sizeLine(320, 240)},
    {"ZeroConfigureAfterTheResizeStepIsNoResize",
     {Full{320, 240}, ResizeDone{}, Full{0, 0}},
     {320, 240, false, false, true},
     sizeLine(320, 240)},
    {"RepeatedSizeResizesAgain",
     {Full{1024, 768}, ResizeDone{}, Full{1024, 768}},
     {1024, 768, true, true, true},
     sizeLine(1024, 768) + sizeLine(1024, 768)},
    {"TwoSizesInOneSequenceTheSecondWins",
     {TopOnly{400, 300}, TopOnly{500, 350}, SurfaceOnly{}},
     {500, 350, true, true, true},
     sizeLine(400, 300) + sizeLine(500, 350)},
    {"SizeDuringAPendingResizeReplacesIt",
     {Full{400, 300}, TopOnly{640, 360}},
     {640, 360, true, true, true},
     sizeLine(400, 300) + sizeLine(640, 360)},
    // Sizes no buffer can be made for are ignored like a zero: no line, no flag.
    {"NegativeWidthIsIgnored", {Full{-1, 600}}, {0, 0, false, false, true}, ""},
    {"NegativeHeightIsIgnored", {Full{800, -600}}, {0, 0, false, false, true}, ""},
    {"MostNegativeIsIgnored", {Full{INT32_MIN, INT32_MIN}}, {0, 0, false, false, true}, ""},
    {"TooLargeIsIgnored", {Full{23171, 23171}}, {0, 0, false, false, true}, ""},
    {"WidestIsIgnored", {Full{INT32_MAX, 1}}, {0, 0, false, false, true}, ""},
    {"LargestBothIsIgnored", {Full{INT32_MAX, INT32_MAX}}, {0, 0, false, false, true}, ""},
    {"IgnoredSizeKeepsTheEarlierOne",
     {Full{640, 480}, ResizeDone{}, Full{-640, 480}},
     {640, 480, false, false, true},
     sizeLine(640, 480)},
    {"LargestSquareIsTaken", {Full{23170, 23170}}, {23170, 23170, true, true, true}, sizeLine(23170, 23170)},
    {"LargestRowIsTaken", {Full{536870911, 1}}, {536870911, 1, true, true, true}, sizeLine(536870911, 1)},
    {"BoundsAreOnlyLogged", {Bounds{1920, 1080}}, {0, 0, false, false, true}, boundsLine(1920, 1080)},
    {"ZeroBoundsAreLogged", {Bounds{0, 0}}, {0, 0, false, false, true}, boundsLine(0, 0)},
    {"BoundsDoNotLimitTheSize",
     {Bounds{300, 200}, Full{1024, 768}},
     {1024, 768, true, true, true},
     boundsLine(300, 200) + sizeLine(1024, 768)},
    {"CapabilitiesAreOnlyLogged", {Capabilities{}}, {0, 0, false, false, true}, CAPS_LINE},
    {"CloseStopsTheLoop", {Close{}}, {0, 0, false, false, false}, "Close.\n"},
    {"SecondCloseOnlyLogs", {Close{}, Close{}}, {0, 0, false, false, false}, "Close.\nClose.\n"},
    {"ConfigureAfterCloseIsStillHandled",
     {Close{}, Full{200, 100}},
     {200, 100, true, true, false},
     "Close.\n" + sizeLine(200, 100)},
};

class Configures : public ::testing::TestWithParam<WindowCase> {};

// Plays one row's steps through the scripted server, then checks the session's state, the log and
// the acknowledgements.
TEST_P(Configures, LeaveTheExpectedState) {
  const WindowCase& c = GetParam();
  Session session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  ASSERT_TRUE(session.state.configured) << "the initial configure";
  // A resize left over from start-up would make the rows that expect no resize fail for the wrong
  // reason.
  ASSERT_FALSE(session.state.resize);
  session.state.running = true;  // as start-up leaves it
  // Starts only after makeWindow(), so nothing logged for the initial configure gets into the text
  // compared with the row's log.
  support::StderrCapture captured;
  for (const Step& step : c.steps) {
    // The branches need if constexpr, since a plain if would not compile for steps without a width
    // or height. A new step type needs its own branch; without one it compiles and does nothing.
    std::visit(
        [&](const auto& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, Full>) {
            ASSERT_TRUE(session.server.configure(s.width, s.height, s.states));
          }
          if constexpr (std::is_same_v<S, TopOnly>) {
            ASSERT_TRUE(session.server.toplevelConfigure(s.width, s.height));
          }
          if constexpr (std::is_same_v<S, SurfaceOnly>) {
            ASSERT_TRUE(session.server.surfaceConfigure());
          }
          if constexpr (std::is_same_v<S, Bounds>) {
            ASSERT_TRUE(session.server.configureBounds(s.width, s.height));
          }
          if constexpr (std::is_same_v<S, Capabilities>) {
            ASSERT_TRUE(session.server.wmCapabilities({1, 2, 3, 4}));
          }
          if constexpr (std::is_same_v<S, Close>) {
            ASSERT_TRUE(session.server.close());
          }
          if constexpr (std::is_same_v<S, ResizeDone>) {
            // Handles the events sent so far before the flags are cleared. Otherwise an earlier
            // configure could be handled afterwards and set them again, and
            // ZeroConfigureAfterTheResizeStepIsNoResize would see a stale resize.
            ASSERT_TRUE(session.roundtrip());
            session.state.resize = false;
            session.state.window_resized = false;
          }
        },
        step);
    // A failed ASSERT inside the lambda returns from the lambda alone, so the test has to be left
    // here.
    if (HasFatalFailure()) return;
  }
  // Steps such as Full only make the server send; the state is compared after the client has had
  // the events delivered.
  ASSERT_TRUE(session.deliver());

  EXPECT_EQ(session.state.window_width, c.expected.width);
  EXPECT_EQ(session.state.window_height, c.expected.height);
  EXPECT_EQ(session.state.window_resized, c.expected.window_resized);
  EXPECT_EQ(session.state.resize, c.expected.resize);
  EXPECT_EQ(session.state.running, c.expected.running);
  EXPECT_TRUE(session.state.configured);
  EXPECT_EQ(captured.text(), c.log);

  // Every xdg_surface.configure is acknowledged with its own serial, in order, on its surface.
  const peer::Record record = session.server.record();
  std::vector<std::uint32_t> sent;
  // Entries without a serial are passed over, as there is nothing in them to acknowledge.
  for (const peer::Configure& configure : record.configures)
    if (configure.serial) sent.push_back(*configure.serial);
  std::vector<std::uint32_t> acked;
  for (const peer::Ack& ack : record.acks) {
    acked.push_back(ack.serial);
    // The session made a single window, so its surface has index 0.
    EXPECT_EQ(ack.xdg_surface, 0u);
    EXPECT_TRUE(ack.matched);
  }
  // Comparing the lists whole catches a missing, doubled or reordered acknowledgement. The initial
  // configure's serial belongs to both.
  EXPECT_EQ(acked, sent);
  EXPECT_EQ(record.errors.size(), 0u);
}

// The row's name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, Configures, ::testing::ValuesIn(CASES),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(Configure, IsAcknowledgedOnTheSurfaceThatReceivedIt) {
  Session session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  struct xdg_surface* first = session.xdg_surface;
  // From here session.xdg_surface is the second window's, so a handler that acknowledged on the
  // session's current surface instead of the one it was called with would be caught below.
  ASSERT_TRUE(session.makeWindow());  // a second window: the server's latest
  ASSERT_NE(session.xdg_surface, first);
  // The last argument picks the surface by index: 0 is the first window, not the latest.
  const auto serial = session.server.configure(300, 200, {}, 0);
  ASSERT_TRUE(serial.has_value());
  ASSERT_TRUE(session.deliver());
  const peer::Record record = session.server.record();
  ASSERT_EQ(record.acks.size(), 3u);  // two initial configures and this one
  EXPECT_EQ(record.acks.back().serial, *serial);
  EXPECT_EQ(record.acks.back().xdg_surface, 0u);
  EXPECT_TRUE(record.acks.back().matched);
}

// The acknowledgement goes out before the commit that follows the configure, so a buffer of the
// new size is never committed unacknowledged.
TEST(Configure, AckPrecedesTheNextCommit) {
  Session session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  ASSERT_TRUE(session.server.configure(640, 480));
  // Lets the client handle the configure, and so send its acknowledgement, before the commit below
  // is issued; without it the commit could go out first.
  ASSERT_TRUE(session.roundtrip());
  wl_surface_commit(session.surface);
  ASSERT_TRUE(session.sync());
  const peer::Record record = session.server.record();
  // With at least two of each, the last entries are not those of the window's creation, and
  // comparing their seq compares the new acknowledgement with the new commit.
  ASSERT_GE(record.acks.size(), 2u);
  ASSERT_GE(record.commits.size(), 2u);
  EXPECT_LT(record.acks.back().seq, record.commits.back().seq);
}

// Before any sized configure the first xdg_surface.configure sets only `configured`.
TEST(Configure, FirstSurfaceConfigureSetsOnlyConfigured) {
  peer::Config config;
  config.initial_configure = peer::InitialConfigure::None;
  Session session(std::move(config));
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  EXPECT_FALSE(session.state.configured);
  ASSERT_TRUE(session.server.surfaceConfigure());
  ASSERT_TRUE(session.deliver());
  EXPECT_TRUE(session.state.configured);
  EXPECT_FALSE(session.state.resize);
  EXPECT_FALSE(session.state.window_resized);
}

// Unlike the table's sessions, this one gets a usable size in its very first configure, so a
// resize is already pending when makeWindow() returns.
TEST(Configure, InitialSizeIsRecordedDuringStartUp) {
  peer::Config config;
  config.initial_width = 1280;
  config.initial_height = 720;
  config.initial_bounds = std::pair{2560, 1440};
  config.initial_wm_capabilities = std::vector<std::uint32_t>{1, 3};
  Session session(std::move(config));
  ASSERT_TRUE(session.start());
  // Placed before makeWindow(), because the lines wanted here are written during that call: bounds
  // first, then capabilities, then the size.
  support::StderrCapture captured;
  ASSERT_TRUE(session.makeWindow());
  EXPECT_EQ(captured.text(), boundsLine(2560, 1440) + CAPS_LINE + sizeLine(1280, 720));
  EXPECT_TRUE(session.state.configured);
  EXPECT_TRUE(session.state.resize);
  EXPECT_EQ(session.state.window_width, 1280);
}

// The newer toplevel events exist only from their versions on; older objects never get them.
TEST(Configure, OlderBasesGetNoBoundsOrCapabilities) {
  for (const std::uint32_t v : {1u, 3u, 4u}) {
    // Fixes the wm_base version the server offers; the toplevel takes its version from it.
    Session session(configWith({peer::compositor(4), peer::wmBase(v)}));
    ASSERT_TRUE(session.start());
    ASSERT_TRUE(session.makeWindow());
    // The result tells whether the event could be sent: configure_bounds came with version 4, so
    // it is false for 1 and 3.
    EXPECT_EQ(session.server.configureBounds(10, 10), v >= 4) << "version " << v;
    // wm_capabilities came with version 5, above all three versions tried.
    EXPECT_FALSE(session.server.wmCapabilities({1})) << "version " << v;
    ASSERT_TRUE(session.deliver());
    EXPECT_TRUE(session.state.configured);
  }
}

// The limits agree with width * height * 4 having to fit in an int32_t: 23170 squared times 4 is
// 2147395600, which fits, while 23171 squared times 4 is 2147580964, above 2147483647. For one
// row, 536870911 * 4 is 2147483644 and one pixel more gives 2147483648.
TEST(WindowSize, UsableSizes) {
  struct Case {
    std::int32_t w, h;
    bool usable;
  };
  // The INT32_MAX square matters for the arithmetic: times 4 it exceeds even a signed 64-bit
  // integer, so a plain product in int64_t would overflow.
  for (const Case& c :
       {Case{1, 1, true}, Case{800, 600, true}, Case{0, 600, false}, Case{-1, 1, false}, Case{1, -1, false},
        Case{23170, 23170, true}, Case{23171, 23171, false}, Case{536870911, 1, true},
        Case{536870912, 1, false}, Case{1, 536870911, true}, Case{INT32_MAX, INT32_MAX, false}})
    EXPECT_EQ(windowSizeUsable(c.w, c.h), c.usable) << c.w << " x " << c.h;
}

// The bounds and capabilities handlers never read their user data.
TEST(WindowHandlers, LoggingOnesIgnoreTheUserData) {
  support::StderrCapture captured;
  // Called directly, without a session. The negative numbers must be printed unchanged, as bounds
  // are not checked like sizes, and the null array below shows that the capabilities are not read.
  xdg_toplevel_handle_configure_bounds(nullptr, nullptr, -1, INT32_MIN);
  xdg_toplevel_handle_wm_capabilities(nullptr, nullptr, nullptr);
  EXPECT_EQ(captured.text(), boundsLine(-1, INT32_MIN) + CAPS_LINE);
}

}  // namespace
