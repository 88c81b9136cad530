#!/usr/bin/env bash
# Runs the fuzz targets of build/fuzz: every target that has a seed corpus in fuzz/corpus/<name>/.
#   scripts/fuzz.sh [seconds]          each target for the given time (default 60)
#   scripts/fuzz.sh --replay [seconds] replays every corpus input first, then the short runs
# New inputs go to build/fuzz/work/<name>/, findings to build/fuzz/findings/; a finding fails the
# run. The table at the end gives executions, coverage (edges) and features per target.
set -euo pipefail
cd "$(dirname "$0")/.."

replay=0
if [ "${1:-}" = "--replay" ]; then replay=1; shift; fi
secs=${1:-60}
bin=build/fuzz/bin
work=build/fuzz/work
findings=build/fuzz/findings
mkdir -p "$work" "$findings"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
table=()
for dir in fuzz/corpus/*/; do
  name=$(basename "$dir")
  target=$bin/fuzz_$name
  if [ ! -x "$target" ]; then
    echo "fuzz: $target is missing (cmake --preset fuzz && cmake --build --preset fuzz)"
    status=1
    continue
  fi
  opts=(-artifact_prefix="$findings/$name-" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048)
  [ -f "fuzz/dict/$name.dict" ] && opts+=(-dict="fuzz/dict/$name.dict")
  log=$work/$name.log

  if ((replay)); then
    # Every seed and every kept finding runs once: a fault fixed once stays fixed.
    if ! "$target" "${opts[@]}" -runs=0 "$dir" >"$log.replay" 2>&1; then
      echo "fuzz: $name: a corpus input fails; see $log.replay"
      status=1
      continue
    fi
  fi

  mkdir -p "$work/$name"
  if "$target" "${opts[@]}" -max_total_time="$secs" "$work/$name" "$dir" >"$log" 2>&1; then
    result=ok
  else
    result="FINDING (see $log)"
    status=1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  table+=("$(printf '%-14s %8ss %12s %8s %8s  %s' "$name" "$secs" "${runs:-?}" "${cov:-?}" "${ft:-?}" "$result")")
done

echo
printf '%-14s %9s %12s %8s %8s  %s\n' target time executions cov ft result
for row in "${table[@]}"; do echo "$row"; done
exit $status
