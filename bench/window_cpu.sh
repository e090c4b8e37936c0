#!/usr/bin/env bash
# CPU of the real main window under Xvfb, read from /proc: the whole process (utime+stime of
# /proc/PID/stat) and its main thread (/proc/PID/task/PID/stat), over a window of seconds.
#   [BASELINE=other-binary] [FFTS="4096 65536"] bench/window_cpu.sh BINARY [SECONDS]
# Idle: the window after start-up, nothing recording. Recording: a private PulseAudio server
# with a sine source (the Auto backend lists it as a capture endpoint); a take started with a
# click on Start, at FFT sizes 4096, 65,536 and 1,048,576 (set through the window's remembered
# settings). Idle is measured at the first size only. Figures are percent of one core; the
# baseline of the same run is the same measurement of BASELINE.
# MONITOR=1: instead of a take, the window monitors the source (Monitor on through the remembered
# settings), measured the same way; a RAW or WAV file written meanwhile is reported.
# CHANNELS=N (more than 2): the source is instead the monitor of an N-channel float null sink
# that pacat plays a tone per channel into (sox makes them), and the take is of all its channels
# (the window's remembered Channels entry).
set -euo pipefail
bin=$(realpath "$1")
[ -n "${BASELINE:-}" ] && BASELINE=$(realpath "$BASELINE")
secs="${2:-20}"
hz=$(getconf CLK_TCK)
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; [ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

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

run_one() {  # BINARY TAG FFT_SIZE MEASURE_IDLE
  local b=$1 tag=$2 fft=$3 idle=$4
  # The FFT size through the window's remembered settings.
  mkdir -p "$work/config-$tag-$fft/rer-recorder"
  printf '[main]\nfft_size=%s\n' "$fft" >"$work/config-$tag-$fft/rer-recorder/settings.ini"
  [ "${MONITOR:-}" = 1 ] && printf 'monitor=true\n' >>"$work/config-$tag-$fft/rer-recorder/settings.ini"
  [ "${CHANNELS:-2}" -gt 2 ] && printf 'take_channels=all\n' >>"$work/config-$tag-$fft/rer-recorder/settings.ini"
  (cd "$work" && XDG_CONFIG_HOME="$work/config-$tag-$fft" exec "$b" >"$work/$tag.log" 2>&1) &
  local pid=$!
  local win=""
  for _ in $(seq 200); do
    win=$(xdotool search --onlyvisible --pid "$pid" --name "Rer Production Recorder" 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break; sleep 0.1
  done
  sleep 2
  [ "$idle" = 1 ] && [ "${MONITOR:-}" != 1 ] && measure "$pid" "$tag idle"
  if [ "${MONITOR:-}" = 1 ]; then
    measure "$pid" "$tag monitoring FFT $fft"
    if ls "$work"/*.raw "$work"/*.wav >/dev/null 2>&1; then echo "  a file was written while monitoring"; fi
  elif [ -n "${PULSE_SERVER:-}" ] && [ -n "$win" ]; then
    xdotool windowfocus "$win" 2>/dev/null || true
    # The Start button at the top left (no window manager gives the window the keyboard).
    xdotool mousemove --window "$win" 36 22 click 1
    sleep 3; [ -n "${SHOT:-}" ] && import -display "$DISPLAY" -window root "$SHOT"
    measure "$pid" "$tag recording FFT $fft"
  fi
  [ "${MONITOR:-}" = 1 ] || ls "$work"/*.raw >/dev/null 2>&1 || echo "  no take written"
  rm -f "$work"/*.raw "$work"/*.wav
  kill "$pid" 2>/dev/null || echo "  $tag: the program had ended: $(tail -5 "$work/$tag.log")"; wait "$pid" 2>/dev/null || true
}

if command -v pulseaudio >/dev/null && [ "${RECORD:-1}" = 1 ]; then
  mkdir -p "$work/pulse"
  chans=${CHANNELS:-2}
  map=$(seq -s, -f 'aux%g' 0 $((chans - 1)))
  if [ "$chans" -gt 2 ]; then
    cat >"$work/pulse/default.pa" <<PA
load-module module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=bench_wide format=float32le rate=48000 channels=$chans channel_map=$map
set-default-source bench_wide.monitor
PA
  else
    cat >"$work/pulse/default.pa" <<PA
load-module module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=bench_sink
load-module module-sine-source source_name=bench_sine frequency=1000 rate=48000
set-default-source bench_sine
PA
  fi
  env HOME="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse" PULSE_STATE_PATH="$work/pulse" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no -F "$work/pulse/default.pa" \
    >"$work/pulse.log" 2>&1 &
  export PULSE_SERVER="unix:$work/pulse/native"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
  if [ "$chans" -gt 2 ]; then
    tones=""; for c in $(seq "$chans"); do tones="$tones sine $((500 * c))"; done
    # shellcheck disable=SC2086
    sox -q -n -r 48000 -c "$chans" -e float -b 32 -t raw - synth 3600 $tones vol 0.5 |
      pacat --raw --playback --device=bench_wide --format=float32le --rate=48000 --channels="$chans" \
        --channel-map="$map" >/dev/null 2>&1 &
  fi
fi

for fft in ${FFTS:-4096 65536 1048576}; do
  first=0; [ "$fft" = "${FFTS:-4096 65536 1048576}" ] || [ "$fft" = 4096 ] && first=1
  if [ -n "${BASELINE:-}" ]; then run_one "$BASELINE" baseline "$fft" "$first"; fi
  run_one "$bin" this "$fft" "$first"
done
