#!/usr/bin/env python3
"""Runs tools/report/report.py on small inputs (pend_study behind study_plot_test's wrapper,
which shortens each subcommand's work) and checks that the page is whole and can be trusted:
every picture it shows is there, every section's command run again in the folder writes the
same JSON, byte for byte, that the section was made from; a design tables refuses gets
pend_study's own line in the target's section; make pil's cycles appear only beside the tables
of the same design (by the file's SHA-256, computed here); a missing design is refused with
status 2 and nothing written. Exits 77 (skipped) without gnuplot, unless under CI.
Usage: report_test.py <pend_study> <tools/report/report.py>"""
import hashlib
import json
import os
import re
import stat
import subprocess
import sys
import tempfile

import gnuplot_needed
import study_plot_test

DESIGNS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "designs")


def report(script, study, out, *args):
    return subprocess.run([sys.executable, script, "--study", study, "--output", out, *args],
                          capture_output=True, text=True)


def check_page(out):
    """The page's pictures exist; each section's command writes its JSON again, the same."""
    with open(os.path.join(out, "report.md")) as f:
        page = f.read()
    pictures = re.findall(r"!\[[^]]*\]\(([^)]+)\)", page)
    assert len(pictures) == 5, pictures
    for name in pictures:
        with open(os.path.join(out, name), "rb") as png:
            assert png.read(8) == b"\x89PNG\r\n\x1a\n", name
    with open(os.path.join(out, "report.json")) as f:
        manifest = json.load(f)
    titles = [s["section"] for s in manifest["sections"]]
    for title in titles:
        assert f"## {title}\n" in page, title
    for section in manifest["sections"]:
        if section["json"] is None:
            continue
        path = os.path.join(out, section["json"])
        with open(path, "rb") as f:
            before = f.read()
        os.remove(path)
        done = subprocess.run(section["command"], cwd=out, capture_output=True)
        assert done.returncode == 0, (section, done.stderr)
        with open(path, "rb") as f:
            assert f.read() == before, f"{section['section']}: {section['json']} differs"
    return page, manifest, titles


def main(study, script):
    status = gnuplot_needed.missing_status()
    if status is not None:
        return status
    study, script = os.path.abspath(study), os.path.abspath(script)
    with tempfile.TemporaryDirectory() as work:
        wrapper = os.path.join(work, "pend_study")
        with open(wrapper, "w") as f:
            f.write(study_plot_test.WRAPPER.replace("{study}", study))
        os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
        env_free = {"WORDLENGTH_ARGS": "", "BREAK": ""}
        os.environ.update(env_free)

        # The program's loop: every section, the target's tables written.
        out = os.path.join(work, "program")
        done = report(script, wrapper, out)
        assert done.returncode == 0, done.stderr
        page, manifest, titles = check_page(out)
        for title in ("The loop", "The ideal loop", "Scaling", "Word length", "Settle",
                      "Margin", "Map", "The target"):
            assert title in titles, title
        assert os.path.getsize(os.path.join(out, "controller_tables.h")) > 0
        assert "make pil DESIGN=" in page

        # A design tables refuses: the program's command row as counts on a smaller output
        # scale (the same gains), whose sum of |entries| x 32768 could leave int32. Its own line,
        # no tables, the rest of the report whole.
        with open(os.path.join(DESIGNS, "program.toml")) as f:
            text = f.read()
        wide = {"C = [[1367, 1564, 7940, 9145]]": "C = [[4196, 4801, 24373, 28071]]",
                "D = [[7233, 3566, -1951]]": "D = [[22203, 10946, -5989]]",
                "output_scale = 153480": "output_scale = 50000"}
        for was, now in wide.items():
            assert text.count(was) == 1, was
            text = text.replace(was, now)
        design = os.path.join(work, "wide_rows.toml")
        with open(design, "w") as f:
            f.write(text)
        out = os.path.join(work, "refused")
        done = report(script, wrapper, out, "--design", design)
        assert done.returncode == 0, done.stderr
        page, manifest, _ = check_page(out)
        refusal = subprocess.run([study, "tables", "--design", os.path.abspath(design)],
                                 capture_output=True, text=True)
        assert refusal.returncode == 2
        assert refusal.stderr.strip() in page
        assert not os.path.exists(os.path.join(out, "controller_tables.h"))

        # make pil's cycles: shown beside the same design's tables, not another's.
        design = os.path.abspath(os.path.join(DESIGNS, "quad_tank.toml"))
        with open(design, "rb") as f:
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
            out = os.path.join(work, "cycles")
            done = report(script, wrapper, out, "--design", design, "--cycles", cycles)
            assert done.returncode == 0, done.stderr
            with open(os.path.join(out, "report.md")) as f:
                page = f.read()
            assert ("| single | 1234 | 5678 |" in page) == shown, (shown, page)

        # A design that is not there: status 2, named, nothing written.
        out = os.path.join(work, "missing")
        done = report(script, wrapper, out, "--design", os.path.join(work, "none.toml"))
        assert done.returncode == 2 and "none.toml" in done.stderr, done
        assert not os.path.exists(out) and not os.path.exists(out + ".new")
    print("report.py: the page's pictures are there, each section's command gives its JSON "
          "again, refusals and make pil's cycles shown where they belong")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
