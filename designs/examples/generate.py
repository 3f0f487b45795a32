#!/usr/bin/env python3
"""Writes the example design files of designs/: each a loop whose plant comes from a stated
physical model and whose controller comes from a stated design method, in pend_study's design
file format for loops of any shape.

    generate.py            writes them into designs/
    generate.py --check    writes them into a temporary folder and fails (status 1, naming each
                           file) if any differs from the committed one
    generate.py --report   runs each committed design through simulate.py and prints its
                           verdict and the figures of what it shows

The files are the same bytes on every run: numbers are written with repr(), the designed gains
rounded to six significant digits first (so that the last bits of a library's arithmetic cannot
change them), and nothing depends on the time or the machine. Needs numpy and scipy; exits 77
(skipped) without them, or 1 under CI, where they must be installed.
"""

import argparse
import os
import sys
import tempfile
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
DESIGNS = os.path.dirname(HERE)

sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # nothing left in the source tree
import scipy_needed  # noqa: E402 (found beside this file)

scipy_needed.require()
import numpy as np  # noqa: E402
import scipy.linalg  # noqa: E402
import scipy.signal  # noqa: E402

import simulate  # noqa: E402


def significant(v, digits=6):
    """v rounded to `digits` significant digits, as the nearest double."""
    return float(f"{float(v):.{digits - 1}e}")


def number(v):
    return repr(float(v))


def vector(values):
    return "[" + ", ".join(number(v) for v in values) + "]"


def matrix(rows, indent="    "):
    """A TOML array of rows: on one line when short, else one row a line."""
    rows = [list(r) for r in rows]
    flat = "[" + ", ".join(vector(r) for r in rows) + "]"
    if len(flat) <= 72:
        return flat
    return "[\n" + "".join(f"{indent}{vector(r)},\n" for r in rows) + "]"


def names(values):
    return "[" + ", ".join(f'"{v}"' for v in values) + "]"


def comment(text, width=98):
    """Text as TOML comments: each run of lines that are not indented is one paragraph, wrapped
    to the width; indented lines (formulas, commands) are kept as they are."""
    lines, paragraph = [], []
    for line in text.strip("\n").split("\n") + [""]:
        if line and not line.startswith(" "):
            paragraph.append(line)
            continue
        if paragraph:
            lines += textwrap.wrap(" ".join(paragraph), width - 2, break_on_hyphens=False)
            paragraph = []
        lines.append(line)
    return "".join(f"# {line}".rstrip() + "\n" for line in lines[:-1])


def dlqr(a, b, q, r):
    """The discrete LQR gain K (u = -K x) of x' = a x + b u for the cost sum x'Qx + u'Ru."""
    p = scipy.linalg.solve_discrete_are(a, b, q, r)
    return np.linalg.solve(r + b.T @ p @ b, b.T @ p @ a)


def design_file(header, sample_time, plant, sensors, actuator, controller, judge=None):
    """The text of a design file from its tables, each a list of (key, TOML value) pairs; the
    key "#" puts its value there as a comment."""
    out = [comment(header), f"sample_time = {number(sample_time)}\n"]
    for title, table in (("plant", plant), ("sensors", sensors), ("actuator", actuator),
                         ("controller", controller), ("judge", judge)):
        if table is None:
            continue
        out.append(f"\n[{title}]\n")
        for key, value in table:
            out.append(comment(value) if key == "#" else f"{key} = {value}\n")
    return "".join(out)


def g(v):
    """A number in a comment: short, as %g writes it."""
    return f"{float(v):g}"


def gs(values):
    return ", ".join(g(v) for v in values)


def continuous_poles(a, t):
    """The poles of a discrete matrix as s-plane values log(z) / t, one line of text."""
    poles = sorted(np.log(np.linalg.eigvals(a).astype(complex)) / t, key=lambda z: (z.real, z.imag))
    return ", ".join(f"{z.real:.0f} +-{abs(z.imag):.0f}j" if z.imag > 1e-9 else f"{z.real:.0f}"
                     for z in poles if z.imag >= -1e-9)


# ---------------------------------------------------------------------------------------------
# 1. DC motor speed loop: PI with current feedback.

MOTOR = dict(R=2.0, L=1.0e-3, Kt=0.05, Ke=0.05, J=2.0e-5, b=1.0e-5)
MOTOR_POLES = (complex(-80.0, 60.0), complex(-80.0, -60.0), -2000.0)


