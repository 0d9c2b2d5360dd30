#!/usr/bin/env bash
# Runs every C++ test executable of a normal (unsanitized) build under valgrind's memcheck:
# invalid reads and writes, use of uninitialised values, and leaks (definite, indirect and
# possible) fail the run. Only the storage of the worker pool's threads, which are never
# stopped, is suppressed (tests/valgrind.supp). Quiet on success; prints the report of every executable that fails.
#
#   scripts/memcheck.sh          (build directory: $TARN_MEMCHECK_BUILD_DIR, else
#                                 build/reliability-memcheck)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/setup_system.sh >/dev/null
command -v valgrind >/dev/null 2>&1 || {
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq valgrind >/dev/null
}

build="${TARN_MEMCHECK_BUILD_DIR:-build/reliability-memcheck}"
mkdir -p "$build"
log="$build/memcheck-build.log"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 ||
  { cat "$log"; exit 1; }
cmake --build "$build" -j "$(nproc)" >>"$log" 2>&1 || { cat "$log"; exit 1; }

# Tests too slow under valgrind's serialising scheduler would be filtered here, one
# "executable=gtest filter" per line; every test runs as it stands.
declare -A filters=()

# A pool of two exercises the parallel products without making valgrind schedule a thread per
# core.
export OMP_NUM_THREADS=2

reports="$build/memcheck"
rm -rf "$reports"
mkdir -p "$reports"
run_one() {
  local executable="$1" name filter
  name="$(basename "$executable")"
  filter="${filters[$name]:-*}"
  valgrind --tool=memcheck --error-exitcode=1 --leak-check=full \
    --errors-for-leak-kinds=definite,indirect,possible \
    --show-leak-kinds=definite,indirect,possible \
    --suppressions="$root/tests/valgrind.supp" --gen-suppressions=all --num-callers=40 \
    "$executable" --gtest_filter="$filter" --gtest_brief=1 >"$reports/$name.log" 2>&1 ||
    echo "$name" >>"$reports/failed"
}

pids=()
jobs_running=0
for executable in "$build"/tests/cpp/*_test; do
  run_one "$executable" &
  pids+=("$!")
  jobs_running=$((jobs_running + 1))
  if [ "$jobs_running" -ge "$(nproc)" ]; then
    wait -n
    jobs_running=$((jobs_running - 1))
  fi
done
wait

if [ -s "$reports/failed" ]; then
  while read -r name; do
    echo "== memcheck: $name FAILED"
    cat "$reports/$name.log"
  done <"$reports/failed"
  exit 1
fi
