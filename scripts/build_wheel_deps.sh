#!/usr/bin/env bash
# Builds the static RE2, Abseil and ICU that the release wheel links, from the
# Debian source packages pinned in scripts/wheel-deps.lock, with Zig's clang
# (the `ziglang` package from requirements-wheel.txt) for the target
# ZIG_TARGET (default x86_64-linux-gnu.2.17: glibc 2.17, the manylinux2014
# base), so that nothing in the wheel needs a newer glibc symbol.
#
# The result is cached outside the tree, under
#   ${XDG_CACHE_HOME:-~/.cache}/korrin/wheel-deps/<target>-<key>/
# where <key> hashes the lock file, this script, the ICU data list and Zig's
# version: a rerun with the same pins prints the prefix at once, a change of
# any of them builds anew (a cold build is tens of minutes on 2 cores, most
# of it ICU).  Downloads are kept in .../wheel-deps/downloads.
#
# The prefix holds include/, lib/*.a, lib/cmake (Abseil and RE2),
# tools/cc and tools/c++ (Zig's clang for the target) and toolchain.cmake,
# which the libraries' builds and scripts/build_wheel.sh hand to CMake.  The
# last line printed is the prefix.
#
# ICU's data: its case mapping and character property tables are compiled
# into libicuuc, so lower-casing (ucasemap) and u_charType /
# u_hasBinaryProperty need no data file.  The data library linked is ICU's
# prebuilt data package cut down to the items named in
# scripts/icu-data-keep.txt (scripts/icu_data_cut.py).
#
# Environment: ZIG_TARGET, KORRIN_DEBIAN_MIRROR (the archive's base URL; by
# default the one apt fetches Debian's packages from), JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
venv_bin=$root/.venv/bin
target=${ZIG_TARGET:-x86_64-linux-gnu.2.17}
jobs=${JOBS:-2}

