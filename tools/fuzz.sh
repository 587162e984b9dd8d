#!/bin/sh
# Builds the libFuzzer targets (fuzz/) with clang and runs each for SECONDS
# (default 300), starting from its seed corpus in fuzz/corpus/<target>.
# Inputs that reach new code gather in build-fuzz/corpus/<target>; an input
# that crashes is kept in build-fuzz/artifacts/ and fails the run.
#
#   tools/fuzz.sh [SECONDS]
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-300}"
targets="frame_reader registration resume_payloads endpoints tree_manifest private_exchange"

cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz --parallel "$(nproc)"

mkdir -p build-fuzz/artifacts

# fuzz TARGET: runs one target; its log is build-fuzz/TARGET.log.
fuzz() {
  target=$1
  mkdir -p "build-fuzz/corpus/$target"
  # The endpoints' target runs the whole components: what they hold is
  # bounded, so no single allocation may be large, nor the process.
  limits=""
  if [ "$target" = endpoints ]; then limits="-rss_limit_mb=1024 -malloc_limit_mb=128"; fi
  # shellcheck disable=SC2086
  "build-fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 $limits \
    -artifact_prefix="build-fuzz/artifacts/$target-" \
    "build-fuzz/corpus/$target" "fuzz/corpus/$target" >"build-fuzz/$target.log" 2>&1
}

# As many targets at a time as there are processors: each runs on one.
echo "Fuzzing $targets for $seconds s each"
failed=""
running=0
for target in $targets; do
  (if fuzz "$target"; then echo 0; else echo 1; fi >"build-fuzz/$target.status") &
  running=$((running + 1))
  if [ "$running" -ge "$(nproc)" ]; then
    wait
    running=0
  fi
done
wait
for target in $targets; do
  if [ "$(cat "build-fuzz/$target.status")" = 0 ]; then
    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)|INITED' "build-fuzz/$target.log" | sed "s/^/$target: /"
  else
    tail -n 60 "build-fuzz/$target.log"
    failed="$failed $target"
  fi
done
if [ -n "$failed" ]; then
  echo "Fuzzing failed for:$failed; the inputs are in build-fuzz/artifacts/" >&2
  exit 1
fi