def dc_motor():
    p = MOTOR
    sample_time = 1.0e-3
    # x = [current i, speed w]: L di/dt = V - R i - Ke w, J dw/dt = Kt i - b w.
    a = np.array([[-p["R"] / p["L"], -p["Ke"] / p["L"]], [p["Kt"] / p["J"], -p["b"] / p["J"]]])
    b = np.array([[1.0 / p["L"]], [0.0]])
    # The PI law with current feedback V = -Kc i - Kp e - Ki z, z' = e (e = w - w_ref), is state
    # feedback on [i, w, z]: its gains place the three poles of that continuous model.
    a_aug = np.block([[a, np.zeros((2, 1))], [np.array([[0.0, 1.0, 0.0]])]])
    b_aug = np.vstack([b, [[0.0]]])
    kc, kp, ki = (significant(v) for v in
                  scipy.signal.place_poles(a_aug, b_aug, np.array(MOTOR_POLES)).gain_matrix[0])
    speed_reference = 200.0
    speed_range, current_range, voltage_range = 400.0, 20.0, 24.0
    integral_range = 4.0
    # At rest at the reference: Kt i = b w, V = R i + Ke w, and V = -Kc i - Ki z.
    rest_current = p["b"] * speed_reference / p["Kt"]
    rest_voltage = p["R"] * rest_current + p["Ke"] * speed_reference
    rest_integral = -(rest_voltage + kc * rest_current) / ki
    top_speed = voltage_range / (p["Ke"] + p["R"] * p["b"] / p["Kt"])
    open_loop = np.linalg.eigvals(a).real
    dominant = MOTOR_POLES[0]
    header = f"""
DC motor speed loop: a PI speed controller with proportional current feedback.

Plant: a small permanent-magnet DC motor, textbook-style values (round numbers of the order of a
24 V motor of 40 mm, not one product's data sheet). State: armature current i (A), speed w
(rad/s); drive: armature voltage V (V); sensed: speed and current.
    L di/dt = V - R i - Ke w,   J dw/dt = Kt i - b w
    R = {g(p['R'])} ohm, L = {g(p['L'])} H, Kt = {g(p['Kt'])} N m/A, Ke = {g(p['Ke'])} V s/rad,
    J = {g(p['J'])} kg m^2, b = {g(p['b'])} N m s/rad
Open-loop poles {min(open_loop):.0f} rad/s (electrical) and {max(open_loop):.0f} rad/s
(mechanical); top speed at {g(voltage_range)} V: {top_speed:.0f} rad/s. The study discretizes
the plant by zero-order hold at {g(sample_time)} s.

Controller (1 state: z, the integral of the speed error, rad): V = -Kc i - Kp e - Ki z with
e = w - r x {g(speed_reference)} rad/s and z(k+1) = z(k) + T e(k). Method: pole placement
(scipy.signal.place_poles) on the continuous model [i, w, z], poles {g(dominant.real)}
+-{g(dominant.imag)}j rad/s (damping {-dominant.real / abs(dominant):g}, {abs(dominant):g} rad/s)
and {g(MOTOR_POLES[2])} rad/s: Kc = {g(kc)} V/A, Kp = {g(kp)} V s/rad, Ki = {g(ki)} V/rad.
Physical gains; z's range {g(integral_range)} rad (at rest at r = 1 it is {rest_integral:.2f}
rad).

What it shows: a wrap cliff. The start's command is about Kp x r x {g(speed_reference)} rad/s,
{kp * speed_reference:.1f} V at r = 1, within the {g(voltage_range)} V converter; a larger
reference asks for more than its full scale, and past r = {g(speed_range / speed_reference)} the
speed error passes the sensor's {g(speed_range)} rad/s as well. Under "wrap" the command's count
wraps to a reverse voltage and the speed error's count wraps toward zero, and the loop is lost;
under "saturate" both clamp, as an amplifier and a converter do, and the loop is kept up to the
motor's top speed. Study it with
    pend_study run --design designs/dc_motor.toml --reference 1 --steps 300
    pend_study map --design designs/dc_motor.toml --steps 300 \\
        --x reference:0:3 --y speed:-300:300
"""
    return "dc_motor.toml", design_file(
        header, sample_time,
        plant=[("A", matrix(a)), ("B", matrix(b)),
               ("C", matrix([[0.0, 1.0], [1.0, 0.0]])), ("D", matrix([[0.0], [0.0]])),
               ("continuous", "true"),
               ("states", names(["current", "speed"])), ("inputs", names(["voltage"])),
               ("outputs", names(["speed", "current"]))],
        sensors=[("range", vector([speed_range, current_range])),
                 ("reference", vector([speed_reference, 0.0]))],
        actuator=[("range", number(voltage_range))],
        controller=[("gains", '"physical"'), ("word_length", "16"),
                    ("state_range", vector([integral_range])),
                    ("A_real", matrix([[1.0]])), ("B_real", matrix([[sample_time, 0.0]])),
                    ("C_real", matrix([[-ki]])), ("D_real", matrix([[-kp, -kc]])),
                    ("overflow", '"wrap"'), ("rounding", '"floor"')]), dict(
        kind="wrap_cliff", reference=1.0, steps=300, cliff=2.2, up_to=3.0,
        map=(("reference", 0.0, 3.0, 31), ("speed", -300.0, 300.0, 7)))


# ---------------------------------------------------------------------------------------------
# 2. Magnetic levitation: LQR state feedback on a Kalman predictor's estimate (LQG), the ball's
# position sensed alone.

MAGLEV = dict(m=0.05, x0=0.008, i0=1.0, R=10.0, L=0.4, g=9.81)
MAGLEV_SAMPLE_TIME = 1.0e-3
# Bryson's rule: each state's and the drive's largest acceptable deviation.
MAGLEV_BRYSON = dict(position=2.0e-3, velocity=0.1, current=1.0, voltage=10.0)
# The Kalman predictor's noise: the drive's (V) and the position sensor's (m), standard deviations.
MAGLEV_NOISE = dict(voltage=1.0, position=2.0e-5)
MAGLEV_STATE_RANGE = [2.0e-3, 0.2, 1.0]


