#!/usr/bin/env bash
# Runs the release wheel's extension module under an older distribution's own
# dynamic loader and glibc: a Debian 11 (bullseye, glibc 2.31) root made with
# debootstrap from Debian's archive, kept between runs under
#   ${XDG_CACHE_HOME:-~/.cache}/korrin/old-root/bullseye/
# (made once, a few minutes; `rm -r` it to make it anew).  In the root, with
# nothing of this machine's visible:
#
#  `ldd -r` on _korrin (every relocation resolved now, as the root's loader
#  would at import): every library it needs is found in the root, no symbol
#  version is missing from the root's glibc, and the only undefined symbols
#  are the Python C API's, which the interpreter provides.
#
# The module itself cannot be imported there: it needs CPython 3.11 or newer
# (its stable-ABI calls include 3.10's and 3.11's), Debian 11 has 3.9, and
# the 3.11 builds at hand need glibc 2.34 or newer.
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

# The root's loader resolves everything but Python's own symbols.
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

rm -rf "$check"
