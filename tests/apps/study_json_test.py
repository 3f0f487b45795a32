#!/usr/bin/env python3
"""Holds every field of the JSON of every pend_study subcommand against the independent model
(reference/model: run, settle, margin and map of the program's loop, whole documents, bit for
bit), against the table the same run prints (every subcommand, to the table's decimals), and
against the files themselves (a design's keys read with tomllib, the SHA-256 of a design and of
every file written with hashlib). The schema is docs/json.md's: every key a run writes must be
listed there, and every key listed must be written and read by a check here, which this test
counts. Also: --format json puts the same document alone on standard output, and a run that
blew up has null where its table says not finite.
Usage: study_json_test.py <pend_study>"""
import dataclasses
import hashlib
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
sys.path.insert(0, os.path.join(ROOT, "reference", "model"))
import pendeffects  # noqa: E402
import pendesign  # noqa: E402
import pendjson  # noqa: E402
import pendmodel as m  # noqa: E402
import pendtext  # noqa: E402

DOCS = os.path.join(ROOT, "docs", "json.md")
PROGRAM = os.path.join(ROOT, "designs", "program.toml")
CART_POLE = os.path.join(ROOT, "designs", "cart_pole.toml")
COMMANDS = ("run", "settle", "margin", "map", "scale", "wordlength", "tables")

# --- The schema and what the checks read -------------------------------------------------------



def scales_text(scale):
    """A scale as the tables show it: the one number, or each row's separated by commas."""
    return ",".join(str(v) for v in scale) if isinstance(scale, list) else str(scale)

def documented():
    """docs/json.md's key paths, by subcommand: each table row's path, with a shared object's
    keys under it where its type links to one."""
    sections, current = {}, None
    for line in open(DOCS).read().splitlines():
        heading = re.match(r"^#{2,3} (\w+)$", line)
        if heading:
            current = sections.setdefault(heading.group(1), [])
            continue
        row = re.match(r"^\| `([^`]+)` \| ([^|]*) \|", line)
        if row and current is not None:
            link = re.search(r"\[(\w+)\]\(#\1\)", row.group(2))
            current.append((row.group(1), link.group(1) if link else None))

    def expand(name, prefix):
        paths = set()
        for path, shared in sections[name]:
            full = prefix + path
            paths.add(full)
            if shared:
                paths |= expand(shared, full + ".")
        return paths

    return {c: expand(c, "") for c in COMMANDS}


WRITTEN = {c: set() for c in COMMANDS}  # every key path a run wrote
READ = {c: set() for c in COMMANDS}  # every key path a check read


class Obj(dict):
    """A JSON object that records each key a check reads, by its path."""

    def __init__(self, d, prefix, read):
        super().__init__(d)
        self.prefix, self.read = prefix, read

    def path(self, key):
        return self.prefix + "." + key if self.prefix else key

    def __getitem__(self, key):
        self.read.add(self.path(key))
        return super().__getitem__(key)

    def items(self):
        return [(k, self[k]) for k in self.keys()]

    def values(self):
        return [self[k] for k in self.keys()]


def wrap(value, prefix, read, written):
    if isinstance(value, dict):
        children = {}
        for k, v in value.items():
            path = prefix + "." + k if prefix else k
            written.add(path)
            children[k] = wrap(v, path, read, written)
        return Obj(children, prefix, read)
    if isinstance(value, list):
        return [wrap(v, prefix + "[]", read, written) for v in value]
    return value


def read_all(value, prefix, read):
    """Marks every key of a value as read: a whole comparison reads them all."""
    if isinstance(value, dict):
        for k, v in dict.items(value):
            path = prefix + "." + k if prefix else k
            read.add(path)
            read_all(v, path, read)
    elif isinstance(value, list):
        for v in value:
            read_all(v, prefix + "[]", read)


def document(command, text):
    return wrap(json.loads(text), "", READ[command], WRITTEN[command])


def first_difference(a, b, path=""):
    if isinstance(a, dict) and isinstance(b, dict):
        if list(a) != list(b):
            return f"{path}: keys {list(a)} against {list(b)}"
        for k in a:
            d = first_difference(dict.__getitem__(a, k), b[k], path + "." + k)
            if d:
                return d
    elif isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            return f"{path}: {len(a)} items against {len(b)}"
        for i, (x, y) in enumerate(zip(a, b)):
            d = first_difference(x, y, f"{path}[{i}]")
            if d:
                return d
    elif a != b or isinstance(a, bool) != isinstance(b, bool) or (a is None) != (b is None):
        return f"{path}: {a!r} against {b!r}"
    return ""


def same_document(doc, expected):
    """The whole document is the model's, key for key and bit for bit."""
    difference = first_difference(doc, expected)
    assert not difference, difference
    read_all(doc, doc.prefix, doc.read)


# --- Running the program ------------------------------------------------------------------------


def both(study, work, args):
    """The table and the JSON of one run (--json FILE); --format json must print the same
    document alone."""
    out = subprocess.run([study] + args + ["--json", "r.json"], cwd=work, check=True,
                         capture_output=True, text=True).stdout
    with open(os.path.join(work, "r.json")) as f:
        text = f.read()
    return out, document(args[0], text)


def json_only(study, work, args):
    out = subprocess.run([study] + args + ["--format", "json"], cwd=work, check=True,
                         capture_output=True, text=True).stdout
    return document(args[0], out)


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


# --- Numbers as the tables show them ------------------------------------------------------------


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


def shows(shown, value):
    """The shown number is value to its last digit, whatever the form; "inf" for null (the
    headroom of a count of 0)."""
    if shown == "inf":
        assert value is None, value
        return
    assert value is not None, shown
    mantissa, _, exponent = shown.partition("e")
    decimals = len(mantissa.partition(".")[2])
    unit = 10.0 ** (int(exponent or 0) - decimals)
    assert abs(float(shown) - value) <= 0.5 * unit * (1 + 1e-9), (shown, value)


def table(text, heading):
    """The rows under the first line that starts with `heading`, to the first empty line."""
    lines = text[text.index(heading):].splitlines()[1:]
    return lines[:lines.index("")] if "" in lines else lines


def scenario_of(j):
    """The model's scenario of a JSON scenario."""
    i = j["initial"]
    return m.Scenario(j["reference"], (i["angle"], i["position"], i["angle_rate"],
                                       i["velocity"]), j["steps"])


def check_heading(text, j, prefix):
    """The table's first line (after a design's note): PREFIX, then the scenario as the model
    writes it."""
    line = [x for x in text.splitlines() if x.startswith(prefix)][0]
    assert line[len(prefix):] + "\n" == pendtext.scenario_text(scenario_of(j["scenario"])), line


# --- The design and the arithmetic --------------------------------------------------------------


