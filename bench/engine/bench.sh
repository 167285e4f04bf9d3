#!/usr/bin/env bash
# The mixer against OpenAL Soft (bench/run.sh passes BIN, the build's bin folder).
# OpenAL is measured at its default resampler as configured on this machine; ALSOFT_CONF (or a
# config file with resampler=...) changes it, and the rows name the one in use.
set -euo pipefail
BIN=${BIN:?BIN must name the build\'s bin folder}
"$BIN/engine_mix_bench" "$@"
