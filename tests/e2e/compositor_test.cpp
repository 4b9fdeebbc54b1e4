// The program under a real compositor: weston with its X11 backend on Xvfb, both started here.
// The test looks at the X display the way a person would (screenshots), moves the real pointer
// with xdotool, and ends the run by stopping the compositor.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/screen.hpp"
#include "support/files.hpp"
#include "support/log.hpp"
#include "support/process.hpp"

namespace {

using namespace e2e;
using namespace std::chrono_literals;
using support::Clock;
using support::ExitState;
using support::Process;
using support::readFile;
using support::SpawnOptions;
using support::Stdio;
using support::tail;
using support::TempDir;
namespace fs = std::filesystem;

const fs::path PROGRAM = QUENBY_PROGRAM;
const fs::path WESTON_INI = QUENBY_WESTON_INI;
const fs::path ARTIFACTS = QUENBY_E2E_ARTIFACTS;

// weston's output is a 1024 x 768 X window at the top-left of a larger X screen (no window
// manager moves it), so X screen and output coordinates are the same.
constexpr int SCREEN_WIDTH = 1280;
constexpr int SCREEN_HEIGHT = 1024;
constexpr int OUTPUT_WIDTH = 1024;
constexpr int OUTPUT_HEIGHT = 768;
// weston draws its cursor where the pointer last was on the output, except over a surface that
// set none, such as the program's. Before the window appears the pointer goes to the output's
// last pixel, where the cursor's image hangs off the output and a window placed inside the
// output hardly ever reaches, then beyond the output, where weston sees no motion at all.
constexpr Point OUTPUT_CORNER{OUTPUT_WIDTH - 1, OUTPUT_HEIGHT - 1};
constexpr int CURSOR_BOX = 8;  // what shows of the cursor there, its shadow included
constexpr Point PARKING{1200, 1000};

constexpr int WINDOW_WIDTH = 800;
constexpr int WINDOW_HEIGHT = 600;
// The first frame puts the scene's origin at the middle of the 800 x 600 buffer, and a later
// resize leaves it there.
constexpr Point FIRST_CAMERA{WINDOW_WIDTH / 2, WINDOW_HEIGHT / 2};

const char* const SOCKET_NAME = "quenby-e2e";

bool socketAccepts(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

enum class Shell { Desktop, Kiosk };

// Xvfb, weston on it, and the program in weston; stopped in reverse order, by their ids.
class UnderWeston : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(PROGRAM)) << PROGRAM;
    artifacts_ = ARTIFACTS / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(artifacts_);
    program_log_ = artifacts_ / "program.log";
    scratch_ = std::make_unique<TempDir>("quenby-e2e-");
    runtime_dir_ = std::make_unique<TempDir>("quenby-e2e-runtime-");
  }

  // The whole of the program's log goes to the artifacts directory; failure messages show its end.
  void TearDown() override {
    if (program_) {
      program_->stop();
      support::writeFile(program_log_, program_->log());
    }
    program_.reset();
    weston_.reset();
    xvfb_.reset();
  }

  void startSession(Shell shell) {
    ASSERT_NO_FATAL_FAILURE(startXvfb());
    ASSERT_NO_FATAL_FAILURE(startWeston(shell));
    if (shell == Shell::Desktop) {
      ASSERT_NO_FATAL_FAILURE(settleDesktop());
    }
    ASSERT_NO_FATAL_FAILURE(startProgram());
  }

  void startXvfb() {
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0) << std::strerror(errno);
    SpawnOptions options;
    // -displayfd: Xvfb takes the first free display number itself and writes it once it
    // accepts connections, so parallel runs never race for a number.
    const std::string screen =
        std::to_string(SCREEN_WIDTH) + "x" + std::to_string(SCREEN_HEIGHT) + "x24";
    options.argv = {"Xvfb",      "-displayfd", "3",       "-screen", "0", screen,
                    "-nolisten", "tcp",        "-noreset"};
    options.fd3 = pipe_fds[1];
    options.error = Stdio::File;
    options.error_path = artifacts_ / "xvfb.log";
    try {
      xvfb_ = std::make_unique<Process>(options);
    } catch (const std::exception& e) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      FAIL() << e.what();
    }
    ::close(pipe_fds[1]);
    std::string number;
    const auto deadline = Clock::now() + 15s;
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[32];
      ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;  // Xvfb ended without naming a display
      number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    ASSERT_NE(number.find('\n'), std::string::npos)
        << "Xvfb named no display within 15 s: " << readFile(artifacts_ / "xvfb.log");
    display_ = ":" + number.substr(0, number.find('\n'));
  }

  void startWeston(Shell shell) {
    SpawnOptions options;
    options.argv = {"weston",
                    "--backend=x11-backend.so",
                    "--use-pixman",
                    "--width=" + std::to_string(OUTPUT_WIDTH),
                    "--height=" + std::to_string(OUTPUT_HEIGHT),
                    std::string("--socket=") + SOCKET_NAME,
                    "--config=" + WESTON_INI.string(),
                    "--log=" + (artifacts_ / "weston.log").string()};
    if (shell == Shell::Kiosk) options.argv.push_back("--shell=kiosk-shell.so");
    options.env = {{"DISPLAY", display_},
                   {"XDG_RUNTIME_DIR", runtime_dir_->path().string()},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"WAYLAND_SOCKET", std::nullopt}};
    options.error = Stdio::File;
    options.error_path = artifacts_ / "weston.stderr";
    try {
      weston_ = std::make_unique<Process>(options);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    const fs::path socket = runtime_dir_->path() / SOCKET_NAME;
    const auto deadline = Clock::now() + 15s;
    while (!socketAccepts(socket)) {
      if (auto ended = weston_->poll()) {
        FAIL() << "weston ended (" << ended->describe()
               << ") before serving: " << readFile(artifacts_ / "weston.log");
      }
      ASSERT_LT(Clock::now(), deadline) << "weston's socket did not accept within 15 s: "
                                        << readFile(artifacts_ / "weston.log");
      std::this_thread::sleep_for(20ms);
    }
  }

  // Waits until the output shows the desktop's background and nothing else but the cursor at
  // the output's last pixel. weston's X11 backend ignores the first X enter event after its
  // start, so the pointer's trip may have to be made twice.
  void settleDesktop() {
    const fs::path xwd = scratch_->path() / "desktop.xwd";
    const auto deadline = Clock::now() + 15s;
    for (;;) {
      ASSERT_NO_FATAL_FAILURE(movePointer(OUTPUT_CORNER));
      ASSERT_NO_FATAL_FAILURE(movePointer(PARKING));
      std::this_thread::sleep_for(100ms);
      Image image;
      ASSERT_NO_FATAL_FAILURE(screenshot(xwd, image));
      const std::uint32_t background = image.at(OUTPUT_WIDTH / 2, OUTPUT_HEIGHT / 2);
      // Black: weston has not painted the shell's background yet.
      bool plain = background != BLACK && background != WHITE;
      for (int y = 0; y < OUTPUT_HEIGHT && plain; ++y) {
        for (int x = 0; x < OUTPUT_WIDTH && plain; ++x) {
          const bool cursor = x >= OUTPUT_WIDTH - CURSOR_BOX && y >= OUTPUT_HEIGHT - CURSOR_BOX;
          plain = cursor || image.at(x, y) == background;
        }
      }
      if (plain) return;
      if (Clock::now() >= deadline) {
        savePng(xwd, "0-desktop-last");
        FAIL() << "within 15 s weston's output did not come to show its background alone";
      }
    }
  }

  void startProgram() {
    SpawnOptions options;
    options.argv = {PROGRAM.string()};
    options.env = {{"WAYLAND_DISPLAY", SOCKET_NAME},
                   {"XDG_RUNTIME_DIR", runtime_dir_->path().string()},
                   {"WAYLAND_SOCKET", std::nullopt},
                   {"DISPLAY", std::nullopt}};
    options.error = Stdio::Capture;
    // A private, empty /dev/shm needs root or a user namespace; elsewhere the program shares the
    // machine's.
    if (support::privateShmAvailable()) options.private_dev_shm = support::PrivateDevShm{.bytes = 64 << 20};
    try {
      program_ = std::make_unique<Process>(options);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }

  void tool(std::vector<std::string> argv) {
    SpawnOptions options;
    options.argv = std::move(argv);
    options.env = {{"DISPLAY", display_}};
    options.error = Stdio::File;
    options.error_path = scratch_->path() / "tool.stderr";
    ExitState state;
    try {
      state = support::runTool(options);
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
    ASSERT_EQ(state.code, 0) << options.argv[0] << ": " << state.describe() << ": "
                             << readFile(options.error_path);
  }

  void movePointer(Point p) {
    tool({"xdotool", "mousemove", std::to_string(p.x), std::to_string(p.y)});
  }

  void screenshot(const fs::path& xwd, Image& image) {
    ASSERT_NO_FATAL_FAILURE(
        tool({"xwd", "-root", "-silent", "-display", display_, "-out", xwd.string()}));
    auto read = readXwd(xwd);
    ASSERT_TRUE(read.has_value()) << read.error();
    image = std::move(*read);
  }

  // The compositor's output as a person sees it, as a PNG in the build tree.
  void savePng(const fs::path& xwd, const std::string& name) {
    const fs::path png = artifacts_ / (name + ".png");
    tool({"convert", "xwd:" + xwd.string(), "-crop",
          std::to_string(OUTPUT_WIDTH) + "x" + std::to_string(OUTPUT_HEIGHT) + "+0+0", "+repage",
          "png:" + png.string()});
    std::cout << "screenshot: " << png.string() << "\n";
  }

  // Takes screenshots until a width x height window shows the scene at `camera`; frames in
  // flight when the pointer moved take a few passes to reach the display.
  void awaitScene(int width, int height, Point camera, std::chrono::seconds limit,
                  const std::string& name, Point& origin) {
    const fs::path xwd = scratch_->path() / (name + ".xwd");
    const auto deadline = Clock::now() + limit;
    std::string last;
    for (;;) {
      if (auto ended = program_->poll()) {
        FAIL() << "the program ended (" << ended->describe() << ") before showing " << name
               << "; its log:\n"
               << tail(program_->log());
      }
      Image image;
      ASSERT_NO_FATAL_FAILURE(screenshot(xwd, image));
      if (auto found = findWhiteFramedWindow(image, width, height)) {
        SceneComparison diff = compareScene(image, *found, width, height, camera);
        if (diff.mismatches == 0) {
          origin = *found;
          savePng(xwd, name);
          return;
        }
        last = describeWindow(image, *found, width, height) + "; " + diff.summary;
      } else {
        last = "no white-framed " + std::to_string(width) + " x " + std::to_string(height) +
               " window on the display";
      }
      if (Clock::now() >= deadline) {
        savePng(xwd, name + "-last");
        FAIL() << "after " << limit.count() << " s the display still does not show " << name
               << ": " << last << "\nthe program's log:\n"
               << tail(program_->log());
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // Lets the program run at least `passes` more passes, and long enough for the compositor to
  // have forwarded what the X server just received.
  void letPassesRun(std::size_t passes) {
    const std::size_t target = support::timings(program_->log()).size() + passes;
    const auto earliest = Clock::now() + 150ms;
    const bool passed = program_->waitForLog(
        [&](std::string_view log) { return support::timings(log).size() >= target; }, 15s);
    ASSERT_FALSE(program_->poll().has_value()) << "the program ended during the drag; its log:\n"
                                               << tail(program_->log());
    ASSERT_TRUE(passed) << "the program made no " << passes << " passes in 15 s";
    std::this_thread::sleep_until(earliest);
  }

  // Stops the compositor and checks how the program ended: status 0, its last pass logged
  // after the broken connection, and nothing in its log but its own messages, each whole.
  void endByStoppingTheCompositor(std::vector<std::string>& lines) {
    const ExitState weston_end = weston_->stop(SIGTERM, 10s);
    const auto program_end = program_->wait(15s);
    ASSERT_TRUE(program_end.has_value())
        << "the program still runs 15 s after weston ended (" << weston_end.describe() << ")";
    EXPECT_EQ(*program_end, 0) << program_end->describe();

    const std::string log = program_->log();
    ASSERT_TRUE(log.ends_with('\n')) << "the log does not end with a whole line:\n" << tail(log);
    lines = support::splitLines(log);
    ASSERT_GE(lines.size(), 3u) << log;
    EXPECT_EQ(lines.front(), "[Wayland] Connection established.");
    // The broken connection shows in the drain; that pass still draws and logs its timing.
    EXPECT_EQ(lines[lines.size() - 2], "Dispatch error -1.") << tail(log, 5);
    EXPECT_TRUE(support::parseTiming(lines.back())) << lines.back();

    for (const std::string& line : lines) {
      EXPECT_TRUE(support::isMessage(line)) << "not a message of the program: \"" << line << "\"";
    }
  }

  std::string seeLog() const { return "(the whole log: " + program_log_.string() + ")"; }

  fs::path artifacts_;
  fs::path program_log_;
  std::unique_ptr<TempDir> scratch_;
  std::unique_ptr<TempDir> runtime_dir_;
  std::unique_ptr<Process> xvfb_;
  std::unique_ptr<Process> weston_;
  std::unique_ptr<Process> program_;
  std::string display_;
};

// The desktop shell a user has: a floating window of the program's own size.
TEST_F(UnderWeston, DesktopShowsTheScenePansWithALeftDragAndEndsWhenTheCompositorGoesAway) {
  ASSERT_NO_FATAL_FAILURE(startSession(Shell::Desktop));

  // First frame: the scene centred in an 800 x 600 window.
  Point origin;
  ASSERT_NO_FATAL_FAILURE(
      awaitScene(WINDOW_WIDTH, WINDOW_HEIGHT, FIRST_CAMERA, 30s, "1-first-frame", origin));

  // A left-button drag pans the board by the drag's distance. Not a multiple of the 32-pixel
  // pitch, so a board shifted by whole cells cannot pass.
  constexpr Point drag{75, -53};
  constexpr int step_count = 5;
  const Point start{origin.x + 300, origin.y + 200};
  // Entering the window delivers no motion event, and a drag pans from the position of the last
  // motion: a move into the window, then one within it. The way in is made twice, since weston
  // may have ignored the first X enter event after its start (see settleDesktop).
  for (int entry = 0; entry < 2; ++entry) {
    ASSERT_NO_FATAL_FAILURE(movePointer(PARKING));
    ASSERT_NO_FATAL_FAILURE(movePointer({start.x + 20, start.y + 40}));
  }
  ASSERT_NO_FATAL_FAILURE(letPassesRun(3));
  ASSERT_NO_FATAL_FAILURE(movePointer(start));
  ASSERT_NO_FATAL_FAILURE(letPassesRun(3));
  ASSERT_NO_FATAL_FAILURE(tool({"xdotool", "mousedown", "1"}));
  ASSERT_NO_FATAL_FAILURE(letPassesRun(3));
  for (int step = 1; step <= step_count; ++step) {
    ASSERT_NO_FATAL_FAILURE(
        movePointer({start.x + drag.x * step / step_count, start.y + drag.y * step / step_count}));
    ASSERT_NO_FATAL_FAILURE(letPassesRun(1));
  }
  // A pass that sees the button already released does not pan by the movement before it.
  ASSERT_NO_FATAL_FAILURE(letPassesRun(3));
  ASSERT_NO_FATAL_FAILURE(tool({"xdotool", "mouseup", "1"}));
  ASSERT_NO_FATAL_FAILURE(letPassesRun(3));
  ASSERT_NO_FATAL_FAILURE(movePointer(PARKING));
  Point after;
  ASSERT_NO_FATAL_FAILURE(awaitScene(WINDOW_WIDTH, WINDOW_HEIGHT,
                                     {FIRST_CAMERA.x + drag.x, FIRST_CAMERA.y + drag.y}, 15s,
                                     "2-after-drag", after));
  EXPECT_EQ(after, origin) << "the window moved on the desktop";

  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(endByStoppingTheCompositor(lines));
  EXPECT_EQ(std::ranges::count(lines, std::string("[Wayland] Surface commited.")), 1)
      << seeLog();
  const auto resizes = support::linesStartingWith(lines, "[Wayland] Reizing");
  ASSERT_FALSE(resizes.empty()) << seeLog();
  EXPECT_EQ(resizes.front(), "[Wayland] Reizing window to 800x600 = 1920000B.");
}

// A shell that makes every window fill the output: its first configure, during the wait at
// start-up, suggests 1024 x 768 and does not change the first buffer; the one that comes with
// the activation does, and the scene stays where the first frame put it.
TEST_F(UnderWeston, KioskFirstDraws800x600ThenTakesTheOutputsSizeWithoutRecentring) {
  ASSERT_NO_FATAL_FAILURE(startSession(Shell::Kiosk));

  Point origin;
  ASSERT_NO_FATAL_FAILURE(
      awaitScene(OUTPUT_WIDTH, OUTPUT_HEIGHT, FIRST_CAMERA, 30s, "1-output-size", origin));
  EXPECT_EQ(origin, (Point{0, 0}));

  std::vector<std::string> lines;
  ASSERT_NO_FATAL_FAILURE(endByStoppingTheCompositor(lines));
  const auto suggested = std::ranges::find(
      lines, std::string("[Wayland] xdg toplevel configure: w = 1024, h = 768."));
  const auto committed = std::ranges::find(lines, std::string("[Wayland] Surface commited."));
  EXPECT_LT(suggested, committed) << "no size suggested during the wait at start-up " << seeLog();
  const auto resizes = support::linesStartingWith(lines, "[Wayland] Reizing");
  ASSERT_GE(resizes.size(), 2u) << seeLog();
  EXPECT_EQ(resizes.front(), "[Wayland] Reizing window to 800x600 = 1920000B.");
  EXPECT_EQ(resizes.back(), "[Wayland] Reizing window to 1024x768 = 3145728B.");
}

}  // namespace
