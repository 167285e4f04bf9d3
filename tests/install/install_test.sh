#!/usr/bin/env bash
# install_test.sh BUILD_DIR EXAMPLES_DIR SANITIZE "PROGRAM..."
# PROGRAM... are the programs the build was configured to make; each must be installed.
set -euo pipefail
build=$1
examples=$2
sanitize=$3
read -r -a programs <<<"$4"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "install: $(cat "$work/install.log")"

for f in bin/Test.MVDb lib/libaudiere.so lib/cmake/SoundSystem/SoundSystemConfig.cmake \
         include/soundsystem/sound/SoundSystem.h include/soundsystem/archive/MorvaneDb.h include/soundsystem/platform/Timer.h; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
for program in "${programs[@]}"; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program was not installed"
  # A program finds the audio library through its run path, not through the build tree.
  if [ "$program" != mvdb ]; then
    readelf -d "$prefix/bin/$program" | grep -q 'RUNPATH.*\$ORIGIN' || fail "$program has no \$ORIGIN run path"
  fi
done

flags=()
if [ "$sanitize" = address ]; then
  flags=(-DCMAKE_CXX_FLAGS="-fsanitize=address,undefined" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined")
elif [ "$sanitize" = thread ]; then
  flags=(-DCMAKE_CXX_FLAGS="-fsanitize=thread" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread")
fi
cmake -S "$examples" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" "${flags[@]}" >"$work/configure.log" 2>&1 ||
  fail "configure: $(cat "$work/configure.log")"
cmake --build "$work/example" >"$work/build.log" 2>&1 || fail "build: $(cat "$work/build.log")"

example=$work/example/play-archive
if ldd "$example" | grep -qi 'libQt'; then fail "the example links Qt"; fi
# The example finds libaudiere.so through the run path the package gave it.
"$example" "$prefix/bin/Test.MVDb" 0.1 >"$work/run.log" 2>&1 || fail "run: $(cat "$work/run.log")"
grep -q '^audio library version .\+' "$work/run.log" || fail "the audio library did not load: $(cat "$work/run.log")"
grep -qx 'loaded 0: music/title.mod' "$work/run.log" || fail "the demo was not loaded: $(cat "$work/run.log")"
[ "$(grep -c '^playing [0-9]* at volume 100$' "$work/run.log")" = 8 ] || fail "not every title played: $(cat "$work/run.log")"
if grep -q '^error:' "$work/run.log"; then fail "errors reported: $(cat "$work/run.log")"; fi
echo "installed and built the example: $(grep -c '^loaded' "$work/run.log") titles"
