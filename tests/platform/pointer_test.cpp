// Pointer frames from the scripted server through the real client library into AppInput.
#include <bit>
#include <climits>
#include <string>
#include <tuple>
#include <vector>

#include "peer_session.hpp"

namespace peer {
// GoogleTest finds PrintTo by argument-dependent lookup, so this overload has to sit in the
// namespace of Delivery. In the file's unnamed namespace it would not be found, and a failure
// would not show the readable name.
void PrintTo(Delivery delivery, std::ostream* os) {
  *os << (delivery == Delivery::Interleaved ? "Interleaved" : "Grouped");
}
}  // namespace peer

namespace {

using namespace peer::ev;
using peer::fixedFromInt;
using Frames = std::vector<std::vector<peer::PointerEvent>>;

// The values the game should read after the last frame. They are compared exactly: positions and
// scroll are wire numbers divided by 256, and a double holds such fractions without rounding.
struct Input {
  bool present;
  bool left_down;
  double x;
  double y;
  double scroll;
};

// One row of the table. An empty outer list sends nothing at all, while an empty inner list still
// sends a bare frame event, and the two cases expect different things of scroll.
struct PointerCase {
  const char* name;
  Frames frames;  // each is closed by a frame event
  Input expected;
  std::string log;
};

// Takes the numbers as text, not as doubles, so that the rows also fix how the client prints them:
// "0" without a decimal point, "-0.5", and "0.00390625" in full.
std::string axisLine(const char* x, const char* y) {
  return std::string("[Wayland] Pointer frame axis: x = ") + x + ", y = " + y + "\n";
}

// Raw axis and motion values are in 1/256 steps: -128 and 64 become -0.5 and 0.25, and INT32_MIN
// becomes -8388608. Within a frame the order of events is lost except for overwriting: a later
// motion, enter, button or axis value replaces the earlier one, and a leave wins wherever it
// stands. So a left press followed by a right press in one frame leaves the left button up. Across
// frames position and button persist, but scroll falls back to 0 when a frame has no axis event.
const PointerCase CASES[] = {
    // Before any frame: the flags at their declared defaults, the positions and scroll at 0.0.
    {"NoFrameLeavesTheInputAsItStarts", {}, {false, false, 0, 0, 0}, ""},
    {"EnterAloneShowsThePointerButDoesNotMoveIt",
     {{Enter{fixedFromInt(10), fixedFromInt(20)}}},
     {true, false, 0, 0, 0},
     ""},
    {"EnterThenMotionTakesTheMotion",
     {{Enter{fixedFromInt(10), fixedFromInt(20)}, Motion{fixedFromInt(30), fixedFromInt(40)}}},
     {true, false, 30, 40, 0},
     ""},
    {"MotionThenEnterTakesTheEnter",
     {{Motion{fixedFromInt(30), fixedFromInt(40)}, Enter{fixedFromInt(10), fixedFromInt(20)}}},
     {true, false, 10, 20, 0},
     ""},
    {"EnterInALaterFrameKeepsTheLastMotion",
     {{Motion{fixedFromInt(5), fixedFromInt(6)}}, {Leave{}}, {Enter{fixedFromInt(50), fixedFromInt(60)}}},
     {true, false, 5, 6, 0},
     ""},
    {"LeaveAfterEnterInOneFrameWins", {{Enter{}, Leave{}}}, {false, false, 0, 0, 0}, ""},
    {"LeaveBeforeEnterInOneFrameWins", {{Enter{}}, {Leave{}, Enter{}}}, {false, false, 0, 0, 0}, ""},
    {"LeaveWhileHeldKeepsTheButtonDown",
     {{Enter{}, Button{peer::BUTTON_LEFT, peer::PRESSED}}, {Leave{}}},
     {false, true, 0, 0, 0},
     ""},
    {"LeftPress", {{Button{peer::BUTTON_LEFT, peer::PRESSED}}}, {false, true, 0, 0, 0}, ""},
    {"LeftPressThenReleaseInTwoFrames",
     {{Button{peer::BUTTON_LEFT, peer::PRESSED}}, {Button{peer::BUTTON_LEFT, peer::RELEASED}}},
     {false, false, 0, 0, 0},
     ""},
    {"OtherButtonsLeaveTheLeftButtonAlone",
     {{Button{peer::BUTTON_LEFT, peer::PRESSED}},
      {Button{peer::BUTTON_RIGHT, peer::PRESSED}},
      {Button{peer::BUTTON_RIGHT, peer::RELEASED}},
      {Button{peer::BUTTON_MIDDLE, peer::RELEASED}}},
     {false, true, 0, 0, 0},
     ""},
    {"OtherButtonAloneDoesNotPress", {{Button{peer::BUTTON_RIGHT, peer::PRESSED}}}, {false, false, 0, 0, 0}, ""},
    {"OnlyTheLastButtonEventOfAFrameCounts",
     {{Button{peer::BUTTON_LEFT, peer::PRESSED}, Button{peer::BUTTON_RIGHT, peer::PRESSED}}},
     {false, false, 0, 0, 0},
     ""},
    {"ReleaseHiddenBehindAnotherButtonKeepsTheButtonDown",
     {{Button{peer::BUTTON_LEFT, peer::PRESSED}},
      {Button{peer::BUTTON_LEFT, peer::RELEASED}, Button{peer::BUTTON_MIDDLE, peer::PRESSED}}},
     {false, true, 0, 0, 0},
     ""},
    {"UnknownButtonStateChangesNothing",
     {{Button{peer::BUTTON_LEFT, peer::PRESSED}}, {Button{peer::BUTTON_LEFT, 2}}},
     {false, true, 0, 0, 0},
     ""},
    {"VerticalAxis", {{Axis{peer::AXIS_VERTICAL, 512}}}, {false, false, 0, 0, 2}, axisLine("0", "2")},
    {"HorizontalAxisLeavesScrollAtZero",
     {{Axis{peer::AXIS_HORIZONTAL, 512}}},
     {false, false, 0, 0, 0},
     axisLine("2", "0")},
    {"BothAxesInOneFrame",
     {{Axis{peer::AXIS_HORIZONTAL, -128}, Axis{peer::AXIS_VERTICAL, 64}}},
     {false, false, 0, 0, 0.25},
     axisLine("-0.5", "0.25")},
    {"SecondVerticalAxisReplacesTheFirst",
     {{Axis{peer::AXIS_VERTICAL, 256}, Axis{peer::AXIS_VERTICAL, -768}}},
     {false, false, 0, 0, -3},
     axisLine("0", "-3")},
    {"FrameWithoutAxisResetsScroll",
     {{Axis{peer::AXIS_VERTICAL, 512}}, {Motion{fixedFromInt(1), fixedFromInt(1)}}},
     {false, false, 1, 1, 0},
     axisLine("0", "2")},
    {"UnknownAxisStoresNoValue", {{Axis{2, 512}}}, {false, false, 0, 0, 0}, axisLine("0", "0")},
    {"FractionalAxis",
     {{Axis{peer::AXIS_VERTICAL, 1}}},
     {false, false, 0, 0, 0.00390625},
     axisLine("0", "0.00390625")},
    {"AxisCompanionsDoNothing",
     {{AxisSource{peer::SOURCE_WHEEL}, AxisDiscrete{peer::AXIS_VERTICAL, 1},
       AxisValue120{peer::AXIS_VERTICAL, 120}, Axis{peer::AXIS_VERTICAL, 2560}, AxisStop{peer::AXIS_VERTICAL}}},
     {false, false, 0, 0, 10},
     axisLine("0", "10")},
    {"AxisStopAloneIsNoAxis",
     {{AxisSource{peer::SOURCE_FINGER}, AxisStop{peer::AXIS_VERTICAL}}},
     {false, false, 0, 0, 0},
     ""},
    {"EmptyFrameChangesOnlyScroll",
     {{Enter{}, Motion{fixedFromInt(7), fixedFromInt(8)}, Button{peer::BUTTON_LEFT, peer::PRESSED},
       Axis{peer::AXIS_VERTICAL, 512}},
      {}},
     {true, true, 7, 8, 0},
     axisLine("0", "2")},
    {"NegativePositionsAreNotClamped", {{Motion{-256, -1}}}, {false, false, -1.0, -0.00390625, 0}, ""},
    {"ExtremePositions", {{Motion{INT32_MIN, INT32_MAX}}}, {false, false, -8388608.0, 8388607.99609375, 0}, ""},
    {"DragAcrossTheWindowEdge",
     {{Enter{fixedFromInt(100), fixedFromInt(100)}, Motion{fixedFromInt(100), fixedFromInt(100)}},
      {Button{peer::BUTTON_LEFT, peer::PRESSED}},
      {Motion{fixedFromInt(900), fixedFromInt(-40)}},
      {Leave{}},
      {Button{peer::BUTTON_LEFT, peer::RELEASED}}},
     {false, false, 900, -40, 0},
     ""},
};

// Without this overload GoogleTest would print the parameter as raw bytes in a failure message.
void PrintTo(const PointerCase& c, std::ostream* os) { *os << c.name; }

class PointerFrames : public ::testing::TestWithParam<PointerCase> {};

// Each row gets a Session of its own, so no button, position or gathered flag passes from one row
// to the next.
TEST_P(PointerFrames, LeaveTheExpectedInput) {
  const PointerCase& c = GetParam();
  Session session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());  // enter and leave name a surface
  // The capture starts after the session and window are up, because binding the globals logs lines
  // too and these would spoil the exact comparison with the row's log.
  support::StderrCapture captured;
  // pointerFrame appends the frame event itself and returns how many pointers it sent to. Anything
  // but 1 would mean that the row tests nothing or tests doubled input.
  for (const auto& frame : c.frames) ASSERT_EQ(session.server.pointerFrame(frame), 1u);
  // The events must be dispatched by the client before its state and log are read below.
  ASSERT_TRUE(session.roundtrip());

