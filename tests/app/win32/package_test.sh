#!/usr/bin/env bash
# A Windows package as a user receives it: made by CPack, unpacked (ZIP) or installed silently
# (NSIS) into a fresh Wine prefix; the window opens from there and lists the archive beside it,
# `mvdb.exe verify` passes on that archive, and the installer's uninstaller removes what it put
# there, Start-menu entries included.
#   package_test.sh ZIP|NSIS BUILD_DIR PROBE_EXE win32|win64 DEMO_KEY
# DEMO_KEY is the demo archive's cipher key (demo/demo.key), which is not shipped: one of its
# records is enciphered.
set -euo pipefail
generator=$1
build=$2
probe_exe=$3
arch=$4
demo_key=$5
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
app_pid=""
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
. "$here/../../../scripts/xvfb.sh"
. "$here/wine-window.sh"
start_xvfb || fail "no display"

cpack -G "$generator" --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
use_prefix "$work/prefix" "$arch" || fail "no Wine prefix"
trap 'stop_prefix; cleanup' EXIT

start_menu() {
  find "$WINEPREFIX/drive_c" -path '*Start Menu*' -name '*.lnk' 2>/dev/null | grep '/SoundSystem/' | sed 's|.*/||' | sort
}

case "$generator" in
  ZIP)
    package=$(ls "$work"/package/SoundSystem-*-"$arch".zip)
    (cd "$WINEPREFIX/drive_c" && unzip -q "$package")
    folder=$WINEPREFIX/drive_c/$(basename "$package" .zip)
    ;;
  NSIS)
    package=$(ls "$work"/package/SoundSystem-*-"$arch".exe)
    run_wine "$package" /S || fail "the installer failed"
    folder=$(winepath -u 'C:\Program Files\SoundSystem' | sed 's|/$||')
    expected_links=$(printf '%s\n' Licences.lnk "SoundSystem - Test.lnk" Uninstall.lnk)
    [ "$(start_menu)" = "$expected_links" ] || fail "Start-menu entries: $(start_menu | tr '\n' ' ')"
    ;;
  *) fail "no such generator: $generator" ;;
esac
[ -d "$folder" ] || fail "nothing in $folder"
for file in soundsystem-test.exe mvdb.exe soundsystem-console.exe audiere.dll Test.MVDb; do
  [ -f "$folder/$file" ] || fail "$file is missing from the package: $(ls "$folder")"
done
# The licence of every library inside, SDL2's and zlib's among them.
for licence in libsdl2 zlib; do
  ls "$folder/licences/$licence/"* >/dev/null 2>&1 || fail "no licence of $licence: $(ls "$folder/licences" 2>&1)"
done

# The archive tool started from the package's folder checks the archive there.
key=$(winepath -w "$demo_key")
(cd "$folder" && run_wine mvdb.exe verify Test.MVDb --key-file "$key" >"$work/verify.log" 2>&1) ||
  fail "mvdb verify: $(cat "$work/verify.log")"

# The window opens from there, finds its DLL and lists the archive beside it.
(cd / && ADR_DEVICE=null wine "$folder/soundsystem-test.exe" >"$work/app.log" 2>&1) &
app_pid=$!
window=$(timeout 60 xdotool search --sync --onlyvisible --name 'Soundlibrary' | head -n1) ||
  fail "the window did not appear: $(cat "$work/app.log")"
xdotool mousemove --window "$window" 45 20 click 1 # Load MVDb
wait_for lbMain.selected 0 || fail "the archive beside the program was not listed"
titles=$(probe_value lbMain.count)
echo "$generator: the window lists $titles titles"
probe --close
wait "$app_pid" || fail "the window did not end cleanly: $(cat "$work/app.log")"
app_pid=""

if [ "$generator" = NSIS ]; then
  run_wine "$folder/Uninstall.exe" /S || fail "the uninstaller failed"
  # It goes on from a copy of itself, which the call above does not wait for.
  for _ in $(seq 300); do
    [ -e "$folder" ] || break
    sleep 0.1
  done
  [ ! -e "$folder" ] || fail "left after uninstalling: $(find "$folder" | head)"
  [ -z "$(start_menu)" ] || fail "Start-menu entries left: $(start_menu | tr '\n' ' ')"
fi
echo "$generator package: OK"
