#!/usr/bin/env python3
"""tools/checks/docs_check.py on small Markdown files: blocks as quoted pass, a changed output fails with
a diff, --update rewrites only the blocks that differ, a failing command or an output block with
no command fails, make docs-check only blocks run only with --all, and each command gets SOURCE,
the --env values and an empty folder of its own.
Usage: docs_check_test.py <docs_check.py>"""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = None


def check(markdown, *args):
    done = subprocess.run([sys.executable, TOOL, *args, markdown], capture_output=True, text=True,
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

    def test_blocks_as_quoted_pass_and_trailing_blanks_do_not_count(self):
        self.write("Text\n\n<!-- command: printf 'a  \\nb\\n' -->\n```\na\nb\n```\n\n"
                   "```sh\nmake run\n```\n")
        status, out = check(self.md)
        self.assertEqual(status, 0, out)
        self.assertIn("1 of 1 blocks as quoted", out)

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

    def test_commands_get_source_the_env_values_and_an_empty_folder(self):
        build = os.path.join(self.work.name, "build")
        os.mkdir(build)
        self.write('<!-- command: echo "$SOURCE" "$BUILD" "$MODE"; ls -A | wc -l; touch here -->\n'
                   f"```\n{self.work.name} {build} fast\n0\n```\n\n"
                   "<!-- command: ls -A | wc -l -->\n```\n0\n```\n")
        status, out = check(self.md, "--env", "BUILD=" + os.path.relpath(build), "--env",
                            "MODE=fast")
        self.assertEqual(status, 0, out)


if __name__ == "__main__":
    TOOL = os.path.abspath(sys.argv.pop(1))
    unittest.main()
