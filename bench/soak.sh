#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The soak run: ./bench/soak.sh [MINUTES] (default 10). Builds the program and bench_soak (as
# scripts/bench.sh does), starts an Xvfb of its own on a free display and runs the driver,
# which starts its own JACK dummy server ("brasquel-soak") and the program, and stops them by
# pid. Prints a table and PASS or FAIL; the exit status is non-zero on FAIL. Not part of the
# normal test run. Niced: the machine may be shared with other builds and JACK tests.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
ensure_packages "${BRASQUEL_PACKAGES[@]}"
minutes="${1:-10}"
configure_and_build default brasquel bench_soak
# Always an X server of our own: the run resizes and clicks the window.
unset DISPLAY
start_private_xvfb
[ -n "${DISPLAY:-}" ] || { echo "soak: no Xvfb" >&2; exit 2; }
nice -n 5 "$BRASQUEL_ROOT/build/bench/bench_soak" "$minutes"
