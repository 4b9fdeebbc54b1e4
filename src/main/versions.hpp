// The versions at which the compositor's globals are bound.
#pragma once

#include <algorithm>
#include <cstdint>

// The newest versions whose events the handler tables hold a slot for: wl_seat 9 (its pointer
// has eleven events), xdg_wm_base 7 (versions 6 and 7 add no events).
inline constexpr std::uint32_t SEAT_VERSION_COVERED = 9;
inline constexpr std::uint32_t XDG_WM_BASE_VERSION_COVERED = 7;

// The version at which an announced global is bound: the announced one, but never above what
// the client library's description knows (`library_version`) nor what the tables cover, since
// the library treats an event it has no description for as a fatal protocol error.
constexpr std::uint32_t boundVersion(std::uint32_t announced, int library_version, std::uint32_t covered) {
  const std::uint32_t known = library_version > 0 ? static_cast<std::uint32_t>(library_version) : 1;
  return std::min({announced, known, covered});
}
