#!/usr/bin/env bash
# Cross-builds the project for Windows with mingw-w64:
#   scripts/build-windows.sh TARGET        TARGET is i686 (32-bit) or x86_64 (64-bit)
# Installs what is missing, builds the third-party libraries from Debian's own source packages into
# a cache outside the build tree, then the project into build/windows-TARGET/, with the programs,
# audiere.dll, Test.MVDb and the libraries' licences in build/windows-TARGET/bin/. Its tests run
# under Wine: `ctest --test-dir build/windows-TARGET` (see the README's "Windows" section).
#
# The cache is ${SOUNDSYSTEM_WINDOWS_CACHE:-${XDG_CACHE_HOME:-~/.cache}/soundsystem/windows}:
#   apt/                   a private apt state holding only deb-src entries, made from the
#                          machine's own apt sources (the system's apt configuration is not touched)
#   sources/PKG-VERSION/   each source package, unpacked once for both targets
#   TARGET/PKG-VERSION/    each library built for the target, installed (include/, lib/, share/)
# A library is built again only when its version, its recipe below or a library it uses changes.
# Removing the cache folder is always safe.
#
# Environment: JOBS=N caps the parallel compilations (default: the number of processors).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

usage() { echo "usage: $0 i686|x86_64" >&2; exit 2; }
[ $# -eq 1 ] || usage
target=$1
case "$target" in
  i686 | x86_64) ;;
  *) usage ;;
esac
triple=$target-w64-mingw32
jobs=${JOBS:-$(nproc)}
toolchain=$here/cmake/toolchains/$triple.cmake
build=$here/build/windows-$target
host_build=$here/build/windows-host
cache=${SOUNDSYSTEM_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/soundsystem/windows}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
log() { echo "--- $*"; }

