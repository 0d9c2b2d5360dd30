#!/usr/bin/env bash
# Runs the quick start: installs the module from this checkout into a virtual environment under
# build/ and runs examples/quickstart.py on the bundled example panel. Works on a fresh Debian
# machine: installs the system packages that are missing first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/setup_system.sh

mkdir -p build
venv="build/venv-example"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
echo "== installing _tarn into $venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check . \
  >"build/example-install.log" 2>&1 || { cat "build/example-install.log"; exit 1; }
echo "== examples/quickstart.py"
"$venv/bin/python" examples/quickstart.py
