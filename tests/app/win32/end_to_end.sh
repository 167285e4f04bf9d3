#!/usr/bin/env bash
# The Windows window as a user meets it, under Wine on a display of its own: its caption and
# client size, its controls where the layout puts them, "Load MVDb" and "Play" pressed with the
# mouse and the title's sound recorded by the engine's file device, a track bar moved with the
# keys, and a click on the list's empty space.
#   end_to_end.sh BIN_DIR PROBE_EXE VERSION_EXE PREFIX win32|win64
set -euo pipefail
bin=$1
probe_exe=$2
print_version=$3
prefix=$4
arch=$5
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
app_pid=""
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
. "$here/../../../scripts/xvfb.sh"
. "$here/wine-window.sh"
start_xvfb || fail "no display"
use_prefix "$prefix" "$arch" || fail "no Wine prefix"
trap 'stop_prefix; cleanup' EXIT

# The program in a folder of its own, with what it needs beside it.
mkdir "$work/app"
shopt -s nullglob
cp "$bin/soundsystem-test.exe" "$bin/Test.MVDb" "$bin/audiere.dll" "$work/app/"
for dll in "$bin"/*.dll; do cp -n "$dll" "$work/app/"; done
shopt -u nullglob
out=$(winepath -w "$work/out.wav")

version=$(ADR_DEVICE=null run_wine "$print_version")
ADR_DEVICE=file ADR_PARAMETERS="path=$out,realtime=1" wine "$work/app/soundsystem-test.exe" \
  >"$work/app.log" 2>&1 &
app_pid=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name 'Soundlibrary' | head -n1) ||
  fail "the window did not appear: $(cat "$work/app.log")"

caption=$(xdotool getwindowname "$window")
expected="   Soundlibrary - DLL  Version: $version"
[ "$caption" = "$expected" ] || fail "caption is '$caption', expected '$expected'"
# Xvfb has no window manager, so the X window is the client area.
geometry=$(xdotool getwindowgeometry "$window" | sed -n 's/^ *Geometry: //p')
[ "$geometry" = 833x362 ] || fail "the window is $geometry, expected 833x362"

report=$(probe)
[ "$(sed -n 's/^client //p' <<<"$report")" = 833x362 ] || fail "client area: $(grep '^client' <<<"$report")"
# Where the layout puts each control (the caption labels size themselves from their corner).
while read -r name left top width height; do
  line=$(grep "^$name " <<<"$report" | head -n1)
  read -r _ l t w h <<<"$line"
  if [ "$width" = - ]; then
    [ "$l $t" = "$left $top" ] || fail "$name stands at $l,$t, expected $left,$top"
  else
    [ "$l $t $w $h" = "$left $top $width $height" ] || fail "$name is '$l $t $w $h', expected '$left $top $width $height'"
  fi
done <<'EOF_LAYOUT'
Label1 124 80 - -
Label2 124 148 - -
Label3 128 12 - -
Label4 124 216 - -
lblAktVolume 240 80 73 13
lblAktPan 240 148 73 13
lblAktPitch 240 216 73 13
tbPan 124 164 300 45
btnLoadMVDb 8 8 75 25
btnPlay 8 80 75 25
btnStop 8 112 75 25
sbMain 0 343 833 19
btnFadeIn 8 208 75 25
btnFadeOut 8 240 75 25
tbVolume 124 96 300 45
edPlayPos 128 28 293 24
lbMain 448 12 377 321
cbLooped 124 300 97 17
btnStopAll 8 144 75 25
tbPitch 124 232 297 45
btnReset 8 176 75 25
EOF_LAYOUT
for check in "edPlayPos.enabled 0" "cbLooped.checked 1" "tbPan.range -100 100" "tbPitch.range 5 20" \
  "focus btnLoadMVDb"; do
  grep -qx "$check" <<<"$report" || fail "expected '$check' in: $report"
done

# Button centres in the client area. The first tick has moved the pan bar to 0 already.
xdotool mousemove --window "$window" 45 20 click 1 # Load MVDb
wait_for lbMain.selected 0 || fail "nothing was listed"
titles=$(probe_value lbMain.count)
[ "$titles" -gt 0 ] || fail "no titles"
[ "$(probe_value sbMain.panel.2)" = "Titles loaded: $titles" ] || fail "panel 2: $(probe_value sbMain.panel.2)"
xdotool mousemove --window "$window" 45 92 click 1 # Play: the first title, looped
wait_for lblAktVolume.text "100 %"
# The file device records in real time from the program's start: let it run for a good second
# past the moment "Play" took effect.
size() { stat -c %s "$work/out.wav" 2>/dev/null || echo 0; }
target=$(($(size) + 400000))

# The pan bar, reached with Tab from "Play" (which took the focus with the click), moved with the
# keys: Right and Down towards the maximum, Up and Page Up towards the minimum, as on Linux.
xdotool key Tab Tab Tab Tab Tab
wait_for focus tbPan
for step in "Right 1" "Down 2" "Next 4" "Up 3" "Prior 1" "Left 0" "End 100" "Home -100"; do
  read -r key value <<<"$step"
  xdotool key "$key"
  wait_for tbPan.position "$value" || fail "after $key"
  wait_for lblAktPan.text "$value %" || fail "after $key"
  [ "$(probe_value sbMain.panel.1)" = "Volume: 100   Pan: $value   Pitch: 10" ] ||
    fail "status line after $key: $(probe_value sbMain.panel.1)"
done

for _ in $(seq 300); do
  [ "$(size)" -gt "$target" ] && break
  sleep 0.1
done

# A click on another title selects it; a click on the empty space below the titles keeps it.
row_height=13
xdotool mousemove --window "$window" 600 $((12 + 2 + row_height + row_height / 2)) click 1
wait_for lbMain.selected 1
xdotool mousemove --window "$window" 600 320 click 1
sleep 0.3
[ "$(probe_value lbMain.selected)" = 1 ] || fail "the click below the titles took the selection away"
xdotool mousemove --window "$window" 600 320 click --repeat 2 1
sleep 0.3
[ "$(probe_value lbMain.selected)" = 1 ] || fail "the double click below the titles took the selection away"
xdotool keydown ctrl mousemove --window "$window" 600 $((12 + 2 + row_height + row_height / 2)) click 1 keyup ctrl
xdotool key ctrl+space
sleep 0.3
[ "$(probe_value lbMain.selected)" = 1 ] || fail "Ctrl+click or Ctrl+Space on the selected title took the selection away"

# Closed as by its close button, the program gives the device back and the recording is complete.
probe --close || fail "the window could not be asked to close"
wait "$app_pid" || fail "the program did not end cleanly: $(cat "$work/app.log")"
app_pid=""

[ -s "$work/out.wav" ] || fail "no recording was written"
peak=$(sox "$work/out.wav" -n stat 2>&1 | awk '/Maximum amplitude/ {print $3}')
echo "recording: $(soxi -D "$work/out.wav") s, peak $peak"
awk -v p="$peak" 'BEGIN { exit !(p > 0.01) }' || fail "the recording is silent (peak $peak)"
