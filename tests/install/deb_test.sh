#!/usr/bin/env bash
# deb_test.sh SOURCE_DIR VERSION
# Builds the source twice as a packager does (Release, prefix /usr, no tests), makes the Debian
# packages with CPack, checks that both builds made the same bytes, and checks them as a packager and a game
# developer would: lintian finds no error and no warning; the library package is named after its
# SONAME and holds the engine in a folder of its own; the dev package needs the library package
# and nothing of Qt. Then every package is unpacked into one fresh root with dpkg-deb -x, the
# programs run from there, and a game is built against the unpacked dev package, through CMake and
# through pkg-config, and plays the demo archive with the package's engine.
set -euo pipefail
source=$1
version=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

# Two builds of the tree in two folders, with the time stamp that Debian's reproducible builds
# set, make the same packages byte for byte.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$source" log -1 --format=%ct 2>/dev/null || echo 1767268800)}
for tree in build rebuild; do
  { cmake -S "$source" -B "$work/$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DSOUNDSYSTEM_BUILD_TESTS=OFF && cmake --build "$work/$tree" -j "${JOBS:-4}"; } >"$work/$tree.log" 2>&1 ||
    fail "the packaging build: $(tail -40 "$work/$tree.log")"
  (cd "$work" && cpack --config "$work/$tree/CPackConfig.cmake" -G DEB -B "$work/packages-$tree") >"$work/cpack.log" 2>&1 ||
    fail "cpack: $(cat "$work/cpack.log")"
done
for deb in "$work"/packages-build/*.deb; do
  cmp -s "$deb" "$work/packages-rebuild/$(basename "$deb")" || fail "$(basename "$deb") differs between two builds"
done
mv "$work/packages-build" "$work/packages"
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
major=${version%%.*}
lib=$work/packages/libsoundsystem${major}_${version}_$arch.deb
dev=$work/packages/soundsystem-dev_${version}_$arch.deb
tools=$work/packages/soundsystem-tools_${version}_$arch.deb
window=$work/packages/soundsystem-test_${version}_$arch.deb
for deb in "$lib" "$dev" "$tools" "$window"; do
  [ -f "$deb" ] || fail "expected $(basename "$deb"), made: $(ls "$work/packages")"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "$(basename "$deb"): version $(dpkg-deb -f "$deb" Version)"
done

# lintian: no error, no warning (information tags are allowed).
status=0
lintian --tag-display-limit 0 "$work"/packages/*.deb >"$work/lintian.log" 2>&1 || status=$?
if [ $status -ne 0 ] || grep -Eq '^[EW]: ' "$work/lintian.log"; then fail "lintian ($status): $(cat "$work/lintian.log")"; fi

# The library package: the SONAME in the name, an shlibs file, the ldconfig trigger and no
# maintainer scripts; the engine in its private folder, out of the loader's public search.
dpkg-deb -c "$lib" >"$work/lib.list"
grep -q " ./usr/lib/$multiarch/libsoundsystem.so.$major -> " "$work/lib.list" || fail "no libsoundsystem.so.$major: $(cat "$work/lib.list")"
grep -q " ./usr/lib/$multiarch/soundsystem/libaudiere.so\$" "$work/lib.list" || fail "the engine is not in its folder"
if grep -q " ./usr/lib/$multiarch/libaudiere.so\$" "$work/lib.list"; then fail "the engine lies in the public library folder"; fi
dpkg-deb --ctrl-tarfile "$lib" | tar -t >"$work/lib.control"
grep -qx './triggers' "$work/lib.control" || fail "the library package has no triggers file"
if grep -Eqx '\./(postinst|postrm|preinst|prerm)' "$work/lib.control"; then fail "maintainer scripts: $(cat "$work/lib.control")"; fi
[ "$(dpkg-deb -f "$lib" Package)" = "libsoundsystem$major" ] || fail "library package $(dpkg-deb -f "$lib" Package)"
for deb in "$tools" "$window"; do
  [[ $(dpkg-deb -f "$deb" Depends) == *"libsoundsystem$major (= $version)"* ]] || fail "$(basename "$deb") does not depend on the library"
done
for l in libsdl2 libsndfile1 libmpg123 libopenmpt; do
  [[ $(dpkg-deb -f "$lib" Depends) == *"$l"* ]] || fail "the library package does not depend on $l"
done

# The dev package: headers, the link, the CMake and pkg-config files; it needs the library package
# only, and neither it nor the library package needs Qt.
dev_depends=$(dpkg-deb -f "$dev" Depends)
[ "$dev_depends" = "libsoundsystem$major (= $version)" ] || fail "the dev package depends on: $dev_depends"
if dpkg-deb -f "$lib" Depends | grep -qi qt; then fail "the library package depends on Qt"; fi
dpkg-deb -c "$dev" >"$work/dev.list"
for f in include/soundsystem/sound/SoundSystem.h soundsystem.pc SoundSystemConfig.cmake "libsoundsystem.so -> libsoundsystem.so.$major"; do
  grep -q "$f\$" "$work/dev.list" || fail "the dev package lacks $f"
done
if grep -Eq '\.a$' "$work/dev.list"; then fail "the dev package holds static libraries"; fi
# Every package has its copyright file and changelog, and man pages are compressed.
for deb in "$lib" "$dev" "$tools" "$window"; do
  package=$(dpkg-deb -f "$deb" Package)
  dpkg-deb -c "$deb" >"$work/list"
  for f in copyright changelog.gz; do
    grep -q " ./usr/share/doc/$package/$f\$" "$work/list" || fail "$package has no $f"
  done
  if grep -q '/man/.*\.[0-9]$' "$work/list"; then fail "$package has an uncompressed manual page"; fi
done

root=$work/root
for deb in "$lib" "$dev" "$tools" "$window"; do dpkg-deb -x "$deb" "$root"; done
bin=$root/usr/bin
libdir=$root/usr/lib/$multiarch
demo=$root/usr/share/soundsystem/Test.MVDb
for f in "$bin/mvdb" "$bin/soundsystem-console" "$bin/soundsystem-test" "$demo" \
         "$root/usr/share/man/man1/"{mvdb,soundsystem-console,soundsystem-test}.1.gz; do
  [ -e "$f" ] || fail "${f#"$root"} is not in the packages"
done
# Packaged with the hardening flags: every program and library is bound at start, read-only after.
for f in "$bin/mvdb" "$bin/soundsystem-console" "$bin/soundsystem-test" "$libdir/libsoundsystem.so.$major" \
         "$libdir/soundsystem/libaudiere.so"; do
  readelf -d "$f" | grep -q 'FLAGS.*NOW' || fail "${f#"$root"} is not linked with -z now"
  readelf -lW "$f" | grep -q GNU_RELRO || fail "${f#"$root"} is not linked with -z relro"
done

unset LD_LIBRARY_PATH
env -u DISPLAY -u WAYLAND_DISPLAY "$bin/soundsystem-test" --version >"$work/window.log" 2>&1 ||
  fail "soundsystem-test --version: $(cat "$work/window.log")"
[ "$(cat "$work/window.log")" = "soundsystem-test $version" ] || fail "soundsystem-test --version: $(cat "$work/window.log")"
"$bin/mvdb" verify "$demo" --key-file "$source/demo/demo.key" >"$work/verify.log" 2>&1 ||
  fail "mvdb verify: $(cat "$work/verify.log")"

# loaded_from_root LD_DEBUG_PREFIX: the engine was loaded from the unpacked library package.
loaded_from_root() {
  local loaded
  loaded=$(sed -n 's/.*calling init: \(.*libaudiere\.so\)$/\1/p' "$1".* | head -1)
  [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$(realpath "$libdir/soundsystem/libaudiere.so")" ] ||
    fail "libaudiere.so was not loaded from the package: $(grep -h libaudiere "$1".* | head -5)"
}
printf '%s\n' version "key $source/demo/demo.key" "load $demo" count "play 0 0" "wait 100" "get 0" quit |
  ADR_DEVICE=null LD_DEBUG=files LD_DEBUG_OUTPUT=$work/ld-console "$bin/soundsystem-console" >"$work/console.log" 2>&1 ||
  fail "console: $(cat "$work/console.log")"
grep -qx "version libaudiere $version (float mixer)" "$work/console.log" || fail "version: $(cat "$work/console.log")"
grep -qx 'count 9' "$work/console.log" || fail "the demo did not load: $(cat "$work/console.log")"
grep -Eq '^get 0 position [1-9][0-9]* ' "$work/console.log" || fail "the first title did not play: $(cat "$work/console.log")"
loaded_from_root "$work/ld-console"

# play_game PROGRAM NAME: the game plays every title of the demo archive with the package's engine,
# and links nothing of Qt.
play_game() {
  local game=$1 name=$2 log=$work/$2.log
  if LD_LIBRARY_PATH=$libdir ldd "$game" | grep -qi 'libQt'; then fail "$name links Qt"; fi
  ADR_DEVICE=null LD_LIBRARY_PATH=$libdir LD_DEBUG=files LD_DEBUG_OUTPUT=$work/ld-$name "$game" "$demo" 0.1 \
    >"$log" 2>&1 || fail "$name: $(cat "$log")"
  grep -q "^audio library version libaudiere $version" "$log" || fail "$name: the engine did not load: $(cat "$log")"
  [ "$(grep -c '^playing [0-9]* at volume 100$' "$log")" = 8 ] || fail "$name: not every title played: $(cat "$log")"
  if grep -q '^error:' "$log"; then fail "$name: errors reported: $(cat "$log")"; fi
  loaded_from_root "$work/ld-$name"
}

# A game through CMake, with the unpacked root as its prefix.
cmake -S "$source/examples" -B "$work/game" -G Ninja -DCMAKE_PREFIX_PATH="$root/usr" >"$work/game-configure.log" 2>&1 ||
  fail "configure: $(cat "$work/game-configure.log")"
cmake --build "$work/game" >"$work/game-build.log" 2>&1 || fail "build: $(cat "$work/game-build.log")"
play_game "$work/game/play-archive" cmake-game
# Its run path is CMake's for the unpacked root alone: nothing of the package names the system's folders.
runpath=$(readelf -d "$work/game/play-archive" | sed -n 's/.*R\(UN\)\?PATH.*\[\(.*\)\]/\2/p')
[ "$runpath" = "$libdir" ] || fail "the CMake game's run path is '$runpath', not $libdir"

# A game through pkg-config, as a Makefile builds it; the root stands for the system (a sysroot).
export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig
export PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
pc_flags=$(pkg-config --cflags --libs soundsystem | sed "s/ *$//")
[ "$pc_flags" = "-I$root/usr/include -L$libdir -lsoundsystem" ] ||
  fail "pkg-config gives '$pc_flags': plain paths of the root and no run path expected"
read -r -a flags <<<"$pc_flags"
c++ -std=c++20 "$source/examples/PlayArchive.cpp" -o "$work/pc-game" "${flags[@]}" >"$work/pc-build.log" 2>&1 ||
  fail "build with pkg-config: $(cat "$work/pc-build.log")"
if readelf -d "$work/pc-game" | grep -Eq 'R(UN)?PATH'; then fail "the pkg-config game has a run path: $(readelf -d "$work/pc-game" | grep PATH)"; fi
play_game "$work/pc-game" pc-game

echo "packages $(cd "$work/packages" && echo *.deb): lintian clean, the programs and two games run from the unpacked root"
