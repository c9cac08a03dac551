#!/usr/bin/env bash
# Instructions the 64-bit ARM build executes to shift a second of audio,
# with the engine's scalar forms and with its NEON forms, counted under
# qemu-aarch64 (make arm64-instructions). These machines have no ARM
# processor, so this is the speed evidence there is: a count of executed
# AArch64 instructions, not a time; how they map to time depends on the
# processor.
#
#   bench/arm64_instructions.sh [--build-dir DIR] [--seconds S] [--out FILE]
#
# Uses the cross build in DIR/arm64 (default DIR: build; `make arm64` makes
# it), whose sorvane_arm64_workload (bench/arm64_workload.cpp) streams S
# seconds (default 0.5) of 48 kHz stereo through pc_process at +7 semitones
# in 512-frame blocks. qemu logs every translated block's instructions
# (-d in_asm) and every execution of a block (-d exec, with chaining off so
# that each one is logged); a block's instructions times its executions,
# summed, is the count. Each width runs twice, with and without the
# pc_process calls, and the difference is the processing's own count
# (creation, input generation and start-up are the same in both). The two
# widths must give the same output bits. The table is printed and written to
# FILE (default bench/results/arm64-instructions.md).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

build_dir="$root/build"
seconds=0.5
out="$root/bench/results/arm64-instructions.md"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) [[ "$2" == /* ]] && build_dir="$2" || build_dir="$PWD/$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --out) [[ "$2" == /* ]] && out="$2" || out="$PWD/$2"; shift 2 ;;
    *) echo "usage: $0 [--build-dir DIR] [--seconds S] [--out FILE]" >&2; exit 2 ;;
  esac
done
workload="$build_dir/arm64/bench/sorvane_arm64_workload"
[[ -x "$workload" ]] ||
  { echo "arm64_instructions: $workload is missing (make arm64 builds it)" >&2; exit 1; }
command -v qemu-aarch64 >/dev/null || { echo "arm64_instructions: qemu-aarch64 is missing (Debian package qemu-user)" >&2; exit 1; }

tmp="$(mktemp -d "${TMPDIR:-/tmp}/sorvane-arm64-count.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT

# count ARGS...: prints "INSTRUCTIONS HASH" for one run of the workload.
count() {
  local fifo="$tmp/log" result
  rm -f "$fifo"
  mkfifo "$fifo"
  awk '
    /^IN:/ { block = 1; pc = ""; n = 0; next }
    block && /^0x/ { if (pc == "") pc = substr($1, 3, length($1) - 3); n++; next }
    block { if (pc != "") size[pc] = n; block = 0 }
    /^Trace/ { split($4, f, "/"); p = f[2]; sub(/^0+/, "", p); if (!(p in size)) unknown++; total += size[p] }
    END { if (unknown) { print "blocks executed before they were listed: " unknown > "/dev/stderr"; exit 1 }
          printf "%.0f\n", total }' <"$fifo" >"$tmp/count" &
  local reader=$!
  qemu-aarch64 -L /usr/aarch64-linux-gnu -d in_asm,exec,nochain -D "$fifo" "$workload" "$@" >"$tmp/out"
  wait "$reader"
  echo "$(cat "$tmp/count") $(awk '{print $2}' "$tmp/out")"
}

declare -A processing hashes
frames=""
for width in 0 4; do
  read -r base _ < <(count "$width" "$seconds" baseline)
  read -r total hash < <(count "$width" "$seconds")
  processing[$width]=$((total - base))
  hashes[$width]="$hash"
  frames="$(awk '{print $4}' "$tmp/out")"
  echo "width $width: ${processing[$width]} instructions for $frames frames (total $total, without processing $base)"
done
[[ "${hashes[0]}" == "${hashes[4]}" ]] ||
  { echo "arm64_instructions: the scalar and NEON runs gave different output (${hashes[0]}, ${hashes[4]})" >&2; exit 1; }

per_second() { awk -v n="$1" -v f="$frames" 'BEGIN { printf "%.0f", n / f * 48000 / 1e6 }'; }
ratio="$(awk -v a="${processing[0]}" -v b="${processing[4]}" 'BEGIN { printf "%.2f", a / b }')"
mkdir -p "$(dirname "$out")"
{
  echo "# AArch64 instructions per second of audio"
  echo
  echo "Executed AArch64 instructions of pc_process for one second of 48 kHz stereo at +7 semitones in"
  echo "512-frame blocks, counted under qemu-aarch64 by bench/arm64_instructions.sh ($seconds s streamed;"
  echo "creation and start-up subtracted). A count, not a time: no ARM processor was at hand to time."
  echo "Both widths gave the same output bits (hash ${hashes[0]})."
  echo
  echo "| engine forms | million instructions per second of audio |"
  echo "| --- | ---: |"
  echo "| scalar (vector width 0) | $(per_second "${processing[0]}") |"
  echo "| NEON (vector width 4, the default) | $(per_second "${processing[4]}") |"
  echo
  echo "The NEON forms execute ${ratio}x fewer instructions."
  echo
  echo "- Compiler: $(aarch64-linux-gnu-g++ --version | head -n 1); $(qemu-aarch64 --version | head -n 1)"
} >"$out"
cat "$out"
