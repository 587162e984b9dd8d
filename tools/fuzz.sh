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
targets="frame_reader registration resume_payloads endpoints"

cmake -S fuzz -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz --parallel "$(nproc)"

mkdir -p build-fuzz/artifacts
for target in $targets; do
  mkdir -p "build-fuzz/corpus/$target"
  log="build-fuzz/$target.log"
  echo "Fuzzing $target for $seconds s"
  # The endpoints' target runs the whole components: what they hold is
  # bounded, so no single allocation may be large, nor the process.
  limits=""
  if [ "$target" = endpoints ]; then limits="-rss_limit_mb=1024 -malloc_limit_mb=128"; fi
  if ! "build-fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 $limits \
      -artifact_prefix="build-fuzz/artifacts/$target-" \
      "build-fuzz/corpus/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$target failed; the input is in build-fuzz/artifacts/" >&2
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)|INITED' "$log" || true
done
