"""What a design's loop meets beyond its equations, as docs/designs.md defines it, from the
definitions alone (sharing no code with the C++): noise on what the sensors read, an ADC
coarser than the count, a late actuator and a disturbance on the plant's inputs, each off by
default. The noise is pendnoise's, seeded by the run's seed and trial.
"""

import math

import pendnoise

KINDS = ("step", "pulse", "noise")


class EffectsError(ValueError):
    pass


def _numbers(value, key, count, one_for_all):
    if not isinstance(value, list):
        if not one_for_all:
            raise EffectsError("%s: expected %d values" % (key, count))
        value = [value] * count
    if len(value) != count or any(isinstance(v, bool) or not isinstance(v, (int, float))
                                  for v in value):  # fmt: skip
        raise EffectsError("%s: expected %d numbers" % (key, count))
    return [v if isinstance(v, int) else float(v) for v in value]


def read(sensors, actuator, disturbance, p, drives):
    """The effects of a design's [sensors], [actuator] and [disturbance] tables, or None when
    every one is off."""
    noise = [float(v) for v in _numbers(sensors.get("noise", [0.0] * p), "sensors.noise", p,
                                        False)]  # fmt: skip
    adc = _numbers(sensors.get("adc_bits", 16), "sensors.adc_bits", p, True)
    if any(not isinstance(b, int) or not 1 <= b <= 16 for b in adc):
        raise EffectsError("sensors.adc_bits: each 1..16")
    if any(v < 0.0 for v in noise):
        raise EffectsError("sensors.noise: negative")
    delay = float(actuator.get("delay", 0.0))
    if not 0.0 <= delay <= 1000.0:
        raise EffectsError("actuator.delay: outside 0..1000")
    kind = disturbance.get("kind") if disturbance else None
    if disturbance and kind not in KINDS:
        raise EffectsError("disturbance.kind: not one of " + ", ".join(KINDS))
    effects = {
        "noise": noise,
        "adc_bits": adc,
        "delay": delay,
        "disturbance": kind,
        "size": [float(v) for v in _numbers(disturbance.get("size", 0.0), "disturbance.size",
                                            drives, True)] if kind else None,  # fmt: skip
        "at": float(disturbance.get("at", 0.0)) if kind else 0.0,
        "width": float(disturbance["width"]) if kind == "pulse" else 0.0,
    }
    on = any(noise) or any(b != 16 for b in adc) or delay != 0.0 or kind is not None
    return effects if on else None


def fraction(effects):
    """A fractional delay's fraction of a sample (0.0 for none or a whole one)."""
    if effects is None:
        return 0.0
    return effects["delay"] - math.floor(effects["delay"])


def json_of(effects, p, drives, seed, trial):
    """The run's JSON "effects" of a design with effects on."""
    e = effects
    on_noise = any(e["noise"])
    on_adc = any(b != 16 for b in e["adc_bits"])
    return {
        "seed": seed,
        "trial": trial,
        "sensor_noise": e["noise"] if on_noise else None,
        "adc_bits": e["adc_bits"] if on_adc else None,
        "delay": e["delay"] if e["delay"] != 0.0 else None,
        "disturbance": None if e["disturbance"] is None else {
            "kind": e["disturbance"], "size": e["size"], "at": e["at"],
            "width": e["width"] if e["disturbance"] == "pulse" else None},
    }  # fmt: skip


class LoopEffects:
    """The effects as one run meets them, step by step."""

    def __init__(self, effects, sample_time, seed, trial):
        self.e = effects
        self.seed, self.trial = seed, trial
        self.past = {}  # step -> the drives commanded then
        if effects is not None:
            self.whole = int(math.floor(effects["delay"]))
            self.split = effects["delay"] != float(self.whole)

    def sensor_read(self, y, c, j):
        """What sensor c reads at step j: y plus its noise."""
        if self.e is None or self.e["noise"][c] == 0.0:
            return y
        return y + self.e["noise"][c] * pendnoise.normal_deviate(self.seed, self.trial, j, c)

    def adc(self, count, c):
        """The count with the low 16 - bits bits cleared (Python's & is two's complement)."""
        if self.e is None or self.e["adc_bits"][c] == 16:
            return count
        return count & -(1 << (16 - self.e["adc_bits"][c]))

    def _disturbed(self, t):
        e = self.e
        if e["disturbance"] is None:
            return False
        if e["disturbance"] == "pulse":
            return e["at"] <= t < e["at"] + e["width"]
        return t >= e["at"]

    def _commanded(self, loop, j, drives):
        return list(self.past[j]) if j >= 0 else [0.0] * drives

    def apply(self, loop, drive, t):
        """The plant's step with the drives commanded at step loop.j (time t): delayed and
        disturbed where the design says so."""
        e = self.e
        if e is None or (e["delay"] == 0.0 and e["disturbance"] is None):
            return loop.plant_step(drive)
        j, drives = loop.j, len(drive)
        now, before = list(drive), [0.0] * drives
        if e["delay"] != 0.0:
            self.past[j] = list(drive)
            self.past.pop(j - self.whole - 2, None)
            now = self._commanded(loop, j - self.whole, drives)
            if self.split:
                before = self._commanded(loop, j - self.whole - 1, drives)
        if self._disturbed(t):
            for i in range(drives):
                f = e["size"][i]
                if e["disturbance"] == "noise":
                    f = f * pendnoise.normal_deviate(self.seed, self.trial, j,
                                                     pendnoise.DISTURBANCE_STREAM + i)
                now[i] = now[i] + f
                before[i] = before[i] + f
        if e["delay"] != 0.0 and self.split:
            return loop.plant_split(before, now)
        return loop.plant_step(now)


def wilson(kept, trials):
    """The share kept and its 95% Wilson score interval, in the documented order of operations."""
    z = 1.959963984540054
    n = float(trials)
    p = kept / n
    z2 = z * z
    scale = 1.0 + z2 / n
    centre = (p + z2 / (2.0 * n)) / scale
    half = z * math.sqrt(p * (1.0 - p) / n + z2 / (4.0 * n * n)) / scale
    return p, max(0.0, centre - half), min(1.0, centre + half)
