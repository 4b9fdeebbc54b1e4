// Writing a message allocates nothing, on any of its paths. This program replaces the global
// allocation functions to count what the calling thread allocates while counting is on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <string>

#include "check/check.hpp"
#include "main/log.hpp"
#include "support/capture.hpp"

namespace {

// Per thread, so allocations that other threads make during a measurement are not counted.
thread_local bool counting = false;
std::atomic<long> allocations{0};

void* allocate(std::size_t size, std::size_t alignment) {
  if (counting) allocations.fetch_add(1);
  // malloc(0) may return null, which operator new would take for exhausted memory, so one byte is
  // requested instead. aligned_alloc wants a multiple of the alignment: 100 bytes at alignment 64
  // become 128.
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size == 0 ? 1 : size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  return p;
}

// Out of line, so that the compiler does not pair a free() with an inlined operator new.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = allocate(size, alignof(std::max_align_t))) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation passes through allocate() once and is
// counted once.
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* p = allocate(size, static_cast<std::size_t>(alignment))) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
// The nothrow forms hand a null from allocate() to the caller instead of throwing.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, alignof(std::max_align_t)); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, alignof(std::max_align_t)); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment));
}
// Memory from malloc and from aligned_alloc is both returned with free(), so every delete form can
// ignore its size and alignment arguments and end in release().
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace {

// The std::function is built by the caller before counting starts, so storage it may need for its
// callable does not show in the result. The counter is reset on each call, so measurements must
// not be nested.
long allocationsDuring(const std::function<void()>& work) {
  allocations = 0;
  counting = true;
  work();
  counting = false;
  return allocations.load();
}

// A control for the test below: its expected zero means something only if the replaced operators
// are really in use.
TEST(LogAllocations, TheCounterSeesAnAllocation) {
  static std::string* volatile kept = nullptr;  // keeps the compiler from eliding the pair
  const long seen = allocationsDuring([] {
    kept = new std::string(100, 'x');
    delete kept;
  });
  // The string object and its 100 characters normally make two allocations; the test asks for just
  // one, so as not to depend on the library's string layout.
  EXPECT_GE(seen, 1);
}

void ignoreSignal(int) {}

TEST(LogAllocations, WritingAMessageAllocatesNothing) {
  struct sigaction harmless {}, previous{};
  harmless.sa_handler = ignoreSignal;
  // Writing to a pipe without a reader raises SIGPIPE, whose default action would end the test
  // process. With this empty handler the write fails with EPIPE instead. The former action is put
  // back at the end.
  sigaction(SIGPIPE, &harmless, &previous);

  // The strings are built before any counting, and the lambda captures plain pointers to them, so
  // the test's own data adds no allocations. Both strings must outlive the calls.
  const std::string long_name = support::patterned(5000);
  const char* const name = long_name.c_str();
  const std::string controls(30, '\x1b');
  const char* const escaped_name = controls.c_str();
  const auto allKinds = [name, escaped_name] {
    wlog::logMessage("Poll error: SystemResources: Kernel has no space for table allocations.\n");
    wlog::logMessage("[Wayland] Binding to interface {s} version {d}.\n", "wl_seat", std::uint32_t{9});
    wlog::logMessage("[Wayland] wl_seat name {s}\n", name);
    wlog::logMessage("[Wayland] wl_seat name {s}\n", escaped_name);
    wlog::logMessage("[Wayland] Created shm file {s}\n", std::string_view("/wl_shm-brindlework-plankor"));
    // The smallest and largest values here and below give the longest integer texts, a sign with
    // ten digits and then twenty digits.
    wlog::logMessage("Dispatch error {d}.\n", std::numeric_limits<std::int32_t>::min());
    wlog::logMessage("[Wayland] ftruncate shm to size {d}B\n", std::numeric_limits<std::uint64_t>::max());
    wlog::logMessage("Render: {d}ms, Sleeping: {d}ms, Frame: {d}ms.\n", 1.234567, 1e300, std::uint64_t{65});
    wlog::logMessage("[Wayland] Pointer frame axis: x = {d}, y = {d}\n", std::numeric_limits<double>::denorm_min(),
                     -std::numeric_limits<double>::quiet_NaN());
  };

  {
    support::RecordCapture capture;
    EXPECT_EQ(allocationsDuring(allKinds), 0) << "writing to a working descriptor";
    // The long seat name, the long float and the subnormal each take two writes, the seat name
    // of escapes three.
    EXPECT_EQ(capture.records().size(), 14u);
  }
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  {
    // The same messages now meet a failing write, so the error path has to manage without
    // allocating too.
    support::Fd2Redirect redirect(fds[1]);
    EXPECT_EQ(allocationsDuring(allKinds), 0) << "writing to a pipe whose reader has gone";
  }
  ::close(fds[1]);
  sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
