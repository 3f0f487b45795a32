#!/usr/bin/env bash
# Processor-in-the-loop: runs the firmware built from the controller's own source (both multiplier
# options) in qemu-system-arm's microbit machine in closed loop with the host's Plant, and fails
# unless the run's pend.txt and every command and state count equal the host build's. Then it
# proves the comparison can fail: the firmware with the planted fault (the shifts' other rounding,
# target/faults/rounding.cpp) must be caught. Last, the cycle table of
# Controller::update, with the emulator's count of executed instructions checked against the
# disassembly's. The build passes every path (target pil_run, tests pil_closed_loop and
# pil_design).
#
# With design=FILE the loop is the design's: pend_study tables writes its controller tables into
# the include folder of a firmware tree of its own (WORK/firmware, CONTROLLER_TABLES_DIR), which
# builds the three firmware ELFs in place of the given ones, computing with the design's overflow
# and rounding (tables' JSON names them); pil_host --design runs the design's plant, conversions
# and arithmetic on the host for the target's run and for its own. A design tables refuses
# stops the run with tables' one-line message (status 2). The 175-cycle goal is the program's:
# a design's cycle count is printed beside it, its time a share of the design's sample period.
#
# Usage: target/pil.sh work=FOLDER program=questions_4_6 pil_host=PIL_HOST qemu=QEMU python=PYTHON
#            single=ELF small=ELF fault=ELF optimisation=FLAG pend_study=PEND_STUDY cmake=CMAKE
#            werror=ON|OFF [design=FILE]
set -uo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
declare -A arg=()
for a; do
    case $a in
        work=* | program=* | pil_host=* | qemu=* | python=* | single=* | small=* | fault=* | \
            optimisation=* | pend_study=* | cmake=* | werror=* | design=*)
            arg[${a%%=*}]=${a#*=} ;;
        *) echo "pil: unknown argument $a"; exit 2 ;;
    esac
done
for name in work program pil_host qemu python single small fault optimisation pend_study cmake \
    werror; do
    [ -n "${arg[$name]:-}" ] || { echo "pil: no $name= given"; exit 2; }
done
work=${arg[work]}
# pil_host's pipes in the work folder: a run killed outright (as by CTest's timeout) cannot remove
# them, and they are cleared here, not left in /tmp.
export TMPDIR=$work/tmp
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR" || exit 1