  const auto& input = session.state.app_input;
  EXPECT_EQ(input.mouse_present, c.expected.present);
  EXPECT_EQ(input.mouse_left_down, c.expected.left_down);
  EXPECT_EQ(input.mouse_x, c.expected.x);
  EXPECT_EQ(input.mouse_y, c.expected.y);
  EXPECT_EQ(input.scroll_y, c.expected.scroll);
  // The whole text is compared, so rows with an empty log also prove that enter, leave, motion and
  // button frames write nothing.
  EXPECT_EQ(captured.text(), c.log);
}

// The case names become test names, so they have to be unique and made of letters, digits and
// underscores only.
INSTANTIATE_TEST_SUITE_P(Table, PointerFrames, ::testing::ValuesIn(CASES),
                         [](const auto& p) { return std::string(p.param.name); });

// Reads the whole mask as one number, so a stray value in an unused bit shows up, which a check of
// the named flags would miss. bit_cast compiles only while the mask is trivially copyable and
// exactly 16 bits wide.
std::uint16_t maskBits(const WlPointerEventMask& mask) { return std::bit_cast<std::uint16_t>(mask); }

// The accumulator between events and their frame: only the flags of events that arrived, the last
// values stored raw, and all zero again once the frame is handled.
TEST(PointerAccumulator, GathersUntilTheFrameAndIsEmptiedByIt) {
  Session session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  EXPECT_EQ(maskBits(session.state.pointer_event.mask), 0);

  // pointerEvents adds no closing frame, unlike pointerFrame, so everything stays in the
  // accumulator. The times 11, 22 and 33 tell which event wrote last, and the Enter at -5, 7 must
  // be overwritten by the Motion.
  ASSERT_EQ(
      session.server.pointerEvents(
          {Enter{-5, 7}, Motion{.x = 300, .y = 400, .time = 11}, Button{peer::BUTTON_RIGHT, peer::PRESSED, 22},
           Axis{peer::AXIS_VERTICAL, 64, 33}, AxisSource{}, AxisStop{}, AxisDiscrete{}, AxisValue120{}}),
      1u);
  ASSERT_TRUE(session.roundtrip());
  const WlPointerEvent& event = session.state.pointer_event;
  // The number depends on the order of the mask's bit-fields: the bits worth 1, 4, 8 and 16 are
  // set and the one worth 2 is clear. Moving a field or putting a new one between them changes it.
  EXPECT_EQ(maskBits(event.mask), 0b11101) << "enter, motion, button and axis; no leave, no companion flags";
  // Positions stay in wire units until the frame: 300 here, and 300 / 256 = 1.171875 in the game's
  // input afterwards.
  EXPECT_EQ(event.surface_x, 300);
  EXPECT_EQ(event.surface_y, 400);
  EXPECT_EQ(event.time, 33u);
  // The test gives no serial of its own, so it can only ask that some serial was stored.
  EXPECT_NE(event.serial, 0u);
  EXPECT_EQ(event.button, peer::BUTTON_RIGHT);
  EXPECT_EQ(event.state, peer::PRESSED);
  // Unlike the positions, the axis value is already converted when it is gathered: 64 / 256 =
  // 0.25.
  EXPECT_EQ(event.axis_y, 0.25);
  EXPECT_EQ(event.axis_x, 0.0);
  // Nothing reaches the game before the frame.
  EXPECT_FALSE(session.state.app_input.mouse_present);
  EXPECT_EQ(session.state.app_input.mouse_x, 0.0);

  {
    support::StderrCapture captured;
    // The frame event goes out by itself, so whatever is applied now can only come from what was
    // gathered before.
    ASSERT_EQ(session.server.pointerEvents({Frame{}}), 1u);
    ASSERT_TRUE(session.roundtrip());
    EXPECT_EQ(captured.text(), axisLine("0", "0.25"));
  }
  // This names the same object as event above; the reference is taken again only to make the
  // checks read as the state after the frame.
  const WlPointerEvent& reset = session.state.pointer_event;
  EXPECT_EQ(maskBits(reset.mask), 0) << "no flag and no spare bit may survive the frame";
  EXPECT_EQ(reset.time, 0u);
  EXPECT_EQ(reset.serial, 0u);
  EXPECT_EQ(reset.button, 0u);
  EXPECT_EQ(reset.state, 0u);
  EXPECT_EQ(reset.axis_x, 0.0);
  EXPECT_EQ(reset.axis_y, 0.0);
  EXPECT_EQ(reset.surface_x, 0);
  EXPECT_EQ(reset.surface_y, 0);
  EXPECT_TRUE(session.state.app_input.mouse_present);
  // The motion's 300 arrives, not the enter's -5, and the division by 256 is exact, so plain
  // equality is right.
  EXPECT_EQ(session.state.app_input.mouse_x, 300 / 256.0);
}

