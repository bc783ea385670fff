#!/usr/bin/env bash
# Installs what building and testing korrin needs, idempotently: Debian
# packages that are missing, then a virtual environment in .venv with the
# packages of requirements-dev.txt.  Fast when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(pkg-config libre2-dev libicu-dev libabsl-dev libgtest-dev libbenchmark-dev)
if [[ -n "${KORRIN_EXTRA_APT:-}" ]]; then
  read -r -a extra <<<"$KORRIN_EXTRA_APT"
  APT_PACKAGES+=("${extra[@]}")
fi

scripts/apt_install.sh "${APT_PACKAGES[@]}"

PYTHON=${PYTHON:-python3}
if [[ ! -x .venv/bin/python ]]; then
  "$PYTHON" -m venv .venv
fi
stamp=.venv/.requirements-dev.stamp
if [[ ! -f $stamp ]] || ! cmp -s requirements-dev.txt "$stamp"; then
  .venv/bin/python -m pip install -q --disable-pip-version-check -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi
