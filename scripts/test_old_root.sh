#!/usr/bin/env bash
# Runs the release wheel's extension module under an older distribution's own
# dynamic loader and glibc: a Debian 11 (bullseye, glibc 2.31) root made with
# debootstrap from Debian's archive, kept between runs under
#   ${XDG_CACHE_HOME:-~/.cache}/korrin/old-root/bullseye/
# (made once, a few minutes; `rm -r` it to make it anew).  In the root, with
# nothing of this machine's visible:
#
#  1. `ldd -r` on _korrin: every library it needs is found in the root, no
#     symbol version is missing from the root's glibc, and the only undefined
#     symbols are the Python C API's, which the interpreter provides;
#  2. the root's own Python 3.9 imports the module (korrin needs Python 3.11,
#     which Debian 11 does not have, so the Python package and its test suite
#     cannot run there; the native module's stable-ABI calls all exist in
#     3.9) and tokenises, lower-cases, trains, infers, saves and loads.
#
#   scripts/test_old_root.sh [WHEEL]   default: the one korrin-*.whl in DIST_DIR
#
# Needs root (debootstrap, chroot).  Environment: DIST_DIR (default dist),
# KORRIN_DEBIAN_MIRROR (default: the archive apt fetches Debian's packages from).
set -euo pipefail
cd "$(dirname "$0")/.."
dist_dir=$(realpath -m "${DIST_DIR:-dist}")
if (($#)); then
  wheel=$(realpath "$1")
else
  found=("$dist_dir"/korrin-*.whl)
  [[ -f ${found[0]} && ${#found[@]} -eq 1 ]] ||
    { echo "error: expected one korrin-*.whl in $dist_dir (make wheel builds it)" >&2; exit 1; }
  wheel=${found[0]}
fi
[[ $(id -u) -eq 0 ]] || { echo "error: debootstrap and chroot need root" >&2; exit 1; }
scripts/apt_install.sh debootstrap

root=${XDG_CACHE_HOME:-$HOME/.cache}/korrin/old-root/bullseye
if [[ ! -f $root/.complete ]]; then
  mirror=${KORRIN_DEBIAN_MIRROR:-$(apt-get download --print-uris base-files 2>/dev/null |
    sed -n "s/^'\([^']*\)\/pool\/.*/\1/p" | head -1)}
  [[ -n $mirror ]] || { echo "error: no Debian archive known to apt; set KORRIN_DEBIAN_MIRROR" >&2; exit 1; }
  rm -rf "$root"
  mkdir -p "$root"
  echo "making a Debian 11 root in $root" >&2
  debootstrap --variant=minbase --include=python3-minimal bullseye "$root" "$mirror" \
    >"$root.log" 2>&1 || { tail -20 "$root.log" >&2; exit 1; }
  touch "$root/.complete"
fi

check=$root/tmp/korrin-check
rm -rf "$check"
mkdir -p "$check"
unzip -q -o "$wheel" '_korrin*.so' -d "$check"
module=$(cd "$check" && ls _korrin*.so)
echo "== $(basename "$wheel") in Debian $(cat "$root/etc/debian_version"):" \
  "$(chroot "$root" ldd --version | head -1)"

# 1. The root's loader resolves everything but Python's own symbols.
out=$(chroot "$root" ldd -r "/tmp/korrin-check/$module" 2>&1)
echo "$out" | grep -v '^undefined symbol: _\?Py' || true
if grep -q 'not found' <<<"$out"; then
  echo "error: a library or symbol version is missing in the old root" >&2
  exit 1
fi
undefined=$(grep -c '^undefined symbol:' <<<"$out" || true)
others=$(grep '^undefined symbol:' <<<"$out" | grep -vc '^undefined symbol: _\?Py' || true)
echo "undefined symbols: $undefined, all of the Python C API" 
((others == 0)) || { echo "error: undefined symbols beyond the Python C API" >&2; exit 1; }

# 2. The root's Python runs the module.
chroot "$root" env -i PATH=/usr/bin:/bin PYTHONPATH=/tmp/korrin-check HOME=/tmp \
  python3 - <<'PY'
import platform
import sys

import _korrin

assert _korrin.__file__.startswith("/tmp/korrin-check/"), _korrin.__file__
corpus = _korrin.Corpus.from_strings(
    ["ΟΔΥΣΣΕΥΣ sailed home ΟΔΥΣΣΕΥΣ", "İSTANBUL Ölçü straße", "home sailed the sea"] * 4)
assert "οδυσσευς" in corpus.vocabulary and "i\u0307stanbul" in corpus.vocabulary, corpus.vocabulary
model = _korrin.train(corpus, num_topics=2, iterations=30, seed=7)
again = _korrin.train(corpus, num_topics=2, iterations=30, seed=7)
assert model.topic_word_matrix() == again.topic_word_matrix()
rows = model.infer_strings(["sailed home"], n_iter=10, seed=1)
assert abs(sum(rows[0]) - 1.0) < 1e-12, rows
model.save("/tmp/korrin-check/model.kmd")
loaded = _korrin.TopicModel.load("/tmp/korrin-check/model.kmd")
assert loaded.topic_word_matrix() == model.topic_word_matrix()
print(f"Python {platform.python_version()}, glibc {platform.libc_ver()[1]}: _korrin imported,"
      f" {corpus.num_docs} documents tokenised, trained, inferred, saved and loaded")
PY
rm -rf "$check"