// A pointer of a seat below version 5 never gets frame events: its events gather, nothing
// reaches the game, and nothing is logged.
TEST(PointerAccumulator, SeatBelowFiveNeverUpdatesTheGame) {
  Session session(configWith({peer::compositor(4), peer::shm(1), peer::seat(4), peer::wmBase(5)}));
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  support::StderrCapture captured;
  // The same call as for newer seats, but here no frame event follows the four events, because
  // that event came with version 5.
  ASSERT_EQ(session.server.pointerFrame(
                {Enter{}, Motion{512, 512}, Button{peer::BUTTON_LEFT, peer::PRESSED}, Axis{0, 512}}),
            1u);
  ASSERT_TRUE(session.roundtrip());
  // The set flags prove that the events did reach the client. Without this, the zeros below would
  // also hold if nothing had arrived.
  EXPECT_TRUE(session.state.pointer_event.mask.MOTION);
  EXPECT_TRUE(session.state.pointer_event.mask.BUTTON);
  const auto& input = session.state.app_input;
  EXPECT_FALSE(input.mouse_present);
  EXPECT_FALSE(input.mouse_left_down);
  EXPECT_EQ(input.mouse_x, 0.0);
  EXPECT_EQ(input.scroll_y, 0.0);
  EXPECT_EQ(captured.text(), "");
}

