/*
 * Measures intervals as the difference between a boot-time reading in nanoseconds and a stored
 * origin. start() reports an unreadable clock to its caller, whereas read() and lap() abort
 * through the checks, as they do if a reading falls below the origin. Only lap() moves the origin.
 */
#include "main/clock.hpp"

#include <time.h>

#include "check/check.hpp"

namespace frameclock {
namespace {

std::optional<std::uint64_t> now() noexcept {
  timespec reading{};
  if (::clock_gettime(CLOCK_BOOTTIME, &reading) != 0) return std::nullopt;
  const auto seconds = check::narrow<std::uint64_t>(reading.tv_sec);
  const auto nanoseconds = check::narrow<std::uint64_t>(reading.tv_nsec);
  return check::add(check::mul(seconds, std::uint64_t{1'000'000'000}), nanoseconds);
}

// Once the clock has been read at the start it cannot stop working.
std::uint64_t nowChecked() noexcept {
  const std::optional<std::uint64_t> reading = now();
  check::require(reading.has_value(), "boot-time clock failed after it had started");
  return *reading;
}

}  // namespace

std::optional<FrameClock> FrameClock::start() noexcept {
  const std::optional<std::uint64_t> origin = now();
  if (!origin) return std::nullopt;
  return FrameClock(*origin);
}

std::uint64_t FrameClock::read() const noexcept { return check::sub(nowChecked(), origin_); }

std::uint64_t FrameClock::lap() noexcept {
  const std::uint64_t reading = nowChecked();
  const std::uint64_t elapsed = check::sub(reading, origin_);
  // The reading that ended this lap starts the next one, so successive laps add up without a gap.
  origin_ = reading;
  return elapsed;
}

}  // namespace frameclock
