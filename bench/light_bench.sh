#!/usr/bin/env bash
# The lightness figures side by side, on one private sound server (PulseAudio, or a PipeWire
# stack with its pulse server) whose float null sink is fed a 1 kHz sine of peak 0.5, every
# recorder on its monitor:
#   - the window under Xvfb (its default size) with the X server's CPU counted: idle (CPU and X
#     writes a second, counted with strace), recording at FFT 4096 and at FFT 1,048,576 (measured
#     after the first full spectrum, 22 s into the take), its peak RSS at FFT 1M;
#   - rer-record on both backends, parecord, sox and ffmpeg at once (pw-record too when the
#     server is PipeWire's): CPU per second of audio, wake-ups a second, peak RSS, the WAV's peak;
#   - start (launch to the first audio bytes on disk) and stop (SIGINT to exit after a 2 s take)
#     of rer-record, on its default backend and through PortAudio, against parecord. Through PipeWire's pulse server parecord writes its first
#     bytes about 2 s after launch (the buffer it is given there), so on SERVER=pipewire the start
#     figure's ratio says little; its line against the 0.1 s goal is the one to read.
# Each figure is printed as a ratio over the plain recorder measured in the same repetition, as
# "median (min–max)" over REPS repetitions, with the absolute figures beside it; a figure with a
# goal (window + X under 12 % at FFT 4096 and 15 % at FFT 1M, idle under 1 % and 2 X writes a
# second, the window under 120 MiB at FFT 1M, rer-record under 3× parecord's peak RSS, PortAudio
# within 1.5× parecord's CPU, first bytes within 0.1 s, SIGINT to exit under 0.05 s) also as
# its ratio to that goal, with whether every run met it.
#   [REPS=3] [SECS=10] [BASELINE=DIR] [ONLY="window recorders startstop"] [SERVER=pulseaudio|pipewire]
#   bench/light_bench.sh BUILD_DIR
# BUILD_DIR (and BASELINE, when given) hold app/rer-recorder and tools/rer-record, or the two
# executables themselves.
set -euo pipefail
reps="${REPS:-3}"
secs="${SECS:-10}"
only="${ONLY:-window recorders startstop}"
hz=$(getconf CLK_TCK)
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -- "$p" 2>/dev/null || true; done
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

exe() {  # DIR NAME: the executable in a build tree or a flat folder
  local d=$1 n=$2
  for c in "$d/app/$n" "$d/tools/$n" "$d/$n"; do [ -x "$c" ] && { realpath "$c"; return; }; done
  echo "no $n in $d" >&2; exit 2
}
trees=("$(realpath "$1")")
[ -n "${BASELINE:-}" ] && trees=("$(realpath "$BASELINE")" "${trees[@]}")

# --- the server, its sine and ALSA's pulse plugin (PortAudio's way to the server)
if [ "${SERVER:-pulseaudio}" = pipewire ]; then
  # pipewire first (its socket must exist before the session manager and the pulse server
  # connect), then wireplumber and pipewire-pulse, in a D-Bus session and a process group of
  # their own.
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
  pactl load-module module-null-sink sink_name=bench_sink rate=48000 channels=2 format=float32le >/dev/null
  for _ in $(seq 100); do pactl list short sinks | grep -q bench_sink && break; sleep 0.1; done
  pactl set-default-sink bench_sink
  pactl set-default-source bench_sink.monitor
else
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
fi
on_pipewire=0; pactl info | grep -q "on PipeWire" && on_pipewire=1
sox -n -r 48000 -c 2 -e floating-point -b 32 -t raw - synth 7200 sine 1000 vol 0.5 2>/dev/null |
  pacat --playback --device=bench_sink --format=float32le --rate=48000 --channels=2 --latency-msec=100 &
pids+=($!)
cat >"$work/.asoundrc" <<ALSA
pcm.!default { type pulse }
ctl.!default { type pulse }
ALSA
export HOME="$work" ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf NO_AT_BRIDGE=1

cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%.0f\n", n }'; }
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'; }
hwm_kib() { awk '/^VmHWM/ { print $2 }' /proc/"$1"/status 2>/dev/null || echo 0; }
peak_of() { sox "$1" -n stat 2>&1 | awk '/^Maximum amplitude/ { printf "%.6f", $3 }'; }