def observer_controller(ad, bd, c, k, l):
    """The controller of state feedback u = -K x on the estimate of a predictor with gain L, for
    the loop's timing: the sensors at step j read the outputs of step j - 1, so the controller's
    state c_j estimates x_{j-1}. With u_{j-1} = -K c_j, the estimate of x_j is
    x^_j = (A - B K - L C) c_j + L e_j; then c_{j+1} = x^_j and u_j = -K x^_j. The closed loop's
    poles are those of A - B K and of A - L C (and zeros for the sensors' delay)."""
    a_c = ad - bd @ k - l @ c
    return a_c, l, -k @ a_c, -k @ l


def maglev():
    p = MAGLEV
    sample_time = MAGLEV_SAMPLE_TIME
    # Gap x (m, downward from the magnet), ball velocity v, coil current i; the magnet's force
    # k i^2 / x^2 with k = m g x0^2 / i0^2 holds the ball at (x0, i0). Linearized:
    #   x' = v,  v' = (2 g / x0) x - (2 g / i0) i,  L i' = V - R i
    a = np.array([[0.0, 1.0, 0.0],
                  [2.0 * p["g"] / p["x0"], 0.0, -2.0 * p["g"] / p["i0"]],
                  [0.0, 0.0, -p["R"] / p["L"]]])
    b = np.array([[0.0], [0.0], [1.0 / p["L"]]])
    c = np.array([[1.0, 0.0, 0.0]])
    ad, bd = simulate.zero_order_hold(a, b, sample_time)
    w = MAGLEV_BRYSON
    k = dlqr(ad, bd, np.diag([1.0 / w["position"] ** 2, 1.0 / w["velocity"] ** 2,
                              1.0 / w["current"] ** 2]), np.array([[1.0 / w["voltage"] ** 2]]))
    noise = MAGLEV_NOISE
    process = bd @ bd.T * noise["voltage"] ** 2
    sensor = np.array([[noise["position"] ** 2]])
    cov = scipy.linalg.solve_discrete_are(ad.T, c.T, process, sensor)
    l = ad @ cov @ c.T @ np.linalg.inv(c @ cov @ c.T + sensor)
    a_c, b_c, c_c, d_c = (np.vectorize(significant)(m) for m in
                          observer_controller(ad, bd, c, k, l))
    position_reference = -0.5e-3
    # At rest at the new gap: (2 g / x0) x = (2 g / i0) i and V = R i.
    voltage_gain = p["R"] * p["i0"] / p["x0"] * position_reference
    header = f"""
Magnetic levitation: a steel ball held below an electromagnet, its position sensed alone; LQR
state feedback on the estimate of a Kalman predictor (LQG).

Plant: a ball of m = {g(p['m'])} kg held at the gap x0 = {g(p['x0'])} m by the coil current
i0 = {g(p['i0'])} A (the magnet's force k i^2 / x^2 with k = m g x0^2 / i0^2), coil
R = {g(p['R'])} ohm, L = {g(p['L'])} H: textbook-style values. Linearized about (x0, i0): state
gap deviation (m, positive down), ball velocity (m/s), coil current deviation (A); drive: coil
voltage deviation (V) about R i0 = {g(p['R'] * p['i0'])} V; sensed: the gap deviation.
    x' = v,   v' = (2 g / x0) x - (2 g / i0) i,   L i' = V - R i,   g = {g(p['g'])} m/s^2
Open-loop poles +-{np.sqrt(2 * p['g'] / p['x0']):.1f} rad/s (the ball falls or sticks) and
{-p['R'] / p['L']:g} rad/s (the coil). The study discretizes by zero-order hold at
{g(sample_time)} s.

Controller (3 states: the observer's estimate of the plant state, in its units). Method: on the
zero-order-hold model, discrete LQR by Bryson's rule (largest deviations {g(w['position'])} m,
{g(w['velocity'])} m/s, {g(w['current'])} A, {g(w['voltage'])} V), poles
{continuous_poles(ad - bd @ k, sample_time)} rad/s; a Kalman predictor for drive noise
{g(noise['voltage'])} V and sensor noise {g(noise['position'])} m (standard deviations), poles
{continuous_poles(ad - l @ c, sample_time)} rad/s. The sensors read the previous step's
outputs, so the controller's state estimates the plant state one step back and predicts the
present one from it (generate.py, observer_controller). The reference moves the ball
{g(-position_reference)} m up at r = 1: sensors.reference, and the voltage of the new rest,
R i0 / x0 x {g(position_reference)} m = {g(voltage_gain)} V, as the reference gain. Physical
gains.

What it shows: a word length below which the loop is lost. Shorter coefficient words move the
loop's poles; the ball's unstable mode leaves them little room, and below some word length the
quantized gains alone no longer hold the ball. Study it with
    pend_study run --design designs/maglev.toml --reference 1 --steps 300
    pend_study wordlength --design designs/maglev.toml --reference 1 --steps 300
    pend_study map --design designs/maglev.toml --reference 1 --steps 300 \\
        --x position:-0.002:0.002 --y velocity:-0.1:0.1
"""
    return "maglev.toml", design_file(
        header, sample_time,
        plant=[("A", matrix(a)), ("B", matrix(b)), ("C", matrix(c)), ("D", matrix([[0.0]])),
               ("continuous", "true"),
               ("states", names(["position", "velocity", "current"])),
               ("inputs", names(["voltage"])), ("outputs", names(["position"]))],
        sensors=[("range", vector([4.0e-3])), ("reference", vector([position_reference]))],
        actuator=[("range", number(24.0)), ("reference_gain", number(voltage_gain))],
        controller=[("gains", '"physical"'), ("word_length", "16"),
                    ("state_range", vector(MAGLEV_STATE_RANGE)),
                    ("A_real", matrix(a_c)), ("B_real", matrix(b_c)),
                    ("C_real", matrix(c_c)), ("D_real", matrix(d_c)),
                    ("overflow", '"wrap"'), ("rounding", '"floor"')],
        judge=[("#", f"The ball touches the magnet {g(p['x0'])} m up; that far either way it is "
                     "gone."),
               ("bound", f"{{ position = {number(p['x0'])} }}")]), dict(
        kind="word_length", reference=1.0, steps=300,
        map=(("position", -0.002, 0.002, 21), ("velocity", -0.1, 0.1, 11)))


