#!/usr/bin/env bash
# The program as a user meets it: a real window under Xvfb, "Load MVDb" and "Play" pressed with
# the mouse, the sound recorded by the engine's file device.
#   end_to_end.sh BIN_DIR VERSION_PROGRAM
set -euo pipefail
bin=$1
print_version=$2
work=$(mktemp -d)
fail() { echo "FAILED: $*" >&2; exit 1; }
. "$(dirname "$0")/../../scripts/xvfb.sh"
start_xvfb || fail "no display"

version=$(ADR_DEVICE=null "$print_version")
ADR_DEVICE=file ADR_PARAMETERS="path=$work/out.wav,realtime=1" "$bin/soundsystem-test" \
  >"$work/app.log" 2>&1 &
app_pid=$!
window=$(timeout 30 xdotool search --sync --onlyvisible --name 'Soundlibrary' | head -n1) ||
  fail "the window did not appear: $(cat "$work/app.log")"

caption=$(xdotool getwindowname "$window")
expected="   Soundlibrary - DLL  Version: $version"
[ "$caption" = "$expected" ] || fail "caption is '$caption', expected '$expected'"

# Button centres in the window's client area; Xvfb has no window manager, so no frame.
xdotool mousemove --window "$window" 45 20 click 1   # Load MVDb
sleep 0.5
xdotool mousemove --window "$window" 45 92 click 1   # Play
# The file device records in real time from the program's start, silence included: let it run for
# a good second past the moment "Play" was pressed, however long the start took (the clicks queue,
# so Load comes first).
size() { stat -c %s "$work/out.wav" 2>/dev/null || echo 0; }
target=$(( $(size) + 400000 ))
for _ in $(seq 300); do
  [ "$(size)" -gt "$target" ] && break
  sleep 0.1
done
kill -TERM "$app_pid"
wait "$app_pid" || fail "the program did not end cleanly: $(cat "$work/app.log")"
app_pid=""

[ -s "$work/out.wav" ] || fail "no recording was written"
peak=$(sox "$work/out.wav" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')
echo "recording: $(soxi -D "$work/out.wav") s, peak $peak"
awk -v p="$peak" 'BEGIN { exit !(p > 0.01) }' || fail "the recording is silent (peak $peak)"
