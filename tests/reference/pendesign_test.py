#!/usr/bin/env python3
"""The model's loop of any shape (reference/model/pendesign.py) against small cases worked by
hand: every number below is exact in binary64 (sums and products of powers of two and small
integers), so each expected value follows from the definitions with pencil and paper, as the
comments show. The cases that need numpy or scipy (the unstable modes of a plant of two states,
a continuous plant's hold) are skipped without them."""
import importlib.util
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "reference", "model"))
import pendesign as d  # noqa: E402
import pendmodel as m  # noqa: E402

DESIGNS = os.path.join(HERE, "..", "..", "designs")
HAVE_NUMPY = importlib.util.find_spec("numpy") is not None
HAVE_SCIPY = HAVE_NUMPY and importlib.util.find_spec("scipy") is not None


def design(text):
    return d.parse_design(text.encode("utf-8"), "case.toml")


# One state, one sensor, one drive and a static gain (no controller state): x' = x / 2 + u / 4,
# y = x; the sensor maps 2.0 to 32768 counts (q = 16384 y), the command count v drives
# u = 4 v / 32768 = v / 8192, and the gain -16384 at output scale 32768 stands for -1/2:
# v = -q / 2 whenever q is a multiple of 2 (every shift then exact, floor and nearest alike).
STATIC = """
[plant]
A = [[0.5]]
B = [[0.25]]
C = [[1.0]]
D = [[0.0]]
initial = [1.0]
[sensors]
range = [2.0]
[actuator]
range = 4.0
[controller]
A = []
B = []
C = [[]]
D = [[-16384]]
output_scale = 32768
"""
# step j: y before -> q, v, u; then y = x, x' = x/2 + u/4 (the outputs read the old state)
#   0: y 0      -> 0, 0, 0         y = 1,       x = 0.5
#   1: y 1      -> 16384, -8192, -1   y = 0.5,  x = 0.25 - 0.25 = 0
#   2: y 0.5    -> 8192, -4096, -0.5  y = 0,    x = -0.125
#   3: y 0      -> 0, 0, 0         y = -0.125,  x = -0.0625
#   4: y -0.125 -> -2048, 1024, 0.125 y = -0.0625, x = -0.03125 + 0.03125 = 0
#   5: y -0.0625 -> -1024, 512, 0.0625 y = 0,   x = 0.015625
STATIC_HISTORY = (
    "0.000000 1.000000\r\n0.010000 0.500000\r\n0.020000 0.000000\r\n"
    "0.030000 -0.125000\r\n0.040000 -0.062500\r\n0.050000 0.000000\r\n"
)


class StaticGain(unittest.TestCase):
    def test_every_controller_runs_the_hand_history(self):
        static = design(STATIC)
        self.assertEqual(static.shape, (1, 1, 1, 0))
        for variant in m.VARIANTS:
            run = d.run_design(static, 0.9, 6, variant)
            self.assertEqual(d.history_text(run), STATIC_HISTORY, variant)

    def test_records_and_counts(self):
        loop = d.DesignLoop(design(STATIC), 0.0, "wrap/floor")
        records = [loop.step() for _ in range(3)]
        self.assertEqual([r.q for r in records], [[0.0], [16384.0], [8192.0]])
        self.assertEqual([r.command for r in records], [[0], [-8192], [-4096]])
        self.assertEqual([r.drive for r in records], [[0.0], [-1.0], [-0.5]])
        self.assertEqual([r.x for r in records], [[0.5], [0.0], [-0.125]])
        # Wide rows: the exact sum -16384 q, shifted, scaled by 32768 and shifted: -q / 2.
        self.assertEqual([r.wide for r in records], [[0], [-8192], [-4096]])

    def test_judge_and_json(self):
        # Another shape: every output judged at target 0 within 0.02 x 2 = 0.04, bound 10 x 2.
        static = design(STATIC)
        self.assertEqual(static.judged, ((0, 0.0, 0.04),))
        self.assertEqual(static.bounds, ((0, 20.0),))
        # Five steps: the tail is step 4, |y| = 0.0625 > 0.04; six: step 5, y = 0, kept.
        five = d.run_design(static, 0.0, 5, "wrap/floor")
        self.assertEqual((five.verdict.kept, five.verdict.by), (False, "not_at_target"))
        six = d.run_design(static, 0.0, 6, "wrap/floor")
        doc = d.run_json(static, 0.0, 6, "wrap/floor", six)
        self.assertTrue(doc["verdict"]["kept"])
        self.assertEqual(doc["tail"], {"steps": 1, "y0": {"min": 0.0, "max": 0.0, "finite": True}})
        self.assertEqual(doc["scenario"], {"reference": 0.0, "initial": {"x0": 1.0}, "steps": 6})
        channels = doc["counts"]["channels"]
        self.assertEqual([(c["channel"], c["largest"], c["beyond_int16"]) for c in channels],
                         [("sensor y0", 16384.0, 0), ("command", 8192.0, 0)])  # fmt: skip
        self.assertEqual(channels[0]["headroom_bits"], 1.0)  # log2(32768 / 16384)
        self.assertEqual(doc["design"]["shape"],
                         {"states": 1, "inputs": 1, "outputs": 1, "controller_states": 0})


