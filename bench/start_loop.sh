#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Starts and ends the program many times on a private JACK dummy server, to catch a crash at
# start-up or at close that shows once in hundreds of runs. Not part of the test run.
#
#   ./bench/start_loop.sh [starts]        (default 300; builds nothing: run a build first)
#
# Each start opens a clock input and the output (two peers of the end-to-end tests, the clock
# running at 120 BPM) and is ended by SIGTERM, as a desktop logout ends it, at a moment drawn
# between 0 and 400 ms after the start: before the window is up, while the ports open, or
# while beats flow. Status 0 is a clean end; 143 is a signal that came before the program took
# the signals over (in its first milliseconds, before the window system is up: nothing was
# open yet), counted apart. Any other status is a failure; a crash's core is kept
# (ulimit -c unlimited; the kernel's core_pattern decides its name) in the work folder printed
# at the end, with the program's stderr and the server's log.
set -euo pipefail

starts="${1:-300}"
root="$(cd "$(dirname "$0")/.." && pwd)"
binary="${BRASQUEL_BINARY:-$root/build/brasquel}"
peer="$root/build/tests/e2e_peer"
for needed in "$binary" "$peer"; do
  [[ -x "$needed" ]] || { echo "start_loop: $needed is missing: build first (cmake --preset default && cmake --build build)" >&2; exit 1; }
done
command -v jackd >/dev/null || { echo "start_loop: jackd is not installed" >&2; exit 1; }

work="$(mktemp -d /tmp/brasquel-start-loop.XXXXXX)"
export JACK_DEFAULT_SERVER=brasquel-start-loop JACK_NO_AUDIO_RESERVATION=1
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do jack_lsp >/dev/null 2>&1 && break; sleep 0.05; done
jack_lsp >/dev/null 2>&1 || { echo "start_loop: the JACK server did not come up (see $work/jackd.log)" >&2; exit 1; }
"$peer" loop-clock clock 1000 >/dev/null 2>&1 &
pids+=($!)
"$peer" loop-sink sink >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
printf '[MIDI]\nINPUT=0\nINPUT_NAME=loop-clock:out\nOUTPUT=0\nOUTPUT_NAME=loop-sink:in\n' >"$work/tonvik.ini"

cd "$work"
ulimit -c unlimited
failures=0
declare -A statuses=()
begin=$(date +%s)
for i in $(seq 1 "$starts"); do
  "$binary" 2>>stderr.txt &
  program=$!
  sleep "0.$(printf '%03d' $((RANDOM % 400)))"
  kill -TERM "$program" 2>/dev/null || true
  status=0
  wait "$program" || status=$?
  statuses[$status]=$((${statuses[$status]:-0} + 1))
  if [[ $status -ne 0 && $status -ne 143 ]]; then
    failures=$((failures + 1))
    echo "start $i: exit status $status"
    for core in core core."$program"; do
      [[ -f $core ]] && mv "$core" "core.start$i" && echo "  core kept: $work/core.start$i"
    done
  fi
  if ((i % 50 == 0)); then echo "$i starts, $failures failures"; fi
done
summary=""
for s in "${!statuses[@]}"; do summary+=" status $s: ${statuses[$s]}"; done
echo "$starts starts in $(($(date +%s) - begin)) s,$summary (143: ended before the signals were taken); failures: $failures"
echo "work folder: $work (stderr.txt, jackd.log, cores)"
[[ $failures -eq 0 ]]
