#!/bin/sh
# Set up, build and run the whole test suite: in a normal build, then in one
# with AddressSanitizer and UndefinedBehaviorSanitizer; then each fuzz target
# for a short while from its seed corpus.
set -eu
cd "$(dirname "$0")/.."

started=$(date +%s)
stage() {
  echo "== $1 ($(($(date +%s) - started)) s so far)"
}

# build_and_test DIR ON|OFF: the sanitizers on or off.
build_and_test() {
  stage "$1: build"
  cmake -S . -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVILKKULA_SANITIZERS="$2"
  cmake --build "$1" --parallel "$(nproc)"
  stage "$1: tests"
  ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1 \
    UBSAN_OPTIONS=print_stacktrace=1 QT_QPA_PLATFORM=offscreen \
    ctest --test-dir "$1" --output-on-failure --timeout 600
}

stage "set-up"
./tools/setup-debian.sh
build_and_test build OFF
build_and_test build-asan ON
stage "fuzz"
./tools/fuzz.sh 25
stage "done"
