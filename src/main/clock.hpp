// The frame clock: nanoseconds on the boot-time clock, which is monotonic and keeps counting
// while the machine is suspended, so a pass that spans a suspend shows its true length.
#pragma once

#include <cstdint>
#include <optional>

namespace frameclock {

class FrameClock {
 public:
  // Starts the clock; nothing when the boot-time clock cannot be read.
  static std::optional<FrameClock> start() noexcept;

  // Nanoseconds since the start or the last lap.
  std::uint64_t read() const noexcept;
  // Nanoseconds since the start or the last lap; the clock then counts from now.
  std::uint64_t lap() noexcept;

 private:
  explicit FrameClock(std::uint64_t origin) noexcept : origin_(origin) {}
  std::uint64_t origin_;
};

}  // namespace frameclock