# One state read by three sensors of range 32768 (q = y) and a drive of range 32768 (drive = v):
# the arithmetic's four variants on one row, worked in integers.
EDGES = """
[plant]
A = [[0.0]]
B = [[0.0]]
C = [[1.0], [1.0], [1.0]]
D = [[0.0], [0.0], [0.0]]
initial = [%s]
[sensors]
range = [32768.0, 32768.0, 32768.0]
[actuator]
range = 32768.0
[controller]
A = []
B = []
C = [[]]
D = [[%s]]
output_scale = %d
"""


class Arithmetic(unittest.TestCase):
    def command_at_step_1(self, initial, row, scale, variant):
        loop = d.DesignLoop(design(EDGES % (initial, row, scale)), 0.0, variant)
        loop.step()  # step 0 senses y = 0; step 1 senses the initial state
        r = loop.step()
        self.assertEqual(r.drive, [float(r.command[0])])
        return r.s, r.command[0]

    def test_the_row_sum_wraps_modulo_2_to_the_32(self):
        # 3 x 32767^2 = 3221028867 wraps to -1073938429 in every mode; >> 15 floors to -32774
        # (32774 x 32768 = 1073938432), x 32768 and >> 15 gives -32774 again: the low 16 bits
        # are 32762, clamped it is -32768.
        for variant, command in (("wrap/floor", 32762), ("saturate/floor", -32768)):
            s, v = self.command_at_step_1("32767.0", "32767, 32767, 32767", 32768, variant)
            self.assertEqual((s, v), ([32767] * 3, command), variant)

    def test_the_scale_product_wraps_or_clamps(self):
        # One sensor of 32767: 32767^2 >> 15 = 32766, and (32767^2 + 2^14) >> 15 = 32766 too.
        # 32766 x (2^31 - 1) = 16383 x 2^32 - 32766: wrapped -32766, >> 15 gives -1 (nearest:
        # (-32766 + 2^14) >> 15 = -1). Clamped to 2^31 - 1: >> 15 gives 65535 (nearest 65536),
        # clamped to 32767.
        row = "32767, 0, 0"
        for variant, command in (("wrap/floor", -1), ("wrap/nearest", -1),
                                 ("saturate/floor", 32767), ("saturate/nearest", 32767)):
            self.assertEqual(self.command_at_step_1("32767.0", row, (1 << 31) - 1, variant)[1],
                             command, variant)  # fmt: skip

    def test_the_shifts_floor_or_round(self):
        # q = 3 and the gain -1/2: -16384 x 3 = -49152 = -1.5 x 2^15. Floor: -2, x 32768 =
        # -65536, -2. Nearest: (-49152 + 16384) >> 15 = -1, x 32768 = -32768, -1.
        for variant, command in (("wrap/floor", -2), ("wrap/nearest", -1),
                                 ("saturate/floor", -2), ("saturate/nearest", -1)):
            self.assertEqual(self.command_at_step_1("3.0", "-16384, 0, 0", 32768, variant)[1],
                             command, variant)  # fmt: skip

    def test_sensor_counts_wrap_or_clamp(self):
        # q = 40000: truncated and wrapped 40000 - 65536 = -25536, or clamped to 32767; the
        # ideal controller takes q itself. The gain 0 keeps the command at 0.
        for variant, count in (("wrap/floor", -25536), ("saturate/floor", 32767),
                               ("ideal", 40000.0)):
            self.assertEqual(self.command_at_step_1("40000.0", "0, 0, 0", 1, variant)[0],
                             [count] * 3, variant)  # fmt: skip


