#!/usr/bin/env bash
# Installs korrin from this source tree with pip, as a user does, into its own
# virtual environment (build/install-venv), and tests the installed package
# away from the source tree: it imports, the Python test suite passes against
# it, and mypy --strict finds the types of both korrin and _korrin.
#
# The environment is made once; each run reinstalls korrin itself.  The build
# directory of the wheel is kept (build/wheel), so a rerun rebuilds only what
# changed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
venv=$root/build/install-venv
if [[ ! -x $venv/bin/pip ]]; then
  .venv/bin/python -m venv --clear "$venv"
fi
stamp=$venv/.requirements.stamp
if [[ ! -f $stamp ]] || ! cmp -s requirements-dev.txt "$stamp"; then
  "$venv/bin/pip" install -q --disable-pip-version-check -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi
PATH="$venv/bin:$PATH" "$venv/bin/pip" install -q --disable-pip-version-check \
  --no-build-isolation --no-deps --force-reinstall \
  --config-settings=build-dir="$root/build/wheel" "$root"

# From a directory outside the tree, so that only the installed copies import.
cd "$(mktemp -d)"
"$venv/bin/python" - "$root" <<'PY'
import sys
import _korrin, korrin
root = sys.argv[1]
for module in (_korrin, korrin):
    assert not module.__file__.startswith(root + "/python"), module.__file__
    assert not module.__file__.startswith(root + "/build/release"), module.__file__
print(f"installed: korrin {korrin.__version__} at {korrin.__file__}")
PY
"$venv/bin/python" -m pytest -q -p no:cacheprovider --rootdir="$root" "$root/tests"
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
