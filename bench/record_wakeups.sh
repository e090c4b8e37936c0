#!/usr/bin/env bash
# rer-record against parecord on the same monitor of a private PulseAudio null sink, both
# running at once while module-sine plays into the sink: CPU per second of audio (the CPU time
# of every thread over the take, from /proc/PID/task/*/schedstat) and wake-ups per second
# (voluntary + involuntary context switches of every thread, /proc/PID/task/*/status).
#   [BASELINE=other-rer-record] [THREADS=1] bench/record_wakeups.sh RER_RECORD [SECONDS] [BACKEND ...]
# Each backend records the server's default entry (the null sink's monitor); BASELINE, when
# given, is measured the same way just before, against its own parecord.
set -euo pipefail
bin=$(realpath "$1")
[ -n "${BASELINE:-}" ] && BASELINE=$(realpath "$BASELINE")
secs="${2:-20}"
shift 2 || shift $#
backends=("${@:-wasapi portaudio}")
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

mkdir -p "$work/pulse"
cat >"$work/pulse/default.pa" <<PA
load-module module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=bench_sink rate=48000
load-module module-sine sink=bench_sink frequency=1000
set-default-sink bench_sink
set-default-source bench_sink.monitor
PA
env HOME="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse" PULSE_STATE_PATH="$work/pulse" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no -F "$work/pulse/default.pa" \
  >"$work/pulse.log" 2>&1 &
export PULSE_SERVER="unix:$work/pulse/native"
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done

# CPU time in nanoseconds of every thread (the scheduler's own account, /proc/.../schedstat;
# utime and stime count whole clock ticks, 10 ms, too coarse for a few ms a second).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f\n", n }'; }
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'
}

per_thread() {  # PID: name, voluntary and involuntary switches and CPU time of each thread since it started
  local t
  for t in /proc/"$1"/task/*; do
    printf '  thread %-12s %8s switches %6s involuntary %6s ms CPU\n' "$(cat "$t/comm")" \
      "$(awk '/^voluntary/ { print $2 }' "$t/status")" "$(awk '/^nonvoluntary/ { print $2 }' "$t/status")" "$(awk '{ printf "%.0f", $1 / 1e6 }' "$t/schedstat")"
  done
}

report() {  # LABEL CPU_NS0 CPU_NS1 SW0 SW1
  awk -v l="$1" -v t=$(($3 - $2)) -v w=$(($5 - $4)) -v s="$secs" \
    'BEGIN { printf "%-28s %7.2f ms CPU per s of audio  %7.0f wake-ups/s\n", l, t / 1e6 / s, w / s }'
}

# ALSA's pulse plugin takes PortAudio to the same server; its default device is the monitor.
cat >"$work/asoundrc" <<ALSA
pcm.!default { type pulse }
ctl.!default { type pulse }
ALSA
export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf
export HOME="$work"
cp "$work/asoundrc" "$work/.asoundrc"

[ -n "${LIST:-}" ] && "$bin" --list
for backend in ${backends[@]}; do
for b in ${BASELINE:-} "$bin"; do
  tag=$([ "$b" = "$bin" ] && echo "rer-record" || echo "baseline")
  (cd "$work" && exec "$b" --backend "$backend" --seconds $((secs + 30)) >"$work/rer.out" 2>"$work/rer.err") &
  rer=$!
  parecord --device=bench_sink.monitor --rate=48000 --channels=2 --format=float32le "$work/pa.wav" &
  pa=$!
  sleep 3
  r0=$(cpu_ns $rer); rs0=$(switches $rer); p0=$(cpu_ns $pa); ps0=$(switches $pa)
  sleep "$secs"; [ -n "${THREADS:-}" ] && per_thread $rer
  r1=$(cpu_ns $rer); rs1=$(switches $rer); p1=$(cpu_ns $pa); ps1=$(switches $pa)
  report "$tag $backend" "$r0" "$r1" "$rs0" "$rs1"
  report "parecord (same run)" "$p0" "$p1" "$ps0" "$ps1"
  kill -INT $rer 2>/dev/null || true; kill $pa 2>/dev/null || true
  wait $rer 2>/dev/null || true; wait $pa 2>/dev/null || true
  tail -2 "$work/rer.err" | sed 's/^/  rer-record: /'
  rm -f "$work"/*.raw "$work"/*.wav
done
done
