#!/usr/bin/env python3
"""The compile-time kernel (src/controller_kernel.h) built on the header `pend_study tables`
writes for designs of other shapes, on the host: each design's header compiles (a static gain's,
k = 0, too) with the project's warnings as errors, and the controller it builds
(tests/target/kernel_probe.cpp, src/controller.cpp) gives, over a few hundred steps of sensor
counts drawn at random (from -32768 to 32767, a fixed seed), every command and state the
independent model computes from the design file (reference/model: each row's sum over the
controller's states and the sensor counts, then the program's wrap and floor finish).

Usage: kernel_shapes_test.py PEND_STUDY CXX "FLAGS" DESIGN..."""
import os
import random
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "reference", "model"))
import pendesign  # noqa: E402
import pendmodel  # noqa: E402

STEPS = 300


def model_replies(design, inputs):
    """The model's commands and states after each step's sensor counts."""
    a, b, c, d = design.counts
    k = len(a)
    rows = [ra + rb for ra, rb in zip(a, b)] + [rc + rd for rc, rd in zip(c, d)]
    scales = pendesign.row_scales(design)
    finish = pendmodel.FINISH["wrap", "floor"]
    xc, replies = [0] * k, []
    for s in inputs:
        sums = [sum(e * v for e, v in zip(row, xc + s)) for row in rows]
        out = [finish(pendmodel.wrap(acc, 32), scale) for acc, scale in zip(sums, scales)]
        xc = out[:k]
        replies.append(out[k:] + xc)
    return replies


def check(study, cxx, flags, path, folder):
    design = pendesign.read_design(path)
    include = os.path.join(folder, "include")
    os.makedirs(include)
    subprocess.run([study, "tables", "--design", path, "--output",
                    os.path.join(include, "controller_tables.h")], check=True,
                   capture_output=True)  # fmt: skip
    probe = os.path.join(folder, "probe")
    subprocess.run([cxx, *flags, "-I", include, "-I", os.path.join(SOURCE, "src"), "-o", probe,
                    os.path.join(HERE, "kernel_probe.cpp"),
                    os.path.join(SOURCE, "src", "controller.cpp")], check=True)  # fmt: skip
    rng = random.Random(path.encode())
    p = len(design.outputs)
    inputs = [[rng.randint(-32768, 32767) for _ in range(p)] for _ in range(STEPS)]
    text = "".join(" ".join(map(str, s)) + "\n" for s in inputs)
    done = subprocess.run([probe], input=text, capture_output=True, text=True, check=True)
    got = [[int(v) for v in line.split()] for line in done.stdout.splitlines()]
    want = model_replies(design, inputs)
    shape = "k, p, m = %d, %d, %d" % (len(design.counts[0]), p, len(design.counts[2]))
    if got != want:
        step = next((j for j, (g, w) in enumerate(zip(got, want)) if g != w), min(len(got), STEPS))
        print("FAIL %s (%s): step %d: kernel %s, model %s" % (
            path, shape, step, got[step] if step < len(got) else "none", want[step]))
        return False
    print("same %s (%s): %d steps" % (os.path.basename(path), shape, STEPS))
    return True


def main(argv):
    study, cxx, flags, designs = argv[0], argv[1], shlex.split(argv[2]), argv[3:]
    ok = True
    for path in designs:
        with tempfile.TemporaryDirectory() as folder:
            ok = check(os.path.abspath(study), cxx, flags, os.path.abspath(path), folder) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
