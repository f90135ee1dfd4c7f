#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds and runs every test (installing what is missing): the format check, then the normal
# build, the AddressSanitizer+UBSan build, the ThreadSanitizer build and short fuzz runs. Tests
# that need an X server get a private Xvfb; the MIDI tests start their own JACK dummy server.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${BRASQUEL_PACKAGES[@]}"
export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)
status=0

echo "=== format check ==="
cd "$BRASQUEL_ROOT"
if ! check_format; then
  echo "Formatting differs from .clang-format (run: clang-format -i on the files above)."
  status=1
fi

start_private_xvfb

run_suite() {
  local preset="$1"
  echo "=== $preset build ==="
  configure_and_build "$preset"
  # TSan reports from Qt's uninstrumented internals are not ours; see the suppressions file.
  TSAN_OPTIONS="suppressions=$BRASQUEL_ROOT/scripts/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
  ASAN_OPTIONS="detect_leaks=1" \
  LSAN_OPTIONS="suppressions=$BRASQUEL_ROOT/scripts/lsan.supp print_suppressions=0" \
    ctest --preset "$preset" -j "$jobs" || status=1
}

run_suite default
run_suite asan
run_suite tsan

# The .deb: built, installed with its dependencies, started from its launcher, removed.
echo "=== package ==="
"$BRASQUEL_ROOT/tests/package/deb_test.sh" || status=1

# The parsers, the settings file and the monitor line under libFuzzer, 30 seconds each.
echo "=== fuzz (30 s per target) ==="
"$BRASQUEL_ROOT/scripts/fuzz.sh" 30 || status=1
exit $status
