#!/usr/bin/env bash
# Checks that a release wheel needs nothing outside it but the manylinux2014
# base (glibc 2.17):
#
#  1. `auditwheel show` finds it consistent with the manylinux tag in its name,
#     that tag is the one expected (EXPECT_TAG), it requires no external
#     shared library, and it is at most WHEEL_MAX_BYTES;
#  2. every symbol version that a shared object in it needs (read from the ELF
#     files themselves) is one the tag's policy allows: no GLIBC_ newer than
#     the tag's glibc, no libstdc++ or libgcc_s version beyond it;
#  3. a fresh virtual environment with only pip installs it (numpy and scipy,
#     its dependencies, come from the package index);
#  4. `ldd` on every shared object of the installed wheel: each library is
#     one of the base libraries that the tag's policy allows (the list
#     auditwheel ships): RE2, ICU, Abseil and the C++ library are linked in;
#  5. with Debian's RE2, ICU and Abseil libraries hidden from the dynamic
#     loader (scripts/without_system_libs.sh), `korrin` and `_korrin` import
#     and tokenise, lower-case, train and infer, and no RE2, ICU or Abseil
#     library is mapped into the process from anywhere.
#
#   scripts/check_wheel.sh [WHEEL]     default: the one korrin-*.whl in DIST_DIR
#
# Environment: DIST_DIR (default dist), CHECK_VENV (the fresh environment,
# made anew on each run; default build/wheel-check-venv), EXPECT_TAG (default
# manylinux_2_17_x86_64), WHEEL_MAX_BYTES (default 3000000).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dist_dir=$(realpath -m "${DIST_DIR:-dist}")
venv=$(realpath -m "${CHECK_VENV:-build/wheel-check-venv}")
expect_tag=${EXPECT_TAG:-manylinux_2_17_x86_64}
max_bytes=${WHEEL_MAX_BYTES:-3000000}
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
if [[ $tag != "$expect_tag" ]]; then
  echo "error: the wheel is $tag, not $expect_tag: something in it needs a newer base" >&2
  exit 1
fi
size=$(stat -c %s "$wheel")
if ((size > max_bytes)); then
  echo "error: the wheel is $size bytes, more than $max_bytes" >&2
  exit 1
fi

# 2. The symbol versions each shared object needs, against the tag's policy.
.venv/bin/python - "$wheel" "${tag%_x86_64}" <<'PY'
import importlib.resources
import io
import json
import sys
import zipfile

from elftools.elf.elffile import ELFFile
from elftools.elf.gnuversions import GNUVerNeedSection

wheel, name = sys.argv[1:]
policies = json.loads(
    importlib.resources.files("auditwheel.policy").joinpath("manylinux-policy.json").read_text())
policy = next(p for p in policies if p["name"] == name or name in p.get("aliases", []))
allowed = policy["symbol_versions"]["x86_64"]

def key(version):
    return tuple(int(part) for part in version.split("."))

bad, seen = [], 0
with zipfile.ZipFile(wheel) as archive:
    for member in archive.namelist():
        data = archive.read(member)
        if not data.startswith(b"\x7fELF"):
            continue
        seen += 1
        elf = ELFFile(io.BytesIO(data))
        needs = {}
        for section in elf.iter_sections():
            if isinstance(section, GNUVerNeedSection):
                for verneed, auxiliaries in section.iter_versions():
                    for aux in auxiliaries:
                        needs.setdefault(verneed.name, set()).add(aux.name)
        newest = {}
        for library, versions in sorted(needs.items()):
            for full in sorted(versions):
                family, _, version = full.partition("_")
                if family not in allowed or version not in allowed[family]:
                    bad.append(f"{member}: {library} {full}")
                elif family not in newest or key(version) > key(newest[family]):
                    newest[family] = version
        needed = [tag.needed for tag in elf.get_section_by_name(".dynamic").iter_tags()
                  if tag.entry.d_tag == "DT_NEEDED"]
        print(f"{member}: needs {' '.join(needed)}; newest symbol versions: "
              + (", ".join(f"{f}_{v}" for f, v in sorted(newest.items())) or "none"))
if seen == 0:
    sys.exit("error: no shared object in the wheel")
if bad:
    sys.exit(f"error: symbol versions outside the {name} policy:\n  " + "\n  ".join(bad))
PY

# 3. A fresh environment with only pip, then the wheel.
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

# 4 and 5, from a directory outside the tree so that only the installed copies import.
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
assert objects and objects[0].name.startswith("_korrin"), objects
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

# RE2 tokenises, ICU lower-cases (final sigma, dotted I), and the
# engine trains and infers.
corpus = korrin.Corpus.from_strings(["ΟΔΥΣΣΕΥΣ sailed home", "Ölçü ÖLÇÜ straße", "home sailed"])
assert "οδυσσευς" in corpus.vocabulary and "ölçü" in corpus.vocabulary, corpus.vocabulary
model = korrin.train(corpus, num_topics=2, iterations=20, seed=1)
rows = model.infer_strings(["sailed home"], n_iter=10, seed=1)
assert abs(sum(rows[0]) - 1.0) < 1e-12, rows

# RE2, ICU and Abseil are inside _korrin: no file of theirs is mapped, from
# the system or from the wheel.
mapped = sorted({line.split()[-1] for line in pathlib.Path("/proc/self/maps").read_text().splitlines()
                 if ".so" in line.split()[-1]})
names = [p.rsplit("/", 1)[-1] for p in mapped]
for stem in ("libre2", "libicu", "libabsl_"):
    assert not any(name.startswith(stem) for name in names), (stem, mapped)
print(f"imported korrin {korrin.__version__}: {len(names)} shared objects mapped,"
      " no RE2, ICU or Abseil among them")
PY
