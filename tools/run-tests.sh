#!/bin/sh
# Set up, build and run the whole test suite: in a normal build, then in one
# with AddressSanitizer and UndefinedBehaviorSanitizer; then each fuzz target
# for a short while from its seed corpus.
#
# The normal build builds everything (benchmarks and tools must compile);
# the sanitizer build builds only what the suite runs. Tests run several at
# a time: most of them wait on sockets and processes.
set -eu
cd "$(dirname "$0")/.."

started=$(date +%s)
stage() {
  echo "== $1 ($(($(date +%s) - started)) s so far)"
}

jobs=$(nproc)

# build DIR ON|OFF TARGET: the sanitizers on or off.
build() {
  stage "$1: build"
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVILKKULA_SANITIZERS="$2"
  cmake --build "$1" --parallel "$jobs" --target "$3"
}

run_tests() {
  stage "$1: tests"
  ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1 \
    UBSAN_OPTIONS=print_stacktrace=1 QT_QPA_PLATFORM=offscreen \
    ctest --test-dir "$1" --output-on-failure --timeout 600 --parallel $((jobs * 2))
}

stage "set-up"
./tools/setup-debian.sh
build build OFF all
run_tests build
build build-asan ON vilkkula_tests
run_tests build-asan
stage "fuzz"
./tools/fuzz.sh 20
stage "done"
