#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, ASan and UBSan over the core library) and
# runs each from its seed corpus for a bounded time, one job at a time. Fails when a target
# finds a crash, a sanitizer report or a broken invariant; the input that did it is kept under
# the build directory and named in the output.
#
#   scripts/fuzz.sh [seconds per target]     (default: $TARN_FUZZ_SECONDS, else 60)
#
# Installs clang and its runtime libraries with apt-get only when they are missing. The seed
# corpora are copied to a scratch directory first, so that a run never writes into the checkout.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/setup_system.sh

seconds="${1:-${TARN_FUZZ_SECONDS:-60}}"
build="${TARN_FUZZ_BUILD_DIR:-build/reliability-fuzz}"
clang_version=14

fuzz_missing=()
command -v "clang++-$clang_version" >/dev/null 2>&1 || fuzz_missing+=("clang-$clang_version")
dpkg -s "libclang-rt-$clang_version-dev" >/dev/null 2>&1 ||
  fuzz_missing+=("libclang-rt-$clang_version-dev")
if [ "${#fuzz_missing[@]}" -gt 0 ]; then
  echo "== installing fuzzing packages: ${fuzz_missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${fuzz_missing[@]}" >/dev/null
fi

mkdir -p "$build"
cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="clang++-$clang_version" \
  >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 ||
  { cat "$build/build.log"; exit 1; }

# In memory where the system has it: the reader's target writes a trio for every input.
scratch="$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
artifacts="$root/$build/artifacts"
mkdir -p "$artifacts"

# The reader's inputs stay small enough that its matrix can always be allocated (the target
# ignores anything longer than 64 KiB); the solvers' inputs need a few hundred bytes at most.
declare -A max_len=([read_panel]=16384 [solvers]=4096)

failed=0
for target in read_panel solvers; do
  corpus="$scratch/corpus-$target"
  cp -r "tests/fuzz/corpus/$target" "$corpus"
  log="$scratch/$target.log"
  # One in-process worker (libFuzzer's default; -jobs=1 would only add a child process and a
  # log file in the working directory), so that a run fits a two-core machine.
  TMPDIR="$scratch" ASAN_OPTIONS="detect_leaks=1" \
    "$build/fuzz_$target" "$corpus" -max_total_time="$seconds" -max_len="${max_len[$target]}" \
    -timeout=30 -rss_limit_mb=2048 -print_funcs=0 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" >"$log" 2>&1 &
  pid=$!
  status=0
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "== fuzz_$target FAILED; last lines of its log:"
    tail -n 60 "$log"
    failed=1
    continue
  fi
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  echo "== fuzz_$target: ${runs:-?} executions in ${seconds} s, no crash"
done
exit "$failed"
