#!/usr/bin/env bash
# CPU of a 32-channel 192 kHz float take: rer-record (endpoint backend, --rate device
# --channels all) and parecord of the same format, both on the monitor of one float null sink
# of a private sound server (PulseAudio, or a PipeWire stack with its pulse server), at the
# same time, fed one looped second of a different sine on each channel.
#
# Printed, as the ratio rer-record / parecord measured in the same repetition:
#   - the capture: CPU of each process in the same window in the middle of the take (both
#     capturing, nothing else);
#   - the whole run: each process's CPU from launch to exit (rer-record's includes its
#     conversion of the RAW file to the WAV after the take, which parecord has no counterpart of).
# and whether either dropped anything: rer-record's drop counters, its captured and written
# bytes against the WAV's frames; parecord's WAV against the time it ran.
# PERF_OUT=FILE records rer-record's capture window with perf (FILE.1, FILE.2, ...).
#   [REPS=3] [SECS=20] [CHANNELS=32] [RATE=192000] [SERVER=pulseaudio|pipewire] [PERF_OUT=FILE]
#   bench/multichannel_bench.sh BUILD_DIR
set -euo pipefail
reps="${REPS:-3}"
secs="${SECS:-20}"
channels="${CHANNELS:-32}"
rate="${RATE:-192000}"
build="$(realpath "$1")"
record="$build/tools/rer-record"
[ -x "$record" ] || { echo "no tools/rer-record in $build" >&2; exit 2; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -- "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

map=$(seq -s, 0 $((channels - 1)) | sed 's/\([0-9]\+\)/aux\1/g')

# --- the server and its sink
if [ "${SERVER:-pulseaudio}" = pipewire ]; then
  pw="$work/pw"
  mkdir -p "$pw/config" "$pw/state" "$pw/pulse"
  printf 'autospawn = no\n' >"$pw/client.conf"
  cat >"$pw/launch.sh" <<'SH'
pipewire >"$RER_STACK_DIR/pipewire.log" 2>&1 &
i=0
while [ ! -S "$XDG_RUNTIME_DIR/pipewire-0" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
wireplumber >"$RER_STACK_DIR/wireplumber.log" 2>&1 &
pipewire-pulse >"$RER_STACK_DIR/pipewire-pulse.log" 2>&1 &
wait
SH
  env XDG_RUNTIME_DIR="$pw" PIPEWIRE_RUNTIME_DIR="$pw" PULSE_RUNTIME_PATH="$pw/pulse" HOME="$pw" \
    XDG_CONFIG_HOME="$pw/config" XDG_STATE_HOME="$pw/state" RER_STACK_DIR="$pw" DISPLAY= \
    setsid dbus-run-session -- sh "$pw/launch.sh" >"$pw/session.log" 2>&1 &
  pids+=(-$!)
  export PULSE_SERVER="unix:$pw/pulse/native" PULSE_CLIENTCONFIG="$pw/client.conf" PIPEWIRE_RUNTIME_DIR="$pw"
  for _ in $(seq 300); do pactl info 2>/dev/null | grep -q "on PipeWire" && break; sleep 0.1; done
  pactl load-module module-null-sink sink_name=bench_many rate="$rate" channels="$channels" format=float32le \
    channel_map="$map" >/dev/null
else
  mkdir -p "$work/pulse"
  cat >"$work/pulse/default.pa" <<PA
load-module module-native-protocol-unix socket=$work/pulse/native auth-anonymous=1
load-module module-null-sink sink_name=bench_many rate=$rate channels=$channels format=float32le channel_map=$map
PA
  env HOME="$work/pulse" XDG_RUNTIME_DIR="$work/pulse" PULSE_RUNTIME_PATH="$work/pulse" PULSE_STATE_PATH="$work/pulse" \
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --system=no -F "$work/pulse/default.pa" \
    >"$work/pulse.log" 2>&1 &
  pids+=($!)
  export PULSE_SERVER="unix:$work/pulse/native"
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
fi
for _ in $(seq 100); do pactl list short sinks 2>/dev/null | grep -q bench_many && break; sleep 0.1; done

# --- one second of a different whole-hertz sine on each channel, looped into the sink
sines=()
for c in $(seq 0 $((channels - 1))); do sines+=(sine $((400 + 250 * c))); done
sox -n -r "$rate" -c "$channels" -e floating-point -b 32 -t raw "$work/tones.f32" synth 1 "${sines[@]}" gain -8
setsid sh -c "while cat '$work/tones.f32'; do :; done | exec pacat --playback --device=bench_many \
  --format=float32le --rate=$rate --channels=$channels --channel-map=$map --latency-msec=100" \
  >"$work/pacat.log" 2>&1 &
pids+=(-$!)
for _ in $(seq 100); do [ -n "$(pactl list short sink-inputs 2>/dev/null)" ] && break; sleep 0.1; done

index=$("$record" --list 2>/dev/null | awk -F'\t' '$1 == "WASAPI" && $4 == "bench_many" { print $2; exit }')
[ -n "$index" ] || { echo "bench_many is not in rer-record's list" >&2; exit 1; }

cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f\n", n }'; }
frames_of() { soxi -s "$1" 2>/dev/null || echo 0; }
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -a cap_ratio whole_ratio
problems=0
for rep in $(seq "$reps"); do
  run="$work/run$rep"
  mkdir -p "$run/rer" "$run/pa"
  # Each under bash's `time`, which counts the process's own CPU (user + system) at its exit.
  ( TIMEFORMAT='%U %S'; time sh -c 'echo $$ >"$0/rer.pid"; exec "$1" --backend wasapi --device "$2" --seconds "$3" \
      --rate device --channels all --output-dir "$0/rer" >"$0/rer.out" 2>"$0/rer.err"' \
      "$run" "$record" "$index" "$secs" ) 2>"$run/rer.time" &
  rer_wait=$!
  ( TIMEFORMAT='%U %S'; time sh -c 'echo $$ >"$0/pa.pid"; exec parecord --device=bench_many.monitor \
      --rate="$1" --channels="$2" --channel-map="$3" --format=float32le --file-format=wav "$0/pa/take.wav" 2>"$0/pa.err"' \
      "$run" "$rate" "$channels" "$map" ) 2>"$run/pa.time" &
  pa_wait=$!
  started=$SECONDS
  for _ in $(seq 100); do [ -s "$run/rer.pid" ] && [ -s "$run/pa.pid" ] && break; sleep 0.05; done
  rer_pid=$(cat "$run/rer.pid")
  pa_pid=$(cat "$run/pa.pid")
  # The capture window: from a quarter into the take to three quarters.
  sleep "$(echo "$secs / 4" | bc -l)"
  r0=$(cpu_ns "$rer_pid"); p0=$(cpu_ns "$pa_pid")
  if [ -n "${PERF_OUT:-}" ]; then
    perf record -q -F 999 -g -p "$rer_pid" -o "$PERF_OUT.$rep" -- sleep "$(echo "$secs / 2" | bc -l)" 2>/dev/null
  else
    sleep "$(echo "$secs / 2" | bc -l)"
  fi
  r1=$(cpu_ns "$rer_pid"); p1=$(cpu_ns "$pa_pid")
  # parecord ends a second after the take would, by SIGINT as at a terminal.
  while [ $((SECONDS - started)) -le "$secs" ]; do sleep 0.2; done
  kill -INT "$pa_pid"
  pa_seconds=$((SECONDS - started))
  wait "$rer_wait" || { echo "rer-record failed:"; cat "$run/rer.err"; problems=1; }
  wait "$pa_wait" || true
  cap_ratio+=("$(echo "($r1 - $r0) / ($p1 - $p0)" | bc -l)")
  read -r ru rs <"$run/rer.time"
  read -r pu ps <"$run/pa.time"
  whole_ratio+=("$(echo "($ru + $rs) / ($pu + $ps)" | bc -l)")

  counters=$(grep -o "DiskDrop=[0-9]* ProcDrop=[0-9]* NormInDrop=[0-9]* NormOutDrop=[0-9]*" "$run/rer.err" | tail -1 || true)
  wav=$(sed -n 's/^WAV: //p' "$run/rer.out")
  rer_frames=$(frames_of "$wav")
  pa_frames=$(frames_of "$run/pa/take.wav")
  printf 'run %d: capture window rer-record %.0f ms, parecord %.0f ms (%.2fx); whole run rer-record %.2f s, parecord %.2f s (%.2fx)\n' \
    "$rep" "$(echo "($r1 - $r0) / 1000000" | bc -l)" "$(echo "($p1 - $p0) / 1000000" | bc -l)" "${cap_ratio[-1]}" \
    "$(echo "$ru + $rs" | bc -l)" "$(echo "$pu + $ps" | bc -l)" "${whole_ratio[-1]}"
  printf '       rer-record %s frames (%s expected), %s; parecord %s frames in about %s s\n' \
    "$rer_frames" "$((secs * rate))" "${counters:-no counters line}" "$pa_frames" "$pa_seconds"
  captured=$(grep -o "Captured=[0-9]* Written=[0-9]*" "$run/rer.err" | tail -1)
  if ! echo "$counters" | grep -q '^DiskDrop=0 ProcDrop=0 NormInDrop=0 NormOutDrop=0$' ||
     [ "$captured" != "Captured=$((rer_frames * channels * 4)) Written=$((rer_frames * channels * 4))" ]; then
    echo "       rer-record dropped or lost frames" >&2
    problems=1
  fi
  [ -n "${KEEP:-}" ] || rm -rf "$run"
done

echo "=== $channels channels at $rate Hz float, ${secs} s, ${SERVER:-pulseaudio}, median of $reps:"
printf '  capture, rer-record / parecord CPU: %.2fx (%s)\n' "$(printf '%s\n' "${cap_ratio[@]}" | median)" \
  "$(printf '%.2f ' "${cap_ratio[@]}")"
printf '  whole run with conversion, rer-record / parecord CPU: %.2fx (%s)\n' "$(printf '%s\n' "${whole_ratio[@]}" | median)" \
  "$(printf '%.2f ' "${whole_ratio[@]}")"
exit $problems