# Two states, two drives, two sensors and one controller state. Sensor 1 compares with the
# reference: e1 = y1 - r (sensors.reference [0, 1]); drive 1 adds r x 1. At r = 0.5:
#   sensors q0 = 32768 e0 / 2 = 16384 e0, q1 = 32768 e1 / 4 = 8192 e1; drives u0 = 8 v0 / 32768,
#   u1 = 16 v1 / 32768 + 0.5. The counts at scale 32768: xc' = xc / 2 + s0 / 4,
#   v0 = xc / 2 - s1 / 4, v1 = s0 / 8 (every shift below exact).
#   y0 = x0, y1 = x1 + u0 / 2; x0' = x0 / 2 + x1 / 4 + u0, x1' = x1 / 2 + 2 u1.
TWO = """
sample_time = 0.25
[plant]
A = [[0.5, 0.25], [0.0, 0.5]]
B = [[1.0, 0.0], [0.0, 2.0]]
C = [[1.0, 0.0], [0.0, 1.0]]
D = [[0.0, 0.0], [0.5, 0.0]]
initial = [1.0, -1.0]
states = ["p", "v"]
inputs = ["left", "right"]
outputs = ["p", "v"]
[sensors]
range = [2.0, 4.0]
reference = [0.0, 1.0]
[actuator]
range = [8.0, 16.0]
reference_gain = [0.0, 1.0]
[controller]
A = [[16384]]
B = [[8192, 0]]
C = [[16384], [0]]
D = [[0, -8192], [4096, 0]]
state_scale = 32768
output_scale = 32768
"""
# step 0: y = (0, 0): e = (0, -0.5), s = (0, -4096); xc' = 0, v = (1024, 0), u = (0.25, 0.5);
#   y = (1, -1 + 0.125) = (1, -0.875), x = (0.5 - 0.25 + 0.25, -0.5 + 1) = (0.5, 0.5).
# step 1: e = (1, -1.375), s = (16384, -11264); xc' = 4096, v = (2816, 2048),
#   u = (0.6875, 1.5); y = (0.5, 0.5 + 0.34375), x = (0.25 + 0.125 + 0.6875, 0.25 + 3).
# step 2: e = (0.5, 0.34375), s = (8192, 2816); xc' = 2048 + 2048 = 4096,
#   v = (2048 - 704, 1024) = (1344, 1024), u = (0.328125, 1.0); y = (1.0625, 3.25 + 0.1640625).
TWO_RECORDS = (
    ([0, -4096], [0], [1024, 0], [0.25, 0.5], [1.0, -0.875], [0.5, 0.5]),
    ([16384, -11264], [4096], [2816, 2048], [0.6875, 1.5], [0.5, 0.84375], [1.0625, 3.25]),
    ([8192, 2816], [4096], [1344, 1024], [0.328125, 1.0], [1.0625, 3.4140625], None),
)


