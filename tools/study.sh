#!/usr/bin/env bash
# The study with its defaults: settle, margin and map, their tables, and their plots.
# Usage: tools/study.sh <pend_study> <output folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
study=${1:?usage: study.sh <pend_study> <output folder>}
out=${2:?usage: study.sh <pend_study> <output folder>}
if ! command -v gnuplot >/dev/null; then
    echo "study: gnuplot not found; install it (Debian: apt-get install gnuplot-nox)" >&2
    exit 1
fi
mkdir -p "$out"
"$study" settle --output "$out/settle_tail.dat" | tee "$out/settle.txt"
echo
"$study" margin --output "$out/margin_sweep.dat" | tee "$out/margin.txt"
echo
"$study" map --output "$out/map.dat" | tee "$out/map.txt"
gnuplot -e "tail = '$out/settle_tail.dat'; sweep = '$out/margin_sweep.dat'; map = '$out/map.dat';
            outdir = '$out'" "$here/study.gp"