zig=$("$venv_bin/python" -c 'import ziglang, os; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')
[[ -x $zig ]] || { echo "error: no zig in the ziglang package ($zig); pip install -r requirements-wheel.txt" >&2; exit 1; }
# The cache key: the pins, the kept ICU data, this script's commands (not
# its comments), Zig's version and the target.
key=$( { grep -v '^\s*#' scripts/build_wheel_deps.sh scripts/icu_data_cut.py; grep -v '^\s*#' scripts/wheel-deps.lock;
         grep -v '^\s*#' scripts/icu-data-keep.txt; "$zig" version; echo "$target"; } |
       sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/korrin/wheel-deps
prefix=$cache/$target-$key

# ---- the compilers (Zig's clang for the target) and the toolchain file,
# written on every run: they name Zig and the prefix by absolute path, and
# either may have moved since the libraries were built.
# Each file is replaced only when its text changes, so that its time stamp
# (which compiler caches such as ccache go by) stays put between runs.
put() {  # put FILE MODE: FILE gets standard input's text
  local tmp
  tmp=$(mktemp "$1.XXXXXX")
  cat >"$tmp"
  chmod "$2" "$tmp"
  if cmp -s "$tmp" "$1"; then rm -f "$tmp"; else mv -f "$tmp" "$1"; fi
}
write_tools() {
  mkdir -p "$prefix/tools"
  local tool
  for tool in cc c++; do
    printf '#!/bin/sh\nexec %q %s -target %q "$@"\n' "$zig" "$tool" "$target" |
      put "$prefix/tools/$tool" 755
  done
  for tool in ar ranlib; do
    printf '#!/bin/sh\nexec %q %s "$@"\n' "$zig" "$tool" | put "$prefix/tools/$tool" 755
  done
  # No fast-math and no FMA contraction (clang contracts a*b+c by default):
  # the engine's results must be the same bits as a GCC build's.
  put "$prefix/toolchain.cmake" 644 <<EOF
# Zig's clang for $target, with the libraries built by build_wheel_deps.sh.
set(CMAKE_C_COMPILER "$prefix/tools/cc")
set(CMAKE_CXX_COMPILER "$prefix/tools/c++")
set(CMAKE_AR "$prefix/tools/ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "$prefix/tools/ranlib" CACHE FILEPATH "")
set(CMAKE_C_FLAGS_INIT "-ffp-contract=off -fno-fast-math")
set(CMAKE_CXX_FLAGS_INIT "-ffp-contract=off -fno-fast-math")
# Only this prefix: never the system's copies of the libraries.
set(CMAKE_PREFIX_PATH "$prefix")
set(CMAKE_FIND_USE_CMAKE_SYSTEM_PATH OFF)
set(ICU_ROOT "$prefix")
set(ENV{PKG_CONFIG_LIBDIR} "$prefix/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
EOF
}
if [[ -f $prefix/.complete ]]; then
  write_tools
  echo "$prefix"
  exit 0
fi

started=$SECONDS
downloads=$cache/downloads
mkdir -p "$downloads"
work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
write_tools

# ---- fetch and check the pinned files
mirror=${KORRIN_DEBIAN_MIRROR:-}
if [[ -z $mirror ]]; then
  # The archive apt uses: the part of a package's URI before /pool/.
  uri=$(apt-get download --print-uris base-files 2>/dev/null | sed -n "s/^'\([^']*\)\/pool\/.*/\1/p" | head -1)
  mirror=$uri
fi
[[ -n $mirror ]] || { echo "error: no Debian archive known to apt; set KORRIN_DEBIAN_MIRROR" >&2; exit 1; }
declare -A file
while read -r name path sum; do
  [[ -z $name || $name == \#* ]] && continue
  local_file=$downloads/$(basename "$path")
  if [[ ! -f $local_file ]] || ! sha256sum --status -c <<<"$sum  $local_file"; then
    echo "fetching $(basename "$path")" >&2
    curl -sSfL --retry 3 -o "$local_file.part" "$mirror/pool/$path"
    if ! sha256sum --status -c <<<"$sum  $local_file.part"; then
      echo "error: $(basename "$path"): sha256 $(sha256sum "$local_file.part" | cut -d' ' -f1), expected $sum" >&2
      exit 1
    fi
    mv "$local_file.part" "$local_file"
  fi
  file[$name]=$local_file
done < scripts/wheel-deps.lock

# Unpacks an upstream tarball and Debian's packaging beside it, then applies
# Debian's patches in series order.  Prints the source directory.
unpack() {
  local name=$1 dir=$work/$1
  mkdir -p "$dir"
  tar xf "${file[$name-orig]}" -C "$dir" --strip-components=1
  tar xf "${file[$name-debian]}" -C "$dir"
  if [[ -f $dir/debian/patches/series ]]; then
    local patch
    while read -r patch _; do
      [[ -z $patch || $patch == \#* ]] && continue
      # Debian links every Abseil target with -latomic between
      # --push-state/--pop-state, which Zig's linker does not take; Zig's
      # compiler runtime has the atomics.  The patch touches no source.
      [[ $name == abseil && $patch == latomic.diff ]] && continue
      patch -s -d "$dir" -p1 <"$dir/debian/patches/$patch"
    done <"$dir/debian/patches/series"
  fi
  echo "$dir"
}

# The libraries: no fast-math, no FMA contraction, position-independent.
# Sections per function and datum, so that linking the module drops what it
# does not reach.
dep_flags="-O2 -ffp-contract=off -fno-fast-math -fPIC -ffunction-sections -fdata-sections"
cmake_common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix"
  -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_TOOLCHAIN_FILE="$prefix/toolchain.cmake"
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON -DBUILD_SHARED_LIBS=OFF -DCMAKE_CXX_STANDARD=20
  "-DCMAKE_C_FLAGS=$dep_flags" "-DCMAKE_CXX_FLAGS=$dep_flags" -DCMAKE_POLICY_VERSION_MINIMUM=3.5)
export PATH="$venv_bin:$PATH"  # CMake and Ninja from .venv

# Each library is installed into the prefix once; an interrupted build
# resumes with the first library not yet installed.
built() { [[ -f $prefix/.built-$1 ]]; }
log_or_fail() {  # runs a command with its output to $work/<name>.log
  local name=$1; shift
  "$@" >>"$work/$name.log" 2>&1 || { tail -50 "$work/$name.log" >&2; exit 1; }
}

# ---- Abseil
if ! built abseil; then
  step=$SECONDS
  src=$(unpack abseil)
  log_or_fail abseil cmake -S "$src" -B "$work/abseil-build" "${cmake_common[@]}" \
    -DABSL_PROPAGATE_CXX_STD=ON -DBUILD_TESTING=OFF
  log_or_fail abseil cmake --build "$work/abseil-build" -j "$jobs"
  log_or_fail abseil cmake --install "$work/abseil-build"
  touch "$prefix/.built-abseil"
  echo "abseil: $((SECONDS - step)) s" >&2
fi

# ---- RE2.  Debian's source package leaves out RE2's generated Unicode
# tables and regenerates them from the Unicode Character Database; so do we,
# from the same version.
if ! built re2; then
  step=$SECONDS
  src=$(unpack re2)
  mkdir -p "$work/unicode-data"
  (cd "$work/unicode-data" && ar x "${file[unicode-data]}" && tar xf data.tar.*)
  ucd=$work/unicode-data/usr/share/unicode
  sed -i -e "s|^_UNICODE_DIR = .*|_UNICODE_DIR = \"$ucd\"|" \
    -e 's/^from six.moves import urllib$/import urllib.request/' "$src/re2/unicode.py"
  (cd "$src/re2" &&
    python3 make_unicode_casefold.py >unicode_casefold.cc &&
    python3 make_unicode_groups.py >unicode_groups.cc &&
    perl make_perl_groups.pl >perl_groups.cc)
  log_or_fail re2 cmake -S "$src" -B "$work/re2-build" "${cmake_common[@]}" -DRE2_BUILD_TESTING=OFF
  log_or_fail re2 cmake --build "$work/re2-build" -j "$jobs"
  log_or_fail re2 cmake --install "$work/re2-build"
  touch "$prefix/.built-re2"
  echo "re2: $((SECONDS - step)) s" >&2
fi

# ---- ICU: only its common library (libicuuc.a) is built.  The data library
# is ICU's prebuilt data package cut to the items kept (icu_data_cut.py),
# embedded as the read-only symbol icudt<major>_dat that ICU's static data
# packaging links against.
if ! built icu; then
  step=$SECONDS
  src=$(unpack icu)
  mkdir -p "$work/icu-build"
  (cd "$work/icu-build" &&
    log_or_fail icu env CC="$prefix/tools/cc" CXX="$prefix/tools/c++" AR="$prefix/tools/ar" \
      RANLIB="$prefix/tools/ranlib" CFLAGS="$dep_flags" CXXFLAGS="$dep_flags -std=c++17" \
      "$src/source/configure" --prefix="$prefix" --libdir="$prefix/lib" \
      --enable-static --disable-shared --with-data-packaging=static --disable-dyload \
      --disable-tools --disable-tests --disable-samples --disable-extras --disable-layoutex \
      --disable-icuio --disable-icu-config)
  mkdir -p "$work/icu-build/lib"  # made by the top-level make, which is not run
  log_or_fail icu make -C "$work/icu-build/common" -j "$jobs"
  log_or_fail icu make -C "$work/icu-build/common" install
  dat=$(ls "$src"/source/data/in/icudt*l.dat)
  entry=$(basename "$dat" l.dat)_dat
  python3 scripts/icu_data_cut.py "$dat" scripts/icu-data-keep.txt "$work/icudata.dat"
  printf '%s\n' '.section .rodata' ".globl $entry" ".type $entry, @object" '.balign 16' \
    "$entry:" ".incbin \"$work/icudata.dat\"" ".size $entry, . - $entry" \
    '.section .note.GNU-stack, "", @progbits' >"$work/icudata.s"
  "$prefix/tools/cc" -c "$work/icudata.s" -o "$work/icudata.o"
  rm -f "$prefix/lib/libicudata.a"
  "$prefix/tools/ar" rcs "$prefix/lib/libicudata.a" "$work/icudata.o"
  touch "$prefix/.built-icu"
  echo "icu: $((SECONDS - step)) s" >&2
fi

touch "$prefix/.complete"
echo "built the wheel's libraries for $target in $((SECONDS - started)) s" >&2
echo "$prefix"
