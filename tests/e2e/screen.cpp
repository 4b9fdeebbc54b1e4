/*
 * Turns an X window dump into 0xRRGGBB pixels and checks what a window in it shows. readXwd
 * supplies the Image, findWhiteFramedWindow finds a corner in it, and that corner can serve as the
 * origin for compareScene and describeWindow. compareScene paints the expected pixels with
 * renderScene and matches them one by one, gathering the differences in a Box. describeWindow
 * needs no expected scene and tallies colours instead. The functions share constants but no
 * mutable state, and a dump that does not fit comes back as an error message.
 */
#include "e2e/screen.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <fstream>
#include <limits>

namespace e2e {
namespace {

// XWDFileHeader: 25 big-endian 32-bit fields, then the window name, then the colour map.
enum XwdField : std::size_t {
  // The values are word indexes, not byte offsets: PIXMAP_WIDTH = 4 is read from byte 16. The gaps
  // in the numbering are header words that readXwd does not use.
  HEADER_SIZE = 0,
  FILE_VERSION = 1,
  PIXMAP_FORMAT = 2,
  PIXMAP_WIDTH = 4,
  PIXMAP_HEIGHT = 5,
  IMAGE_BYTE_ORDER = 7,
  BITS_PER_PIXEL = 11,
  BYTES_PER_LINE = 12,
  VISUAL_CLASS = 13,
  RED_MASK = 14,
  GREEN_MASK = 15,
  BLUE_MASK = 16,
  N_COLORS = 19,
  // The number of words, not a field of its own; it sizes the decoded array and the minimum file
  // length of 25 * 4 = 100 bytes.
  FIELD_COUNT = 25,
};
constexpr std::uint32_t Z_PIXMAP = 2;
constexpr std::uint32_t TRUE_COLOR = 4;
constexpr std::uint32_t DIRECT_COLOR = 5;
constexpr std::size_t COLOR_ENTRY_SIZE = 12;

// Needs four readable bytes at p. Each byte is widened to unsigned before the shift, because a
// plain byte would be promoted to signed int and 0x80 << 24 does not fit there.
std::uint32_t bigEndian32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 |
         std::uint32_t{p[3]};
}

// One channel scaled to 8 bits.
std::uint32_t channel(std::uint32_t value, std::uint32_t mask) {
  // Without this, countr_zero would return 32 and the shift by the full width of the type would be
  // undefined.
  if (mask == 0) return 0;
  std::uint32_t v = (value & mask) >> std::countr_zero(mask);
  // The bit count stands for the channel's width, so the set bits of the mask must be adjacent.
  int bits = std::popcount(mask);
  // Wide channels keep their top 8 bits. Returning here also keeps the shift 1u << bits below in
  // range.
  if (bits >= 8) return v >> (bits - 8);
  // Stretches a narrow channel so that its maximum becomes 255. With the 5-bit mask 0xF800, the
  // value 0xF800 gives 31 * 255 / 31 = 255, and 0x8000 gives 16 * 255 / 31 = 131.
  return v * 255u / ((1u << bits) - 1u);
}

struct Cell {
  int row;
  int column;
};

constexpr std::array<Cell, 6> MISSING_BOARD_CELLS{
    {{0, 6}, {1, 6}, {6, 3}, {6, 4}, {6, 5}, {6, 6}}};
constexpr std::array<Cell, 5> BRICK_CELLS{{{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}}};
// Squares of 30 pixels repeat every 32, which leaves a gap of 2 pixels between neighbours.
constexpr int PITCH = 32;
constexpr int SIDE = 30;
constexpr int BOARD_ORIGIN = 64;
// Six pixels up and left of the board's origin, so brick squares straddle the gaps of the board.
constexpr int BRICK_ORIGIN = 58;

std::string hex(std::uint32_t colour) {
  // The longest result, 0x and eight digits, takes 11 bytes with its terminator.
  char text[16];
  std::snprintf(text, sizeof text, "0x%06X", colour);
  return text;
}

// Bounding box and count of the points added. The limits start inverted so that the first point
// replaces all four; until then they mean nothing, which is why describe tests the count first.
struct Box {
  int min_x = std::numeric_limits<int>::max();
  int min_y = std::numeric_limits<int>::max();
  int max_x = std::numeric_limits<int>::min();
  int max_y = std::numeric_limits<int>::min();
  long count = 0;
  void add(int x, int y) {
    min_x = std::min(min_x, x);
    min_y = std::min(min_y, y);
    max_x = std::max(max_x, x);
    max_y = std::max(max_y, y);
    ++count;
  }
  std::string describe() const {
    if (count == 0) return "none";
    return std::to_string(count) + " in columns " + std::to_string(min_x) + ".." +
           std::to_string(max_x) + ", rows " + std::to_string(min_y) + ".." +
           std::to_string(max_y);
  }
};

}  // namespace

