#!/usr/bin/env bash
# make pil DESIGN=FILE's mechanism (target/pil.sh design=FILE), run as make pil runs it:
#   - designs/program.toml gives what the run without a design gives: the same comparisons and
#     pend.txt, the same cycle table, and the design's cycle count is the program's;
#   - the proposal of pend_study scale (other tables and sensor ranges) and a hand-edited design
#     with another plant and conversions: the target's bits are the host's, the fault is caught;
#   - designs of other shapes, the firmware built for their sizes: designs/quad_tank.toml (two
#     controller states, four sensors, two commands), a DC motor's (one state, two sensors, one
#     command), a static gain (no state) and the program's tables with a scale per row: the same,
#     with each one's cycles per update in its cycle table's JSON, every call's count agreeing
#     with the emulator's;
#   - designs/dc_motor.toml and designs/maglev.toml, real gains whose rows would leave int32 on
#     the full range's scales, quantized within int32 as they are read, and the design
#     pend_study wordlength writes (counts of fewer bits): taken, the same;
#   - designs of the other arithmetics, the firmware built with each one's: designs/cart_pole.toml
#     (wrap, nearest) and the program's tables saturating and rounding to nearest with a command
#     that leaves the counts' range: the same, the history pend_study run's, the fault (the other
#     rounding) caught (a saturating update branches: no cycle table);
#   - a design whose rows could leave int32 stops the run with tables' one-line message (status
#     2, nothing built).
#
# Usage: tests/target/pil_designs.sh PEND_STUDY SOURCE WORK PIL_COMMAND...
set -uo pipefail
pend_study=$1 source=$2 work=$3
shift 3
pil=("$@")
rm -rf "$work"
mkdir -p "$work" || exit 1
failures=0
fail() {
    echo "FAILED: $*"
    failures=$((failures + 1))
}

# run NAME [DESIGN]: the run in WORK/NAME, its output in WORK/NAME.out and its status in status.
status=0
run() {
    "${pil[@]}" work="$work/$1" ${2:+design="$2"} >"$work/$1.out" 2>&1
    status=$?
    echo "--- $1: status $status"
    cat "$work/$1.out"
}
# count PATTERN NAME: how many lines of NAME's output match.
count() { grep -c -- "$1" "$work/$2.out"; }

# The run as it is without a design, and with the program's design.
run program
[ "$status" -eq 0 ] || fail "the run without a design: status $status"
run program_toml "$source/designs/program.toml"
[ "$status" -eq 0 ] || fail "designs/program.toml: status $status"
# The same output, but for the line naming the design, the cycle table's title, the goal, and
# how a history that is not the program's (the planted fault's) is named.
strip() {
    grep -v -e '^design ' -e '^Controller::update on the Cortex-M0' -e '^goal: ' "$work/$1.out" |
        sed "s/^pend.txt: not the host program's: the design's own, .*/pend.txt: differs from the host program's/"
}
diff <(strip program) <(strip program_toml) || fail "designs/program.toml: not the run without it"
cmp -s "$work/program/single/pend.txt" "$work/program_toml/single/pend.txt" ||
    fail "designs/program.toml: another pend.txt"
