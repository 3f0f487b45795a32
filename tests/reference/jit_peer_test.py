#!/usr/bin/env python3
"""The map's JIT peer (reference/jit_peer.py) against pend_study map on a small grid, check only: it
must equal it in every cell and in the loop steps; then against a pend_study whose data file has
one cell flipped, and one whose loop steps are off by one, which it must refuse. 100 steps: short
enough that the band at the end decides some cells, so the peer's band test counts too.

The peer runs in this process, compiled once for the three programs (numba's compile is most of
its time).

Usage: jit_peer_test.py JIT_PEER PEND_STUDY. Exits 77 (skipped) when the peer finds no numba,
unless under CI."""
import contextlib
import importlib.util
import io
import os
import sys
import tempfile

ARGS = ["--check-only", "--grid", "9", "--steps", "100"]

# A pend_study that runs the real one, then changes what it gave: the first cell's first kept flag
# in the --output file, or the loop steps in its JSON.
FAKE = """import json, subprocess, sys
args = sys.argv[1:]
done = subprocess.run([{real!r}] + args, check=True, capture_output=True, text=True)
out = done.stdout
if {mode!r} == "cell":
    path = args[args.index("--output") + 1]
    lines = open(path).read().split("\\n")
    fields = lines[1].split()
    fields[2] = "1" if fields[2] == "0" else "0"
    lines[1] = " ".join(fields)
    open(path, "w").write("\\n".join(lines))
else:
    results = json.loads(out)
    results["loop_steps"] += 1
    out = json.dumps(results)
sys.stdout.write(out)
"""


def peer(jit, compiled, pend_study):
    """The peer's exit status and what it printed, checking pend_study."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(out):
        try:
            rc = jit.main(["--pend-study", pend_study] + ARGS, compiled)
        except SystemExit as e:
            rc = e.code
    return rc, out.getvalue()


def main(jit_peer, pend_study):
    module_found = importlib.util.spec_from_file_location("jit_peer", jit_peer)
    jit = importlib.util.module_from_spec(module_found)
    module_found.loader.exec_module(jit)
    loaded = jit.load_numba()
    compiled = jit.compiled_peer(*loaded) if loaded is not None else None
    rc, out = peer(jit, compiled, pend_study)
    print(out, end="")
    if loaded is None:
        return rc  # 77, or 1 under CI
    assert rc == 0, f"the peer failed or differs from pend_study map (exit {rc})"
    assert "JIT peer equals pend_study map: 9 x 9 cells" in out, out
    with tempfile.TemporaryDirectory() as work:
        for mode, seen in (("cell", "wrap/floor at angle -0.600000 rate -20.000000: peer"),
                           ("steps", "loop steps: peer")):
            fake = os.path.join(work, f"pend_study_{mode}")
            with open(fake, "w") as f:
                f.write(f"#!{sys.executable}\n" + FAKE.format(real=pend_study, mode=mode))
            os.chmod(fake, 0o755)
            rc, out = peer(jit, compiled, fake)
            print(f"against a pend_study changed in its {mode}:\n{out}", end="")
            assert rc == 1 and seen in out, f"the change of {mode} went unseen (exit {rc})"
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
