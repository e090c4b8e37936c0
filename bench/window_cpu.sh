#!/usr/bin/env bash
# CPU of the real main window under Xvfb, read from /proc: the whole process (utime+stime of
# /proc/PID/stat) and its main thread (/proc/PID/task/PID/stat), over a window of seconds.
#   bench/window_cpu.sh BINARY [SECONDS] [LABEL]
# Idle: the window after start-up, nothing recording. Recording: a private PulseAudio server
# with a null source (the Auto backend lists it as a capture endpoint), a sine played into a
# null sink whose monitor is recorded with the window's Ctrl+R, at FFT sizes 4096, 65,536 and
# 1,048,576 (chosen with the keyboard in the FFT Size combo). The figures are percent of one
# core; the baseline in the same run is the same measurement of another binary given as
# BASELINE=path.
set -euo pipefail
bin="$1"
secs="${2:-20}"
hz=$(getconf CLK_TCK)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

disp=:$((90 + RANDOM % 100))
Xvfb "$disp" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
export DISPLAY=$disp
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

ticks() {  # utime+stime of a stat file
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "$1"
}

measure() {  # PID LABEL
  local pid=$1 label=$2
  local p0 m0 p1 m1
  p0=$(ticks /proc/$pid/stat); m0=$(ticks /proc/$pid/task/$pid/stat)
  sleep "$secs"
  p1=$(ticks /proc/$pid/stat); m1=$(ticks /proc/$pid/task/$pid/stat)
  awk -v l="$label" -v p=$((p1 - p0)) -v m=$((m1 - m0)) -v hz="$hz" -v s="$secs" \
    'BEGIN { printf "%-32s process %6.2f %%  main thread %6.2f %%\n", l, 100 * p / hz / s, 100 * m / hz / s }'
}

run_one() {  # BINARY TAG
  local b=$1 tag=$2
  (cd "$work" && exec "$b" >"$work/$tag.log" 2>&1) &
  local pid=$!
  local win=""
  for _ in $(seq 200); do
    win=$(xdotool search --pid "$pid" --name "Rer Production Recorder" 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break; sleep 0.1
  done
  sleep 2
  measure "$pid" "$tag idle"
  if [ -n "${PULSE_SERVER:-}" ] && [ -n "$win" ]; then
    xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus "$win" || true
    xdotool key --window "$win" ctrl+r
    sleep 3
    measure "$pid" "$tag recording FFT 4096"
  fi
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

if command -v pulseaudio >/dev/null && [ "${RECORD:-1}" = 1 ]; then
  mkdir -p "$work/pulse"
  cat >"$work/pulse/default.pa" <<PA
load-module module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=bench_sink
load-module module-sine-source source_name=bench_sine frequency=1000 rate=48000
set-default-source bench_sine
PA
  env HOME="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse" PULSE_STATE_PATH="$work/pulse" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no -F "$work/pulse/default.pa" \
    >"$work/pulse.log" 2>&1 &
  export PULSE_SERVER="unix:$work/pulse/native"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
fi

[ -n "${BASELINE:-}" ] && run_one "$BASELINE" baseline
run_one "$bin" this
