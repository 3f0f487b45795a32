#!/usr/bin/env python3
"""Mutation testing: plants single faults, one at a time, in C++ source files and reports the
share the tests catch.

Each mutant changes one token on one line (comments, preprocessor lines and string literals are
left alone): a relational operator (< <=, > >=, == !=), an arithmetic one (+ -, * /, and their
compound assignments), an integer constant (0 <-> 1, n -> n + 1), a boolean (&& ||, true false),
or deletes a statement line `x += y;` / `++x;`. A mutant is built, then tested:

  compile failure  the build command failed (or ran past its timeout): not a fault the tests
                   could see, so it is left out of the rate
  caught           the test command failed, or ran past the timeout (a hanging mutant counts as
                   caught: the tests did not pass)
  survived         the test command passed: a fault the tests miss, or an equivalent mutant (one
                   that changes nothing), which only a person can tell; they are all listed

Mutants run in parallel, --jobs at a time, each job slot in its own copy of the tree (the files
git tracks plus untracked ones not ignored) with its own build folder. A slot builds and tests
once unchanged, then for each mutant writes the changed line, builds incrementally, tests and
writes the line back, so a mutant costs an incremental build.

The build and test commands run through the shell in the copy's root with BUILD_DIR (the slot's
build folder) and JOBS (the slot's share of the cores) in the environment.
"""

import argparse
import dataclasses
import glob
import json
import os
import queue
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

# The release preset's tree lies in the copy's own build/, so the slots never share one.
DEFAULT_BUILD = 'cmake --preset release >/dev/null && cmake --build --preset release -j "$JOBS"'
DEFAULT_TEST = "make test"


@dataclasses.dataclass(frozen=True)
class Mutant:
    path: str  # relative to the root
    line: int  # 1-based
    column: int  # 0-based, of the change in the line
    original: str  # the text replaced
    replacement: str  # the text put in its place ("" when the statement is deleted)
    kind: str
    source: str  # the line as it is

    def describe(self):
        if self.kind == "delete":
            return f"delete `{self.original.strip()}`"
        return f"`{self.original}` -> `{self.replacement}`"


# Binary operators are taken only with a blank on each side, as the project's formatting writes
# them: so template brackets, `->`, `<<`, unary minus and pointer stars are not taken for them.
_SWAPS = {
    "relational": {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "=="},
    "arithmetic": {"+": "-", "-": "+", "*": "/", "/": "*",
                   "+=": "-=", "-=": "+=", "*=": "/=", "/=": "*="},
    "boolean": {"&&": "||", "||": "&&"},
}
_OPERATOR = re.compile(r"(?<=\s)(<=|>=|==|!=|&&|\|\||[+\-*/]=|[<>+\-*/])(?=\s)")
_WORD = re.compile(r"\b(true|false)\b")
# A decimal integer (with its suffix), not part of a name, a floating literal or an exponent.
_INTEGER = re.compile(r"(?<![\w.'])(?<![eE][+-])(\d+)([uUlL]*)(?![\w.'])")
# A whole line that only updates a variable: `x += y;`, `a[i] -= b;`, `++x;`, `x--;`.
_UPDATE = re.compile(
    r"^\s*(?:(?:\+\+|--)[\w.\[\]>-]+|[\w.\[\]>-]+(?:\+\+|--)"
    r"|[\w.\[\]>-]+\s*(?:[+\-*/%&|^]|<<|>>)=\s*[^;]+);\s*$")
_RAW_STRING = re.compile(r'R"([^()\\\s]{0,16})\(')


def mask_code(text):
    """The text with comments and string and character literals blanked out: the same length,
    the same line breaks, so a column of the mask is the column of the text."""
    out = list(text)
    i, n = 0, len(text)

    def blank(start, stop):
        for k in range(start, stop):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        ch = text[i]
        raw = _RAW_STRING.match(text, i) if ch == "R" else None
        if text.startswith("//", i):
            stop = text.find("\n", i)
            stop = n if stop < 0 else stop
        elif text.startswith("/*", i):
            stop = text.find("*/", i + 2)
            stop = n if stop < 0 else stop + 2
        elif raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            stop = text.find(")" + raw.group(1) + '"', raw.end())
            stop = n if stop < 0 else stop + len(raw.group(1)) + 2
        elif ch == '"' or (ch == "'" and not (i > 0 and text[i - 1].isdigit())):
            stop = i + 1
            while stop < n and text[stop] not in (ch, "\n"):
                stop += 2 if text[stop] == "\\" else 1
            stop = min(stop + 1, n)
        else:
            i += 1
            continue
        blank(i, stop)
        i = stop
    return "".join(out)


