# The count scripts' verdict on a figure, sourced by bench/icount.sh and bench/map_icount.sh.
# with_goal LINE VALUE MAX GOAL: prints LINE, then ", goal GOAL: met" when VALUE <= MAX, or
# ", goal GOAL: MISSED" and returns 1.
with_goal() {
    if awk -v n="$2" -v max="$3" 'BEGIN { exit !(n <= max) }'; then
        echo "$1, goal $4: met"
    else
        echo "$1, goal $4: MISSED"
        return 1
    fi
}
