#!/usr/bin/env bash
# The record codecs and record reads against OpenSSL, zlib and unzip (bench/run.sh passes BIN, the
# build's bin folder). An optional argument sets the repetitions per figure (default 5; best of each).
set -euo pipefail
BIN=${BIN:?BIN must name the build\'s bin folder}
"$BIN/archive_bench" "$@"
