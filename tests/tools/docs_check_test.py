#!/usr/bin/env python3
"""tools/checks/docs_check.py on small Markdown files: blocks as quoted pass, blanks that end a line
included, a changed output fails with a diff, --update rewrites only the blocks that differ, a
failing command or an output block with no command fails, make docs-check only blocks run only
with --all, masks replace a machine's field in place, several files are checked in one run, and
each command gets SOURCE, the --env values and an empty folder of its own.
Usage: docs_check_test.py <docs_check.py>"""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = None


def check(markdown, *args):
    """The checker's status and output on the file (and any other files among args)."""
    done = subprocess.run([sys.executable, TOOL, markdown, *args], capture_output=True, text=True,
                          check=False)
    return done.returncode, done.stdout + done.stderr


class DocsCheck(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.md = os.path.join(self.work.name, "README.md")

    def tearDown(self):
        self.work.cleanup()

    def write(self, text):
        with open(self.md, "w", encoding="utf-8") as f:
            f.write(text)

    def read(self):
        with open(self.md, encoding="utf-8") as f:
            return f.read()

    def test_blocks_as_quoted_pass_and_the_blanks_that_end_a_line_count(self):
        self.write("Text\n\n<!-- command: printf 'a  \\nb\\n' -->\n```\na  \nb\n```\n\n"
                   "```sh\nmake run\n```\n")
        status, out = check(self.md)
        self.assertEqual(status, 0, out)
        self.assertIn("1 of 1 blocks as quoted", out)
        stripped = "<!-- command: printf 'a  \\nb\\n' -->\n```\na\nb\n```\n"
        self.write(stripped)
        status, out = check(self.md)
        self.assertEqual(status, 1, out)
        self.assertIn("DIFFERS", out)
        status, out = check(self.md, "--update")
        self.assertEqual(status, 0, out)
        self.assertEqual(self.read(), stripped.replace("```\na\n", "```\na  \n"))

    def test_a_changed_output_fails_with_a_diff(self):
        self.write("<!-- command: echo 168 -->\n```\n172\n```\n")
        status, out = check(self.md)
        self.assertEqual(status, 1)
        self.assertIn("DIFFERS", out)
        self.assertIn("-172\n", out)
        self.assertIn("+168\n", out)

    def test_update_rewrites_only_the_blocks_that_differ(self):
        before = ("# Title\n\n<!-- command: echo same -->\n```\nsame\n```\n\nMiddle text.\n\n"
                  "<!-- command: printf 'one\\ntwo\\nthree\\n' -->\n```\nold\n```\nEnd.\n")
        self.write(before)
        status, out = check(self.md, "--update")
        self.assertEqual(status, 0, out)
        self.assertIn("1 rewritten", out)
        self.assertEqual(self.read(), before.replace("```\nold\n```", "```\none\ntwo\nthree\n```"))
        status, out = check(self.md)
        self.assertEqual(status, 0, out)

    def test_a_failing_command_fails_and_is_never_written(self):
        before = "<!-- command: echo partial; exit 3 -->\n```\nquoted\n```\n"
        self.write(before)
        for args in ((), ("--update",)):
            status, out = check(self.md, *args)
            self.assertEqual(status, 1)
            self.assertIn("exit status 3", out)
            self.assertEqual(self.read(), before)

    def test_an_output_block_needs_a_command_and_a_marker_needs_a_block(self):
        cases = {
            "```\npasted\n```\n": "an output block with no command",
            "<!-- command: echo x -->\nText.\n\n```\nx\n```\n": "not right before a block",
            "<!-- command: echo x -->\n```sh\nx\n```\n": "no info string",
            "<!-- command echo x -->\n```\nx\n```\n": "not of the form",
        }
        for text, problem in cases.items():
            with self.subTest(text=text):
                self.write(text)
                status, out = check(self.md)
                self.assertEqual(status, 1)
                self.assertIn(problem, out)

    def test_make_only_blocks_run_only_with_all(self):
        self.write("<!-- command, make docs-check only: echo now -->\n```\nthen\n```\n")
        status, out = check(self.md)
        self.assertEqual(status, 0, out)
        self.assertIn("1 skipped (make docs-check only)", out)
        status, out = check(self.md, "--all")
        self.assertEqual(status, 1)
        self.assertIn("+now", out)

    def test_marked_only_runs_the_marked_blocks_alone(self):
        # The unmarked block would fail if it ran; the marked one fails: only it is reported.
        self.write("<!-- command: echo one -->\n```\nwrong\n```\n\n"
                   "<!-- command, make docs-check only: echo now -->\n```\nthen\n```\n")
        status, out = check(self.md, "--marked-only")
        self.assertEqual(status, 1)
        self.assertIn("+now", out)
        self.assertNotIn("+one", out)
        self.assertIn("1 skipped (not marked make docs-check only)", out)

    def test_commands_get_source_the_env_values_and_an_empty_folder(self):
        build = os.path.join(self.work.name, "build")
        os.mkdir(build)
        self.write('<!-- command: echo "$SOURCE" "$BUILD" "$MODE"; ls -A | wc -l; touch here -->\n'
                   f"```\n{self.work.name} {build} fast\n0\n```\n\n"
                   "<!-- command: ls -A | wc -l -->\n```\n0\n```\n")
        status, out = check(self.md, "--source", self.work.name, "--env",
                            "BUILD=" + os.path.relpath(build), "--env", "MODE=fast")
        self.assertEqual(status, 0, out)

    def test_source_is_the_checkers_project_by_default(self):
        project = os.path.dirname(os.path.dirname(os.path.dirname(TOOL)))
        self.write(f'<!-- command: echo "$SOURCE" -->\n```\n{project}\n```\n')
        status, out = check(self.md)
        self.assertEqual(status, 0, out)

    def test_a_mask_replaces_a_machines_field_in_place(self):
        # The lanes column of the second row depends on the CPU; the first row's does not.
        text = ("<!-- command: printf 'cross    SCALAR   ok\\nnative   %s ok\\n' \"$LANES\" -->\n"
                "<!-- mask <cpu>: ^native +(\\S+ *) -->\n"
                "```\ncross    SCALAR   ok\nnative   <cpu>    ok\n```\n")
        self.write(text)
        for lanes in ("AVX2    ", "AVX3_DL "):
            with self.subTest(lanes=lanes):
                status, out = check(self.md, "--env", "LANES=" + lanes)
                self.assertEqual(status, 0, out)
        # Unmasked, the literal is the machine's and differs; --update writes the masked output.
        self.write(text.replace("<!-- mask <cpu>: ^native +(\\S+ *) -->\n", ""))
        status, out = check(self.md, "--env", "LANES=AVX2    ")
        self.assertEqual(status, 1, out)
        self.assertIn("+native   AVX2     ok", out)
        self.write(text.replace("<cpu>    ok", "AVX2     ok"))
        status, out = check(self.md, "--update", "--env", "LANES=AVX3    ")
        self.assertEqual(status, 0, out)
        self.assertEqual(self.read(), text)

    def test_masks_apply_in_order_to_every_match_and_without_a_group_to_the_whole(self):
        self.write("<!-- command: echo 'a 12 b 345 c 6789' -->\n"
                   "<!-- mask N: [0-9]+ -->\n<!-- mask X: (c) -->\n"
                   "```\na N  b N   X N   \n```\n")
        status, out = check(self.md)
        self.assertEqual(status, 0, out)

    def test_a_mask_needs_its_form_a_marker_and_a_valid_pattern(self):
        cases = {
            "<!-- mask <cpu> ^x -->\n": "not of the form",
            "<!-- mask <cpu>: x -->\n```\nx\n```\n": "not between a command marker",
            "<!-- command: echo x -->\n<!-- mask X: (x -->\n```\nx\n```\n": "not valid",
        }
        for text, problem in cases.items():
            with self.subTest(text=text):
                self.write(text)
                status, out = check(self.md)
                self.assertEqual(status, 1)
                self.assertIn(problem, out)

    def test_several_files_in_one_run_and_a_problem_in_one_runs_none(self):
        other = os.path.join(self.work.name, "other.md")
        with open(other, "w", encoding="utf-8") as f:
            f.write("<!-- command: echo two -->\n```\nold\n```\n")
        self.write("<!-- command: echo one -->\n```\none\n```\n")
        status, out = check(self.md, other)
        self.assertEqual(status, 1, out)
        self.assertIn("README.md:1: ok", out)
        self.assertIn("other.md:1: DIFFERS", out)
        self.assertIn("1 of 2 blocks as quoted in 2 files, 1 FAILED", out)
        status, out = check(self.md, other, "--update")
        self.assertEqual(status, 0, out)
        with open(other, encoding="utf-8") as f:
            self.assertEqual(f.read(), "<!-- command: echo two -->\n```\ntwo\n```\n")
        # A problem in the second file: nothing of the first is run.
        self.write("<!-- command: touch ran; echo one -->\n```\none\n```\n")
        with open(other, "w", encoding="utf-8") as f:
            f.write("```\npasted\n```\n")
        status, out = check(self.md, other, "--source", self.work.name)
        self.assertEqual(status, 1, out)
        self.assertIn("other.md: line 1: an output block with no command", out)
        self.assertNotIn("ok:", out)


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