// Capabilities 3 then 7 give the client two pointer objects that deliver the same events into
// the one accumulator; what the game reads stays right whichever way the compositor orders them.
class TwoPointers : public ::testing::TestWithParam<peer::Delivery> {};

TEST_P(TwoPointers, KeepTheGameInputRight) {
  peer::Config config = configWith({peer::compositor(4), peer::shm(1), peer::seat(7), peer::wmBase(5)});
  // Index 2 is the seat in the list above. It must stay silent when bound, or its own capabilities
  // report would add another pointer and the count of two would be wrong.
  config.globals[2].announce_on_bind = false;
  Session session(std::move(config));
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  // The bits are 1 for pointer, 2 for keyboard and 4 for touch, so both 3 and 7 carry the pointer
  // bit and each makes a pointer.
  ASSERT_TRUE(session.server.seatCapabilities(3));
  ASSERT_TRUE(session.deliver());
  ASSERT_TRUE(session.server.seatCapabilities(7));
  ASSERT_TRUE(session.deliver());
  ASSERT_EQ(session.server.record().livePointers(), 2u);

  const peer::Delivery delivery = GetParam();
  // If both pointers' events come before both frame events, the first frame applies and empties
  // the accumulator and the second finds it empty, which must leave position and button alone. If
  // each pointer gets its whole frame in turn, the same values are simply applied twice.
  ASSERT_EQ(
      session.server.pointerFrame(
          {Enter{fixedFromInt(3), fixedFromInt(4)}, Motion{fixedFromInt(12), fixedFromInt(34)}}, delivery),
      2u);
  // Button and motion go in separate frames, so the press has to survive a frame that has no
  // button event and the doubled frames around it.
  ASSERT_EQ(session.server.pointerFrame({Button{peer::BUTTON_LEFT, peer::PRESSED}}, delivery), 2u);
  ASSERT_EQ(session.server.pointerFrame({Motion{fixedFromInt(56), fixedFromInt(78)}}, delivery), 2u);
  ASSERT_TRUE(session.roundtrip());
  EXPECT_TRUE(session.state.app_input.mouse_present);
  EXPECT_TRUE(session.state.app_input.mouse_left_down);
  EXPECT_EQ(session.state.app_input.mouse_x, 56.0);
  EXPECT_EQ(session.state.app_input.mouse_y, 78.0);

  // Release and leave share a frame and both must take effect, while the last position, 56, is
  // kept.
  ASSERT_EQ(session.server.pointerFrame({Button{peer::BUTTON_LEFT, peer::RELEASED}, Leave{}}, delivery), 2u);
  ASSERT_TRUE(session.roundtrip());
  EXPECT_FALSE(session.state.app_input.mouse_present);
  EXPECT_FALSE(session.state.app_input.mouse_left_down);
  EXPECT_EQ(session.state.app_input.mouse_x, 56.0);
}

