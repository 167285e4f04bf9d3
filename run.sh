#!/usr/bin/env bash
# Builds everything and runs the program: the test window on the demo archive beside it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
bin=build/release/bin
if [ -x "$bin/soundsystem-test" ]; then
  exec "$bin/soundsystem-test" "$@"
elif [ -x "$bin/mvdb" ]; then
  # Until the window exists: make a small archive and show it with the archive tool.
  work=$(mktemp -d)
  printf 'RIFF....WAVEfmt ' > "$work/hello.wav"
  "$bin/mvdb" create "$work/Demo.MVDb" "$work/hello.wav"
  "$bin/mvdb" list "$work/Demo.MVDb"
else
  echo "Nothing to run yet."
fi
