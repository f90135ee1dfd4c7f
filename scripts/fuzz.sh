#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the libFuzzer targets (preset "fuzz": clang, ASan + UBSan) and runs each for the given
# number of seconds (default 30) on its seed corpus in fuzz/corpus/<target>/. New inputs go to
# build-fuzz/fuzz/work/<target>/, never into the committed corpus; a crash leaves its input
# there as crash-* and fails the script. See docs/RELIABILITY.md.
#   scripts/fuzz.sh [seconds]
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_packages "${BRASQUEL_PACKAGES[@]}"
seconds="${1:-30}"
targets=(fuzz_profile_strings fuzz_settings fuzz_input_parser fuzz_output_parser fuzz_input_path
  fuzz_monitor_line fuzz_relay_paths)
configure_and_build fuzz "${targets[@]}"

export QT_QPA_PLATFORM=offscreen
# Qt's font lookup keeps fontconfig's caches for the life of the process.
export LSAN_OPTIONS="suppressions=$BRASQUEL_ROOT/fuzz/lsan.supp print_suppressions=0"
bin="$BRASQUEL_ROOT/build-fuzz/fuzz"
status=0
for t in "${targets[@]}"; do
  work="$bin/work/$t"
  mkdir -p "$work"
  echo "=== $t: ${seconds} s ==="
  # Absolute paths: the settings target changes its working directory.
  if ! nice -n 19 "$bin/$t" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$work/" "$work" "$BRASQUEL_ROOT/fuzz/corpus/$t" >"$work.log" 2>&1; then
    echo "$t FAILED (log: $work.log)"
    grep -E "^(input parser|output parser|input path|profile strings|settings|monitor line|relay paths):|ERROR|SUMMARY" \
      "$work.log" | head -5
    status=1
  fi
  grep -E "^stat::(number_of_executed_units|average_exec_per_sec)|DONE" "$work.log" | tail -3
done
exit $status
