# Sourced by scripts that run the window on a display of their own:
#   work=$(mktemp -d); app_pid=""; . scripts/xvfb.sh; start_xvfb || exit 1
# start_xvfb starts Xvfb with its log in $work/xvfb.log and exports DISPLAY. The EXIT trap kills
# the program in $app_pid and the server, and removes $work.
xvfb_pid=""
app_pid=${app_pid:-}
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

start_xvfb() {
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  if [ ! -s "$work/display" ]; then
    echo "Xvfb did not start: $(cat "$work/xvfb.log")" >&2
    return 1
  fi
  export DISPLAY=":$(head -n1 "$work/display")"
  unset WAYLAND_DISPLAY QT_QPA_PLATFORM
}
