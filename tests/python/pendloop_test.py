"""The module pendloop against pend_study: the same JSON and the same files, bit for bit.

Run by CTest with PYTHONPATH at the build tree's python/ and PEND_STUDY the program; SOURCE the
project's folder.
"""

import gc
import json
import os
import pickle
import signal
import subprocess
import threading
import time
import tomllib

import numpy as np
import pytest
import scipy.signal

import pendloop

PEND_STUDY = os.environ["PEND_STUDY"]
DESIGNS = os.path.join(os.environ["SOURCE"], "designs")
PROGRAM = os.path.join(DESIGNS, "program.toml")
DC_MOTOR = os.path.join(DESIGNS, "dc_motor.toml")
MAGLEV = os.path.join(DESIGNS, "maglev.toml")
QUAD_TANK = os.path.join(DESIGNS, "quad_tank.toml")
CART_POLE = os.path.join(DESIGNS, "cart_pole.toml")


def cli(*args):
    """pend_study's JSON for args."""
    done = subprocess.run(
        [PEND_STUDY, *args, "--format", "json"], capture_output=True, text=True, check=True
    )
    return done.stdout


def history_bytes(history):
    """The time history as run writes it: '%lf' each value, one space between, CR LF."""
    return b"".join(
        (" ".join("%f" % v for v in row) + "\r\n").encode() for row in history.tolist()
    )


def without_source(document):
    """The JSON with the design's file and digest left out: what two sources of one design share."""
    d = json.loads(document)
    if d["design"] is not None:
        del d["design"]["file"], d["design"]["sha256"]
    return d


RUNS = [
    (None, ["--steps", "71"], {"steps": 71}),
    (None, ["--controller", "ideal", "--reference", "1.25"], {"controller": "ideal", "reference": 1.25}),
    (None, ["--overflow", "saturate", "--rounding", "nearest", "--initial", "0.3,0,1,0"],
     {"overflow": "saturate", "rounding": "nearest", "initial": [0.3, 0, 1, 0]}),
    (PROGRAM, [], {}),
    (DC_MOTOR, ["--reference", "1", "--steps", "300"], {"reference": 1, "steps": 300}),
    (DC_MOTOR, ["--reference", "2.5", "--steps", "300", "--overflow", "saturate"],
     {"reference": 2.5, "steps": 300, "overflow": "saturate"}),
    (MAGLEV, ["--steps", "400"], {"steps": 400}),
    (QUAD_TANK, ["--steps", "500", "--seed", "7"], {"steps": 500, "seed": 7}),
    (CART_POLE, ["--steps", "50"], {"steps": 50}),
]


@pytest.mark.parametrize("path,args,kwargs", RUNS)
def test_run_equals_the_command_line(tmp_path, path, args, kwargs):
    design = pendloop.load(path) if path else None
    out = tmp_path / "run.txt"
    expected = cli("run", *(["--design", path] if path else []), *args, "--output", str(out))
    r = pendloop.run(design, **kwargs)
    assert r.json_text == expected
    assert r.command == "run" and r.verdict == json.loads(expected)["verdict"]
    steps = kwargs.get("steps", 71)
    assert r.history.dtype == np.float64
    # The time and each output the tail names (its other key is "steps").
    assert r.history.shape == (steps, len(r.tail))
    assert history_bytes(r.history) == out.read_bytes()


def test_the_history_holds_full_precision():
    r = pendloop.run(steps=71)
    # The printed history has six decimals; the array the values themselves.
    assert any(v != round(v, 6) for v in r.history[:, 1])


def test_program_is_the_loop_without_a_design():
    d = pendloop.program()
    assert d.is_program and d.states == 4 and d.outputs == 3 and d.inputs == 1
    assert d.state_names == ["angle", "position", "angle_rate", "velocity"]
    assert pendloop.run(d).json_text == pendloop.run().json_text
    # Its text is a design file of the same loop.
    assert without_source(pendloop.run(pendloop.loads(d.toml())).json_text)["verdict"] == (
        json.loads(pendloop.run().json_text)["verdict"]
    )


