"""Figure of merit of importance splitting against the analog run, side by
side in one run: FOM = 1 / (relative error^2 x time) of the density of dark
matter above a cut speed at a detector where the analog estimate is about
1e-4 of the free halo's, for

(a) 0.5 GeV diffusing to 1.4 km (cut at 150 km/s), and
(b) 10 GeV with a constant cross-section at SNOLAB's depth, 2 km (cut at
    45 km/s),

both through the layered Earth, near their ceilings. Splitting uses
splitting="auto". Halo source with the Earth moving at 232 km/s, all
hardware threads. Every time is the best of three runs (the machine may be
shared); the errors are those of the runs themselves (the analog one needs
many particles to see any at all).

Run: PYTHONPATH=<build>/python python3 benchmarks/bench_splitting.py [scale]
(scale multiplies the numbers of particles, default 1).
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import functools  # noqa: E402
import math  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import velunith  # noqa: E402

C = velunith.cvar
V_EARTH = np.array([0.0, 232 * C.km / C.sec, 0.0])
SOURCE = velunith.HaloSource(V_EARTH)
TALLY = {"speed_edges": [0.0, 1000.0], "energy_edges": [0.0, 1.0], "cos_edges": [-1.0, 1.0]}

# name, mass (GeV), sigma (cm^2), depth (km), cut speed (km/s), analog and
# split particles.
CASES = [
    ("(a) 0.5 GeV to 1.4 km", 0.5, 2e-30, 1.4, 150.0, 1_000_000, 100_000),
    ("(b) 10 GeV to 2 km (SNOLAB)", 10.0, 3e-32, 2.0, 45.0, 1_000_000, 100_000),
]


def density(res, depth_km, n):
    """n/n0 at the depth and its standard error from the per-history sums."""
    t = res["tally"]
    cols = t["columns"]
    rings = t["rings"]
    sum_w = t["sum_w"].reshape(-1, rings + 1, cols, 3)[0, rings, 0]
    sum_w2 = t["sum_w2"].reshape(-1, rings + 1, cols, 3)[0, rings, 0]

    def value(limbs):
        return float(limbs[2]) * 2.0**64 + float(limbs[1]) + float(limbs[0]) * 2.0**-64

    S, S2 = value(sum_w), value(sum_w2)
    r = C.rEarth - depth_km * C.km
    norm = C.rEarth**2 / (4.0 * n * r * r)  # the source's disk radius is rEarth
    var = max(0.0, S2 - S * S / n) * n / (n - 1)
    return S * norm, math.sqrt(var) * norm


def one_run(p, earth, n, tcut, depth_km, splitting):
    return velunith.simulate_ensemble(
        p,
        earth,
        SOURCE,
        n,
        1,
        tcut,
        [depth_km * C.km],
        tally=TALLY,
        events=False,
        splitting=splitting,
    )


def timed(run):
    best, res = math.inf, None
    for _ in range(3):
        t0 = time.perf_counter()
        res = run()
        best = min(best, time.perf_counter() - t0)
    return best, res


def main():
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    print("Importance splitting: figure of merit 1/(rel. error^2 x time), all threads")
    header = "%-30s %-9s %10s %10s %9s %8s %10s" % (
        "case",
        "run",
        "particles",
        "n/n0",
        "rel.err",
        "time s",
        "FOM 1/s",
    )
    print(header)
    for name, m, sigma, depth, v_cut, n_analog, n_split in CASES:
        p = velunith.SIDM(sigma * C.cm**2, m)
        earth = velunith.PREMEarth()
        earth.setCache(p)
        v = v_cut * C.km / C.sec
        tcut = 0.5 * m * v * v
        foms = {}
        for label, n, splitting in (
            ("analog", int(n_analog * scale), "off"),
            ("split", int(n_split * scale), "auto"),
        ):
            seconds, res = timed(functools.partial(one_run, p, earth, n, tcut, depth, splitting))
            value, error = density(res, depth, n)
            rel = error / value if value > 0 else math.inf
            foms[label] = 1.0 / (rel * rel * seconds) if value > 0 else 0.0
            print(
                "%-30s %-9s %10d %10.3g %9.3g %8.3f %10.3g"
                % (name, label, n, value, rel, seconds, foms[label])
            )
        gain = foms["split"] / foms["analog"] if foms["analog"] > 0 else math.inf
        print("%-30s %-9s %s" % (name, "gain", "%.0f x" % gain))


if __name__ == "__main__":
    main()
