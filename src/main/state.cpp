/*
 * Gives listener callbacks checked, by-reference access to the record they share.
 */
#include "main/state.hpp"

#include <cstdint>

#include "check/check.hpp"

WaylandState& stateFrom(void* data) noexcept {
  check::require(data != nullptr, "listener user data is null");
  check::require(reinterpret_cast<std::uintptr_t>(data) % alignof(WaylandState) == 0,
                 "listener user data is misaligned");
  // Neither check proves the type: data must point to a live WaylandState.
  return *static_cast<WaylandState*>(data);
}
