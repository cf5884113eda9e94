#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build: first its committed crash reproducers
# (fuzz/regressions/<target>/, each must pass), then libFuzzer for FUZZ_SECONDS from a scratch
# copy of its seed corpus (fuzz/corpus/<target>/). Prints one line per target with executions,
# coverage and the target's path counters; crashes are written to <build>/fuzz-artifacts/<target>/.
# The run is seeded (FUZZ_SEED, default 1, so that CI repeats itself; 0 asks libFuzzer for a random seed).
# Entropic scheduling is off: its bookkeeping per feature cost more than most of these targets'
# inputs (up to 40 times the input itself), and without it a run of the same length reaches at
# least the same coverage. libFuzzer's leak detection follows ASAN_OPTIONS (off by default): left
# on over LeakSanitizer off, it runs every input that keeps memory (the whole-driver targets keep
# their adapter) a second time for a leak check that then does nothing. The targets' own pool leak
# checks stay either way.
#   fuzz/run.sh [build dir] [seconds]
set -uo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/fuzz}
seconds=${2:-${FUZZ_SECONDS:-60}}
targets=(crypto_decap elements oid_requests registry usb_transfers tunnel kv3301_hooks regchip_msgin regchip_receive
         kyr_receive kyr_reorder frame_input mgmt_input scan_request air_frames device_reports connected_usb send_frames
         world_json)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:detect_stack_use_after_return=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
leaks=0
[[ $ASAN_OPTIONS == *detect_leaks=1* ]] && leaks=1
failed=0
printf '%-16s %10s %8s %8s  %s\n' target executions cov features paths
for t in "${targets[@]}"; do
  bin=$build/fuzz-bin/$t
  if [ ! -x "$bin" ]; then
    echo "$t: $bin is missing (build the fuzz_targets target)" >&2
    failed=1
    continue
  fi
  log=$build/fuzz-logs/$t.log
  art=$build/fuzz-artifacts/$t/
  work=$build/fuzz-work/$t
  mkdir -p "$(dirname "$log")" "$art"
  rm -rf "$work" && mkdir -p "$work"
  if compgen -G "fuzz/regressions/$t/*" >/dev/null; then
    if ! "$bin" fuzz/regressions/$t/* >"$log.regressions" 2>&1; then
      echo "$t: a committed reproducer fails again (see $log.regressions)" >&2
      failed=1
      continue
    fi
  fi
  "$bin" -max_total_time="$seconds" -seed="${FUZZ_SEED:-1}" -print_final_stats=1 -artifact_prefix="$art" -timeout=60 -rss_limit_mb=4096 -entropic=0 -detect_leaks=$leaks \
    "$work" "fuzz/corpus/$t" >"$log" 2>&1
  rc=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | cut -d' ' -f2)
  paths=$(sed -n 's/^paths: //p' "$log" | paste -sd ';' | sed 's/;/; /g')
  printf '%-16s %10s %8s %8s  %s\n' "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$paths"
  if [ $rc -ne 0 ]; then
    echo "$t: libFuzzer stopped with status $rc; the input and the report are in $art and $log" >&2
    grep -m1 -E 'ERROR|Failure|abort|disagrees|target:' "$log" >&2
    failed=1
  fi
done
exit $failed
