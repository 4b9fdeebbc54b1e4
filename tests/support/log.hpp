// Reading the program's log: its lines, counts of a text, and the timing line every pass ends
// with ("Render: {d}ms, Sleeping: {d}ms, Frame: {d}ms.").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

inline constexpr std::string_view TIMING_PREFIX = "Render: ";

struct Timing {
  double render_ms = 0;
  double sleep_ms = 0;
  std::uint64_t frame_ms = 0;
};

// The lines of `text` without their line feeds; a last line without one counts too.
std::vector<std::string> splitLines(std::string_view text);
// Occurrences of `piece` in `text`, none overlapping.
std::size_t occurrences(std::string_view text, std::string_view piece);
// The lines that start with `prefix`, in order.
std::vector<std::string> linesStartingWith(const std::vector<std::string>& lines, std::string_view prefix);

// The values of a whole timing line (no line feed): render and sleep times as digits with an
// optional fraction, the frame time as whole digits. Nothing for anything else.
std::optional<Timing> parseTiming(std::string_view line);
// The values of every whole timing line in `log`, in order; a last line still being written
// (no line feed yet) is not one.
std::vector<Timing> timings(std::string_view log);

// The end of a log, for failure messages.
std::string tail(std::string_view log, std::size_t lines = 30);

}  // namespace support
