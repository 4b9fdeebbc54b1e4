// Reading the program's log: its lines, counts of a text, the timing line every pass ends with
// ("Render: {d}ms, Sleeping: {d}ms, Frame: {d}ms."), and whether a line is one of its messages.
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

// Every message the program writes, without its line feed, "{d}" standing for a number and
// "{s}" for a text.
inline constexpr std::string_view MESSAGES[] = {
    "Error connecting to wayland display.",
    "[Wayland] Connection established.",
    "Error getting registry.",
    "ERROR: Wayland compositor, seat, or shm not bound.",
    "ERROR: Could not create surface.",
    "ERROR: Could not create xdg surface.",
    "ERROR: Could not get xdg toplevel",
    "[Wayland] Surface commited.",
    "[Wayland] ERROR: OOM!",
    "[Wayland] ERROR: timer not supported.",
    "Poll error: Unexpected.",
    "Poll error: SystemResources: Kernel has no space for table allocations.",
    "Dispatch error {d}.",
    "MISSED FRAME",
    "Render: {d}ms, Sleeping: {d}ms, Frame: {d}ms.",
    "[Wayland] Created shm file {s}",
    "Error creating shm file {s}",
    "[Wayland] ftruncate shm to size {d}B",
    "[Wayland] Error creating memory pool!",
    "[Wayland] Reizing window to {d}x{d} = {d}B.",
    "[Wayland] Error creating buffer!",
    "[Wayland] Binding to interface {s} version {d}.",
    "[Wayland] wl_seat: got pointer capability",
    "[Wayland] wl_seat name {s}",
    "[Wayland] Pong.",
    "[Wayland] xdg toplevel configure: w = {d}, h = {d}.",
    "Close.",
    "[Wayland] xdg toplevel configure bounds: w = {d}, h = {d}.",
    "[Wayland] xdg toplevel wm capabilities.",
    "[Wayland] Pointer frame axis: x = {d}, y = {d}",
};

// Whether `line` (no line feed) is `format` with its placeholders filled: "{d}" by a number as
// the program writes one (digits with an optional fraction, "nan" or "inf", each with an
// optional "-"), "{s}" by any text, the empty one too.
bool matchesMessage(std::string_view line, std::string_view format);
// Whether `line` (no line feed) is one of MESSAGES, filled.
bool isMessage(std::string_view line);

// The end of a log, for failure messages.
std::string tail(std::string_view log, std::size_t lines = 30);

}  // namespace support
