#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Tries Ableton Link with LinkHut, a Link peer of Ableton's, without a packet leaving this
# machine: builds Brasquel as run.sh does, then runs it and LinkHut in a network namespace of
# their own with only loopback up (unshare -n: root, or sudo), where the two find each other.
# Where no MIDI system runs, it first starts run.sh's private set-up (a JACK dummy server,
# jack_midi_clock at 120 BPM, jack_midi_dump), in which LinkHut plays its clicks too.
#
# LinkHut reads its keys from this terminal: a turns its Link on, w and e move the tempo, space
# starts and stops, s switches start/stop sync, q quits (and ends Brasquel, which saves its
# settings, and the set-up). In Brasquel, switch "Link" on (top right); then "Stand alone !"
# follows LinkHut's beats, or "Clock leads Link" (with "Stand alone !" off) makes
# jack_midi_clock lead LinkHut's session.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

if [ "${BRASQUEL_IN_LINK_NAMESPACE:-}" != 1 ]; then
  ensure_packages "${BRASQUEL_RUN_PACKAGES[@]}" ableton-link-utils iproute2
  workdir="$(pwd)"
  configure_and_build run brasquel >&2
  cd "$workdir"
  # Everything from here on in a namespace where loopback is the only interface up: Link sends
  # multicast out of every interface that is up. JACK's and X's sockets are files, reached from
  # inside. Making the namespace takes root; the rest runs as the user who called, so that the
  # user's JACK server and X display are the ones found.
  inside='ip link set lo up || exit 1
    uid="$0" gid="$1"
    shift
    if [ "$uid" != 0 ]; then exec setpriv --reuid="$uid" --regid="$gid" --init-groups "$@"; fi
    exec "$@"'
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare -n -- sh -c "$inside" 0 0 env BRASQUEL_IN_LINK_NAMESPACE=1 "$0" "$@"
  fi
  exec sudo --preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,XDG_RUNTIME_DIR,HOME,PATH,JACK_DEFAULT_SERVER \
    unshare -n -- sh -c "$inside" "$(id -u)" "$(id -g)" env BRASQUEL_IN_LINK_NAMESPACE=1 "$0" "$@"
fi

program="$BRASQUEL_ROOT/$(build_dir run)/brasquel"
trap stop_started EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
if ! midi_system_running; then
  logs="$(mktemp -d "${TMPDIR:-/tmp}/brasquel-midi.XXXXXX")"
  start_private_midi "$logs"
  echo "Started a private JACK server \"$BRASQUEL_JACK_SERVER\" with jack_midi_clock at 120 BPM"
  echo "and jack_midi_dump; the notes Brasquel sends are logged in $logs/monitor.log."
fi
"$program" "$@" &
BRASQUEL_STARTED_PIDS+=("$!")
echo "In a network namespace with only loopback up: Brasquel and LinkHut (press a, then q to end)."
LinkHut
