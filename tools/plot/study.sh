#!/usr/bin/env bash
# The study with its defaults: settle, margin, map, scale and wordlength, their tables (NAME.txt),
# data files and plots, and columns.gp, the gnuplot assignments naming every data file's columns.
# Usage: tools/plot/study.sh <pend_study> <output folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
study=${1:?usage: study.sh <pend_study> <output folder>}
out=${2:?usage: study.sh <pend_study> <output folder>}
if ! command -v gnuplot >/dev/null; then
    echo "study: gnuplot not found; install it (Debian: apt-get install gnuplot-nox)" >&2
    exit 1
fi

# Gnuplot assignments naming the columns of a data file, read from its header line
# "# LEAD, LEAD, then FIELDS of: VARIANT VARIANT ...": each leading column by its name, then each
# variant's columns, PREFIX_VARIANT when a variant has one, PREFIX_VARIANT_FIELD (one per word
# of FIELDS) when it has several. Names keep letters and digits, everything else becomes "_".
columns() {
    awk -v prefix="$2" '
        function name(s) { gsub(/[^A-Za-z0-9]+/, "_", s); return s }
        NR == 1 {
            h = $0; sub(/^# */, "", h)
            colon = match(h, /:[^:]*$/); variants = substr(h, colon + 1); h = substr(h, 1, colon - 1)
            then = index(h, ", then "); lead = substr(h, 1, then - 1); fields = substr(h, then + 7)
            sub(/ [a-z]+$/, "", fields)  # "... of", "... by"
            nlead = split(lead, leads, /, /); nvar = split(variants, vars, " ")
            nfield = split(fields, field, " ")
            if (then == 0 || colon == 0 || nvar == 0) { print "no column names in: " $0 > "/dev/stderr"; exit 1 }
            next
        }
        /^#/ || NF == 0 { next }
        {
            group = (NF - nlead) / nvar
            if (group < 1 || group != int(group) || (group > 1 && group != nfield)) {
                print FILENAME ": " NF " columns do not match the header" > "/dev/stderr"; exit 1
            }
            for (i = 1; i <= nlead; ++i) printf "%s_%s = %d; ", prefix, name(leads[i]), i
            for (v = 1; v <= nvar; ++v) {
                for (f = 1; f <= group; ++f) {
                    suffix = group > 1 ? "_" name(field[f]) : ""
                    printf "%s_%s%s = %d; ", prefix, name(vars[v]), suffix, nlead + (v - 1) * group + f
                }
            }
            found = 1; exit
        }
        END { if (!found) exit 1 }' "$1"
}

# The value after the word KEY on a data file's second header line ("# KEY VALUE KEY VALUE").
value_of() {
    awk -v key="$2" 'NR == 2 && /^#/ { for (i = 2; i < NF; ++i) if ($i == key) { print $(i + 1); found = 1; exit } }
                     NR > 2 { exit }
                     END { if (!found) { print FILENAME ": no " key " in its header" > "/dev/stderr"; exit 1 } }' "$1"
}

mkdir -p "$out"
"$study" settle --output "$out/settle_tail.dat" | tee "$out/settle.txt"
echo
"$study" margin --output "$out/margin_sweep.dat" | tee "$out/margin.txt"
echo
"$study" map --output "$out/map.dat" | tee "$out/map.txt"
echo
"$study" scale --output "$out/pend_scaled.toml" --data "$out/scale.dat" | tee "$out/scale.txt"
echo
"$study" wordlength --data "$out/wordlength.dat" | tee "$out/wordlength.txt"
# One assignment at a time, so that a file whose columns cannot be named stops the script.
names=""
for file_prefix in settle_tail.dat:tail margin_sweep.dat:sweep map.dat:map scale.dat:scale \
                   wordlength.dat:wordlength; do
    assignments=$(columns "$out/${file_prefix%%:*}" "${file_prefix##*:}")
    names="$names $assignments"
done
echo "$names" | tr ';' '\n' | sed 's/^ *//; /^$/d' > "$out/columns.gp"
fewest=$(value_of "$out/wordlength.dat" fewest_bits)
tolerance=$(value_of "$out/wordlength.dat" tolerance)
up_to=$(value_of "$out/scale.dat" up_to)
headroom=$(value_of "$out/scale.dat" headroom)

# Whether two columns of the tail file hold the same values on every line: 1 or 0.
same_columns() {
    awk -v a="$2" -v b="$3" '!/^#/ && NF { if ($a != $b) { differ = 1; exit } } END { print differ ? 0 : 1 }' "$1"
}
# Each map controller's kept share in percent, from the columns of the map file.
kept_share() {
    awk -v c="$2" '!/^#/ && NF { n++; kept += $c } END { printf "%.2f", n ? 100 * kept / n : 0 }' "$1"
}
# The same column numbers as shell variables (tail_wrap_floor_position=3; ...).
eval "$(echo "$names" | sed 's/ = /=/g')"
# saturate/floor and saturate/nearest draw over wrap/floor and wrap/nearest where no count left
# int16: the key then says so.
same_floor=$(( $(same_columns "$out/settle_tail.dat" "$tail_wrap_floor_position" "$tail_saturate_floor_position") &&
               $(same_columns "$out/settle_tail.dat" "$tail_wrap_floor_drive" "$tail_saturate_floor_drive") ))
same_nearest=$(( $(same_columns "$out/settle_tail.dat" "$tail_wrap_nearest_position" "$tail_saturate_nearest_position") &&
                 $(same_columns "$out/settle_tail.dat" "$tail_wrap_nearest_drive" "$tail_saturate_nearest_drive") ))
shares="share_wrap_floor = '$(kept_share "$out/map.dat" "$map_wrap_floor")';
        share_saturate_floor = '$(kept_share "$out/map.dat" "$map_saturate_floor")';
        share_ideal = '$(kept_share "$out/map.dat" "$map_ideal")';"
gnuplot -e "tail = '$out/settle_tail.dat'; sweep = '$out/margin_sweep.dat'; map = '$out/map.dat';
            scale = '$out/scale.dat'; wordlength = '$out/wordlength.dat';
            outdir = '$out'; reference = 0.9; $names
            same_floor = $same_floor; same_nearest = $same_nearest; $shares
            fewest = '$fewest'; tolerance = $tolerance; up_to = $up_to; headroom = $headroom" "$here/study.gp"
