#!/usr/bin/env bash
# Checks that a repaired wheel needs nothing outside it but the manylinux base:
#
#  1. `auditwheel show` finds it consistent with the manylinux tag in its name
#     and requiring no external shared library;
#  2. a fresh virtual environment with only pip installs it (numpy and scipy,
#     its dependencies, come from the package index);
#  3. `ldd` on every shared object of the installed wheel: each library
#     resolves inside the wheel's korrin.libs/ or is one of the base libraries
#     that the tag's manylinux policy allows (the list auditwheel ships);
#  4. with Debian's RE2, ICU and Abseil libraries hidden from the dynamic
#     loader (scripts/without_system_libs.sh), `korrin` and `_korrin` import
#     and tokenise, lower-case, train and infer, with RE2, ICU and Abseil
#     mapped from the wheel's korrin.libs/.
#
#   scripts/check_wheel.sh [WHEEL]     default: the one korrin-*.whl in DIST_DIR
#
# Environment: DIST_DIR (default dist), CHECK_VENV (the fresh environment,
# made anew on each run; default build/wheel-check-venv).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dist_dir=$(realpath -m "${DIST_DIR:-dist}")
venv=$(realpath -m "${CHECK_VENV:-build/wheel-check-venv}")
if (($#)); then
  wheel=$(realpath "$1")
else
  found=("$dist_dir"/korrin-*.whl)
  [[ -f ${found[0]} && ${#found[@]} -eq 1 ]] ||
    { echo "error: expected one korrin-*.whl in $dist_dir (make wheel builds it)" >&2; exit 1; }
  wheel=${found[0]}
fi
echo "== $(basename "$wheel"): $(stat -c %s "$wheel") bytes"

# 1. auditwheel's verdict on the wheel as it is.
show=$(.venv/bin/auditwheel show "$wheel")
echo "$show"
flat=$(tr -s ' \n' ' ' <<<"$show")  # auditwheel wraps its sentences
tag=$(sed -n 's/.*consistent with the following platform tag: "\([^"]*\)".*/\1/p' <<<"$flat")
if [[ -z $tag || $tag != manylinux_* || $(basename "$wheel") != *"$tag"* ]]; then
  echo "error: auditwheel finds the wheel consistent with '${tag:-no tag}', not the manylinux tag in its name" >&2
  exit 1
fi
if grep -q 'external shared libraries are required' <<<"$flat"; then
  echo "error: the wheel still requires external shared libraries" >&2
  exit 1
fi

# 2. A fresh environment with only pip, then the wheel.
.venv/bin/python -m venv --clear "$venv"
"$venv/bin/pip" install -q --disable-pip-version-check "$wheel"

# The base libraries the tag's policy allows, from auditwheel's own policy file.
base_libs=$(.venv/bin/python - "${tag%_x86_64}" <<'PY'
import importlib.resources
import json
import sys

name = sys.argv[1]
policies = json.loads(
    importlib.resources.files("auditwheel.policy").joinpath("manylinux-policy.json").read_text())
for policy in policies:
    if policy["name"] == name or name in policy.get("aliases", []):
        print(" ".join(policy["lib_whitelist"]))
        break
else:
    sys.exit(f"error: auditwheel has no policy named {name}")
PY
)

# 3 and 4, from a directory outside the tree so that only the installed copies import.
cd "$(mktemp -d)"
"$venv/bin/python" - "$root" "$base_libs" <<'PY'
import os
import pathlib
import re
import subprocess
import sys
import sysconfig

root, base = sys.argv[1], set(sys.argv[2].split())
site = pathlib.Path(sysconfig.get_paths()["platlib"])
libs = site / "korrin.libs"
objects = sorted(site.glob("_korrin*.so")) + sorted(libs.glob("*.so*"))
assert len(objects) > 1 and objects[0].name.startswith("_korrin"), objects
print(f"== ldd: {len(objects) - 1} libraries in korrin.libs, base allowed: {' '.join(sorted(base))}")
bad = []
for obj in objects:
    out = subprocess.run(["ldd", str(obj)], check=True, capture_output=True, text=True).stdout
    inside, outside = [], []
    for line in out.splitlines():
        m = re.match(r"\s*(\S+) => (.*?)(?: \(0x[0-9a-f]+\))?$", line)
        if not m:
            continue  # the vDSO and the loader itself: no file to resolve
        name, path = m.groups()
        if path.startswith(str(libs) + "/"):
            inside.append(name)
        elif name in base:
            outside.append(name)
        else:
            bad.append(f"{obj.name}: {name} => {path}")
    print(f"{obj.name}: korrin.libs: {' '.join(inside) or '-'}; base: {' '.join(outside) or '-'}")
if bad:
    sys.exit("error: libraries resolved outside the wheel and the base:\n  " + "\n  ".join(bad))
PY

echo "== import with Debian's RE2, ICU and Abseil hidden"
"$root/scripts/without_system_libs.sh" "$venv/bin/python" - <<'PY'
import pathlib
import sys
import sysconfig

import _korrin
import korrin

site = sysconfig.get_paths()["platlib"]
for module in (_korrin, korrin):
    assert module.__file__.startswith(site + "/"), module.__file__

# RE2 tokenises, ICU lower-cases with its bundled data (final sigma), and the
# engine trains and infers.
corpus = korrin.Corpus.from_strings(["ΟΔΥΣΣΕΥΣ sailed home", "Ölçü ÖLÇÜ straße", "home sailed"])
assert "οδυσσευς" in corpus.vocabulary and "ölçü" in corpus.vocabulary, corpus.vocabulary
model = korrin.train(corpus, num_topics=2, iterations=20, seed=1)
rows = model.infer_strings(["sailed home"], n_iter=10, seed=1)
assert abs(sum(rows[0]) - 1.0) < 1e-12, rows

# The libraries the Debian copies were hidden from are mapped from the wheel.
mapped = {line.split()[-1] for line in pathlib.Path("/proc/self/maps").read_text().splitlines()
          if ".so" in line.split()[-1]}
libs = site + "/korrin.libs/"
from_wheel = sorted(p[len(libs):] for p in mapped if p.startswith(libs))
for stem in ("libre2", "libicuuc", "libicudata", "libabsl_"):
    assert any(name.startswith(stem) for name in from_wheel), (stem, from_wheel)
print(f"imported korrin {korrin.__version__}; libraries mapped from korrin.libs:")
print("  " + " ".join(from_wheel))
PY
