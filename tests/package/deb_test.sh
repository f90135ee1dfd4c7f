#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The .deb as a user meets it: built by CPack from the package preset (a plain Release build,
# installed under /usr), installed with apt-get together with its dependencies, its launcher's
# command started under the X server of DISPLAY in a fresh home, ended as a desktop ends it
# (SIGTERM), and removed again, leaving none of its files behind. The metainfo and the launcher
# are validated first. Needs root (or sudo) and DISPLAY; scripts/test.sh runs it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"

fail() {
  echo "package: FAIL: $*" >&2
  exit 1
}
if [ -z "${DISPLAY:-}" ]; then
  echo "package: skipped (no DISPLAY)"
  exit 0
fi
if [ "$(id -u)" -ne 0 ] && ! sudo -n true 2>/dev/null; then
  echo "package: skipped (installing a package needs root or sudo)"
  exit 0
fi
if dpkg-query -W -f='${Status}' brasquel 2>/dev/null | grep -q "install ok installed"; then
  fail "a brasquel package is installed already; this test installs and removes its own"
fi

appstreamcli validate --no-net "$BRASQUEL_ROOT/data/org.brasquel.Brasquel.metainfo.xml" >/dev/null ||
  fail "the AppStream metainfo does not validate"

work="$(mktemp -d "${TMPDIR:-/tmp}/brasquel-package.XXXXXX")"
pid=""
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
  as_root apt-get remove -y -qq brasquel >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

configure_and_build package >"$work/build.log" 2>&1 || fail "the package build: $(tail -5 "$work/build.log")"
cd "$BRASQUEL_ROOT/build-package"
rm -f brasquel_*.deb
# cpack alone says only "Problem compressing the directory"; its verbose log says why (dpkg-shlibdeps
# needs the file utility, for one).
cpack -V >"$work/cpack.log" 2>&1 || fail "cpack: $(grep -iE 'error|not available|not found|fail' "$work/cpack.log" | tail -8)"
deb="$(ls "$PWD"/brasquel_*.deb)"

as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1 ||
  fail "apt-get install $deb: $(tail -3 "$work/apt.log")"
mapfile -t files < <(dpkg -L brasquel | while read -r f; do [ -f "$f" ] && echo "$f"; done)
for f in /usr/bin/brasquel /usr/share/applications/org.brasquel.Brasquel.desktop \
  /usr/share/icons/hicolor/scalable/apps/org.brasquel.Brasquel.svg \
  /usr/share/metainfo/org.brasquel.Brasquel.metainfo.xml /usr/share/man/man1/brasquel.1 \
  /usr/share/doc/brasquel/copyright; do
  [ -f "$f" ] || fail "$f was not installed"
done
grep -q "^License: GPL-2.0-or-later$" /usr/share/doc/brasquel/copyright ||
  fail "the package's copyright file does not name GPL-2.0-or-later"
desktop-file-validate /usr/share/applications/org.brasquel.Brasquel.desktop ||
  fail "the launcher does not validate"
[ "$(/usr/bin/brasquel --version)" = "brasquel $(sed -n 's/^project(Brasquel VERSION \([0-9.]*\).*/\1/p' "$BRASQUEL_ROOT/CMakeLists.txt")" ] ||
  fail "brasquel --version: $(/usr/bin/brasquel --version)"

# The launcher's command, as a desktop runs it: a fresh home, no config folder yet, and no MIDI
# server to find (the window comes up all the same, with its boxes saying so).
command="$(sed -n 's/^Exec=//p' /usr/share/applications/org.brasquel.Brasquel.desktop)"
mkdir -p "$work/home"
env -i HOME="$work/home" DISPLAY="$DISPLAY" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$work" \
  JACK_DEFAULT_SERVER=brasquel-package-none JACK_NO_START_SERVER=1 \
  $command >"$work/program.log" 2>&1 &
pid=$!
shown=0
for _ in $(seq 1 150); do
  if xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1; then
    shown=1
    break
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
[ "$shown" = 1 ] || fail "the launcher's command showed no window: $(cat "$work/program.log")"
[ -d "$work/home/.config/brasquel" ] || fail "the launcher made no ~/.config/brasquel"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "the program ended with status $status on SIGTERM"
[ -f "$work/home/.config/brasquel/tonvik.ini" ] ||
  fail "the settings were not written to ~/.config/brasquel/tonvik.ini"

as_root apt-get remove -y -qq brasquel >"$work/apt.log" 2>&1 || fail "apt-get remove brasquel"
for f in "${files[@]}"; do
  [ ! -e "$f" ] || fail "$f is left after apt-get remove"
done
[ ! -e /usr/libexec/brasquel ] || fail "/usr/libexec/brasquel is left after apt-get remove"
echo "package: PASS ($(basename "$deb"): installed, launched, ended, removed)"
