#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "canvas.hpp"
#include "root/game.hpp"
#include "root/root.hpp"

namespace {

using quenby_test::BLACK;
using quenby_test::GuardedCanvas;
using quenby_test::paint;
using quenby_test::RED;
using quenby_test::sameFrame;
using quenby_test::Square;
using quenby_test::WHITE;

constexpr float QUIET_NAN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();
constexpr std::int32_t INT_MAX32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t INT_MIN32 = std::numeric_limits<std::int32_t>::min();

platform::AppInput pointer(double x, double y, bool left_down = false) {
  return {.mouse_present = true, .mouse_left_down = left_down, .mouse_x = x, .mouse_y = y, .scroll_y = 0.0};
}

bool missingCell(int i, int j) { return (j == 6 && (i == 0 || i == 1)) || (i == 6 && j >= 3); }

// The scene's squares for a camera at (cx, cy): the board, then the brick, each position the
// 32-bit sum (scene origin + cell offset) + camera, truncated toward zero.
std::vector<Square> sceneAt(float cx, float cy) {
  std::vector<Square> squares;
  const auto place = [&](float scene_x, float scene_y, std::uint32_t color) {
    const float x = scene_x + cx;
    const float y = scene_y + cy;
    // Anything this far out lies outside every buffer.
    if (!(std::fabs(x) < 1e15f && std::fabs(y) < 1e15f)) return;
    squares.push_back({static_cast<std::int64_t>(x), static_cast<std::int64_t>(y), 30, color});
  };
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j)
      if (!missingCell(i, j))
        place(64.0f + static_cast<float>(32 * j), 64.0f + static_cast<float>(32 * i), BLACK);
  for (int j = 0; j < 4; ++j) place(50.0f + static_cast<float>(32 * j + 8), 58.0f, RED);
  place(58.0f, 50.0f + 40.0f, RED);
  return squares;
}

// Zero-filled storage with room to spare: the game may use only the start of it.
class Game : public testing::Test {
 protected:
  void TearDown() override {
    const auto spare = std::span(storage_).subspan(sizeof(root::State));
    EXPECT_TRUE(std::all_of(spare.begin(), spare.end(), [](std::byte b) { return b == std::byte{0}; }))
        << "storage written past the game state";
  }

  root::State& state() { return root::stateFrom(memory_.permanent_storage); }

  // One call drawing into a fresh guarded canvas.
  GuardedCanvas frame(std::int32_t width, std::int32_t height, platform::AppInput input) {
    GuardedCanvas canvas(width, height);
    root::updateAndRender(&memory_, canvas.buffer(), input);
    EXPECT_TRUE(canvas.guardsIntact());
    return canvas;
  }

  void expectCamera(float x, float y) {
    // Nine digits tell any two floats apart; the default print shows 163219.984375 as 163220.
    EXPECT_EQ(state().camera.pos.x, x) << std::setprecision(9) << state().camera.pos.x << " != " << x;
    EXPECT_EQ(state().camera.pos.y, y) << std::setprecision(9) << state().camera.pos.y << " != " << y;
  }

  // Puts the camera at exactly (x, y): a first call on an empty buffer centres on (0, 0), and a
  // button held at that call pans by the whole pointer position.
  void placeCamera(float x, float y) {
    frame(0, 0, pointer(x, y, true));
    ASSERT_EQ(state().camera.pos.x, x);
    ASSERT_EQ(state().camera.pos.y, y);
  }

  alignas(8) std::byte storage_[4096]{};
  platform::AppMemory memory_{.initialized = false, .permanent_storage = storage_};
};

