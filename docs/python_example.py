"""An LQR speed loop for the DC motor of designs/dc_motor.toml, designed with scipy and studied
on the fixed-point loop with pendloop: its run, and its map of references against initial
speeds, plotted beside the design file's pole-placement loop into FOLDER/dc_motor_lqr.png.

Usage: PYTHONPATH=build/release/python /usr/bin/python3 docs/python_example.py FOLDER
"""

import os
import sys
import tomllib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402
import scipy.signal  # noqa: E402

import pendloop  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DC_MOTOR = os.path.join(HERE, "..", "designs", "dc_motor.toml")


def lqr_design(tables):
    """The motor's plant and converters from the design file, its controller by LQR: the plant
    held over each sample, with the integral z of the speed error as a third state."""
    plant = tables["plant"]
    T = tables["sample_time"]
    A, B = np.array(plant["A"]), np.array(plant["B"])
    Ad, Bd, *_ = scipy.signal.cont2discrete((A, B, np.eye(2), np.zeros((2, 1))), T)
    # [i, w, z]: z(k + 1) = z(k) + T w(k) (w the speed error as the sensor reads it).
    Aa = np.block([[Ad, np.zeros((2, 1))], [np.array([[0.0, T]]), np.ones((1, 1))]])
    Ba = np.vstack([Bd, np.zeros((1, 1))])
    Q = np.diag([0.0, 1e-3, 10.0])
    R = np.array([[1e-2]])
    P = scipy.linalg.solve_discrete_are(Aa, Ba, Q, R)
    K = np.linalg.solve(R + Ba.T @ P @ Ba, Ba.T @ P @ Aa)  # u = -K [i, w, z]
    ki, kw, kz = K[0]
    controller = {
        "gains": "physical",
        "state_range": [4.0],
        "A_real": [[1.0]],
        "B_real": [[T, 0.0]],  # sensors: speed, current
        "C_real": [[-kz]],
        "D_real": [[-kw, -ki]],
        "overflow": "saturate",
    }
    design = pendloop.Design.from_statespace(
        scipy.signal.StateSpace(A, B, np.array(plant["C"]), np.array(plant["D"])),
        controller=controller, sample_time=T, sensors=tables["sensors"],
        actuator=tables["actuator"], states=plant["states"], inputs=plant["inputs"],
        outputs=plant["outputs"])
    return design, K[0]


def main(folder):
    with open(DC_MOTOR, "rb") as f:
        tables = tomllib.load(f)
    lqr, gains = lqr_design(tables)
    placed = pendloop.load(DC_MOTOR)
    print("LQR gains (current, speed, integral):", ", ".join(f"{g:.6g}" for g in gains))
    print(lqr.quantization)
    fig, (ax_run, ax_lqr, ax_placed) = plt.subplots(1, 3, figsize=(15, 4.5))
    for design, name in ((placed, "pole placement, wrap"), (lqr, "LQR, saturate")):
        r = pendloop.run(design, reference=1, steps=300)
        print(f"{name}: run at reference 1 {'kept' if r.verdict['kept'] else 'lost'}")
        t, speed = r.history[:, 0], r.history[:, 1]
        ax_run.plot(t, speed, label=name)
    ax_run.set(xlabel="time (s)", ylabel="speed (rad/s)", title="run, reference 1 (200 rad/s)")
    ax_run.legend()
    for ax, design, name in ((ax_lqr, lqr, "LQR"), (ax_placed, placed, "pole placement")):
        m = pendloop.map(design, steps=300, grid=41, x="reference:0:3", y="speed:-300:300",
                         controllers="wrap/floor,saturate/floor")
        kept = m.kept["saturate/floor"] + 2 * m.kept["wrap/floor"]
        ax.imshow(kept, origin="lower", aspect="auto", vmin=0, vmax=3,
                  extent=[m.x_values[0], m.x_values[-1], m.y_values[0], m.y_values[-1]])
        ax.set(xlabel="reference", ylabel="initial speed (rad/s)",
               title=f"{name}: kept by saturate 1, wrap 2, both 3")
        for row in m.rows:
            print(f"{name} map, {row['controller']}: {row['kept_percent']}% of the cells kept")
    fig.tight_layout()
    os.makedirs(folder, exist_ok=True)
    out = os.path.join(folder, "dc_motor_lqr.png")
    fig.savefig(out, dpi=80)
    print("wrote", out)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: python_example.py FOLDER")
    main(sys.argv[1])