# ---------------------------------------------------------------------------------------------
# 3. The quadruple-tank process: LQR with integral action on two levels, two pumps.

# Johansson's quadruple-tank process at its minimum-phase operating point: tank areas (cm^2),
# outlet areas (cm^2), levels (cm), pump gains (cm^3 / (V s)), valve splits.
TANK = dict(area=(28.0, 32.0, 28.0, 32.0), outlet=(0.071, 0.057, 0.071, 0.057),
            level=(12.4, 12.7, 1.8, 1.4), pump=(3.33, 3.35), split=(0.70, 0.60), g=981.0)
TANK_SAMPLE_TIME = 1.0
# Bryson's rule: the largest acceptable level deviation (cm), integral of the lower levels'
# errors (cm s) and pump voltage deviation (V).
TANK_BRYSON = dict(level=2.0, integral=40.0, voltage=1.0)
TANK_INTEGRAL_RANGE = [40.0, 40.0]


def quad_tank():
    p = TANK
    sample_time = TANK_SAMPLE_TIME
    area, outlet, level = p["area"], p["outlet"], p["level"]
    # Each tank's time constant about its level: T_i = (A_i / a_i) sqrt(2 h_i / g).
    tau = [significant((area[i] / outlet[i]) * np.sqrt(2.0 * level[i] / p["g"]), 4)
           for i in range(4)]
    (k1, k2), (g1, g2) = p["pump"], p["split"]
    a = np.array([[-1.0 / tau[0], 0.0, area[2] / (area[0] * tau[2]), 0.0],
                  [0.0, -1.0 / tau[1], 0.0, area[3] / (area[1] * tau[3])],
                  [0.0, 0.0, -1.0 / tau[2], 0.0],
                  [0.0, 0.0, 0.0, -1.0 / tau[3]]])
    b = np.array([[g1 * k1 / area[0], 0.0],
                  [0.0, g2 * k2 / area[1]],
                  [0.0, (1.0 - g2) * k2 / area[2]],
                  [(1.0 - g1) * k1 / area[3], 0.0]])
    a = np.vectorize(significant)(a)
    b = np.vectorize(significant)(b)
    ad, bd = simulate.zero_order_hold(a, b, sample_time)
    # LQR on [x, z] with z(k+1) = z(k) + T (h1, h2)(k): the sensors' one-step delay is left out
    # of the design (a second against time constants of 20 to 90 s); the report gives the poles
    # of the loop with it.
    lower = np.array([[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0]])
    a_aug = np.block([[ad, np.zeros((4, 2))], [sample_time * lower, np.eye(2)]])
    b_aug = np.vstack([bd, np.zeros((2, 2))])
    w = TANK_BRYSON
    q = np.diag([1.0 / w["level"] ** 2] * 4 + [1.0 / w["integral"] ** 2] * 2)
    k = np.vectorize(significant)(dlqr(a_aug, b_aug, q, np.eye(2) / w["voltage"] ** 2))
    level_reference = [2.0, 2.0]
    header = f"""
The quadruple-tank process: two pumps fill four tanks, each pump's flow split between a lower
tank and the upper tank over the other; LQR with integral action holds the two lower levels.

Plant: K. H. Johansson, "The quadruple-tank process: a multivariable laboratory process with an
adjustable zero", IEEE Transactions on Control Systems Technology 8(3), 2000, at its
minimum-phase operating point P-: tank areas A = {gs(area)} cm^2, outlets
a = {gs(outlet)} cm^2, levels h0 = {gs(level)} cm, pump gains k = {gs(p['pump'])} cm^3/(V s),
valve splits gamma = {gs(p['split'])}, g = {g(p['g'])} cm/s^2. State: the four levels'
deviations (cm); drives: the two pump voltages' deviations (V) about 3 V; sensed: all four
levels (a pressure sensor in each tank; the paper's rig senses the lower two).
    h1' = -h1/T1 + A3/(A1 T3) h3 + g1 k1/A1 v1,   h3' = -h3/T3 + (1 - g2) k2/A3 v2
    h2' = -h2/T2 + A4/(A2 T4) h4 + g2 k2/A2 v2,   h4' = -h4/T4 + (1 - g1) k1/A4 v1
with T_i = (A_i / a_i) sqrt(2 h0_i / g) = {gs(tau)} s (to 4 digits; the entries of A and B
to 6). The study discretizes by zero-order hold at {g(sample_time)} s.

Controller (2 states: the integrals of the lower levels' errors, cm s). Method: discrete LQR on
the zero-order-hold model with the integrals appended, by Bryson's rule (largest deviations
{g(w['level'])} cm, {g(w['integral'])} cm s, {g(w['voltage'])} V): closed-loop poles of modulus
{", ".join(f"{z:.4f}" for z in sorted(np.abs(np.linalg.eigvals(a_aug - b_aug @ k))))}. The law:
v = -Kx e - Kz z, with e the levels less r x the set point ({g(level_reference[0])} cm up on
each lower tank, 0 on the upper ones) and z(k+1) = z(k) + T e(k); the integrals find the pump
voltages of the new rest. Physical gains.

What it shows: a limit cycle at the word length. The integrals' rows round their sums to whole
counts, so a level error too small to move them by a count is never corrected: at rest the
loop does not settle on a point but ends in a limit cycle of its counts, the whole state
repeating bit for bit. Study it with
    pend_study run --design designs/quad_tank.toml --reference 1 --steps 1000
    pend_study settle --design designs/quad_tank.toml --reference 1
"""
    outputs = ["level1", "level2", "level3", "level4"]
    return "quad_tank.toml", design_file(
        header, sample_time,
        plant=[("A", matrix(a)), ("B", matrix(b)), ("C", matrix(np.eye(4))),
               ("D", matrix(np.zeros((4, 2)))), ("continuous", "true"),
               ("states", names(outputs)), ("inputs", names(["pump1", "pump2"])),
               ("outputs", names(outputs))],
        sensors=[("range", vector([10.0] * 4)),
                 ("reference", vector(level_reference + [0.0, 0.0]))],
        actuator=[("range", vector([3.0, 3.0]))],
        controller=[("gains", '"physical"'), ("word_length", "16"),
                    ("state_range", vector(TANK_INTEGRAL_RANGE)),
                    ("A_real", matrix(np.eye(2))),
                    ("B_real", matrix(sample_time * np.hstack([np.eye(2), np.zeros((2, 2))]))),
                    ("C_real", matrix(-k[:, 4:])), ("D_real", matrix(-k[:, :4])),
                    ("overflow", '"wrap"'), ("rounding", '"floor"')]), dict(
        kind="limit_cycle", reference=1.0, steps=1000, settle_steps=10000)


