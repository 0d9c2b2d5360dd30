#!/usr/bin/env bash
# Builds the core library and every C++ test with ThreadSanitizer (TARN_SANITIZE_THREADS=ON),
# runs the tests once under CTest, then runs the worker pool's tests over and over: a race shows
# only in an interleaving that happens to occur, and each round gives the scheduler another
# chance. Any ThreadSanitizer report ends its test process with a failure.
# Quiet on success; on a failure, prints the failing tests' output.
#
#   scripts/sanitize_threads.sh      (build directory: $TARN_TSAN_BUILD_DIR, else
#                                     build/sanitize-threads)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/setup_system.sh >/dev/null

build="${TARN_TSAN_BUILD_DIR:-build/sanitize-threads}"
mkdir -p "$build"
log="$build/sanitize-threads.log"

# Debug information for readable reports, -O1 for speed, and no NDEBUG, as in sanitize.sh.
cmake -S . -B "$build" -G Ninja -DTARN_SANITIZE_THREADS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" >"$log" 2>&1 || { cat "$log"; exit 1; }
cmake --build "$build" -j "$(nproc)" >>"$log" 2>&1 || { cat "$log"; exit 1; }

# A report fails its test through the exit code, stated here rather than left to the runtime's
# default. Halting at the first report ends the test's output with it, instead of with the
# gtest verdict of a run that went on after the race and whatever reports the race led to.
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1"
test_log="$build/ctest.log"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" >"$test_log" 2>&1 ||
  { cat "$test_log"; exit 1; }

# gtest_discover_tests names a test "Suite.Test" with no trace of its executable, so the pool's
# tests are picked by the suites its executable lists: a suite added to that file later is
# repeated too. 20 rounds take well under a minute on two cores.
pool_suites="$("$build/tests/cpp/worker_pool_test" --gtest_list_tests |
  awk '/^[^ ].*\.$/ { sub(/\.$/, ""); print }' | paste -sd '|')"
repeat_log="$build/ctest-repeat.log"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -R "^($pool_suites)\\." \
  --no-tests=error --repeat until-fail:20 >"$repeat_log" 2>&1 || { cat "$repeat_log"; exit 1; }
