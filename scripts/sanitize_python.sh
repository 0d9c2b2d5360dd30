#!/usr/bin/env bash
# Builds the extension module with AddressSanitizer and UndefinedBehaviorSanitizer
# (TARN_SANITIZE=ON, which the core library passes on to the module's compile and link lines),
# installs it into a virtual environment of its own and runs the Python test suite against it.
# Any sanitizer report ends the run: ASan halts on the first error and UBSan does not recover.
#
# Python is not built with the sanitizer, so the runtime is preloaded, together with the C++
# runtime, whose exception throwing the sanitizer must find at start-up. PYTHONMALLOC=malloc
# sends every interpreter object through the sanitized allocator, so that a freed object read
# by the module is caught too. Leak detection is off: the interpreter keeps memory until exit by
# design; tests/python/test_leaks.py measures what a call leaves behind instead. Tests marked
# huge_memory ask for terabytes on purpose and are left out. An allocation too large to be
# served returns NULL, as it does without the sanitizer, so the module's own handling of it runs.
#
# Quiet on success but for the wall time; on a failure, prints the build's or the tests' output.
#
#   scripts/sanitize_python.sh      (work directory: $TARN_SANITIZE_PYTHON_DIR, else
#                                    build/sanitize-python)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/setup_system.sh >/dev/null
started=$SECONDS

work="${TARN_SANITIZE_PYTHON_DIR:-build/sanitize-python}"
venv="$work/venv"
cmake_build="$work/cmake"
log="$work/install.log"
mkdir -p "$work"
rm -rf "$venv"
python3 -m venv "$venv"
python="$root/$venv/bin/python"
"$python" -m pip install --quiet --disable-pip-version-check pytest numpy hypothesis \
  >"$log" 2>&1 || { cat "$log"; exit 1; }
# -O1 -g for readable reports at a tolerable speed, and no NDEBUG: Eigen's own checks of sizes
# and indices stay on and turn a misuse into an abort.
"$python" -m pip install --quiet --disable-pip-version-check --force-reinstall --no-deps \
  --config-settings=cmake.define.TARN_SANITIZE=ON \
  --config-settings=cmake.build-type=RelWithDebInfo \
  "--config-settings=cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" \
  --config-settings=build-dir="$root/$cmake_build" \
  . >>"$log" 2>&1 || { cat "$log"; exit 1; }

# The sanitizers must be on the module's own compile and link lines, not only on the core
# library's (the build has Ninja, which setup_system.sh installs).
commands="$(ninja -C "$cmake_build" -t commands _tarn 2>>"$log")" || { cat "$log"; exit 1; }
sanitized="-fsanitize=address,undefined"
for source in lib arguments solvers result_dict read_plink internal_failure; do
  grep -E "bindings/python/src/$source\.cpp" <<<"$commands" | grep -q -- "$sanitized" ||
    { echo "sanitize_python: $source.cpp is not compiled with the sanitizers"; exit 1; }
done
grep -E -- "-o [^ ]*_tarn[^ ]*\.so" <<<"$commands" | grep -q -- "$sanitized" ||
  { echo "sanitize_python: _tarn is not linked with the sanitizers"; exit 1; }

preload="$(g++ -print-file-name=libasan.so):$(g++ -print-file-name=libstdc++.so.6)"
tests_dir="$(mktemp -d)"
trap 'rm -rf "$tests_dir"' EXIT
test_log="$root/$work/pytest.log"
# From an empty directory, so that nothing in the checkout stands in for the installed module.
# --capture=sys leaves file descriptor 2 alone, so that a report written as the process dies
# reaches the log instead of a capture file that nobody reads.
(
  cd "$tests_dir"
  LD_PRELOAD="$preload" \
    ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:allocator_may_return_null=1" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    PYTHONMALLOC=malloc \
    "$python" -m pytest -q -p no:cacheprovider --capture=sys -m "not huge_memory" \
      "$root/tests/python"
) >"$test_log" 2>&1 || { cat "$test_log"; exit 1; }
echo "sanitize_python: $(tail -n 1 "$test_log" | tr -d '=' | xargs) ($((SECONDS - started)) s wall)"
