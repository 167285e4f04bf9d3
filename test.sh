#!/usr/bin/env bash
# Runs every test: a normal build, a build with AddressSanitizer and UndefinedBehaviorSanitizer,
# and the engine and sound tests once more under ThreadSanitizer. Any failure fails the command.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
jobs=$(nproc)

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:${LSAN_OPTIONS:-}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp:${TSAN_OPTIONS:-}"
export QT_QPA_PLATFORM=offscreen

run_suite() { # name, sanitizer, ctest arguments...
  local name=$1 sanitize=$2; shift 2
  echo "=== $name build ==="
  cmake -S . -B "build/$name" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE="$sanitize" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  echo "=== $name tests ==="
  ctest --test-dir "build/$name" --output-on-failure -j "$jobs" "$@"
}

run_suite release ""
run_suite asan address
run_suite tsan thread -L tsan
echo "All test suites passed."
