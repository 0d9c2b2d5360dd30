# Sourced by the scripts: installs the system packages the build and the tests need, only when
# one is missing (apt-get update runs once, and only then).
tarn_missing=()
dpkg -s libeigen3-dev >/dev/null 2>&1 || tarn_missing+=(libeigen3-dev)
dpkg -s libgtest-dev >/dev/null 2>&1 || tarn_missing+=(libgtest-dev)
dpkg -s plink1.9 >/dev/null 2>&1 || tarn_missing+=(plink1.9)
command -v ninja >/dev/null 2>&1 || tarn_missing+=(ninja-build)
command -v cmake >/dev/null 2>&1 || tarn_missing+=(cmake)
command -v g++ >/dev/null 2>&1 || tarn_missing+=(g++)
command -v python3 >/dev/null 2>&1 || tarn_missing+=(python3)
# A Debian python3 needs these two for `python3 -m venv` and for building the module.
if command -v python3 >/dev/null 2>&1; then
  python3 -c 'import ensurepip, venv' >/dev/null 2>&1 || tarn_missing+=(python3-venv)
  python3 -c 'import os, sysconfig, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))' \
    >/dev/null 2>&1 || tarn_missing+=(python3-dev)
fi
if [ "${#tarn_missing[@]}" -gt 0 ]; then
  echo "== installing system packages: ${tarn_missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${tarn_missing[@]}" >/dev/null
fi
unset tarn_missing