# Figures: one line per repetition into $work/fig-NAME ("value baseline_value").
fig() { echo "$2 $3" >>"$work/fig-$1"; }
summary() {  # NAME LABEL UNIT BASE_LABEL [GOAL]: GOAL bounds the ratio when BASE_LABEL is given, else the value
  [ -s "$work/fig-$1" ] || return 0
  sort -n -k1 "$work/fig-$1" | awk -v l="$2" -v u="$3" -v b="$4" -v g="${5:-}" '
    { v[NR] = $1; r[NR] = ($2 > 0 ? $1 / $2 : -1); bs[NR] = $2 }
    function med(a, n,   t, i, j, s) { for (i = 1; i <= n; i++) s[i] = a[i];
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (s[j] < s[i]) { t = s[i]; s[i] = s[j]; s[j] = t }
      return n % 2 ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2 }
    function lo(a, n,   i, m) { m = a[1]; for (i = 2; i <= n; i++) if (a[i] < m) m = a[i]; return m }
    function hi(a, n,   i, m) { m = a[1]; for (i = 2; i <= n; i++) if (a[i] > m) m = a[i]; return m }
    END { n = NR
      if (b == "" && u == "") printf "  %-46s %10.6f (%.6f–%.6f)\n", l, med(v, n), lo(v, n), hi(v, n)
      else if (b == "") printf "  %-46s %10.4g %s (%.4g–%.4g)\n", l, med(v, n), u, lo(v, n), hi(v, n)
      else printf "  %-46s %8.2f× %-12s (%.2f–%.2f×)   %.4g %s (%.4g–%.4g), %s %.4g\n", l, med(r, n), b, lo(r, n), hi(r, n),
        med(v, n), u, lo(v, n), hi(v, n), b, med(bs, n)
      # Against its goal: the figure (or its ratio to the baseline) over the bound, median and range.
      if (g != "") {
        if (b == "") { m = med(v, n); a = lo(v, n); z = hi(v, n) } else { m = med(r, n); a = lo(r, n); z = hi(r, n) }
        printf "  %-46s %8.2f of the goal (%.2f–%.2f), goal < %s%s: %s\n", "", m / g, a / g, z / g, g,
          (b == "" ? " " u : "× " b), (z < g ? "met in every run" : m < g ? "met by the median" : "not met")
      } }'
}

# --- the window
start_x() {
  local disp
  for _ in $(seq 10); do
    disp=$((2000 + RANDOM % 20000)); [ -e "/tmp/.X$disp-lock" ] && continue
    Xvfb ":$disp" -screen 0 1600x1000x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    xpid=$!
    pids+=($xpid)
    for _ in $(seq 100); do xdpyinfo -display ":$disp" >/dev/null 2>&1 && { export DISPLAY=":$disp"; return; }; sleep 0.1; done
    kill $xpid 2>/dev/null || true
  done
  echo "no Xvfb" >&2; exit 1
}
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "$1"; }
both_ticks() { echo $(( $(ticks /proc/$1/stat) + $(ticks /proc/$xpid/stat) )); }
pct() { awk -v t="$1" -v hz="$hz" -v s="$2" 'BEGIN { printf "%.3f", 100 * t / hz / s }'; }