def check_effects_note(table_text, design, fx):
    """The table's line naming a design's effects: there exactly when the JSON has them, each
    figure the JSON's."""
    notes = [x for x in table_text.splitlines() if x.startswith(design + ": effects: ")]
    if fx is None:
        assert not notes, notes
        return
    assert len(notes) == 1, table_text
    parts = notes[0][len(design + ": effects: "):].split("; ")
    numbers = lambda text: [float(v) for v in text.split(", ")]  # noqa: E731
    expected = []
    if fx["sensor_noise"] is not None:
        expected.append(("sensor noise ", fx["sensor_noise"]))
    if fx["adc_bits"] is not None:
        expected.append(("ADC bits ", fx["adc_bits"]))
    if fx["delay"] is not None:
        expected.append(("delay ", [fx["delay"]]))
    if fx["disturbance"] is not None:
        expected.append((f"disturbance {fx['disturbance']['kind']} ", fx["disturbance"]["size"]))
    assert len(parts) == len(expected) + 1, (parts, fx)
    for part, (lead, values) in zip(parts, expected):
        assert part.startswith(lead), (part, lead)
        figures = part[len(lead):].split(" from ")[0].split(" sample")[0]
        assert numbers(figures) == values, (part, values)
    if fx["disturbance"] is not None:
        dist = parts[len(expected) - 1]
        assert f" from {fx['disturbance']['at']:g} s" in dist, (dist, fx)
        if fx["disturbance"]["width"] is not None:
            assert dist.endswith(f" for {fx['disturbance']['width']:g} s"), (dist, fx)
    assert parts[-1] == f"seed {fx['seed']}", (parts, fx)


def check_loop(j, table_text, design=None, variant=None):
    """design and arithmetic: null and the model's program tables without a design; with one,
    the file as given, hashlib's digest of it, and its keys as tomllib reads them. `variant` is
    the one controller run (None: every controller in turn)."""
    if design is None:
        assert j["design"] is None
        same_document(j["arithmetic"], pendjson.program_arithmetic(variant))
        return
    d = j["design"]
    assert d["file"] == design and d["sha256"] == sha256_of(design), d
    with open(design, "rb") as f:
        keys = tomllib.load(f)
    controller = keys["controller"]
    a = j["arithmetic"]
    if "A" in controller:  # counts
        assert d["quantization"] is None
        assert a["word_length"] == 16
        # A list whose rows agree is reported as its one number.
        def reported(scale):
            return scale[0] if isinstance(scale, list) and len(set(scale)) == 1 else scale
        assert a["state_scale"] == reported(controller.get("state_scale", m.STATE_SCALE))
        assert a["output_scale"] == reported(controller.get("output_scale", m.OUTPUT_SCALE))
    else:  # real gains: the note the table prints after the file's name
        note = [x for x in table_text.splitlines() if x.startswith(design + ": ")][0]
        assert note == design + ": " + d["quantization"], (note, d)
        assert a["word_length"] == controller.get("word_length", 16)
        if isinstance(a["state_scale"], list) or isinstance(a["output_scale"], list):
            assert f"state scales {scales_text(a['state_scale'])}, output scales " \
                   f"{scales_text(a['output_scale'])}" in note, note  # fmt: skip
        else:
            assert f"state scale {a['state_scale']} (" in note, note
            assert f"output scale {a['output_scale']} (" in note, note
    assert a["sensor_range"] == keys.get("sensors", {}).get("range", list(m.SENSOR_RANGE))
    check_effects_note(table_text, design, d.get("effects"))
    # The shape and the discrete plant: the file's matrices as tomllib reads them, the
    # program's where it gives none (a continuous plant is checked by the model's own test).
    plant = keys.get("plant", {})
    program = {"A": [list(r[:4]) for r in m.PLANT_STATE_ROWS],
               "B": [[r[4]] for r in m.PLANT_STATE_ROWS],
               "C": [list(r[:4]) for r in m.PLANT_OUTPUT_ROWS],
               "D": [[r[4]] for r in m.PLANT_OUTPUT_ROWS]}
    assert d["continuous"] == plant.get("continuous", False)
    if plant.get("model") == "cart-pole":
        # Its parameters as the file gives them or their defaults; the plant run is its
        # linearization, which the cart-pole's own test holds against scipy's.
        defaults = {"gravity": 9.81, "pole_inertia": 0.0, "cart_friction": 0.0,
                    "pivot_friction": 0.0, "substeps": 10}
        parameters = ("cart_mass", "pole_mass", "pole_length", "pole_inertia", "gravity",
                      "cart_friction", "pivot_friction", "substeps")
        assert list(d["cart_pole"]) == list(parameters), d
        for k in parameters:
            assert d["cart_pole"][k] == plant.get(k, defaults.get(k)), k
    elif not d["continuous"]:
        for key in "ABCD":
            assert d["plant"][key] == [[float(v) for v in row]
                                       for row in plant.get(key, program[key])], key
    sizes = d["shape"]
    assert (sizes["states"], sizes["inputs"]) == (len(d["plant"]["B"]), len(d["plant"]["B"][0]))
    assert sizes["outputs"] == len(d["plant"]["C"])
    assert sizes["controller_states"] == len(controller.get("A", controller.get("A_real")))
    assert d["sample_time"] == keys.get("sample_time", m.STEP_SIZE)
    program_names = {"states": ["angle", "position", "angle_rate", "velocity"],
                     "inputs": ["drive"], "outputs": ["angle", "position", "drive"]}
    for group in ("states", "inputs", "outputs"):
        assert d["names"][group] == plant.get(group, program_names[group]), group
    expected = pendjson.controller_arithmetic(variant)
    assert (a["overflow"], a["rounding"]) == (expected["overflow"], expected["rounding"]), a
    check_effects(d, keys)


def check_effects(d, keys):
    """design.effects: absent without effects; else the file's keys, each null where off, and a
    linear plant's split holds, whose product is the sample's own hold."""
    sensors, actuator = keys.get("sensors", {}), keys.get("actuator", {})
    disturbance = keys.get("disturbance")
    p, drives = d["shape"]["outputs"], d["shape"]["inputs"]
    noise = sensors.get("noise", [0.0] * p)
    bits = sensors.get("adc_bits", 16)
    bits = bits if isinstance(bits, list) else [bits] * p
    delay = float(actuator.get("delay", 0.0))
    on = any(noise) or any(b != 16 for b in bits) or delay != 0.0 or disturbance is not None
    if not on:
        assert "effects" not in d, d
        return
    fx = d["effects"]
    assert isinstance(fx["seed"], int) and fx["trial"] == 0, fx
    assert fx["sensor_noise"] == (noise if any(noise) else None), fx
    assert fx["adc_bits"] == (bits if any(b != 16 for b in bits) else None), fx
    assert fx["delay"] == (delay if delay != 0.0 else None), fx
    if disturbance is None:
        assert fx["disturbance"] is None, fx
    else:
        size = disturbance["size"]
        want = {"kind": disturbance["kind"], "size": size if isinstance(size, list)
                else [size] * drives, "at": disturbance.get("at", 0.0),
                "width": disturbance.get("width")}
        for k, v in want.items():
            assert fx["disturbance"][k] == v, (k, fx, want)
    fractional = delay != math.floor(delay) and "cart_pole" not in d
    assert ("split" in fx) == fractional, fx
    if fractional:
        first, rest = fx["split"]["first"]["A"], fx["split"]["rest"]["A"]
        n = len(first)
        for part in ("first", "rest"):
            b = fx["split"][part]["B"]
            assert len(b) == n and all(len(row) == drives for row in b), b
        for i in range(n):
            for k in range(n):
                whole = sum(rest[i][j] * first[j][k] for j in range(n))
                assert abs(whole - d["plant"]["A"][i][k]) < 1e-12, (i, k, whole)


