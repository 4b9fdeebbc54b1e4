/*
 * Checks that root::fillRect and root::fillSquare write exactly the clipped rectangle and leave
 * every other pixel alone. Most tests fill a GuardedCanvas whose pixels start as UNTOUCHED, then
 * hand it with the expected region to expectOnlyRegionWritten, which looks at the guards and at
 * each pixel. The remaining tests cover byte order and buffers whose span is short, misaligned or
 * empty. Those build the descriptor by hand, because GuardedCanvas can only describe a span that
 * matches its size.
 */
#include "root/fill.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "canvas.hpp"

namespace {

using quenby_test::GuardedCanvas;
using quenby_test::UNTOUCHED;

constexpr std::int32_t INT_MAX32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t INT_MIN32 = std::numeric_limits<std::int32_t>::min();
constexpr std::uint32_t COLOR = 0xFF000000;

// The tables fill this by position: buffer size, rectangle, then the expected region as half-open
// ranges. The region is written out by hand instead of computed, so a clipping mistake cannot be
// repeated in the expectation.
struct RectCase {
  const char* name;
  std::int32_t buffer_width, buffer_height;
  std::int32_t x, y, width, height;
  // The pixels that must be written, as columns [first_column, end_column) of rows
  // [first_row, end_row); an empty range means nothing is written.
  std::int64_t first_column, end_column, first_row, end_row;
  // The descriptor's stride when it is not the buffer's width * 4; fillRect must not read it.
  std::optional<std::int32_t> stride = std::nullopt;
};

// Lets GoogleTest print a case by its name instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const RectCase& c) { return out << c.name; }

class FillRectTest : public testing::TestWithParam<RectCase> {};

void expectOnlyRegionWritten(const GuardedCanvas& canvas, const RectCase& c, std::uint32_t color) {
  // Checked first, and ASSERT leaves this function at once, so a write outside the buffer is
  // reported without a list of pixels. For a canvas without pixels this is the whole test, as the
  // loops below do not run.
  ASSERT_TRUE(canvas.guardsIntact());
  std::size_t wrong = 0;
  for (std::int32_t r = 0; r < canvas.height(); ++r) {
    for (std::int32_t col = 0; col < canvas.width(); ++col) {
      const bool inside = col >= c.first_column && col < c.end_column && r >= c.first_row && r < c.end_row;
      const std::uint32_t want = inside ? color : UNTOUCHED;
      // The count goes up for every wrong pixel, but details are printed for the first five, which
      // keeps a badly wrong frame readable.
      if (canvas.at(col, r) != want && ++wrong <= 5)
        ADD_FAILURE() << "pixel (" << col << ", " << r << ") is 0x" << std::hex << canvas.at(col, r)
                      << ", want 0x" << want;
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST_P(FillRectTest, WritesExactlyTheClippedRectangle) {
  const RectCase& c = GetParam();
  // Changes the stride in the descriptor alone; the pixels stay packed by width. The returned
  // descriptor points into the canvas, which therefore has to outlive the call.
  const auto described = [&](GuardedCanvas& canvas) {
    platform::OffscreenBuffer buffer = canvas.buffer();
    if (c.stride) buffer.stride = *c.stride;
    return buffer;
  };
  GuardedCanvas canvas(c.buffer_width, c.buffer_height);
  root::fillRect(described(canvas), c.x, c.y, c.width, c.height, COLOR);
  expectOnlyRegionWritten(canvas, c, COLOR);

  // Equal sides make the same expectation valid for fillSquare, including equal negative sides. A
  // fresh canvas is needed, since the pixels fillRect has written would hide any that fillSquare
  // misses.
  if (c.width == c.height) {
    SCOPED_TRACE("fillSquare");
    GuardedCanvas square(c.buffer_width, c.buffer_height);
    root::fillSquare(described(square), c.x, c.y, c.width, COLOR);
    expectOnlyRegionWritten(square, c, COLOR);
  }
}

// In LeftEdge, x = -4 and width 30 end at column 26. In RightEdgeDoesNotWrap, columns 8 to 12 of a
// 10-pixel row must stop at 10, or the surplus would land at the start of the next row. The
// INT_MAX32 and INT_MIN32 cases place an edge where 32-bit sums can overflow: 1 + INT_MAX32 does
// not fit, while INT_MIN32 + INT_MAX32 is -1, left of the buffer. The case names become test
// names, so they must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Clipping, FillRectTest,
    testing::Values(
        RectCase{"WholeBuffer", 800, 600, 0, 0, 800, 600, 0, 800, 0, 600},
        RectCase{"Inside", 800, 600, 100, 200, 30, 30, 100, 130, 200, 230},
        RectCase{"ZeroWidth", 800, 600, 10, 10, 0, 30, 0, 0, 0, 0},
        RectCase{"ZeroHeight", 800, 600, 10, 10, 30, 0, 0, 0, 0, 0},
        RectCase{"NegativeWidth", 800, 600, 100, 10, -30, 30, 0, 0, 0, 0},
        RectCase{"NegativeHeight", 800, 600, 10, 100, 30, -30, 0, 0, 0, 0},
        RectCase{"LeftEdge", 800, 600, -4, 10, 30, 30, 0, 26, 10, 40},
        RectCase{"BottomRightCorner", 800, 600, 790, 595, 30, 30, 790, 800, 595, 600},
        RectCase{"RightOfBuffer", 800, 600, 800, 0, 30, 30, 0, 0, 0, 0},
        RectCase{"LastColumnIsMinusOne", 800, 600, -30, 0, 30, 30, 0, 0, 0, 0},
        RectCase{"BelowBuffer", 800, 600, 0, 600, 30, 30, 0, 0, 0, 0},
        RectCase{"AboveBuffer", 800, 600, 0, -30, 30, 30, 0, 0, 0, 0},
        RectCase{"OnlyTopLeftPixel", 800, 600, -29, -29, 30, 30, 0, 1, 0, 1},
        RectCase{"RightEdgeDoesNotWrap", 10, 3, 8, 0, 5, 2, 8, 10, 0, 2},
        RectCase{"NearInt32Max", 800, 600, INT_MAX32 - 8, 0, 30, 30, 0, 0, 0, 0},
        RectCase{"NearInt32MaxRow", 800, 600, 0, INT_MAX32 - 8, 30, 30, 0, 0, 0, 0},
        RectCase{"EndPastInt32Max", 800, 600, 1, 0, INT_MAX32, 1, 1, 800, 0, 1},
        RectCase{"Int32MinWithMaxWidthEndsLeft", 800, 600, INT_MIN32, 0, INT_MAX32, 10, 0, 0, 0, 0},
        RectCase{"Int32MinToInt32Max", 800, 600, INT_MIN32, INT_MIN32, INT_MAX32, INT_MAX32, 0, 0, 0, 0},
        RectCase{"HugeFromNegative", 800, 600, -10, -10, INT_MAX32, INT_MAX32, 0, 800, 0, 600},
        RectCase{"ExtremesBothWays", 800, 600, INT_MIN32, INT_MIN32, INT_MIN32, INT_MIN32, 0, 0, 0, 0},
        RectCase{"EmptyBuffer", 0, 0, 0, 0, 30, 30, 0, 0, 0, 0},
        RectCase{"ZeroWidthBuffer", 0, 600, 0, 0, 30, 30, 0, 0, 0, 0},
        RectCase{"ZeroHeightBuffer", 800, 0, 0, 0, 30, 30, 0, 0, 0, 0},
        RectCase{"NegativeSizeBuffer", -800, -600, -10, -10, 30, 30, 0, 0, 0, 0},
        RectCase{"NegativeWidthBuffer", -3, 2, 0, 0, 30, 30, 0, 0, 0, 0},
        RectCase{"OnePixelBuffer", 1, 1, 0, 0, 1, 1, 0, 1, 0, 1},
        RectCase{"OnePixelBufferCovered", 1, 1, -5, -5, 30, 30, 0, 1, 0, 1},
        RectCase{"OnePixelBufferMissed", 1, 1, 1, 0, 30, 30, 0, 0, 0, 0},
        RectCase{"OneColumnBuffer", 1, 600, -10, 590, 30, 30, 0, 1, 590, 600},
        RectCase{"OneRowBuffer", 800, 1, 780, -10, 30, 30, 780, 800, 0, 1},
        RectCase{"PitchIsBufferWidth", 3, 2, 1, 1, 1, 1, 1, 2, 1, 2},
        // The row pitch is the width, whatever stride the descriptor carries.
        RectCase{"PitchIsWidthNotAWiderStride", 10, 4, 2, 1, 3, 2, 2, 5, 1, 3, 48},
        RectCase{"PitchIsWidthNotANarrowerStride", 10, 4, 2, 1, 3, 3, 2, 5, 1, 4, 16}),
    [](const testing::TestParamInfo<RectCase>& param_info) { return std::string(param_info.param.name); });

// Runs of every length at every start within a 16-byte period, in colours the fill treats apart
// (four equal bytes or not), alone in a row and as whole rows back to back.
TEST(FillRect, EveryRunLengthAndAlignment) {
  for (const std::uint32_t color : {0xFFFFFFFFu, 0x00000000u, 0x7F7F7F7Fu, 0xFF000000u, 0xFFFF0000u,
                                    0xFF0000FFu, 0x7F7F7F00u, 0x00123456u}) {
    // Eight starts of 4 bytes each span 32 bytes, which is two full 16-byte periods.
    for (std::int32_t x = 0; x < 8; ++x) {
      // The longest run ends at column 7 + 70 = 77, inside the 80-pixel row, so clipping plays no
      // part here.
      for (std::int32_t length = 0; length <= 70; ++length) {
        // Three rows with the run in the middle one: a write past either end of the row shows up
        // as a changed neighbour.
        GuardedCanvas canvas(80, 3);
        root::fillRect(canvas.buffer(), x, 1, length, 1, color);
        const RectCase c{"run", 80, 3, x, 1, length, 1, x, x + length, 1, 2};
        // Has to stand before the check, because a trace is attached to failures reported while it
        // is in scope.
        SCOPED_TRACE(testing::Message()
                     << "color 0x" << std::hex << color << std::dec << " x " << x << " length " << length);
        expectOnlyRegionWritten(canvas, c, color);
        // Stops at the first bad combination; otherwise one mistake could repeat over hundreds of
        // lengths.
        if (HasFailure()) return;
      }
    }
    // Rectangles as wide as the buffer leave no gap between rows, so the three rows form one run
    // of 3 * width pixels. The rows above and below must remain untouched.
    for (std::int32_t width = 1; width <= 21; ++width) {
      GuardedCanvas canvas(width, 5);
      root::fillRect(canvas.buffer(), 0, 1, width, 3, color);
      const RectCase c{"rows", width, 5, 0, 1, width, 3, 0, width, 1, 4};
      SCOPED_TRACE(testing::Message() << "color 0x" << std::hex << color << std::dec << " rows of " << width);
      expectOnlyRegionWritten(canvas, c, color);
      if (HasFailure()) return;
    }
  }
}

TEST(FillRect, StoresTheColourLittleEndianWithoutBlending) {
  // Starts out opaque white, so blending a colour of alpha 0 would leave white behind instead of
  // the stored value.
  GuardedCanvas canvas(3, 2, 0xFFFFFFFF);
  root::fillRect(canvas.buffer(), 1, 1, 1, 1, 0x00123456);  // alpha 0 is stored, not applied
  root::fillRect(canvas.buffer(), 0, 0, 1, 1, 0xFFFF0000);
  const std::span<std::byte> bytes = canvas.buffer().data;
  // The lowest byte comes first: 0xFFFF0000 is laid out as 00 00 FF FF.
  const unsigned char red[4] = {0x00, 0x00, 0xFF, 0xFF};
  const unsigned char translucent[4] = {0x56, 0x34, 0x12, 0x00};
  EXPECT_EQ(std::memcmp(bytes.data(), red, 4), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 16, translucent, 4), 0);  // element 4 = row 1 * width 3 + column 1
  // Byte offsets of elements 1, 2, 3 and 5, which are the ones neither fill touches.
  for (std::size_t k : {4u, 8u, 12u, 20u})
    EXPECT_EQ(canvas.pixels()[k / 4], 0xFFFFFFFFu) << "element " << k / 4;
}

// A caller that breaks the buffer's invariants gets a diagnostic, not a stray write: a 10 x 10
// buffer over `bytes` of an allocation of `pixels` pixels, from `offset` on.
struct BrokenSpanCase {
  const char* name;
  // The unit changes within this line: pixels counts 32-bit elements, while offset and bytes count
  // bytes.
  std::size_t pixels, offset, bytes;
  std::int32_t x, y, width, height;
  const char* diagnostic;
};

TEST(FillRectDeathTest, BrokenSpansStopWithADiagnostic) {
  const char* const out_of_bounds = "fatal: pixel index out of bounds";
  // Each case breaks one rule. The misaligned span has a length of 400, a multiple of 4, and takes
  // 101 pixels of memory because 2 + 400 bytes exceed 400. A span of 200 bytes holds 50 pixels,
  // rows 0 to 4, so pixel (0, 5) has index 50, the first one outside, and (9, 5) has index 59.
  const BrokenSpanCase cases[] = {
      {"span length not a multiple of four", 100, 0, 399, 0, 0, 1, 1,
       "fatal: pixel span length is not a multiple of 4"},
      {"misaligned span", 101, 2, 400, 0, 0, 1, 1, "fatal: pixel span is not aligned for 32-bit pixels"},
      // 10 x 10 claimed, half of it there; one pixel more behind the span, so that a write just
      // past it lands in owned memory and only the diagnostic tells.
      {"span shorter than the buffer says", 51, 0, 200, 0, 0, 10, 10, out_of_bounds},
      {"a pixel well past a short span", 51, 0, 200, 9, 5, 1, 1, out_of_bounds},
      {"the first pixel past a short span", 51, 0, 200, 0, 5, 1, 1, out_of_bounds},
  };
  for (const BrokenSpanCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> pixels(c.pixels);
    const platform::OffscreenBuffer buffer{10, 10, 40,
                                           std::as_writable_bytes(std::span(pixels)).subspan(c.offset, c.bytes)};
    // The fill runs in a child process, so the vector in this process stays as it was and the loop
    // can go on to the next case.
    EXPECT_DEATH(root::fillRect(buffer, c.x, c.y, c.width, c.height, COLOR), c.diagnostic);
  }
}

TEST(FillRect, ShortSpanIsFineWhereTheRectangleStaysInside) {
  std::vector<std::uint32_t> pixels(51, UNTOUCHED);
  // The descriptor claims 100 pixels but the span holds 50. Filling rows 0 to 4 uses indexes 0 to
  // 49, so the claim alone must not stop the fill.
  platform::OffscreenBuffer buffer{10, 10, 40, std::as_writable_bytes(std::span(pixels)).first(200)};
  root::fillRect(buffer, 0, 0, 10, 5, COLOR);
  EXPECT_EQ(std::count(pixels.begin(), pixels.begin() + 50, COLOR), 50);
  // The spare element sits right behind the span and would reveal a write of one pixel too many.
  EXPECT_EQ(pixels[50], UNTOUCHED);
}

TEST(FillRect, EmptyMisalignedSpanIsNotAnError) {
  // The alignment of the array guarantees that bytes + 1 is misaligned for 32-bit pixels.
  alignas(4) std::byte bytes[8]{};
  platform::OffscreenBuffer buffer{0, 0, 0, std::span(bytes + 1, 0)};
  // With a size of 0 x 0 the rectangle clips to nothing, and no pixel is ever addressed through
  // the odd pointer.
  root::fillRect(buffer, 0, 0, 30, 30, COLOR);
  for (std::byte b : bytes) EXPECT_EQ(b, std::byte{0});
}

}  // namespace
