#!/usr/bin/env bash
# Builds the release tree and runs every benchmark folder's bench.sh; each prints rows of
# "| figure | ours | peer | ratio | goal |". Usage: bench/run.sh [folder...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/bench -j "$(nproc)" >/dev/null
echo "| figure | ours | peer | ratio | goal |"
echo "|---|---|---|---|---|"
dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || mapfile -t dirs < <(find bench -mindepth 1 -maxdepth 1 -type d | sort)
for d in "${dirs[@]}"; do
  [ -x "$d/bench.sh" ] && BIN="$PWD/build/bench/bin" "$d/bench.sh"
done
