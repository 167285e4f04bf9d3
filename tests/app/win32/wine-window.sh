# Sourced by the Windows window's tests, after scripts/xvfb.sh and start_xvfb:
#   use_prefix PREFIX ARCH   Wine runs in PREFIX (win32 or win64), made here when missing; its
#                            server is started afresh on this display
#   run_wine PROGRAM...      runs a Windows program there, its output without CR
#   probe [ARGUMENTS...]     the window probe's report of the window
#   probe_value NAME         one line of the report, without its name
#   wait_for NAME VALUE      until the report's NAME is VALUE (or fails after a bound no
#                            working run reaches)
# $probe_exe is the probe program.
use_prefix() {
  export WINEPREFIX=$1 WINEARCH=$2 WINEDEBUG=${WINEDEBUG:--all}
  # A server left from an earlier run, or one that started without this display, would put the
  # windows where no one sees them.
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    rm -rf "$WINEPREFIX"
    wineboot -i </dev/null >/dev/null 2>&1 || true
    wineserver -w
  fi
  [ -f "$WINEPREFIX/system.reg" ] || { echo "Wine made no prefix in $WINEPREFIX" >&2; return 1; }
  # The server stays up between the programs, so each starts at once.
  wineserver -p
  wine cmd /c exit </dev/null >/dev/null 2>&1
}

stop_prefix() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
}

run_wine() {
  wine "$@" </dev/null | tr -d '\r'
  return "${PIPESTATUS[0]}"
}

probe() {
  run_wine "$probe_exe" "$@"
}

probe_value() {
  probe | sed -n "s/^$1 //p" | head -n1
}

wait_for() {
  local name=$1 value=$2 seen=""
  for _ in $(seq 200); do
    seen=$(probe_value "$name")
    [ "$seen" = "$value" ] && return 0
    sleep 0.1
  done
  echo "FAILED: $name is '$seen', expected '$value'" >&2
  return 1
}