def line_mutants(code):
    """(column, original, replacement, kind) for every mutant of one line of code (comments and
    literals already blanked out)."""
    found = []
    for m in _OPERATOR.finditer(code):
        op = m.group(1)
        for kind, swaps in _SWAPS.items():
            if op in swaps:
                found.append((m.start(1), op, swaps[op], kind))
    for m in _WORD.finditer(code):
        word = m.group(1)
        found.append((m.start(1), word, "false" if word == "true" else "true", "boolean"))
    for m in _INTEGER.finditer(code):
        digits = m.group(1)
        changed = {0: "1", 1: "0"}.get(int(digits), str(int(digits) + 1))
        found.append((m.start(1), digits, changed, "constant"))
    if _UPDATE.match(code):
        found.append((0, code.strip(), "", "delete"))
    return sorted(found)


def file_mutants(path, text):
    """Every mutant of a file, skipping comments, literals and preprocessor lines."""
    mutants = []
    continued = False  # inside a preprocessor line continued with a backslash
    for number, (line, code) in enumerate(zip(text.split("\n"), mask_code(text).split("\n")),
                                          start=1):
        if continued or code.lstrip().startswith("#"):
            continued = code.rstrip().endswith("\\")
            continue
        for column, original, replacement, kind in line_mutants(code):
            if kind == "delete":
                column, original = len(line) - len(line.lstrip()), line.strip()
            mutants.append(Mutant(path, number, column, original, replacement, kind, line))
    return mutants


def apply(text, mutant):
    """The file's text with the mutant planted."""
    lines = text.split("\n")
    line = lines[mutant.line - 1]
    end = mutant.column + len(mutant.original)
    if line != mutant.source or line[mutant.column:end] != mutant.original:
        raise ValueError(f"{mutant.path}:{mutant.line} is no longer the line it was")
    # A deleted statement leaves an empty one, so a braceless if or loop keeps its shape.
    replacement = mutant.replacement if mutant.kind != "delete" else ";"
    lines[mutant.line - 1] = line[: mutant.column] + replacement + line[end:]
    return "\n".join(lines)


def find_files(root, patterns):
    paths = set()
    for pattern in patterns:
        for p in glob.glob(os.path.join(root, pattern)):
            if os.path.isfile(p):
                paths.add(os.path.relpath(p, root))
    return sorted(paths)


def plan(root, patterns, sample, seed):
    """The mutants of the files, or a sample of them drawn with the seed, in file order."""
    mutants = []
    for path in find_files(root, patterns):
        with open(os.path.join(root, path), encoding="utf-8") as f:
            mutants.extend(file_mutants(path, f.read()))
    if sample is not None and sample < len(mutants):
        mutants = random.Random(seed).sample(mutants, sample)
    return sorted(mutants, key=lambda m: (m.path, m.line, m.column, m.kind))


def tree_files(root):
    """The files of the working tree: git's tracked and untracked-but-not-ignored files, or every
    file outside build/ and .git/ when the root is not a git checkout."""
    try:
        listed = subprocess.run(
            ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
            cwd=root, check=True, capture_output=True).stdout.decode()
        return [p for p in listed.split("\0") if p and os.path.lexists(os.path.join(root, p))]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames[:] = [d for d in dirnames if d not in (".git", "build")]
            files.extend(os.path.relpath(os.path.join(dirpath, f), root) for f in filenames)
        return files


def copy_tree(root, files, dest):
    for rel in files:
        target = os.path.join(dest, rel)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(root, rel), target, follow_symlinks=False)