def test_design_properties_and_text():
    d = pendloop.load(DC_MOTOR)
    assert (d.states, d.inputs, d.outputs, d.controller_states) == (2, 1, 2, 1)
    assert d.sample_time == 0.001 and d.continuous
    assert d.state_names == ["current", "speed"] and d.output_names == ["speed", "current"]
    with open(DC_MOTOR, "rb") as f:
        assert d.toml().encode() == f.read()
    assert d.file == DC_MOTOR and d.quantization.startswith("real gains quantized")
    assert pendloop.loads(d.toml()).sha256 == d.sha256


def test_settle_and_margin_equal_the_command_line():
    args = ["--design", DC_MOTOR, "--reference", "1", "--steps", "400"]
    d = pendloop.load(DC_MOTOR)
    assert pendloop.settle(d, reference=1, steps=400).json_text == cli("settle", *args)
    expected = cli("margin", *args, "--threads", "2")
    assert pendloop.margin(d, reference=1, steps=400, threads=2).json_text == expected


def read_map(path):
    """The data file's columns by name, blank lines between rows skipped."""
    with open(path) as f:
        names = f.readline().split()
        rows = [line.split() for line in f if line.strip()]
    return {n: [row[c] for row in rows] for c, n in enumerate(names)}


@pytest.mark.parametrize(
    "path,args,kwargs",
    [
        (None, ["--grid", "31", "--steps", "300"], {"grid": 31, "steps": 300}),
        (DC_MOTOR, ["--grid", "21", "--steps", "300", "--x", "reference:0:3", "--y",
                    "speed:-300:300", "--controllers", "wrap/floor,saturate/floor"],
         {"grid": 21, "steps": 300, "x": "reference:0:3", "y": "speed:-300:300",
          "controllers": ["wrap/floor", "saturate/floor"]}),
        (QUAD_TANK, ["--grid", "8", "--steps", "200", "--trials", "3"],
         {"grid": 8, "steps": 200, "trials": 3}),
    ],
)
def test_map_equals_the_command_line(tmp_path, path, args, kwargs):
    out = tmp_path / "map.dat"
    expected = cli("map", *(["--design", path] if path else []), *args, "--threads", "2",
                   "--output", str(out))
    m = pendloop.map(pendloop.load(path) if path else None, threads=2, **kwargs)
    assert m.json_text == expected
    columns = read_map(out)
    names = list(columns)
    grid = m.grid
    assert [float(v) for v in columns[names[0]][:grid]] == pytest.approx(m.x_values, abs=5e-7)
    assert [float(v) for v in columns[names[1]][::grid]] == pytest.approx(m.y_values, abs=5e-7)
    trials = kwargs.get("trials", 1)
    for name, column in zip(m.kept, names[2:]):
        share = np.array([float(v) for v in columns[column]]).reshape(grid, grid)
        assert m.kept[name].shape == (grid, grid)
        assert np.array_equal(m.kept[name] / trials, m.kept_share[name])
        assert np.allclose(share, m.kept_share[name], atol=5e-7)
    # The JSON's count of cells kept restates the arrays.
    for row, name in zip(m.rows, m.kept):
        assert row["controller"] == name
        assert row["kept_cells"] == int(np.sum(m.kept[name] == kwargs.get("trials", 1)))


def dc_motor_tables():
    with open(DC_MOTOR, "rb") as f:
        return tomllib.load(f)


def test_from_statespace_equals_the_file():
    t = dc_motor_tables()
    p = t["plant"]
    plant = scipy.signal.StateSpace(np.array(p["A"]), np.array(p["B"]), np.array(p["C"]),
                                    np.array(p["D"]))
    built = pendloop.Design.from_statespace(
        plant, controller=t["controller"], sample_time=t["sample_time"], sensors=t["sensors"],
        actuator=t["actuator"], states=p["states"], inputs=p["inputs"], outputs=p["outputs"])
    assert built.continuous and built.file == "<statespace>"
    from_arrays = pendloop.Design.from_statespace(
        (p["A"], p["B"], p["C"], p["D"]), continuous=True, controller=t["controller"],
        sample_time=t["sample_time"], sensors=t["sensors"], actuator=t["actuator"],
        states=p["states"], inputs=p["inputs"], outputs=p["outputs"])
    read = pendloop.load(DC_MOTOR)
    for kwargs in ({"reference": 1, "steps": 300}, {"reference": 2.5, "steps": 300}):
        expected = pendloop.run(read, **kwargs)
        for d in (built, from_arrays):
            r = pendloop.run(d, **kwargs)
            assert without_source(r.json_text) == without_source(expected.json_text)
            assert history_bytes(r.history) == history_bytes(expected.history)
            assert r.history.tobytes() == expected.history.tobytes()


