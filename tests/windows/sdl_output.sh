#!/usr/bin/env bash
# Sound through SDL's Windows output under Wine: with a private PulseAudio server (Wine's
# PulseAudio driver behind the Windows audio API), a title of the demo archive arrives on the
# server's null sink; with no server at all, the engine falls back and the title still plays to its
# end by itself.
#   sdl_output.sh WINE_RUN WINDOWS_BIN DEMO_KEY
set -euo pipefail
wine_run=$1 windows_bin=$2 key=$3
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
for tool in pulseaudio pacat parec pactl sox; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh windows)"
done

cp "$windows_bin/Test.MVDb" "$work/"
cp "$key" "$work/demo.key"
cd "$work"
# The chime (sounds/ui/confirm.aiff, title 3) is short: it has ended after the second wait.
printf '%s\n' "key demo.key" "load Test.MVDb" "play 3 0" "wait 300" "get 3" "wait 2500" "get 3" quit >script
# Plays the script on the default device (no ADR_DEVICE); the environment names the sound server.
play() {
  env -u ADR_DEVICE -u ADR_PARAMETERS "$@" "$wine_run" "$windows_bin/soundsystem-console.exe" script \
    >console.out 2>console.err || fail "the console failed: $(cat console.out console.err)"
  tr -d '\r' <console.out >console.lines
  grep -q '^load true$' console.lines || fail "the demo archive did not load: $(cat console.lines console.err)"
  # Playing after 300 ms, given back once it ended by itself.
  sed -n '/^get 3 /p' console.lines >gets
  [ "$(wc -l <gets)" = 2 ] || fail "expected two get lines: $(cat console.lines)"
  head -n1 gets | grep -q '^get 3 position [0-9]' || fail "the title was not playing: $(cat console.lines)"
  tail -n1 gets | grep -q '^get 3 position -1 ' || fail "the title did not end by itself: $(cat console.lines)"
}

# --- With a sound server ----------------------------------------------------------------------
export XDG_RUNTIME_DIR=$work/run HOME=$work
mkdir -p "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
pulseaudio --daemonize=no --system=false -n --exit-idle-time=-1 --disallow-exit \
  --load="module-null-sink sink_name=test rate=48000" --load=module-native-protocol-unix \
  --log-target=file:"$work/pulse.log" &
pulse=$!
pids+=("$pulse")
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  kill -0 "$pulse" 2>/dev/null || fail "PulseAudio did not start: $(cat "$work/pulse.log")"
  sleep 0.1
done
pactl info >/dev/null 2>&1 || fail "PulseAudio did not answer"
pactl set-default-sink test
# An idle null sink stalls new clients for seconds: one silent stream plays into it throughout.
pacat -d test --rate=48000 --channels=2 --format=s16le </dev/zero 2>/dev/null &
pids+=($!)
parec -d test.monitor --latency-msec=20 --rate=48000 --channels=2 --format=s16le >recording.raw &
parec=$!
pids+=("$parec")
# The recording has begun once the monitor hands out the silent stream.
for _ in $(seq 100); do
  [ -s recording.raw ] && break
  sleep 0.05
done
[ -s recording.raw ] || fail "the sink's monitor records nothing"
play
kill "$parec"
wait "$parec" 2>/dev/null || true
peak=$(sox -t raw -r 48000 -e signed -b 16 -c 2 recording.raw -n stat 2>&1 |
  awk '/^Maximum amplitude/ { print $3 }')
echo "with a server: the sink's monitor recorded $(stat -c %s recording.raw) bytes, peak $peak"
awk -v p="${peak:-0}" 'BEGIN { exit !(p > 0.05) }' || fail "no sound arrived on the sink (peak ${peak:-none})"

# --- With none ----------------------------------------------------------------------------------
for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
pids=()
export XDG_RUNTIME_DIR=$work/nothing
mkdir -p "$XDG_RUNTIME_DIR"
play
echo "with no server: the title played to its end on the fallback"