std::expected<Image, std::string> readXwd(const std::filesystem::path& path) {
  // Opening at the end makes tellg return the file's size; the seek back to 0 must come before the
  // read.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::vector<unsigned char> bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
    return std::unexpected("cannot read " + path.string());
  }
  // Has to precede the decoding loop, which reads the first 100 bytes unconditionally. An empty
  // file ends here too.
  if (bytes.size() < FIELD_COUNT * 4) return std::unexpected("xwd file too short for its header");
  std::array<std::uint32_t, FIELD_COUNT> h{};
  for (std::size_t i = 0; i < FIELD_COUNT; ++i) h[i] = bigEndian32(&bytes[i * 4]);

  if (h[FILE_VERSION] != 7) return std::unexpected("xwd file version is not 7");
  if (h[PIXMAP_FORMAT] != Z_PIXMAP) return std::unexpected("xwd image is not a ZPixmap");
  if (h[VISUAL_CLASS] != TRUE_COLOR && h[VISUAL_CLASS] != DIRECT_COLOR) {
    return std::unexpected("xwd visual is not TrueColor or DirectColor");
  }
  const std::uint32_t bpp = h[BITS_PER_PIXEL];
  if (bpp != 32 && bpp != 24) return std::unexpected("xwd pixels are not 24 or 32 bits wide");
  const std::uint64_t width = h[PIXMAP_WIDTH];
  const std::uint64_t height = h[PIXMAP_HEIGHT];
  const std::uint64_t line = h[BYTES_PER_LINE];
  // The caps keep width * height at 2^28 or less, so the sizes fit in int and the sums below
  // cannot overflow 64 bits. A line may be longer than its pixels but not shorter: 800 pixels of
  // 32 bits need at least 3200 bytes.
  if (width == 0 || height == 0 || width > 16384 || height > 16384 || line < width * bpp / 8) {
    return std::unexpected("xwd image has an implausible size");
  }
  // The header size counts the window name as well, so the pixels start right after the colour
  // map. A 107-byte header with 256 colours puts them at 107 + 256 * 12 = 3179.
  const std::uint64_t offset =
      std::uint64_t{h[HEADER_SIZE]} + std::uint64_t{h[N_COLORS]} * COLOR_ENTRY_SIZE;
  // This check is what allows the loops below to index the bytes without further tests.
  if (bytes.size() < offset + line * height) return std::unexpected("xwd image data cut short");

  Image image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.pixels.resize(static_cast<std::size_t>(width * height));
  const bool lsb_first = h[IMAGE_BYTE_ORDER] == 0;
  const std::size_t step = bpp / 8;
  for (std::uint64_t y = 0; y < height; ++y) {
    // Rows advance by the stored line length, not by width * step, so padding at the end of a line
    // is skipped.
    const unsigned char* row = &bytes[static_cast<std::size_t>(offset + y * line)];
    for (std::uint64_t x = 0; x < width; ++x) {
      const unsigned char* p = row + x * step;
      std::uint32_t value = 0;
      for (std::size_t b = 0; b < step; ++b) {
        // For four-byte pixels stored most significant byte first, byte 0 is shifted by 24 bits
        // and byte 3 by 0.
        std::size_t shift = lsb_first ? b : step - 1 - b;
        value |= std::uint32_t{p[b]} << (8 * shift);
      }
      // The masks drop bits that belong to no channel, such as a spare top byte of a 32-bit pixel.
      image.pixels[static_cast<std::size_t>(y * width + x)] =
          channel(value, h[RED_MASK]) << 16 | channel(value, h[GREEN_MASK]) << 8 |
          channel(value, h[BLUE_MASK]);
    }
  }
  return image;
}

