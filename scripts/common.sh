# Shared by run.sh, test.sh and bench.sh: installs the Debian packages that are missing and
# configures a build tree incrementally.
set -euo pipefail

BRASQUEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# What building and running the program need, from Debian 12 alone (run.sh installs only
# these). librtmidi-dev, libjack-jackd2-dev and jackd2 must come in one apt call: alone, apt takes
# JACK 1's headers for RtMidi, and a later jackd2 removes librtmidi-dev again. jack-midi-clock is
# the clock of run.sh's private set-up. ableton-link-dev is Ableton Link, header-only, with
# libasio-dev under it (its Recommends would add Boost's headers, which Link does not use:
# ensure_packages installs without them).
BRASQUEL_RUN_PACKAGES=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libx11-dev libasound2-dev
  librtmidi-dev libjack-jackd2-dev jackd2 jack-midi-clock
  ableton-link-dev libasio-dev
)
# What the tests, the benchmarks and the fuzzers add (test.sh, bench.sh, fuzz.sh).
BRASQUEL_TEST_PACKAGES=(
  git clang-format
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xdotool
  # The window under Wayland: a compositor that needs no display (Weston's headless backend,
  # which the test starts itself) and Qt's Wayland platform.
  weston qt6-wayland
  clang-14 libclang-rt-14-dev
  ccache
  appstream desktop-file-utils dpkg-dev
  # dpkg-shlibdeps, which takes the .deb's dependencies from the program, asks `file` what each
  # binary is; a minimal Debian has no `file`, and nothing above pulls it in.
  file
  # LinkHut, a real Link peer no one here wrote, for the Link tests (a JACK client: it comes
  # after jackd2 has chosen JACK 2's library).
  ableton-link-utils
  # ip, which brings loopback up in the network namespace the Link tests run in.
  iproute2
)
BRASQUEL_PACKAGES=("${BRASQUEL_RUN_PACKAGES[@]}" "${BRASQUEL_TEST_PACKAGES[@]}")
# Installed in one apt call whenever one of them is missing: alone, librtmidi-dev pulls in
# JACK 1's headers, and a later jackd2 removes librtmidi-dev again.
BRASQUEL_JACK_PACKAGES=(librtmidi-dev libjack-jackd2-dev jackd2)

# The one name of the private JACK server that run.sh, the tests and the benchmarks start.
# JACK has eight server slots and gives a dead server's slot back only to the same name, so
# a fixed name never runs out of them.
BRASQUEL_JACK_SERVER=brasquel

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

