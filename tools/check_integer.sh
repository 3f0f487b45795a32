#!/usr/bin/env bash
# Shows from the emitted code that the controller is integer-only:
#  1. src/controller.cpp compiled for a Cortex-M0 (no FPU, no divider) must leave no undefined
#     symbol: no software floating point, division, 64-bit multiply or allocation helper;
#  2. Controller::update in the host's release object must hold no floating-point or divide
#     instruction and no call.
# It then prints the Cortex-M0 code size, and finally proves that both checks can fail by running
# them on copies of the controller with a division and with a double slipped into its kernel.
#
# Usage: tools/check_integer.sh <host object of controller.cpp> [work folder]
set -uo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
host_obj=${1:?usage: check_integer.sh <host controller.cpp.o> [work folder]}
work=${2:-$src/build/check-integer}
mkdir -p "$work"

m0_cxx=arm-none-eabi-g++
# shellcheck source=../pil/m0_flags.sh
source "$src/pil/m0_flags.sh"
m0_flags=(-mcpu=cortex-m0 "${m0_target_flags[@]}")
if ! command -v "$m0_cxx" >/dev/null; then
    echo "check-integer: $m0_cxx not found; install gcc-arm-none-eabi libstdc++-arm-none-eabi-newlib"
    exit 1
fi

# Cortex-M0 object: any undefined symbol is a run-time helper the target would have to supply.
check_m0() {
    local object=$1
    local helpers
    helpers=$(arm-none-eabi-nm -u "$object" | awk '{print $2}' | tr '\n' ' ')
    if [ -n "$helpers" ]; then
        echo "  Cortex-M0: calls run-time helpers: $helpers"
        return 1
    fi
    echo "  Cortex-M0: no run-time helpers"
}

# Host object: the instructions of Controller::update as objdump prints them (x86-64 in AT&T
# syntax; ARM's floating-point, divide and branch-with-link mnemonics are caught too). Flags x87
# and SSE/AVX floating-point mnemonics, conversions, divides, calls and jumps that leave the
# function.
check_host() {
    local object=$1
    local body bad
    body=$(objdump -d -C --no-show-raw-insn "$object" |
        awk '/^[0-9a-f]+ <Controller::update\(/ {on = 1; next} on && /^$/ {on = 0} on')
    if [ -z "$body" ]; then
        echo "  host: Controller::update not found in $object"
        return 1
    fi
    bad=$(printf '%s\n' "$body" | awk -F'\t' '{print $2}' | grep -E \
        '^(f[a-z0-9]*|v?[a-z]*(ss|sd|ps|pd)|v?cvt[a-z0-9]*|[a-z]*div[a-z]*|call[a-z]*|bl|blx|blr)( |$)|^jmp +(\*|[0-9a-f]+ <[^+]*>$)' |
        sort -u | tr '\n' ';')
    if [ -n "$bad" ]; then
        echo "  host: forbidden instructions in Controller::update: $bad"
        return 1
    fi
    echo "  host: $(printf '%s\n' "$body" | grep -c .) instructions, none floating-point, divide or call"
}

# Compiles a copy of src/controller.cpp in folder $1 (whose own headers it includes first) for
# both targets into $work/<name>-m0.o and <name>-host.o.
compile_both() {
    local folder=$1 name=$2
    cp "$src/src/controller.cpp" "$folder/controller.cpp"
    "$m0_cxx" "${m0_flags[@]}" -I"$src/src" -c "$folder/controller.cpp" -o "$work/$name-m0.o" &&
        c++ -std=c++20 -O3 -DNDEBUG -ffp-contract=off -I"$src/src" -c "$folder/controller.cpp" \
            -o "$work/$name-host.o"
}

failures=0
echo "controller.cpp:"
"$m0_cxx" "${m0_flags[@]}" -I"$src/src" -c "$src/src/controller.cpp" -o "$work/controller-m0.o" ||
    exit 1
check_m0 "$work/controller-m0.o" || failures=$((failures + 1))
check_host "$host_obj" || failures=$((failures + 1))

m0_obj=$work/controller-m0.o
update_size=$(arm-none-eabi-nm -S -C "$m0_obj" | awk '/ Controller::update\(/ {print $2}')
pool_words=$(arm-none-eabi-objdump -d "$m0_obj" | grep -c '\.word')
rodata_bytes=$(arm-none-eabi-size -A "$m0_obj" | awk '$1 ~ /^\.rodata/ {s += $2} END {print s + 0}')
echo "Cortex-M0 code size ($m0_optimisation): Controller::update $((16#${update_size:-0})) bytes, of which" \
    "$((pool_words * 4)) bytes literal pool; coefficient tables in .rodata: $rodata_bytes bytes" \
    "(the compiler folds them into the code as immediates and pool words)"

# The checks must catch a fault: a run-time division and a double in the kernel's narrowing of
# a row, planted in a copy of controller_kernel.h beside a copy of controller.cpp.
kernel='return Arith::narrow(Arith::shift(Arith::scale(Arith::shift(acc), scale)));'
declare -A faults=(
    [division]='return Arith::narrow(Arith::shift(Arith::scale(acc / ((acc >> 20) | 1), scale)));'
    [double]='return Arith::narrow(static_cast<std::int32_t>(acc * 0.5));'
)
original=$(<"$src/src/controller_kernel.h")
for fault in division double; do
    mutant=$work/with-$fault
    mkdir -p "$mutant"
    [[ $original == *"$kernel"* ]] || { echo "check-integer: kernel line not found"; exit 1; }
    printf '%s\n' "${original//"$kernel"/"${faults[$fault]}"}" >"$mutant/controller_kernel.h"
    echo "controller with a $fault slipped in (both checks must catch it):"
    compile_both "$mutant" "with-$fault" || exit 1
    caught=0
    check_m0 "$work/with-$fault-m0.o" || caught=$((caught + 1))
    check_host "$work/with-$fault-host.o" || caught=$((caught + 1))
    if [ "$caught" -ne 2 ]; then
        echo "  NOT CAUGHT by both checks"
        failures=$((failures + 1))
    fi
done

if [ "$failures" -gt 0 ]; then
    echo "check-integer: FAILED"
    exit 1
fi
echo "check-integer: the controller is integer-only, and both injected faults were caught"