window_run() {  # TAG BINARY FFT: one window from launch to close
  local tag=$1 bin=$2 fft=$3
  local conf="$work/conf-$tag-$fft" run="$work/run-$tag"
  mkdir -p "$conf/rer-recorder" "$run"
  printf '[main]\nfft_size=%s\n' "$fft" >"$conf/rer-recorder/settings.ini"
  (cd "$run" && XDG_CONFIG_HOME="$conf" exec "$bin" >"$work/window-$tag.log" 2>&1) &
  local pid=$! win=""
  for _ in $(seq 300); do
    win=$(xdotool search --onlyvisible --pid "$pid" --name "Rer Production Recorder" 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break; sleep 0.1
  done
  sleep 3
  if [ "$fft" = 4096 ]; then
    local t0 t1
    t0=$(both_ticks $pid); sleep "$secs"; t1=$(both_ticks $pid)
    fig "idle-$tag" "$(pct $((t1 - t0)) "$secs")" 0
    # X writes a second (each write carries one or more requests).
    timeout -s INT "$secs" strace -f -c -e trace=writev,sendmsg,write -o "$work/strace-$tag" -p "$pid" >/dev/null 2>&1 || true
    awk -v s="$secs" '$NF ~ /^(writev|sendmsg)$/ { n += $4 } END { printf "%.2f 0\n", n / s }' "$work/strace-$tag" >>"$work/fig-xwrites-$tag"
  fi
  xdotool mousemove --window "$win" 36 22 click 1
  parecord --device=bench_sink.monitor --rate=48000 --channels=2 --format=float32le "$work/pa-w.wav" &
  local pa=$!
  if [ "$fft" = 4096 ]; then sleep 3; else sleep 22; fi
  local w0 p0 w1 p1 o0 o1
  w0=$(both_ticks $pid); o0=$(ticks /proc/$pid/stat); p0=$(cpu_ns $pa)
  sleep "$secs"
  w1=$(both_ticks $pid); o1=$(ticks /proc/$pid/stat); p1=$(cpu_ns $pa)
  fig "win$fft-only-$tag" "$(pct $((o1 - o0)) "$secs")" 0
  local pa_pct; pa_pct=$(awk -v t=$((p1 - p0)) -v s="$secs" 'BEGIN { printf "%.4f", 100 * t / 1e9 / s }')
  fig "win$fft-$tag" "$(pct $((w1 - w0)) "$secs")" "$pa_pct"
  [ "$fft" = 4096 ] || fig "winrss-$tag" "$(awk -v k="$(hwm_kib $pid)" 'BEGIN { printf "%.1f", k / 1024 }')" 0
  ls "$run"/*.raw >/dev/null 2>&1 || echo "  $tag FFT $fft: no take written" >&2
  kill $pa 2>/dev/null || true; wait $pa 2>/dev/null || true
  kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true
  rm -rf "$run" "$work/pa-w.wav"
}

# --- the recorders at once
recorders_run() {  # TAG RER_RECORD
  local tag=$1 bin=$2
  local run="$work/rec-$tag"
  rm -rf "$run"; mkdir -p "$run/wasapi" "$run/portaudio"
  local dev
  dev=$("$bin" --list 2>/dev/null | awk -F'|' '/PortAudio/ && ($0 ~ /\| *pulse *$/) { gsub(/[^0-9]/, "", $1); print $1; exit }' || true)
  local -A pid
  (cd "$run/wasapi" && exec "$bin" --backend wasapi --seconds 600 >"$run/wasapi.log" 2>&1) & pid[rer_wasapi]=$!
  (cd "$run/portaudio" && exec "$bin" --backend portaudio ${dev:+--device $dev} --seconds 600 >"$run/portaudio.log" 2>&1) & pid[rer_portaudio]=$!
  parecord --device=bench_sink.monitor --rate=48000 --channels=2 --format=float32le "$run/parecord.wav" & pid[parecord]=$!
  sox -q -t pulseaudio bench_sink.monitor -r 48000 -c 2 -e floating-point -b 32 "$run/sox.wav" & pid[sox]=$!
  ffmpeg -loglevel quiet -nostdin -f pulse -sample_rate 48000 -channels 2 -i bench_sink.monitor -c:a pcm_f32le "$run/ffmpeg.wav" & pid[ffmpeg]=$!
  if [ "$on_pipewire" = 1 ]; then pw-record -P stream.capture.sink=true --target bench_sink --rate 48000 --channels 2 --format f32 "$run/pw-record.wav" & pid[pw_record]=$!; fi
  sleep 4
  local -A c0 s0
  for k in "${!pid[@]}"; do c0[$k]=$(cpu_ns ${pid[$k]}); s0[$k]=$(switches ${pid[$k]}); done
  sleep "$secs"
  local -A cpu sw rss
  for k in "${!pid[@]}"; do
    cpu[$k]=$(awk -v t=$(( $(cpu_ns ${pid[$k]}) - ${c0[$k]} )) -v s="$secs" 'BEGIN { printf "%.4f", t / 1e6 / s }')
    sw[$k]=$(awk -v t=$(( $(switches ${pid[$k]}) - ${s0[$k]} )) -v s="$secs" 'BEGIN { printf "%.1f", t / s }')
    rss[$k]=$(awk -v k="$(hwm_kib ${pid[$k]})" 'BEGIN { printf "%.2f", k / 1024 }')
  done
  kill -INT ${pid[rer_wasapi]} ${pid[rer_portaudio]} 2>/dev/null || true
  for k in parecord sox ffmpeg pw_record; do [ -n "${pid[$k]:-}" ] && kill -INT ${pid[$k]} 2>/dev/null || true; done
  for k in "${!pid[@]}"; do wait ${pid[$k]} 2>/dev/null || true; done
  for k in rer_wasapi rer_portaudio; do
    fig "cpu-$k-$tag" "${cpu[$k]}" "${cpu[parecord]}"
    fig "sw-$k-$tag" "${sw[$k]}" "${sw[parecord]}"
    fig "rss-$k-$tag" "${rss[$k]}" "${rss[parecord]}"
  done
  for k in sox ffmpeg pw_record; do
    [ -n "${cpu[$k]:-}" ] || continue
    fig "cpu-$k-$tag" "${cpu[$k]}" "${cpu[parecord]}"; fig "rss-$k-$tag" "${rss[$k]}" "${rss[parecord]}"
  done
  fig "sw-parecord-$tag" "${sw[parecord]}" 0
  fig "rss-parecord-$tag" "${rss[parecord]}" 0
  local w
  w=$(ls "$run"/portaudio/*.wav 2>/dev/null | head -1 || true); [ -n "$w" ] && fig "peak-portaudio-$tag" "$(peak_of "$w")" 0
  w=$(ls "$run"/wasapi/*.wav 2>/dev/null | head -1 || true); [ -n "$w" ] && fig "peak-wasapi-$tag" "$(peak_of "$w")" 0
  fig "peak-parecord-$tag" "$(peak_of "$run/parecord.wav")" 0
  rm -rf "$run"
}

# --- start and stop
first_bytes_s() {  # DIR PATTERN T0: seconds from T0 until a file matching PATTERN holds bytes (bash builtins only)
  local f
  while :; do
    for f in $1/$2; do [ -s "$f" ] && { awk -v a="$3" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }'; return; }; done
  done
}
startstop_run() {  # TAG RER_RECORD
  local tag=$1 bin=$2 t0 start p stop
  local run="$work/ss-$tag"
  rm -rf "$run"; mkdir -p "$run/rer" "$run/pa"
  t0=$EPOCHREALTIME
  (cd "$run/rer" && exec "$bin" --backend wasapi --seconds 600 >"$run/rer.log" 2>&1) & p=$!
  start=$(timeout 10 bash -c "$(declare -f first_bytes_s); first_bytes_s '$run/rer' '*.raw' $t0" || echo 10)
  sleep 2
  t0=$EPOCHREALTIME; kill -INT $p; wait $p 2>/dev/null || true
  stop=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }')
  t0=$EPOCHREALTIME
  parecord --device=bench_sink.monitor --raw --rate=48000 --channels=2 --format=float32le "$run/pa/take.raw" & p=$!
  local pstart; pstart=$(timeout 10 bash -c "$(declare -f first_bytes_s); first_bytes_s '$run/pa' '*.raw' $t0" || echo 10)
  sleep 2
  t0=$EPOCHREALTIME; kill -INT $p; wait $p 2>/dev/null || true
  local pstop; pstop=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }')
  fig "start-$tag" "$start" "$pstart"
  fig "stop-$tag" "$stop" "$pstop"
  # The same through PortAudio (ALSA's pulse plugin), against the same parecord run.
  local dev
  dev=$("$bin" --list 2>/dev/null | awk -F'|' '/PortAudio/ && ($0 ~ /\| *pulse *$/) { gsub(/[^0-9]/, "", $1); print $1; exit }' || true)
  mkdir -p "$run/rer-pa"
  t0=$EPOCHREALTIME
  (cd "$run/rer-pa" && exec "$bin" --backend portaudio ${dev:+--device $dev} --seconds 600 >"$run/rer-pa.log" 2>&1) & p=$!
  start=$(timeout 10 bash -c "$(declare -f first_bytes_s); first_bytes_s '$run/rer-pa' '*.raw' $t0" || echo 10)
  sleep 2
  t0=$EPOCHREALTIME; kill -INT $p; wait $p 2>/dev/null || true
  stop=$(awk -v a="$t0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }')
  fig "start-pa-$tag" "$start" "$pstart"
  fig "stop-pa-$tag" "$stop" "$pstop"
  rm -rf "$run"
}

[[ " $only " == *" window "* ]] && start_x
for ((r = 1; r <= reps; r++)); do
  for tree in "${trees[@]}"; do
    tag=$([ "$tree" = "${trees[-1]}" ] && echo this || echo baseline)
    echo "repetition $r: $tag ($tree)" >&2
    if [[ " $only " == *" window "* ]]; then
      window_run "$tag" "$(exe "$tree" rer-recorder)" 4096
      window_run "$tag" "$(exe "$tree" rer-recorder)" 1048576
    fi
    [[ " $only " == *" recorders "* ]] && recorders_run "$tag" "$(exe "$tree" rer-record)"
    [[ " $only " == *" startstop "* ]] && startstop_run "$tag" "$(exe "$tree" rer-record)"
  done
done

echo "$reps repetitions of ${secs} s on $(nproc) cores, server: $(pactl info | awk -F': ' '/^Server Name/ { print $2 }')"
for tree in "${trees[@]}"; do
  tag=$([ "$tree" = "${trees[-1]}" ] && echo this || echo baseline)
  echo "$tag: $tree"
  summary "idle-$tag" "window + X idle, % of a core" "%" "" 1
  summary "xwrites-$tag" "window's X writes a second, idle" "/s" "" 2
  summary "win4096-$tag" "window + X recording FFT 4096, CPU" "%" "parecord"
  summary "win4096-$tag" "  the same, % of a core" "%" "" 12
  summary "win1048576-$tag" "window + X recording FFT 1M (after 22 s), CPU" "%" "parecord"
  summary "win1048576-$tag" "  the same, % of a core" "%" "" 15
  summary "win4096-only-$tag" "  of which the window, FFT 4096" "%" ""
  summary "win1048576-only-$tag" "  of which the window, FFT 1M" "%" ""
  summary "winrss-$tag" "window peak RSS at FFT 1M" "MiB" "" 120
  for k in rer_wasapi rer_portaudio sox ffmpeg pw_record; do
    summary "cpu-$k-$tag" "$k CPU per s of audio" "ms" "parecord" "$([ $k = rer_portaudio ] && echo 1.5)"
  done
  for k in rer_wasapi rer_portaudio; do summary "sw-$k-$tag" "$k wake-ups a second" "/s" "parecord"; done
  summary "sw-parecord-$tag" "parecord wake-ups a second" "/s" ""
  for k in rer_wasapi rer_portaudio sox ffmpeg pw_record; do
    summary "rss-$k-$tag" "$k peak RSS" "MiB" "parecord" "$([[ $k = rer_* ]] && echo 3)"
  done
  summary "rss-parecord-$tag" "parecord peak RSS" "MiB" ""
  for k in portaudio wasapi parecord; do summary "peak-$k-$tag" "peak of the 0.5 sine, $k" "" ""; done
  summary "start-$tag" "rer-record launch to first bytes on disk" "s" "parecord"
  summary "start-$tag" "  the same, seconds" "s" "" 0.1
  summary "stop-$tag" "rer-record SIGINT to exit (2 s take)" "s" "parecord"
  summary "stop-$tag" "  the same, seconds" "s" "" 0.05
  summary "start-pa-$tag" "rer-record --backend portaudio, launch to bytes" "s" "parecord"
  summary "start-pa-$tag" "  the same, seconds" "s" "" 0.1
  summary "stop-pa-$tag" "rer-record --backend portaudio, SIGINT to exit" "s" "parecord"
  summary "stop-pa-$tag" "  the same, seconds" "s" "" 0.05
done