# --- What the machine needs ---------------------------------------------------------------------
# 32-bit Wine comes from the i386 architecture; install-deps.sh updates the package lists before it
# installs anything.
if [ "$target" = i686 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  log "adding the i386 architecture (32-bit Wine)"
  $sudo dpkg --add-architecture i386
fi
# The Linux build makes the demo archive (its encoders are not built for Windows).
"$here/scripts/install-deps.sh" build codec engine tools demo windows "windows-$target"

mkdir -p "$cache/$target" "$cache/sources"
exec 9>"$cache/$target.lock"
flock 9 # one run per target at a time; the sources are unpacked under the same lock per package

# --- Sources: a deb-src twin of the machine's apt sources, in a private apt state --------------
apt_state=$cache/apt
mkdir -p "$apt_state/lists/partial" "$apt_state/cache/archives/partial"
src_list=$apt_state/sources.list.sources
{
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && sed -e 's/^Types:.*/Types: deb-src/' "$f" && echo
  done
  if [ -f /etc/apt/sources.list ]; then
    # One-line entries, rewritten into the same deb822 form.
    sed -n 's/^[[:space:]]*deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\)[[:space:]]\+\([^[:space:]]\+\)[[:space:]]\+\(.*\)$/Types: deb-src\nURIs: \2\nSuites: \3\nComponents: \4\n/p' \
      /etc/apt/sources.list
  fi
} >"$src_list.new"
grep -q '^URIs:' "$src_list.new" || { echo "$0: no apt sources found in /etc/apt to fetch sources from" >&2; exit 1; }
apt_options=(-o "Dir::Etc::SourceList=$src_list" -o "Dir::Etc::SourceParts=$apt_state/none"
             -o "Dir::State::Lists=$apt_state/lists" -o "Dir::Cache=$apt_state/cache"
             -o "APT::Sandbox::User=root")
apt_update() {
  log "reading the source package lists"
  apt-get "${apt_options[@]}" -qq update
}
if ! cmp -s "$src_list.new" "$src_list" || ! ls "$apt_state"/lists/*Sources* >/dev/null 2>&1; then
  mv "$src_list.new" "$src_list"
  apt_update
else
  rm -f "$src_list.new"
fi
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")

# source_version PKG [APT OPTION...]: the version apt would fetch (as the .dsc file names it).
source_version() {
  local pkg=$1; shift
  local scratch dsc
  scratch=$(mktemp -d)
  dsc=$(cd "$scratch" && apt-get "${apt_options[@]}" "$@" -qq source --print-uris "$pkg" 2>/dev/null |
        awk '$2 ~ /\.dsc$/ { print $2; exit }')
  rmdir "$scratch"
  [ -n "$dsc" ] || return 1
  dsc=${dsc%.dsc}
  echo "${dsc#*_}"
}

# fetch PKG [APT OPTION...]: unpacks the source package into sources/, sets $src and $version.
fetch() {
  local pkg=$1; shift
  version=$(source_version "$pkg" "$@") || { apt_update; version=$(source_version "$pkg" "$@"); } ||
    { echo "$0: apt has no source package $pkg" >&2; exit 1; }
  src=$cache/sources/$pkg-$version
  [ -f "$src/.unpacked" ] && return 0
  log "fetching $pkg $version"
  local scratch
  scratch=$(mktemp -d "$cache/sources/.fetch.XXXXXX")
  (cd "$scratch" && apt-get "${apt_options[@]}" "$@" -qq source --download-only "$pkg" >/dev/null &&
     dpkg-source -q -x --no-check ./*.dsc "$pkg-$version" >/dev/null)
  rm -rf "$src"
  mv "$scratch/$pkg-$version" "$src"
  rm -rf "$scratch"
  touch "$src/.unpacked"
}

# --- Building one library -------------------------------------------------------------------------
prefixes=()      # every library installed so far, for the project
deps_prefixes=() # the libraries the one being built uses, and nothing else
declare -A prefix_of

# library NAME PKG [DEPENDENCY...]: builds NAME (recipe build_NAME) from source package PKG into
# its prefix unless the prefix is already there from the same version, recipe and dependencies.
library() {
  local name=$1 pkg=$2; shift 2
  local -a apt_extra=()
  [ "$pkg" = mpg123 ] && [ -n "$codename" ] && apt_extra=(-t "$codename-security")
  fetch "$pkg" "${apt_extra[@]}"
  local prefix=$cache/$target/$pkg-$version
  local dep key
  key=$( { echo "$triple $version"; declare -f "build_$name" common_flags; cat "$toolchain" "${toolchain%/*}/MinGW.cmake";
           for dep in "$@"; do cat "${prefix_of[$dep]}/.built"; done; } | sha256sum | cut -c1-16)
  if [ "$(cat "$prefix/.built" 2>/dev/null)" != "$key" ]; then
    log "building $pkg $version for $triple"
    local started=$SECONDS work=$cache/$target/.work/$pkg-$version
    rm -rf "$prefix" "$work"
    mkdir -p "$work"
    cp -a "$src/." "$work/src"
    deps_prefixes=()
    for dep in "$@"; do deps_prefixes+=("${prefix_of[$dep]}"); done
    # In a subshell of its own, so that a failing step stops the recipe (errexit does not reach
    # into a command that is itself tested).
    local status=0
    set +e
    (set -e; cd "$work"; "build_$name" "$work/src" "$prefix") >"$work/build.log" 2>&1
    status=$?
    set -e
    if [ $status -ne 0 ]; then
      echo "$0: building $pkg failed; the end of $work/build.log:" >&2
      tail -40 "$work/build.log" >&2
      exit 1
    fi
    # The licence goes with the library: Debian's summary of every part's copyright, and the
    # upstream licence texts.
    mkdir -p "$prefix/share/licences/$pkg"
    cp "$src/debian/copyright" "$prefix/share/licences/$pkg/copyright"
    find "$src" -maxdepth 1 -type f \( -iname 'copying*' -o -iname 'licen[cs]e*' \) \
      -exec cp {} "$prefix/share/licences/$pkg/" \;
    rm -rf "$work"
    echo "$key" >"$prefix/.built"
    log "built $pkg in $((SECONDS - started)) s"
  fi
  prefix_of[$name]=$prefix
  prefixes+=("$prefix")
}

# What every recipe sees: the cross compilers and pkg-config over the libraries built so far.
common_flags() {
  export CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-ar RANLIB=$triple-ranlib
  local arch_flags="-Wa,-muse-unaligned-vector-move" # as the toolchain file sets them
  [ "$target" = i686 ] && arch_flags+=" -msse2 -mfpmath=sse"
  export CFLAGS="-O2 $arch_flags" CXXFLAGS="-O2 $arch_flags" CPPFLAGS="" LDFLAGS=""
  local p pc=""
  for p in "${deps_prefixes[@]}"; do pc+="$p/lib/pkgconfig:$p/share/pkgconfig:"; done
  export PKG_CONFIG_LIBDIR="${pc}/usr/$triple/lib/pkgconfig"
  unset PKG_CONFIG_PATH
}
cmake_library() { # SRC PREFIX [CMAKE OPTION...]
  local src=$1 prefix=$2; shift 2
  common_flags
  local IFS=';'
  cmake -S "$src" -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=OFF \
    -DBUILD_TESTING=OFF -DSOUNDSYSTEM_WINDOWS_PREFIXES="${deps_prefixes[*]}" -DSOUNDSYSTEM_WINE=false "$@"
  unset IFS
  cmake --build build -j "$jobs"
  cmake --install build
}
autotools_library() { # SRC PREFIX [CONFIGURE OPTION...]
  local src=$1 prefix=$2; shift 2
  common_flags
  mkdir -p build
  (cd build && "$src/configure" --host="$triple" --prefix="$prefix" --libdir="$prefix/lib" \
     --enable-static --disable-shared "$@" && make -j "$jobs" && make install)
}

# --- The recipes ------------------------------------------------------------------------------------
build_ogg() { cmake_library "$@" -DINSTALL_DOCS=OFF; }
build_vorbis() { cmake_library "$@"; }
# FLAC's build turns on the stack protector and fortified sources, but its .pc does not list -lssp.
build_flac() {
  cmake_library "$@" -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF -DBUILD_TESTING=OFF \
    -DINSTALL_MANPAGES=OFF -DWITH_STACK_PROTECTOR=OFF -DWITH_FORTIFY_SOURCE=OFF -DWITH_OGG=ON
  # Its headers declare the functions as imported from a DLL unless told that the library is static.
  sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DFLAC__NO_DLL/' "$2/lib/pkgconfig/flac.pc"
}
# The tarball's CMake files are incomplete; its configure adds -D_FORTIFY_SOURCE=2, which leaves
# consumers with undefined __memcpy_chk.
build_opus() {
  local src=$1 prefix=$2
  common_flags
  mkdir -p build
  (cd build && "$src/configure" --host="$triple" --prefix="$prefix" --libdir="$prefix/lib" \
     --enable-static --disable-shared --disable-doc --disable-extra-programs \
     CPPFLAGS=-D_FORTIFY_SOURCE=0 && make -j "$jobs" && make install)
}
# The engine decodes MPEG itself through mpg123, so libsndfile's own MPEG support (and lame) is off.
build_sndfile() {
  cmake_library "$@" -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF -DENABLE_CPACK=OFF \
    -DENABLE_MPEG=OFF -DENABLE_EXTERNAL_LIBS=ON -DINSTALL_MANPAGES=OFF -DCMAKE_C_FLAGS=-DFLAC__NO_DLL
}
build_mpg123() { autotools_library "$@" --disable-components --enable-libmpg123; }
build_openmpt() {
  autotools_library "$@" --without-mpg123 --without-ogg --without-vorbis --without-vorbisfile \
    --without-portaudio --without-portaudiocpp --without-pulseaudio --without-sndfile --without-flac \
    --without-sdl2 --disable-openmpt123 --disable-examples --disable-tests --disable-doxygen-doc
}
build_speex() { autotools_library "$@" --disable-binaries; }
# libdeflate 1.14 builds with its own Makefile; only the static library is wanted.
build_deflate() {
  local src=$1 prefix=$2
  common_flags
  # For mingw its Makefile names the static library libdeflatestatic.lib.
  make -C "$src" -j "$jobs" CC="$CC" AR="$AR" CFLAGS="$CFLAGS" libdeflatestatic.lib
  mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"
  cp "$src/libdeflate.h" "$prefix/include/"
  cp "$src/libdeflatestatic.lib" "$prefix/lib/libdeflate.a"
  printf 'prefix=%s\nName: libdeflate\nDescription: whole-buffer DEFLATE\nVersion: %s\nLibs: -L${prefix}/lib -ldeflate\nCflags: -I${prefix}/include\n' \
    "$prefix" "${version%%-*}" >"$prefix/lib/pkgconfig/libdeflate.pc"
}
build_xxhash() {
  cmake_library "$1/cmake_unofficial" "$2" -DXXHASH_BUILD_XXHSUM=OFF
  # Its .pc is written with the prefix /usr whatever the install prefix is.
  sed -i "s|^prefix=.*|prefix=$2|" "$2/lib/pkgconfig/libxxhash.pc"
}
# Little more than what the engine's output uses (the window is Win32's own); video stays, since
# SDL's table of its own functions names some of it on Windows.
build_sdl2() {
  cmake_library "$@" -DSDL_SHARED=OFF -DSDL_STATIC=ON -DSDL_TEST=OFF -DSDL2_DISABLE_SDL2MAIN=ON \
    -DSDL_JOYSTICK=OFF -DSDL_HAPTIC=OFF -DSDL_HIDAPI=OFF \
    -DSDL_SENSOR=OFF -DSDL_POWER=OFF -DSDL_LOCALE=OFF -DSDL_MISC=OFF
  # Its .pc makes every program that links it a window program with SDL's own start (-mwindows,
  # -lmingw32); the engine uses only SDL's audio, in console programs too.
  sed -i -e 's/ -lmingw32//g' -e 's/ -mwindows//g' "$2/lib/pkgconfig/sdl2.pc"
}
# Only the part of libcrypto that the codec tests take as their reference (the cipher and the digest
# in their long-standing API): the libraries alone, no engines, no assembly to generate.
build_openssl() {
  local src=$1 prefix=$2
  common_flags
  local os=mingw
  [ "$target" = x86_64 ] && os=mingw64
  mkdir -p build
  cd build
  RC=$triple-windres "$src/Configure" "$os" --prefix="$prefix" --libdir=lib --openssldir="$prefix/ssl" \
    no-shared no-module no-asm no-tests no-engine no-dso no-ui-console no-autoload-config
  make -j "$jobs" build_libs
  make install_dev
}
build_googletest() { cmake_library "$@" -Dgtest_disable_pthreads=OFF; }
build_cli11() { cmake_library "$@" -DCLI11_BUILD_TESTS=OFF -DCLI11_BUILD_EXAMPLES=OFF -DCLI11_BUILD_DOCS=OFF; }
build_json() { cmake_library "$@" -DJSON_BuildTests=OFF -DJSON_Install=ON; }

started=$SECONDS
library ogg libogg
library vorbis libvorbis ogg
library flac flac ogg
library opus opus
library sndfile libsndfile ogg vorbis flac opus
library mpg123 mpg123
library openmpt libopenmpt
library speex speex
library deflate libdeflate
library xxhash xxhash
library sdl2 libsdl2
library googletest googletest
library openssl openssl
library cli11 cli11
library json nlohmann-json3
log "libraries ready in $((SECONDS - started)) s (cache: $cache/$target)"

# --- The demo archive and the console, made by the Linux build ----------------------------------
# The archive's sounds are encoded with libraries (lame, twolame) that are not built for Windows; the
# archive is the same bytes whichever build makes it. The Linux console records what the Windows
# console's recording is compared with. The Linux decoder tests run the encoder programs that make
# the Windows decoder tests' files (tests/engine/decoders/CMakeLists.txt).
started=$SECONDS
cmake -S "$here" -B "$host_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSANITIZE= \
  -DSOUNDSYSTEM_BUILD_TESTS=ON -DSOUNDSYSTEM_BUILD_APP=OFF -DSOUNDSYSTEM_BUILD_TOOLS=ON \
  -DSOUNDSYSTEM_BUILD_DEMO=ON >/dev/null
cmake --build "$host_build" -j "$jobs" --target demo_archive soundsystem-console audiere engine_decoder_tests
log "Linux demo archive and console ready in $((SECONDS - started)) s"

# --- Wine, and the project ------------------------------------------------------------------------
started=$SECONDS
mkdir -p "$build"
wine_prefix=$build/wine
wine_arch=win64
[ "$target" = i686 ] && wine_arch=win32
# Every Wine call of the build and the tests goes through this, so ctest in the build folder finds
# the same prefix without anything set by hand.
cat >"$build/wine-run" <<EOF
#!/bin/sh
# Runs a Windows program of this build under Wine, in the build's own prefix.
export WINEPREFIX="$wine_prefix" WINEARCH=$wine_arch WINEDEBUG=\${WINEDEBUG:--all}
exec wine "\$@"
EOF
chmod +x "$build/wine-run"
export WINEPREFIX=$wine_prefix WINEARCH=$wine_arch WINEDEBUG=-all
if [ ! -f "$wine_prefix/system.reg" ]; then
  log "making the Wine prefix ($wine_arch)"
  rm -rf "$wine_prefix"
  wineboot -i </dev/null >/dev/null 2>&1 || true
  wineserver -w
fi
[ -f "$wine_prefix/system.reg" ] || { echo "$0: Wine made no prefix in $wine_prefix" >&2; exit 1; }

IFS=';'
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" -DSANITIZE= \
  -DSOUNDSYSTEM_WINDOWS_PREFIXES="${prefixes[*]}" -DSOUNDSYSTEM_WINE="$build/wine-run" \
  -DSOUNDSYSTEM_BUILD_DEMO=OFF \
  -DSOUNDSYSTEM_DEMO_ARCHIVE="$host_build/bin/Test.MVDb" -DSOUNDSYSTEM_LINUX_BIN="$host_build/bin" \
  -DSOUNDSYSTEM_WARNINGS_AS_ERRORS="${SOUNDSYSTEM_WARNINGS_AS_ERRORS:-OFF}" >/dev/null
unset IFS
cmake --build "$build" -j "$jobs"

# The libraries' licences beside the programs, one folder per source package.
rm -rf "$build/bin/licences"
mkdir -p "$build/bin/licences"
for prefix in "${prefixes[@]}"; do
  cp -r "$prefix/share/licences/." "$build/bin/licences/"
done
# Linked in from the compiler's and the system's mingw packages.
for doc in "gcc-mingw-w64-base:gcc" "mingw-w64-common:mingw-w64" "libz-mingw-w64:zlib"; do
  mkdir -p "$build/bin/licences/${doc#*:}"
  cp "/usr/share/doc/${doc%%:*}/copyright" "$build/bin/licences/${doc#*:}/copyright"
done
log "project built in $((SECONDS - started)) s: $build/bin"