TEST_F(Game, FirstFrameAt800x600) {
  const GuardedCanvas canvas = frame(800, 600, pointer(123.25, 45.5));

  EXPECT_TRUE(memory_.initialized);
  EXPECT_EQ(state().camera.offset.x, 400.0f);
  EXPECT_EQ(state().camera.offset.y, 300.0f);
  expectCamera(400.0f, 300.0f);
  EXPECT_EQ(state().mouse_pos.x, 123.25f);
  EXPECT_EQ(state().mouse_pos.y, 45.5f);
  EXPECT_EQ(state().frame_count, 1);

  std::vector<Square> squares;
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j)
      if (!missingCell(i, j)) squares.push_back({464 + 32 * j, 364 + 32 * i, 30, BLACK});
  for (const auto& [x, y] : {std::pair{458, 358}, {490, 358}, {522, 358}, {554, 358}, {458, 390}})
    squares.push_back({x, y, 30, RED});
  EXPECT_TRUE(sameFrame(canvas, paint(800, 600, squares)));

  // ARGB8888 little-endian, whatever the host's byte order: bytes B, G, R, A.
  const auto bytes = std::as_bytes(canvas.pixels());
  const auto bytesAt = [&](std::size_t column, std::size_t row) {
    std::uint8_t b[4];
    std::memcpy(b, bytes.data() + row * 3200 + column * 4, 4);
    return std::vector<int>(b, b + 4);
  };
  EXPECT_EQ(bytesAt(470, 370), (std::vector<int>{0x00, 0x00, 0xFF, 0xFF}));
  EXPECT_EQ(bytesAt(493, 393), (std::vector<int>{0x00, 0x00, 0x00, 0xFF}));
  EXPECT_EQ(bytesAt(10, 10), (std::vector<int>{0xFF, 0xFF, 0xFF, 0xFF}));
}

// The first call centres the scene on the buffer's middle (integer halves); the next call drags
// the scene to (-100, -100), straddling the top-left corner. Every size is valid.
struct SizeCase {
  std::int32_t width, height;
  float half_width, half_height;
};

class GameAtSize : public Game, public testing::WithParamInterface<SizeCase> {};

TEST_P(GameAtSize, CentresOnceThenDrawsClipped) {
  const SizeCase& c = GetParam();
  GuardedCanvas first = frame(c.width, c.height, pointer(0.0, 0.0));
  EXPECT_EQ(state().camera.offset.x, c.half_width);
  EXPECT_EQ(state().camera.offset.y, c.half_height);
  expectCamera(c.half_width, c.half_height);
  EXPECT_TRUE(sameFrame(first, paint(c.width, c.height, sceneAt(c.half_width, c.half_height))));

  const double to_x = -100.0 - c.half_width;
  const double to_y = -100.0 - c.half_height;
  GuardedCanvas second = frame(c.width, c.height, pointer(to_x, to_y, true));
  expectCamera(-100.0f, -100.0f);
  EXPECT_TRUE(sameFrame(second, paint(c.width, c.height, sceneAt(-100.0f, -100.0f))));
}

INSTANTIATE_TEST_SUITE_P(Sizes, GameAtSize,
                         testing::Values(SizeCase{800, 600, 400, 300}, SizeCase{801, 601, 400, 300},
                                         // the brick starts at (108, 108): nothing in view at first
                                         SizeCase{100, 100, 50, 50}, SizeCase{1920, 1080, 960, 540},
                                         SizeCase{500, 400, 250, 200}, SizeCase{3, 1, 1, 0},
                                         SizeCase{1, 1, 0, 0}, SizeCase{0, 0, 0, 0}, SizeCase{1, 600, 0, 300},
                                         SizeCase{800, 1, 400, 0}, SizeCase{0, 600, 0, 300},
                                         SizeCase{-5, -3, -2, -1}),
                         [](const testing::TestParamInfo<SizeCase>& param_info) {
                           const auto name = [](std::int32_t v) {
                             return v < 0 ? "minus" + std::to_string(-v) : std::to_string(v);
                           };
                           return name(param_info.param.width) + "x" + name(param_info.param.height);
                         });

// Buffers allocated to the exact pixel, scene straddling each edge in turn: under the sanitizers
// any write past the buffer is a reported heap overflow (the guarded canvas covers plain builds).
TEST(GameEdges, ExactSizeBuffers) {
  for (const auto& [width, height] : {std::pair{1, 1}, {7, 3}, {100, 100}, {800, 600}, {1, 600}, {600, 1}}) {
    const float w = static_cast<float>(width);
    const float h = static_cast<float>(height);
    for (const auto& [cx, cy] : {std::pair{-100.0f, -100.0f},
                                 {w - 150.0f, h - 150.0f},
                                 {w - 100.0f, -150.0f},
                                 {-150.0f, h - 100.0f},
                                 {-80.0f, -80.0f}}) {
      SCOPED_TRACE(testing::Message() << width << "x" << height << " camera (" << cx << ", " << cy << ")");
      std::vector<std::uint64_t> storage(8);
      platform::AppMemory memory{.initialized = false,
                                 .permanent_storage = std::as_writable_bytes(std::span(storage))};
      root::updateAndRender(&memory, {0, 0, 0, {}}, pointer(cx, cy, true));  // camera at (cx, cy)
      std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
      root::updateAndRender(&memory, {width, height, width * 4, std::as_writable_bytes(std::span(pixels))},
                            pointer(cx, cy));
      EXPECT_EQ(pixels, paint(width, height, sceneAt(cx, cy)));
    }
  }
}

