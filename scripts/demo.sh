#!/usr/bin/env bash
# The demo behind `make demo`: synthesises a short musical excerpt (and a
# spoken phrase when espeak-ng is installed), shifts it with sorvane-shift up,
# down and along a pitch sweep, renders before/after spectrograms with sox and
# reports where everything is, the latency and the speed.
#
# Usage: scripts/demo.sh [--build DIR] [--out DIR]
#   --build DIR  the CMake build folder holding the tools (default: build)
#   --out DIR    where results go (default: demo/out); only the files the
#                demo writes are replaced there, others are left alone
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
out="$root/demo/out"
# The folder after --build or --out: one must follow, and not an empty name.
folder_after() {
  if [[ $# -lt 2 || -z "$2" ]]; then
    echo "demo.sh: $1 needs a folder (see --help)" >&2
    exit 2
  fi
}
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build) folder_after "$@"; build="$2"; shift 2 ;;
    --out) folder_after "$@"; out="$2"; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done

shifter="$build/tools/sorvane-shift/sorvane-shift"
composer="$build/tools/demo/sorvane-demo-music"
for tool in "$shifter" "$composer"; do
  if [[ ! -x "$tool" ]]; then
    echo "demo.sh: '$tool' is not built; run 'make demo' (or build the tools in '$build')" >&2
    exit 1
  fi
done
if ! command -v sox >/dev/null; then
  echo "demo.sh: sox is needed for the spectrograms (apt-get install sox)" >&2
  exit 1
fi

# Only what this script writes is replaced, by name: DIR may hold other files.
made=(music.wav music_up4.wav music_down5.wav sweep.txt music_sweep.wav
      music_up4.png music_down5.png music_sweep.png
      speech.wav speech_up5.wav speech_down5.wav speech_down5.png)
mkdir -p "$out"
for name in "${made[@]}"; do rm -f "$out/$name"; done
shown="${out#"$root"/}"

# Runs sorvane-shift quietly except for its summary line, which is kept in
# $summary, and its warnings, which are shown; prints one line per result.
summary=""
shift_file() {
  local description="$1"; shift
  local output="${*: -1}"
  summary="$("$shifter" "$@" 2>&1 >/dev/null)" || { echo "$summary" >&2; exit 1; }
  # A warning from the tool (clipping, say) is passed on, not swallowed.
  grep 'warning:' <<<"$summary" >&2 || true
  local speed
  speed="$(sed -n 's/.*, \([0-9.]*\)x real time$/\1/p' <<<"$summary")"
  printf '  %-22s %-34s %5sx real time\n' "$(basename "$output")" "$description" "$speed"
}

# Renders one PNG with the original on top and the shifted version below
# (each downmixed to mono, 0 to 5.5 kHz), and lists it in $pictures.
pictures=""
compare() {
  local before="$1" after="$2" png="$3" title="$4"
  local a="$out/.before.wav" b="$out/.after.wav" pair="$out/.pair.wav"
  sox "$before" "$a" remix - rate 11025
  sox "$after" "$b" remix - rate 11025
  sox -M "$a" "$b" "$pair"
  sox "$pair" -n spectrogram -x 900 -y 257 -z 90 -t "$title" -c "top: original, bottom: shifted" -o "$png"
  rm -f "$a" "$b" "$pair"
  pictures="$pictures${pictures:+ }$(basename "$png")"
}

echo "Sorvane demo: synthesising the material and shifting it with sorvane-shift"
"$composer" "$out/music.wav"
printf '  %-22s %s\n' "music.wav" "the original: melody over chords, 10.5 s, stereo"

shift_file "up 4 semitones" -p 4 "$out/music.wav" "$out/music_up4.wav"
music_summary="$summary"
shift_file "down 5 semitones" -p -5 "$out/music.wav" "$out/music_down5.wav"
cat >"$out/sweep.txt" <<'EOF'
# seconds  semitones: down a fifth, glide up to a fifth above, back home
0     0
1    -7
5     7
8     7
9.5   0
EOF
shift_file "pitch sweep (map sweep.txt)" --pitch-map "$out/sweep.txt" "$out/music.wav" "$out/music_sweep.wav"

compare "$out/music.wav" "$out/music_up4.wav" "$out/music_up4.png" "Music, up 4 semitones"
compare "$out/music.wav" "$out/music_down5.wav" "$out/music_down5.png" "Music, down 5 semitones"
compare "$out/music.wav" "$out/music_sweep.wav" "$out/music_sweep.png" "Music, pitch sweep -7 .. +7 semitones"

if command -v espeak-ng >/dev/null; then
  espeak-ng -s 150 -w "$out/speech.wav" \
    "Sorvane shifts the pitch of a voice, and keeps every word in its place."
  printf '  %-22s %s\n' "speech.wav" "the original: espeak-ng, mono, 22050 Hz"
  shift_file "up 5 semitones" -p 5 "$out/speech.wav" "$out/speech_up5.wav"
  shift_file "down 5 semitones" -p -5 "$out/speech.wav" "$out/speech_down5.wav"
  compare "$out/speech.wav" "$out/speech_down5.wav" "$out/speech_down5.png" "Speech, down 5 semitones"
else
  echo "  (espeak-ng is not installed: no speech example)"
fi

latency="$(sed -n 's/.*latency \([0-9]* frames ([0-9.]* ms)\).*/\1/p' <<<"$music_summary")"
speed="$(sed -n 's/.*, \([0-9.]*\)x real time$/\1/p' <<<"$music_summary")"
echo
echo "Results:      $shown/"
echo "Spectrograms: $pictures  (top: original, bottom: shifted)"
echo "Latency:      $latency at 44100 Hz, removed: every output lines up with its input"
echo "Speed:        ${speed}x real time (stereo, 44100 Hz, on this machine)"
echo "Listen with:  play $shown/music_up4.wav   (or aplay, or any audio player)"