design=${arg[design]:-}
if [ -n "$design" ]; then
    # The design's tables, then the firmware built with them; nothing of a previous design's is
    # left to be built by mistake.
    tree=$work/firmware
    rm -f "$tree/include/controller_tables.h"
    mkdir -p "$tree/include" || exit 1
    "${arg[pend_study]}" tables --design "$design" --output "$tree/include/controller_tables.h" \
        --json "$work/tables.json" >"$work/tables.txt" || exit 2
    # pil_host's own checks (what the firmware's kernel can compute), before anything is built.
    "${arg[pil_host]}" --check --design "$design" --firmware "$tree/firmware.elf" || exit 2
    # The design's arithmetic, from tables' JSON: the firmware computes with it.
    read -r overflow rounding < <("${arg[python]}" -c '
import json, sys
with open(sys.argv[1]) as f:
    a = json.load(f)["arithmetic"]
assert a["overflow"] in ("wrap", "saturate") and a["rounding"] in ("floor", "nearest"), a
print(a["overflow"], a["rounding"])
' "$work/tables.json") && [ -n "${rounding:-}" ] ||
        { echo "pil: no arithmetic in $work/tables.json"; exit 1; }
    "${arg[cmake]}" --toolchain "$src/cmake/arm-none-eabi.cmake" -S "$src/target/firmware" \
        -B "$tree" -DCONTROLLER_TABLES_DIR="$tree/include" -DWARNINGS_AS_ERRORS="${arg[werror]}" \
        -DCONTROLLER_OVERFLOW="$overflow" -DCONTROLLER_ROUNDING="$rounding" \
        >"$work/firmware-configure.log" 2>&1 ||
        { cat "$work/firmware-configure.log"; echo "pil: configuring the design's firmware failed"; exit 1; }
    "${arg[cmake]}" --build "$tree" --target firmware firmware-small firmware-rounding \
        >"$work/firmware-build.log" 2>&1 ||
        { cat "$work/firmware-build.log"; echo "pil: building the design's firmware failed"; exit 1; }
    arg[single]=$tree/firmware.elf
    arg[small]=$tree/firmware-small.elf
    arg[fault]=$tree/firmware-rounding.elf
    echo "design $design: the firmware built with its tables ($tree/include/controller_tables.h)" \
        "and arithmetic ($overflow, $rounding)"
fi

# The host build's own pend.txt, from the program itself.
mkdir -p "$work/host"
(cd "$work/host" && "${arg[program]}") || { echo "pil: the host program failed"; exit 1; }

failures=0
# run <name> <firmware> [log]: the closed loop on the target, compared with the host build.
run() {
    local name=$1 elf=$2 log=${3:-}
    mkdir -p "$work/$name"
    "${arg[pil_host]}" --qemu "${arg[qemu]}" --firmware "$elf" --out "$work/$name" \
        ${log:+--instruction-log "$log"} ${design:+--design "$design"}
    local status=$?
    if [ "$status" -le 1 ]; then
        if cmp -s "$work/host/pend.txt" "$work/$name/pend.txt"; then
            echo "pend.txt: byte for byte the host program's ($(wc -c <"$work/host/pend.txt") bytes)"
        elif [ -n "$design" ]; then
            # A design's history is checked by pil_host, against the host's run of the design
            # (the table above); that it is not the program's is only told.
            echo "pend.txt: not the host program's: the design's own, checked against the host's run of the design above"
        else
            echo "pend.txt: differs from the host program's"
            status=1
        fi
    fi
    return "$status"
}

for build in single small; do
    elf=${arg[$build]}
    echo "Controller on the emulated Cortex-M0 ($(basename "$elf")) against the host build:"
    if run "$build" "$elf" "$work/$build.log"; then
        echo "  same bits"
    else
        echo "  DIFFERENT"
        failures=$((failures + 1))
    fi
done

# The fault's shifts round the other way: to nearest where the firmware floors, and the reverse.
if [ "${rounding:-floor}" = floor ]; then
    echo "planted fault, rounding shifts in place of the floor (the comparison must catch it):"
else
    echo "planted fault, floor shifts in place of the rounding (the comparison must catch it):"
fi
run fault "${arg[fault]}"
status=$?
if [ "$status" -eq 1 ]; then
    echo "  caught"
else
    echo "  NOT CAUGHT (status $status)"
    failures=$((failures + 1))
fi

tables=""
[ -z "$design" ] || tables=", the design's tables"
echo "Controller::update on the Cortex-M0, ${arg[optimisation]}$tables:"
goal=175
# The cycle table's figures also in WORK/cycles.json (m0_cycles.py's JSON).
rm -f "$work/cycles.json"
if [ "${overflow:-wrap}" = saturate ]; then
    # Each saturation is a branch: the update is no straight line, whose cycles the table counts.
    echo "not counted: a saturating Controller::update branches; the table counts straight-line code"
elif [ -z "$design" ]; then
    "${arg[python]}" "$src/target/m0_cycles.py" Controller::update --max-cycles "$goal" \
        --elf single="${arg[single]}" --elf small="${arg[small]}" \
        --check-log single="$work/single.log" --check-log small="$work/small.log" \
        --json "$work/cycles.json" ||
        failures=$((failures + 1))
else
    # Each update's time as a share of the design's sample period, from tables' JSON.
    period=$("${arg[python]}" -c '
import json, sys
with open(sys.argv[1]) as f:
    print(repr(json.load(f)["design"]["sample_time"] * 1e6))
' "$work/tables.json") || { echo "pil: no sample time in $work/tables.json"; exit 1; }
    "${arg[python]}" "$src/target/m0_cycles.py" Controller::update --sample-period-us "$period" \
        --elf single="${arg[single]}" --elf small="${arg[small]}" \
        --check-log single="$work/single.log" --check-log small="$work/small.log" \
        --json "$work/cycles.json" ||
        failures=$((failures + 1))
    # The single-cycle multiplier's count, from the figures' JSON.
    cycles=$("${arg[python]}" -c '
import json, sys
with open(sys.argv[1]) as f:
    print(*[b["cycles"] for b in json.load(f)["builds"] if b["multiplier"] == "single"])
' "$work/cycles.json" 2>/dev/null)
    echo "goal: at most $goal cycles with the single-cycle multiplier, for the program's tables;" \
        "the design's: ${cycles:-?} cycles"
fi

if [ "$failures" -gt 0 ]; then
    echo "pil: FAILED"
    exit 1
fi
echo "pil: the target computes the host's bits, and the planted fault was caught"