TEST_F(Game, DoesNotRecentreAfterAResize) {
  frame(800, 600, pointer(0.0, 0.0));
  const GuardedCanvas smaller = frame(400, 300, pointer(0.0, 0.0));
  EXPECT_TRUE(sameFrame(smaller, paint(400, 300, {})));
  const GuardedCanvas larger = frame(1920, 1080, pointer(0.0, 0.0));
  EXPECT_EQ(state().camera.offset.x, 400.0f);
  EXPECT_EQ(state().camera.offset.y, 300.0f);
  expectCamera(400.0f, 300.0f);
  EXPECT_TRUE(sameFrame(larger, paint(1920, 1080, sceneAt(400.0f, 300.0f))));
}

// Each call pans by the pointer's movement since the previous call when it sees the button held.
struct Step {
  bool left_down;
  double x, y;
  float camera_x, camera_y;  // afterwards
};

struct PanCase {
  const char* name;
  std::vector<Step> steps;
};

class Panning : public Game, public testing::WithParamInterface<PanCase> {};

TEST_P(Panning, CameraFollowsTheDragAndTheFrameFollowsTheCamera) {
  const std::vector<Step>& steps = GetParam().steps;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Step& s = steps[k];
    SCOPED_TRACE(testing::Message() << "call " << k << ": button " << (s.left_down ? "down" : "up") << " at ("
                                    << s.x << ", " << s.y << ")");
    const GuardedCanvas canvas = frame(800, 600, pointer(s.x, s.y, s.left_down));
    expectCamera(s.camera_x, s.camera_y);
    EXPECT_EQ(state().mouse_pos.x, static_cast<float>(s.x));
    EXPECT_EQ(state().mouse_pos.y, static_cast<float>(s.y));
    EXPECT_TRUE(sameFrame(canvas, paint(800, 600, sceneAt(s.camera_x, s.camera_y))));
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Panning,
    testing::Values(
        PanCase{"PressMoveReleaseMovePressElsewhere",
                {{false, 10, 10, 400, 300},
                 {true, 10, 10, 400, 300},  // pressed without moving
                 {true, 30, 15, 420, 305},
                 {true, 25, 40, 415, 330},
                 {false, 100, 100, 415, 330},  // moved, then released before the call: not applied
                 {false, 200, 50, 415, 330},   // moving while released
                 {true, 300, 60, 515, 340},    // moved, then pressed: the whole move since the last call
                 {true, 290, 70, 505, 350},
                 {false, 290, 70, 505, 350}}},
        PanCase{"FractionalPositions",
                {{false, 100, 100, 400, 300},
                 {true, 130.5, 90.25, 430.5, 290.25},
                 {true, 130.5 + 1.0 / 256, 90.25 - 3.0 / 256, 430.5f + 1.0f / 256, 290.25f - 3.0f / 256}}},
        PanCase{"HeldAtTheFirstCall", {{true, 30, 20, 430, 320}, {true, 10, 40, 410, 340}}},
        PanCase{"OffTheWindowAndBack",
                {{true, 0, 0, 400, 300},
                 {true, -1000, -2000, -600, -1700},
                 {true, 5000, 3000, 5400, 3300},
                 {true, 0, 0, 400, 300}}},
        PanCase{"PositionRoundsToNearestFloat",
                // 2^24 + 1 lies between two floats: ties go to the even one, 2^24.
                {{false, 0, 0, 400, 300}, {true, 16777217.0, 0.0, 16777616, 300}}},
        PanCase{"PositionTiesRoundToEvenNotTowardZero",
                // 2^24 + 3 lies halfway between 2^24 + 2 and 2^24 + 4: the even one is 2^24 + 4,
                // where truncation would give 2^24 + 2 (and -(2^24 + 2) for the negative).
                {{false, 0, 0, 400, 300}, {true, 16777219.0, -16777219.0, 16777620, -16776920}}},
        PanCase{"LargeCameraAddsTheStepNotThePosition",
                // pos + (mouse_pos - prev): 162181.46875 + 1038.5234375 rounds to 163220. The
                // other grouping, (pos + mouse_pos) - prev, rounds twice and gives 163219.984375.
                {{false, 0, 0, 400, 300},
                 {true, 161781.46875, 0, 162181.46875f, 300},
                 {false, -1307.41015625, 0, 162181.46875f, 300},
                 {true, -268.88671875, 0, 163220.0f, 300}}}),
    [](const testing::TestParamInfo<PanCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(Game, PositionsTruncateTowardZero) {
  frame(800, 600, pointer(0.0, 0.0));
  const GuardedCanvas canvas = frame(800, 600, pointer(-500.5, -300.0, true));
  expectCamera(-100.5f, 0.0f);
  // Cell (0, 0) at -36 (from -36.5) is wholly outside; cell (0, 1) at -4 (from -4.5, not -5)
  // covers columns 0 to 25.
  EXPECT_EQ(canvas.at(25, 90), BLACK);
  EXPECT_EQ(canvas.at(26, 90), WHITE);
  EXPECT_EQ(canvas.at(20, 64), BLACK);  // between the brick squares at -10 and 21
  EXPECT_EQ(canvas.at(0, 64), RED);
  const std::int64_t board_columns[] = {-36, -4, 27, 59, 91, 123, 155};
  std::vector<Square> squares;
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j)
      if (!missingCell(i, j)) squares.push_back({board_columns[j], 64 + 32 * i, 30, BLACK});
  for (const std::int64_t x : {-42, -10, 21, 53}) squares.push_back({x, 58, 30, RED});
  squares.push_back({-42, 90, 30, RED});
  EXPECT_TRUE(sameFrame(canvas, paint(800, 600, squares)));
}

// In 32-bit floats, (origin + offset) + camera differs from origin + (offset + camera), from
// (origin + camera) + offset and from exact arithmetic once the camera has fine fractions.
TEST_F(Game, PositionsAre32BitSumsOfSceneOffsetThenCamera) {
  placeCamera(-0x1.e0000ap+3f, -0x1p-20f);  // -15.0000048, -0.00000095
  const GuardedCanvas canvas = frame(300, 300, pointer(-0x1.e0000ap+3f, -0x1p-20f));
  // Other groupings give columns 81 and 113 for board columns 1 and 2 (75, 107 for the brick);
  // exact arithmetic gives 144 .. 240 for board columns 3 to 6, 138 for the brick's last, and
  // every row one less.
  const std::int64_t board_columns[] = {48, 80, 112, 145, 177, 209, 241};
  const std::int64_t board_rows[] = {64, 96, 128, 160, 192, 224, 256};
  const std::int64_t brick_columns[] = {42, 74, 106, 139};
  std::vector<Square> squares;
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 7; ++j)
      if (!missingCell(i, j)) squares.push_back({board_columns[j], board_rows[i], 30, BLACK});
  for (const std::int64_t x : brick_columns) squares.push_back({x, 58, 30, RED});
  squares.push_back({42, 90, 30, RED});
  EXPECT_TRUE(sameFrame(canvas, paint(300, 300, squares)));
}

