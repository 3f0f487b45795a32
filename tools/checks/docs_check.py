#!/usr/bin/env python3
"""Checks the output blocks a Markdown file quotes against the commands that produce them.

Every fenced block without an info string is an output block, and the line right before it names
its command in an HTML comment:

    <!-- command: $BUILD/bin/pend_study settle -->

or, for a block whose command needs tools or time that only `make docs-check` gives it (qemu,
valgrind, every cross compiler):

    <!-- command, make docs-check only: make -s -C "$SOURCE" pil | sed -n '/^emulator (/,$p' -->

Each command runs in bash, in a temporary folder of its own, with SOURCE set to the folder of the
Markdown file (the project) and every NAME=VALUE given with --env (BUILD: the build folder of the
programs) in its environment. It must succeed, and its standard output must equal the block, line
for line (trailing blanks aside: a Markdown file does not keep them). Blocks that differ are shown as a diff and the check fails; with --update they are
rewritten from the commands' output instead (the file is replaced whole). Without --all the blocks
marked make docs-check only are skipped.
"""
import argparse
import difflib
import os
import re
import subprocess
import sys
import tempfile

MARKER = re.compile(r"<!-- command(?P<only>, make docs-check only)?: (?P<command>.*?) -->", re.S)
FENCE = "```"


class Block:
    def __init__(self, command, only, marker_line, first, last):
        self.command = command  # the shell command
        self.only = only  # make docs-check only
        self.marker_line = marker_line  # 1-based line of the marker's start
        self.first = first  # index of the first content line
        self.last = last  # index one past the last content line (the closing fence)


def parse(lines):
    """The output blocks of the file and a list of problems (an output block with no command,
    a marker with no block, a block left open)."""
    blocks, problems = [], []
    i = 0
    marker = None  # (command, only, line) of a marker just read
    while i < len(lines):
        line = lines[i]
        if line.startswith("<!-- command"):
            start = i
            text = line
            while "-->" not in text and i + 1 < len(lines):
                i += 1
                text += "\n" + lines[i]
            m = MARKER.fullmatch(text.strip())
            if m is None:
                problems.append(f"line {start + 1}: a command marker not of the form "
                                "<!-- command: ... --> or <!-- command, make docs-check only: ... -->")
            else:
                marker = (m.group("command").strip(), m.group("only") is not None, start + 1)
            i += 1
            continue
        if line.startswith(FENCE):
            info = line[len(FENCE):].strip()
            close = i + 1
            while close < len(lines) and not lines[close].startswith(FENCE):
                close += 1
            if close == len(lines):
                problems.append(f"line {i + 1}: a fenced block that is never closed")
                break
            if marker is not None:
                if info:
                    problems.append(f"line {i + 1}: a block after a command marker is an output "
                                    f"block, with no info string (not `{info}`)")
                else:
                    blocks.append(Block(marker[0], marker[1], marker[2], i + 1, close))
            elif not info:
                problems.append(f"line {i + 1}: an output block with no command before it")
            marker = None
            i = close + 1
            continue
        if marker is not None and line.strip():
            problems.append(f"line {marker[2]}: the command marker is not right before a block")
            marker = None
        i += 1
    if marker is not None:
        problems.append(f"line {marker[2]}: the command marker is not right before a block")
    return blocks, problems


def run(command, env):
    """The command's standard output as lines, or None and a message when it fails."""
    with tempfile.TemporaryDirectory(prefix="docs-check-") as work:
        done = subprocess.run(["bash", "-c", command], cwd=work, env=env, capture_output=True,
                              text=True, check=False)
    if done.returncode != 0:
        return None, f"exit status {done.returncode}\n{done.stdout}{done.stderr}"
    return [line.rstrip() for line in done.stdout.splitlines()], None


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("markdown", help="the Markdown file (its folder is SOURCE)")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="set in each command's environment (paths are made absolute)")
    parser.add_argument("--all", action="store_true",
                        help="also the blocks marked make docs-check only")
    parser.add_argument("--update", action="store_true",
                        help="rewrite the blocks from their commands' output")
    args = parser.parse_args(argv)

    path = os.path.abspath(args.markdown)
    env = dict(os.environ, SOURCE=os.path.dirname(path))
    for item in args.env:
        name, sep, value = item.partition("=")
        if not sep or not name:
            parser.error(f"--env takes NAME=VALUE, not {item}")
        env[name] = os.path.abspath(value) if os.path.exists(value) else value

    with open(path, encoding="utf-8") as f:
        text = f.read()
    lines = text.split("\n")
    blocks, problems = parse(lines)
    for p in problems:
        print(f"{args.markdown}: {p}")
    if problems:
        return 1

    failures = skipped = rewritten = 0
    replacements = []
    for b in blocks:
        where = f"{args.markdown}:{b.marker_line}"
        if b.only and not args.all:
            skipped += 1
            continue
        got, error = run(b.command, env)
        if got is None:
            print(f"{where}: FAILED: {b.command}\n{error}")
            failures += 1
            continue
        quoted = [line.rstrip() for line in lines[b.first:b.last]]
        if got == quoted:
            print(f"{where}: ok: {b.command}")
            continue
        if args.update:
            print(f"{where}: updated: {b.command}")
            replacements.append((b, got))
            rewritten += 1
            continue
        print(f"{where}: DIFFERS: {b.command}")
        sys.stdout.writelines(difflib.unified_diff(
            [q + "\n" for q in quoted], [g + "\n" for g in got],
            f"{args.markdown} (quoted)", f"{args.markdown} (the command now)", lineterm="\n"))
        failures += 1

    if replacements:
        for b, got in sorted(replacements, key=lambda r: r[0].first, reverse=True):
            lines[b.first:b.last] = got
        folder = os.path.dirname(path)
        with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=folder, delete=False,
                                         prefix=".docs-check-") as f:
            f.write("\n".join(lines))
        os.chmod(f.name, os.stat(path).st_mode & 0o7777)
        os.replace(f.name, path)

    summary = f"{len(blocks) - skipped - failures - rewritten} of {len(blocks)} blocks as quoted"
    if rewritten:
        summary += f", {rewritten} rewritten"
    if skipped:
        summary += f", {skipped} skipped (make docs-check only)"
    if failures:
        summary += f", {failures} FAILED"
    print(f"docs-check: {summary}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
