#!/bin/sh
# Sets up everything and runs every test: one build with AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors, all tests in parallel, then
# the formatting check.
set -eu
cd "$(dirname "$0")/.."

sh scripts/install-deps.sh

BUILD=${BUILD_DIR:-build-test}
JOBS=$(nproc)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DTP_SANITIZE=ON -DTP_WERROR=ON -DTP_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$BUILD" -j "$JOBS" --output-on-failure --timeout 300

sh scripts/check-format.sh
echo "all tests passed"