def design_variant(design):
    """The design's own arithmetic, as tomllib reads it."""
    with open(design, "rb") as f:
        c = tomllib.load(f)["controller"]
    return c.get("overflow", "wrap") + "/" + c.get("rounding", "floor")


# --- run, settle, margin, map: the tables and the model ------------------------------------------


def check_band(text, band):
    if text == "not finite":
        assert not band["finite"] and band["min"] is None and band["max"] is None, band
        return
    low, high = text.split("..")
    near(low, band["min"], 6)
    near(high, band["max"], 6)
    assert band["finite"]


def check_counts(table_text, counts):
    rows = {c["channel"]: c for c in counts["channels"]}
    assert len(rows) == 8
    assert f"full scale {counts['full_scale']:.0f}" in table_text
    assert re.search(r"^count .* " + counts["beyond_int16_means"] + " +first at$", table_text,
                     re.M), counts["beyond_int16_means"]
    for name, c in rows.items():
        line = re.search(r"^" + re.escape(name) + r" {2,}(.*)$", table_text, re.M).group(1)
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


def check_run(study, work, args, model=None, design=None):
    text, j = both(study, work, ["run", "--output", ""] + args)
    assert j["command"] == "run"
    check_heading(text, j, f"run of {j['controller']}: ")
    verdict = text[text.index(": reference"):].splitlines()[1]
    assert verdict.startswith("kept") == j["verdict"]["kept"], (verdict, j["verdict"])
    if j["verdict"]["step"] is not None:
        assert verdict.startswith(f"lost at step {j['verdict']['step']} "
                                  f"(time {j['verdict']['time']:.2f}): "), verdict
    if j["verdict"]["not_finite_from"] is not None:
        assert f"not finite from step {j['verdict']['not_finite_from']} " in verdict, verdict
    if not j["verdict"]["kept"]:
        assert j["verdict"]["lost_by"] in ("not_finite", "beyond_recovery", "not_at_reference")
    assert f"tail band, last {j['tail']['steps']} steps" in text
    for name in ("angle", "position", "drive"):
        band = re.search(r"^" + name + r" +(.*)$", text, re.M).group(1).replace(" .. ", "..")
        check_band(band.strip(), j["tail"][name])
    check_counts(text, j["counts"])
    check_loop(j, text, design, j["controller"])
    if model is not None:
        s = dataclasses.replace(scenario_of(j["scenario"]), variant=model)
        same_document(j, pendjson.run_json(s, m.run_scenario(s)))
    return j


def check_settle(study, work, args, model=False, design=None):
    text, j = both(study, work, ["settle"] + args)
    assert j["command"] == "settle" and len(j["rows"]) == 5
    check_heading(text, j, "settle: ")
    assert f"bands over the last {j['tail_steps']} steps" in text
    for r in j["rows"]:
        line = re.search(r"^" + re.escape(r["controller"]) + r" +(.*)$", text, re.M).group(1)
        settled = "yes" if r["settled"] else ("no" if r["verdict"]["kept"] else "lost")
        assert line.startswith(settled + " "), (line, r)
        if r["settled"]:
            assert all(b["max"] - b["min"] <= j["settled_band"] for b in r["bands"].values())
        fields = line.replace("not finite", "not_finite").split()[1:]
        for name, band in zip(("angle", "position", "drive"), fields[:3]):
            check_band(band.replace("not_finite", "not finite"), r["bands"][name])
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
            c = r["limit_cycle"]
            assert cycle[1] == str(c["period"]) and cycle[-1] == str(c["start"]), cycle
            assert cycle[3] == f"({c['period_time']:.2f}", cycle
    check_loop(j, text, design)
    check_ideal_loop(j["ideal_loop"], design or PROGRAM, j["scenario"]["reference"])
    if model:
        s = scenario_of(j["scenario"])
        expected = pendjson.settle_json(s, m.settle(s))
        expected["ideal_loop"] = j["ideal_loop"]  # held to the model's map above
        same_document(j, expected)
    return j


def check_ideal_loop(ideal, design, reference):
    """The poles against the model's closed-loop map without an eigen-solver: their sum, the sum
    of their squares and their product are its trace, the trace of its square and its
    determinant; each magnitude is |re + i im|, largest first, conjugates paired. The rest
    offsets are the model's rest point less the targets, relative to the rest state's size."""
    d = pendesign.read_design(design)
    rows, _ = pendesign.closed_loop(d)
    size = len(rows)
    poles = [complex(p["re"], p["im"]) for p in ideal["poles"]]
    assert len(poles) == size, (len(poles), size)
    for p, z in zip(ideal["poles"], poles):
        assert abs(p["magnitude"] - abs(z)) <= 1e-12 * max(1.0, abs(z)), p
    magnitudes = [p["magnitude"] for p in ideal["poles"]]
    assert magnitudes == sorted(magnitudes, reverse=True), magnitudes
    assert abs(sum(z.imag for z in poles)) <= 1e-9, poles
    square = [[sum(rows[i][k] * rows[k][j] for k in range(size)) for j in range(size)]
              for i in range(size)]
    for got, want in ((sum(poles), sum(rows[i][i] for i in range(size))),
                      (sum(z * z for z in poles), sum(square[i][i] for i in range(size))),
                      (math.prod(poles), determinant(rows))):
        assert abs(got - want) <= 1e-9 * max(1.0, abs(want)), (got, want)
    want = pendesign.rest_offsets(d, reference)
    got = ideal["rest_offset"]
    assert (got is None) == (want is None), (got, want)
    if want is not None:
        scale = max(abs(v) for v in pendesign.rest_point(d, reference))
        assert list(got.keys()) == list(want), (got, want)
        for name, value in got.items():
            assert abs(value - want[name]) <= 1e-9 * scale, (name, value, want[name])


def determinant(rows):
    """By Gaussian elimination with partial pivoting, in Python's floats."""
    a = [list(r) for r in rows]
    det = 1.0
    for col in range(len(a)):
        pivot = max(range(col, len(a)), key=lambda i: abs(a[i][col]))
        if a[pivot][col] == 0.0:
            return 0.0
        if pivot != col:
            a[col], a[pivot] = a[pivot], a[col]
            det = -det
        det *= a[col][col]
        for i in range(col + 1, len(a)):
            f = a[i][col] / a[col][col]
            for j in range(col, len(a)):
                a[i][j] -= f * a[col][j]
    return det


