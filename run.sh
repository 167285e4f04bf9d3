#!/usr/bin/env bash
# Builds the program and runs it: the test window on the demo archive beside it. Installs only what
# building and running it needs (no test tools, sound server or benchmark peers).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh build codec engine tools demo app
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSOUNDSYSTEM_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"
bin=build/release/bin
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  # Press "Load MVDb" to list the demo's titles, pick one, then "Play".
  exec "$bin/soundsystem-test" "$@"
fi

echo "There is no display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so the window cannot open."
echo "Playing the demo archive with the console front end instead: $bin/soundsystem-console"
echo
# The console reads one command a line; these load the demo (with its key, so the enciphered
# title loads too) and play each title for a while.
{
  echo "version"
  echo "key demo/demo.key"
  echo "load $bin/Test.MVDb"
  for i in 0 1 2 3 4 5 6 7 8; do
    echo "play $i 0"
    echo "wait 200"
    echo "get $i"
    echo "wait 2300"
    echo "stop $i"
  done
  echo "quit"
} | "$bin/soundsystem-console"
