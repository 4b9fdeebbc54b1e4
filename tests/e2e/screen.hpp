// Screenshots of the X display and what the program's window must show in them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// Colours as 0xRRGGBB, the way the display shows the program's opaque ARGB pixels.
inline constexpr std::uint32_t WHITE = 0xFFFFFF;
inline constexpr std::uint32_t BLACK = 0x000000;
inline constexpr std::uint32_t RED = 0xFF0000;

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(Point, Point) = default;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // row after row, 0xRRGGBB
  std::uint32_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
};

// Reads a screenshot written by `xwd` (a ZPixmap of a TrueColor or DirectColor visual).
std::expected<Image, std::string> readXwd(const std::filesystem::path& path);

// The top-left corner of a width x height rectangle whose border rows and columns are white and
// whose outside neighbours are not: the program's window on the darker desktop. nullopt when the
// screenshot holds no such rectangle.
std::optional<Point> findWhiteFramedWindow(const Image& image, int width, int height);

// The width x height window's pixels, row after row, when the scene's origin lies at `camera`
// in it: board cell (i, j) a black 30 x 30 square at camera + (64 + 32j, 64 + 32i), the
// brick's cells red squares at camera + (58 + 32j, 58 + 32i) over the board, the rest white.
std::vector<std::uint32_t> renderScene(int width, int height, Point camera);

struct SceneComparison {
  long mismatches = 0;
  std::string summary;  // empty when the window shows exactly the scene
};

// Compares the width x height window at `origin` pixel by pixel with the scene at `camera`.
SceneComparison compareScene(const Image& image, Point origin, int width, int height,
                             Point camera);

// For messages: where the window's black and red pixels lie, relative to its top-left corner.
std::string describeWindow(const Image& image, Point origin, int width, int height);

}  // namespace e2e
