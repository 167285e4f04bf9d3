#!/usr/bin/env bash
# Runs one fuzz target under libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   scripts/fuzz.sh TARGET [SECONDS] [extra libFuzzer options...]
#
# TARGET is a fuzz target's name (archive_fuzz, ...), SECONDS how long to run (default 600).
# The build lives in build/fuzz (clang, -DSS_LIBFUZZER=ON -DSANITIZE=address, every object built
# with coverage so the fuzzer sees into the libraries too). The corpus grows in
# build/fuzz/corpus/TARGET, starting from the seeds the build makes in build/fuzz/seeds/TARGET;
# crashes land in build/fuzz/crashes/TARGET. Replay one with: build/fuzz/bin/TARGET FILE
# A target's own libFuzzer options (one a line) stand in fuzz/*/TARGET.options; options given on
# the command line come after them, so they win.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: $0 TARGET [SECONDS] [libFuzzer options...]" >&2
  exit 2
fi
target=$1
seconds=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))

scripts/install-deps.sh
build=build/fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DSOUNDSYSTEM_BUILD_FUZZ=ON -DSS_LIBFUZZER=ON -DSANITIZE=address \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link" -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$build" -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" --target "$target"

corpus=$build/corpus/$target
crashes=$build/crashes/$target
seeds=$build/seeds/$target
mkdir -p "$corpus" "$crashes"
dirs=("$corpus")
[ -d "$seeds" ] && dirs+=("$seeds")

options=()
for file in fuzz/*/"$target".options; do
  [ -f "$file" ] && while read -r line; do [ -n "$line" ] && options+=("$line"); done <"$file"
done

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:${LSAN_OPTIONS:-}"
exec "$build/bin/$target" -rss_limit_mb=2048 -timeout=30 -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$crashes/" "${options[@]}" "$@" "${dirs[@]}"
