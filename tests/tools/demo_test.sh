#!/usr/bin/env bash
# `make demo` end to end into OUT, which already holds files of the user's
# own: they must survive, while the demo's own results are made afresh.
# Usage: tests/tools/demo_test.sh BUILD OUT
set -euo pipefail
build="$1" out="$2"
root="$(cd "$(dirname "$0")/../.." && pwd)"
rm -rf "$out"
mkdir -p "$out"
for name in mine.wav notes.txt picture.png; do echo "the user's $name" >"$out/$name"; done
echo "an old result" >"$out/music_up4.wav"

fail() { echo "demo_test: $*" >&2; exit 1; }
# An option without its folder is a usage error in one plain line.
for option in --out --build; do
  status=0
  message="$(bash "$root/scripts/demo.sh" --build "$build" "$option" 2>&1 >/dev/null)" || status=$?
  [[ $status -eq 2 && "$message" == "demo.sh: $option needs a folder (see --help)" ]] ||
    fail "'demo.sh $option' without a folder gave status $status and '$message'"
done

report="$(bash "$root/scripts/demo.sh" --build "$build" --out "$out")"
echo "$report"

for name in mine.wav notes.txt picture.png; do
  [[ "$(cat "$out/$name")" == "the user's $name" ]] || fail "the demo changed or removed $name"
done
[[ "$(head -c 4 "$out/music_up4.wav")" == "RIFF" ]] || fail "music_up4.wav was not made afresh"
grep -q '^Spectrograms: .*music_up4.png' <<<"$report" || fail "the spectrograms are not listed"
! grep -q 'picture.png' <<<"$report" || fail "the user's picture is listed as the demo's"
echo "demo_test: the user's files are intact"
