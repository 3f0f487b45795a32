#!/usr/bin/env python3
"""`pend_study realize --format json` against numpy and scipy, computed here from the design file
alone (reference/model/pendesign.py reads it and quantizes; nothing of the C++ is used):

- the controller's poles and Hankel singular values (scipy's Lyapunov solver for the Gramians);
- each basis's noise gain, sum of K_ii W_ii: the given and l2 ones equal the design's own, the
  balanced one sum(sigma^2), the minimum-noise one (sum sigma)^2 / k (Mullis and Roberts' bound);
- each basis realizes the design's transfer function (its Markov parameters D, C A^j B), has the
  structure its name says (equal K_ii, diagonal Gramians, W proportional to K, a block-diagonal
  A) and has the noise gain its own Gramians give;
- each basis's tables are the model's quantization of its gains (a scale raised where a row's
  sum could leave int32), and its nonzero entries;
- each output's predicted standard deviation from the loop's rounding, by this file's own
  closed loop (plant, sensors, controller, drives; scipy's Lyapunov solver);
- that prediction against the standard deviation measured in a long run of the loop: the
  difference of `pend_study run` fixed-point and ideal histories, on the same tables, over 30000
  steps after the first 3000, for every basis of the program's loop, each printed. Tolerance:
  measured / predicted within 0.5 to 1.5. The white-noise model takes every rounding as
  independent and uniform; the loop is deterministic, and where the rounding is small against
  the loop's dead band its errors are correlated and partly cancel: measured here from 0.58
  (balanced, whose rows' own scales round finer than the rest) to 1.16, and 1.00 to 1.03 in the
  modal basis, whose large command scale keeps the errors busy. So the band catches a gross fault (a unit, a factor of 2 in the deviation, a
  rounding counted 32768 times too large); the exact terms of the model (each row's first shift
  magnified by its scale, the sensors' sign rule) are held by the closed-loop check above.
- the chosen basis by the rule (the fewest bits of the kept ones, ties by the narrower band),
  and the written design: its digest and counts, and its settle band and reference margin (settle
  and margin run on it) those the JSON gives for the chosen basis;
- for the program, the figures quoted in docs/study.md: pole magnitudes 0.53, 0.53, 0.73, 0.79,
  Hankel values 6.79, 2.45, 0.75, 0.12, noise gains 122.1 (l2) and 25.6 (min-noise);
- an unstable controller (dc_motor's integrator) has only its given basis; bad input exits 2.

Usage: realize_test.py --study PEND_STUDY --designs-dir DIR. Exits 77 (skipped) without numpy and
scipy, unless under CI."""
import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "reference", "model"))
import pendesign  # noqa: E402

try:
    import numpy as np
    from scipy import linalg
except ImportError:
    np = None

FULL_SCALE = 32768.0
STEPS = 33000
SKIP = 3000
STD_RATIO = (0.5, 1.5)


def close(a, b, rel, what, floor=0.0):
    a = np.asarray(a, dtype=float)
    b = np.asarray(b, dtype=float)
    assert a.shape == b.shape, f"{what}: shapes {a.shape} and {b.shape}"
    scale = max(float(np.max(np.abs(b), initial=0.0)), floor)
    assert np.all(np.abs(a - b) <= rel * scale + 1e-300), f"{what}: {a} against {b}"


def gramians(a, b, c):
    k = linalg.solve_discrete_lyapunov(a, b @ b.T)
    w = linalg.solve_discrete_lyapunov(a.T, c.T @ c)
    return k, w


def markov(a, b, c, d, count):
    out = [d]
    power = np.eye(a.shape[0])
    for _ in range(count):
        out.append(c @ power @ b)
        power = power @ a
    return np.array(out)


def matrices(gains):
    return [np.array(gains[key], dtype=float).reshape(len(gains[key]), -1) for key in "ABCD"]


def design_text(tables, rest):
    """A design file of the given counts and scales, the rest of the written design after them."""
    lines = ["[controller]"]
    for key in "ABCD":
        lines.append(f"{key} = {json.dumps(tables[key])}")
    lines.append(f"state_scale = {json.dumps(tables['state_scale'])}")
    lines.append(f"output_scale = {json.dumps(tables['output_scale'])}")
    return "\n".join(lines) + "\n\n" + rest


