#!/usr/bin/env bash
# Builds everything and runs every test: the C++ core under CTest, then the Python module
# (installed from this checkout into a fresh virtual environment) under pytest.
# Works on a fresh Debian machine: installs what is missing, and is quiet when it is there.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/setup_system.sh

build="${TARN_BUILD_DIR:-build/test}"
jobs="$(nproc)"
echo "== C++ core: configure, build, CTest"
mkdir -p "$(dirname "$build")"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$build.configure.log" 2>&1 \
  || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

echo "== Python module: pip install . into a fresh virtual environment, pytest"
venv="build/venv-test"
rm -rf "$venv"
python3 -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check . pytest numpy hypothesis \
  >"build/venv-test.install.log" 2>&1 || { cat "build/venv-test.install.log"; exit 1; }
# Run from an empty directory, so that nothing in the checkout can stand in for the installed
# module.
pytest_dir="$(mktemp -d)"
trap 'rm -rf "$pytest_dir"' EXIT
cd "$pytest_dir"
"$root/$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python"

# Reliability: the core and its tests under AddressSanitizer and UBSan, then ThreadSanitizer, the
# fuzz targets for a bounded time, and the tests under valgrind memcheck. Each script is quiet
# on success.
cd "$root"
echo "== C++ core under AddressSanitizer and UndefinedBehaviorSanitizer"
bash scripts/sanitize.sh
echo "== C++ core under ThreadSanitizer, the worker pool's tests repeated"
bash scripts/sanitize_threads.sh
echo "== fuzzing the reader and the solvers (${TARN_FUZZ_SECONDS:-60} s each)"
bash scripts/fuzz.sh
echo "== C++ tests under valgrind memcheck"
bash scripts/memcheck.sh
echo "== Python module built with AddressSanitizer and UBSan, under pytest"
bash scripts/sanitize_python.sh
echo "== benchmark smoke run (tiny sizes; speed is reported, results are checked)"
bash bench/run.sh --quick >build/bench-quick.log 2>&1 || { cat build/bench-quick.log; exit 1; }
tail -n 3 build/bench-quick.log
