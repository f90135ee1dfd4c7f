#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds Brasquel (installing what is missing) and starts it in the current directory, where
# it keeps its settings file.
#
# Where no MIDI system runs (no JACK server answers, no ALSA sequencer), it first starts one
# of its own, so that a new user sees the beat engine at work: a private JACK dummy server, a
# MIDI clock at 120 BPM with the transport rolling (input device 0, the clock input) and a MIDI
# monitor that receives the beat notes (output device 0). They are stopped when the program
# ends. Where JACK or ALSA runs, only the program starts.
#
# Stdout is the program's alone (its --help and --version among it): what this script says and
# what the installs and the build print go to stderr.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
workdir="$(pwd)"
{
  ensure_packages "${BRASQUEL_RUN_PACKAGES[@]}"
  # The program alone, without the tests and benchmarks (and the tools they need).
  configure_and_build run brasquel
} >&2
cd "$workdir"
program="$BRASQUEL_ROOT/$(build_dir run)/brasquel"

# Options (--help, --version, a wrong one) are the program's to answer, before any set-up.
if [ "$#" -gt 0 ] || midi_system_running; then
  exec "$program" "$@"
fi

trap stop_started EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
logs="$(mktemp -d "${TMPDIR:-/tmp}/brasquel-midi.XXXXXX")"
start_private_midi "$logs"
{
  echo "No MIDI system was running: started a private JACK server \"$BRASQUEL_JACK_SERVER\" with"
  echo "jack_midi_clock at 120 BPM (input device 0) and jack_midi_dump (output device 0)."
  echo "The notes Brasquel sends are logged in $logs/monitor.log."
} >&2
status=0
"$program" "$@" || status=$?
exit "$status"