class TwoByTwo(unittest.TestCase):
    def test_three_steps_by_hand(self):
        two = design(TWO)
        self.assertEqual(two.shape, (2, 2, 2, 1))
        for variant in ("wrap/floor", "saturate/nearest", "ideal"):
            loop = d.DesignLoop(two, 0.5, variant)
            for j, (s, xc, v, u, y, x) in enumerate(TWO_RECORDS):
                r = loop.step()
                self.assertEqual(r.t, 0.25 * j)
                self.assertEqual((r.s, r.after, r.command, r.drive, r.y), (s, xc, v, u, y),
                                 (variant, j))  # fmt: skip
                if x is not None:
                    self.assertEqual(r.x, x, (variant, j))

    def test_names_and_the_default_judge(self):
        two = design(TWO)
        self.assertEqual(d.count_names(two),
                         ["sensor p", "sensor v", "state 0", "command left", "command right"])
        # Only the output with a reference is judged, at "reference" within 0.02 x 4; every
        # output is bounded at 10 x its range.
        self.assertEqual(two.judged, ((1, "reference", 0.08),))
        self.assertEqual(two.bounds, ((0, 20.0), (1, 40.0)))
        # The target of "reference" is r x reference[c] = 0.5 x 1: an output at 0.55 is inside,
        # one at 0.6 outside (0.1 > 0.08).
        judge = d.DesignJudge(two, 0.5, 1, False)
        self.assertTrue(judge.observe(0, [0.0, 0.55], [0.0, 0.0]))
        self.assertTrue(judge.verdict().kept)
        judge.observe(0, [0.0, 0.6], [0.0, 0.0])
        self.assertEqual(judge.verdict().by, "not_at_target")

    def test_a_judge_table_in_place_of_the_defaults(self):
        two = design(TWO + '[judge]\ntarget = { p = 0.25, v = "reference" }\n'
                           "tolerance = { p = 0.5 }\nbound = { v = 3.0 }\n")  # fmt: skip
        self.assertEqual(two.judged, ((0, 0.25, 0.5), (1, "reference", 0.08)))
        self.assertEqual(two.bounds, ((1, 3.0),))


# One unstable state: x' = 2 x + u, y = x, drive range 4, no controller gain (u = r x gain).
UNSTABLE = """
sample_time = 0.25
[plant]
A = [[2.0]]
B = [[1.0]]
C = [[1.0]]
D = [[0.0]]
initial = [%s]
[sensors]
range = [2.0]
[actuator]
range = 4.0
reference_gain = %s
[controller]
A = []
B = []
C = [[]]
D = [[0]]
output_scale = 1
%s
"""


