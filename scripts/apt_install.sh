#!/usr/bin/env bash
# Installs the named Debian packages that are not installed yet; does nothing,
# quickly (one dpkg-query, no network), when all of them are.
#
#   scripts/apt_install.sh PACKAGE...
set -euo pipefail
(($#)) || exit 0

# One query for all names; a name dpkg has never heard of prints nothing here
# (and an error we discard), so it counts as missing.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "$@" 2>/dev/null || true)
missing=()
for pkg in "$@"; do
  grep -qx "${pkg%%:*} installed" <<<"$installed" || missing+=("$pkg")
done
((${#missing[@]})) || exit 0

echo "installing Debian packages: ${missing[*]}" >&2
if [[ $(id -u) -eq 0 ]]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "error: these Debian packages are missing and installing them needs root:" >&2
  echo "  apt-get install ${missing[*]}" >&2
  exit 1
fi
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
