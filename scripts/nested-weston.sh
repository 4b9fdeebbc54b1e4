#!/usr/bin/env bash
# Runs a Wayland client for a few seconds in a compositor of its own: weston with its X11
# backend on a private Xvfb display, the same set-up as the end-to-end test
# (tests/e2e/compositor_test.cpp) with the same weston.ini. Optionally saves a PNG screenshot of
# weston's output (1024 x 768, the client's window on the desktop) before it stops everything it
# started, by process id.
#
#   scripts/nested-weston.sh [--seconds N] [--screenshot FILE.png] -- PROGRAM [ARGS...]
#
# The client's standard error goes to this script's. The script's exit status is the client's;
# the client sees the compositor go away at the end, which ends a well-behaved one.
set -euo pipefail

seconds=5
screenshot=
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --screenshot) screenshot=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [--seconds N] [--screenshot FILE.png] -- PROGRAM [ARGS...]" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "$0: no program given" >&2; exit 2; }

here=$(cd "$(dirname "$0")" && pwd)
output_w=1024 output_h=768
work=$(mktemp -d "${TMPDIR:-/tmp}/quenby-nested-XXXXXX")  # mode 0700: weston's runtime dir
chmod 0700 "$work"
xvfb_pid='' weston_pid='' program_pid=''

stop() {  # pid: SIGTERM, up to 5 s, then SIGKILL
  local pid=$1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$program_pid"; stop "$weston_pid"; stop "$xvfb_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() { echo "$0: $*" >&2; exit 1; }
# Waits up to 15 s for a condition, while the process it depends on still runs.
await() {
  local pid=$1 what=$2; shift 2
  for _ in $(seq 150); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || fail "$what: the process ended first"
    sleep 0.1
  done
  fail "$what: not within 15 s"
}

# Xvfb picks a free display itself and writes its number once it accepts connections.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
  3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
await "$xvfb_pid" "Xvfb" grep -q . "$work/display"
DISPLAY=":$(head -n1 "$work/display")"
export DISPLAY

XDG_RUNTIME_DIR=$work WAYLAND_DISPLAY='' weston --backend=x11-backend.so --use-pixman \
  --width=$output_w --height=$output_h --socket=quenby --config="$here/nested-weston.ini" \
  --log="$work/weston.log" >/dev/null 2>&1 &
weston_pid=$!
await "$weston_pid" "weston's socket" test -S "$work/quenby"
painted() {  # the shell has painted its background: the output is no longer black
  local p
  p=$(xwd -root -silent | convert xwd:- -format '%[hex:p{512,384}]' info: 2>/dev/null) || return 1
  [ -n "$p" ] && [ "${p:0:6}" != 000000 ]
}
await "$weston_pid" "weston's desktop" painted

# Put weston's cursor in the output's corner, away from where the window will be; its X11
# backend ignores the first enter after start-up, hence twice.
for _ in 1 2; do xdotool mousemove $((output_w - 1)) $((output_h - 1)) mousemove 1200 1000; done

XDG_RUNTIME_DIR=$work WAYLAND_DISPLAY=quenby "$@" &
program_pid=$!
for _ in $(seq $((seconds * 10))); do
  kill -0 "$program_pid" 2>/dev/null || break
  sleep 0.1
done

if [ -n "$screenshot" ]; then
  mkdir -p "$(dirname "$screenshot")"
  xwd -root -silent | convert xwd:- -crop "${output_w}x${output_h}+0+0" +repage "png:$screenshot"
fi

# The compositor goes first: the client then sees its connection break and ends by itself.
stop "$weston_pid"; weston_pid=''
status=0
for _ in $(seq 100); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$program_pid" 2>/dev/null; then
  echo "$0: the program still ran 10 s after the compositor stopped" >&2
  stop "$program_pid"
  status=1
else
  wait "$program_pid" || status=$?
fi
program_pid=''
[ -n "$screenshot" ] && echo "Screenshot: $(cd "$(dirname "$screenshot")" && pwd)/$(basename "$screenshot")"
exit "$status"
