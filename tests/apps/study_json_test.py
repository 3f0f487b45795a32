#!/usr/bin/env python3
"""Runs pend_study's subcommands with --json FILE and checks that the JSON parses and holds the
same figures as the table printed by the same run, to the table's decimals: run (the verdict,
the tail bands, the count table), settle (every row), margin (every cell) and map (the kept
shares and the header's ranges), and a run that blew up (null where the table says not finite).
Usage: study_json_test.py <pend_study>"""
import json
import os
import re
import subprocess
import sys
import tempfile


def both(study, work, args):
    """The table and the parsed JSON of one run."""
    out = subprocess.run([study] + args + ["--json", "r.json"], cwd=work, check=True,
                         capture_output=True, text=True).stdout
    with open(os.path.join(work, "r.json")) as f:
        return out, json.load(f)


def near(shown, value, decimals):
    """The shown number is value rounded to its last digit: `decimals` of them, or fewer in the
    %g form a wide number takes."""
    assert value is not None, shown
    mantissa, _, exponent = shown.partition("e")
    shown_decimals = len(mantissa.partition(".")[2]) if "." in mantissa else 0
    if not exponent:
        assert shown_decimals == decimals or abs(value) >= 10 ** (7 - decimals), (shown, decimals)
    unit = 10.0 ** (int(exponent or 0) - shown_decimals)
    assert abs(float(shown) - value) <= 0.5 * unit * (1 + 1e-9) + 1e-12, (shown, value)


def check_band(text, band):
    if text == "not finite":
        assert not band["finite"] and band["min"] is None and band["max"] is None, band
        return
    low, high = text.split("..")
    near(low, band["min"], 6)
    near(high, band["max"], 6)
    assert band["finite"]


def check_counts(table, counts):
    rows = {c["channel"]: c for c in counts["channels"]}
    assert len(rows) == 8
    for name, c in rows.items():
        line = re.search(r"^" + re.escape(name) + r" {2,}(.*)$", table, re.M).group(1)
        line = line.replace("not finite", "not_finite").split()
        if line[0] == "not_finite":
            assert c["largest"] is None and c["share_percent"] is None
            assert line[1:3] == ["-", "-"], line  # no share, no headroom
            rest = line[3:]
        else:
            near(line[0], c["largest"], 0)
            near(line[1].rstrip("%"), c["share_percent"], 2)
            if line[2] == "-":
                assert c["headroom_bits"] is None and c["largest"] == 0
                rest = line[3:]
            else:
                near(line[2], c["headroom_bits"], 2)
                rest = line[4:]
        assert int(rest[0]) == c["beyond_int16"], (rest, c)
        assert rest[1] == ("-" if c["first_beyond"] is None else str(c["first_beyond"])), rest


def check_run(study, work, args):
    table, j = both(study, work, ["run", "--output", ""] + args)
    assert j["command"] == "run"
    verdict = table.splitlines()[1]
    assert verdict.startswith("kept") == j["verdict"]["kept"], (verdict, j["verdict"])
    if j["verdict"]["step"] is not None:
        assert verdict.startswith(f"lost at step {j['verdict']['step']} "), verdict
    if j["verdict"]["not_finite_from"] is not None:
        assert f"not finite from step {j['verdict']['not_finite_from']} " in verdict, verdict
    assert f"tail band, last {j['tail']['steps']} steps" in table
    for name in ("angle", "position", "drive"):
        text = re.search(r"^" + name + r" +(.*)$", table, re.M).group(1).replace(" .. ", "..")
        check_band(text.strip(), j["tail"][name])
    check_counts(table, j["counts"])
    return j


def check_settle(study, work, args):
    table, j = both(study, work, ["settle"] + args)
    assert j["command"] == "settle" and len(j["rows"]) == 5
    for r in j["rows"]:
        line = re.search(r"^" + re.escape(r["controller"]) + r" +(.*)$", table, re.M).group(1)
        settled = "yes" if r["settled"] else ("no" if r["verdict"]["kept"] else "lost")
        assert line.startswith(settled + " "), (line, r)
        fields = line.replace("not finite", "not_finite").split()[1:]
        for name, text in zip(("angle", "position", "drive"), fields[:3]):
            check_band(text.replace("not_finite", "not finite"), r["bands"][name])
        if fields[3] == "not_finite":
            assert r["offset"] is None
        else:
            near(fields[3], r["offset"], 6)
        if fields[4] == "-":
            assert r["dither_period"] is None
            cycle = fields[5:]
        else:
            near(fields[4], r["dither_period"], 2)
            cycle = fields[6:]
        if r["limit_cycle"] is None:
            assert cycle == ["none"], cycle
        else:
            assert cycle[1] == str(r["limit_cycle"]["period"]), cycle
            assert cycle[-1] == str(r["limit_cycle"]["start"]), cycle
    return j