struct OriginCase {
  const char* name;
  root::V2 origin, local, camera;
  std::optional<root::Pixel> pixel;
};

TEST(SquareOrigin, FarOutGroupingAndRange) {
  const OriginCase cases[] = {
      {"grouping far out", {50, 50}, {8, 8}, {134217728.0f, 0}, root::Pixel{134217792, 58}},  // not ...776
      {"grouping near", {64, 64}, {32, 0}, {-0x1.e0000ap+3f, -0x1p-20f}, root::Pixel{80, 64}},
      {"largest float in range",
       {64, 64},
       {64, 0},
       {2147483392.0f, -2147483648.0f},
       root::Pixel{2147483520, INT_MIN32}},
      {"sum rounds up to 2^31", {64, 64}, {0, 0}, {2147483520.0f, 0}, std::nullopt},
      {"sum rounds down to -2^31", {64, 64}, {0, 0}, {-2147483648.0f, 0}, root::Pixel{INT_MIN32, 64}},
      {"below -2^31", {64, 64}, {0, 0}, {0, -2147483904.0f}, std::nullopt},
      {"far right", {64, 64}, {0, 0}, {3e9f, 0}, std::nullopt},
      {"far down", {64, 64}, {0, 0}, {0, 3e9f}, std::nullopt},
      {"NaN", {64, 64}, {0, 0}, {QUIET_NAN, 0}, std::nullopt},
      {"infinite", {64, 64}, {0, 0}, {0, INF}, std::nullopt},
      {"minus infinite", {64, 64}, {0, 0}, {-INF, -INF}, std::nullopt},
  };
  for (const OriginCase& c : cases) {
    const std::optional<root::Pixel> got = root::squareOrigin(c.origin, c.local, c.camera);
    EXPECT_EQ(got.has_value(), c.pixel.has_value()) << c.name;
    if (got && c.pixel) {
      EXPECT_EQ(got->x, c.pixel->x) << c.name;
      EXPECT_EQ(got->y, c.pixel->y) << c.name;
    }
  }
}

