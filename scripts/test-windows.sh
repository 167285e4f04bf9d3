#!/usr/bin/env bash
# Runs the tests of a Windows build under Wine:
#   scripts/test-windows.sh TARGET [CTEST ARGUMENT...]     TARGET is i686 or x86_64
# after scripts/build-windows.sh TARGET. A wineserver of the build's own prefix is started and
# warmed first (a Wine process then starts in hundredths of a second rather than seconds), and
# stopped at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 i686|x86_64 [CTEST ARGUMENT...]" >&2; exit 2; }
target=$1; shift
build=$here/build/windows-$target
[ -x "$build/wine-run" ] || { echo "$0: no Windows build in $build (scripts/build-windows.sh $target)" >&2; exit 1; }
jobs=${JOBS:-$(nproc)}

export WINEPREFIX=$build/wine WINEDEBUG=-all
export WINEARCH=win64
[ "$target" = i686 ] && WINEARCH=win32
wineserver -p 2>/dev/null || true # (fails when the prefix has a server already)
trap 'wineserver -k 2>/dev/null || true' EXIT
# A bare persistent server left the first programs waiting; one program run through it warms it.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
# A failing test runs once more: under load, Wine has ended a test program of engine_decoder_tests
# with a segmentation fault after every test had reported (seen 4 times in about 1,000 runs of
# test programs; never reproduced alone or with Wine's error channel on). The first failure is
# still printed.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --repeat until-pass:2 "$@"
