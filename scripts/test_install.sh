#!/usr/bin/env bash
# Tests korrin as a user gets it: the repaired wheel (made by
# scripts/build_wheel.sh) installed with pip into its own virtual environment
# (build/install-venv), away from the source tree.  The Python test suite runs
# against the installed package with Debian's RE2, ICU and Abseil libraries
# hidden from the dynamic loader (scripts/without_system_libs.sh), so a file
# missing from the wheel, or a library it does not carry, fails the run.
# Then the types: stubtest compares the installed stub package with the
# installed module, and mypy --strict types code that uses both.
#
#   scripts/test_install.sh [WHEEL]    default: the one korrin-*.whl in DIST_DIR
#
# The environment keeps its test dependencies between runs (it is made anew
# when requirements-dev.txt changes; a clean clone always starts fresh); korrin
# itself is reinstalled from the wheel on every run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dist_dir=$(realpath -m "${DIST_DIR:-dist}")
if (($#)); then
  wheel=$(realpath "$1")
else
  found=("$dist_dir"/korrin-*.whl)
  [[ -f ${found[0]} && ${#found[@]} -eq 1 ]] ||
    { echo "error: expected one korrin-*.whl in $dist_dir (make wheel builds it)" >&2; exit 1; }
  wheel=${found[0]}
fi
venv=$(realpath -m "${INSTALL_VENV:-build/install-venv}")
stamp=$venv/.requirements.stamp
if [[ ! -f $stamp ]] || ! cmp -s requirements-dev.txt "$stamp"; then
  .venv/bin/python -m venv --clear "$venv"
  "$venv/bin/pip" install -q --disable-pip-version-check -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi
"$venv/bin/pip" install -q --disable-pip-version-check --no-deps --force-reinstall "$wheel"

# From a directory outside the tree, so that only the installed copies import.
cd "$(mktemp -d)"
"$venv/bin/python" - "$root" <<'PY'
import sys
import sysconfig

import _korrin
import korrin

site = sysconfig.get_paths()["platlib"] + "/"
for module in (_korrin, korrin):
    assert module.__file__.startswith(site), module.__file__
print(f"installed: {korrin.__file__}, {_korrin.__file__}")
PY
"$root/scripts/without_system_libs.sh" \
  "$venv/bin/python" -m pytest -q -p no:cacheprovider --rootdir="$root" "$root/tests"

# The installed stub package against the installed module.
"$venv/bin/python" -m mypy.stubtest _korrin --allowlist "$root/scripts/stubtest_allowlist.txt"
# Both modules must resolve to their types: with --strict, an import mypy
# cannot type is an error.
cat >types_check.py <<'PY'
import _korrin
import korrin

corpus: _korrin.Corpus = korrin.Corpus.from_strings(["a b", "b c"])
num_docs: int = corpus.num_docs
estimator: korrin.LDA = korrin.LDA(2)
PY
"$venv/bin/python" -m mypy --strict --no-incremental types_check.py \
  "$root/examples/sklearn_pipeline.py"
