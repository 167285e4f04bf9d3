#!/usr/bin/env bash
# Installs the Debian packages of the given lists that are not installed yet:
#   scripts/install-deps.sh LIST...    each LIST is deps/LIST.txt; no LIST means every list
# One package name or more a line; '#' starts a comment. Uses sudo when not root.
# The lists follow the build's parts: build (toolchain), codec, engine, tools, demo and app (what
# building and running the program needs), tests, bench-archive and bench-engine (the benchmarks'
# peers).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
lists=()
if [ $# -eq 0 ]; then
  lists=("$here"/deps/*.txt)
else
  for name in "$@"; do
    [ -f "$here/deps/$name.txt" ] || { echo "$0: no package list deps/$name.txt" >&2; exit 2; }
    lists+=("$here/deps/$name.txt")
  done
fi
mapfile -t wanted < <(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
