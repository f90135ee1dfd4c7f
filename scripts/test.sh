#!/usr/bin/env bash
# Builds and runs every test (installing what is missing): the normal build, then the
# AddressSanitizer+UBSan build and the ThreadSanitizer build.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${BRASQUEL_PACKAGES[@]}"
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

# The hotkey tests need an X server (they run on Qt's xcb platform and press keys with
# xdotool); without a display of the caller's, a private Xvfb serves the whole run.
if [ -z "${DISPLAY:-}" ]; then
  display=":$((100 + RANDOM % 400))"
  Xvfb "$display" -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  trap 'kill "$xvfb_pid" 2>/dev/null || true' EXIT
  export DISPLAY="$display"
fi

status=0
run_suite() {
  local preset="$1"
  echo "=== $preset build ==="
  configure_and_build "$preset"
  # TSan reports from Qt's uninstrumented internals are not ours; see the suppressions file.
  TSAN_OPTIONS="suppressions=$BRASQUEL_ROOT/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
  ASAN_OPTIONS="detect_leaks=1" \
    ctest --preset "$preset" -j "$jobs" || status=1
}

run_suite default
run_suite asan
run_suite tsan
exit $status
