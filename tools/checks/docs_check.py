#!/usr/bin/env python3
"""Checks the output blocks of Markdown files against the commands that produce them.

Every fenced block without an info string is an output block, and the line right before it names
its command in an HTML comment:

    <!-- command: $BUILD/bin/pend_study settle -->

or, for a block whose command needs tools or time that only `make docs-check` gives it (qemu,
valgrind, every cross compiler):

    <!-- command, make docs-check only: make -s -C "$SOURCE" pil | sed -n '/^emulator (/,$p' -->

A field of the output that depends on the machine (the lanes' target the CPU runs, say) is
masked: lines of the form

    <!-- mask TEXT: PATTERN -->

between the command and its block replace, in every line of the output, each match of the
Python regular expression PATTERN (its first group, when it has one) with TEXT, padded with
blanks to the width it replaces so the columns after it stay in place. The block quotes the
masked output, which is what is compared and what --update writes.

Each command runs in bash, in a temporary folder of its own, with SOURCE set to the project's
folder (--source, by default the one this checker belongs to) and every NAME=VALUE given with
--env (BUILD: the build folder of the programs) in its environment. It must succeed, and its
standard output must equal the block line for line, the blanks that end a line included (an
editor that strips them fails the check; --update puts them back). Blocks that differ are shown
as a diff and the check fails; with --update they are rewritten from the commands' output
instead (each file replaced whole). Without --all the blocks marked make docs-check only are
skipped; with --marked-only those blocks alone are checked (the CI's make test has checked the
others already, as the CTest case docs_check).
"""
import argparse
import difflib
import os
import re
import subprocess
import sys
import tempfile

MARKER = re.compile(r"<!-- command(?P<only>, make docs-check only)?: (?P<command>.*?) -->", re.S)
MASK = re.compile(r"<!-- mask (?P<text>[^\s:]+): (?P<pattern>.*?) -->")
FENCE = "```"
# The project this checker is part of: tools/checks/ is two folders below it.
PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


class Block:
    def __init__(self, command, only, masks, marker_line, first, last):
        self.command = command  # the shell command
        self.only = only  # make docs-check only
        self.masks = masks  # (compiled pattern, text) in the order given
        self.marker_line = marker_line  # 1-based line of the marker's start
        self.first = first  # index of the first content line
        self.last = last  # index one past the last content line (the closing fence)


def parse(lines):
    """The output blocks of the file and a list of problems (an output block with no command,
    a marker with no block, a mask with no marker, a block left open)."""
    blocks, problems = [], []
    i = 0
    marker = None  # [command, only, line, masks] of a marker just read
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
                marker = [m.group("command").strip(), m.group("only") is not None, start + 1, []]
            i += 1
            continue
        if line.startswith("<!-- mask"):
            m = MASK.fullmatch(line.strip())
            if m is None:
                problems.append(f"line {i + 1}: a mask not of the form <!-- mask TEXT: PATTERN -->")
            elif marker is None:
                problems.append(f"line {i + 1}: a mask not between a command marker and its block")
            else:
                try:
                    marker[3].append((re.compile(m.group("pattern")), m.group("text")))
                except re.error as e:
                    problems.append(f"line {i + 1}: the mask's pattern is not valid: {e}")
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
                    blocks.append(Block(marker[0], marker[1], marker[3], marker[2], i + 1, close))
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


def masked(line, masks):
    """The line with every match of each mask (its first group, when it has one) replaced by the
    mask's text, padded with blanks to the width it replaces."""
    for pattern, text in masks:
        group = 1 if pattern.groups else 0
        pieces, end = [], 0
        for m in pattern.finditer(line):
            if m.start(group) < 0:  # an optional group that did not take part
                continue
            pieces += [line[end:m.start(group)], text.ljust(m.end(group) - m.start(group))]
            end = m.end(group)
        line = "".join(pieces) + line[end:]
    return line


