"""The nonlinear cart-pole of a design's [plant] model = "cart-pole", from its equations alone,
sharing no code with the C++ (study/model/cart_pole.h states the same model):

    (M + m) x'' = F - b x' - m l theta'' cos(theta) + m l theta'^2 sin(theta)
    (J + m l^2) theta'' = m g l sin(theta) - m l x'' cos(theta) - c theta'

solved together for x'' and theta'' by Cramer's rule at each evaluation, the state (angle,
position, angle rate, velocity) taken over one sample by `substeps` classical Runge-Kutta steps
with the force held, in the program's order of binary64 operations. The sine and cosine are
Python's math (the C library's), not the program's own (study/model/trig.h): both are within an
ulp of the truth, so a run here agrees with the program's closely but not bit for bit; with
p["exact"] they are pendtrig's, the program's algorithm written again from its description, and
a run has the program's bits.

read_design gives the design as pendesign runs it, the plant given to pendesign as the
continuous linearization at upright (jacobian) with C and D picking the outputs; loop_type(p)
the pendesign loop whose plant is the cart-pole p.
"""

import math
import tomllib

import pendeffects
import pendesign
import pendtrig

STATES = ("angle", "position", "angle_rate", "velocity")
DEFAULT_OUTPUTS = ["angle", "position", "drive"]
KEYS = ("model", "cart_mass", "pole_mass", "pole_length", "pole_inertia", "gravity",
        "cart_friction", "pivot_friction", "substeps", "outputs", "initial")  # fmt: skip


def parameters(plant):
    """The cart-pole's parameters from a design's [plant] table, the defaults filled in."""
    for key in plant:
        if key not in KEYS:
            raise pendesign.DesignError("plant." + key, "unknown key")
    if plant.get("model") != "cart-pole":
        raise pendesign.DesignError("plant.model", 'not "cart-pole"')
    return dict(M=float(plant["cart_mass"]), m=float(plant["pole_mass"]),
                l=float(plant["pole_length"]), J=float(plant.get("pole_inertia", 0.0)),
                g=float(plant.get("gravity", 9.81)), b=float(plant.get("cart_friction", 0.0)),
                c=float(plant.get("pivot_friction", 0.0)),
                substeps=int(plant.get("substeps", 10)))  # fmt: skip


def rates(p, x, force):
    """(angle rate, velocity, angular acceleration, cart acceleration) at x under force."""
    angle, _, rate, velocity = x[:4]
    s, c = pendtrig.sin_cos(angle) if p.get("exact") else (math.sin(angle), math.cos(angle))
    ml = p["m"] * p["l"]
    a11 = p["M"] + p["m"]
    a12 = ml * c
    a22 = p["J"] + ml * p["l"]
    r1 = (force - p["b"] * velocity) + (ml * (rate * rate)) * s
    r2 = (ml * p["g"]) * s - p["c"] * rate
    det = a11 * a22 - a12 * a12
    return [rate, velocity, (a11 * r2 - a12 * r1) / det, (r1 * a22 - a12 * r2) / det]


def step(p, x, force, sample_time, before=None, first=0):
    """The state one sample later, the force held (`before` over the first `first` substeps)."""
    h = sample_time / float(p["substeps"])
    half, sixth = 0.5 * h, h / 6.0
    s = list(x[:4])
    for i in range(p["substeps"]):
        f = before if i < first else force
        k1 = rates(p, s, f)
        k2 = rates(p, [v + half * k for v, k in zip(s, k1)], f)
        k3 = rates(p, [v + half * k for v, k in zip(s, k2)], f)
        k4 = rates(p, [v + h * k for v, k in zip(s, k3)], f)
        s = [v + sixth * (((a + 2.0 * b) + 2.0 * c) + d)
             for v, a, b, c, d in zip(s, k1, k2, k3, k4)]  # fmt: skip
    return s


def jacobian(p):
    """A (4 x 4) and B (4 x 1) of x' = A x + B F at upright: cos = 1, sin(theta) = theta."""
    ml = p["m"] * p["l"]
    inertia = p["J"] + ml * p["l"]  # J + m l^2
    mass = p["M"] + p["m"]
    det = mass * inertia - ml * ml
    a = [[0.0, 0.0, 1.0, 0.0],
         [0.0, 0.0, 0.0, 1.0],
         [mass * ml * p["g"] / det, 0.0, -mass * p["c"] / det, ml * p["b"] / det],
         [-ml * ml * p["g"] / det, 0.0, ml * p["c"] / det, -inertia * p["b"] / det]]  # fmt: skip
    b = [[0.0], [0.0], [-ml / det], [inertia / det]]
    return a, b


def is_cart_pole(path):
    with open(path, "rb") as f:
        return tomllib.load(f).get("plant", {}).get("model") is not None


def read_design(path):
    """(design, parameters): the design as pendesign reads it, its plant the linearization."""
    with open(path, "rb") as f:
        data = f.read()
    root = tomllib.loads(data.decode("utf-8"))
    plant = root.get("plant", {})
    p = parameters(plant)
    outputs = list(plant.get("outputs", DEFAULT_OUTPUTS))
    a, b = jacobian(p)
    linear = {
        "A": a, "B": b,
        "C": [[1.0 if s == o else 0.0 for s in STATES] for o in outputs],
        "D": [[1.0 if o == "drive" else 0.0] for o in outputs],
        "continuous": True, "states": list(STATES), "inputs": ["drive"], "outputs": outputs,
        "initial": plant.get("initial", [0.0] * 4),
    }  # fmt: skip
    return pendesign.parse_root({**root, "plant": linear}, data, path), p


class CartPoleLoop(pendesign.DesignLoop):
    """pendesign's loop with the cart-pole `cart_pole` as its plant."""

    cart_pole = None

    def plant_step(self, drive):
        plant = self.design.discrete
        y = pendesign._plant_rows(plant["C"], plant["D"], self.x, drive)
        return y, step(self.cart_pole, self.x, drive[0], self.design.sample_time)

    def plant_split(self, before, drive):
        """A late actuator's sample: `before` over the substeps of the delay's fraction."""
        plant, p = self.design.discrete, self.cart_pole
        first = round(pendeffects.fraction(self.design.effects) * p["substeps"])
        y = pendesign._plant_rows(plant["C"], plant["D"], self.x, before)
        return y, step(p, self.x, drive[0], self.design.sample_time, before[0], first)


def loop_type(p):
    return type("CartPoleLoopOf", (CartPoleLoop,), {"cart_pole": p})