def check_margin(study, work, args, model=False, design=None, state=None):
    """`state`: the state searched where it is not the program's angle search, whose name the
    table's column and each row's "state" give, within the limit the table states."""
    text, j = both(study, work, ["margin"] + args)
    assert j["command"] == "margin" and len(j["rows"]) == 5
    check_heading(text, j, "margin: ")
    assert float(re.search(r"still kept, to (\S+) \(stepping", text).group(1)) == j["resolution"]
    assert float(re.search(r"stepping (?:up )?by (\S+) from", text).group(1)) == j["stride"]
    header = re.search(r"^controller +(.*)$", text, re.M).group(1).split()
    assert header[5] == (state or "angle"), header
    limit = 4.0
    if state is not None:
        shown = re.search(r"^the initial (\S+) searched within -(\S+)\.\.(\S+):", text, re.M)
        assert shown.group(1) == state and shown.group(2) == shown.group(3), shown.group(0)
        limit = float(shown.group(3))
    for r in j["rows"]:
        line = re.search(r"^" + re.escape(r["controller"]) + r" +(.*)$", text, re.M).group(1)
        cells = line.split()
        check_search_cell(cells, r["reference"], 10.0)
        check_search_cell(cells, r["angle"], limit)
        assert cells == [], cells
        if state is None:
            assert not dict.__contains__(r["angle"], "state"), r["angle"]
        else:
            assert r["angle"]["state"] == state, r["angle"]
    searched_down = [(r["controller"], w) for r in j["rows"] for w in ("reference", "angle")
                     if r[w]["direction"] == "down"]
    assert ("searched down" in text) == bool(searched_down)
    for controller, what in searched_down:
        shown = state if what == "angle" and state else what
        assert f"  {controller} {shown}" in text
    check_loop(j, text, design)
    if "--trials" in args:
        check_margin_trials(text, j, int(args[args.index("--trials") + 1]), limit)
        assert j["design"]["effects"]["seed"] == 1  # the default
    if model:
        s = scenario_of(j["scenario"])
        same_document(j, pendjson.margin_json(s, m.margin(s)))
    return j


def check_margin_trials(text, j, trials, limit):
    """margin --trials: each row's share kept at the scenario, its Wilson interval and the two
    half searches, as the trials table shows them."""
    block = text[text.index("%d trials of seed " % trials):]
    for r in j["rows"]:
        assert r["trials"] == trials
        share, low, high = pendeffects.wilson(r["kept_at_scenario"], trials)
        assert r["share_kept"] == share and r["share_kept_wilson95"] == [low, high], r
        line = re.search(r"^" + re.escape(r["controller"]) + r" +(.*)$", block, re.M).group(1)
        cells = line.split()
        near(cells.pop(0), share, 3)
        lo, hi = cells.pop(0).split("..")
        near(lo, low, 3)
        near(hi, high, 3)
        check_search_cell(cells, r["reference_half"], 10.0)
        check_search_cell(cells, r["angle_half"], limit)
        assert cells == [], cells
        if dict.__contains__(r["angle"], "state"):
            assert r["angle_half"]["state"] == r["angle"]["state"], r


def check_search_cell(cells, s, limit):
    """One search's cell of margin's table, taken from the front of `cells`; `limit` the
    search's."""
    head = cells.pop(0)
    # No edge, beyond the limit or none kept: nothing of a run past it.
    if s["outcome"] in ("beyond", "none"):
        assert all(s[k] is None for k in ("lost", "first_beyond_int16", "lost_by",
                                          "lost_step")), s
    if s["outcome"] == "beyond":
        assert head == "beyond" and float(cells.pop(0)) == s["kept"] == s["limit"], s
        assert cells[:2] == ["-", "-"]
        del cells[:2]
    elif s["outcome"] == "none":
        assert head == "none" and cells[:2] == ["-", "-"] and s["kept"] is None, s
        del cells[:2]
    else:
        near(head, s["kept"], 4)
        assert abs(s["lost"] - s["kept"] - 1e-4) < 1e-9
        first = s["first_beyond_int16"]
        if first is None:
            assert cells.pop(0) == "none"
        else:
            shown = [str(first["step"])] + first["channel"].split()
            assert cells[:len(shown)] == shown, cells
            del cells[:len(shown)]
        lost = cells.pop(0)
        assert lost == (str(s["lost_step"]) if s["lost_step"] is not None else "at"), lost
        if lost == "at":
            assert cells.pop(0) == "end"
        assert s["lost_by"] in ("not_finite", "beyond_recovery", "not_at_reference")
    assert s["limit"] == (-limit if s["direction"] == "down" else limit), s
    assert abs(s["from"]) <= abs(s["limit"])


def check_map(study, work, args, model=False, design=None):
    text, j = both(study, work, ["map", "--output", ""] + args)
    assert j["command"] == "map"
    first = text[text.index("map: "):].splitlines()[0]
    names = {"angle": "angle", "position": "position", "rate": "angle rate",
             "velocity": "velocity", "reference": "reference"}
    for axis in ("x", "y"):
        a = j[axis]
        shown = f"{names[a['axis']]} {a['from']:g}..{a['to']:g}, "
        assert shown in first, (shown, first)
    assert f"{j['grid']} x {j['grid']} " in first
    assert f", {j['scenario']['steps']} steps each" in first
    assert "reference" in (j["x"]["axis"], j["y"]["axis"]) or \
        f"reference {j['scenario']['reference']:g}, " in first
    assert j["cells"] == j["grid"] ** 2
    trials = 1
    for r in j["rows"]:
        if "trials" not in r:
            line = re.search(r"^" + re.escape(r["controller"]) + r" +(\S+)%$", text, re.M)
            near(line.group(1), r["kept_percent"], 2)
            assert abs(100.0 * r["kept_cells"] / j["cells"] - r["kept_percent"]) < 1e-9
            continue
        # With trials: the share of every run kept, and the cells kept in each of theirs.
        trials = r["trials"]
        line = re.search(r"^" + re.escape(r["controller"]) + r" +(\S+)% +(\S+)%$", text, re.M)
        near(line.group(1), r["kept_percent"], 2)
        near(line.group(2), 100.0 * r["kept_cells"] / j["cells"], 2)
        assert r["runs"] == j["cells"] * trials and r["kept_runs"] <= r["runs"]
        share, low, high = pendeffects.wilson(r["kept_runs"], r["runs"])
        assert r["share_kept"] == share and r["share_kept_wilson95"] == [low, high], r
        assert abs(100.0 * share - r["kept_percent"]) < 1e-9
        assert r["kept_cells"] * trials <= r["kept_runs"]
    # Every cell runs at least one step and at most all of them, with every controller.
    runs = j["cells"] * len(j["rows"]) * trials
    assert runs <= j["loop_steps"] <= runs * j["scenario"]["steps"], j["loop_steps"]
    check_loop(j, text, design)
    if model:
        s = scenario_of(j["scenario"])
        kept = m.kept_map(s, j["grid"])
        same_document(j, pendjson.map_json(s, j["grid"], kept, pendjson.map_steps(s, j["grid"])))
    return j


