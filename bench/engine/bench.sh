#!/usr/bin/env bash
# The engine's benchmarks (bench/run.sh passes BIN, the build's bin folder), each table under a
# heading that says which path it measures:
#  1. the mixer offline against OpenAL Soft's loopback device (one shared decoded buffer, no
#     device thread); OpenAL is measured at its default resampler as configured on this machine;
#     ALSOFT_CONF (or a config file with resampler=...) changes it, and the rows name the one in use;
#  2. resampling quality and cost against sox and OpenAL Soft's bsinc24;
#  3. the component's path in real time against SDL2_mixer and OpenAL Soft. Its sounds are made
#     once into PATH_SOUNDS (default: beside the build's bin folder) and reused by later runs.
# Extra arguments go to the path benchmark (engine_path_bench --help lists them).
set -euo pipefail
BIN=${BIN:?BIN must name the build\'s bin folder}

table() {
  printf '\n%s\n\n| figure | ours | peer | ratio | goal |\n|---|---|---|---|---|\n' "$1"
}

table "**Offline mixer path**: the engine's mixer alone, K voices over one already-decoded buffer, rendered offline on the calling thread (not the component's path); peer: OpenAL Soft's loopback device."
"$BIN/engine_mix_bench"

# Resampling quality and cost against sox and OpenAL Soft's bsinc24, chosen through a config file of
# its own so that the machine's settings do not matter.
table "**Resampling, offline**: the engine's mixer through its offline device, test tones at a pitch and looping voices (not the component's path); peers: sox (rate -v) and OpenAL Soft's bsinc24 (loopback device)."
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
printf '[general]\nresampler = bsinc24\n' >"$conf"
ALSOFT_CONF="$conf" "$BIN/engine_quality_bench"

# The path bench prints its own headings.
"$BIN/engine_path_bench" --sounds "${PATH_SOUNDS:-$BIN/../path-sounds}" "$@"