def run_command(command, cwd, env, timeout, log):
    """Runs a shell command; 'ok', 'failed' or 'timeout'. A command past its timeout is ended
    with its whole process group."""
    proc = subprocess.Popen(command, shell=True, cwd=cwd, env=env, stdout=log,
                            stderr=subprocess.STDOUT, start_new_session=True)
    try:
        return "ok" if proc.wait(timeout=timeout) == 0 else "failed"
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return "timeout"


class Slot:
    """One job slot: its copy of the tree and its build folder."""

    def __init__(self, index, scratch, root, files, args, cores):
        self.tree = os.path.join(scratch, f"slot{index}", "tree")
        self.logs = os.path.join(scratch, "logs")
        os.makedirs(self.logs, exist_ok=True)
        copy_tree(root, files, self.tree)
        # Without the calling make's flags, which would override BUILD_DIR and JOBS.
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES")}
        self.env.update(BUILD_DIR=os.path.join(scratch, f"slot{index}", "build"),
                        JOBS=str(cores))
        self.args = args

    def attempt(self, name, timeouts):
        """Builds and tests the tree as it is now, each command within its timeout (build, test;
        None: no limit): 'compile failure', 'caught', 'timeout' or 'survived', with the seconds
        each command took and the log in logs/<name>.log."""
        seconds = [0.0, 0.0]
        with open(os.path.join(self.logs, name + ".log"), "w") as log:
            started = time.monotonic()
            if self.args.build:
                built = run_command(self.args.build, self.tree, self.env, timeouts[0], log)
                if built != "ok":
                    return "compile failure", seconds
            seconds[0] = time.monotonic() - started
            tested = run_command(self.args.test, self.tree, self.env, timeouts[1], log)
            seconds[1] = time.monotonic() - started - seconds[0]
        return {"ok": "survived", "failed": "caught", "timeout": "timeout"}[tested], seconds

    def mutate(self, number, mutant, timeouts):
        path = os.path.join(self.tree, mutant.path)
        with open(path, encoding="utf-8") as f:
            original = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(apply(original, mutant))
        try:
            return self.attempt(f"mutant{number}", timeouts)[0]
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)