# --- scale, wordlength, tables: their tables and files -------------------------------------------


def count_cells(tokens, count, headroom_bits):
    """A count and its headroom as scale's tables show them: "N H bits" or "unbounded -"; the
    tokens are taken from the front of `tokens`."""
    if tokens[0] == "unbounded":
        assert count is None and headroom_bits is None, (count, headroom_bits)
        del tokens[:2]
        return
    shows(tokens[0], count)
    shows(tokens[1], headroom_bits)
    assert tokens[2] == "bits", tokens
    del tokens[:3]


def margin_value(text, s):
    """A margin as scale and wordlength show it: "lost" (none kept above the scenario's),
    "beyond" and the limit, or the value."""
    assert s["direction"] == "up", s  # searched up only
    if text == "lost":
        assert s["outcome"] == "none" and s["kept"] is None, s
    elif text.startswith("beyond"):
        assert s["outcome"] == "beyond" and float(text.split()[1]) == s["limit"], s
    else:
        assert s["outcome"] == "edge", s
        near(text, s["kept"], 4)


def check_scale(study, work, args, design=None):
    output = [] if "--output" in args else ["--output", "p.toml"]
    text, j = both(study, work, ["scale"] + output + args)
    assert j["command"] == "scale"
    check_heading(text, j, f"scale of {j['controller']}: ")
    check_loop(j, text, design, j["controller"])
    assert j["controller"] == (design_variant(design) if design else "wrap/floor")
    sweep = re.search(r"the references\n(\S+)\.\.(\S+) \(every (\S+)\)(, some of them lost)?;",
                      text)
    assert sweep.group(1) == f"{j['scenario']['reference']:g}", sweep.group(0)
    assert sweep.group(2) == f"{j['up_to']:g}" and sweep.group(3) == f"{j['reference_step']:g}"
    assert j["sweep_lost"] == bool(sweep.group(4))
    # The program's eight counts, or a design's: its sensors, controller states and commands.
    shape = j["design"]["shape"] if j["design"] else {"controller_states": 4, "inputs": 1}
    channels = len(j["arithmetic"]["sensor_range"]) + shape["controller_states"] + shape["inputs"]
    before = table(text, "count   ")
    assert len(before) == len(j["counts"]) == channels
    for line, c in zip(before, j["counts"]):
        assert line.startswith(c["channel"] + " "), (line, c["channel"])
        tokens = line[len(c["channel"]):].split()
        for figures in ("scenario", "sweep", "bound"):
            count_cells(tokens, c[figures]["count"], c[figures]["headroom_bits"])
        assert tokens == []
    p = j["proposal"]
    heading = re.search(r"^proposal for references up to (\S+) with (\S+) bits of headroom on "
                        r"every count: (.*)$", text, re.M)
    assert heading.group(1) == f"{j['up_to']:g}" and heading.group(2) == f"{j['headroom']:.2f}"
    assert heading.group(3) == (p["file"] or ""), heading.group(0)
    if p["file"] is not None:
        assert p["sha256"] == sha256_of(os.path.join(work, p["file"]))
    else:
        assert p["sha256"] is None
    scaling = re.search(r"^state scaling T +(.*)$", text, re.M).group(1).split()
    assert len(scaling) == len(p["state_scaling"]) == shape["controller_states"]
    for shown, value in zip(scaling, p["state_scaling"]):
        shows(shown, value)
    ranges = re.search(r"^sensor ranges +(.*)  \(were (.*?)(; kept: --keep-ranges)?\)$", text,
                       re.M)  # fmt: skip
    assert j["keep_ranges"] == (ranges.group(3) is not None), ranges.group(0)
    if j["keep_ranges"]:
        assert p["sensor_range"] == p["sensor_range_before"]
    for shown, value in zip(ranges.group(1).split(), p["sensor_range"]):
        assert shown == pendtext.cformat("%.6g", value), (shown, value)
    assert ranges.group(2) == ", ".join(pendtext.cformat("%g", v)
                                        for v in p["sensor_range_before"])
    assert p["sensor_range_before"] == j["arithmetic"]["sensor_range"]
    # One scale (and its size) when the rows share it, else each row's, separated by commas.
    scales = re.search(r"^scales +state ([\d,]+)(?: \(\S+\))?, output ([\d,]+)", text, re.M)
    for shown, value in zip(scales.groups(), (p["state_scale"], p["output_scale"])):
        assert [int(v) for v in shown.split(",")] == (value if isinstance(value, list) else
                                                      [value]), (shown, value)  # fmt: skip
    assert p["scales_raised"] == ("raised from the full range" in text)
    after = table(text[text.index("\nproposal for"):], "count   ")
    note = after[channels:]  # the command's, under the counts
    after = after[:channels]
    assert len(p["counts"]) == channels
    for line, c in zip(after, p["counts"]):
        assert line.startswith(c["channel"] + " "), (line, c["channel"])
        tokens = line[len(c["channel"]):].split()
        count_cells(tokens, c["count"], c["headroom_bits"])
        assert tokens == []
    assert p["command_keeps_headroom"] == (note == []), note
    if note:
        assert note == [f"the command is the drive's own count, which no scaling moves: up to "
                        f"{j['up_to']:g} it keeps {p['counts'][-1]['headroom_bits']:.2f} bits"]
    assert p["command_keeps_headroom"] == (p["counts"][-1]["headroom_bits"] >= j["headroom"])
    # before and after, as the last table shows them.
    # The figures name the state searched and the output banded where they are not the
    # program's angle and position.
    state = j["before"]["angle_margin"].get("state", "angle")
    band = j["before"].get("band_output", "position")
    assert j["after"]["angle_margin"].get("state", "angle") == state
    assert j["after"].get("band_output", "position") == band
    lines = text.splitlines()
    heading = [n for n, line in enumerate(lines) if line.split()[:2] == ["before", "after"]][-1]
    assert (lines[heading].split()[2:] == ["ranges", "moved"]) == (j["ranges_moved"] is not None)
    rows = {line[:20].strip(): line[20:] for line in lines[heading + 1:heading + 7]}
    if j["ranges_moved"] is not None:
        moved = j["ranges_moved"]["reference_margin"]
        margin_value(re.findall(r"beyond +\S+|\S+", rows["reference margin"])[2], moved)
        cost = re.search(r"cost in reference margin: (\S+) against the design's own, (\S+) "
                         r"against\nthe proposal that moves the ranges", text)  # fmt: skip
        after, before = j["after"]["reference_margin"], j["before"]["reference_margin"]
        if all(m["outcome"] == "edge" for m in (after, before, moved)):
            near(cost.group(1), after["kept"] - before["kept"], 4)
            near(cost.group(2), after["kept"] - moved["kept"], 4)
    for k, what in enumerate(("before", "after")):
        f = j[what]
        for name, key in (("reference margin", "reference_margin"),
                          (state + " margin", "angle_margin")):
            cells = re.findall(r"beyond +\S+|\S+", rows[name])
            margin_value(cells[k], f[key])
        assert rows["settled"].split()[k] == ("kept" if f["kept"] else "lost")
        near(rows["settle offset"].split()[k], f["offset"], 6)
        check_band(rows[band + " band"].split()[k], f["position_band"])
        near(rows["band width"].split()[k], f["band_width"], 6)
    return text, j


