#!/usr/bin/env bash
# Where the window's drawing goes: perf record -g on the window AND on its X server (Xvfb at
# the default size, 1600x1000x24) while the window records a 1 kHz sine from a private
# PulseAudio server, then a report of each (the top symbols, children included) into OUT.
#   [SECS=10] [FFT=4096] [OUT=dir] [CG=dwarf,32768|fp] bench/window_profile.sh BINARY
# Needs perf (Debian's linux-perf); installed here when missing, for this measurement only.
set -euo pipefail
bin=$(realpath "$1")
secs="${SECS:-10}"
fft="${FFT:-4096}"
out="${OUT:-$(mktemp -d)}"
mkdir -p "$out"
command -v perf >/dev/null || { apt-get install -y linux-perf >/dev/null; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -- "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/pulse"
cat >"$work/pulse/default.pa" <<PA
load-module module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=bench_sink rate=48000 channels=2 format=float32le
set-default-sink bench_sink
set-default-source bench_sink.monitor
PA
env HOME="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse" PULSE_STATE_PATH="$work/pulse" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no -F "$work/pulse/default.pa" \
  >"$work/pulse.log" 2>&1 &
pids+=($!)
export PULSE_SERVER="unix:$work/pulse/native"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
sox -n -r 48000 -c 2 -e floating-point -b 32 -t raw - synth 3600 sine 1000 vol 0.5 2>/dev/null |
  pacat --playback --device=bench_sink --format=float32le --rate=48000 --channels=2 --latency-msec=100 &
pids+=($!)
export HOME="$work" NO_AT_BRIDGE=1

for _ in $(seq 10); do
  disp=$((2000 + RANDOM % 20000)); [ -e "/tmp/.X$disp-lock" ] && continue
  Xvfb ":$disp" -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xpid=$!
  pids+=($xpid)
  for _ in $(seq 100); do xdpyinfo -display ":$disp" >/dev/null 2>&1 && { export DISPLAY=":$disp"; break 2; }; sleep 0.1; done
done
[ -n "${DISPLAY:-}" ] || { echo "no Xvfb" >&2; exit 1; }

mkdir -p "$work/conf/rer-recorder" "$work/run"
printf '[main]\nfft_size=%s\n' "$fft" >"$work/conf/rer-recorder/settings.ini"
(cd "$work/run" && XDG_CONFIG_HOME="$work/conf" exec "$bin" >"$work/window.log" 2>&1) &
pid=$!
pids+=($pid)
win=""
for _ in $(seq 300); do
  win=$(xdotool search --onlyvisible --pid "$pid" --name "Rer Production Recorder" 2>/dev/null | head -1 || true)
  [ -n "$win" ] && break; sleep 0.1
done
sleep 2
xdotool mousemove --window "$win" 36 22 click 1
if [ "$fft" = 4096 ]; then sleep 3; else sleep 22; fi
perf record --call-graph "${CG:-dwarf,32768}" -F 499 -p "$pid" -o "$out/window.data" -- sleep "$secs" >/dev/null 2>&1 &
pw=$!
perf record --call-graph "${CG:-dwarf,32768}" -F 499 -p "$xpid" -o "$out/x.data" -- sleep "$secs" >/dev/null 2>&1 &
px=$!
wait $pw $px || true
for w in window x; do
  perf report -i "$out/$w.data" --children --stdio --percent-limit 1.5 2>/dev/null | grep -v '^$' | head -400 >"$out/$w.txt" || true
  perf report -i "$out/$w.data" --no-children --stdio --sort sym --percent-limit 0.8 -g none 2>/dev/null | grep -v '^$' | head -80 >"$out/$w-self.txt" || true
done
echo "reports in $out: window.txt x.txt (children), window-self.txt x-self.txt"