class Judge(unittest.TestCase):
    def verdict(self, initial, gain, variant, reference=0.0, judge=""):
        run = d.run_design(design(UNSTABLE % (initial, gain, judge)), reference, 10, variant)
        return d.run_json(design(UNSTABLE % (initial, gain, judge)), reference, 10, variant,
                          run)["verdict"]  # fmt: skip

    def test_beyond_recovery_with_fixed_point_only(self):
        # lambda = 2, w = 1: the bound is 2 (|w B| U) / (2 - 1) = 2 x 4 = 8 for U = 4. From 5:
        # x = 10 after step 0, beyond it. The ideal controller is never judged so: y = 5, 10,
        # 20, 40 is beyond the output bound 10 x 2 = 20 at step 3 (time 0.75).
        fixed = self.verdict("5.0", "0.0", "wrap/floor")
        self.assertEqual((fixed["lost_by"], fixed["step"], fixed["time"]),
                         ("beyond_recovery", 0, 0.0))  # fmt: skip
        ideal = self.verdict("5.0", "0.0", "ideal")
        self.assertEqual((ideal["lost_by"], ideal["step"], ideal["time"]),
                         ("beyond_bound", 3, 0.75))  # fmt: skip

    def test_the_largest_drive_counts_the_reference_term(self):
        # r = 1, gain 2: U = 4 + 2 = 6, bound 12; u = 2 every step, x = 12 after step 0 (not
        # beyond: equal), 26 after step 1.
        fixed = self.verdict("5.0", "2.0", "saturate/floor", reference=1.0)
        self.assertEqual((fixed["lost_by"], fixed["step"]), ("beyond_recovery", 1))

    def test_not_finite_comes_first(self):
        # From 1e308 with the bound 1e308: y = 1e308 (not beyond), x = 2e308 = inf; step 1's
        # output is inf.
        ideal = self.verdict("1e308", "0.0", "ideal", judge="[judge]\nbound = { y0 = 1e308 }")
        self.assertEqual((ideal["lost_by"], ideal["step"], ideal["not_finite_from"]),
                         ("not_finite", 1, 1))  # fmt: skip

    @unittest.skipUnless(HAVE_NUMPY, "numpy missing")
    def test_a_conjugate_pair_once(self):
        # A = [[0, -2], [2, 0]]: lambda = +-2i, w = (1, i) for 2i (w A = (2i, -2) = 2i w), so
        # |w . x| / |w| = |x| and |w . B| / |w| = 1 for B = (1, 0): beyond once |x| > 2 x 4.
        rotating = design("""
[plant]
A = [[0.0, -2.0], [2.0, 0.0]]
B = [[1.0], [0.0]]
C = [[1.0, 0.0]]
D = [[0.0]]
[sensors]
range = [1.0]
[actuator]
range = 4.0
[controller]
A = []
B = []
C = [[]]
D = [[0]]
output_scale = 1
""").with_hold([[0.0, -2.0], [2.0, 0.0]], [[1.0], [0.0]])
        test = d.RecoveryTest(rotating, 0.0)
        self.assertEqual(len(test.modes), 1)
        self.assertFalse(test.beyond([6.0, 5.0]))  # |x| = 7.8
        self.assertTrue(test.beyond([6.0, -5.5]))  # |x| = 8.1

    def test_the_program_keeps_its_mode_and_its_words(self):
        program = d.read_design(os.path.join(DESIGNS, "program.toml"))
        self.assertEqual(d.RecoveryTest(program, 0.9).modes[0][0], None)
        self.assertEqual(d.lost_by_end(program), "not_at_reference")
        self.assertEqual(d.count_names(program), list(m.COUNT_NAMES))


