#!/usr/bin/env python3
"""The Cortex-M0 cycle counter on hand-made instruction sequences of known timing."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "target"))
import m0_cycles  # noqa: E402

# A function at 0x100 that loads, multiplies, pushes and pops, calls a leaf at 0x200 and returns;
# the pool word at 0x112 is data. objdump -d -C prints it in this form.
LISTING = """
00000100 <kernel(int)>:
 100:\tb510      \tpush\t{r4, lr}
 102:\t4c03      \tldr\tr4, [pc, #12]\t@ (110 <kernel(int)+0x10>)
 104:\t4360      \tmuls\tr0, r4
 106:\t5e43      \tldrsh\tr3, [r0, r1]
 108:\tf000 f87a \tbl\t200 <leaf()>
 10c:\t13c0      \tasrs\tr0, r0, #15
 10e:\tbd10      \tpop\t{r4, pc}
 110:\t0001e04b \t.word\t0x0001e04b

00000200 <leaf()>:
 200:\tb4f0      \tpush\t{r4, r5, r6, r7}
 202:\tbcf0      \tpop\t{r4, r5, r6, r7}
 204:\t4770      \tbx\tlr
"""


class Timings(unittest.TestCase):
    def test_single_instructions(self):
        cases = [
            ("ldr", "r4, [pc, #12]", "single", 2),
            ("ldrsh", "r3, [r0, r1]", "single", 2),
            ("strh", "r3, [r0, #4]", "single", 2),
            ("muls", "r0, r4", "single", 1),
            ("muls", "r0, r4", "small", 32),
            ("adds", "r3, r3, r2", "small", 1),
            ("push", "{r4, r5, r6, r7, lr}", "single", 6),
            ("pop", "{r4, r5, r6, r7}", "single", 5),
            ("pop", "{r4, r5, r6, r7, pc}", "single", 9),
            ("push", "{r0-r3}", "single", 5),
            ("mov", "pc, r3", "single", 3),
        ]
        for mnemonic, operands, multiplier, expected in cases:
            with self.subTest(insn=f"{mnemonic} {operands} ({multiplier})"):
                self.assertEqual(m0_cycles.cycles(mnemonic, operands, multiplier), expected)

    def test_unknown_instruction_is_refused(self):
        with self.assertRaises(ValueError):
            m0_cycles.cycles("sdiv", "r0, r1", "single")


class Walk(unittest.TestCase):
    def setUp(self):
        self.instructions, self.symbols = m0_cycles.parse_disassembly(LISTING)

    def test_pool_words_are_not_instructions(self):
        self.assertNotIn(0x110, self.instructions)
        self.assertEqual(self.instructions[0x108].size, 4)

    def test_call_and_return_under_both_multipliers(self):
        entry = m0_cycles.find_symbol(self.symbols, "kernel")
        # push 3, ldr 2, muls 1|32, ldrsh 2, bl 4, leaf (push 5, pop 5, bx 3), asrs 1, pop 6
        for multiplier, expected in (("single", 32), ("small", 63)):
            with self.subTest(multiplier=multiplier):
                count, total, entered = m0_cycles.walk(self.instructions, entry, multiplier)
                self.assertEqual(count, 10)
                self.assertEqual(total, expected)
                self.assertEqual(sorted(entered), [0x100, 0x200])

    def test_flash_reads_are_fetches_and_pool_loads(self):
        # 22 bytes of instructions executed (six 32-bit fetches) and one literal-pool load.
        self.assertEqual(m0_cycles.flash_reads(self.instructions, 0x100), 7)

    def test_conditional_branch_is_not_straight_line(self):
        listing = LISTING.replace("13c0      \tasrs\tr0, r0, #15", "d000      \tbeq.n\t110 <x>")
        instructions, _ = m0_cycles.parse_disassembly(listing)
        with self.assertRaises(m0_cycles.NotStraightLine):
            m0_cycles.walk(instructions, 0x100)


if __name__ == "__main__":
    unittest.main()
