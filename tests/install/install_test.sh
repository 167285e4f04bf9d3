#!/usr/bin/env bash
# install_test.sh BUILD_DIR EXAMPLES_DIR SANITIZE LIBDIR "PROGRAM..."
# Installs the build into a fresh prefix, checks what is there, then builds the example against the
# installed package twice, through CMake (the example's project sets no C++ level of its own) and
# through pkg-config, and plays the demo archive with each. PROGRAM... are the programs the build
# was configured to make; each must be installed. LIBDIR is the library folder under the prefix.
set -euo pipefail
build=$1
examples=$2
sanitize=$3
libdir=$4
read -r -a programs <<<"$5"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "install: $(cat "$work/install.log")"

demo=$prefix/share/soundsystem/Test.MVDb
for f in share/soundsystem/Test.MVDb "$libdir/soundsystem/libaudiere.so" "$libdir/libsoundsystem.so" \
         "$libdir/cmake/SoundSystem/SoundSystemConfig.cmake" \
         "$libdir/pkgconfig/soundsystem.pc" include/soundsystem/SoundSystemVersion.h \
         include/soundsystem/sound/SoundSystem.h include/soundsystem/archive/MorvaneDb.h include/soundsystem/platform/Timer.h; do
  [ -e "$prefix/$f" ] || fail "$f was not installed"
done
# Headers only by subsystem: nothing flat in include/soundsystem/ but the generated version header.
flat=$(find "$prefix/include/soundsystem" -maxdepth 1 -type f -name '*.h' ! -name SoundSystemVersion.h)
[ -z "$flat" ] || fail "headers installed outside their subsystem's folder: $flat"
# Only what a user includes: the archive's reading machinery (and the hooks of its tests) stays in
# the source tree, and every installed header finds what it includes among the installed ones.
for internal in archive/RecordReader.h archive/ReadAhead.h; do
  [ ! -e "$prefix/include/soundsystem/$internal" ] || fail "the internal header $internal was installed"
done
# The headers include one another as <soundsystem/...>, the form a game uses, with PREFIX/include
# the only include folder; none by a quoted path, which a game's own folder of that name could take.
while IFS= read -r header; do
  while IFS= read -r included; do
    [ -e "$prefix/include/$included" ] || fail "$header includes $included, which is not installed"
  done < <(sed -n 's/^#include <\(soundsystem\/.*\)>.*/\1/p' "$header")
  if grep -q '^#include "' "$header"; then fail "$header includes by a quoted path: $(grep '^#include "' "$header")"; fi
done < <(find "$prefix/include/soundsystem" -name '*.h')
for program in "${programs[@]}"; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program was not installed"
  # A program finds the audio library through its run path, not through the build tree.
  if [ "$program" != mvdb ]; then
    readelf -d "$prefix/bin/$program" | grep -q 'RUNPATH.*\$ORIGIN' || fail "$program has no \$ORIGIN run path"
  fi
  page=$prefix/share/man/man1/$program.1.gz
  [ -s "$page" ] || fail "the manual page of $program was not installed"
  # Each page has a synopsis and says what the exit status means.
  for section in '^\.SH SYNOPSIS$' '^\.SH "EXIT STATUS"$'; do
    zcat "$page" | grep -q "$section" || fail "the manual page of $program has no $section"
  done
done
# mvdb's page holds every subcommand's options, not only the program's.
if [[ " ${programs[*]} " == *" mvdb "* ]]; then
  for option in 'mvdb extract\-all' '\-\-strip\-components' '\-\-keep\-old\-files' '\-\-files\-from'; do
    zcat "$prefix/share/man/man1/mvdb.1.gz" | grep -qF -- "$option" || fail "mvdb.1 does not mention $option"
  done
fi
# Each exported target names its include folder once.
targets=$prefix/$libdir/cmake/SoundSystem/SoundSystemTargets.cmake
if grep 'INTERFACE_INCLUDE_DIRECTORIES' "$targets" | grep -q 'include/soundsystem;.*include/soundsystem'; then
  fail "an exported target lists its include folder twice: $(grep INTERFACE_INCLUDE_DIRECTORIES "$targets")"
fi

sanitizer_flags=""
if [ "$sanitize" = address ]; then
  sanitizer_flags="-fsanitize=address,undefined"
elif [ "$sanitize" = thread ]; then
  sanitizer_flags="-fsanitize=thread"
fi

