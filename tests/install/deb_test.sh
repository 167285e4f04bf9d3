#!/usr/bin/env bash
# deb_test.sh BUILD_DIR SOURCE_DIR VERSION
# Makes the Debian packages of the build with CPack, unpacks the program package into a fresh root
# with dpkg-deb -x, and runs the programs from there: mvdb verifies the demo archive, the console
# plays it on the null device with the libaudiere.so of the package.
set -euo pipefail
build=$1
source=$2
version=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/packages") >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
arch=$(dpkg --print-architecture)
runtime=$work/packages/soundsystem_${version}_$arch.deb
dev=$work/packages/soundsystem-dev_${version}_$arch.deb
[ -f "$runtime" ] && [ -f "$dev" ] || fail "expected $runtime and $dev, made: $(ls "$work/packages")"

# The control fields: one version, and the shared libraries the programs need among the dependencies.
[ "$(dpkg-deb -f "$runtime" Version)" = "$version" ] || fail "runtime package version $(dpkg-deb -f "$runtime" Version)"
[ "$(dpkg-deb -f "$dev" Version)" = "$version" ] || fail "dev package version $(dpkg-deb -f "$dev" Version)"
depends=$(dpkg-deb -f "$runtime" Depends)
for lib in libsdl2 libsndfile1 libmpg123 libopenmpt; do
  [[ $depends == *"$lib"* ]] || fail "the runtime package does not depend on $lib: $depends"
done
[[ $(dpkg-deb -f "$dev" Depends) == *"soundsystem (= $version)"* ]] || fail "the dev package does not depend on the runtime"
# Headers, static libraries and package files are in the dev package only.
dpkg-deb -c "$runtime" >"$work/runtime.list"
dpkg-deb -c "$dev" >"$work/dev.list"
if grep -Eq '\.(h|a|pc)$' "$work/runtime.list"; then fail "the runtime package holds development files"; fi
for f in include/soundsystem/sound/SoundSystem.h soundsystem.pc SoundSystemConfig.cmake libss_sound.a; do
  grep -q "$f\$" "$work/dev.list" || fail "the dev package lacks $f"
done

root=$work/root
dpkg-deb -x "$runtime" "$root"
bin=$root/usr/bin
for f in "$bin/mvdb" "$bin/soundsystem-console" "$bin/Test.MVDb" "$root/usr/share/man/man1/mvdb.1" \
         "$root/usr/share/man/man1/soundsystem-console.1"; do
  [ -e "$f" ] || fail "${f#"$root"} is not in the package"
done
library=$(find "$root/usr/lib" -name libaudiere.so)
[ -n "$library" ] || fail "libaudiere.so is not in the package"

unset LD_LIBRARY_PATH
"$bin/mvdb" verify "$bin/Test.MVDb" --key-file "$source/demo/demo.key" >"$work/verify.log" 2>&1 ||
  fail "mvdb verify: $(cat "$work/verify.log")"

printf '%s\n' version "key $source/demo/demo.key" "load $bin/Test.MVDb" count "play 0 0" "wait 100" "get 0" quit |
  ADR_DEVICE=null LD_DEBUG=files LD_DEBUG_OUTPUT=$work/ld "$bin/soundsystem-console" >"$work/console.log" 2>&1 ||
  fail "console: $(cat "$work/console.log")"
grep -qx "version libaudiere $version (float mixer)" "$work/console.log" || fail "version: $(cat "$work/console.log")"
grep -qx 'count 9' "$work/console.log" || fail "the demo did not load: $(cat "$work/console.log")"
grep -Eq '^get 0 position [1-9][0-9]* ' "$work/console.log" || fail "the first title did not play: $(cat "$work/console.log")"
# The audio library the console loaded is the package's, found through the program's run path.
grep -hq "calling init: $root/usr/.*libaudiere\.so\$" "$work"/ld.* || fail "libaudiere.so was not loaded from the package: $(grep -h libaudiere "$work"/ld.*)"
echo "packages $(basename "$runtime") and $(basename "$dev"): the programs run from the unpacked root"