class Quantization(unittest.TestCase):
    def test_physical_gains_to_full_scale_and_counts(self):
        # State ranges (2, 8), sensor range 4, actuator range 8:
        #   Afs = [[0.5 x 2 / 2, 1 x 8 / 2], [2 x 2 / 8, 0.25 x 8 / 8]] = [[0.5, 4], [0.5, 0.25]]
        #   Bfs = [[1 x 4 / 2], [4 x 4 / 8]] = [[2], [2]]
        #   Cfs = [[0.125 x 2 / 8, 0.5 x 8 / 8]] = [[0.03125, 0.5]], Dfs = [[1 x 4 / 8]] = [[0.5]]
        # Each row on its own scale. State row 0 (largest 4): ceil(4 x 2^30 / 32767) = 131077
        # (32767 x 131076 = 2^32 - 4); entries g 2^30 / 131077: 4 -> 32766.75 -> 32767,
        # 2 -> 16383.375 -> 16383, 0.5 -> 4095.84375 -> 4096. State row 1 (largest 2):
        # ceil(2 x 2^30 / 32767) = 65539 (32767 x 65538 = 2^31 - 2); 2 -> 32766.50007 -> 32767,
        # 0.5 -> 8191.625 -> 8192, 0.25 -> 4095.81 -> 4096: twice row 0's counts for the same
        # gains, a bit kept. Output scale: ceil(0.5 x 2^30 / 32767) = 16385 (32767 x 16384 =
        # 2^29 - 16384); 0.5 -> 32766.0001 -> 32766, 0.03125 -> 2047.875 -> 2048: a sum of
        # 67580 x 32768 = 2214461440, past 2^31 - 1, so the reader raises the row's scale to
        # ceil(16385 x 2214461440 / (2^31 - 1)) + 1 = 16898: 0.5 -> 31771.49 -> 31771,
        # 0.03125 -> 1985.72 -> 1986, a sum of 65528 x 32768 = 2147221504, within int32.
        physical = design("""
[plant]
A = [[1.0, 0.0], [0.0, 1.0]]
B = [[1.0], [0.0]]
C = [[1.0, 0.0]]
D = [[0.0]]
[sensors]
range = [4.0]
[actuator]
range = 8.0
[controller]
A_real = [[0.5, 1.0], [2.0, 0.25]]
B_real = [[1.0], [4.0]]
C_real = [[0.125, 0.5]]
D_real = [[1.0]]
gains = "physical"
state_range = [2.0, 8.0]
""")
        self.assertEqual(physical.ideal_gains, ([[0.5, 4.0], [0.5, 0.25]], [[2.0], [2.0]],
                                                [[0.03125, 0.5]], [[0.5]]))  # fmt: skip
        self.assertEqual((physical.state_scale, physical.output_scale), ([131077, 65539], 16898))
        self.assertEqual(physical.counts, ([[4096, 32767], [8192, 4096]], [[16383], [32767]],
                                           [[1986, 31771]], [[31771]]))  # fmt: skip

    def test_a_short_word(self):
        # 8 bits: words of 2^8, at most 127 of them. The state scale: ceil(0.5 x 2^30 / 32512) =
        # 16514 (32512 x 16513 = 2^29 - 256); 0.5 x 2^30 / 16514 / 256 = 126.99 -> 127 words =
        # 32512, -0.25 -> -63.496 -> -63 words = -16128. The output equation, all zero: scale 1.
        counts, state_scale, output_scale = d.quantize(
            ([[0.5]], [[-0.25]], [[0.0]], [[0.0]]), 8)
        self.assertEqual((counts, state_scale, output_scale),
                         (([[32512]], [[-16128]], [[0]], [[0]]), 16514, 1))  # fmt: skip

    def test_the_program_design_is_the_program(self):
        program = d.read_design(os.path.join(DESIGNS, "program.toml"))
        self.assertEqual(program.counts, d.PROGRAM_COUNTS)
        self.assertEqual((program.state_scale, program.output_scale), (122955, 153480))
        self.assertEqual(program.discrete, d.PROGRAM_PLANT)
        self.assertEqual(program.outputs, ("angle", "position", "drive"))
        run = d.run_design(program, 0.9, 71, "wrap/floor")
        self.assertEqual(run.history, m.program_run()[0])


class Files(unittest.TestCase):
    def test_refused(self):
        for why, text in (
            ("an unknown key", STATIC + "gain = 1\n"),
            ("counts and real gains", STATIC + "D_real = [[1.0]]\n"),
            ("a shape that does not match", STATIC.replace("D = [[-16384]]", "D = [[1, 2]]")),
            ("a range of 0", STATIC.replace("range = [2.0]", "range = [0.0]")),
            ("a name", STATIC.replace("initial", 'outputs = ["Y"]\ninitial')),
            ("a count beyond int16", STATIC.replace("-16384", "-32769")),
            ("no sensor range for another shape", STATIC.replace("range = [2.0]", "")),
        ):
            with self.assertRaises(d.DesignError, msg=why):
                design(text)


@unittest.skipUnless(HAVE_SCIPY, "numpy or scipy missing")
class Hold(unittest.TestCase):
    def test_a_double_integrator(self):
        # x'' = u held over 0.5: A = [[1, 0.5], [0, 1]], B = [[0.125], [0.5]] (t^2 / 2, t).
        a, b = d.zero_order_hold([[0.0, 1.0], [0.0, 0.0]], [[0.0], [1.0]], 0.5)
        self.assertEqual((a, b), ([[1.0, 0.5], [0.0, 1.0]], [[0.125], [0.5]]))


if __name__ == "__main__":
    unittest.main()
