#!/usr/bin/env python3
"""pend_study report end to end, on the program's loop and on designs/dc_motor.toml: the folder
holds what report.json lists, and --format json prints report.json itself; every section's
command, run again, prints the JSON report.json holds for it; the page's rest point and margins
are the numbers of that JSON; the pictures are well-formed SVG whose polylines are the JSON's
figures (settle's bands, margin's largest values, scale's counts); a design tables refuses gets its line in the
target's section; make pil's cycles are shown only beside the tables of the same design; a report
before is replaced whole, a folder that holds no report is not, and a bad design is refused with
status 2, one line and nothing written.
Usage: report_test.py <pend_study> <designs/>"""
import glob
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"


def shortest(v):
    """A number as the JSON and the page print it: the shortest text of %.1g to %.17g that
    reads back ("10", not "1e+01")."""
    texts = ["%.*g" % (digits, v) for digits in range(1, 18)]
    return min((t for t in texts if float(t) == v), key=len, default=texts[-1])


def run(args, cwd=None):
    return subprocess.run(args, capture_output=True, text=True, cwd=cwd)


def section_text(page, title):
    start = page.index(f"## {title}\n")
    end = page.find("\n## ", start + 1)
    return page[start:] if end < 0 else page[start:end]


def polylines(path):
    """Every polyline's points, as (x, y) pairs, in the file's order."""
    root = ET.parse(path).getroot()
    assert root.tag == SVG + "svg", path
    lines = []
    for p in root.iter(SVG + "polyline"):
        pairs = [tuple(float(v) for v in point.split(",")) for point in p.get("points").split()]
        lines.append(pairs)
    return lines


def close(a, b):
    return abs(a - b) <= 1e-5 * max(abs(a), abs(b)) + 1e-300


def same_points(got, want, what):
    assert len(got) == len(want), (what, got, want)
    for (gx, gy), (wx, wy) in zip(got, want):
        assert close(gx, wx) and close(gy, wy), (what, got, want)


