#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the benchmarks (installing what is missing) and runs one, or all: ./scripts/bench.sh [NAME]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${BRASQUEL_PACKAGES[@]}"
export QT_QPA_PLATFORM=offscreen
configure_and_build default
cd "$BRASQUEL_ROOT/build/bench"
if [ "$#" -gt 0 ]; then
  exec "./$1" "${@:2}"
fi
for b in bench_*; do
  # The soak run takes minutes and an X server: bench/soak.sh runs it on its own.
  [ "$b" = bench_soak ] && continue
  [ -x "$b" ] && "./$b"
done
