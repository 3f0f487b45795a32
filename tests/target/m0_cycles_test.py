#!/usr/bin/env python3
"""The Cortex-M0 cycle counter on hand-made instruction sequences of known timing, and its
command line: the table and its JSON, from a stand-in objdump and nm."""
import contextlib
import io
import json
import os
import stat
import sys
import tempfile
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


# nm -S of the listing: kernel's 20 bytes (its pool word among them) and leaf's 6.
SIZES = "00000100 00000014 T kernel(int)\n00000200 00000006 T leaf()\n"
# The addresses one call of kernel executes, as qemu's exec log shows them.
PATH = (0x100, 0x102, 0x104, 0x106, 0x108, 0x200, 0x202, 0x204, 0x10C, 0x10E)


class CommandLine(unittest.TestCase):
    """main() on the listing, with objdump and nm stand-ins that print it."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.tools = []
        for name, text in (("objdump", LISTING), ("nm", SIZES)):
            data = os.path.join(self.folder.name, name + ".txt")
            with open(data, "w") as f:
                f.write(text)
            tool = os.path.join(self.folder.name, name)
            with open(tool, "w") as f:
                f.write(f"#!/bin/sh\ncat '{data}'\n")
            os.chmod(tool, os.stat(tool).st_mode | stat.S_IXUSR)
            self.tools += [f"--{name}", tool]
        self.log = os.path.join(self.folder.name, "exec.log")
        with open(self.log, "w") as f:
            for n, pc in enumerate(PATH * 2):  # two calls
                f.write(f"Trace {n}: 0x7f00 [00000000/{pc:08x}/00000000/00000000] kernel\n")

    def main(self, *args):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = m0_cycles.main(["kernel", "--elf", "single=a.elf", "--elf", "small=b.elf",
                                     "--check-log", "single=" + self.log, *self.tools, *args])
        return status, out.getvalue()

    def test_json_holds_the_tables_figures(self):
        path = os.path.join(self.folder.name, "cycles.json")
        status, table = self.main("--max-cycles", "40", "--json", path)
        self.assertEqual(status, 0)
        with open(path) as f:
            j = json.load(f)
        status, shown = self.main("--max-cycles", "40", "--format", "json")
        self.assertEqual(status, 0)
        self.assertEqual(json.loads(shown), j)  # standard output holds the JSON alone
        self.assertEqual(j["symbol"], "kernel")
        self.assertEqual(j["sample_period_us"], 10000.0)
        self.assertEqual(j["goal"], {"max_cycles": 40, "met": True})
        self.assertIn("goal: at most 40 cycles with the single-cycle multiplier: met", table)
        self.assertEqual(j["builds"][0]["emulator"], {"calls": 2, "per_call": [10],
                                                      "agree": True})
        self.assertIn("emulator (single multiplier build): 2 calls, executed [10] instructions "
                      "per call; counted 10: agree", table)
        self.assertIsNone(j["builds"][1]["emulator"])
        rows = {line.split()[0]: line.split() for line in table.splitlines()[2:4]}
        for build, multiplier, cycles in zip(j["builds"], ("single", "small"), (32, 63)):
            self.assertEqual(build["multiplier"], multiplier)
            self.assertEqual(build["multiply_cycles"], m0_cycles.MULTIPLY_CYCLES[multiplier])
            self.assertEqual((build["instructions"], build["cycles"], build["bytes"],
                              build["flash_reads"]), (10, cycles, 26, 7))
            row = rows[multiplier]
            self.assertEqual(row[1], f"({build['multiply_cycles']})")
            self.assertEqual([int(v) for v in row[2:6]],
                             [build["instructions"], build["cycles"], build["bytes"],
                              build["flash_reads"]])
            self.assertEqual([c["mhz"] for c in build["clocks"]], [16, 48])
            for k, clock in enumerate(build["clocks"]):
                self.assertEqual(clock["us"], cycles / clock["mhz"])
                self.assertEqual(clock["percent_of_period"],
                                 100 * clock["us"] / j["sample_period_us"])
                self.assertEqual(row[6 + k], f"{clock['us']:.2f}")
                self.assertEqual(row[8 + k], f"{clock['percent_of_period']:.3f}%")

    def test_a_design_s_sample_period(self):
        status, shown = self.main("--sample-period-us", "1000", "--format", "json")
        self.assertEqual(status, 0)
        j = json.loads(shown)
        self.assertEqual(j["sample_period_us"], 1000.0)
        self.assertEqual(j["builds"][0]["clocks"][0]["percent_of_period"], 100 * (32 / 16) / 1000)
        status, table = self.main("--sample-period-us", "1000000")
        header, single = table.splitlines()[1:3]
        self.assertTrue(header.endswith("of 1000 ms at 16 MHz  of 1000 ms at 48 MHz"), header)
        # Each share one column short of its heading's end, as the program's 10 ms table has it.
        self.assertEqual(len(single), len(header) - 2)
        self.assertEqual(single.split()[-2:],
                         [f"{100 * 2 / 1e6:.3f}%", f"{100 * 32 / 48 / 1e6:.3f}%"])
        for bad in ("0", "-5", "inf", "nan"):
            with contextlib.redirect_stderr(io.StringIO()):
                self.assertEqual(self.main("--sample-period-us", bad)[0], 2)

    def test_a_missed_goal_and_a_count_that_differs_fail(self):
        with open(self.log, "a") as f:
            f.write("Trace 99: 0x7f00 [00000000/00000100/00000000/00000000] kernel\n")
        status, shown = self.main("--max-cycles", "31", "--format", "json")
        self.assertEqual(status, 1)
        j = json.loads(shown)
        self.assertEqual(j["goal"], {"max_cycles": 31, "met": False})
        self.assertEqual(j["builds"][0]["emulator"], {"calls": 3, "per_call": [1, 10],
                                                      "agree": False})
        status, table = self.main()
        self.assertEqual(status, 1)
        self.assertIn("DIFFER", table)
        self.assertNotIn("goal", table)


if __name__ == "__main__":
    unittest.main()