def check_report(study, out, args, band_output):
    """Runs the report into `out` and checks it whole; gives the page and report.json."""
    done = run([study, "report", *args, "--output", out, "--format", "json"])
    assert done.returncode == 0, done.stderr
    printed = json.loads(done.stdout)
    with open(os.path.join(out, "report.json")) as f:
        manifest = json.load(f)
    assert printed == manifest
    assert sorted(manifest["files"]) == sorted(os.listdir(out)), manifest["files"]
    assert not glob.glob(out + ".tmp-*") and not glob.glob(out + ".old-*")
    with open(os.path.join(out, "report.md")) as f:
        page = f.read()
    sections = {s["section"]: s for s in manifest["sections"]}
    assert list(sections) == ["The loop", "The ideal loop", "Realizations", "Scaling",
                              "Word length", "Settle", "Margin", "Map", "The target"], sections

    # Each section's command, run again (all at once), prints the JSON the report holds for it.
    # Those that estimate their work first are given --yes: the estimate, at the rate measured
    # while the others run (slower still in a sanitizer's build), is not what is checked.
    again = {}
    for title, s in sections.items():
        assert f"## {title}\n" in page, title
        assert s["command"][0] == "pend_study" and s["command"][-2:] == ["--format", "json"]
        yes = ["--yes"] if s["command"][1] in ("run", "margin", "map", "scale") else []
        again[title] = subprocess.Popen([study, *s["command"][1:], *yes], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
    for title, p in again.items():
        stdout, stderr = p.communicate()
        if sections[title]["json"] is None:  # the command refuses, or gives no proposal
            assert p.returncode != 0 and stdout == "", (title, stdout)
            continue
        assert p.returncode == 0, (title, stderr)
        assert json.loads(stdout) == sections[title]["json"], title

    # The rest point and the margins on the page are the JSON's numbers.
    ideal = sections["The ideal loop"]["json"]["ideal_loop"]
    text = section_text(page, "The ideal loop")
    for name, v in ideal["rest_offset"].items():
        assert f"{name} {shortest(v)}" in text, (name, v)
    for pole in ideal["poles"]:
        assert shortest(pole["magnitude"]) in text, pole
    margin = sections["Margin"]["json"]
    text = section_text(page, "Margin")
    state_key = next(k for k in margin["rows"][0]
                     if k not in ("controller", "overflow", "rounding", "reference"))
    for row in margin["rows"]:
        cells = f"| {row['controller']} | {shortest(row['reference']['kept'])}"
        assert cells in text, (cells, text)
        if row[state_key]["kept"] is not None:
            assert shortest(row[state_key]["kept"]) in text, row

    # The pictures: well-formed SVG, each shown on the page; the polylines are the JSON's.
    pictures = [name for name in manifest["files"] if name.endswith(".svg")]
    assert "settle.svg" in pictures and "margin.svg" in pictures, pictures
    for name in pictures:
        ET.parse(os.path.join(out, name))
        assert f"]({name})" in page, name
    settle = sections["Settle"]["json"]
    low, high = polylines(os.path.join(out, "settle.svg"))
    rows = settle["rows"]
    same_points(low, [(i, r["bands"][band_output]["min"]) for i, r in enumerate(rows)], "min")
    same_points(high, [(i, r["bands"][band_output]["max"]) for i, r in enumerate(rows)], "max")
    reference, initial = polylines(os.path.join(out, "margin.svg"))
    same_points(reference, [(i, r["reference"]["kept"]) for i, r in enumerate(margin["rows"])],
                "reference margin")
    same_points(initial, [(i, r[state_key]["kept"]) for i, r in enumerate(margin["rows"])],
                "initial margin")
    scale = sections["Scaling"]["json"]
    if scale is not None:
        before, after = polylines(os.path.join(out, "scale.svg"))
        same_points(before, [(i, c["scenario"]["count"]) for i, c in enumerate(scale["counts"])],
                    "counts before")
        same_points(after, [(i, c["count"]) for i, c in enumerate(scale["proposal"]["counts"])],
                    "counts after")
    return page, manifest


def refused(study, args, out):
    done = run([study, "report", *args, "--output", out])
    assert done.returncode == 2, done
    assert len(done.stderr.splitlines()) == 1 and done.stdout == "", done
    return done.stderr


def main(study, designs):
    study = os.path.abspath(study)
    motor = os.path.abspath(os.path.join(designs, "dc_motor.toml"))
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "program")
        page, _ = check_report(study, out, [], "position")
        assert "not measured: run `make pil`" in page

        out = os.path.join(work, "motor")
        page, manifest = check_report(study, out, ["--design", motor, "--reference", "0.5"],
                                      "speed")
        assert manifest["design"]["file"] == motor
        # The reference in every command that takes one: tables has none.
        for s in manifest["sections"]:
            assert ("--reference" in s["command"]) == (s["section"] != "The target"), s["command"]
        assert "make pil DESIGN=" + motor in page

        # A design tables refuses: the program's command row as counts on a smaller output
        # scale (the same gains), whose sum of |entries| x 32768 could leave int32. Its own line
        # on the page, no JSON for the section, the rest of the report whole.
        with open(os.path.join(designs, "program.toml")) as f:
            text = f.read()
        wide = {"C = [[1367, 1564, 7940, 9145]]": "C = [[4196, 4801, 24373, 28071]]",
                "D = [[7233, 3566, -1951]]": "D = [[22203, 10946, -5989]]",
                "output_scale = 153480": "output_scale = 50000"}
        for was, now in wide.items():
            assert text.count(was) == 1, was
            text = text.replace(was, now)
        wide_rows = os.path.join(work, "wide_rows.toml")
        with open(wide_rows, "w") as f:
            f.write(text)
        page, manifest = check_report(study, os.path.join(work, "wide"), ["--design", wide_rows],
                                      "position")
        refusal = run([study, "tables", "--design", wide_rows])
        assert refusal.returncode == 2
        prefix = "pend_study tables: "
        assert refusal.stderr.startswith(prefix), refusal.stderr
        assert refusal.stderr.strip()[len(prefix):] in section_text(page, "The target")
        assert manifest["sections"][-1]["json"] is None

        # make pil's cycles: shown beside the same design's tables, not another's; each report
        # replaces the one before whole.
        with open(motor, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        pil = os.path.join(work, "pil-work")
        os.makedirs(pil)
        cycles = os.path.join(pil, "cycles.json")
        with open(cycles, "w") as f:
            json.dump({"builds": [{"multiplier": "single", "instructions": 1234,
                                   "cycles": 5678}]}, f)
        for ran, shown in ((sha, True), ("0" * 64, False)):
            with open(os.path.join(pil, "tables.json"), "w") as f:
                json.dump({"design": {"sha256": ran}}, f)
            with open(os.path.join(out, "stale.svg"), "w") as f:
                f.write("<svg/>")
            done = run([study, "report", "--design", motor, "--output", out, "--cycles", cycles])
            assert done.returncode == 0, done.stderr
            with open(os.path.join(out, "report.md")) as f:
                page = f.read()
            assert ("| single | 1234 | 5678 |" in page) == shown, (shown, page)
            assert not os.path.exists(os.path.join(out, "stale.svg"))
            assert not glob.glob(out + ".*"), glob.glob(out + ".*")
            with open(os.path.join(out, "report.json")) as f:
                held = json.load(f)["cycles"]
            assert (held == {"builds": [{"multiplier": "single", "instructions": 1234,
                                          "cycles": 5678}]}) == shown, held

        # Bad input: one line naming it, status 2, nothing written.
        bad = os.path.join(work, "bad.toml")
        with open(bad, "w") as f:
            f.write("[plant\n")
        out = os.path.join(work, "refused")
        assert "bad.toml" in refused(study, ["--design", bad], out)
        assert "none.toml" in refused(study, ["--design", os.path.join(work, "none.toml")], out)
        assert "--reference" in refused(study, ["--reference", "11"], out)
        assert not glob.glob(out + "*"), glob.glob(out + "*")
        # A folder that holds no report is not replaced.
        keep = os.path.join(work, "keep")
        os.makedirs(keep)
        with open(os.path.join(keep, "notes.txt"), "w") as f:
            f.write("mine\n")
        assert "keep" in refused(study, [], keep)
        assert os.listdir(keep) == ["notes.txt"]
        assert not glob.glob(keep + ".*")
    print("pend_study report: each section's command gives its JSON again, the page's figures "
          "and pictures are that JSON's, cycles beside their design, bad input refused")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