def run_all(args, mutants):
    root = os.path.abspath(args.root)
    scratch = args.scratch or tempfile.mkdtemp(prefix="mutate-")
    os.makedirs(scratch, exist_ok=True)
    jobs = max(1, min(args.jobs, len(mutants)))
    cores = max(1, len(os.sched_getaffinity(0)) // jobs)
    files = tree_files(root)
    print(f"mutate: {len(mutants)} mutants, {jobs} job slots of {cores} cores in {scratch}",
          file=sys.stderr)

    # Each slot copies the tree and proves that it builds and passes unchanged: the times of
    # the baseline's build and test set the default timeouts.
    slots = [None] * jobs
    baseline = [None] * jobs

    def prepare(i):
        slots[i] = Slot(i, scratch, root, files, args, cores)
        baseline[i] = slots[i].attempt(f"baseline{i}", (None, None))

    threads = [threading.Thread(target=prepare, args=(i,)) for i in range(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, (outcome, _) in enumerate(baseline):
        if outcome != "survived":
            sys.exit(f"mutate: the unchanged tree does not pass in slot {i} ({outcome}): "
                     f"see {scratch}/logs/baseline{i}.log")
    slowest = [max(seconds[c] for _, seconds in baseline) for c in (0, 1)]
    timeouts = ((args.timeout, args.timeout) if args.timeout else
                (max(60.0, 3.0 * slowest[0]), max(60.0, 5.0 * slowest[1])))
    print(f"mutate: baseline build {slowest[0]:.0f} s, test {slowest[1]:.0f} s; timeouts "
          f"{timeouts[0]:.0f} s and {timeouts[1]:.0f} s", file=sys.stderr)

    todo = queue.Queue()
    for number, mutant in enumerate(mutants):
        todo.put((number, mutant))
    results = [None] * len(mutants)
    lock = threading.Lock()
    done = [0]

    def work(slot):
        while True:
            try:
                number, mutant = todo.get_nowait()
            except queue.Empty:
                return
            started = time.monotonic()
            outcome = slot.mutate(number, mutant, timeouts)
            results[number] = outcome
            with lock:
                done[0] += 1
                print(f"[{done[0]}/{len(mutants)}] {mutant.path}:{mutant.line} "
                      f"{mutant.describe()}: {outcome} ({time.monotonic() - started:.0f} s)",
                      file=sys.stderr, flush=True)

    workers = [threading.Thread(target=work, args=(s,)) for s in slots]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    if not args.keep:
        shutil.rmtree(scratch, ignore_errors=True)
    return results


def summarize(mutants, results):
    rows = {}
    for mutant, outcome in zip(mutants, results):
        row = rows.setdefault(mutant.path, {"planted": 0, "compile failure": 0, "caught": 0,
                                            "timeout": 0, "survived": 0})
        row["planted"] += 1
        row[outcome] += 1
    return rows


def rate(row):
    built = row["planted"] - row["compile failure"]
    return (row["caught"] + row["timeout"]) / built if built else None


def print_report(mutants, results, out):
    rows = summarize(mutants, results)
    total = {k: sum(r[k] for r in rows.values())
             for k in ("planted", "compile failure", "caught", "timeout", "survived")}
    width = max([len("file"), len("total")] + [len(p) for p in rows])
    print(f"{'file':<{width}}  planted  no build  caught  (timeout)  survived    rate", file=out)
    for path, row in list(rows.items()) + [("total", total)]:
        r = rate(row)
        shown = f"{100 * r:6.1f}%" if r is not None else "      -"
        print(f"{path:<{width}}  {row['planted']:7d}  {row['compile failure']:8d}  "
              f"{row['caught'] + row['timeout']:6d}  {row['timeout']:9d}  {row['survived']:8d}"
              f"  {shown}", file=out)
    survivors = [m for m, o in zip(mutants, results) if o == "survived"]
    print(f"\nsurvivors ({len(survivors)}): a fault the tests miss, or a change that changes "
          f"nothing", file=out)
    for m in survivors:
        print(f"{m.path}:{m.line}: {m.describe()}", file=out)
        if m.kind != "delete":
            print(f"    {m.source.strip()}", file=out)
    return rows, total


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", default=".", help="the repository (default: here)")
    parser.add_argument("--files", nargs="+", default=["src/*.cpp", "src/*.h"], metavar="GLOB",
                        help="the files to mutate, relative to the root (default src/*.cpp "
                        "src/*.h)")
    parser.add_argument("--sample", type=int, help="plant only N mutants, drawn at random")
    parser.add_argument("--seed", type=int, default=1, help="the sample's seed (default 1)")
    parser.add_argument("--jobs", type=int, default=4, help="mutants at a time (default 4)")
    parser.add_argument("--build", default=DEFAULT_BUILD,
                        help="the build command; its failure is a compile failure (default: "
                        "configure and build the tests); empty: no separate build")
    parser.add_argument("--test", default=DEFAULT_TEST,
                        help="the test command; its failure catches the mutant (default: "
                        "make test)")
    parser.add_argument("--timeout", type=float,
                        help="seconds per command; a test past it counts as caught (default: "
                        "3 x the unchanged tree's build, 5 x its test, each at least 60)")
    parser.add_argument("--scratch", help="the folder for the copies (default: a new temporary "
                        "one)")
    parser.add_argument("--keep", action="store_true", help="keep the copies and the logs")
    parser.add_argument("--list", action="store_true", help="list the mutants and stop")
    parser.add_argument("--report", help="also write the outcomes as JSON to this file")
    args = parser.parse_args(argv)

    mutants = plan(args.root, args.files, args.sample, args.seed)
    if args.list:
        for m in mutants:
            print(f"{m.path}:{m.line}:{m.column}: {m.kind}: {m.describe()}")
        return 0
    if not mutants:
        sys.exit("mutate: no mutants in " + " ".join(args.files))
    started = time.monotonic()
    results = run_all(args, mutants)
    print_report(mutants, results, sys.stdout)
    print(f"\n{len(mutants)} mutants in {time.monotonic() - started:.0f} s", file=sys.stdout)
    if args.report:
        with open(args.report, "w") as f:
            json.dump([dict(dataclasses.asdict(m), outcome=o)
                       for m, o in zip(mutants, results)], f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