def test_a_discrete_statespace_takes_its_dt():
    d = pendloop.Design.from_statespace(
        scipy.signal.StateSpace([[0.5]], [[1.0]], [[1.0]], [[0.0]], dt=0.02),
        controller={"A": [[0]], "B": [[0]], "C": [[0]], "D": [[-16384]]},
        sensors={"range": [4.0]}, actuator={"range": 2.0})
    assert d.sample_time == 0.02 and not d.continuous and d.states == 1
    assert "sample_time = 0.02\n" in d.toml()


@pytest.mark.parametrize(
    "make,words",
    [
        (lambda: pendloop.loads("[plant]\nfoo = 1\n"), ["plant.foo", "unknown key"]),
        (lambda: pendloop.load("/nonexistent/design.toml"), ["/nonexistent/design.toml"]),
        (lambda: pendloop.Design.from_statespace(
            ([[0.5]], [[1.0]], [[1.0]], [[0.0]]), controller={"E": [[1]]},
            sensors={"range": [4.0]}, actuator={"range": 2.0}), ["controller.E"]),
        (lambda: pendloop.Design.from_statespace(
            ([[0.5]], [[1.0]], [[1.0]], [[0.0]]), continuous=True, controller={}),
         ["sample_time"]),
        (lambda: pendloop.Design.from_statespace(
            ([[float("nan")]], [[1.0]], [[1.0]], [[0.0]]), controller={"D": [[1]]},
            sensors={"range": [4.0]}, actuator={"range": 2.0}), ["plant.A"]),
        (lambda: pendloop.run(steps=0), ["steps", "0"]),
        (lambda: pendloop.run(controller="ideal", overflow="wrap"), ["overflow"]),
        (lambda: pendloop.run(initial=[0.0, 1.0]), ["initial"]),
        (lambda: pendloop.run(rounding="up"), ["rounding", "up"]),
        (lambda: pendloop.map(x="speed:0:1", grid=4), ["x", "speed"]),
        (lambda: pendloop.map(controllers="wrap/ceiling", grid=4), ["wrap/ceiling"]),
        (lambda: pendloop.map(x="rate:0:1", grid=4), ["both set"]),
        (lambda: pendloop.margin(state="speed", steps=10), ["state", "speed"]),
    ],
)
def test_bad_input_is_a_value_error_naming_it(make, words):
    with pytest.raises(ValueError) as e:
        make()
    message = str(e.value)
    assert "\n" not in message
    for w in words:
        assert w in message


def test_the_progress_callback_sees_the_work():
    seen = []
    callers = set()

    def progress(done, total):
        seen.append((done, total))
        callers.add(threading.get_ident())

    m = pendloop.map(grid=41, steps=400, threads=2, progress=progress)
    assert callers == {threading.get_ident()}  # the calling thread's, never a worker's
    assert seen and seen[-1] == (m.grid * m.grid * len(m.rows),) * 2
    assert all(0 <= d <= t for d, t in seen)
    assert all(a[0] <= b[0] for a, b in zip(seen, seen[1:]))


def test_an_exception_from_the_callback_stops_the_map():
    calls = []

    def stop(done, total):
        calls.append(done)
        raise KeyboardInterrupt

    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        pendloop.map(grid=1001, steps=1000, threads=2, progress=stop)
    assert len(calls) == 1
    assert time.monotonic() - start < 2.0  # far from the map's whole time


def test_ctrl_c_stops_the_map():
    timer = threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        pendloop.map(grid=1001, steps=1000, threads=2)
    timer.join()
    assert time.monotonic() - start < 2.0


