#!/usr/bin/env bash
# Installs what building and testing korrin needs, idempotently: the Debian
# packages that are missing (compiler, make, Python's venv and development
# files, the libraries the core links), then a virtual environment in .venv
# with the packages of requirements-dev.txt (CMake, Ninja, pytest, ...).
# Fast when everything is already there: one dpkg-query and one file compare.
#
# Usage: scripts/bootstrap.sh [test|demo].  "demo" installs only what building
# the extension module and running the demo need: no GoogleTest or browser,
# and requirements-demo.txt (a subset of requirements-dev.txt) instead.
#
# Environment: PYTHON (interpreter for .venv, default python3; CPython >= 3.11),
# KORRIN_EXTRA_APT (more Debian packages, space-separated, e.g. for the
# benchmarks or the fuzzers).
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  g++ make pkg-config                      # the compiler; make for the Makefile
  python3-venv python3-dev                 # `python3 -m venv`; Python.h and the
                                           # libpython files CMake looks for
  libre2-dev libicu-dev libabsl-dev        # the core
)
SET=${1:-test}
case $SET in
  test) APT_PACKAGES+=(
          libgtest-dev                     # the C++ tests
          chromium                         # headless, for the topic report's browser test
        ) ;;
  demo) ;;
  *) echo "usage: scripts/bootstrap.sh [test|demo]" >&2; exit 2 ;;
esac
if [[ -n "${KORRIN_EXTRA_APT:-}" ]]; then
  read -r -a extra <<<"$KORRIN_EXTRA_APT"
  APT_PACKAGES+=("${extra[@]}")
fi

scripts/apt_install.sh "${APT_PACKAGES[@]}"

# A venv without pip is what a failed `python3 -m venv` leaves: made again.
if [[ ! -x .venv/bin/python || ! -x .venv/bin/pip ]]; then
  PYTHON=${PYTHON:-python3}
  if ! "$PYTHON" -c 'import sys; sys.exit(sys.version_info < (3, 11))' 2>/dev/null; then
    echo "error: korrin needs CPython 3.11 or newer; '$PYTHON' is" \
         "$("$PYTHON" --version 2>&1 || echo missing). Set PYTHON=/path/to/python3.11." >&2
    exit 1
  fi
  "$PYTHON" -m venv --clear .venv
fi
# The full set covers the demo's: once it is in, the demo has nothing to add.
stamp=.venv/.requirements-dev.stamp
if [[ -f $stamp ]] && cmp -s requirements-dev.txt "$stamp"; then
  exit 0
fi
requirements=requirements-dev.txt
if [[ $SET == demo ]]; then
  requirements=requirements-demo.txt
  stamp=.venv/.requirements-demo.stamp
fi
if [[ ! -f $stamp ]] || ! cmp -s "$requirements" "$stamp"; then
  .venv/bin/python -m pip install -q --disable-pip-version-check -r "$requirements"
  cp "$requirements" "$stamp"
fi