# ---------------------------------------------------------------------------------------------
# 4. The cart-pole, nonlinear: LQR on its linearization at upright, with a predictor.

# A small laboratory cart-pole: cart and pole masses (kg), pivot to the pole's centre of mass
# (m), gravity (m/s^2), viscous friction of the cart (N s/m) and at the pivot (N m s/rad).
CART_POLE = dict(M=0.325, m=0.075, l=0.133, g=9.81, b=0.05, c=1.0e-4, substeps=10)
CART_POLE_SAMPLE_TIME = 0.01
# Bryson's rule: the largest acceptable angle (rad), position (m), angle rate (rad/s), velocity
# (m/s) and force (N).
CART_POLE_BRYSON = dict(angle=0.2, position=0.5, angle_rate=2.0, velocity=1.0, force=5.0)
# Standard deviations of the force noise (N) and of the sensed angle (rad) and position (m).
CART_POLE_NOISE = dict(force=0.5, angle=0.002, position=0.001)
CART_POLE_STATE_RANGE = [1.0, 2.0, 10.0, 5.0]
CART_POLE_SENSOR_RANGE = [1.0, 2.0]  # angle (rad), position (m)
CART_POLE_ACTUATOR_RANGE = 20.0  # N


def cart_pole_jacobian(p, inertia):
    """x' = A x + B F at upright: the mass matrix [[M + m, m l], [m l, J + m l^2]] solved."""
    ml = p["m"] * p["l"]
    a11, a22 = p["M"] + p["m"], inertia + ml * p["l"]
    det = a11 * a22 - ml * ml
    a = np.array([[0.0, 0.0, 1.0, 0.0],
                  [0.0, 0.0, 0.0, 1.0],
                  [a11 * ml * p["g"] / det, 0.0, -a11 * p["c"] / det, ml * p["b"] / det],
                  [-ml * ml * p["g"] / det, 0.0, ml * p["c"] / det, -a22 * p["b"] / det]])
    b = np.array([[0.0], [0.0], [-ml / det], [a22 / det]])
    return a, b


def cart_pole_floor_offsets(ad, bd, c, gains, sensor_range, actuator_range, scales="rows"):
    """The cart's rest offset (m) that each controller row's mean floor error gives on the linear
    loop x' = ad x + bd u sensed by c, under the design's physical gains (its [controller] table,
    with state_range) and ranges: a list of k + 1 (the state rows, then the command's), with the
    rows' scales as pend_study quantizes real gains ("rows": each row's own, raised to keep its
    sum within int32), each row's for its largest gain alone ("largest"), or one for each
    equation's rows, for their largest gain ("shared"). A row's floored shifts fall short on
    average by half a count of its sum after the first, worth scale / 32768 counts of the row,
    and half a count after the second: a constant push on the row's state or command,
    (0.5 scale / 32768 + 0.5) counts of its range each step. At rest the cart stands still with
    no force, where the controller absorbs each push at a position error of its own."""
    a_c, b_c, c_c, d_c = (np.array(gains[key]) for key in ("A_real", "B_real", "C_real", "D_real"))
    ad, bd, c = (np.array(m, dtype=float) for m in (ad, bd, c))
    rows = simulate.full_scale_gains(gains, sensor_range, [actuator_range])
    k = len(a_c)
    if scales == "rows":
        _, state_scales, output_scale = simulate.quantize(rows, k, 16)
        scales = (state_scales if isinstance(state_scales, list) else [state_scales] * k)
        scales = list(scales) + [output_scale]
    elif scales == "largest":
        scales = [simulate.equation_scale(max(abs(v) for v in row), 16) for row in rows]
    else:
        state = simulate.equation_scale(max(abs(v) for row in rows[:k] for v in row), 16)
        scales = [state] * k + [simulate.equation_scale(max(map(abs, rows[k])), 16)]
    ranges = list(gains["state_range"]) + [actuator_range]
    n = len(ad)
    # The loop on [plant state, controller state]; each row's push enters where its value does.
    loop = np.block([[ad + bd @ d_c @ c, bd @ c_c], [b_c @ c, a_c]])
    push = np.zeros((n + k, k + 1))
    push[n:, :k] = np.eye(k)
    push[:n, k] = bd[:, 0]
    rest = np.linalg.solve(np.eye(n + k) - loop, push)[1]  # position per unit push a step
    return [float(rest[i] * -(0.5 * s / 32768.0 + 0.5) * r / 32768.0)
            for i, (s, r) in enumerate(zip(scales, ranges))]