ensure_packages() {
  local missing=()
  local p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    for p in "${missing[@]}"; do
      if [[ " ${BRASQUEL_JACK_PACKAGES[*]} " == *" $p "* ]]; then
        missing+=("${BRASQUEL_JACK_PACKAGES[@]}")
        break
      fi
    done
    echo "Installing missing packages: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# configure_and_build PRESET [TARGET...]: configures once, then builds incrementally.
configure_and_build() {
  local preset="$1"
  shift
  cd "$BRASQUEL_ROOT"
  local dir
  dir="$(build_dir "$preset")"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake --preset "$preset" >/dev/null
  fi
  if [ "$#" -gt 0 ]; then
    local t
    for t in "$@"; do cmake --build --preset "$preset" --target "$t"; done
  else
    cmake --build --preset "$preset"
  fi
}

# The build tree of a preset (CMakePresets.json).
build_dir() {
  if [ "$1" = default ]; then echo build; else echo "build-$1"; fi
}

# Fails (and lists the files) when a C++ source differs from what clang-format makes of it.
check_format() {
  local files
  if git -C "$BRASQUEL_ROOT" rev-parse --git-dir >/dev/null 2>&1; then
    mapfile -t files < <(git -C "$BRASQUEL_ROOT" ls-files '*.cpp' '*.h')
  else
    mapfile -t files < <(cd "$BRASQUEL_ROOT" && find app midi monitor platform testing tests bench \
      -name '*.cpp' -o -name '*.h')
  fi
  (cd "$BRASQUEL_ROOT" && clang-format --dry-run --Werror "${files[@]}")
}

# True when X display N is taken: its lock file or socket in /tmp, or its abstract socket.
# A client tries the abstract socket first, and that one belongs to the network namespace, not
# to /tmp: where /tmp is private (a chroot, a private mount namespace, systemd's PrivateTmp), a
# display whose files look free may still be another X server's, which our clients would reach.
x_display_taken() {
  local n="$1"
  [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ] && return 0
  [ -r /proc/net/unix ] && grep -qE " @/tmp/\.X11-unix/X${n}\$" /proc/net/unix && return 0
  return 1
}

# True when the X server PID listens on display N's abstract socket, the one clients try first.
# An Xvfb that finds it taken (another server came up on the number meanwhile) runs on its /tmp
# socket alone, and our clients would reach the other server.
x_display_served_by() {
  local n="$1" pid="$2" inode
  [ -r /proc/net/unix ] || return 0
  # Columns: Num RefCount Protocol Flags Type St Inode Path; 00010000 is a listening socket.
  inode="$(awk -v path="@/tmp/.X11-unix/X${n}" '$4 == "00010000" && $8 == path { print $7 }' \
    /proc/net/unix | head -1)"
  [ -n "$inode" ] && find "/proc/$pid/fd" -lname "socket:\[$inode\]" 2>/dev/null | grep -q .
}

# Starts an Xvfb of our own on a free display when none is set, for the tests that need a real
# X server (the global hotkey); it is stopped when the script ends. Its abstract socket is what
# tells another script behind a private /tmp that the display is taken: without it, a server
# started there later on the same number would take our clients through its abstract socket.
start_private_xvfb() {
  [ -n "${DISPLAY:-}" ] && return 0
  command -v Xvfb >/dev/null || return 0
  local n tries
  for n in $(seq 90 120); do
    x_display_taken "$n" && continue
    Xvfb ":$n" -nolisten tcp -screen 0 1280x1024x24 >/dev/null 2>&1 &
    BRASQUEL_XVFB_PID=$!
    trap 'kill "$BRASQUEL_XVFB_PID" 2>/dev/null; wait "$BRASQUEL_XVFB_PID" 2>/dev/null' EXIT
    for tries in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X${n}" ] && break
      sleep 0.1
    done
    if [ -e "/tmp/.X11-unix/X${n}" ] && x_display_served_by "$n" "$BRASQUEL_XVFB_PID"; then
      export DISPLAY=":$n"
      return 0
    fi
    kill "$BRASQUEL_XVFB_PID" 2>/dev/null || true
    wait "$BRASQUEL_XVFB_PID" 2>/dev/null || true
  done
  return 0
}

# ---- MIDI systems -------------------------------------------------------------------------

# Pids of what this script started, in the order started; stop_started ends them.
BRASQUEL_STARTED_PIDS=()

# True when a JACK server answers under the current (or the given) server name, without
# starting one.
jack_server_running() {
  local server="${1:-${JACK_DEFAULT_SERVER:-default}}"
  [ "$(JACK_NO_START_SERVER=1 jack_wait -c -s "$server" 2>/dev/null)" = running ]
}

# True when the ALSA sequencer can be opened.
alsa_sequencer_present() {
  [ -r /dev/snd/seq ] && [ -w /dev/snd/seq ]
}

midi_system_running() {
  jack_server_running || alsa_sequencer_present
}

# wait_for TIMEOUT_SECONDS COMMAND...: runs the command until it succeeds; false on timeout.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

jack_port_present() {
  jack_lsp 2>/dev/null | grep -qxF "$1"
}

# Starts a JACK dummy server (48 kHz, 256 frames) under the private name and exports
# JACK_DEFAULT_SERVER for everything started after it. Its output goes to LOG.
start_private_jack() {
  local log="$1"
  export JACK_DEFAULT_SERVER="$BRASQUEL_JACK_SERVER"
  # A clock at 120 BPM needs no real-time grant, which plain users often do not have.
  jackd --no-realtime --name "$BRASQUEL_JACK_SERVER" -d dummy -r 48000 -p 256 >>"$log" 2>&1 &
  BRASQUEL_STARTED_PIDS+=("$!")
  if ! wait_for 10 jack_server_running "$BRASQUEL_JACK_SERVER"; then
    echo "The private JACK server did not start; see $log" >&2
    return 1
  fi
}

# start_background LOG PORT COMMAND...: starts the command, logging to LOG, and waits until
# the JACK port PORT exists.
start_background() {
  local log="$1" port="$2"
  shift 2
  "$@" >>"$log" 2>&1 &
  BRASQUEL_STARTED_PIDS+=("$!")
  if ! wait_for 10 jack_port_present "$port"; then
    echo "$1 did not come up; see $log" >&2
    return 1
  fi
}

# start_private_midi LOGDIR: where no MIDI system runs, the set-up a new user sees the beat
# engine at work in: the private JACK server, a MIDI clock at 120 BPM with the transport rolling
# (the server's only MIDI source, so input device 0; left unconnected, because the program
# connects the device it opens) and a MIDI monitor that receives the beat notes (output device
# 0), each logging to LOGDIR. Stopped by stop_started.
start_private_midi() {
  local logs="$1"
  start_private_jack "$logs/jackd.log" || return 1
  start_background "$logs/clock.log" jack_midi_clock:mclk_out jack_midi_clock --bpm 120 || return 1
  echo play | jack_transport >>"$logs/transport.log" 2>&1
  start_background "$logs/monitor.log" midi-monitor:input jack_midi_dump || return 1
}

# Ends what this script started, newest first, by pid: SIGTERM, then wait for it.
stop_started() {
  local i pid
  for ((i = ${#BRASQUEL_STARTED_PIDS[@]} - 1; i >= 0; i--)); do
    pid="${BRASQUEL_STARTED_PIDS[$i]}"
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  BRASQUEL_STARTED_PIDS=()
}
