#!/usr/bin/env bash
# Builds the core library and every C++ test with AddressSanitizer and UndefinedBehaviorSanitizer
# (TARN_SANITIZE=ON) and runs the tests under CTest. Any sanitizer report fails its test: UBSan
# does not recover, ASan aborts, and LeakSanitizer checks every test process at exit.
# Quiet on success; on a failure, prints the failing tests' output.
#
#   scripts/sanitize.sh              (build directory: $TARN_SANITIZE_BUILD_DIR, else build/sanitize)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/setup_system.sh >/dev/null

build="${TARN_SANITIZE_BUILD_DIR:-build/sanitize}"
mkdir -p "$build"
log="$build/sanitize.log"

# Debug information for readable reports, -O1 for speed, and no NDEBUG: Eigen's own checks of
# sizes and indices stay on and turn a misuse into a failed test.
cmake -S . -B "$build" -G Ninja -DTARN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" >"$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build "$build" -j "$(nproc)" >>"$log" 2>&1 || { cat "$log"; exit 1; }

export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
test_log="$build/ctest.log"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" >"$test_log" 2>&1 ||
  { cat "$test_log"; exit 1; }
