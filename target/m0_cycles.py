#!/usr/bin/env python3
"""Cycles of one call of a function on a Cortex-M0, counted from its disassembly.

The count walks the code as the processor runs it: from the function's first instruction,
straight on, into every function it calls with BL and back, until the final return. It refuses
code with a conditional branch (its path would depend on the data). Literal pool words are data:
they count in the bytes, never as instructions.

Timings: the Cortex-M0 Technical Reference Manual's instruction summary, for a system with zero
wait states (every fetch and every load or store answered in one cycle; each wait state of the
memory adds one cycle to every access):

    MOVS, MOV, ADDS, ADD, ADCS, SUBS, SBCS, RSBS/NEGS, CMP, CMN, ANDS, EORS,
    ORRS, BICS, MVNS, TST, LSLS, LSRS, ASRS, RORS, SXTH, SXTB, UXTH, UXTB,
    REV, REV16, REVSH, ADR, NOP, CPSID, CPSIE, SEV                 1
    MOV or ADD with PC as destination                              3
    MULS                                                           1 (single-cycle multiplier)
                                                                   32 (small multiplier)
    LDR, LDRH, LDRB, LDRSH, LDRSB, STR, STRH, STRB (every form)     2
    LDM, STM, PUSH, POP                                            1 + N (N registers in the list)
    POP with PC in the list                                        4 + N
    B taken, unconditional or conditional                          3
    B<cc> not taken                                                1
    BL                                                             4
    BX, BLX                                                        3
    DMB, DSB, ISB, MRS, MSR                                        4

Usage: m0_cycles.py SYMBOL --elf single=ELF [--elf small=ELF] [--check-log single=LOG]
                   [--max-cycles N] [--sample-period-us US] [--format table|json] [--json FILE]
prints instructions, cycles, bytes and time per call for each multiplier's build, and checks the
count of instructions against the emulator's log of the same build; --format json prints the same
figures as JSON instead, --json FILE writes them there beside the table. The time per call is
also given as a share of the sample period (--sample-period-us, the program's 10000 by default):

    {"symbol", "builds": [{"multiplier" ("single", "small"), "multiply_cycles", "instructions",
     "cycles", "bytes", "flash_reads", "clocks": [{"mhz", "us", "percent_of_period"}],
     "emulator": null or {"calls", "per_call": [distinct counts], "agree"}}],
     "sample_period_us", "goal": null or {"max_cycles", "met"}}
"""
import argparse
import json
import os
import re
import tempfile
import subprocess
import sys

ONE_CYCLE = {
    "movs", "mov", "adds", "add", "adcs", "subs", "sub", "sbcs", "rsbs", "negs", "cmp", "cmn",
    "ands", "eors", "orrs", "bics", "mvns", "tst", "lsls", "lsrs", "asrs", "rors", "sxth",
    "sxtb", "uxth", "uxtb", "rev", "rev16", "revsh", "adr", "nop", "cpsid", "cpsie", "sev",
}
LOAD_STORE = {"ldr", "ldrh", "ldrb", "ldrsh", "ldrsb", "str", "strh", "strb"}
MULTIPLE = {"ldm", "ldmia", "stm", "stmia", "push", "pop"}
FOUR_CYCLES = {"dmb", "dsb", "isb", "mrs", "msr"}
CONDITIONS = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge",
              "lt", "gt", "le"}
MULTIPLY_CYCLES = {"single": 1, "small": 32}


class NotStraightLine(Exception):
    """The code's path depends on the data, or leaves what the disassembly shows."""


def register_count(operands):
    """Registers in a list such as {r4, r5, r6, r7, lr} or {r0-r3}."""
    inside = re.search(r"\{([^}]*)\}", operands)
    if inside is None:
        raise ValueError(f"no register list in {operands!r}")
    count = 0
    for item in inside.group(1).split(","):
        item = item.strip()
        span = re.fullmatch(r"r(\d+)-r(\d+)", item)
        count += int(span.group(2)) - int(span.group(1)) + 1 if span else 1
    return count


def cycles(mnemonic, operands, multiplier="single"):
    """Cycles of one instruction that does not branch (branches are timed by the walk)."""
    m = mnemonic.split(".")[0]
    if m == "muls":
        return MULTIPLY_CYCLES[multiplier]
    if m in ("mov", "add") and re.match(r"pc\b", operands):
        return 3
    if m in ONE_CYCLE:
        return 1
    if m in LOAD_STORE:
        return 2
    if m in MULTIPLE:
        n = register_count(operands)
        return 4 + n if m == "pop" and re.search(r"\bpc\b", operands) else 1 + n
    if m in FOUR_CYCLES:
        return 4
    raise ValueError(f"no timing for {mnemonic} {operands}")


class Instruction:
    def __init__(self, address, size, mnemonic, operands):
        self.address, self.size, self.mnemonic, self.operands = address, size, mnemonic, operands


