#!/usr/bin/env bash
# Processor-in-the-loop: runs the firmware built from the controller's own source (both multiplier
# options) in qemu-system-arm's microbit machine in closed loop with the host's Plant, and fails
# unless the run's pend.txt and every command and state count equal the host build's. Then it
# proves the comparison can fail: the firmware with the planted fault (rounding shifts in place of
# the floor, pil/firmware/faults/rounding.cpp) must be caught. Last, the cycle table of
# Controller::update, with the emulator's count of executed instructions checked against the
# disassembly's. The build passes every path (target pil_run, test pil_closed_loop).
#
# Usage: pil/pil.sh work=FOLDER program=questions_4_6 pil_host=PIL_HOST qemu=QEMU python=PYTHON
#            single=ELF small=ELF fault=ELF optimisation=FLAG
set -uo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
declare -A arg=()
for a; do
    case $a in
        work=* | program=* | pil_host=* | qemu=* | python=* | single=* | small=* | fault=* | \
            optimisation=*) arg[${a%%=*}]=${a#*=} ;;
        *) echo "pil: unknown argument $a"; exit 2 ;;
    esac
done
for name in work program pil_host qemu python single small fault optimisation; do
    [ -n "${arg[$name]:-}" ] || { echo "pil: no $name= given"; exit 2; }
done
work=${arg[work]}
# pil_host's pipes in the work folder: a run killed outright (as by CTest's timeout) cannot remove
# them, and they are cleared here, not left in /tmp.
export TMPDIR=$work/tmp
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR" || exit 1

# The host build's own pend.txt, from the program itself.
mkdir -p "$work/host"
(cd "$work/host" && "${arg[program]}") || { echo "pil: the host program failed"; exit 1; }

failures=0
# run <name> <firmware> [log]: the closed loop on the target, compared with the host build.
run() {
    local name=$1 elf=$2 log=${3:-}
    mkdir -p "$work/$name"
    "${arg[pil_host]}" --qemu "${arg[qemu]}" --firmware "$elf" --out "$work/$name" \
        ${log:+--instruction-log "$log"}
    local status=$?
    if [ "$status" -le 1 ]; then
        if cmp -s "$work/host/pend.txt" "$work/$name/pend.txt"; then
            echo "pend.txt: byte for byte the host program's ($(wc -c <"$work/host/pend.txt") bytes)"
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

echo "planted fault, rounding shifts in place of the floor (the comparison must catch it):"
run fault "${arg[fault]}"
status=$?
if [ "$status" -eq 1 ]; then
    echo "  caught"
else
    echo "  NOT CAUGHT (status $status)"
    failures=$((failures + 1))
fi

echo "Controller::update on the Cortex-M0, ${arg[optimisation]}:"
"${arg[python]}" "$src/tools/m0_cycles.py" Controller::update --max-cycles 175 \
    --elf single="${arg[single]}" --elf small="${arg[small]}" \
    --check-log single="$work/single.log" --check-log small="$work/small.log" ||
    failures=$((failures + 1))

if [ "$failures" -gt 0 ]; then
    echo "pil: FAILED"
    exit 1
fi
echo "pil: the target computes the host's bits, and the planted fault was caught"
