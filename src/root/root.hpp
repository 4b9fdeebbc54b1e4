// The game layer's public face: the interface module and the per-frame entry, nothing else.
#pragma once

#include "platform/platform.hpp"

namespace root {

namespace platform = ::platform;

// Brings the game state up to date from `input` and draws the complete frame into `buffer`.
// `memory` is the same record on every call.
void updateAndRender(platform::AppMemory* memory, platform::OffscreenBuffer buffer,
                     platform::AppInput input) noexcept;

}  // namespace root