def check_margin(study, work, args):
    table, j = both(study, work, ["margin"] + args)
    assert j["command"] == "margin" and len(j["rows"]) == 5
    for r in j["rows"]:
        line = re.search(r"^" + re.escape(r["controller"]) + r" +(.*)$", table, re.M).group(1)
        text = line.split()
        for what in ("reference", "angle"):
            m = r[what]
            head = text.pop(0)
            # No edge, beyond the limit or none kept: nothing of a run past it.
            if m["outcome"] in ("beyond", "none"):
                assert all(m[k] is None for k in ("lost", "first_beyond_int16", "lost_by",
                                                  "lost_step")), m
            if m["outcome"] == "beyond":
                assert head == "beyond" and float(text.pop(0)) == m["kept"], (line, m)
                assert text[:2] == ["-", "-"]
                del text[:2]
            elif m["outcome"] == "none":
                assert head == "none" and text[:2] == ["-", "-"] and m["kept"] is None, (line, m)
                del text[:2]
            else:
                near(head, m["kept"], 4)
                assert abs(m["lost"] - m["kept"] - 1e-4) < 1e-9
                first = m["first_beyond_int16"]
                if first is None:
                    assert text.pop(0) == "none"
                else:
                    assert text[:3] == [str(first["step"])] + first["channel"].split(), text
                    del text[:3]
                lost = text.pop(0)
                assert lost == (str(m["lost_step"]) if m["lost_step"] is not None else "at"), lost
                if lost == "at":
                    assert text.pop(0) == "end"
        assert text == [], text
    searched_down = [(r["controller"], w) for r in j["rows"] for w in ("reference", "angle")
                     if r[w]["direction"] == "down"]
    assert ("searched down" in table) == bool(searched_down)
    for controller, what in searched_down:
        assert f"  {controller} {what}" in table
    return j


def check_map(study, work, args):
    table, j = both(study, work, ["map", "--output", ""] + args)
    assert j["command"] == "map"
    first = table.splitlines()[0]
    names = {"angle": "angle", "position": "position", "rate": "angle rate",
             "velocity": "velocity", "reference": "reference"}
    for axis in ("x", "y"):
        a = j[axis]
        shown = f"{names[a['axis']]} {a['from']:g}..{a['to']:g}, "
        assert shown in first, (shown, first)
    assert f"{j['grid']} x {j['grid']} " in first
    assert j["cells"] == j["grid"] ** 2
    for r in j["rows"]:
        line = re.search(r"^" + re.escape(r["controller"]) + r" +(\S+)%$", table, re.M)
        near(line.group(1), r["kept_percent"], 2)
        assert abs(100.0 * r["kept_cells"] / j["cells"] - r["kept_percent"]) < 1e-9
    return j


def main(study):
    with tempfile.TemporaryDirectory() as work:
        program = check_run(study, work, [])
        assert program["counts"]["channels"][0]["largest"] == 24177
        assert program["scenario"]["reference"] == 0.9 and program["scenario"]["steps"] == 71
        blown = check_run(study, work, ["--reference", "1.2", "--steps", "100000"])
        assert blown["verdict"]["not_finite_from"] == 7401
        check_run(study, work, ["--controller", "ideal", "--reference", "0"])
        check_run(study, work, ["--reference", "1.2", "--steps", "2000"])
        check_settle(study, work, ["--steps", "2000"])
        check_settle(study, work, ["--reference", "1.2", "--steps", "3000"])
        check_settle(study, work, ["--reference", "0", "--steps", "50"])  # period 1 at rest
        check_margin(study, work, ["--steps", "500"])
        check_margin(study, work, ["--steps", "500", "--reference", "1.5", "--initial", "3,0,0,0"])
        check_map(study, work, ["--grid", "11", "--steps", "200"])
        check_map(study, work, ["--grid", "7", "--steps", "100", "--x", "reference:-2:2",
                                "--y", "velocity:-1:1", "--controllers", "wrap/nearest,ideal"])
        # --format json: the same document on standard output, no table.
        out = subprocess.run([study, "settle", "--steps", "200", "--format", "json"], cwd=work,
                             check=True, capture_output=True, text=True).stdout
        assert json.loads(out)["command"] == "settle"
    print("the JSON of run, settle, margin and map parses and matches their tables")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