def cart_pole():
    p = CART_POLE
    sample_time = CART_POLE_SAMPLE_TIME
    # A uniform rod of length 2 l about its centre: m (2 l)^2 / 12.
    inertia = p["m"] * (2.0 * p["l"]) ** 2 / 12.0
    a, b = cart_pole_jacobian(p, inertia)
    c = np.array([[1.0, 0.0, 0.0, 0.0], [0.0, 1.0, 0.0, 0.0]])
    ad, bd = simulate.zero_order_hold(a, b, sample_time)
    w = CART_POLE_BRYSON
    k = dlqr(ad, bd, np.diag([1.0 / w[key] ** 2 for key in ("angle", "position", "angle_rate",
                                                             "velocity")]),
             np.array([[1.0 / w["force"] ** 2]]))
    noise = CART_POLE_NOISE
    process = bd @ bd.T * noise["force"] ** 2
    sensor = np.diag([noise["angle"] ** 2, noise["position"] ** 2])
    cov = scipy.linalg.solve_discrete_are(ad.T, c.T, process, sensor)
    l = ad @ cov @ c.T @ np.linalg.inv(c @ cov @ c.T + sensor)
    a_c, b_c, c_c, d_c = (np.vectorize(significant)(m) for m in
                          observer_controller(ad, bd, c, k, l))
    gains = dict(gains="physical", state_range=CART_POLE_STATE_RANGE, A_real=a_c.tolist(),
                 B_real=b_c.tolist(), C_real=c_c.tolist(), D_real=d_c.tolist())
    floor = cart_pole_floor_offsets(ad, bd, c, gains, CART_POLE_SENSOR_RANGE,
                                    CART_POLE_ACTUATOR_RANGE)
    header = f"""
The cart-pole, nonlinear: a pole balanced upright on a cart pushed along a line, its angle and
the cart's position sensed; LQR state feedback on the estimate of a Kalman predictor (LQG)
designed on the linearization at upright.

Plant ([plant] model = "cart-pole", stepped by pend_study in its nonlinear form): cart
M = {g(p['M'])} kg, pole m = {g(p['m'])} kg with its centre of mass l = {g(p['l'])} m from the
pivot, a uniform rod of length 2 l, so J = m (2 l)^2 / 12 = {g(inertia)} kg m^2 about that centre;
g = {g(p['g'])} m/s^2; small viscous frictions, b = {g(p['b'])} N s/m on the cart and
c = {g(p['c'])} N m s/rad at the pivot. State: angle from upright (rad), position (m), angle
rate, velocity; drive: the force on the cart (N).
    (M + m) x'' = F - b x' - m l theta'' cos(theta) + m l theta'^2 sin(theta)
    (J + m l^2) theta'' = m g l sin(theta) - m l x'' cos(theta) - c theta'
Each sample takes {p['substeps']} classical Runge-Kutta steps with the force held. Linearized at
upright, open-loop poles {continuous_poles(ad, sample_time)} rad/s (the pole falls).

Controller (4 states: the predictor's estimate of the plant state, in its units). Method: on the
zero-order hold of the linearization (what pend_study linearize writes), discrete LQR by
Bryson's rule (largest deviations {g(w['angle'])} rad, {g(w['position'])} m,
{g(w['angle_rate'])} rad/s, {g(w['velocity'])} m/s, {g(w['force'])} N), poles
{continuous_poles(ad - bd @ k, sample_time)} rad/s; a Kalman predictor for force noise
{g(noise['force'])} N and sensor noise {g(noise['angle'])} rad and {g(noise['position'])} m
(standard deviations), poles {continuous_poles(ad - l @ c, sample_time)} rad/s
(generate.py, observer_controller). The reference r moves the cart to position r
(sensors.reference); no force holds it there, so the reference gain is 0. Physical gains.

Arithmetic: wrapping counts, each row's shifts rounded to nearest. Floored shifts fall short on
average by half a count of a row's sum after the first shift, worth scale / 32768 of the row's
counts (about its sum of |gains| / 2 where the scale is raised to keep the sum within int32), and
by half a count after the second: a constant push on each predictor state and on the force,
which on the linearization rests the cart {sum(floor):.3f} m past the reference (the angle rate's
row {floor[2]:.3f} m and the velocity's {floor[3]:.3f} m, the angle's and the position's
{floor[0] + floor[1]:.3f} m, the force's {floor[4]:.3f} m), beyond the judge's 0.02 m. Rounding to
nearest has no such mean.

What it shows: the nonlinear plant under a controller of its linearization. Study it with
    pend_study run --design designs/cart_pole.toml --reference 0.2 --steps 500
    pend_study linearize --design designs/cart_pole.toml --output cart_pole_linear.toml
    pend_study map --design designs/cart_pole.toml --reference 0.2 --steps 500 \\
        --x angle:-0.5:0.5 --y position:-0.5:0.5
"""
    return "cart_pole.toml", design_file(
        header, sample_time,
        plant=[("model", '"cart-pole"'), ("cart_mass", number(p["M"])),
               ("pole_mass", number(p["m"])), ("pole_length", number(p["l"])),
               ("pole_inertia", number(inertia)), ("gravity", number(p["g"])),
               ("cart_friction", number(p["b"])), ("pivot_friction", number(p["c"])),
               ("substeps", str(p["substeps"])), ("outputs", names(["angle", "position"]))],
        sensors=[("range", vector(CART_POLE_SENSOR_RANGE)), ("reference", vector([0.0, 1.0]))],
        actuator=[("range", number(CART_POLE_ACTUATOR_RANGE)), ("reference_gain", number(0.0))],
        controller=[("gains", '"physical"'), ("word_length", "16"),
                    ("state_range", vector(CART_POLE_STATE_RANGE)),
                    ("A_real", matrix(a_c)), ("B_real", matrix(b_c)),
                    ("C_real", matrix(c_c)), ("D_real", matrix(d_c)),
                    ("overflow", '"wrap"'), ("rounding", '"nearest"')],
        judge=[("#", "Balanced at the reference: the angle within 0.05 rad of upright and the "
                     "cart within 0.02 m of r over the run's last tenth; the pole is gone past "
                     "0.8 rad."),
               ("target", '{ angle = 0.0, position = "reference" }'),
               ("tolerance", "{ angle = 0.05, position = 0.02 }"),
               ("bound", "{ angle = 0.8 }")]), dict(kind="cart_pole", reference=0.2, steps=500,
                                                    linear=(ad, bd, c), gains=gains)


