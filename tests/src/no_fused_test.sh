#!/usr/bin/env bash
# The lockstep lanes' object code keeps every multiply and add apart: it holds no fused
# multiply-add instruction (x86-64: vfmadd, vfmsub, vfnmadd, vfnmsub, vfmaddsub, vfmsubadd, of any
# operand order and width), while the same source built with contraction turned on holds some,
# which shows the check can fail.
#
# Usage: no_fused_test.sh <object> <the same source's object built with -ffp-contract=fast>
set -uo pipefail

object=${1:?usage: no_fused_test.sh <object> <contracted object>}
control=${2:?usage: no_fused_test.sh <object> <contracted object>}
fused='[[:space:]]vf(n?m(add|sub)|maddsub|msubadd)[0-9]*[ps][ds][[:space:]]'

count() { objdump -d --no-show-raw-insn "$1" | grep -cE "$fused"; }

found=$(count "$object")
caught=$(count "$control")
instructions=$(objdump -d --no-show-raw-insn "$object" | grep -cE '^[[:space:]]+[0-9a-f]+:')
echo "$(basename "$object"): $found fused multiply-adds in $instructions instructions"
echo "built with -ffp-contract=fast: $caught fused multiply-adds"
if [ "$found" -ne 0 ]; then
    objdump -d --no-show-raw-insn "$object" | grep -E "$fused" | head -5
    exit 1
fi
if [ "$caught" -eq 0 ]; then
    echo "the contracted build has none either: the check would not see them"
    exit 1
fi
