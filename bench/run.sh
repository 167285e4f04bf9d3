#!/usr/bin/env bash
# Builds the library, the engine and the benchmarks, and runs every benchmark folder's bench.sh;
# each prints rows of "| figure | ours | peer | ratio | goal |". Usage: bench/run.sh [folder...]
# The tree is build/benchmarks, a name that no tree configured at build/ uses for a folder of its own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build codec engine tools bench-archive bench-engine bench-tools
tree=build/benchmarks
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOUNDSYSTEM_BUILD_BENCH=ON \
  -DSOUNDSYSTEM_BUILD_TESTS=OFF -DSOUNDSYSTEM_BUILD_APP=OFF -DSOUNDSYSTEM_BUILD_TOOLS=ON \
  -DSOUNDSYSTEM_BUILD_DEMO=OFF >/dev/null
cmake --build "$tree" -j "$(nproc)" >/dev/null
echo "| figure | ours | peer | ratio | goal |"
echo "|---|---|---|---|---|"
dirs=("$@")
[ ${#dirs[@]} -gt 0 ] || mapfile -t dirs < <(find bench -mindepth 1 -maxdepth 1 -type d | sort)
for d in "${dirs[@]}"; do
  # A folder may be named as "engine" or as "bench/engine" (engine/ at the top is the engine's source).
  [ -d "bench/$d" ] && d="bench/$d"
  if [ -x "$d/bench.sh" ]; then
    BIN="$PWD/$tree/bin" "$d/bench.sh"
  elif [ $# -gt 0 ]; then
    echo "bench/run.sh: no benchmark in $d" >&2
    exit 2
  fi
done