GENERATORS = [dc_motor, maglev, quad_tank, cart_pole]


def write_all(folder):
    written = []
    for generate in GENERATORS:
        name, text, _ = generate()
        path = os.path.join(folder, name)
        temporary = path + ".tmp"
        with open(temporary, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        os.replace(temporary, path)
        written.append(name)
    return written


def check():
    with tempfile.TemporaryDirectory() as folder:
        differ = []
        for name in write_all(folder):
            with open(os.path.join(folder, name), "rb") as f:
                fresh = f.read()
            try:
                with open(os.path.join(DESIGNS, name), "rb") as f:
                    committed = f.read()
            except FileNotFoundError:
                committed = None
            if fresh != committed:
                differ.append((name, "is missing" if committed is None else "differs from"))
    for name, how in differ:
        print(f"designs/{name}: {how} what generate.py writes (run it and commit the file)")
    return 1 if differ else 0


ARITHMETICS = [("wrap/floor", dict(overflow="wrap", rounding="floor")),
               ("wrap/nearest", dict(overflow="wrap", rounding="nearest")),
               ("saturate/floor", dict(overflow="saturate", rounding="floor")),
               ("saturate/nearest", dict(overflow="saturate", rounding="nearest"))]
WRAP, SATURATE = ARITHMETICS[0], ARITHMETICS[2]


def say(text, indent=2):
    """One figure of the report, wrapped to 98 columns, its continuation lines indented more."""
    print(textwrap.fill(text, 98, initial_indent=" " * indent,
                        subsequent_indent=" " * (indent + 4), break_on_hyphens=False))


def verdict(run):
    if run.kept:
        return "kept"
    return f"lost ({run.lost_by}{'' if run.step < 0 else f' at step {run.step}'})"


def first_wrap(run):
    return "none" if run.first_wrap is None else f"step {run.first_wrap[0]}, {run.first_wrap[1]}"


def report_wrap_cliff(design, study):
    r0, steps = study["reference"], study["steps"]
    for label, options in (WRAP, SATURATE):
        largest = simulate.margin(design, r0, steps, **options)
        past = simulate.run(design, largest + 1e-4, steps, **options)
        say(f"{label}: the largest reference kept searching up from {r0} (by 0.01, then to "
            f"1e-4): {largest:.4f}; at {largest + 1e-4:.4f} {verdict(past)}, the first count "
            f"beyond int16 at {first_wrap(past)}")
    grid = [round(r0 + i * 0.01, 2) for i in range(int(round((study["up_to"] - r0) / 0.01)) + 1)]
    for label, options in (WRAP, SATURATE):
        kept = [r for r in grid if simulate.kept(design, r, steps, **options)]
        say(f"{label}: of the references {r0}..{study['up_to']} by 0.01, {len(kept)} of "
            f"{len(grid)} kept, the largest {max(kept):.2f}")
    output = design.outputs[design.judged[0]]
    for label, options in (WRAP, SATURATE):
        run = simulate.run(design, study["cliff"], steps, **options)
        low, high = run.tail[output]
        say(f"{label} at reference {study['cliff']}: {verdict(run)}, {output} {low:.1f}..{high:.1f} "
            f"over the last tenth; the first count beyond int16 at {first_wrap(run)}")


def report_word_length(design, study):
    r0, steps = study["reference"], study["steps"]
    ideal = simulate.run(design, r0, steps, controller="ideal")
    output = design.outputs[0]
    say(f"the gains quantized to each word length: the spectral radius of the loop on them, "
        f"the run's verdict ({design.overflow}/{design.rounding}) and the mean {output} over its "
        f"last tenth less the ideal loop's")
    print("  bits  radius   verdict                            offset")
    kept = {}
    for bits in range(16, 3, -1):
        quantized = design.requantized(bits)
        run = simulate.run(design, r0, steps, quantized=quantized)
        kept[bits] = run.kept
        offset = run.tail_mean[output] - ideal.tail_mean[output]
        shown = f"{offset:.3e}" if run.kept or run.lost_by == "not_at_target" else "-"
        print(f"  {bits:4d}  {simulate.loop_radius(design, quantized):.5f}  {verdict(run):33s}  "
              f"{shown}")
    fewest = 16
    while fewest - 1 in kept and kept[fewest - 1]:
        fewest -= 1
    say(f"fewest bits that keep it, at that and every longer word: {fewest}")


def report_limit_cycle(design, study):
    steps = study["settle_steps"]
    say(f"{steps} steps at reference {study['reference']}: whether the loop's whole state repeats "
        f"(its period and first step), and over the last tenth each output's band and each "
        f"command's counts")
    for label, options in ARITHMETICS:
        run = simulate.run(design, study["reference"], steps, find_cycle=True, **options)
        cycle = "none" if run.cycle is None else f"period {run.cycle[1]} from step {run.cycle[0]}"
        bands = ", ".join(f"{name} {low:.5f}..{high:.5f}" for name, (low, high) in run.tail.items())
        commands = ", ".join(f"{name} {int(low)}..{int(high)}"
                             for name, (low, high) in run.tail_commands.items())
        say(f"{label}: {verdict(run)}; limit cycle: {cycle}; {bands}; {commands}")


def report_map(design, study):
    """The kept share of a coarse grid of two scenario values (the reference or a state's
    initial value), for the design's fixed-point arithmetic under wrap and saturate, and the
    ideal controller."""
    (xname, x0, x1, nx), (yname, y0, y1, ny) = study["map"]
    cells = [(x0 + (x1 - x0) * i / (nx - 1), y0 + (y1 - y0) * j / (ny - 1))
             for j in range(ny) for i in range(nx)]

    def scenario(x, y):
        reference, initial = study["reference"], list(design.initial)
        for name, value in ((xname, x), (yname, y)):
            if name == "reference":
                reference = value
            else:
                initial[design.states.index(name)] = value
        return reference, initial

    shares = []
    for label, options in (WRAP, SATURATE, ("ideal", dict(controller="ideal"))):
        kept = 0
        for x, y in cells:
            reference, initial = scenario(x, y)
            kept += simulate.kept(design, reference, study["steps"], initial=initial, **options)
        shares.append(f"{label} {100.0 * kept / len(cells):.1f}%")
    say(f"map of {xname} {x0:g}..{x1:g} ({nx}) by {yname} {y0:g}..{y1:g} ({ny}), reference "
        f"{study['reference']} where not mapped, {study['steps']} steps: kept " + ", ".join(shares))


def report_floor_offsets(study):
    """The cart's rest offset that floored shifts would give, row by row, on the linearization,
    for each choice of the rows' scales."""
    for label, scales in (("each row's scale raised to keep its sum within int32", "rows"),
                          ("each row's scale for its largest gain alone", "largest"),
                          ("one scale for each equation's rows", "shared")):
        rows = cart_pole_floor_offsets(*study["linear"], study["gains"], CART_POLE_SENSOR_RANGE,
                                       CART_POLE_ACTUATOR_RANGE, scales=scales)
        say(f"floored shifts, {label}: the cart rests {sum(rows):.4f} m past the reference, "
            "the rows' shares (m) " + ", ".join(f"{v:.4f}" for v in rows))


def report():
    for generate in GENERATORS:
        name, _, study = generate()
        if study["kind"] == "cart_pole":
            say(f"designs/{name}: a nonlinear plant, which simulate.py does not model: "
                "pend_study run studies it", 0)
            report_floor_offsets(study)
            continue
        design = simulate.Design(os.path.join(DESIGNS, name))
        r0, steps = study["reference"], study["steps"]
        say(f"designs/{name}: states {design.n}, drives {design.m}, sensors {design.p}, "
            f"controller states {design.k}; at {design.word_length} bits the scales "
            f"{design.quantized[1]} (state) and {design.quantized[2]} (output)", 0)
        run = simulate.run(design, r0, steps)
        ideal = simulate.run(design, r0, steps, controller="ideal")
        say(f"reference {r0}, {steps} steps: {design.overflow}/{design.rounding} {verdict(run)}, "
            f"ideal {verdict(ideal)}; the loop's spectral radius on the quantized gains "
            f"{simulate.loop_radius(design):.5f}")
        say("largest |count|: " +
            ", ".join(f"{channel} {peak}" for channel, peak in run.peaks.items()))
        {"wrap_cliff": report_wrap_cliff, "word_length": report_word_length,
         "limit_cycle": report_limit_cycle}[study["kind"]](design, study)
        if "map" in study:
            report_map(design, study)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--check", action="store_true", help="compare with the committed files")
    mode.add_argument("--report", action="store_true", help="simulate each committed design")
    args = parser.parse_args()
    if args.check:
        return check()
    if args.report:
        return report()
    for name in write_all(DESIGNS):
        print(f"designs/{name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
