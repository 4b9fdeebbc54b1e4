#!/usr/bin/env bash
# Builds the program and runs it: the README's first command, for a fresh clone on a fresh
# Debian machine (as root or as a user with sudo).
#
# On a Wayland desktop the program runs in the foreground until its window is closed. Where no
# compositor is reachable (a fresh machine, a CI box) it runs for a few seconds in a nested
# weston on Xvfb (scripts/nested-weston.sh), and a PNG screenshot of that compositor's output,
# the program's window on the desktop, is saved in the build directory and its path printed.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
cmake -S . -B build -G Ninja
cmake --build build

program=build/src/main/brindlework-quenby
# The client library's own rules: WAYLAND_DISPLAY, else wayland-0 in XDG_RUNTIME_DIR.
if [ -n "${WAYLAND_DISPLAY:-}" ] || { [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -S "$XDG_RUNTIME_DIR/wayland-0" ]; }; then
  exec "$program"
fi

echo "No Wayland compositor reachable: running the program for 5 s in a nested weston on Xvfb." >&2
exec bash scripts/nested-weston.sh --seconds 5 --screenshot build/screenshot.png -- "$program"
