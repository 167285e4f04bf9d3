#!/usr/bin/env bash
# The engine's benchmarks (bench/run.sh passes BIN, the build's bin folder), each table under a
# heading that says which path it measures:
#  1. the mixer offline against OpenAL Soft's loopback device (one shared decoded buffer, no
#     device thread); OpenAL is measured at its default resampler as configured on this machine;
#     ALSOFT_CONF (or a config file with resampler=...) changes it, and the rows name the one in use;
#  2. resampling quality and cost against sox and OpenAL Soft's bsinc24 (offline as well);
#  3. the component's path in real time against SDL2_mixer and OpenAL Soft, every side mixing
#     1,024-frame periods. Its sounds are made once into PATH_SOUNDS (default: beside the build's
#     bin folder) and reused by later runs; on a private PulseAudio, the time from a start to the
#     first frame in the output, and the idle cost.
# Extra arguments go to the path benchmark (engine_path_bench --help lists them).
set -euo pipefail
BIN=${BIN:?BIN must name the build\'s bin folder}

table() {
  printf '\n%s\n\n| figure | ours | peer | ratio | goal |\n|---|---|---|---|---|\n' "$1"
}

table "**Offline mixer path**: the engine's mixer alone, K voices over one already-decoded buffer, rendered offline on the calling thread (not the component's path); peer: OpenAL Soft's loopback device."
# 20 s of audio per run (best of three) keeps the whole of this script near ten minutes.
"$BIN/engine_mix_bench" --seconds 20

# Whether waking the workers from the audio callback shows in the callback's worst time: the
# engine's poke against a thread that pokes for the callback. It prints its own heading.
"$BIN/engine_callback_bench" --voices 256 --seconds 10 --rounds 3

# Resampling quality and cost against sox and OpenAL Soft's bsinc24, chosen through a config file of
# its own so that the machine's settings do not matter. Its tables carry their own headings (the
# engine's mixer on its offline device, not the component's path).
conf=$(mktemp)
trap 'rm -f "$conf"' EXIT
printf '[general]\nresampler = bsinc24\n' >"$conf"
ALSOFT_CONF="$conf" "$BIN/engine_quality_bench"

# The path bench prints its own headings. OpenAL Soft's configuration gives it the 1,024-frame period
# of the engine's null device and of SDL2_mixer's chunks: its null backend mixes period_size frames at
# a time, scaled by the context's rate over the configured frequency (1,116 frames at 48 kHz with no
# frequency given), so the frequency is the context's.
path_conf=$(mktemp)
trap 'rm -f "$conf" "$path_conf"' EXIT
printf '[general]\nperiod_size = 1024\nfrequency = 48000\n' >"$path_conf"
sounds=${PATH_SOUNDS:-$BIN/../path-sounds}
ALSOFT_CONF="$path_conf" "$BIN/engine_path_bench" --sounds "$sounds" "$@"

# The idle figures once more, and the start-to-first-frame table, on a sound server, where the
# default device is a real output: a PulseAudio of our own with a null sink (the sound-server tests
# start theirs the same way), kept awake by one silent stream, since an idle null sink stalls new
# clients.
if command -v pulseaudio >/dev/null && command -v pacat >/dev/null && command -v pactl >/dev/null; then
  pulse=$(mktemp -d)
  mkdir -p "$pulse/config"
  pulse_env=(env -i "PATH=$PATH" "HOME=$pulse" "XDG_RUNTIME_DIR=$pulse" "XDG_CONFIG_HOME=$pulse/config" LANG=C)
  "${pulse_env[@]}" pulseaudio --daemonize=no --system=false -n --exit-idle-time=-1 --use-pid-file=false \
    --log-target=stderr --load="module-null-sink sink_name=bench rate=48000" \
    --load=module-native-protocol-unix 2>"$pulse/server.log" &
  server=$!
  for _ in $(seq 100); do [ -S "$pulse/pulse/native" ] && break; sleep 0.1; done
  export PULSE_SERVER="unix:$pulse/pulse/native"
  pacat -d bench </dev/zero 2>/dev/null &
  keeper=$!
  sleep 0.5
  pactl suspend-sink bench 1 && pactl suspend-sink bench 0 || true
  trap 'kill "$keeper" "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$pulse" "$conf" "$path_conf"' EXIT
  if [ -S "$pulse/pulse/native" ]; then
    XDG_RUNTIME_DIR="$pulse" ALSOFT_CONF="$path_conf" "$BIN/engine_path_bench" --sounds "$sounds" \
      --idle-only --first-frame-only --monitor bench.monitor "$@"
  else
    echo
    echo "(no idle figures on a sound server: PulseAudio did not start; see its log)"
    tail -5 "$pulse/server.log" >&2 || true
  fi
fi
