#!/usr/bin/env bash
# Shows from the emitted code that the controller is integer-only, for one of two targets:
#  m0    the Cortex-M0 object of src/controller.cpp (no FPU, no divider) must leave no undefined
#        symbol: no software floating point, division, 64-bit multiply or allocation helper; and
#        its code size is printed;
#  host  Controller::update in the host's release object must hold no floating-point or divide
#        instruction and no call.
# Then it proves that the check can fail: the objects of Controller::update with a division and
# with a double slipped into the kernel (target/faults/) must both be rejected. The build passes
# the objects (make check-integer runs both targets).
#
# Usage: target/check_integer.sh m0|host program=OBJ division=OBJ double=OBJ
#            [objdump=PROGRAM] [nm=PROGRAM] [flags=TEXT]
set -uo pipefail

target=${1:?usage: check_integer.sh m0|host program=OBJ division=OBJ double=OBJ [objdump=] [nm=] [flags=]}
shift
declare -A object=()
objdump=objdump nm=nm flags=
for arg; do
    case $arg in
        program=* | division=* | double=*) object[${arg%%=*}]=${arg#*=} ;;
        objdump=*) objdump=${arg#*=} ;;
        nm=*) nm=${arg#*=} ;;
        flags=*) flags=${arg#*=} ;;
        *) echo "check-integer: unknown argument $arg"; exit 2 ;;
    esac
done
for name in program division double; do
    [ -n "${object[$name]:-}" ] || { echo "check-integer: no $name= object"; exit 2; }
done

# Cortex-M0 object: any undefined symbol is a run-time helper the target would have to supply.
check_m0() {
    local helpers
    helpers=$("$nm" -u "$1" | awk '{print $2}' | tr '\n' ' ')
    if [ -n "$helpers" ]; then
        echo "calls run-time helpers: ${helpers% }"
        return 1
    fi
    echo "no run-time helpers"
}

# Host object: the instructions of Controller::update as objdump prints them (x86-64 in AT&T
# syntax; ARM's floating-point, divide and branch-with-link mnemonics are caught too). Flags x87
# and SSE/AVX floating-point mnemonics, conversions, divides, calls and jumps that leave the
# function.
check_host() {
    local body bad
    body=$("$objdump" -d -C --no-show-raw-insn "$1" |
        awk '/^[0-9a-f]+ <Controller::update\(/ {on = 1; next} on && /^$/ {on = 0} on')
    if [ -z "$body" ]; then
        echo "Controller::update not found in $1"
        return 1
    fi
    bad=$(printf '%s\n' "$body" | awk -F'\t' '{print $2}' | grep -E \
        '^(f[a-z0-9]*|v?[a-z]*(ss|sd|ps|pd)|v?cvt[a-z0-9]*|[a-z]*div[a-z]*|call[a-z]*|bl|blx|blr)( |$)|^jmp +(\*|[0-9a-f]+ <[^+]*>$)' |
        sort -u | tr '\n' ';')
    if [ -n "$bad" ]; then
        echo "forbidden instructions in Controller::update: ${bad%;}"
        return 1
    fi
    echo "$(printf '%s\n' "$body" | grep -c .) instructions, none floating-point, divide or call"
}

# The code size of Controller::update in a Cortex-M0 object, and the tables' .rodata.
m0_size() {
    local update_size pool_words rodata_bytes=0 size
    update_size=$("$nm" -S -C "$1" | awk '/ Controller::update\(/ {print $2}')
    pool_words=$("$objdump" -d "$1" | grep -c '\.word')
    for size in $("$objdump" -h "$1" | awk '$2 ~ /^\.rodata/ {print $3}'); do
        rodata_bytes=$((rodata_bytes + 16#$size))
    done
    echo "  code size: Controller::update $((16#${update_size:-0})) bytes, of which" \
        "$((pool_words * 4)) bytes literal pool; coefficient tables in .rodata: $rodata_bytes" \
        "bytes (the compiler folds them into the code as immediates and pool words)"
}

case $target in
    m0) check=check_m0 title="Cortex-M0" ;;
    host) check=check_host title="host" ;;
    *) echo "check-integer: unknown target $target (m0 or host)"; exit 2 ;;
esac

failures=0
echo "check-integer on the $title${flags:+ ($flags)}:"
result=$($check "${object[program]}") || failures=$((failures + 1))
echo "  controller.cpp: $result"
[ "$target" = m0 ] && m0_size "${object[program]}"
for fault in division double; do
    if result=$($check "${object[$fault]}"); then
        echo "  with a $fault slipped in: $result: NOT CAUGHT"
        failures=$((failures + 1))
    else
        echo "  with a $fault slipped in: $result: caught"
    fi
done

if [ "$failures" -gt 0 ]; then
    echo "check-integer ($title): FAILED"
    exit 1
fi
echo "check-integer ($title): the controller is integer-only, and both faults were caught"
