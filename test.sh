#!/usr/bin/env bash
# Runs every test: a normal build, a build with AddressSanitizer and UndefinedBehaviorSanitizer,
# the engine and sound tests once more under ThreadSanitizer, the shipped configuration built
# the way a packager builds it (Release, -O3), with GCC and with clang, and both Windows targets
# cross-built and tested under Wine. Any failure fails the command; so does any compiler warning in
# our own code.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh build codec engine tools demo app tests package bench-archive bench-engine
jobs=${JOBS:-$(nproc)} # JOBS=N caps the parallel builds and tests on a shared machine

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:${LSAN_OPTIONS:-}"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp:${TSAN_OPTIONS:-}"
export QT_QPA_PLATFORM=offscreen

# run_suite NAME [CMAKE OPTION...] [-- CTEST ARGUMENT...]
run_suite() {
  local name=$1; shift
  local -a cmake_options=() ctest_arguments=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do cmake_options+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  ctest_arguments=("$@")
  echo "=== $name build ==="
  cmake -S . -B "build/$name" -G Ninja -DSOUNDSYSTEM_WARNINGS_AS_ERRORS=ON "${cmake_options[@]}" >/dev/null
  cmake --build "build/$name" -j "$jobs"
  echo "=== $name tests ==="
  ctest --test-dir "build/$name" --output-on-failure -j "$jobs" "${ctest_arguments[@]}"
}

# Everything, benchmarks and fuzz targets included, so that they keep compiling.
run_suite test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE= -DSOUNDSYSTEM_BUILD_BENCH=ON -DSOUNDSYSTEM_BUILD_FUZZ=ON
# LeakSanitizer's exit-time tracer has been seen to crash (signal 11, "LeakSanitizer has
# encountered a fatal error") in a process whose test had passed, while a sound server client's
# threads were ending; a test that fails here runs once more, and ctest names it either way.
run_suite asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=address -DSOUNDSYSTEM_BUILD_FUZZ=ON -- --repeat until-pass:2
# Only the tests labelled tsan run here, and none of them is the window's, the tools' or the demo's.
run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=thread \
  -DSOUNDSYSTEM_BUILD_APP=OFF -DSOUNDSYSTEM_BUILD_TOOLS=OFF -DSOUNDSYSTEM_BUILD_DEMO=OFF -- -L tsan
# The default options, as a packager's `cmake -DCMAKE_BUILD_TYPE=Release` builds them.
CC=gcc CXX=g++ run_suite gcc-release -DCMAKE_BUILD_TYPE=Release -DSANITIZE=
CC=clang CXX=clang++ run_suite clang-release -DCMAKE_BUILD_TYPE=Release -DSANITIZE=
# Windows, both targets: cross-built with mingw-w64 (the third-party libraries from Debian's source
# packages, cached outside the build tree) and tested under Wine.
for target in i686 x86_64; do
  echo "=== windows-$target build ==="
  SOUNDSYSTEM_WARNINGS_AS_ERRORS=ON JOBS=$jobs scripts/build-windows.sh "$target"
  echo "=== windows-$target tests ==="
  JOBS=$jobs scripts/test-windows.sh "$target"
done
echo "All test suites passed."
