#!/usr/bin/env python3
"""One page to hand on about a design's loop: its sizes and arithmetic, the ideal loop's
closed-loop poles and rest point, the controller's realizations (where pend_study has realize),
the scaling before and after, the word-length curve, settle's bands, the margins and the map,
the target's tables and, when make pil has run on the same design, its cycles per update.

Every figure comes from a subcommand's JSON (tools/plot/study.sh runs settle, margin, map, scale
and wordlength and draws their plots), and each section names the command that reproduces it.
OUTDIR gets report.md with its pictures and the JSON and data files beside it, and report.json:
each section's title, the command it came from and the JSON file that command wrote, so that a
reader (or a test) can run the commands again and find the same figures.

Usage: report.py --study PEND_STUDY --output OUTDIR [--design FILE] [--cycles CYCLES_JSON]
Exits 2 naming the input when the design is refused, 1 when a step fails; nothing is left in
OUTDIR but a whole report (it is written beside, then renamed)."""
import argparse
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
STUDY_SH = os.path.join(HERE, "..", "plot", "study.sh")


class Failed(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def g(v, digits=6):
    """A number as the page shows it: %g with `digits` significant digits, a list's entries
    separated by commas; a dash for none."""
    if isinstance(v, list):
        return ", ".join(g(e, digits) for e in v)
    if v is None:
        return "-"
    if isinstance(v, bool):
        return "yes" if v else "no"
    if isinstance(v, int):
        return str(v)
    return f"{v:.{digits}g}"


def table(head, rows):
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def shown(command):
    """A command as the page shows it, the folder's files by their names alone."""
    return " ".join(command)


class Report:
    def __init__(self, study, design, work, final):
        self.study, self.design, self.work, self.final = study, design, work, final
        self.sections = []   # (title, markdown)
        self.manifest = []   # {"section", "command", "json"}

    def design_args(self):
        return ["--design", self.design] if self.design else []

    def run_json(self, name, args, allow_refusal=False):
        """Runs `pend_study args --json NAME.json` in the work folder; the JSON, or the refusal's
        line when allowed (status 2)."""
        command = [self.study, *args, "--json", name + ".json"]
        done = subprocess.run(command, cwd=self.work, capture_output=True, text=True)
        if done.returncode == 2 and allow_refusal:
            return None, done.stderr.strip().splitlines()[-1], command
        if done.returncode != 0:
            raise Failed(done.returncode, done.stderr.strip() or f"{shown(command)} failed")
        with open(os.path.join(self.work, name + ".json")) as f:
            return json.load(f), None, command

    def add(self, title, body, command, json_name):
        self.sections.append((title, body, command))
        self.manifest.append({"section": title, "command": command,
                              "json": json_name + ".json" if json_name else None})

    # The sections, in the page's order.

    def loop(self):
        run, _, command = self.run_json("run", ["run", *self.design_args()])
        design, a = run["design"], run["arithmetic"]
        lines = []
        if design:
            shape, names = design["shape"], design["names"]
            lines.append(f"Design `{design['file']}` (SHA-256 `{design['sha256'][:16]}...`).")
            lines.append("")
            lines.append(table(["plant states n", "drives m", "sensors p", "controller states k",
                                "sample time (s)", "plant given"],
                               [[shape["states"], shape["inputs"], shape["outputs"],
                                 shape["controller_states"], g(design["sample_time"]),
                                 "continuous (zero-order hold)" if design.get("continuous")
                                 else "discrete"]]))
            lines.append("")
            lines.append("States: " + ", ".join(names["states"]) + "; drives: " +
                         ", ".join(names["inputs"]) + "; outputs: " +
                         ", ".join(names["outputs"]) + ".")
            lines.append("")
            lines.append(f"Quantization: {design['quantization']}.")
        else:
            lines.append("The program's own loop (no design file).")
        lines.append("")
        scales = [a.get("state_scale"), a.get("output_scale")]
        lines.append(table(["word length", "state scale", "output scale", "sensor ranges",
                            "arithmetic"],
                           [[a.get("word_length", 16), g(scales[0]), g(scales[1]),
                             ", ".join(g(r) for r in a.get("sensor_range", [])) or "-",
                             f"{run['controller']}"]]))
        lines.append("")
        v = run["verdict"]
        lines.append(f"The run at reference {g(run['scenario']['reference'])} for "
                     f"{run['scenario']['steps']} steps: "
                     + ("kept." if v["kept"] else f"lost ({v['lost_by']}, step {v['step']})."))
        self.add("The loop", "\n".join(lines), command, "run")

    def study_sh(self):
        """settle, margin, map, scale and wordlength with their plots, into the work folder."""
        command = [STUDY_SH, self.study, ".", *([self.design] if self.design else [])]
        done = subprocess.run(command, cwd=self.work, capture_output=True, text=True)
        if done.returncode != 0:
            raise Failed(2 if done.returncode == 2 else 1,
                         done.stderr.strip().splitlines()[-1] if done.stderr.strip()
                         else "study.sh failed")
        self.study_command = command

    def result(self, name):
        with open(os.path.join(self.work, name + ".json")) as f:
            return json.load(f)

    def study_command_of(self, name, extra):
        """The command study.sh ran for `name`, its files as it names them (./FILE)."""
        files = [a if a.startswith("--") else "./" + a for a in extra]
        return [self.study, name, *self.design_args(), "--json", f"./{name}.json", *files]

    def ideal(self):
        settle = self.result("settle")
        ideal = settle.get("ideal_loop")
        if not ideal:
            return
        rows = [[g(p["re"]), g(p["im"]), g(p["magnitude"])] for p in ideal["poles"]]
        body = ["The ideal (binary64) loop's closed-loop poles; all inside the unit circle: "
                + g(all(p["magnitude"] < 1 for p in ideal["poles"])) + ".", "",
                table(["re", "im", "magnitude"], rows), "",
                "Its rest point against the target: " + ", ".join(
                    f"{k} {g(v)}" for k, v in ideal["rest_offset"].items()) + "."]
        self.add("The ideal loop", "\n".join(body),
                 self.study_command_of("settle", ["--output", "settle_tail.dat"]), "settle")

    def realize(self):
        probe = subprocess.run([self.study, "realize", "--help"], capture_output=True)
        if probe.returncode != 0:
            return
        r, refused, command = self.run_json(
            "realize", ["realize", *self.design_args()], allow_refusal=True)
        if refused:
            self.add("Realizations", f"`realize` refuses this design: {refused}", command, None)
            return
        rows = r.get("rows", [])
        head = [k for k in rows[0] if not isinstance(rows[0][k], (dict, list))] if rows else []
        body = table(head, [[g(row[k]) for k in head] for row in rows]) if rows else "none"
        chosen = r.get("chosen")
        self.add("Realizations", body + (f"\n\nChosen: {chosen}." if chosen else ""), command,
                 "realize")

    def scaling(self):
        s = self.result("scale")
        p = s["proposal"]
        rows = [[c["channel"], g(c["scenario"]["count"]), g(c["sweep"]["count"]),
                 g(c["bound"]["count"]), g(q["count"])]
                for c, q in zip(s["counts"], p["counts"])]
        before, after = s["before"]["reference_margin"], s["after"]["reference_margin"]
        body = [f"Sized for references up to {g(s['up_to'])} with {g(s['headroom'])} bits of "
                "headroom; each count's peak before (in the scenario, over the sweep, the "
                "worst-case bound) and after the proposed scaling.", "",
                table(["count", "scenario", "sweep", "bound", "after"], rows), "",
                "Sensor ranges " + ", ".join(g(r) for r in p["sensor_range_before"]) + " -> "
                + ", ".join(g(r) for r in p["sensor_range"]) + "; state scale "
                + g(p["state_scale"]) + ", output scale " + g(p["output_scale"]) + ".", "",
                f"Reference margin: {g(before['kept'])} before, {g(after['kept'])} after.", "",
                "![scaling](study_scale.png)"]
        self.add("Scaling", "\n".join(body), self.study_command_of(
            "scale", ["--output", "pend_scaled.toml", "--data", "scale.dat"]), "scale")

    def wordlength(self):
        w = self.result("wordlength")
        judged = list(w["judged"]) if "judged" in w else None
        rows = []
        for r in w["rows"]:
            q15 = r["q15"]
            if judged:
                offset = q15["judged"][judged[0]]["offset"] if q15 else None
                band = q15["judged"][judged[0]]["band_width"] if q15 else None
            else:
                offset = q15["offset"] if q15 else None
                band = q15["band_width"] if q15 else None
            margin = r["reference_margin"]
            rows.append([r["bits"], g(q15["kept"] if q15 else None), g(offset), g(band),
                         g(margin["kept"] if margin else None)])
        name = judged[0] if judged else "position"
        body = [f"The fewest bits: {g(w['fewest_bits'])}.", "",
                table(["bits", "kept", f"{name} offset", f"{name} band width",
                       "reference margin"], rows), "", "![word length](study_wordlength.png)"]
        self.add("Word length", "\n".join(body), self.study_command_of(
            "wordlength", ["--data", "wordlength.dat"]), "wordlength")

    def settle(self):
        s = self.result("settle")
        outputs = list(s["rows"][0]["bands"])
        rows = [[r["controller"], g(r["verdict"]["kept"]), g(r["settled"])]
                + [f"{g(r['bands'][o]['min'])} .. {g(r['bands'][o]['max'])}" for o in outputs]
                for r in s["rows"]]
        body = [f"The last {s['tail_steps']} of {s['scenario']['steps']} steps at reference "
                f"{g(s['scenario']['reference'])}: each output's band.", "",
                table(["controller", "kept", "settled"] + outputs, rows), "",
                "![tail](study_tail.png)"]
        self.add("Settle", "\n".join(body),
                 self.study_command_of("settle", ["--output", "settle_tail.dat"]), "settle")

    def margin(self):
        m = self.result("margin")
        state_key = next(k for k in m["rows"][0] if k not in ("controller", "overflow",
                                                             "rounding", "reference"))
        state = m["rows"][0][state_key].get("state", state_key)
        rows = [[r["controller"], g(r["reference"]["kept"]), r["reference"]["lost_by"] or "-",
                 g(r[state_key]["kept"]), r[state_key]["lost_by"] or "-"] for r in m["rows"]]
        body = [table(["controller", "reference kept up to", "lost by", f"initial {state} kept "
                       "up to", "lost by"], rows), "", "![margin](study_margin.png)"]
        self.add("Margin", "\n".join(body),
                 self.study_command_of("margin", ["--output", "margin_sweep.dat"]), "margin")

    def map(self):
        m = self.result("map")
        rows = [[r["controller"], r["kept_cells"], g(r["kept_percent"], 4)] for r in m["rows"]]
        body = [f"{m['grid']} x {m['grid']} initial states, {m['x']['axis']} from "
                f"{g(m['x']['from'])} to {g(m['x']['to'])}, {m['y']['axis']} from "
                f"{g(m['y']['from'])} to {g(m['y']['to'])}.", "",
                table(["controller", "kept cells", "kept %"], rows), "", "![map](study_map.png)"]
        self.add("Map", "\n".join(body),
                 self.study_command_of("map", ["--output", "map.dat"]), "map")

    def target(self, cycles_path):
        t, refused, command = self.run_json(
            "tables", ["tables", *self.design_args(), "--output", "controller_tables.h"],
            allow_refusal=True)
        if refused:
            self.add("The target", f"`tables` refuses this design: {refused}", command, None)
            return
        lines = ["The controller's tables for the target: `controller_tables.h`."]
        cycles = self.cycles(cycles_path, t)
        if cycles:
            lines += ["", table(["multiplier", "instructions", "cycles per update"],
                                [[b["multiplier"], b["instructions"], b["cycles"]]
                                 for b in cycles["builds"]])]
        else:
            lines += ["", "Cycles on the target: run `make pil DESIGN=...` on this design, then "
                      "the report again."]
        self.add("The target", "\n".join(lines), command, "tables")

    def cycles(self, path, tables):
        """The cycle table of make pil, when it ran on this design (the tables beside it name
        the same file's SHA-256)."""
        if not path or not os.path.exists(path):
            return None
        beside = os.path.join(os.path.dirname(path), "tables.json")
        if not os.path.exists(beside):
            return None
        with open(beside) as f:
            ran = json.load(f).get("design") or {}
        if not tables.get("design") or ran.get("sha256") != tables["design"]["sha256"]:
            return None
        with open(path) as f:
            return json.load(f)

    def write(self):
        page = ["# The loop's report", ""]
        page += [f"Made by `tools/report/report.py`; every section names the command that "
                 f"gives its figures, run in this folder (`{shown(self.study_command)}` "
                 f"runs the study's five and draws the plots).", ""]
        for title, body, command in self.sections:
            page += [f"## {title}", "", body, "", f"Reproduce: `{shown(command)}`", ""]
        with open(os.path.join(self.work, "report.md"), "w") as f:
            f.write("\n".join(page))
        with open(os.path.join(self.work, "report.json"), "w") as f:
            json.dump({"design": self.design, "study": self.study, "sections": self.manifest},
                      f, indent=2)
            f.write("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--study", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--design")
    parser.add_argument("--cycles")
    args = parser.parse_args()
    study = os.path.abspath(args.study)
    design = os.path.abspath(args.design) if args.design else None
    if design and not os.path.isfile(design):
        print(f"report: --design: {args.design}: no such file", file=sys.stderr)
        return 2
    final = os.path.abspath(args.output)
    work = final + ".new"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    report = Report(study, design, work, final)
    try:
        report.loop()
        report.study_sh()
        report.ideal()
        report.realize()
        report.scaling()
        report.wordlength()
        report.settle()
        report.margin()
        report.map()
        report.target(os.path.abspath(args.cycles) if args.cycles else None)
        report.write()
    except Failed as e:
        shutil.rmtree(work, ignore_errors=True)
        print(f"report: {e}", file=sys.stderr)
        return e.status
    shutil.rmtree(final, ignore_errors=True)
    os.rename(work, final)
    print(f"report: {os.path.join(args.output, 'report.md')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
