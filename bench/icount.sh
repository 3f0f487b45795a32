#!/usr/bin/env bash
# Instructions per call of Controller::update and Plant::update (LinearPlant<ProgramPlantTables>)
# and of any other function named with a goal, counted by callgrind: the same figure on every run
# of the same binary, however busy the machine.
# Usage: bench/icount.sh <icount executable> [function=goal ...]; fails when a count exceeds its
# goal. A goal "1.5*OTHER" is 1.5 times the count of the function OTHER (named earlier).
set -euo pipefail
. "$(dirname "$0")/goal.sh"
exe=${1:?usage: icount.sh <icount executable> [function=goal ...]}
shift
declare -A goal=()
declare -A counted=()
functions=(Controller::update "LinearPlant<ProgramPlantTables>::update")
for g in "$@"; do
    goal[${g%%=*}]=${g#*=}
    case " ${functions[*]} " in *" ${g%%=*} "*) ;; *) functions+=("${g%%=*}") ;; esac
done
if ! command -v valgrind >/dev/null; then
    echo "icount: valgrind not found; install valgrind"
    exit 1
fi
out=$(mktemp)
trap 'rm -f "$out"' EXIT
valgrind --tool=callgrind --callgrind-out-file="$out" "$exe" >/dev/null 2>&1

# From callgrind's own records: every call site of the function ("cfn=" then "calls=N", then
# the line with the inclusive cost of those N calls), summed over all callers.
status=0
for fn in "${functions[@]}"; do
    line=$(awk -v want="$fn(" '
        /^c?fn=\(/ {
            id = $0; sub(/^c?fn=\(/, "", id); rest = id
            sub(/\).*/, "", id); sub(/^[0-9]+\) ?/, "", rest)
            if (rest != "") name[id] = rest
            if ($0 ~ /^cfn=/) callee = id
            next
        }
        /^calls=/ { split($0, f, /[= ]/); pending = f[2]; next }
        pending != "" { calls[callee] += pending; cost[callee] += $2; pending = "" }
        END {
            for (id in name) if (index(name[id], want) == 1 && calls[id] > 0)
                printf "%-20s %.1f instructions per call (%d calls)\n", \
                    substr(want, 1, length(want) - 1), cost[id] / calls[id], calls[id]
        }' "$out")
    if [ -z "$line" ]; then
        echo "icount: no calls of $fn recorded"
        status=1
        continue
    fi
    per_call=$(awk -F'instructions per call' '{n = split($1, w, " "); print w[n]}' <<<"$line")
    counted[$fn]=$per_call
    if [ -n "${goal[$fn]:-}" ]; then
        max=${goal[$fn]}
        if [[ $max == *"*"* ]]; then
            base=${counted[${max#*\*}]:-}
            if [ -z "$base" ]; then
                echo "icount: $fn: no count of ${max#*\*} to compare with"
                status=1
                continue
            fi
            max=$(awk -v f="${max%%\**}" -v b="$base" 'BEGIN { printf "%.1f", f * b }')
            goal[$fn]="${goal[$fn]} = $max"
        fi
        line=$(with_goal "$line" "$per_call" "$max" "${goal[$fn]}") || status=1
    fi
    echo "$line"
done
exit "$status"