std::optional<Point> findWhiteFramedWindow(const Image& image, int width, int height) {
  auto white = [&](int x, int y) { return image.at(x, y) == WHITE; };
  // Outside the screenshot counts as "not white".
  auto dark = [&](int x, int y) {
    return x < 0 || y < 0 || x >= image.width || y >= image.height || !white(x, y);
  };
  // Scans from the top row down and left to right, returning the first match. An image smaller
  // than the window leaves the loops without a pass.
  for (int top = 0; top + height <= image.height; ++top) {
    for (int left = 0; left + width <= image.width; ++left) {
      // A cheap test of the corner that rejects most positions before the whole border is walked;
      // white areas fail it except at their upper left corners.
      if (!white(left, top) || !dark(left - 1, top) || !dark(left, top - 1)) continue;
      const int right = left + width - 1;
      const int bottom = top + height - 1;
      bool framed = true;
      for (int x = left; x <= right && framed; ++x) {
        framed = white(x, top) && white(x, bottom) && dark(x, top - 1) && dark(x, bottom + 1);
      }
      // Skipped when the rows already failed, since framed is part of the condition. The interior
      // is never examined, so the window's content does not matter.
      for (int y = top; y <= bottom && framed; ++y) {
        framed = white(left, y) && white(right, y) && dark(left - 1, y) && dark(right + 1, y);
      }
      if (framed) return Point{left, top};
    }
  }
  return std::nullopt;
}

std::vector<std::uint32_t> renderScene(int width, int height, Point camera) {
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) *
                                        static_cast<std::size_t>(height),
                                    WHITE);
  auto square = [&](int left, int top, std::uint32_t colour) {
    // Clipping to the buffer lets squares hang over an edge or miss it altogether: top = -10
    // paints rows 0 to 19.
    for (int y = std::max(top, 0); y < std::min(top + SIDE, height); ++y) {
      for (int x = std::max(left, 0); x < std::min(left + SIDE, width); ++x) {
        pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(x)] = colour;
      }
    }
  };
  // Rows move y and columns move x. With the camera at (0, 0), the square of row 0, column 1
  // starts at x = 64 + 32 = 96, y = 64.
  for (int i = 0; i < 7; ++i) {
    for (int j = 0; j < 7; ++j) {
      bool missing = std::ranges::any_of(
          MISSING_BOARD_CELLS, [&](Cell c) { return c.row == i && c.column == j; });
      if (!missing) {
        square(camera.x + BOARD_ORIGIN + PITCH * j, camera.y + BOARD_ORIGIN + PITCH * i, BLACK);
      }
    }
  }
  // Must follow the board, because later squares overwrite earlier ones. With the camera at (0,
  // 0), the first brick square covers columns 58 to 87 and the second starts at 90, so columns 88
  // and 89 of the board show black between them.
  for (Cell c : BRICK_CELLS) {
    square(camera.x + BRICK_ORIGIN + PITCH * c.column, camera.y + BRICK_ORIGIN + PITCH * c.row,
           RED);
  }
  return pixels;
}

SceneComparison compareScene(const Image& image, Point origin, int width, int height,
                             Point camera) {
  SceneComparison result;
  Box box;
  std::string samples;
  const std::vector<std::uint32_t> scene = renderScene(width, height, camera);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int ix = origin.x + x;
      const int iy = origin.y + y;
      const std::uint32_t want = scene[static_cast<std::size_t>(y) *
                                           static_cast<std::size_t>(width) +
                                       static_cast<std::size_t>(x)];
      const bool inside = ix >= 0 && iy >= 0 && ix < image.width && iy < image.height;
      const std::uint32_t got = inside ? image.at(ix, iy) : 0xFFFFFFFFu;
      if (got == want) continue;
      box.add(x, y);
      // The count already includes this pixel, so the first four mismatches in row order are
      // quoted.
      if (box.count <= 4) {
        samples += " (" + std::to_string(x) + ", " + std::to_string(y) + ") is " +
                   (inside ? hex(got) : std::string("off-screen")) + " for " + hex(want) + ";";
      }
    }
  }
  result.mismatches = box.count;
  if (box.count != 0) {
    result.summary = "pixels that differ from the scene at camera (" +
                     std::to_string(camera.x) + ", " + std::to_string(camera.y) +
                     "), window coordinates: " + box.describe() + "; e.g." + samples;
  }
  return result;
}

std::string describeWindow(const Image& image, Point origin, int width, int height) {
  Box black;
  Box red;
  long white = 0;
  long other = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int ix = origin.x + x;
      const int iy = origin.y + y;
      // Off-screen pixels enter no tally, so the counts can add up to less than width * height.
      if (ix < 0 || iy < 0 || ix >= image.width || iy >= image.height) continue;
      switch (image.at(ix, iy)) {
        case WHITE: ++white; break;
        case BLACK: black.add(x, y); break;
        case RED: red.add(x, y); break;
        default: ++other;
      }
    }
  }
  return "window at (" + std::to_string(origin.x) + ", " + std::to_string(origin.y) +
         "): white " + std::to_string(white) + ", black " + black.describe() + ", red " +
         red.describe() + ", other colours " + std::to_string(other);
}

}  // namespace e2e
