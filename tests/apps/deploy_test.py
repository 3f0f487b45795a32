#!/usr/bin/env python3
"""pend_study deploy against the steps it joins, run one by one as a user would: realize
--output, scale --keep-ranges on that file, wordlength --output on the scaled one, tables on the
shortest word length. Deploy's design must be the one those steps give (the same tables header
from `tables` on each) and its header the one `tables` writes for it; every stage of its JSON
must be the design the step wrote (word length and scales); the JSON's digests are the files'
own (hashlib); the design it writes runs (run, settle) like any other. Then the refusals: an
--output that is a file is bad input (status 2), a flow that cannot finish (a tolerance no word
length meets) fails with status 1, naming the step, and no folder is left.

Usage: deploy_test.py PEND_STUDY DESIGNS_DIR"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile


def study(pend_study, *args, cwd):
    return subprocess.run([pend_study, *args], cwd=cwd, capture_output=True, text=True)


def ok(done):
    assert done.returncode == 0, done.stderr
    return done


def header_of(pend_study, design, cwd, name):
    ok(study(pend_study, "tables", "--design", design, "--output", name, cwd=cwd))
    with open(os.path.join(cwd, name)) as f:
        return f.read()


def by_hand(pend_study, design, cwd):
    """The steps one by one; the design the last one wrote, and each step's design file. Deploy
    asks for no --yes, so scale is given it: its estimate of the work, at the rate this machine
    measures (slow in a sanitizer's build), is not what is tested."""
    given = ["--design", design] if design else []
    ok(study(pend_study, "realize", *given, "--output", "realized.toml", cwd=cwd))
    ok(study(pend_study, "scale", "--design", "realized.toml", "--keep-ranges", "--output",
             "scaled.toml", "--yes", cwd=cwd))
    ok(study(pend_study, "wordlength", "--design", "scaled.toml", "--output", "shortest.toml",
             cwd=cwd))
    return ["realized.toml", "scaled.toml", "shortest.toml"]


def arithmetic(pend_study, design, cwd):
    done = ok(study(pend_study, "run", "--design", design, "--format", "json", "--steps", "10",
                    cwd=cwd))
    return json.loads(done.stdout)["arithmetic"]


def check_flow(pend_study, design, work):
    given = ["--design", design] if design else []
    done = ok(study(pend_study, "deploy", *given, "--output", "out", "--format", "json",
                    cwd=work))
    result = json.loads(done.stdout)
    assert result["done"] and result["failed_step"] is None, result
    assert [s["step"] for s in result["stages"]] == ["given", "realize", "scale", "wordlength"]
    for key, name in (("design_file", "design.toml"), ("tables_file", "controller_tables.h")):
        path = os.path.join(work, "out", name)
        with open(path, "rb") as f:
            assert result[key]["sha256"] == hashlib.sha256(f.read()).hexdigest(), key
        assert result[key]["file"] == "out/" + name

    steps = by_hand(pend_study, design, work)
    final = os.path.join("out", "design.toml")
    assert header_of(pend_study, final, work, "a.h") == header_of(pend_study, steps[-1], work,
                                                                  "b.h")
    with open(os.path.join(work, "out", "controller_tables.h")) as f:
        assert f.read() == header_of(pend_study, final, work, "c.h")
    # Each stage's word length and scales are those of the design its step wrote.
    for stage, step in zip(result["stages"][1:], steps):
        a = arithmetic(pend_study, step, work)
        assert stage["bits"] == a["word_length"], (stage, a)
        assert (stage["state_scale"], stage["output_scale"]) == (a["state_scale"],
                                                                 a["output_scale"]), (stage, a)
    # The ranges were kept: every stage reads the sensors as the design does.
    assert all(s["sensor_range"] == result["stages"][0]["sensor_range"]
               for s in result["stages"]), result["stages"]
    ok(study(pend_study, "settle", "--design", final, "--steps", "2000", cwd=work))
    return result


def main(pend_study, designs):
    pend_study = os.path.abspath(pend_study)
    with tempfile.TemporaryDirectory() as work:
        program = check_flow(pend_study, None, work)
        print("program:", [(s["step"], s["bits"]) for s in program["stages"]])

    with tempfile.TemporaryDirectory() as work:
        # --output naming a file: bad input, the file untouched.
        with open(os.path.join(work, "taken"), "w") as f:
            f.write("x")
        done = study(pend_study, "deploy", "--output", "taken", cwd=work)
        assert done.returncode == 2 and "taken: not a folder" in done.stderr, done
        with open(os.path.join(work, "taken")) as f:
            assert f.read() == "x"
        # A flow that cannot finish: status 1, the step named, no folder made.
        done = study(pend_study, "deploy", "--tolerance", "1e-12", "--output", "none", cwd=work)
        assert done.returncode == 1, done
        assert "deploy: wordlength: " in done.stderr, done.stderr
        assert not os.path.exists(os.path.join(work, "none"))
    print("deploy: the steps' own designs and header, digests, refusals")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
