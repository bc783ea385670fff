#!/usr/bin/env bash
# Runs a command with the shared libraries of Debian's RE2, ICU and Abseil
# runtime packages made unreachable to the dynamic loader: in a private mount
# namespace, /dev/null is bind-mounted over every library file of those
# packages, so whichever way the loader reaches one (ld.so.cache, a soname
# symlink, a path) it opens an empty file and fails.  Nothing changes outside
# the namespace, and the mounts vanish with the command.
#
#   scripts/without_system_libs.sh COMMAND [ARG...]
#
# Before the command runs, every hidden file is checked to read as empty, so
# a hiding that did not take effect stops here instead of passing unseen.
# Needs root, or unprivileged user namespaces (the user is then mapped to root
# inside the namespace only).
set -euo pipefail
(($#)) || { echo "usage: $0 COMMAND [ARG...]" >&2; exit 2; }

# The runtime packages: libre2-<abi>, libicu<version>, libabsl<date> (not
# their -dev packages, whose .so links point at the same files).
mapfile -t packages < <(
  dpkg-query -W -f='${Package} ${db:Status-Status}\n' \
    'libre2-[0-9]*' 'libicu[0-9]*' 'libabsl[0-9]*' 2>/dev/null |
    awk '$2 == "installed" { print $1 }')
files=()
for pkg in "${packages[@]}"; do
  while IFS= read -r f; do
    [[ $f =~ \.so(\.[0-9.]+)?$ && -f $f && ! -L $f ]] && files+=("$f")
  done < <(dpkg -L "$pkg")
done
if ((${#files[@]} == 0)); then
  echo "error: found no library file of Debian's RE2, ICU or Abseil runtime packages to hide" >&2
  exit 1
fi
echo "hiding ${#files[@]} library files of: ${packages[*]}" >&2

if [[ $(id -u) -eq 0 ]]; then
  namespace=(unshare --mount --propagation private)
else
  namespace=(unshare --user --map-root-user --mount --propagation private)
fi
# Inside: $1 is the number of files, then the files, then the command.
exec "${namespace[@]}" -- bash -euo pipefail -c '
  n=$1; shift
  hidden=("${@:1:n}"); shift "$n"
  for f in "${hidden[@]}"; do mount --bind /dev/null "$f"; done
  for f in "${hidden[@]}"; do
    if [[ -s $f ]]; then echo "error: $f is still readable after hiding it" >&2; exit 1; fi
  done
  exec "$@"
' bash "${#files[@]}" "${files[@]}" "$@"
