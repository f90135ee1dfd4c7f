#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks the README's claim that its two commands work on a fresh Debian 12 machine, on the
# freshest one there is: a minimal Debian 12 root made with debootstrap (--variant=minbase: no
# `file`, no git, no locales, no X), entered with chroot. Into it goes a clone of this
# repository's committed HEAD (what is not committed is not checked); there `CI=true
# ./scripts/test.sh` runs (installing what it needs, three builds and their tests, the package,
# the fuzzers), then `./scripts/run.sh` under an Xvfb started in the root: its window must show
# and its beat notes reach the private set-up's jack_midi_dump, SIGTERM must end it with status
# 0, and `./scripts/run.sh --help` must print the program's usage alone on stdout. Last come the
# summary lines: each suite's "tests passed", the package's line, the fuzzers' lines.
#
#   sudo scripts/check-fresh-debian.sh [--fresh] [--jobs N] [--mirror URL] [ROOT]
#
# ROOT (default /var/tmp/brasquel-fresh-debian, never inside the repository) is made once and
# reused: a second run skips debootstrap and finds the packages of the first installed, which
# makes it quicker but no longer fresh. --fresh removes it and starts again; that is the run
# that proves the claim. Each run's logs go to ROOT.logs/, which --fresh keeps. --jobs N runs
# everything in the root on N processors (the builds and the tests take their parallelism from
# the processor count). Needs root and Debian's mirror.
#
# The run keeps to itself: it works in a mount namespace of its own, so what it mounts in the
# root (proc, sys, dev, a private tmpfs on /dev/shm and on /tmp) is seen by nothing outside and
# goes when the run ends, however it ends (it is unmounted on the way out as well). The JACK
# servers of the tests and of run.sh keep their registry and sockets in that private /dev/shm,
# so no JACK client outside meets them. The X servers in the root take a display no X server
# outside holds, its abstract socket included.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
  sed -n 's/^#   //p' "${BASH_SOURCE[0]}"
  exit 2
}

arguments=("$@")
fresh=0
jobs=""
mirror=http://deb.debian.org/debian
root=/var/tmp/brasquel-fresh-debian
while [ "$#" -gt 0 ]; do
  case "$1" in
    --fresh) fresh=1 ;;
    --jobs) [ "$#" -ge 2 ] || usage; jobs="$2"; shift ;;
    --mirror) [ "$#" -ge 2 ] || usage; mirror="$2"; shift ;;
    -h | --help) usage ;;
    -*) echo "check-fresh-debian: unknown option $1" >&2; usage ;;
    *) root="$1" ;;
  esac
  shift
done
if [ -n "$jobs" ] && ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
  echo "check-fresh-debian: --jobs takes a number of processors, not '$jobs'" >&2
  exit 2
fi

# Root, then a mount namespace of our own; the arguments are taken again there.
if [ "$(id -u)" -ne 0 ]; then
  exec sudo -- "$0" "${arguments[@]}"
fi
if [ -z "${BRASQUEL_FRESH_NAMESPACE:-}" ]; then
  BRASQUEL_FRESH_NAMESPACE=1 exec unshare --mount --propagation private -- "$0" "${arguments[@]}"
fi

say() { echo "check-fresh-debian: $*"; }
die() {
  echo "check-fresh-debian: FAIL: $*" >&2
  exit 1
}

