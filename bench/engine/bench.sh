#!/usr/bin/env bash
# The mixer against OpenAL Soft (bench/run.sh passes BIN, the build's bin folder).
# OpenAL is measured at its default resampler as configured on this machine; ALSOFT_CONF (or a
# config file with resampler=...) changes it, and the rows name the one in use.
set -euo pipefail
BIN=${BIN:?BIN must name the build\'s bin folder}
if [ ! -x "$BIN/engine_mix_bench" ]; then
  echo "| mix CPU and SNR against OpenAL Soft | engine_mix_bench not built (no offline device in engine/) | - | - | <= 1.0 |"
  exit 0
fi
"$BIN/engine_mix_bench" "$@"
# Resampling quality and cost against sox and OpenAL Soft's bsinc24, chosen through a config file of
# its own so that the machine's settings do not matter.
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
printf '[general]\nresampler = bsinc24\n' >"$conf"
ALSOFT_CONF="$conf" "$BIN/engine_quality_bench"
