# Shared by run.sh, test.sh and bench.sh: installs the Debian packages that are missing and
# configures a build tree incrementally.
set -euo pipefail

BRASQUEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Everything the build, the tests and the benchmarks need, from Debian 12 alone.
BRASQUEL_PACKAGES=(
  g++ cmake ninja-build pkg-config clang-format
  qt6-base-dev librtmidi-dev libsimpleini-dev libx11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xdotool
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
