# Shared by run.sh, test.sh and bench.sh: installs the Debian packages that are missing and
# configures a build tree incrementally.
set -euo pipefail

BRASQUEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Everything the build, the tests and the benchmarks need, from Debian 12 alone.
# librtmidi-dev, libjack-jackd2-dev and jackd2 must come in one apt call: alone, apt takes JACK 1's
# headers for RtMidi, and a later jackd2 removes librtmidi-dev again.
BRASQUEL_PACKAGES=(
  g++ cmake ninja-build pkg-config clang-format git
  qt6-base-dev librtmidi-dev libjack-jackd2-dev jackd2 libasound2-dev libx11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xdotool
  clang-14 libclang-rt-14-dev
)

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
  local dir="build"
  [ "$preset" = default ] || dir="build-$preset"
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

# Starts an Xvfb of our own on a free display when none is set, for the tests that need a real
# X server (the global hotkey); it is stopped when the script ends.
start_private_xvfb() {
  [ -n "${DISPLAY:-}" ] && return 0
  command -v Xvfb >/dev/null || return 0
  local n
  for n in $(seq 90 120); do
    [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ] && continue
    Xvfb ":$n" -nolisten tcp -screen 0 1280x1024x24 >/dev/null 2>&1 &
    BRASQUEL_XVFB_PID=$!
    trap 'kill "$BRASQUEL_XVFB_PID" 2>/dev/null; wait "$BRASQUEL_XVFB_PID" 2>/dev/null' EXIT
    local tries
    for tries in $(seq 1 50); do
      [ -e "/tmp/.X11-unix/X${n}" ] && { export DISPLAY=":$n"; return 0; }
      sleep 0.1
    done
    kill "$BRASQUEL_XVFB_PID" 2>/dev/null
  done
  return 0
}
