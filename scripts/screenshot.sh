#!/usr/bin/env bash
# Takes the README's picture: the test window under Xvfb with the demo archive loaded and its
# first title playing (silently, on the engine's null device).
#   scripts/screenshot.sh [BUILD_DIR] [OUTPUT_PNG]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
out=${2:-docs/window.png}
[ -x "$build/bin/soundsystem-test" ] || { echo "build first: $build/bin/soundsystem-test is missing" >&2; exit 1; }
work=$(mktemp -d)
. scripts/xvfb.sh
start_xvfb || exit 1

ADR_DEVICE=null "$build/bin/soundsystem-test" &
app_pid=$!
window=$(timeout 30 xdotool search --sync --onlyvisible --name 'Soundlibrary' | head -n1)
xdotool mousemove --window "$window" 45 20 click 1   # Load MVDb
sleep 0.5
xdotool mousemove --window "$window" 45 92 click 1   # Play
sleep 1.5
xdotool mousemove --window "$window" 600 345         # out of the way of the buttons
sleep 0.2
mkdir -p "$(dirname "$out")"
import -window "$window" "$out"
kill -TERM "$app_pid"
wait "$app_pid" || true
app_pid=""
echo "wrote $out"
