#!/usr/bin/env bash
# A logger (rer-record --split-every 10s, 48 kHz stereo float) against parecord on the same
# monitor of a private PulseAudio null sink, both running at once while module-sine plays into
# it: CPU per second of audio (every thread, /proc/PID/task/*/schedstat), wake-ups per second
# (voluntary + involuntary context switches of every thread) and their ratios to parecord's;
# then, for each finished segment, the time from the end of its audio (the wall clock of its
# last frame: its TimeReference plus its length, since local midnight) to its path on stdout,
# which comes once its file is whole and synced.
# The same is measured first for rer-record recording one file, as the logger's baseline.
#   bench/logger_bench.sh RER_RECORD [SECONDS (default 300, at least 60)] [SPLIT (default 10s)]
set -euo pipefail
bin=$(realpath "$1")
secs="${2:-300}"
split="${3:-10s}"
[ "$secs" -ge 60 ] || { echo "at least 60 seconds" >&2; exit 2; }
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/pulse" "$work/out"
cat >"$work/pulse/default.pa" <<PA
load-module module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=bench_sink rate=48000 format=float32le channels=2 channel_map=front-left,front-right
load-module module-sine sink=bench_sink frequency=1000
set-default-sink bench_sink
set-default-source bench_sink.monitor
PA
env HOME="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse" PULSE_STATE_PATH="$work/pulse" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no -F "$work/pulse/default.pa" \
  >"$work/pulse.log" 2>&1 &
export PULSE_SERVER="unix:$work/pulse/native"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done

cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f\n", n }'; }
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'
}

cat >"$work/.asoundrc" <<ALSA
pcm.!default { type pulse }
ctl.!default { type pulse }
ALSA
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf
export HOME="$work"

# One run of rer-record with ARGS... against parecord: prints "cpu_ns switches pa_cpu_ns pa_switches".
# Each finished segment's path goes to $work/segments.txt with the wall clock it arrived at.
measure() {
  rm -rf "$work/out" "$work/pa.wav"; mkdir -p "$work/out"
  (cd "$work" && exec "$bin" --backend portaudio "$@" --output-dir "$work/out" 2>"$work/rer.err") |
    while IFS= read -r path; do echo "$(date +%s.%N) $path"; done >"$work/segments.txt" &
  local rer=""
  for _ in $(seq 50); do
    rer=$(pgrep -n -f "^$bin --backend portaudio $*" || true)
    [ -n "$rer" ] && break
    sleep 0.1
  done
  parecord --device=bench_sink.monitor --rate=48000 --channels=2 --format=float32le "$work/pa.wav" &
  local pa=$!
  sleep 3
  local r0 rs0 p0 ps0 r1 rs1 p1 ps1
  r0=$(cpu_ns "$rer"); rs0=$(switches "$rer"); p0=$(cpu_ns $pa); ps0=$(switches $pa)
  sleep "$secs"
  r1=$(cpu_ns "$rer"); rs1=$(switches "$rer"); p1=$(cpu_ns $pa); ps1=$(switches $pa)
  kill -TERM "$rer" 2>/dev/null || true; kill $pa 2>/dev/null || true
  # The logger finishes its last segment; the server keeps running until the trap.
  while kill -0 "$rer" 2>/dev/null; do sleep 0.2; done
  wait $pa 2>/dev/null || true
  sleep 0.5
  echo $((r1 - r0)) $((rs1 - rs0)) $((p1 - p0)) $((ps1 - ps0))
}

# Plain rer-record first (one take of one file), then the logger, each against its parecord.
read -r bt bw bpt bpw < <(measure --seconds $((secs + 60)))
read -r rt rw pt pw < <(measure --split-every "$split")

awk -v s="$secs" -v rt="$rt" -v rw="$rw" -v pt="$pt" -v pw="$pw" -v bt="$bt" -v bw="$bw" -v bpt="$bpt" -v bpw="$bpw" \
    -v every="$split" 'BEGIN {
  printf "rer-record, one file        %7.2f ms CPU per s of audio  %7.1f wake-ups/s\n", bt / 1e6 / s, bw / s
  printf "parecord (same run)         %7.2f ms CPU per s of audio  %7.1f wake-ups/s\n", bpt / 1e6 / s, bpw / s
  printf "logger, split every %-6s  %7.2f ms CPU per s of audio  %7.1f wake-ups/s\n", every, rt / 1e6 / s, rw / s
  printf "parecord (same run)         %7.2f ms CPU per s of audio  %7.1f wake-ups/s\n", pt / 1e6 / s, pw / s
  printf "ratio logger/parecord       %7.2f x CPU  %7.2f x wake-ups\n", (pt ? rt / pt : 0), (pw ? rw / pw : 0)
  printf "ratio one file/parecord     %7.2f x CPU  %7.2f x wake-ups\n", (bpt ? bt / bpt : 0), (bpw ? bw / bpw : 0)
}'

# End of each segment's audio to its path on stdout. The first and the last segment are left
# out (the first is cut short at the start, the last is finished by the stop: sed '$d').
midnight=$(date -d 'today 00:00' +%s)
while read -r at path; do
  reference=$(ffprobe -v error -show_entries format_tags=time_reference -of default=nw=1:nk=1 "$path")
  frames=$(soxi -s "$path" 2>/dev/null)
  echo "$at $reference $frames"
done <"$work/segments.txt" | awk -v m="$midnight" '
  NR > 1 { d = $1 - (m + ($2 + $3) / 48000.0); if (d < -43200) d += 86400; print d }' |
  sed '$d' | sort -n | awk '
  { x[++k] = $1; s += $1 }
  END {
    if (k < 1) { print "too few segments"; exit }
    printf "segment audio end to file whole: %d segments, median %.0f ms, mean %.0f ms, max %.0f ms\n", k, x[int((k + 1) / 2)] * 1000, s / k * 1000, x[k] * 1000
  }'
tail -1 "$work/rer.err" | sed 's/^/  rer-record: /'