@pytest.mark.parametrize(
    "command,path,args,kwargs",
    [
        ("wordlength", DC_MOTOR, ["--reference", "1", "--steps", "300", "--bits", "8..16"],
         {"reference": 1, "steps": 300, "bits": (8, 16)}),
        ("wordlength", None, ["--steps", "500", "--bits", "12..16"],
         {"steps": 500, "bits": (12, 16)}),
        ("realize", DC_MOTOR, ["--reference", "1", "--steps", "300"],
         {"reference": 1, "steps": 300}),
        ("realize", None, ["--steps", "500", "--bits", "12"], {"steps": 500, "bits": 12}),
    ],
)
def test_wordlength_and_realize_equal_the_command_line(tmp_path, command, path, args, kwargs):
    design = pendloop.load(path) if path else None
    r = getattr(pendloop, command)(design, **kwargs)
    assert r.json_text == cli(command, *(["--design", path] if path else []), *args)
    # The design it made is the file --output writes.
    out = tmp_path / "made.toml"
    subprocess.run([PEND_STUDY, command, *(["--design", path] if path else []), *args,
                    "--output", str(out)], check=True, capture_output=True)
    made = r.fewest_design if command == "wordlength" else r.chosen_design
    assert made.toml().encode() == out.read_bytes()
    assert pendloop.run(made).verdict == pendloop.run(pendloop.load(str(out))).verdict


def test_wordlength_and_realize_refuse_bad_bits():
    for make, words in ((lambda: pendloop.wordlength(bits=(16, 8)), ["bits", "reversed"]),
                        (lambda: pendloop.wordlength(bits=(1, 8)), ["bits", "1"]),
                        (lambda: pendloop.realize(bits=17), ["bits", "17"])):
        with pytest.raises(ValueError) as e:
            make()
        assert all(w in str(e.value) for w in words)


@pytest.mark.parametrize("path", [None, PROGRAM, DC_MOTOR, MAGLEV, QUAD_TANK])
def test_tables_equal_the_command_line(tmp_path, path):
    design = pendloop.load(path) if path else None
    t = pendloop.tables(design)
    given = ["--design", path] if path else []
    assert t.json_text == cli("tables", *given, "--output", "")
    out = tmp_path / "controller_tables.h"
    subprocess.run([PEND_STUDY, "tables", *given, "--output", str(out)], check=True,
                   capture_output=True)
    assert t.header.encode() == out.read_bytes()
    shape = design or pendloop.program()
    assert t.file is None and len(t.rows) == shape.controller_states + shape.inputs


def test_tables_refuse_a_row_that_may_leave_int32():
    d = pendloop.Design.from_statespace(
        ([[0.5]], [[1.0]], [[1.0], [1.0], [1.0]], [[0.0], [0.0], [0.0]]),
        controller={"A": [], "B": [], "C": [[]], "D": [[32767, 32767, 32767]]},
        sensors={"range": [4.0, 4.0, 4.0]}, actuator={"range": 2.0})
    # Three full-scale counts sum past int32 (3 x 32767 x 32768).
    with pytest.raises(ValueError) as e:
        pendloop.tables(d)
    assert "<statespace>" in str(e.value) and "int32" in str(e.value)


def test_deploy_equals_the_command_line(tmp_path):
    folder = tmp_path / "deploy"
    expected = json.loads(cli("deploy", "--design", DC_MOTOR, "--reference", "1",
                              "--output", str(folder)))
    r = pendloop.deploy(pendloop.load(DC_MOTOR), reference=1)
    got = json.loads(r.json_text)
    # The module writes no folder: its files are the attributes final_design and header.
    assert got.pop("design_file") is None and got.pop("tables_file") is None
    written = {key: expected.pop(key) for key in ("design_file", "tables_file")}
    assert got == expected and r.done
    design_bytes = r.final_design.toml().encode()
    assert design_bytes == (folder / "design.toml").read_bytes()
    assert r.header.encode() == (folder / "controller_tables.h").read_bytes()
    assert r.final_design.sha256 == written["design_file"]["sha256"]


@pytest.mark.parametrize(
    "path,args,kwargs",
    [
        (DC_MOTOR, ["--reference", "1"], {"reference": 1}),
        (None, ["--keep-ranges", "--up-to", "1.2"], {"keep_ranges": True, "up_to": 1.2}),
    ],
)
def test_scale_equals_the_command_line(tmp_path, path, args, kwargs):
    given = ["--design", path] if path else []
    s = pendloop.scale(pendloop.load(path) if path else None, **kwargs)
    assert s.json_text == cli("scale", *given, *args, "--output", "")
    out = tmp_path / "scaled.toml"
    subprocess.run([PEND_STUDY, "scale", *given, *args, "--output", str(out)], check=True,
                   capture_output=True)
    assert s.proposed_design.toml().encode() == out.read_bytes()