mkdir -p "$(dirname "$root")"
root="$(cd "$(dirname "$root")" && pwd)/$(basename "$root")"
case "$root/" in
  "$BRASQUEL_ROOT"/*) die "the root $root is inside the repository" ;;
esac
# A directory of ours carries this mark from its first moment; anything else (an empty one
# aside) is neither used nor removed.
mark="$root/.brasquel-fresh-root"
if [ -e "$root" ] && [ ! -e "$mark" ] && [ -n "$(ls -A "$root")" ]; then
  die "$root exists and was not made by this script; choose another ROOT"
fi

ensure_packages debootstrap git util-linux

# One run per root at a time: the lock is held until this process ends.
exec 9>"$root.lock"
flock -n 9 || die "another check runs on $root"

# Each run's logs beside the root, where the next --fresh leaves them.
logs="$root.logs/$(date -u +%Y%m%d-%H%M%S)"
mkdir -p "$logs"
say "logs in $logs"

head="$(git -C "$BRASQUEL_ROOT" rev-parse HEAD)"
if [ -n "$(git -C "$BRASQUEL_ROOT" status --porcelain --untracked-files=no)" ]; then
  say "the working tree has changes that are not committed; the check takes $head as committed"
fi

# ---- what the run starts and mounts, undone on the way out ---------------------------------

mounts=()
xvfb_pid=""
run_pid=""

# Processes whose root directory is ours were started in the root by this run (a server a test
# left behind, say): each is named and ended by its id, so that nothing outlives the check and
# no mount stays busy.
end_processes_in_root() {
  local dir pid left=()
  for dir in /proc/[0-9]*; do
    pid="${dir#/proc/}"
    [ "$(readlink "$dir/root" 2>/dev/null)" = "$root" ] && left+=("$pid")
  done
  [ "${#left[@]}" -eq 0 ] && return 0
  for pid in "${left[@]}"; do
    echo "check-fresh-debian: left running in the root: $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
    kill -TERM "$pid" 2>/dev/null || true
  done
  sleep 2
  for pid in "${left[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
}

cleanup() {
  local status=$?
  # Everything below is tried, whatever fails before it.
  set +e
  [ -n "$run_pid" ] && kill -TERM "$run_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null
  end_processes_in_root
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -R "${mounts[$i]}" 2>/dev/null || umount -R -l "${mounts[$i]}" ||
      echo "check-fresh-debian: could not unmount ${mounts[$i]}" >&2
  done
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mount_in_root() {
  local target="$root$1"
  shift
  mkdir -p "$target"
  mount "$@" "$target"
  mounts+=("$target")
}

# ---- the root --------------------------------------------------------------------------------

if [ "$fresh" = 1 ] && [ -e "$root" ]; then
  say "removing $root"
  rm -rf --one-file-system "$root"
fi
if [ ! -e "$root/.brasquel-debootstrap-done" ]; then
  # A root without the second mark was cut short: it is made again from nothing.
  rm -rf --one-file-system "$root"
  mkdir -p "$root"
  touch "$mark"
  say "debootstrap --variant=minbase bookworm $root (a few minutes)"
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$logs/debootstrap.log" 2>&1 ||
    die "debootstrap: $(tail -5 "$logs/debootstrap.log")"
  # Debian's installer adds the updates and the security archive beside the release.
  cat >"$root/etc/apt/sources.list" <<EOF
deb $mirror bookworm main
deb $mirror bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main
EOF
  # No service a package installs starts inside the root, where it would outlive the check.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  touch "$root/.brasquel-debootstrap-done"
else
  say "reusing $root (made $(date -r "$root/.brasquel-debootstrap-done" '+%F %R'); --fresh makes it again)"
fi
cp -L /etc/resolv.conf "$root/etc/resolv.conf"

mount_in_root /proc -t proc proc
mount_in_root /sys -t sysfs sysfs
mount_in_root /dev --rbind /dev
mount_in_root /dev/shm -t tmpfs -o size=4g,mode=1777 tmpfs
mount_in_root /tmp -t tmpfs -o size=8g,mode=1777 tmpfs

say "cloning $head into $root/root/brasquel"
rm -rf "$root/root/brasquel"
git clone -q --no-hardlinks "$BRASQUEL_ROOT" "$root/root/brasquel"
git -C "$root/root/brasquel" checkout -q --detach "$head"

# in_root COMMAND...: runs the command in the root as a fresh login shell's root user would:
# nothing of this script's environment but what is given. in_root_exec does the same in place of
# the (sub)shell that calls it, so that `in_root_exec ... &` leaves the command's own pid in $!.
in_root() { (in_root_exec "$@"); }
in_root_exec() {
  local cpus=()
  [ -n "$jobs" ] && cpus=(taskset -c "0-$((jobs - 1))")
  exec "${cpus[@]}" chroot "$root" /usr/bin/env -i HOME=/root LOGNAME=root USER=root \
    SHELL=/bin/bash PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# ---- CI=true ./scripts/test.sh ---------------------------------------------------------------

say "CI=true ./scripts/test.sh in the root (log: $logs/test.log)"
test_status=0
in_root CI=true bash -c 'cd /root/brasquel && ./scripts/test.sh' >"$logs/test.log" 2>&1 ||
  test_status=$?
say "test.sh ended with status $test_status"

# ---- ./scripts/run.sh under an Xvfb in the root ----------------------------------------------

# A display that no X server holds, in the root's /tmp and outside it (abstract sockets are
# shared with the machine); the same rule as test.sh's own Xvfb, with the root's /tmp.
display=""
for n in $(seq 60 89); do
  x_display_taken "$n" && continue
  [ -e "$root/tmp/.X${n}-lock" ] || [ -e "$root/tmp/.X11-unix/X${n}" ] && continue
  display=":$n"
  break
done
run_status=1
window=""
if [ -z "$display" ]; then
  echo "check-fresh-debian: no free X display among :60 .. :89" >&2
elif ! in_root test -x /usr/bin/Xvfb; then
  echo "check-fresh-debian: test.sh left no Xvfb in the root; run.sh is not tried" >&2
else
  # With its abstract socket, so that X servers started outside meanwhile see the display taken.
  in_root_exec Xvfb "$display" -nolisten tcp -screen 0 1280x1024x24 \
    >"$logs/xvfb.log" 2>&1 &
  xvfb_pid=$!
  wait_for 10 test -e "$root/tmp/.X11-unix/X${display#:}" || die "Xvfb $display: $(cat "$logs/xvfb.log")"
  x_display_served_by "${display#:}" "$xvfb_pid" ||
    die "another X server took $display's abstract socket first: $(cat "$logs/xvfb.log")"
  say "./scripts/run.sh in the root on $display (log: $logs/run.log)"
  # From the clone's top, as the README has it: the program keeps its settings there.
  in_root_exec DISPLAY="$display" bash -c 'cd /root/brasquel && exec ./scripts/run.sh' \
    >"$logs/run.log" 2>"$logs/run.err" &
  run_pid=$!
  # run.sh builds the program first (build-run/), then starts the private MIDI set-up.
  deadline=$((SECONDS + 1200))
  while [ "$SECONDS" -lt "$deadline" ]; do
    window="$(in_root DISPLAY="$display" xdotool search --onlyvisible --name '^Brasquel$' 2>/dev/null |
      head -1)" || true
    [ -n "$window" ] && break
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 1
  done
  if [ -z "$window" ]; then
    echo "check-fresh-debian: run.sh showed no window: $(tail -5 "$logs/run.err")" >&2
  else
    program_pid="$(in_root DISPLAY="$display" xdotool getwindowpid "$window")"
    geometry="$(in_root DISPLAY="$display" xdotool getwindowgeometry "$window" | sed -n 's/^ *Geometry: //p')"
    windows="$(in_root DISPLAY="$display" xdotool search --onlyvisible --pid "$program_pid" | wc -l)"
    say "the window shows: id $window, $geometry, $windows visible window(s) of the program"
    # Its private set-up logs what reaches the output, a line per message
    # (" 232: 90 40 7f note on  (channel  0): pitch  64, velocity 127"): the beat notes.
    monitor="$(sed -n 's/^The notes Brasquel sends are logged in \(.*\)\.$/\1/p' "$logs/run.err")"
    notes=0
    note_on=': 9[0-9a-f] [0-9a-f]{2} [0-9a-f]{2}( |$)'
    if [ -n "$monitor" ] && wait_for 10 grep -qE "$note_on" "$root$monitor"; then
      notes="$(grep -cE "$note_on" "$root$monitor")"
      cp "$root$monitor" "$logs/monitor.log"
    fi
    say "beat notes on jack_midi_dump so far: $notes"
    # A desktop's logout: the program writes its settings and ends, run.sh stops its set-up.
    kill -TERM "$program_pid"
    run_status=0
    wait "$run_pid" || run_status=$?
    run_pid=""
    say "run.sh ended with status $run_status after SIGTERM to the program"
    [ "$windows" = 1 ] || run_status=1
    [ "$notes" -gt 0 ] || run_status=1
    [ -f "$root/root/brasquel/tonvik.ini" ] || {
      echo "check-fresh-debian: the program wrote no tonvik.ini" >&2
      run_status=1
    }
  fi
  # Its stdout holds only the program's words: --help as the program prints it.
  if [ -x "$root/root/brasquel/build-run/brasquel" ]; then
    in_root bash -c 'cd /root/brasquel && ./scripts/run.sh --help' >"$logs/help.out" 2>/dev/null || true
    in_root bash -c 'cd /root/brasquel && build-run/brasquel --help' >"$logs/help.expected" \
      2>/dev/null || true
    if cmp -s "$logs/help.out" "$logs/help.expected" && [ -s "$logs/help.out" ]; then
      say "run.sh --help prints the program's usage alone on stdout"
    else
      echo "check-fresh-debian: run.sh --help printed on stdout: $(head -3 "$logs/help.out")" >&2
      run_status=1
    fi
  fi
  kill -TERM "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
fi

# ---- summary ---------------------------------------------------------------------------------

echo
echo "=== summary ($head, $root) ==="
awk '
  /^=== .* build ===$/ { suite = $2 }
  /tests passed, .* tests failed out of/ { print suite ": " $0 }
  /^package: / { print }
  /^=== format check ===$/ { format = 1 }
  /^Formatting differs/ { print "format: " $0 }
  /^=== fuzz_.*: / { sub(/^=== /, ""); sub(/ ===$/, ""); fuzz = $1; sub(/:$/, "", fuzz) }
  fuzz != "" && /FAILED|DONE/ { print fuzz ": " $0 }
' "$logs/test.log"
echo "test.sh: status $test_status"
if [ -n "$window" ]; then
  echo "run.sh: window shown on $display, status $run_status"
else
  echo "run.sh: no window (status $run_status)"
fi
[ "$test_status" = 0 ] && [ "$run_status" = 0 ]