// Runs the test once for each order of delivery, under a readable name instead of an index.
INSTANTIATE_TEST_SUITE_P(Deliveries, TwoPointers,
                         ::testing::Values(peer::Delivery::Interleaved, peer::Delivery::Grouped),
                         [](const auto& p) {
                           return std::string(p.param == peer::Delivery::Interleaved ? "Interleaved"
                                                                                     : "Grouped");
                         });

// The five idle handlers read none of their arguments and change nothing: called between the
// events of a frame and its frame event, with the state record or with no user data at all, they
// leave what was gathered and the game's input as they were. A library that describes wl_pointer
// only to version 8 has no slot for the relative-direction event, so that handler is called directly.
TEST(PointerHandlers, TheIdleOnesLeaveTheFrameAlone) {
  Session session;
  ASSERT_TRUE(session.start());
  ASSERT_TRUE(session.makeWindow());
  support::StderrCapture captured;
  // Every kind of gathered value is made nonzero or set first, so that a handler that cleared or
  // overwrote one would be noticed.
  ASSERT_EQ(session.server.pointerEvents({Enter{}, Motion{fixedFromInt(7), fixedFromInt(8)},
                                          Button{peer::BUTTON_LEFT, peer::PRESSED}, Axis{peer::AXIS_VERTICAL, 512}}),
            1u);
  ASSERT_TRUE(session.roundtrip());
  // Captures by reference, so each call reads the live state, but returns a tuple of copies. That
  // makes before a true snapshot which later changes cannot touch.
  const auto gathered = [&] {
    const WlPointerEvent& e = session.state.pointer_event;
    const auto& input = session.state.app_input;
    return std::tuple(maskBits(e.mask), e.time, e.serial, e.button, e.state, e.axis_x, e.axis_y, e.surface_x,
                      e.surface_y, input.mouse_present, input.mouse_left_down, input.mouse_x, input.mouse_y,
                      input.scroll_y);
  };
  const auto before = gathered();
  // The null round would crash a handler that reads its user data; the round with the real state
  // would expose one that writes to it.
  for (void* data : {static_cast<void*>(nullptr), static_cast<void*>(&session.state)}) {
    SCOPED_TRACE(data == nullptr ? "without user data" : "with the state record");
    // Called through the program's own listener table, so the test also covers which handler sits
    // in each slot. The pointer argument is null as well, and the handlers must not use it.
    wl_pointer_listener.axis_source(data, nullptr, peer::SOURCE_WHEEL);
    wl_pointer_listener.axis_stop(data, nullptr, 1, peer::AXIS_VERTICAL);
    wl_pointer_listener.axis_discrete(data, nullptr, peer::AXIS_VERTICAL, 1);
    wl_pointer_listener.axis_value120(data, nullptr, peer::AXIS_VERTICAL, 120);
    wlPointerHandleAxisRelativeDirection(data, nullptr, peer::AXIS_VERTICAL, 1);
    EXPECT_EQ(gathered(), before);
  }

  // The frame arrives after all the idle calls and must still apply the events gathered before
  // them, in full.
  ASSERT_EQ(session.server.pointerEvents({Frame{}}), 1u);
  ASSERT_TRUE(session.roundtrip());
  const auto& input = session.state.app_input;
  EXPECT_TRUE(input.mouse_present);
  EXPECT_TRUE(input.mouse_left_down);
  EXPECT_EQ(input.mouse_x, 7.0);
  EXPECT_EQ(input.mouse_y, 8.0);
  EXPECT_EQ(input.scroll_y, 2.0);
  // A single axis line for the whole test shows that the idle handlers log nothing either.
  EXPECT_EQ(captured.text(), axisLine("0", "2"));
}

}  // namespace