// A camera so far out that positions do not fit a signed 32-bit integer: nothing is drawn but
// the background, and nothing stops.
class FarCamera : public Game, public testing::WithParamInterface<std::pair<double, double>> {};

TEST_P(FarCamera, DrawsOnlyTheBackground) {
  const auto [x, y] = GetParam();
  frame(0, 0, pointer(x, y, true));
  const GuardedCanvas canvas = frame(800, 600, pointer(x, y));
  EXPECT_TRUE(sameFrame(canvas, paint(800, 600, {})));
  EXPECT_EQ(state().frame_count, 2);
}

INSTANTIATE_TEST_SUITE_P(Positions, FarCamera,
                         testing::Values(std::pair{3e9, 0.0}, std::pair{-3e9, 0.0}, std::pair{0.0, 3e9},
                                         std::pair{0.0, -1e20}, std::pair{1e300, 0.0},
                                         std::pair{-1e300, -1e300}, std::pair{double{QUIET_NAN}, 0.0},
                                         std::pair{0.0, double{INF}}, std::pair{-double{INF}, double{QUIET_NAN}}));

TEST_F(Game, FrameCountSaturatesAtItsLimit) {
  frame(10, 10, pointer(0.0, 0.0));
  frame(10, 10, pointer(0.0, 0.0));
  EXPECT_EQ(state().frame_count, 2);

  state().frame_count = INT_MAX32 - 1;
  frame(10, 10, pointer(0.0, 0.0));
  EXPECT_EQ(state().frame_count, INT_MAX32);
  const GuardedCanvas canvas = frame(800, 600, pointer(0.0, 0.0));
  EXPECT_EQ(state().frame_count, INT_MAX32);
  EXPECT_TRUE(sameFrame(canvas, paint(800, 600, sceneAt(5.0f, 5.0f))));
}

TEST(GameStorage, ExactlyOneStateIsEnough) {
  // A heap block of exactly the state's size: the sanitizers catch any byte written past it.
  const auto storage = std::make_unique<std::byte[]>(sizeof(root::State));
  platform::AppMemory memory{.initialized = false, .permanent_storage = {storage.get(), sizeof(root::State)}};
  GuardedCanvas canvas(800, 600);
  root::updateAndRender(&memory, canvas.buffer(), pointer(0.0, 0.0));
  root::updateAndRender(&memory, canvas.buffer(), pointer(0.0, 0.0));
  EXPECT_TRUE(sameFrame(canvas, paint(800, 600, sceneAt(400.0f, 300.0f))));
}

// Storage that cannot hold the game state stops the call with a diagnostic. Each block is
// exactly its size, so that under the sanitizers a write past it is reported, not made.
struct StorageCase {
  const char* name;
  bool has_memory;    // false: no AppMemory at all
  std::size_t bytes;  // a heap block of exactly this size after `shift` bytes; 0: an empty span
  std::size_t shift;
  const char* diagnostic;
};

TEST(GameStorageDeathTest, StorageThatCannotHoldTheStateStops) {
  const char* const too_small = "fatal: permanent storage is smaller than the game state";
  const char* const misaligned = "fatal: permanent storage is not aligned for the game state";
  const StorageCase cases[] = {
      {"one byte short", true, sizeof(root::State) - 1, 0, too_small},
      {"empty", true, 0, 0, too_small},
      {"shifted by 1", true, 32, 1, misaligned},
      {"shifted by 2", true, 32, 2, misaligned},
      {"shifted by 3", true, 32, 3, misaligned},
      {"no memory", false, 0, 0, "fatal: no game memory"},
  };
  GuardedCanvas canvas(8, 8);
  for (const StorageCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto block = std::make_unique<std::byte[]>(c.shift + c.bytes);  // aligned for any state
    platform::AppMemory memory{.initialized = false, .permanent_storage = {}};
    if (c.bytes > 0) memory.permanent_storage = {block.get() + c.shift, c.bytes};
    EXPECT_DEATH(root::updateAndRender(c.has_memory ? &memory : nullptr, canvas.buffer(), pointer(0.0, 0.0)),
                 c.diagnostic);
  }
}

}  // namespace
