#!/usr/bin/env bash
# sorvane-jack on a dummy JACK server of its own:
#   jack_test.sh SORVANE_JACK RATE PERIOD
# 1. the latency sorvane-jack reports on its ports: playback latency of each
#    input and capture latency of each output are the plugin's latency,
#    floor(0.16 * RATE) frames;
# 2. the round trip jack_iodelay measures through the bypassed plugin is that
#    latency plus one period (the loop from jack_iodelay back to itself is
#    closed one cycle later).
# The server gets a name no other run uses; everything started here is
# stopped at the end. Prints "SKIPPED: ..." when a tool is missing.
set -euo pipefail
app="$1"
rate="$2"
period="$3"
for tool in jackd jack_lsp jack_connect jack_iodelay; do
  command -v "$tool" >/dev/null || { echo "SKIPPED: $tool not found (Debian package jackd2)"; exit 0; }
done

export JACK_DEFAULT_SERVER="sorvane-test-$$-$RANDOM"
export JACK_NO_AUDIO_RESERVATION=1
# No client may start a server of its own (with the default settings).
export JACK_NO_START_SERVER=1
tmp="$(mktemp -d "${TMPDIR:-/tmp}/sorvane-jack.XXXXXX")"
pids=()
cleanup() {
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid="${pids[$i]}"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r "$rate" -p "$period" >"$tmp/jackd.log" 2>&1 &
pids+=($!)
# Polled with jack_lsp (jack_wait gives up at once while the server is still
# starting on a busy machine).
for _ in $(seq 300); do
  jack_lsp >/dev/null 2>&1 && break
  kill -0 "${pids[0]}" 2>/dev/null || break
  sleep 0.1
done
jack_lsp >/dev/null 2>&1 || { cat "$tmp/jackd.log"; echo "jack_test: the JACK server did not start" >&2; exit 1; }

"$app" --bypass >"$tmp/app.log" 2>&1 &
pids+=($!)
client="Sorvane Pitch Shifter (stereo)"
for _ in $(seq 100); do
  jack_lsp 2>/dev/null | grep -qF "$client:audio_out_2" && break
  sleep 0.1
done
jack_lsp 2>/dev/null | grep -qF "$client:audio_out_2" || { cat "$tmp/app.log"; echo "jack_test: sorvane-jack did not register its ports" >&2; exit 1; }

latency=$(( rate * 16 / 100 ))
jack_lsp -l "$client:" >"$tmp/latency.txt"
check_latency() {  # PORT KIND
  local line
  line="$(awk -v port="$client:$1" -v kind="$2" '$0 == port { grab = 1; next }
          grab && $0 ~ kind { print; exit } /^[^\t]/ { grab = 0 }' "$tmp/latency.txt")"
  [[ "$line" =~ \[\ ([0-9]+)\ ([0-9]+)\ \] ]] ||
    { cat "$tmp/latency.txt"; echo "jack_test: no $2 latency for $1" >&2; exit 1; }
  if [[ "${BASH_REMATCH[1]}" != "$latency" || "${BASH_REMATCH[2]}" != "$latency" ]]; then
    echo "jack_test: $1 $2 latency is [${BASH_REMATCH[1]} ${BASH_REMATCH[2]}], expected $latency" >&2
    exit 1
  fi
  echo "$1 $2 latency: $latency frames"
}
check_latency audio_in_1 playback
check_latency audio_in_2 playback
check_latency audio_out_1 capture
check_latency audio_out_2 capture

jack_iodelay >"$tmp/iodelay.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  jack_lsp 2>/dev/null | grep -q '^jack_delay:in' && break
  sleep 0.1
done
jack_connect jack_delay:out "$client:audio_in_1"
jack_connect "$client:audio_out_1" jack_delay:in
expected=$(( latency + period ))
for _ in $(seq 300); do
  if grep -qE "^ *[0-9.]+ frames" "$tmp/iodelay.log"; then
    measured="$(grep -oE '^ *[0-9]+\.[0-9]+ frames' "$tmp/iodelay.log" | tail -1 | awk '{print $1}')"
    if [[ "$measured" == "$expected.000" ]]; then
      echo "round trip: $measured frames = latency $latency + period $period"
      echo "JACK checks passed"
      exit 0
    fi
  fi
  sleep 0.1
done
cat "$tmp/iodelay.log" >&2
echo "jack_test: jack_iodelay did not measure $expected frames" >&2
exit 1
