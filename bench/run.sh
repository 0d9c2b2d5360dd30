#!/usr/bin/env bash
# The whole benchmark in one command; it sets itself up first.
#   bash bench/run.sh           full run (about half an hour, up to ~14 GiB of memory and
#                               ~6 GiB of cached inputs under build/bench-data); writes
#                               bench/RESULTS.md
#   bash bench/run.sh --quick   tiny sizes, no peer and no scale run (CI's smoke run);
#                               writes build/bench-quick/RESULTS.md
# Set up: the system packages of scripts/setup_system.sh (Eigen, PLINK 1.9, the build tools),
# a virtual environment in build/bench-venv holding this checkout's module and the bench's own
# requirements, and the C++ driver built by bench/CMakeLists.txt in build/bench-cpp.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
quick=0
for arg in "$@"; do
  case "$arg" in
    --quick) quick=1 ;;
    *) echo "usage: bash bench/run.sh [--quick]" >&2; exit 2 ;;
  esac
done

source scripts/setup_system.sh

venv="build/bench-venv"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
echo "== bench: installing the module and the bench requirements into $venv"
"$venv/bin/pip" install -q -r bench/requirements.txt
if [ "$quick" -eq 0 ]; then
  "$venv/bin/pip" install -q -r bench/requirements-peer.txt
fi
"$venv/bin/pip" install -q . -C build-dir=build/bench-wheel

echo "== bench: building the C++ driver"
cmake -S bench -B build/bench-cpp -G Ninja -DCMAKE_BUILD_TYPE=Release >build/bench-cpp.log 2>&1 \
  || { cat build/bench-cpp.log; exit 1; }
cmake --build build/bench-cpp --target core_bench -j "$(nproc)" >>build/bench-cpp.log 2>&1 \
  || { cat build/bench-cpp.log; exit 1; }

exec "$venv/bin/python" bench/bench.py --core-bench build/bench-cpp/core_bench "$@"