def closed_loop_std(design, plant, tables, reference):
    """Each output's predicted standard deviation from the loop's roundings, this file's way: the
    loop's state is the plant's x, the controller's xc (full scale) and the outputs y of the last
    step; each rounding a white input of its uniform variance."""
    a, b, c, d = (np.array(plant[key], dtype=float) for key in "ABCD")
    n, m = b.shape
    p = c.shape[0]
    k = len(tables["A"])
    ss = pendesign.per_row(tables["state_scale"], k)
    os_ = pendesign.per_row(tables["output_scale"], m)
    ac = np.array([[e / FULL_SCALE * s / FULL_SCALE for e in row] for row, s in
                   zip(tables["A"], ss)]).reshape(k, k)  # fmt: skip
    bc = np.array([[e / FULL_SCALE * s / FULL_SCALE for e in row] for row, s in
                   zip(tables["B"], ss)]).reshape(k, p)  # fmt: skip
    cc = np.array([[e / FULL_SCALE * s / FULL_SCALE for e in row] for row, s in
                   zip(tables["C"], os_)]).reshape(m, k)  # fmt: skip
    dc = np.array([[e / FULL_SCALE * s / FULL_SCALE for e in row] for row, s in
                   zip(tables["D"], os_)]).reshape(m, p)  # fmt: skip
    srange = np.array(design.sensor_range, dtype=float)
    drange = np.diag(np.array(design.actuator_range, dtype=float))
    to_fs = np.diag(1.0 / srange)
    # u_fs = cc xc + dc to_fs yl; drive = drange u_fs.
    u_of = np.hstack([np.zeros((m, n)), cc, dc @ to_fs])
    size = n + k + p
    acl = np.zeros((size, size))
    acl[:n, :n] = a
    acl[n + k:, :n] = c
    acl[:n] += b @ drange @ u_of
    acl[n + k:] += d @ drange @ u_of
    acl[n:n + k, n:n + k] = ac
    acl[n:n + k, n + k:] = bc @ to_fs
    # The roundings: each sensor's, each state row's, each command row's, in full scale.
    inputs = np.zeros((size, p + k + m))
    inputs[n:n + k, :p] = bc
    inputs[:n, :p] = b @ drange @ dc
    inputs[n + k:, :p] = d @ drange @ dc
    inputs[n:n + k, p:p + k] = np.eye(k)
    inputs[:n, p + k:] = b @ drange
    inputs[n + k:, p + k:] = d @ drange
    rows = [(1.0 + (s / FULL_SCALE) ** 2) / 12.0 for s in ss + os_]

    # The rest point at the reference: z = acl z + the reference's pushes (drives' gains,
    # sensors' weights).
    drive_push = np.array(design.reference_gain, dtype=float) * reference
    sensed_push = -np.array(design.sensor_reference, dtype=float) * reference / srange
    push = np.zeros(size)
    u_push = dc @ sensed_push
    push[:n] = b @ (drange @ u_push + drive_push)
    push[n:n + k] = bc @ sensed_push
    push[n + k:] = d @ (drange @ u_push + drive_push)
    rest = np.linalg.solve(np.eye(size) - acl, push)
    sensed = rest[n + k:] - np.array(design.sensor_reference) * reference

    def stds(sensor_variance):
        q = inputs @ np.diag(np.concatenate([sensor_variance, rows]) / FULL_SCALE**2) @ inputs.T
        cov = linalg.solve_discrete_lyapunov(acl, q)
        return np.sqrt(np.diag(cov)[n + k:])

    first = stds(np.full(p, 1.0 / 12.0))
    variance = np.where(np.abs(sensed) > 3.0 * first, 1.0 / 12.0, 1.0 / 3.0)
    return stds(variance)


# Objects docs/json.md describes once, under their own headings: their keys are not listed here.
SHARED = ("design", "arithmetic", "scenario", "bases[].reference_margin", "bases[].band")


def documented_keys():
    """The key paths docs/json.md lists under "## realize"."""
    with open(os.path.join(HERE, "..", "..", "docs", "json.md")) as f:
        text = f.read()
    section = text[text.index("\n## realize\n"):]
    section = section[:section.index("\n## ", 1)]
    return {line.split("`")[1] for line in section.splitlines() if line.startswith("| `")}


def written_keys(value, outputs, prefix=""):
    """The key paths of a document, array entries as [] and each output's name as OUTPUT."""
    keys = set()
    if isinstance(value, dict):
        for key, v in value.items():
            name = "OUTPUT" if prefix.endswith("closed_loop.") and key in outputs else key
            path = prefix + name
            keys.add(path)
            if path not in SHARED:
                keys |= written_keys(v, outputs, path + ".")
    elif isinstance(value, list):
        for v in value:
            keys |= written_keys(v, outputs, prefix[:-1] + "[].")
    return keys