def check_scale_figures(study, work, j, design=None):
    """scale's before and after are margin's and settle's figures for the design and for the
    proposal, with the steps they name: the same searches and bands."""
    for what, file in (("before", design), ("after", j["proposal"]["file"])):
        f = j[what]
        extra = (["--design", file] if file else []) + [
            "--reference", repr(j["scenario"]["reference"])]
        _, margin = both(study, work, ["margin", "--steps", str(f["margin_steps"])] + extra)
        row = [r for r in margin["rows"] if r["controller"] == j["controller"]][0]
        for key, search in (("reference_margin", row["reference"]),
                            ("angle_margin", row["angle"])):
            if f[key]["outcome"] == "none":
                # Lost at the scenario's value: margin searches down from it, scale does not.
                assert search["direction"] == "down" and f[key]["from"] == search["from"]
            else:
                same_document(f[key], search)
        settle_args = ["settle", "--steps", str(f["settle_steps"])] + extra
        if "band_output" in f:
            # Not the program's form: settle's keys by the design's outputs (docs/json.md's text,
            # not its table), read here as plain JSON.
            settle = json.loads(subprocess.run(
                [study] + settle_args + ["--format", "json"], cwd=work, check=True,
                capture_output=True, text=True).stdout)  # fmt: skip
        else:
            _, settle = both(study, work, settle_args)
        row = [r for r in settle["rows"] if r["controller"] == j["controller"]][0]
        assert row["verdict"]["kept"] == f["kept"]
        if "band_output" in f:  # the judged output's offset and band
            name = f["band_output"]
            assert row["judged"][name]["from_ideal"] == f["offset"]
            assert row["bands"][name] == f["position_band"]
        else:
            assert row["offset"] == f["offset"] and row["bands"]["position"] == f["position_band"]
        band = f["position_band"]
        assert f["band_width"] == band["max"] - band["min"]


def run_cells(tokens, run, fine):
    """A row's run as wordlength shows it: "lost - - -", or kept/lost, offset, band, width."""
    if tokens[:4] == ["lost", "-", "-", "-"]:
        assert not run["kept"] and run["offset"] is None and run["position_band"] is None
        assert run["band_width"] is None
    else:
        assert tokens[0] == ("kept" if run["kept"] else "lost"), (tokens, run)
        near(tokens[1], run["offset"], 6)
        check_band(tokens[2], run["position_band"])
        shows(tokens[3], run["band_width"])
        if not fine:
            near(tokens[3], run["band_width"], 6)
    del tokens[:4]


def check_wordlength(study, work, args, design=None):
    text, j = both(study, work, ["wordlength"] + args)
    assert j["command"] == "wordlength"
    check_heading(text, j, f"wordlength of {j['controller']}: ")
    check_loop(j, text, design, j["controller"])
    assert j["controller"] == (design_variant(design) if design else "wrap/floor")
    assert f"over the last {j['tail_steps']} steps" in text
    assert f"reference margin over {j['margin_steps']} steps" in text
    near(re.search(r"unquantized gains \((\S+)\)", text).group(1), j["ideal_rest"], 6)
    rows = j["rows"]
    assert [r["bits"] for r in rows] == list(range(j["longest"], j["shortest"] - 1, -1))
    q15 = [line for line in table(text, "bits settle") if re.match(r" *\d+ ", line)]
    assert len(q15) == len(rows)
    for line, r in zip(q15, rows):
        tokens = line.split()
        assert int(tokens.pop(0)) == r["bits"]
        if not r["fits"]:
            assert tokens == r["why"].split(), (line, r["why"])
            assert all(r[k] is None for k in ("state_scale", "output_scale", "rows_within_int32",
                                              "q15", "reference_margin", "q31", "band_ratio"))
            continue
        assert r["why"] is None
        run_cells(tokens, r["q15"], False)
        margin_value(" ".join(tokens[:2]) if tokens[0] == "beyond" else tokens[0],
                     r["reference_margin"])
        del tokens[:2 if tokens[0] == "beyond" else 1]
        assert tokens[:2] == [scales_text(r["state_scale"]), scales_text(r["output_scale"])]
        assert tokens[2:] == ([] if r["rows_within_int32"] else ["*"]), tokens
    assert ("* a row's sum could leave int32" in text) == any(
        r["fits"] and not r["rows_within_int32"] for r in rows)
    if j["fewest_bits"] is None:
        assert (f"no word length from {j['longest']} down keeps the rest point within "
                f"{j['tolerance']:g} of" in text)
    else:
        written = "" if j["written"] is None else ", written to " + j["written"]["file"]
        assert (f"within {j['tolerance']:g} of the ideal loop's: {j['fewest_bits']}{written}\n"
                in text), text
    if j["written"] is not None:
        assert j["written"]["sha256"] == sha256_of(os.path.join(work, j["written"]["file"]))
    q31 = table(text[text.index("the same coefficients"):], "bits settle")
    fitting = [r for r in rows if r["fits"]]
    assert len(q31) == len(fitting)
    for line, r in zip(q31, fitting):
        tokens = line.split()
        assert int(tokens.pop(0)) == r["bits"]
        run_cells(tokens, r["q31"], True)
        ratio = " ".join(tokens)
        if r["band_ratio"] is not None:
            near(ratio, r["band_ratio"], 1)
        else:
            assert ratio == ("no dither left" if r["q15"]["band_width"] else "-"), ratio
    return text, j


def check_wordlength_margin(study, work, j):
    """The written design's margin is margin's for that design, with the steps named."""
    row = j["rows"][j["longest"] - j["fewest_bits"]]
    _, margin = both(study, work, ["margin", "--steps", str(j["margin_steps"]), "--design",
                                   j["written"]["file"]])
    found = [r for r in margin["rows"] if r["controller"] == j["controller"]][0]
    same_document(row["reference_margin"], found["reference"])


def largest_sums(design):
    """Each row's sum bound from the design's counts as tomllib reads them: the magnitudes of
    its entries of A and B (a state's) or C and D (the output's), times 32768."""
    with open(design, "rb") as f:
        c = tomllib.load(f)["controller"]
    rows = [c["A"][i] + c["B"][i] for i in range(4)] + [c["C"][0] + c["D"][0]]
    return [32768 * sum(abs(e) for e in row) for row in rows]


