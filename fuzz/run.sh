#!/usr/bin/env bash
# Runs fuzz targets built in BUILD_DIR (make fuzz), each for SECONDS seconds,
# at most JOBS at once, over its corpus fuzz/corpus/<target>/. New inputs go
# to BUILD_DIR/corpus/<target>/ (the tree's corpus is only read; make
# fuzz-merge folds the new ones in), crashes to BUILD_DIR/artifacts/, each
# target's output to BUILD_DIR/logs/<target>.log.
#
#   fuzz/run.sh BUILD_DIR SECONDS JOBS TARGET...
#
# Prints one line per target (executions, corpus, result); exits 1 when any
# target found a crash, a leak, a time-out or a violated property.
set -uo pipefail

seconds=$2 jobs=$3
# Absolute paths: a target may change its working directory.
build_dir=$(cd "$1" && pwd) || exit 1
shift 3
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$build_dir/logs" "$build_dir/artifacts"

run_one() {
  local target=$1
  local binary="$build_dir/fuzz/fuzz_$target"
  local log="$build_dir/logs/$target.log"
  mkdir -p "$build_dir/corpus/$target" "$source_dir/fuzz/corpus/$target"
  # -timeout: an input that takes longer than this counts as a failure.
  UBSAN_OPTIONS=print_stacktrace=1 "$binary" -max_total_time="$seconds" -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$build_dir/artifacts/$target-" \
    "$build_dir/corpus/$target" "$source_dir/fuzz/corpus/$target" >"$log" 2>&1
  local status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  local corpus
  corpus=$(grep -o 'corp: [0-9]*/[0-9]*[a-zA-Z]*' "$log" | tail -1 | cut -d' ' -f2)
  if [ "$status" -eq 0 ]; then
    printf '%-14s %12s executions in %ss, corpus %s: ok\n' "$target" "${runs:-?}" "$seconds" "${corpus:-?}"
  else
    printf '%-14s %12s executions in %ss, corpus %s: FAILED (exit %s, see %s)\n' \
      "$target" "${runs:-?}" "$seconds" "${corpus:-?}" "$status" "$log"
    grep -E 'ERROR|SUMMARY|property violated|Test unit written' "$log" | head -8 | sed 's/^/    /'
    return 1
  fi
}
export -f run_one
export build_dir seconds source_dir

if ! printf '%s\n' "$@" | xargs -P "$jobs" -I{} bash -c 'run_one {}'; then
  echo "fuzzing found faults" >&2
  exit 1
fi
