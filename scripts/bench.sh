#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the benchmarks (installing what is missing) and runs one, or all: ./scripts/bench.sh [NAME]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${BRASQUEL_PACKAGES[@]}"
export QT_QPA_PLATFORM=offscreen
configure_and_build default
cd "$BRASQUEL_ROOT/build/bench"
# A benchmark that turns Ableton Link on runs in a network namespace with only loopback up
# (tests/support/link-netns.sh); it refuses anywhere else.
run_bench() {
  case "$1" in
    bench_link_*) "$BRASQUEL_ROOT/tests/support/link-netns.sh" "./$1" "${@:2}" ;;
    *) "./$1" "${@:2}" ;;
  esac
}
if [ "$#" -gt 0 ]; then
  run_bench "$@"
  exit
fi
for b in bench_*; do
  # The soak run takes minutes and an X server: bench/soak.sh runs it on its own.
  [ "$b" = bench_soak ] && continue
  [ -x "$b" ] && run_bench "$b"
done