def check_tables(study, work, args, design=None):
    text, j = both(study, work, ["tables"] + args)
    assert j["command"] == "tables"
    check_loop(j, text, design, design_variant(design) if design else "wrap/floor")
    if j["file"] is None:
        assert "the controller tables, in no file (--output \"\")" in text, text
    else:
        shown = re.search(r"^(.*): the controller tables$", text, re.M).group(1)
        assert shown == j["file"], (shown, j["file"])
    if j["file"] is not None:
        assert j["sha256"] == sha256_of(os.path.join(work, j["file"]))
    else:
        assert j["sha256"] is None
    assert j["int32_max"] == 2**31 - 1
    lines = table(text, "row ")
    assert len(lines) == len(j["rows"]) == 5
    expected = largest_sums(design or PROGRAM)
    for line, r, sum_bound in zip(lines, j["rows"], expected):
        assert line.startswith(r["row"] + " "), line
        assert r["largest_sum"] == sum_bound, (r, sum_bound)
        tokens = line[len(r["row"]):].split()
        assert int(tokens[0]) == r["largest_sum"]
        near(tokens[1].rstrip("%"), r["of_int32_percent"], 2)
        assert abs(r["of_int32_percent"] - 100 * r["largest_sum"] / j["int32_max"]) < 1e-9
    return j


# --- Design files -------------------------------------------------------------------------------


def write(path, text):
    with open(path, "w") as f:
        f.write(text)
    return path


def designs(work):
    """The program's design, one with another arithmetic and other sensor ranges, one of real
    gains at 12 bits, one whose gains no 2-bit scale holds, and the program's padded to lengths
    about SHA-256's block edges."""
    program = open(PROGRAM, encoding="ascii").read()
    other = program.replace('overflow = "wrap"', 'overflow = "saturate"')
    other = other.replace('rounding = "floor"', 'rounding = "nearest"')
    other = other.replace("range = [4.0, 2.0, 1000.0]", "range = [3.0, 2.5, 800.0]")
    assert other.count("saturate") > program.count("saturate") and "800.0" in other
    real = ("[controller]\nword_length = 12\n"
            "A_real = [[0.1, 0, 0, 0], [0, 0.2, 0, 0], [0, 0, 0.3, 0], [0, 0, 0, 0.4]]\n"
            "B_real = [[0, 0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0]]\nC_real = [[0, 0, 0, 0]]\n"
            "D_real = [[0.5, 0, 0]]\n")
    # A gain of 40000 fits 3 bits and more (scale below 2^31) but not 2.
    wide = real.replace("word_length = 12", "word_length = 16").replace("[[0.5, 0, 0]]",
                                                                         "[[40000, 0, 0]]")
    padded = []
    for edge in (55, 56, 63, 64, 65):
        pad = (edge - len(program) - 2) % 64
        text = program + "#" + "x" * pad + "\n"
        assert len(text) % 64 == edge % 64
        padded.append(write(os.path.join(work, f"padded_{edge}.toml"), text))
    # Not of the program's form (another sample time): run on the loop of any shape, its
    # margin's state search is named.
    slow = "sample_time = 0.011\n" + program
    # With effects: noise, ADCs, a whole delay and a pulse on the program's loop; noise and a
    # fractional delay on the four tanks' continuous plant, whose sample it splits.
    effects = program.replace("[sensors]\n", "[sensors]\nnoise = [0.001, 0.002, 0.0]\n"
                              "adc_bits = [12, 14, 16]\n").replace(
                                  "[actuator]\n", "[actuator]\ndelay = 1\n")
    effects += '\n[disturbance]\nkind = "pulse"\nsize = 0.5\nat = 0.2\nwidth = 0.05\n'
    # The program's tables read as a continuous plant: its sample split by a quarter.
    split = "sample_time = 0.01\n" + program.replace("[plant]\n", "[plant]\ncontinuous = true\n")
    split = split.replace("[actuator]\n", "[actuator]\ndelay = 0.25\n").replace(
        "[sensors]\n", "[sensors]\nnoise = [0.01, 0.01, 0.0]\n")
    split += '\n[disturbance]\nkind = "noise"\nsize = 0.1\n'
    assert effects.count("delay") == 1 and split.count("delay") == 1
    # Noise alone, small enough that margin's edges are the program's wraps.
    noisy = program.replace("[sensors]\n", "[sensors]\nnoise = [0.0005, 0.0005, 0.0]\n")
    noisy += "\n[disturbance]\nkind = \"step\"\nsize = 0.2\nat = 3.0\n"
    return {"program": PROGRAM, "effects": write(os.path.join(work, "effects.toml"), effects),
            "noisy": write(os.path.join(work, "noisy.toml"), noisy),
            "split": write(os.path.join(work, "split.toml"), split), "other": write(os.path.join(work, "other.toml"), other),
            "slow": write(os.path.join(work, "slow.toml"), slow),
            "real": write(os.path.join(work, "real.toml"), real),
            "wide": write(os.path.join(work, "wide.toml"), wide), "padded": padded}