def parse_disassembly(text):
    """Instructions by address, and function start addresses by name, from objdump -d -C."""
    instructions, symbols = {}, {}
    for line in text.splitlines():
        head = re.match(r"^([0-9a-f]+) <(.*)>:$", line)
        if head:
            symbols[head.group(2)] = int(head.group(1), 16)
            continue
        insn = re.match(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*\t([a-z][a-z0-9.]*)\s*(.*)$", line)
        if insn is None or insn.group(3) == ".word" or insn.group(3).startswith(".short"):
            continue
        size = sum(len(h) // 2 for h in insn.group(2).split())
        operands = insn.group(4).split(";")[0].split("@")[0].strip()
        instructions[int(insn.group(1), 16)] = Instruction(
            int(insn.group(1), 16), size, insn.group(3), operands)
    return instructions, symbols


def branch_target(operands):
    target = re.match(r"([0-9a-f]+)\b", operands)
    if target is None:
        raise NotStraightLine(f"indirect branch {operands}")
    return int(target.group(1), 16)


def flash_reads(instructions, entry, multiplier="single"):
    """Reads of the flash along the path: one 32-bit fetch per 4 bytes of instructions executed,
    and every PC-relative (literal pool) load. With w wait states on the flash, the call takes
    at most cycles + w x flash reads (at most: the Cortex-M0 fetches ahead)."""
    executed = walk(instructions, entry, multiplier, trace=True)[3]
    code = sum(instructions[a].size for a in executed)
    pool = sum(1 for a in executed if instructions[a].mnemonic.startswith("ldr")
               and "[pc" in instructions[a].operands)
    return (code + 3) // 4 + pool


def walk(instructions, entry, multiplier="single", limit=100000, trace=False):
    """Executes the straight-line path from entry to its return: (instructions, cycles,
    the entry addresses of the functions it ran), and with trace the executed addresses."""
    pc, returns, count, total, entered, path = entry, [], 0, 0, [entry], []
    while True:
        if count >= limit:
            raise NotStraightLine("no return within the limit")
        insn = instructions.get(pc)
        if insn is None:
            raise NotStraightLine(f"no instruction at {pc:#x}")
        m, ops = insn.mnemonic.split(".")[0], insn.operands
        count += 1
        path.append(pc)
        if m == "bl":
            total += 4
            returns.append(pc + insn.size)
            pc = branch_target(ops)
            entered.append(pc)
            continue
        if m == "b":
            total += 3
            pc = branch_target(ops)
            continue
        if m.startswith("b") and m[1:] in CONDITIONS:
            raise NotStraightLine(f"conditional branch {insn.mnemonic} at {pc:#x}")
        if m in ("bx", "blx"):
            if m == "blx" or ops != "lr":
                raise NotStraightLine(f"indirect branch {insn.mnemonic} {ops} at {pc:#x}")
            total += 3
        elif m == "pop" and re.search(r"\bpc\b", ops):
            total += cycles(m, ops, multiplier)
        elif m in ("mov", "add") and re.match(r"pc\b", ops):
            raise NotStraightLine(f"computed branch {insn.mnemonic} {ops} at {pc:#x}")
        else:
            total += cycles(m, ops, multiplier)
            pc += insn.size
            continue
        if not returns:
            return (count, total, entered, path) if trace else (count, total, entered)
        pc = returns.pop()


def symbol_sizes(nm_text):
    """Sizes by start address, from nm -S."""
    sizes = {}
    for line in nm_text.splitlines():
        f = line.split()
        if len(f) >= 4 and f[2].lower() in ("t", "w"):
            sizes[int(f[0], 16) & ~1] = int(f[1], 16)
    return sizes


def find_symbol(symbols, name):
    matches = [a for s, a in symbols.items() if s == name or s.startswith(name + "(")]
    if len(matches) != 1:
        raise SystemExit(f"m0_cycles: {len(matches)} functions named {name}")
    return matches[0]


def executed_per_call(log_text, entry, ranges):
    """Instructions the emulator executed per call of the function at entry, from a qemu
    -singlestep -d exec,nochain log (one line per executed instruction, its address second in
    the bracket): a list with one count per call, counting addresses inside ranges."""
    calls = []
    for line in log_text.splitlines():
        fields = re.match(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/", line)
        if fields is None:
            continue
        pc = int(fields.group(1), 16)
        if pc == entry:
            calls.append(0)
        if calls and any(start <= pc < end for start, end in ranges):
            calls[-1] += 1
    return calls


SAMPLE_PERIOD_US = 10000.0  # the program's loop's 0.01 s step, the default
CLOCKS_MHZ = (16, 48)


def table(rows, period_us=SAMPLE_PERIOD_US):
    """The cycle table: rows of (multiplier, instructions, cycles, bytes, flash reads), each
    time also as a share of the sample period."""
    shares = [f"of {period_us / 1000:g} ms at {f} MHz" for f in CLOCKS_MHZ]
    lines = ["multiplier     instructions  cycles  bytes  flash reads  "
             + "  ".join(f"us at {f} MHz" for f in CLOCKS_MHZ) + "  " + "  ".join(shares)]
    for multiplier, count, total, size, reads in rows:
        times = [total / f for f in CLOCKS_MHZ]
        lines.append(f"{multiplier + ' (' + str(MULTIPLY_CYCLES[multiplier]) + ')':<14} "
                     f"{count:>12}  {total:>6}  {size:>5}  {reads:>11}  "
                     + "  ".join(f"{t:>12.2f}" for t in times) + "  "
                     + "  ".join(f"{100 * t / period_us:>{len(share) - 2}.3f}%"
                                 for t, share in zip(times, shares)))
    return "\n".join(lines)


def results(symbol, rows, checks, max_cycles, period_us=SAMPLE_PERIOD_US):
    """The figures of the table and of the checks as a JSON document (the module's usage)."""
    builds = []
    for multiplier, count, total, size, reads in rows:
        builds.append({
            "multiplier": multiplier,
            "multiply_cycles": MULTIPLY_CYCLES[multiplier],
            "instructions": count,
            "cycles": total,
            "bytes": size,
            "flash_reads": reads,
            "clocks": [{"mhz": f, "us": total / f,
                        "percent_of_period": 100 * (total / f) / period_us}
                       for f in CLOCKS_MHZ],
            "emulator": checks.get(multiplier),
        })
    single = [r for r in rows if r[0] == "single"]
    goal = None
    if max_cycles is not None and single:
        goal = {"max_cycles": max_cycles, "met": single[0][2] <= max_cycles}
    return {"symbol": symbol, "builds": builds, "sample_period_us": period_us,
            "goal": goal}


def write_whole(path, text):
    """The file written beside its target and renamed over it once complete."""
    fd, temporary = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(path)), prefix=".m0-")
    try:
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("symbol", help="the function, e.g. Controller::update")
    parser.add_argument("--elf", action="append", required=True, metavar="MULTIPLIER=ELF",
                        help="the build for a multiplier option (single or small); repeatable")
    parser.add_argument("--check-log", action="append", default=[], metavar="MULTIPLIER=LOG",
                        help="a qemu exec log of that build: its executed instructions per call "
                             "must equal the count")
    parser.add_argument("--max-cycles", type=int,
                        help="the goal: fail if the single-cycle multiplier's count exceeds it")
    parser.add_argument("--sample-period-us", type=float, default=SAMPLE_PERIOD_US,
                        help="the loop's sample period in microseconds, that the time per call "
                             "is given as a share of (default the program's 10000)")
    parser.add_argument("--format", choices=("table", "json"), default="table",
                        help="what standard output gets: the table (default) or the same "
                             "figures as JSON")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON to FILE")
    parser.add_argument("--objdump", default="arm-none-eabi-objdump")
    parser.add_argument("--nm", default="arm-none-eabi-nm")
    args = parser.parse_args(argv)
    if not 0 < args.sample_period_us < float("inf"):
        print("m0_cycles: --sample-period-us: not a finite period above 0", file=sys.stderr)
        return 2
    builds = dict(e.split("=", 1) for e in args.elf)
    logs = dict(e.split("=", 1) for e in args.check_log)
    rows, checks, status = [], {}, 0
    # The table's lines as they come, or nothing but the JSON at the end.
    say = print if args.format == "table" else (lambda line: None)
    for multiplier in ("single", "small"):
        if multiplier not in builds:
            continue
        elf = builds[multiplier]
        try:
            text = subprocess.run([args.objdump, "-d", "-C", elf], check=True,
                                  capture_output=True, text=True).stdout
            instructions, symbols = parse_disassembly(text)
            entry = find_symbol(symbols, args.symbol)
            count, total, entered = walk(instructions, entry, multiplier)
        except NotStraightLine as e:
            print(f"m0_cycles: {args.symbol} is not straight-line code: {e}", file=sys.stderr)
            return 1
        sizes = symbol_sizes(subprocess.run([args.nm, "-S", elf], check=True,
                                            capture_output=True, text=True).stdout)
        rows.append((multiplier, count, total, sum(sizes.get(a, 0) for a in set(entered)),
                     flash_reads(instructions, entry, multiplier)))
        if multiplier in logs:
            with open(logs[multiplier]) as log:
                ranges = [(a, a + sizes.get(a, 0)) for a in set(entered)]
                calls = executed_per_call(log.read(), entry, ranges)
            agree = bool(calls) and all(n == count for n in calls)
            checks[multiplier] = {"calls": len(calls), "per_call": sorted(set(calls)),
                                  "agree": agree}
            say(f"emulator ({multiplier} multiplier build): {len(calls)} calls, executed "
                f"{sorted(set(calls))} instructions per call; counted {count}: "
                + ("agree" if agree else "DIFFER"))
            status |= 0 if agree else 1
    say(table(rows, args.sample_period_us))
    say("cycles at zero wait states; each wait state of the flash adds at most one cycle per "
        "flash read (instruction fetches and literal-pool loads)")
    document = results(args.symbol, rows, checks, args.max_cycles, args.sample_period_us)
    goal = document["goal"]
    if goal is not None:
        say(f"goal: at most {goal['max_cycles']} cycles with the single-cycle multiplier: "
            + ("met" if goal["met"] else "MISSED"))
        status |= 0 if goal["met"] else 1
    text = json.dumps(document, indent=2) + "\n"
    if args.json:
        write_whole(args.json, text)
    if args.format == "json":
        sys.stdout.write(text)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