# play_demo PROGRAM: the example plays every title of the installed demo archive.
play_demo() {
  local example=$1 log=$work/run.log
  if ldd "$example" | grep -qi 'libQt'; then fail "$example links Qt"; fi
  # The example finds libaudiere.so through the run path the package gave it.
  "$example" "$demo" 0.1 >"$log" 2>&1 || fail "run: $(cat "$log")"
  grep -q '^audio library version libaudiere .\+' "$log" || fail "the audio library did not load: $(cat "$log")"
  grep -qx 'loaded 0: music/title.mod' "$log" || fail "the demo was not loaded: $(cat "$log")"
  [ "$(grep -c '^playing [0-9]* at volume 100$' "$log")" = 8 ] || fail "not every title played: $(cat "$log")"
  if grep -q '^error:' "$log"; then fail "errors reported: $(cat "$log")"; fi
  echo "$example: $(grep -c '^loaded' "$log") titles"
}

# Through CMake: find_package(SoundSystem) and nothing else.
cmake -S "$examples" -B "$work/example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$sanitizer_flags" -DCMAKE_EXE_LINKER_FLAGS="$sanitizer_flags" >"$work/configure.log" 2>&1 ||
  fail "configure: $(cat "$work/configure.log")"
cmake --build "$work/example" >"$work/build.log" 2>&1 || fail "build: $(cat "$work/build.log")"
play_demo "$work/example/play-archive"

# Through pkg-config, as a Makefile would.
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
[ "$(pkg-config --modversion soundsystem)" = "$(sed -n 's/^#define SOUNDSYSTEM_VERSION "\(.*\)"$/\1/p' \
  "$prefix/include/soundsystem/SoundSystemVersion.h")" ] || fail "soundsystem.pc and SoundSystemVersion.h disagree"
read -r -a pc_flags <<<"$(pkg-config --cflags --libs soundsystem)"
read -r -a extra <<<"$sanitizer_flags"
c++ -std=c++20 "${extra[@]}" "$examples/PlayArchive.cpp" -o "$work/play-archive-pc" "${pc_flags[@]}" \
  >"$work/pc-build.log" 2>&1 || fail "build with pkg-config: $(cat "$work/pc-build.log")"
play_demo "$work/play-archive-pc"

# A game with its own platform/Timer.h and sound/SoundSystem.h, its folder first on its include
# path, builds and plays through CMake and through pkg-config.
collide=$(dirname "$0")/collide
run_colliding() {
  local game=$1 log=$work/collide.log
  "$game" "$demo" >"$log" 2>&1 || fail "$game: $(cat "$log")"
  grep -q "^the game's own sound/SoundSystem.h; 3 ticks; 8 sounds, the first at position [1-9]" "$log" ||
    fail "$game: $(cat "$log")"
}
cmake -S "$collide" -B "$work/collide" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="$sanitizer_flags" -DCMAKE_EXE_LINKER_FLAGS="$sanitizer_flags" >"$work/collide-configure.log" 2>&1 ||
  fail "configure the colliding game: $(cat "$work/collide-configure.log")"
cmake --build "$work/collide" >"$work/collide-build.log" 2>&1 || fail "build the colliding game: $(cat "$work/collide-build.log")"
run_colliding "$work/collide/colliding-game"
c++ -std=c++20 "${extra[@]}" -I"$collide" "$collide/Game.cpp" -o "$work/colliding-game-pc" "${pc_flags[@]}" \
  >"$work/collide-pc.log" 2>&1 || fail "build the colliding game with pkg-config: $(cat "$work/collide-pc.log")"
run_colliding "$work/colliding-game-pc"

# A C++17 project gets one message naming C++20, and no template errors from our headers.
read -r -a cflags <<<"$(pkg-config --cflags soundsystem)"
printf '#include <soundsystem/sound/SoundSystem.h>\nint main() { TSoundSystem Sound; }\n' >"$work/cxx17.cpp"
for compiler in g++ clang++; do
  command -v "$compiler" >/dev/null || continue
  if "$compiler" -std=c++17 "${cflags[@]}" -c "$work/cxx17.cpp" -o "$work/cxx17.o" >"$work/cxx17.log" 2>&1; then
    fail "$compiler -std=c++17 compiled the headers"
  fi
  [ "$(grep -c 'error: .*need C++20' "$work/cxx17.log")" = 1 ] || fail "$compiler -std=c++17: $(cat "$work/cxx17.log")"
  # The message, and the stop after it; nothing from the templates.
  [ "$(grep -cE ': (fatal )?error: ' "$work/cxx17.log")" = 2 ] || fail "$compiler -std=c++17 says more: $(cat "$work/cxx17.log")"
done