def main(study):
    study = os.path.abspath(study)
    schema = documented()
    with tempfile.TemporaryDirectory() as work:
        d = designs(work)
        # The program's loop, against the model.
        program = check_run(study, work, [], model="wrap/floor")
        assert program["counts"]["channels"][0]["largest"] == 24177
        assert program["scenario"]["reference"] == 0.9 and program["scenario"]["steps"] == 71
        blown = check_run(study, work, ["--reference", "1.2", "--steps", "100000"])
        assert blown["verdict"]["not_finite_from"] == 7401
        check_run(study, work, ["--initial", "1e308,0,0,0"], model="wrap/floor")
        check_run(study, work, ["--controller", "ideal", "--reference", "0"], model="ideal")
        check_run(study, work, ["--reference", "1.2", "--steps", "2000"], model="wrap/floor")
        check_run(study, work, ["--overflow", "saturate", "--rounding", "nearest", "--reference",
                                "1.25", "--steps", "300"], model="saturate/nearest")
        check_settle(study, work, ["--steps", "2000"], model=True)
        check_settle(study, work, ["--reference", "1.2", "--steps", "3000"])
        check_settle(study, work, ["--reference", "0", "--steps", "50"], model=True)  # period 1
        check_settle(study, work, ["--initial", "1e300,0,0,0", "--steps", "400"], model=True)
        check_margin(study, work, ["--steps", "500"])
        check_margin(study, work, ["--steps", "500", "--reference", "1.5", "--initial", "3,0,0,0"])
        check_margin(study, work, ["--steps", "90"], model=True)  # up and down, edges
        check_margin(study, work, ["--steps", "100"], model=True)  # first counts beyond int16
        # None kept down to the limits, and kept up to them.
        check_margin(study, work, ["--steps", "1", "--reference", "12", "--initial",
                                   "0,10,0,0"], model=True)
        beyond = check_margin(study, work, ["--steps", "150", "--reference", "12", "--initial",
                                            "5,0,0,0"])
        assert beyond["rows"][4]["reference"]["outcome"] == "beyond"
        check_map(study, work, ["--grid", "7", "--steps", "300"], model=True)
        check_map(study, work, ["--grid", "11", "--steps", "200"])
        check_map(study, work, ["--grid", "7", "--steps", "100", "--x", "reference:-2:2",
                                "--y", "velocity:-1:1", "--controllers", "wrap/nearest,ideal"])
        # scale, wordlength and tables, of the program's loop and of designs.
        _, scale = check_scale(study, work, ["--steps", "300", "--up-to", "1.2"])
        check_scale_figures(study, work, scale)
        # The ranges kept: weighed against the proposal that moves them, which is the run's
        # above (its figures the same).
        _, kept = check_scale(study, work, ["--steps", "300", "--up-to", "1.2", "--keep-ranges",
                                            "--output", "kept.toml"])  # fmt: skip
        same_document(kept["ranges_moved"], scale["after"])
        assert scale["ranges_moved"] is None
        assert kept["proposal"]["state_scaling"] != scale["proposal"]["state_scaling"]
        check_scale_figures(study, work, kept)
        _, short = check_scale(study, work, ["--steps", "300", "--up-to", "1.2", "--headroom",
                                             "2", "--output", ""])
        assert not short["proposal"]["command_keeps_headroom"] and short["sweep_lost"]
        assert short["proposal"]["file"] is None
        # The other design's sensor ranges make it another controller, kept only near 0.18.
        _, other = check_scale(study, work, ["--reference", "0.15", "--up-to", "0.18",
                                             "--design", d["other"]], design=d["other"])
        check_scale_figures(study, work, other, design=d["other"])
        # Not of the program's form: its first state's search and its first judged output's band
        # are named.
        _, slow = check_scale(study, work, ["--steps", "300", "--up-to", "1.0", "--design",
                                            d["slow"]], design=d["slow"])
        assert slow["before"]["angle_margin"]["state"] == "angle"
        assert slow["before"]["band_output"] == "angle"
        check_scale_figures(study, work, slow, design=d["slow"])
        _, slow_kept = check_scale(study, work, ["--steps", "300", "--up-to", "1.0", "--design",
                                                 d["slow"], "--keep-ranges", "--output", ""],
                                   design=d["slow"])  # fmt: skip
        same_document(slow_kept["ranges_moved"], slow["after"])
        _, w = check_wordlength(study, work, ["--steps", "1000", "--bits", "9..16", "--output",
                                              "w.toml"])
        check_wordlength_margin(study, work, w)
        _, none = check_wordlength(study, work, ["--steps", "1000", "--bits", "14..16",
                                                 "--tolerance", "1e-9"])
        assert none["fewest_bits"] is None and none["written"] is None
        check_wordlength(study, work, ["--steps", "300", "--bits", "15..16", "--design",
                                       d["other"]], design=d["other"])
        _, wide = check_wordlength(study, work, ["--steps", "50", "--bits", "2..3", "--design",
                                                 d["wide"]], design=d["wide"])
        assert [r["fits"] for r in wide["rows"]] == [True, False]
        check_tables(study, work, ["--output", "t.h"])
        check_tables(study, work, ["--output", "", "--design", d["other"]], design=d["other"])
        for padded in d["padded"]:
            check_tables(study, work, ["--output", "t.h", "--design", padded], design=padded)
        # The other subcommands name their designs too.
        check_run(study, work, ["--design", d["program"]], design=d["program"])
        check_run(study, work, ["--design", d["real"]], design=d["real"])
        # A design's own arithmetic unless the options name another.
        own = check_run(study, work, ["--design", d["other"]], design=d["other"])
        assert own["controller"] == "saturate/nearest"
        named = check_run(study, work, ["--design", d["other"], "--overflow", "wrap"],
                          design=d["other"])
        assert named["controller"] == "wrap/nearest"
        check_settle(study, work, ["--steps", "300", "--design", d["other"]], design=d["other"])
        check_margin(study, work, ["--steps", "200", "--design", d["real"]], design=d["real"])
        check_margin(study, work, ["--steps", "200", "--design", d["slow"], "--state",
                                   "position"], design=d["slow"], state="position")
        check_margin(study, work, ["--steps", "200", "--design", d["slow"]], design=d["slow"],
                     state="angle")
        check_map(study, work, ["--grid", "5", "--steps", "100", "--design", d["other"]],
                  design=d["other"])
        # A design with effects names them and the seed.
        j = check_run(study, work, ["--design", d["effects"], "--seed", "7"], design=d["effects"])
        assert j["design"]["effects"]["seed"] == 7
        j = check_run(study, work, ["--design", d["split"], "--seed", "8"], design=d["split"])
        assert j["design"]["effects"]["seed"] == 8
        check_margin(study, work, ["--steps", "400", "--design", d["noisy"], "--trials", "2"],
                     design=d["noisy"], state="angle")
        check_map(study, work, ["--grid", "3", "--steps", "100", "--design", d["effects"],
                                "--trials", "3"], design=d["effects"])
        # A cart-pole names its parameters.
        text, pole = both(study, work, ["run", "--output", "", "--steps", "100", "--design",
                                        CART_POLE])
        check_loop(pole, text, CART_POLE, design_variant(CART_POLE))
        # --format json: the same document alone on standard output, for every subcommand.
        for args in (["run", "--output", ""], ["settle", "--steps", "200"],
                     ["margin", "--steps", "90"], ["map", "--grid", "3", "--steps", "50",
                                                   "--output", ""],
                     ["scale", "--steps", "200", "--up-to", "1.0", "--output", ""],
                     ["wordlength", "--steps", "200", "--bits", "16..16"],
                     ["tables", "--output", ""]):
            _, with_table = both(study, work, args)
            alone = json_only(study, work, args)
            assert dict.__eq__(alone, with_table) and alone == with_table, args[0]
    # The cart-pole's parameters belong to the design object every subcommand shares; run's
    # checks write and read them, the other subcommands need not run a cart-pole too.
    run_only = {p for p in schema["run"]
                if p.startswith("design.cart_pole") or p.startswith("design.effects.split")}
    assert run_only <= WRITTEN["run"] and run_only <= READ["run"], run_only
    # A design's effects: run, margin and map run one (the split: run alone).
    effects = {p for p in schema["run"] if p.startswith("design.effects")}
    for command in COMMANDS:
        if command != "run":
            schema[command] -= run_only
        if command not in ("run", "margin", "map"):
            schema[command] -= effects
        unlisted = WRITTEN[command] - schema[command]
        assert not unlisted, f"{command}: keys written but not in docs/json.md: {unlisted}"
        unwritten = schema[command] - WRITTEN[command]
        assert not unwritten, f"{command}: keys in docs/json.md no run wrote: {unwritten}"
        unread = schema[command] - READ[command]
        assert not unread, f"{command}: keys no check read: {sorted(unread)}"
    print("every key of every subcommand's JSON is docs/json.md's and holds the model's or the "
          "table's figure")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