# The program's count of the single-cycle multiplier's build, from the cycle table's JSON.
cycles=$(python3 -c '
import json, sys
with open(sys.argv[1]) as f:
    print(*[b["cycles"] for b in json.load(f)["builds"] if b["multiplier"] == "single"])
' "$work/program/cycles.json")
grep -qx "goal: .*for the program's tables; the design's: $cycles cycles" "$work/program_toml.out" ||
    fail "designs/program.toml: the design's cycle count is not the program's ($cycles)"

# Other designs: the target's bits are the host's.
"$pend_study" scale --output "$work/pend_scaled.toml" >/dev/null || fail "pend_study scale"
for design in scaled:"$work/pend_scaled.toml" other_plant:"$source/tests/target/fixtures/pil_other_plant.toml"; do
    name=${design%%:*}
    run "$name" "${design#*:}"
    [ "$status" -eq 0 ] || fail "$name: status $status"
    [ "$(count '^  same bits$' "$name")" -eq 2 ] || fail "$name: not the same bits twice"
    [ "$(count '^  caught$' "$name")" -eq 1 ] || fail "$name: the fault not caught"
    # Its own history: another loop than the program's.
    [ "$(count "^pend.txt: not the host program's: the design's own, " "$name")" -eq 3 ] ||
        fail "$name: the history is the program's"
done

# Designs of other shapes: the same bits, the fault caught, and the cycles of one update (every
# call's count the emulator's) in the cycle table's JSON.
fixtures=$source/tests/target/fixtures
# The design wordlength writes (counts of fewer bits), which the target takes as it is.
"$pend_study" wordlength --bits 10..16 --steps 1000 --output "$work/few_bits.toml" >/dev/null ||
    fail "pend_study wordlength"
grep -q '^word_length = ' "$work/few_bits.toml" || fail "few_bits: no word_length written"
for design in quad_tank:"$source/designs/quad_tank.toml" dc_motor:"$fixtures/pil_dc_motor.toml" \
    static_gain:"$fixtures/pil_static_gain.toml" \
    program_rows:"$source/tests/reference/row_scales/program_rows.toml" \
    dc_motor_real:"$source/designs/dc_motor.toml" maglev:"$source/designs/maglev.toml" \
    few_bits:"$work/few_bits.toml" cart_pole:"$source/designs/cart_pole.toml" \
    saturate:"$fixtures/pil_saturate.toml"; do
    name=${design%%:*}
    run "$name" "${design#*:}"
    [ "$status" -eq 0 ] || fail "$name: status $status"
    [ "$(count '^  same bits$' "$name")" -eq 2 ] || fail "$name: not the same bits twice"
    [ "$(count '^  caught$' "$name")" -eq 1 ] || fail "$name: the fault not caught"
    # The target's history is the study's run of the design, byte for byte.
    "$pend_study" run --design "${design#*:}" --output "$work/$name.history" >/dev/null &&
        cmp "$work/$name.history" "$work/$name/single/pend.txt" ||
        fail "$name: the target's history is not pend_study run's"
    # A saturating update branches: no cycle table is made for it.
    if [ "$name" = saturate ]; then
        [ ! -e "$work/$name/cycles.json" ] || fail "$name: a cycle table of branching code"
        continue
    fi
    python3 -c '
import json, sys
with open(sys.argv[1]) as f:
    builds = json.load(f)["builds"]
assert [b["multiplier"] for b in builds] == ["single", "small"], builds
for b in builds:
    assert b["cycles"] > 0 and b["emulator"]["agree"] and b["emulator"]["calls"] == 71, b
' "$work/$name/cycles.json" || fail "$name: its cycles are not in cycles.json, or disagree"
done

# Refused designs: one line, status 2, nothing run.
refused() {
    local name=$1 file=$2 line=$3
    run "$name" "$file"
    [ "$status" -eq 2 ] || fail "$name: status $status, not 2"
    [ "$(wc -l <"$work/$name.out")" -eq 1 ] || fail "$name: not one line"
    grep -qx -- "$line" "$work/$name.out" || fail "$name: not the message $line"
    [ ! -e "$work/$name/single" ] || fail "$name: the target was run"
}
overflow=$source/tests/target/fixtures/pil_row_overflow.toml
refused row_overflow "$overflow" \
    "pend_study tables: --design: $overflow: state row 0: its sum of |entries| x 32768, 7515963392, could leave int32 (the kernel's compile-time bound refuses it): run pend_study scale on it, whose proposal keeps every row within int32"
[ ! -e "$work/row_overflow/firmware/firmware.elf" ] || fail "row_overflow: a firmware was built"

if [ "$failures" -gt 0 ]; then
    echo "pil_designs: $failures FAILED"
    exit 1
fi
echo "pil_designs: every design as expected"
