// The paced loop of the real program, measured against the scripted server: passes per second,
// CPU time per pass, render time per pass (from the program's timing lines) and resident memory
// (all of it, and the anonymous part) at the start and at the end of the measured stretch. Run
// through bench/loop/run.sh.
//
//   bench_loop [seconds per size]
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peer/peer.hpp"
#include "support/log.hpp"
#include "support/proc.hpp"
#include "programs/program.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The figures of one size. The pass count and averages cover the measured stretch only, while
// missed is counted over the program's whole log, start-up included.
struct Result {
  int width, height;
  double seconds;
  std::size_t passes;
  double cpu_ms_per_pass;
  double render_ms_per_pass;
  std::size_t missed;
  std::uint64_t rss_start_kib, rss_end_kib;
  std::uint64_t anon_start_kib, anon_end_kib;
};

// Runs a new server and program for one size and gives nullopt as soon as a step fails. The server
// is declared first because the program starts in its environment, and so it is also destroyed
// last.
std::optional<Result> measure(int width, int height, std::chrono::seconds duration) {
  peer::Server server(peer::Config{.pixels = peer::PixelCapture::None});
  support::Program program(server.environment());
  if (!server.waitForCommits(3)) return std::nullopt;
  const std::optional<pid_t> pid = support::clientPid(server);
  if (!pid) return std::nullopt;
  // No configure is sent for 800x600; that run measures the program at the size it starts with.
  if (width != 800 || height != 600) {
    if (!server.configure(width, height)) return std::nullopt;
    // Waits until the latest commit has the new width, so that no pass at the old size is
    // measured. Comparing the width is enough to tell 3840 from 800.
    if (!server.waitFor([&](const peer::Record& r) { return !r.commits.empty() && r.commits.back().width == width; }))
      return std::nullopt;
  }
  // A few passes at the size before measuring.
  if (!program.waitForLines(support::TIMING_PREFIX, program.count(support::TIMING_PREFIX) + 3)) return std::nullopt;

  // Both the count at the start and the index of the first measured entry in timings below.
  const std::size_t passes_start = program.count(support::TIMING_PREFIX);
  const auto cpu_start = support::cpuNanoseconds(*pid);
  const auto rss_start = support::residentKiB(*pid);
  const auto anon_start = support::anonymousResidentKiB(*pid);
  const auto start = Clock::now();
  std::this_thread::sleep_for(duration);
  // Measured up to a timing line: the stretch is whole passes.
  const std::size_t wanted = program.count(support::TIMING_PREFIX) + 1;
  // Waiting for one more line than were there after the sleep also guarantees at least one pass,
  // even for a duration of zero, so the divisions by passes below are never by zero.
  if (!program.waitForLines(support::TIMING_PREFIX, wanted)) return std::nullopt;
  const auto cpu_end = support::cpuNanoseconds(*pid);
  const auto rss_end = support::residentKiB(*pid);
  const auto anon_end = support::anonymousResidentKiB(*pid);
  const auto end = Clock::now();
  const std::size_t passes_end = program.count(support::TIMING_PREFIX);
  server.close();
  // The readings are tested only now, after the program has ended. A non-zero exit status discards
  // the measurement too.
  if (program.wait() != 0 || !cpu_start || !cpu_end || !rss_start || !rss_end || !anon_start ||
      !anon_end)
    return std::nullopt;

  const std::vector<support::Timing> timings = support::timings(program.log());
  const std::size_t passes = passes_end - passes_start;
  double render_sum = 0;
  // With 5 lines at the start and 605 at the end, entries 5 to 604 are summed, 600 passes. CPU
  // time is in nanoseconds, so 1,200,000,000 over those passes gives 2 ms each.
  for (std::size_t i = passes_start; i < passes_end && i < timings.size(); ++i) render_sum += timings[i].render_ms;
  return Result{
      .width = width,
      .height = height,
      .seconds = std::chrono::duration<double>(end - start).count(),
      .passes = passes,
      .cpu_ms_per_pass = static_cast<double>(*cpu_end - *cpu_start) / 1e6 / static_cast<double>(passes),
      .render_ms_per_pass = render_sum / static_cast<double>(passes),
      .missed = program.count("MISSED FRAME"),
      .rss_start_kib = *rss_start,
      .rss_end_kib = *rss_end,
      .anon_start_kib = *anon_start,
      .anon_end_kib = *anon_end,
  };
}

}  // namespace

int main(int argc, char** argv) {
  // Ten seconds by default. Text that is not a number parses as 0, which still measures at least
  // one pass.
  const long seconds = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10;
  if (!support::privateShmAvailable()) {
    std::fprintf(stderr, "bench_loop: %s\n", support::privateShmUnavailableReason().c_str());
    return 1;
  }
  std::printf("%-11s %8s %7s %10s %12s %12s %9s %7s %17s %17s\n", "size", "seconds", "passes", "passes/s",
              "cpu ms/pass", "render ms", "cpu/rndr", "missed", "rss KiB start>end", "anon KiB start>end");
  for (const auto& [width, height] : {std::pair{800, 600}, std::pair{3840, 2160}}) {
    const std::optional<Result> r = measure(width, height, std::chrono::seconds(seconds));
    // The first failure ends the benchmark with status 1; rows already printed stay.
    if (!r) {
      std::fprintf(stderr, "bench_loop: the run at %dx%d failed\n", width, height);
      return 1;
    }
    // The cpu/rndr column divides CPU time by render time per pass: 2.0 ms over 1.6 ms prints
    // 1.25.
    std::printf("%5dx%-5d %8.2f %7zu %10.2f %12.3f %12.3f %9.2f %7zu %8lu>%-8lu %8lu>%-8lu\n", r->width, r->height,
                r->seconds, r->passes, static_cast<double>(r->passes) / r->seconds, r->cpu_ms_per_pass,
                r->render_ms_per_pass, r->cpu_ms_per_pass / r->render_ms_per_pass, r->missed,
                static_cast<unsigned long>(r->rss_start_kib), static_cast<unsigned long>(r->rss_end_kib),
                static_cast<unsigned long>(r->anon_start_kib), static_cast<unsigned long>(r->anon_end_kib));
  }
  return 0;
}
