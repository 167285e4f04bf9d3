#!/usr/bin/env bash
# mvdb create against zip on the same file: time and peak memory (GNU time's maximum resident set).
# Streaming keeps mvdb's memory at one piece of input and its packed form, so its peak stays about
# flat whatever the file's size; the goal allows for its larger program image. bench/run.sh passes
# BIN, the build's bin folder. An optional argument sets the file's size in MiB (default 64).
# Then list --json of a table of 20,000 entries against the plain list of the same archive: the
# JSON is written entry by entry, so it needs no more memory than the table itself.
set -euo pipefail
BIN=${BIN:?BIN must name the build\'s bin folder}
MiB=${1:-64}
[ -x "$BIN/mvdb" ] || { echo "| mvdb create | (not built) | | | |"; exit 0; }
command -v zip >/dev/null || { echo "| mvdb create | | (zip missing) | | |"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# PCM-like content: a slow sine with noise, 16-bit, as sound files are.
LC_ALL=C awk -v n=$((MiB * 1024 * 1024 / 2)) 'BEGIN {
  srand(1); for (i = 0; i < n; i++) { v = int(8000 * sin(i * 0.05) + rand() * 600 - 300); if (v < 0) v += 65536;
  printf "%c%c", v % 256, int(v / 256) } }' >"$work/sound.raw"
measure() { # prints "seconds kilobytes"
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null 2>&1
  cat "$work/time"
}
read -r ours_s ours_kb < <(cd "$work" && measure "$BIN/mvdb" create a.MVDb sound.raw)
read -r zip_s zip_kb < <(cd "$work" && measure zip -q a.zip sound.raw)
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
echo "| mvdb create ${MiB} MiB: time (s) | $ours_s | zip $zip_s | $(ratio "$ours_s" "$zip_s") | ≤ 1.2 |"
echo "| mvdb create ${MiB} MiB: peak memory (KB) | $ours_kb | zip $zip_kb | $(ratio "$ours_kb" "$zip_kb") | ≤ 4 |"

mkdir "$work/many"
seq 20000 | (cd "$work/many" && split -l 1 -a 5 - f)
"$BIN/mvdb" create -q "$work/many.MVDb" "$work/many"
/usr/bin/time -f "%M" -o "$work/time" "$BIN/mvdb" list --json "$work/many.MVDb" >/dev/null
json_kb=$(cat "$work/time")
/usr/bin/time -f "%M" -o "$work/time" "$BIN/mvdb" list "$work/many.MVDb" >/dev/null
list_kb=$(cat "$work/time")
echo "| mvdb list --json, 20,000 entries: peak memory (KB) | $json_kb | mvdb list $list_kb | $(ratio "$json_kb" "$list_kb") | ≤ 1.1 |"
