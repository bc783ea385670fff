#!/usr/bin/env bash
# Builds korrin's source distribution and checks that it builds and installs
# as a user would install it: `pip install korrin-<version>.tar.gz` into a
# fresh virtual environment (scikit-build-core, and CMake or Ninja when the
# machine's are missing or too old, come from the package index in pip's
# isolated build environment), with only the system packages the README names;
# then the installed package imports and trains from a directory outside the
# tree.
#
# Environment: DIST_DIR (default dist), SDIST_VENV (the fresh environment, made
# anew on each run; default build/sdist-check-venv).
set -euo pipefail
cd "$(dirname "$0")/.."
dist_dir=$(realpath -m "${DIST_DIR:-dist}")
venv=$(realpath -m "${SDIST_VENV:-build/sdist-check-venv}")

stamp=.venv/.requirements-wheel.stamp
if [[ ! -f $stamp ]] || ! cmp -s requirements-wheel.txt "$stamp"; then
  .venv/bin/pip install -q --disable-pip-version-check -r requirements-wheel.txt
  cp requirements-wheel.txt "$stamp"
fi

mkdir -p "$dist_dir"
rm -f "$dist_dir"/korrin-*.tar.gz
.venv/bin/python -m build --sdist --no-isolation --outdir "$dist_dir" . >/dev/null
sdist=("$dist_dir"/korrin-*.tar.gz)
((${#sdist[@]} == 1)) || { echo "error: expected one source distribution, found: ${sdist[*]}" >&2; exit 1; }
echo "$(basename "${sdist[0]}"): $(stat -c %s "${sdist[0]}") bytes, $(tar -tzf "${sdist[0]}" | wc -l) entries"

started=$SECONDS
.venv/bin/python -m venv --clear "$venv"
"$venv/bin/pip" install -q --disable-pip-version-check "${sdist[0]}"
echo "built and installed from the source distribution in $((SECONDS - started)) s"
cd "$(mktemp -d)"
"$venv/bin/python" - <<'PY'
import sysconfig

import _korrin
import korrin

site = sysconfig.get_paths()["platlib"] + "/"
for module in (_korrin, korrin):
    assert module.__file__.startswith(site), module.__file__
corpus = korrin.Corpus.from_strings(["cats and dogs", "stocks and bonds", "dogs chase cats"])
model = korrin.train(corpus, num_topics=2, iterations=10, seed=1)
assert model.num_docs == 3
print(f"installed from source: korrin {korrin.__version__} at {korrin.__file__}")
PY
