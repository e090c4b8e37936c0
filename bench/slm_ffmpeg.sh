#!/usr/bin/env bash
# rer-analyze --slm on a one-hour 48 kHz stereo file against ffmpeg's ebur128 filter on the
# same file (both read the whole file and weight every sample): wall and CPU time of each, and
# the ratio. The file (16-bit WAV, 660 MiB of pink noise) is made with sox in a
# temporary directory and removed afterwards.
#   bench/slm_ffmpeg.sh RER_ANALYZE [SECONDS]
set -euo pipefail
bin=$(realpath "$1")
secs="${2:-3600}"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/hour.wav"
sox -n -r 48000 -c 2 -b 16 "$file" synth "$secs" pinknoise vol 0.3
# Read once, so both runs find the file in the page cache.
cat "$file" >/dev/null

run() {  # label command...: prints "label wall_s cpu_s"
  local label=$1
  shift
  /usr/bin/time -f "%e %U %S" -o "$work/time" "$@" >/dev/null 2>"$work/stderr" ||
    { echo "$label failed:" >&2; cat "$work/stderr" >&2; exit 1; }
  read -r wall user sys <"$work/time"
  echo "$label $wall $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')"
}

read -r _ rer_wall rer_cpu < <(run rer "$bin" "$file" --slm)
read -r _ ff_wall ff_cpu < <(run ffmpeg ffmpeg -nostdin -hide_banner -nostats -threads 1 -i "$file" -af ebur128 -f null -)
echo "rer-analyze --slm on ${secs} s of 48 kHz stereo: ${rer_wall} s wall, ${rer_cpu} s CPU"
echo "ffmpeg -af ebur128 on the same file:            ${ff_wall} s wall, ${ff_cpu} s CPU"
awk -v a="$rer_cpu" -v b="$ff_cpu" -v s="$secs" 'BEGIN {
  printf "ratio (CPU): %.2f x ffmpeg ebur128; rer-analyze --slm runs at %.0f x real time\n", a / b, s / a }'
