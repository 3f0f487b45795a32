#!/usr/bin/env bash
# The Debian packages of debian-packages.txt that NEED (build, study, test, ...; all: every one)
# needs and this machine lacks: as root with apt-get, installs them; otherwise prints the one
# command that would and fails. Without dpkg (not Debian) it names them and goes on.
#
# Usage: tools/checks/packages.sh NEED...   Exit status 0 when nothing is missing or all installed.
set -euo pipefail
list=$(cd "$(dirname "$0")/../.." && pwd)/debian-packages.txt
[ $# -gt 0 ] || { echo "usage: packages.sh NEED... (build, study, test, ..., or all)" >&2; exit 2; }

# The first column of every line whose other columns name one of the needs.
wanted=$(awk -v needs=" $* " '
    /^#/ || NF == 0 { next }
    { for (i = 2; i <= NF; ++i) if (needs ~ " all " || index(needs, " " $i " ")) { print $1; next } }
' "$list")
[ -n "$wanted" ] || { echo "packages: no package in $list is needed for: $*" >&2; exit 2; }

if ! command -v dpkg-query >/dev/null; then
    echo "packages: not a Debian system; $(sed 's/ /, /g' <<<"$*") need the equivalents of:" $wanted >&2
    exit 0
fi
# Every wanted package dpkg lists as installed; the rest are missing.
installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' $wanted 2>/dev/null |
    awk '$2 == "installed" { print $1 }') || true
missing=$(comm -23 <(tr ' ' '\n' <<<"$wanted" | sort -u) <(sort -u <<<"$installed") | tr '\n' ' ')
missing=${missing% }
[ -n "$missing" ] || exit 0

needs=$(sed 's/ /, /g' <<<"$*")
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "packages: installing the Debian packages missing for $needs: $missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q && apt-get install -y -q --no-install-recommends $missing
else
    echo "packages: Debian packages missing for $needs; install them with:" >&2
    echo "  sudo apt-get install --no-install-recommends $missing" >&2
    exit 1
fi