def realize(study, work, args):
    out = subprocess.run([study, "realize", "--format", "json"] + args, capture_output=True,
                         text=True, check=True, cwd=work)  # fmt: skip
    return json.loads(out.stdout)


def history(study, work, design_path, controller):
    path = os.path.join(work, f"history_{controller}.txt")
    subprocess.run([study, "run", "--design", design_path, "--steps", str(STEPS), "--controller",
                    controller, "--output", path], capture_output=True, check=True, cwd=work)  # fmt: skip
    return np.loadtxt(path)[:, 1:]


def measured_std(study, work, design_path):
    fixed = history(study, work, design_path, "fixed")
    ideal = history(study, work, design_path, "ideal")
    return (fixed - ideal)[SKIP:].std(axis=0)


def check_case(study, work, design_path, measure):
    design = pendesign.read_design(design_path)
    written = os.path.join(work, "realized.toml")
    j = realize(study, work, ["--design", design_path, "--output", written])
    a0, b0, c0, d0 = (np.array(t, dtype=float) for t in design.ideal_gains)
    k = a0.shape[0]
    poles = sorted(np.abs(np.linalg.eigvals(a0)), reverse=True)
    close([p["magnitude"] for p in j["poles"]], poles, 1e-9, "pole magnitudes")
    k0, w0 = gramians(a0, b0, c0)
    hankel = np.sqrt(np.sort(np.linalg.eigvals(k0 @ w0).real)[::-1])
    close(j["hankel"], hankel, 1e-8, "Hankel singular values")
    own = float(np.sum(np.diag(k0) * np.diag(w0)))
    expected_noise = {"given": own, "l2": own, "balanced": float(np.sum(hankel**2)),
                      "min-noise": float(np.sum(hankel)) ** 2 / k}  # fmt: skip
    reference = j["scenario"]["reference"]
    markov0 = markov(a0, b0, c0, d0, 2 * k)
    bases = {b["basis"]: b for b in j["bases"]}
    assert list(bases) == ["given", "l2", "balanced", "min-noise", "modal"]
    for name, b in bases.items():
        assert b["made"] and b["fits"], f"{name}: {b['why']}"
        a, bb, c, d = matrices(b["gains"])
        close(markov(a, bb, c, d, 2 * k), markov0, 1e-9, f"{name}: Markov parameters")
        kb, wb = gramians(a, bb, c)
        close(b["noise_gain"], float(np.sum(np.diag(kb) * np.diag(wb))), 1e-8, f"{name}: noise")
        if name in expected_noise:
            close(b["noise_gain"], expected_noise[name], 1e-8, f"{name}: noise gain")
        if name != "given":
            close(np.diag(kb), np.full(k, kb[0, 0]), 1e-8, f"{name}: l2 scaling")
        if name == "balanced":
            close(kb - np.diag(np.diag(kb)), np.zeros((k, k)), 1e-8, "balanced K", kb[0, 0])
            close(wb - np.diag(np.diag(wb)), np.zeros((k, k)), 1e-8, "balanced W", wb[0, 0])
        if name == "min-noise":
            close(wb / wb[0, 0], kb / kb[0, 0], 1e-7, "min-noise: W proportional to K")
        if name == "modal":
            complex_pairs = int(np.sum(np.abs(np.linalg.eigvals(a0).imag) > 0)) // 2
            assert np.count_nonzero(a) <= k + 2 * complex_pairs, f"modal A not blocks: {a}"
        gains = tuple(b["gains"][key] for key in "ABCD")
        counts, ss, os_ = pendesign.quantize_within_int32(gains, j["bits"])
        t = b["tables"]
        assert [t["A"], t["B"], t["C"], t["D"]] == list(counts), f"{name}: tables"
        assert (t["state_scale"], t["output_scale"]) == (ss, os_), f"{name}: scales"
        nonzero = sum(1 for table in counts for row in table for e in row if e != 0)
        assert b["coefficients"] == nonzero, f"{name}: coefficients"
        predicted = [b["closed_loop"][o]["predicted_std"] for o in design.outputs]
        close(predicted, closed_loop_std(design, j["design"]["plant"], t, reference), 1e-6,
              f"{name}: predicted std")  # fmt: skip
    # The rule, and the file written.
    kept = [b for b in j["bases"] if b["kept"]]
    best = min(kept, key=lambda b: (b["fewest_bits"] or 17, b["band_width"]))
    assert j["chosen"] == best["basis"], (j["chosen"], best["basis"])
    with open(written, "rb") as f:
        data = f.read()
    assert j["written"]["sha256"] == hashlib.sha256(data).hexdigest()
    chosen = bases[j["chosen"]]["tables"]
    assert list(pendesign.read_design(written).counts) == [chosen[key] for key in "ABCD"]
    if measure:
        # The written design restates the chosen basis's measured figures: settle's band and
        # margin's reference search of its own arithmetic.
        arithmetic = f"{j['arithmetic']['overflow']}/{j['arithmetic']['rounding']}"
        settle = json.loads(subprocess.run(
            [study, "settle", "--design", written, "--format", "json"], capture_output=True,
            text=True, check=True).stdout)  # fmt: skip
        row = next(r for r in settle["rows"] if r["controller"] == arithmetic)
        assert row["bands"][j["band_output"]] == bases[j["chosen"]]["band"], row["bands"]
        margin = json.loads(subprocess.run(
            [study, "margin", "--design", written, "--format", "json", "--threads", "2"],
            capture_output=True, text=True, check=True).stdout)  # fmt: skip
        row = next(r for r in margin["rows"] if r["controller"] == arithmetic)
        assert row["reference"] == bases[j["chosen"]]["reference_margin"], row["reference"]
        rest = data.decode()[data.decode().index("[sensors]"):]
        for name in bases:
            path = os.path.join(work, f"{name}.toml")
            with open(path, "w") as f:
                f.write(design_text(bases[name]["tables"], rest))
            predicted = np.array([bases[name]["closed_loop"][o]["predicted_std"]
                                  for o in design.outputs])  # fmt: skip
            ratio = measured_std(study, work, path) / predicted
            print(f"{os.path.basename(design_path)} {name}: measured / predicted std "
                  + ", ".join(f"{o} {r:.3f}" for o, r in zip(design.outputs, ratio)))
            assert np.all((ratio >= STD_RATIO[0]) & (ratio <= STD_RATIO[1])), f"{name}: {ratio}"
    return j


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--study", required=True)
    parser.add_argument("--designs-dir", required=True)
    args = parser.parse_args()
    if np is None:
        if os.environ.get("CI"):
            print(f"realize_test: numpy and scipy needed under CI ({sys.executable})")
            return 1
        print("skipped: numpy and scipy not found")
        return 77
    with tempfile.TemporaryDirectory() as work:
        program = os.path.join(args.designs_dir, "program.toml")
        j = check_case(args.study, work, program, True)
        outputs = pendesign.read_design(program).outputs
        written = written_keys(j, outputs)
        # The figures docs/study.md quotes for the program, as this file's scipy gives them.
        bases = {b["basis"]: b for b in j["bases"]}
        assert [round(p["magnitude"], 2) for p in j["poles"]] == [0.79, 0.73, 0.53, 0.53]
        assert [round(h, 2) for h in j["hankel"]] == [6.79, 2.45, 0.75, 0.12]
        assert round(bases["l2"]["noise_gain"], 1) == 122.1
        assert round(bases["min-noise"]["noise_gain"], 1) == 25.6
        check_case(args.study, work, os.path.join(args.designs_dir, "maglev.toml"), False)
        # An integrator: no Gramian, only the given basis.
        motor = realize(args.study, work, ["--design", os.path.join(args.designs_dir,
                                                                    "dc_motor.toml")])  # fmt: skip
        assert [b["made"] for b in motor["bases"]] == [True, False, False, False, False]
        assert motor["bases"][0]["noise_gain"] is None and motor["hankel"] == []
        assert all(b["why"] for b in motor["bases"][1:])
        written |= written_keys(motor, pendesign.read_design(os.path.join(
            args.designs_dir, "dc_motor.toml")).outputs)  # fmt: skip
        documented = documented_keys()
        assert written <= documented, f"written, not in docs/json.md: {written - documented}"
        assert documented <= written, f"in docs/json.md, never written: {documented - written}"
        # Bad input: one line, status 2, nothing written.
        target = os.path.join(work, "never.toml")
        bad = subprocess.run([args.study, "realize", "--bits", "1", "--output", target],
                             capture_output=True, text=True, cwd=work)  # fmt: skip
        assert bad.returncode == 2 and bad.stderr.count("\n") == 1, bad
        assert "--bits" in bad.stderr and not os.path.exists(target)
    print("realize_test: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
