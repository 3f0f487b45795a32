#!/usr/bin/env python3
"""The mutation tool on a tiny C++ file, with fake build and test commands that look at its
lines: its operators, its sample, and its counting of compile failures, catches, timeouts and
survivors."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "checks")
sys.path.insert(0, TOOLS)
import mutate  # noqa: E402

FIXTURE = """\
// A fixture: the fake build and test commands below look at its lines.
#include <cstdio>
#define TWICE(x) \\
    ((x) + (x))

/* a block comment: a < b, 1 + 2
   still the comment: c == d */
int add(int a, int b) {
    return a + b;  // the tests catch a change here: x < y
}

bool smaller(int a, int b) { return a < b && b != 0; }

int total = 0;

void step(int x) {
    total += x;
}

int spin(int n) { return n * 2; }

const char* name = "a < b + 1";
"""

# The fake build fails when the line of `total += x;` changes; the fake test fails when the
# line of `return a + b;` changes and hangs when the line of spin changes.
CHECK = """\
import sys, time
lines = open("tiny.cpp").read().split("\\n")
if sys.argv[1] == "build":
    sys.exit(0 if "    total += x;" in lines else 1)
if "    return a + b;  // the tests catch a change here: x < y" not in lines:
    sys.exit(1)
if "int spin(int n) { return n * 2; }" not in lines:
    time.sleep(60)
"""


def changes(line):
    return sorted((original, replacement)
                  for _, original, replacement, _ in mutate.line_mutants(mutate.mask_code(line)))


class Operators(unittest.TestCase):
    def test_each_kind(self):
        cases = [
            ("    if (a < b && c == 0) {", [("&&", "||"), ("0", "1"), ("<", "<="), ("==", "!=")]),
            ("    while (a >= b || c != d) {", [("!=", "=="), (">=", ">"), ("||", "&&")]),
            ("    if (a > b && a <= c) {", [("&&", "||"), ("<=", "<"), (">", ">=")]),
            ("    return x * 2 - 1;", [("*", "/"), ("-", "+"), ("1", "0"), ("2", "3")]),
            ("    y = a / b + 41;", [("+", "-"), ("/", "*"), ("41", "42")]),
            ("    bool on = true, off = false;", [("false", "true"), ("true", "false")]),
            ("    total += x;", [("+=", "-="), ("total += x;", "")]),
            ("    ++count;", [("++count;", "")]),
            ("    rows[i] -= b;", [("-=", "+="), ("rows[i] -= b;", "")]),
            ("    x *= y;", [("*=", "/="), ("x *= y;", "")]),
        ]
        for line, expected in cases:
            self.assertEqual(changes(line), sorted(expected), line)

    def test_what_is_not_an_operator_or_a_constant(self):
        for line in [
            "    std::vector<std::array<int16_t, 4>> v;",  # the 4 only
            "    p->next = -x;",
            "    std::cout << a >> b;",
            "    const T* p = &*q;",
            "    double d = 1.5e-4 + .5;",  # the + only
            "    int q15 = 0x1F;",
            '    puts("a < b + 1 == 2");',
            "    char c = '<';",
            "    f(a);  // a < b + 1",
            "    int n = 10'000;",
        ]:
            kept = [c for c in changes(line) if c not in (("4", "5"), ("+", "-"))]
            self.assertEqual(kept, [], line)

    def test_comments_and_preprocessor_lines_are_skipped(self):
        lines = {m.line for m in mutate.file_mutants("tiny.cpp", FIXTURE)}
        self.assertEqual(lines, {9, 12, 14, 17, 20})

    def test_apply_changes_one_token_and_deletes_a_statement(self):
        mutants = mutate.file_mutants("tiny.cpp", FIXTURE)
        plus = next(m for m in mutants if m.line == 9)
        self.assertEqual(mutate.apply(FIXTURE, plus).split("\n")[8],
                         "    return a - b;  // the tests catch a change here: x < y")
        deleted = next(m for m in mutants if m.kind == "delete")
        self.assertEqual(mutate.apply(FIXTURE, deleted).split("\n")[16], "    ;")
        for m in mutants:  # every other line as it was
            before, after = FIXTURE.split("\n"), mutate.apply(FIXTURE, m).split("\n")
            self.assertEqual([i for i in range(len(before)) if before[i] != after[i]],
                             [m.line - 1])


class Runs(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="mutate-test-")
        with open(os.path.join(self.root, "tiny.cpp"), "w") as f:
            f.write(FIXTURE)
        with open(os.path.join(self.root, "check.py"), "w") as f:
            f.write(CHECK)

    def tearDown(self):
        shutil.rmtree(self.root)

    def test_the_sample_is_drawn_the_same_for_one_seed(self):
        every = mutate.plan(self.root, ["*.cpp"], None, 1)
        self.assertEqual(len(every), 10)
        first = mutate.plan(self.root, ["*.cpp"], 4, 7)
        self.assertEqual(first, mutate.plan(self.root, ["*.cpp"], 4, 7))
        self.assertEqual(len(first), 4)
        self.assertTrue(set(first) <= set(every))
        samples = {tuple(mutate.plan(self.root, ["*.cpp"], 4, seed)) for seed in range(1, 6)}
        self.assertGreater(len(samples), 1)

    def test_counts_compile_failures_catches_timeouts_and_survivors(self):
        python = sys.executable
        report = os.path.join(self.root, "report.json")
        scratch = os.path.join(self.root, "scratch")
        done = subprocess.run(
            [python, os.path.join(TOOLS, "mutate.py"), "--root", self.root, "--files", "*.cpp",
             "--jobs", "2", "--build", f"{python} check.py build",
             "--test", f"{python} check.py test", "--timeout", "2", "--scratch", scratch,
             "--report", report],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(report) as f:
            outcomes = {}
            for r in json.load(f):
                outcomes.setdefault(r["line"], []).append(r["outcome"])
        self.assertEqual(outcomes, {
            9: ["caught"],
            12: ["survived"] * 4,
            14: ["survived"],
            17: ["compile failure"] * 2,
            20: ["timeout"] * 2,
        })
        # 10 planted, 2 not built, 3 caught (2 by their timeout), 5 survived: 3 of 8.
        rows = [line.split() for line in done.stdout.split("\n")]
        self.assertIn(["tiny.cpp", "10", "2", "3", "2", "5", "37.5%"], rows, done.stdout)
        self.assertIn("tiny.cpp:12: `&&` -> `||`\n    bool smaller(int a, int b)", done.stdout)
        self.assertIn("tiny.cpp:14: `0` -> `1`", done.stdout)
        self.assertNotIn("tiny.cpp:9:", done.stdout)
        self.assertFalse(os.path.exists(scratch))  # removed without --keep


if __name__ == "__main__":
    unittest.main()
