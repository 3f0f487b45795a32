#!/usr/bin/env bash
# Processor-in-the-loop: builds the controller's own source into the project's bare-metal
# firmware for the Cortex-M0 (the target flags below), runs it in qemu-system-arm's microbit
# machine in closed loop with the host's Plant, and fails unless the run's pend.txt and every
# command and state count equal the host build's. Both multiplier options are built and run.
# Then it proves the comparison can fail: a copy of the controller with a rounding shift in place
# of the floor must be caught. Last, the cycle table of Controller::update, with the emulator's
# count of executed instructions checked against the disassembly's.
#
# Usage: pil/pil.sh <build folder with pil_host and questions_4_6> [work folder]
set -uo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: pil.sh <build folder> [work folder]}" && pwd) || exit 1
work=${2:-$src/build/pil-work}
mkdir -p "$work"

cxx=arm-none-eabi-g++
# shellcheck source=m0_flags.sh
source "$src/pil/m0_flags.sh"
target_flags=("${m0_target_flags[@]}" -ffunction-sections -fdata-sections
              -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Werror)
# A missing tool exits with 77, which CTest reports as skipped (make pil fails on it).
for tool in "$cxx" qemu-system-arm python3; do
    command -v "$tool" >/dev/null || {
        echo "pil: $tool not found; install gcc-arm-none-eabi libstdc++-arm-none-eabi-newlib" \
            "qemu-system-arm python3"
        exit 77
    }
done

# firmware <cpu> <controller.cpp> <output ELF>
firmware() {
    local cpu=$1 controller=$2 elf=$3
    "$cxx" -mcpu="$cpu" "${target_flags[@]}" -I"$src/src" -I"$src/pil/firmware" \
        "$src/pil/firmware/startup.cpp" "$src/pil/firmware/semihosting.cpp" \
        "$src/pil/firmware/main.cpp" "$controller" \
        -nostartfiles -Wl,--gc-sections -T "$src/pil/firmware/nrf51.ld" \
        -o "$elf"
}

firmware cortex-m0 "$src/src/controller.cpp" "$work/firmware.elf" || exit 1
firmware cortex-m0.small-multiply "$src/src/controller.cpp" "$work/firmware-small.elf" || exit 1

# The planted fault: the program's floor shifts replaced by rounding ones.
program_mode='Arithmetic<Overflow::wrap, Rounding::floor>'
original=$(<"$src/src/controller.cpp")
[[ $original == *"$program_mode"* ]] || { echo "pil: the controller's mode not found"; exit 1; }
printf '%s\n' "${original//"$program_mode"/Arithmetic<Overflow::wrap, Rounding::nearest>}" \
    >"$work/controller-rounding.cpp"
firmware cortex-m0 "$work/controller-rounding.cpp" "$work/firmware-rounding.elf" || exit 1

# The host build's own pend.txt, from the program itself.
mkdir -p "$work/host"
(cd "$work/host" && "$build/questions_4_6") || { echo "pil: the host program failed"; exit 1; }

failures=0
# run <name> <firmware> [log]: the closed loop on the target, compared with the host build.
run() {
    local name=$1 elf=$2 log=${3:-}
    mkdir -p "$work/$name"
    "$build/pil/pil_host" --firmware "$elf" --out "$work/$name" ${log:+--instruction-log "$log"}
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

for build_name in firmware firmware-small; do
    echo "Controller on the emulated Cortex-M0 ($build_name.elf) against the host build:"
    if run "$build_name" "$work/$build_name.elf" "$work/$build_name.log"; then
        echo "  same bits"
    else
        echo "  DIFFERENT"
        failures=$((failures + 1))
    fi
done

echo "planted fault, rounding shifts in place of the floor (the comparison must catch it):"
run rounding "$work/firmware-rounding.elf"
status=$?
if [ "$status" -eq 1 ]; then
    echo "  caught"
else
    echo "  NOT CAUGHT (status $status)"
    failures=$((failures + 1))
fi

echo "Controller::update on the Cortex-M0, $m0_optimisation:"
python3 "$src/tools/m0_cycles.py" Controller::update --max-cycles 175 \
    --elf single="$work/firmware.elf" --elf small="$work/firmware-small.elf" \
    --check-log single="$work/firmware.log" --check-log small="$work/firmware-small.log" ||
    failures=$((failures + 1))

if [ "$failures" -gt 0 ]; then
    echo "pil: FAILED"
    exit 1
fi
echo "pil: the target computes the host's bits, and the planted fault was caught"
