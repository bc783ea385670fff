#!/usr/bin/env bash
# korrin against peer topic-model libraries: installs what the comparison needs,
# idempotently, then runs it.  Called by `make bench-peers` after the module is built.
#
#   bench/peers/run.sh [--small] [bench.py options]
#
# Environment: KORRIN_BUILD_DIR (where _korrin is built, default build/release),
# BENCH_VENV (default build/bench-venv), BENCH_PYTHON (interpreter for the venv,
# default .venv/bin/python, the one the module was built for).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD_DIR=${KORRIN_BUILD_DIR:-build/release}
VENV=${BENCH_VENV:-build/bench-venv}
PYTHON=${BENCH_PYTHON:-.venv/bin/python}

# Debian corpora: the King James Bible (text and its reader, `bible`) and the kernel
# documentation.
scripts/apt_install.sh bible-kjv bible-kjv-text linux-doc-6.1

# The peers live in their own virtual environment, apart from the development one.
if [[ ! -x $VENV/bin/python ]]; then
  "$PYTHON" -m venv "$VENV"
fi
stamp=$VENV/.requirements.stamp
if [[ ! -f $stamp ]] || ! cmp -s bench/peers/requirements.txt "$stamp"; then
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check -r bench/peers/requirements.txt
  cp bench/peers/requirements.txt "$stamp"
fi

# One thread for BLAS and OpenMP: every figure is single-threaded unless it says otherwise.
# The OpenBLAS core-type overrides, where the machine sets them, would slow numpy down.
exec env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \
  OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 MKL_NUM_THREADS=1 \
  PYTHONPATH="$(realpath "$BUILD_DIR")" PYTHONUNBUFFERED=1 \
  "$VENV/bin/python" bench/peers/bench.py "$@"
