#!/usr/bin/env bash
# The console under Wine plays every title of the demo archive into the file device, and records
# what the Linux build's console records from the same script.
#   console_as_on_linux.sh WINE_RUN WINDOWS_BIN LINUX_BIN DEMO_KEY
set -euo pipefail
wine_run=$1 windows_bin=$2 linux_bin=$3 key=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# Relative names only, so that the one script means the same on both systems.
cp "$windows_bin/Test.MVDb" "$key" "$work/"
key_name=$(basename "$key")
{
  echo "key $key_name"
  echo "load Test.MVDb"
  # realtime=0: each title is written as fast as the mixer goes and nothing while nothing plays, so
  # the recording is the titles one after another, however long the program took to start.
  for title in 0 1 2 3 4 5 6 7 8; do
    echo "play $title 0"
    echo "wait 1200"
  done
  echo quit
} >"$work/script"

cd "$work"
ADR_DEVICE=file ADR_PARAMETERS=path=linux.wav,realtime=0 "$linux_bin/soundsystem-console" script >linux.out ||
  fail "the Linux console failed: $(cat linux.out)"
ADR_DEVICE=file ADR_PARAMETERS=path=windows.wav,realtime=0 "$wine_run" "$windows_bin/soundsystem-console.exe" script \
  >windows.out 2>windows.err || fail "the Windows console failed: $(cat windows.out windows.err)"

# The console's own lines are the same (Windows ends its lines with CR LF).
tr -d '\r' <windows.out >windows.lines
diff -u linux.out windows.lines || fail "the consoles printed different lines"
grep -q '^load true$' linux.out || fail "the demo archive did not load: $(cat linux.out)"

[ -s windows.wav ] || fail "the Windows console wrote no recording"
linux_frames=$(soxi -s linux.wav)
windows_frames=$(soxi -s windows.wav)
echo "recordings: Linux $linux_frames frames, Windows $windows_frames frames"
[ "$linux_frames" -gt 48000 ] || fail "the Linux recording is too short to compare ($linux_frames frames)"
[ "$linux_frames" = "$windows_frames" ] || fail "the recordings differ in length"
if cmp -s linux.wav windows.wav; then
  echo "the recordings are identical"
  exit 0
fi
# Not the same bytes: the two C libraries' sin() and the decoders' arithmetic may differ in their
# last bit. The difference must stay below that.
difference=$(sox -m -v 1 linux.wav -v -1 windows.wav -n stat 2>&1 |
  awk '/^(Maximum|Minimum) amplitude/ { v = $3 < 0 ? -$3 : $3; if (v > m) m = v } END { print m + 0 }')
echo "largest difference: $difference of full scale"
awk -v d="$difference" 'BEGIN { exit !(d <= 4.0 / 32768) }' || fail "the recordings differ by $difference of full scale"
