#!/usr/bin/env bash
# Instructions per loop step of the study's map, scalar and in lockstep lanes on each target the
# CPU under valgrind offers, counted by callgrind inside map_scalar and map: the same figures on
# every run of the same binary, however busy the machine.
# Usage: bench/map_icount.sh <map_icount executable> [NAME=GOAL ...], NAME one of scalar, AVX2,
# SSE4, SSSE3, SCALAR, ...; fails when a count exceeds its goal, or a goal's lanes cannot run.
# Then the same figures for the map of each designs/*.toml of another shape, printed alone (no
# goal).
set -euo pipefail
. "$(dirname "$0")/goal.sh"
exe=${1:?usage: map_icount.sh <map_icount executable> [NAME=GOAL ...]}
shift
declare -A goal=()
for g in "$@"; do goal[${g%%=*}]=${g#*=}; done
if ! command -v valgrind >/dev/null; then
    echo "map_icount: valgrind not found; install valgrind"
    exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT

status=0
declare -A seen=()
# count DESIGN: one line per run (scalar, then each target's lanes) of the map of DESIGN (none:
# the program's loop), beside its goal where the program's has one.
count() {
    local design=$1 name=${1:+$(basename "$1") }
    for run in scalar AVX3 AVX2 SSE4 SSSE3 NEON SCALAR EMU128; do
        if [ "$run" = scalar ]; then args=(scalar) fn=map_scalar; else args=(lockstep "$run") fn=map; fi
        [ -n "$design" ] && args+=("$design")
        set +e
        printed=$(valgrind --tool=callgrind --callgrind-out-file="$out" \
            --toggle-collect="study::$fn(study::MapOptions const&)" "$exe" "${args[@]}" 2>/dev/null)
        rc=$?
        set -e
        [ "$rc" -eq 77 ] && continue
        if [ "$rc" -ne 0 ]; then
            echo "map_icount: $exe ${args[*]} failed ($rc)"
            exit 1
        fi
        steps=$(sed -n 's/^steps \([0-9]*\) .*/\1/p' <<<"$printed")
        ir=$(sed -n 's/^summary: *\([0-9]*\).*/\1/p' "$out")
        per_step=$(awk -v ir="$ir" -v n="$steps" 'BEGIN { printf "%.1f", ir / n }')
        label=$([ "$run" = scalar ] && echo "${name}scalar map" || echo "${name}lockstep map, $run lanes")
        line=$(printf '%-44s %7s instructions per loop step (%s steps)' "$label" "$per_step" "$steps")
        if [ -z "$design" ]; then
            seen[$run]=1
            if [ -n "${goal[$run]:-}" ]; then
                line=$(with_goal "$line" "$per_step" "${goal[$run]}" "${goal[$run]}") || status=1
            fi
        fi
        echo "$line"
    done
}
count ""
for design in "$(dirname "$0")"/../designs/*.toml; do
    count "$design"
done
for name in "${!goal[@]}"; do
    if [ -z "${seen[$name]:-}" ]; then
        echo "map_icount: no $name lanes on this CPU under valgrind, goal ${goal[$name]} unchecked"
    fi
done
exit "$status"
