#!/usr/bin/env bash
# Renders pend.svg and pend.png from a fixed-point run and an ideal run with gnuplot. The time
# axis is the runs' own (both must have the same times, row for row: the last panel is their
# difference); the cart's reference is drawn when --reference gives it, as the files do not say it.
# Usage: tools/plot/plot.sh [--reference R] <folder with pend.txt and pend_ideal.txt> [output folder]
#        tools/plot/plot.sh [--reference R] <fixed-point run> <ideal run> <output folder>
#        (files in the form of pend.txt: time, angle, position, drive)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage="usage: plot.sh [--reference R] <data folder> [output folder] | plot.sh [--reference R] <fixed file> <ideal file> <output folder>"
reference=""
if [ "${1:-}" = --reference ]; then
    [ $# -ge 2 ] || { echo "$usage" >&2; exit 2; }
    reference=$2
    shift 2
    if ! [[ $reference =~ ^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$ ]]; then
        echo "plot: --reference $reference: not a number" >&2
        exit 2
    fi
fi
if [ $# -eq 3 ]; then
    fixed=$1 ideal=$2 out=$3
elif [ $# -ge 1 ] && [ $# -le 2 ]; then
    fixed=$1/pend.txt ideal=$1/pend_ideal.txt out=${2:-$1}
else
    echo "$usage" >&2
    exit 2
fi
if ! command -v gnuplot >/dev/null; then
    echo "plot: gnuplot not found; install it (Debian: apt-get install gnuplot-nox)" >&2
    exit 1
fi
for f in "$fixed" "$ideal"; do
    [ -f "$f" ] || { echo "plot: $f not found" >&2; exit 1; }
done
# The time column of a run's data rows (comments and blank lines aside), each row four columns
# or more with a time first; a one-line complaint and status 2 when it is not such a run.
times_of() {
    awk -v name="$1" '
        { sub(/\r$/, "") }
        /^#/ || NF == 0 { next }
        NF < 4 || $1 !~ /^[-+]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][-+]?[0-9]+)?$/ {
            printf "plot: %s line %d: not a row of time, angle, position, drive\n", name, FNR > "/dev/stderr"
            bad = 1; exit
        }
        { print $1; ++rows }
        END {
            if (bad) exit 2
            if (rows == 0) { printf "plot: %s: no data rows\n", name > "/dev/stderr"; exit 2 }
        }' "$1"
}
fixed_times=$(times_of "$fixed") || exit 2
ideal_times=$(times_of "$ideal") || exit 2
# The last panel is the difference row for row, so both runs must have the same times.
if [ "$fixed_times" != "$ideal_times" ]; then
    echo "plot: $fixed ($(wc -l <<<"$fixed_times") rows) and $ideal ($(wc -l <<<"$ideal_times") rows):" \
        "not the same times row for row; give two runs of the same steps" >&2
    exit 2
fi
mkdir -p "$out"
# The data files end their lines with CR LF; gnuplot reads them as they are.
for terminal in "svg size 900,1100 dynamic background rgb 'white' font 'sans,11'|pend.svg" \
                "pngcairo size 900,1100 font 'sans,10'|pend.png"; do
    gnuplot -e "set terminal ${terminal%%|*}; set output '$out/${terminal#*|}';
                fixed = '$fixed'; ideal = '$ideal'; reference = '$reference'" "$here/pend.gp"
done