def test_scale_refuses_references_it_does_not_size_for():
    for kwargs, words in (({"reference": 11}, ["reference", "11"]),
                          ({"up_to": 0.5}, ["up_to", "below"]),
                          ({"headroom": 16}, ["headroom"])):
        with pytest.raises(ValueError) as e:
            pendloop.scale(**kwargs)
        assert all(w in str(e.value) for w in words)


@pytest.mark.parametrize("path,steps", [(MAGLEV, 400), (QUAD_TANK, 300)])
def test_from_statespace_of_every_table_equals_the_file(path, steps):
    with open(path, "rb") as f:
        t = tomllib.load(f)
    p = t["plant"]
    names = {k: p[k] for k in ("states", "inputs", "outputs")}
    built = pendloop.Design.from_statespace(
        scipy.signal.StateSpace(*(np.array(p[k]) for k in "ABCD")), controller=t["controller"],
        sample_time=t["sample_time"], sensors=t["sensors"], actuator=t["actuator"],
        judge=t.get("judge", {}), **names)
    read = pendloop.load(path)
    for reference in (0.5, 1.0):
        expected = pendloop.run(read, reference=reference, steps=steps)
        r = pendloop.run(built, reference=reference, steps=steps)
        assert without_source(r.json_text) == without_source(expected.json_text)
        assert r.history.tobytes() == expected.history.tobytes()
    if "judge" in t:
        assert "[judge]\nbound = { position = 0.008 }\n" in built.toml()


# What is read first, and whether it makes the fields (the history is there from the start).
FIRST_USES = {
    "history": (lambda r: r.history, False),
    "dir": (dir, True),
    "json_text": (lambda r: r.json_text, True),
    "repr": (repr, True),
    "a key": (lambda r: r.tail, True),
}


@pytest.mark.parametrize("first", list(FIRST_USES))
def test_a_results_fields_are_the_command_lines_whatever_is_read_first(first):
    """A run's fields are made on first use: after any first use, all of them are the JSON's."""
    expected = cli("run", "--design", DC_MOTOR, "--reference", "1", "--steps", "300",
                   "--output", "")
    r = pendloop.run(pendloop.load(DC_MOTOR), reference=1, steps=300)
    history = r.history.copy()
    use, makes = FIRST_USES[first]
    use(r)
    fields = json.loads(expected)
    assert set(vars(r)) == ({*fields, "json_text", "history"} if makes else {"history"})
    if first == "dir":
        assert set(fields) <= set(use(r))
    assert {k: getattr(r, k) for k in fields} == fields
    assert r.json_text == expected
    assert set(fields) | {"json_text", "history"} <= set(dir(r))
    assert list(vars(r)) == [*fields, "json_text", "history"]
    assert np.array_equal(r.history, history)
    assert "command='run'" in repr(r)
    with pytest.raises(AttributeError):
        r.no_such_key


def test_a_result_outlives_its_design():
    d = pendloop.load(MAGLEV)
    expected = pendloop.run(d, steps=400)
    r = pendloop.run(d, steps=400)
    design_json = json.loads(expected.json_text)["design"]
    del d
    gc.collect()
    assert r.design == design_json and r.json_text == expected.json_text
    # A design made by a subcommand, gone before its run's fields are read.
    r = pendloop.run(pendloop.wordlength(pendloop.load(DC_MOTOR), reference=1, steps=300,
                                         bits=(12, 16)).fewest_design, reference=1, steps=300)
    gc.collect()
    assert r.design["file"] == "<wordlength>" and r.verdict["kept"]


def test_a_result_pickles_with_its_fields():
    r = pendloop.run(pendloop.load(DC_MOTOR), reference=1, steps=300)
    back = pickle.loads(pickle.dumps(r))
    assert back.json_text == r.json_text and back.verdict == json.loads(r.json_text)["verdict"]
    assert back.history.tobytes() == r.history.tobytes()
    assert list(vars(back)) == list(vars(r))


def test_an_attribute_set_before_the_fields_are_made_keeps_its_value():
    r = pendloop.run(steps=71)
    r.verdict = "mine"
    r.note = 1
    assert r.tail == json.loads(r.json_text)["tail"]
    assert r.verdict == "mine" and r.note == 1
    assert json.loads(r.json_text)["verdict"]["kept"] in (True, False)
    # Every subcommand's result is of the one type.
    assert type(pendloop.tables()) is type(r)