def run(command, env):
    """The command's standard output as lines, or None and a message when it fails."""
    with tempfile.TemporaryDirectory(prefix="docs-check-") as work:
        done = subprocess.run(["bash", "-c", command], cwd=work, env=env, capture_output=True,
                              text=True, check=False)
    if done.returncode != 0:
        return None, f"exit status {done.returncode}\n{done.stdout}{done.stderr}"
    return done.stdout.splitlines(), None


def check_file(name, lines, blocks, env, args):
    """Runs the file's blocks; returns (failures, skipped, rewritten) and rewrites the file with
    --update."""
    failures = skipped = 0
    replacements = []
    for b in blocks:
        where = f"{name}:{b.marker_line}"
        if (b.only and not args.all) or (args.marked_only and not b.only):
            skipped += 1
            continue
        got, error = run(b.command, env)
        if got is None:
            print(f"{where}: FAILED: {b.command}\n{error}")
            failures += 1
            continue
        got = [masked(line, b.masks) for line in got]
        quoted = lines[b.first:b.last]
        if got == quoted:
            print(f"{where}: ok: {b.command}")
            continue
        if args.update:
            print(f"{where}: updated: {b.command}")
            replacements.append((b, got))
            continue
        print(f"{where}: DIFFERS: {b.command}")
        sys.stdout.writelines(difflib.unified_diff(
            [q + "\n" for q in quoted], [g + "\n" for g in got],
            f"{name} (quoted)", f"{name} (the command now)", lineterm="\n"))
        failures += 1

    if replacements:
        for b, got in sorted(replacements, key=lambda r: r[0].first, reverse=True):
            lines[b.first:b.last] = got
        path = os.path.abspath(name)
        with tempfile.NamedTemporaryFile("w", encoding="utf-8", dir=os.path.dirname(path),
                                         delete=False, prefix=".docs-check-") as f:
            f.write("\n".join(lines))
        os.chmod(f.name, os.stat(path).st_mode & 0o7777)
        os.replace(f.name, path)
    return failures, skipped, len(replacements)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("markdown", nargs="+", help="the Markdown files")
    parser.add_argument("--source", default=PROJECT,
                        help="the project's folder, SOURCE in each command's environment "
                             "(default: the project this checker belongs to)")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="set in each command's environment (paths are made absolute)")
    parser.add_argument("--all", action="store_true",
                        help="also the blocks marked make docs-check only")
    parser.add_argument("--marked-only", action="store_true",
                        help="only the blocks marked make docs-check only (implies --all)")
    parser.add_argument("--update", action="store_true",
                        help="rewrite the blocks from their commands' output")
    args = parser.parse_args(argv)
    args.all = args.all or args.marked_only

    env = dict(os.environ, SOURCE=os.path.abspath(args.source))
    for item in args.env:
        name, sep, value = item.partition("=")
        if not sep or not name:
            parser.error(f"--env takes NAME=VALUE, not {item}")
        env[name] = os.path.abspath(value) if os.path.exists(value) else value

    # Every file is read and parsed before any command runs: a problem in one runs none.
    files, any_problem = [], False
    for name in args.markdown:
        with open(name, encoding="utf-8") as f:
            lines = f.read().split("\n")
        blocks, problems = parse(lines)
        for p in problems:
            print(f"{name}: {p}")
        any_problem = any_problem or bool(problems)
        files.append((name, lines, blocks))
    if any_problem:
        return 1

    total = failures = skipped = rewritten = 0
    for name, lines, blocks in files:
        f, s, r = check_file(name, lines, blocks, env, args)
        total, failures, skipped, rewritten = (total + len(blocks), failures + f, skipped + s,
                                               rewritten + r)

    summary = f"{total - skipped - failures - rewritten} of {total} blocks as quoted"
    if len(files) > 1:
        summary += f" in {len(files)} files"
    if rewritten:
        summary += f", {rewritten} rewritten"
    if skipped and args.marked_only:
        summary += f", {skipped} skipped (not marked make docs-check only)"
    elif skipped:
        summary += f", {skipped} skipped (make docs-check only)"
    if failures:
        summary += f", {failures} FAILED"
    print(f"docs-check: {summary}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
