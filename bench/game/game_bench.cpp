// The game layer's frame cost against plain fills of the same buffer, and the cost of one
// square wholly inside, partly clipped and wholly outside. Ends with a table of ratios.
#include <benchmark/benchmark.h>
#include <pixman.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "root/fill.hpp"
#include "root/root.hpp"

namespace {

// The name also ends every registered benchmark name, such as "updateAndRender/800x600", and
// RatioReporter looks results up by it, so both sides must keep the same form.
struct Size {
  std::int32_t width;
  std::int32_t height;
  std::string name() const { return std::to_string(width) + "x" + std::to_string(height); }
};

// The order sets the table's columns. Widths must differ, because pixelsFor keys its buffers by
// width alone.
constexpr Size SIZES[] = {{800, 600}, {1920, 1080}, {3840, 2160}};
// Four equal bytes, so the memset with 0xFF in byteFill leaves the same pixels as a fill with this
// value.
constexpr std::uint32_t WHITE = 0xFFFFFFFF;
// Four unequal bytes: takes the vector loop rather than the byte fill.
constexpr std::uint32_t MIXED = 0xFF336699;

// Page-aligned, already faulted in, like the platform layer's shared-memory mapping.
class Pixels {
 public:
  explicit Pixels(Size size)
      : size_(size),
        bytes_(static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) * 4) {
    void* at =
        mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (at == MAP_FAILED) {
      std::perror("mmap");
      std::abort();
    }
    data_ = static_cast<std::uint32_t*>(at);
    // A mapping can succeed even when populating it falls short. Writing every byte here makes
    // sure that no page is touched for the first time inside a timed loop.
    std::memset(data_, 0, bytes_);
  }
  ~Pixels() { munmap(data_, bytes_); }
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;

  std::uint32_t* data() { return data_; }
  std::size_t count() const { return bytes_ / 4; }
  std::size_t bytes() const { return bytes_; }
  // A view that owns nothing and holds only while this object lives. The third field is the row
  // length in bytes, 3200 for a width of 800.
  platform::OffscreenBuffer buffer() {
    return {size_.width, size_.height, size_.width * 4,
            std::span(reinterpret_cast<std::byte*>(data_), bytes_)};
  }

 private:
  Size size_;
  std::size_t bytes_;
  std::uint32_t* data_;
};

// One buffer per size, shared by every benchmark of that size, so that all of them write the
// same pages.
Pixels& pixelsFor(Size size) {
  static std::map<std::int32_t, std::unique_ptr<Pixels>> buffers;
  // The first request for a width inserts a null pointer, which the next line fills, so a size
  // whose benchmarks are all filtered out is never mapped. The static map keeps the buffers until
  // exit.
  std::unique_ptr<Pixels>& pixels = buffers[size.width];
  if (!pixels) pixels = std::make_unique<Pixels>(size);
  return *pixels;
}

// Called after the loop, when the iteration count is final. Each iteration counts as one whole
// buffer, 1,920,000 bytes at 800x600.
void countBytes(benchmark::State& state, const Pixels& pixels) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(pixels.bytes()));
}

void updateAndRender(benchmark::State& state, Size size) {
  Pixels& pixels = pixelsFor(size);
  // Set up outside the loop: the first iteration starts from false and zeros, later ones from
  // whatever the game layer left there. 1024 elements of 8 bytes make 8192 bytes of storage.
  std::vector<std::uint64_t> storage(1024);  // zero-filled, 8-byte aligned
  platform::AppMemory memory{false, std::as_writable_bytes(std::span(storage))};
  const platform::AppInput input{.mouse_x = 0.0, .mouse_y = 0.0, .scroll_y = 0.0};
  for (auto _ : state) {
    root::updateAndRender(&memory, pixels.buffer(), input);
    benchmark::ClobberMemory();
  }
  countBytes(state, pixels);
}

void fillN(benchmark::State& state, Size size) {
  Pixels& pixels = pixelsFor(size);
  for (auto _ : state) {
    std::fill_n(pixels.data(), pixels.count(), WHITE);
    // Lets the pointer escape, so that ClobberMemory counts as a possible reader of the pixels.
    // Without the pair the compiler could drop stores that nothing reads.
    benchmark::DoNotOptimize(pixels.data());
    benchmark::ClobberMemory();
  }
  countBytes(state, pixels);
}

void byteFill(benchmark::State& state, Size size) {
  Pixels& pixels = pixelsFor(size);
  for (auto _ : state) {
    std::memset(pixels.data(), 0xFF, pixels.bytes());
    benchmark::DoNotOptimize(pixels.data());
    benchmark::ClobberMemory();
  }
  countBytes(state, pixels);
}

void pixmanFill(benchmark::State& state, Size size, std::uint32_t color) {
  Pixels& pixels = pixelsFor(size);
  for (auto _ : state) {
    // pixman takes the stride in 32-bit words, hence the plain width, where buffer() passes width
    // * 4 bytes.
    pixman_fill(pixels.data(), size.width, 32, 0, 0, size.width, size.height, color);
    benchmark::ClobberMemory();
  }
  countBytes(state, pixels);
}

void fillRectClear(benchmark::State& state, Size size, std::uint32_t color) {
  Pixels& pixels = pixelsFor(size);
  for (auto _ : state) {
    root::fillRect(pixels.buffer(), 0, 0, size.width, size.height, color);
    benchmark::ClobberMemory();
  }
  countBytes(state, pixels);
}

void fillSquareAt(benchmark::State& state, Size size, std::int32_t x, std::int32_t y) {
  Pixels& pixels = pixelsFor(size);
  // Built once, so the loop times the square and not the making of the view. No byte count is set,
  // since the pixels written depend on the position.
  platform::OffscreenBuffer buffer = pixels.buffer();
  for (auto _ : state) {
    // Opaque to the compiler, so that the clipping runs on every call as it does in a frame.
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
    benchmark::DoNotOptimize(buffer);
    root::fillSquare(buffer, x, y, 30, 0xFF000000);
    benchmark::ClobberMemory();
  }
}

// Prints the usual table and keeps every benchmark's real time per iteration (the median when
// repeated) for the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      // Made of the function name and arguments only, so parts the library adds for options such
      // as repetitions do not spoil the lookup by registered name.
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      // Once a median is stored, single runs of that name are ignored. The adjusted time is in the
      // run's own unit and the multiplier is units per second, so the quotient is seconds: 250
      // microseconds / 1e6 = 0.00025.
      if (run.run_type == Run::RT_Iteration && medians_.contains(name)) continue;
      (run.run_type == Run::RT_Aggregate ? medians_ : times_)[name] =
          run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void printRatios() const {
    std::printf("\nRatios of real time per call (%u hardware threads; the benchmarks run on one):\n",
                std::thread::hardware_concurrency());
    std::printf("%-46s", "");
    for (const Size& size : SIZES) std::printf("%12s", size.name().c_str());
    std::printf("\n");
    // The last two arguments are names from registerAll without the size. A name that matches
    // nothing prints dashes, not an error, so a rename there must be repeated here.
    row("updateAndRender / std::fill_n", "updateAndRender", "std::fill_n");
    row("updateAndRender / pixman_fill", "updateAndRender", "pixman_fill");
    row("updateAndRender / memset (byte fill)", "updateAndRender", "memset");
    row("fillRect clear, unequal bytes / pixman_fill", "fillRect/clear_mixed", "pixman_fill/mixed");
    row("fillRect square partly clipped / inside", "fillRect/clipped", "fillRect/inside");
    row("fillRect square outside / inside", "fillRect/outside", "fillRect/inside");
    absolute("updateAndRender, microseconds", "updateAndRender", 1e6);
    absolute("fillRect square inside, nanoseconds", "fillRect/inside", 1e9);
    absolute("fillRect square outside, nanoseconds", "fillRect/outside", 1e9);
  }

 private:
  // Prefers the median to a single run. A benchmark that failed or was filtered out has no entry
  // and gives -1, which callers recognise by its sign.
  double seconds(const std::string& name) const {
    if (const auto it = medians_.find(name); it != medians_.end()) return it->second;
    if (const auto it = times_.find(name); it != times_.end()) return it->second;
    return -1.0;
  }

  void row(const char* label, const std::string& top, const std::string& bottom) const {
    std::printf("%-46s", label);
    for (const Size& size : SIZES) {
      const double a = seconds(top + "/" + size.name());
      const double b = seconds(bottom + "/" + size.name());
      // A missing value on either side prints a dash, and so does a zero divisor. With 0.0003 over
      // 0.00015 the cell reads 2.00.
      if (a < 0 || b <= 0)
        std::printf("%12s", "-");
      else
        std::printf("%12.2f", a / b);
    }
    std::printf("\n");
  }

  // Stored times are seconds, so scale is the number of wanted units in a second: 0.00025 with 1e6
  // prints 250.0.
  void absolute(const char* label, const std::string& name, double scale) const {
    std::printf("%-46s", label);
    for (const Size& size : SIZES) {
      const double s = seconds(name + "/" + size.name());
      if (s < 0)
        std::printf("%12s", "-");
      else
        std::printf("%12.1f", s * scale);
    }
    std::printf("\n");
  }

  std::map<std::string, double> times_;
  std::map<std::string, double> medians_;
};

void registerAll() {
  for (const Size size : SIZES) {
    const std::string at = "/" + size.name();
    const auto add = [](const std::string& name, auto&& fn) {
      benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMicrosecond);
    };
    // The lambdas run long after this loop has ended, so they capture size by value.
    add("updateAndRender" + at, [size](benchmark::State& s) { updateAndRender(s, size); });
    add("std::fill_n" + at, [size](benchmark::State& s) { fillN(s, size); });
    add("memset" + at, [size](benchmark::State& s) { byteFill(s, size); });
    add("pixman_fill" + at, [size](benchmark::State& s) { pixmanFill(s, size, WHITE); });
    add("pixman_fill/mixed" + at, [size](benchmark::State& s) { pixmanFill(s, size, MIXED); });
    add("fillRect/clear_white" + at, [size](benchmark::State& s) { fillRectClear(s, size, WHITE); });
    add("fillRect/clear_mixed" + at, [size](benchmark::State& s) { fillRectClear(s, size, MIXED); });
    add("fillRect/inside" + at,
        [size](benchmark::State& s) { fillSquareAt(s, size, size.width / 2, size.height / 2); });
    // At 800x600 this is (785, 585), 15 pixels from the right and bottom edges, half of the 30
    // that fillSquareAt passes.
    add("fillRect/clipped" + at,
        [size](benchmark::State& s) { fillSquareAt(s, size, size.width - 15, size.height - 15); });
    // At 800x600 this is (900, 300): x lies 100 past the right edge, while y stays within the
    // buffer.
    add("fillRect/outside" + at,
        [size](benchmark::State& s) { fillSquareAt(s, size, size.width + 100, size.height / 2); });
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  // Initialize has taken the flags it knows out of argv. Anything left over is reported and ends
  // the program before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The ratios come from what ReportRuns stored, so this must follow the run.
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
