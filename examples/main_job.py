"""Halo dark matter through the homogeneous Earth down to a shallow detector.

Draws halo particles from the Standard Halo Model as seen from the moving
Earth, injects them onto the surface, follows each through the Earth and
records where it crosses the sphere 1 km below the surface. Prints the
density there relative to the free halo, n / n0, and the mean speed of the
dark matter there, both from the crossings weighted by |v_initial| / |v . n|
(a crossing stands for a flux; the weight turns it into a density), with
their standard errors, compared with the free halo.

    python examples/main_job.py [--particles N] [--mass GEV] [--sigma CM2] [--seed S]
"""

import argparse
import time

import numpy as np

import velunith as vl

c = vl.cvar
KM_PER_S = c.km / c.sec  # one km/s in units of the speed of light


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--particles", type=int, default=20000)
    ap.add_argument("--mass", type=float, default=1.0, help="dark-matter mass in GeV")
    ap.add_argument("--sigma", type=float, default=1e-31, help="cross-section per nucleon in cm^2")
    ap.add_argument("--depth", type=float, default=1.0, help="detector depth in km")
    ap.add_argument("--seed", type=int, default=2026)
    args = ap.parse_args()

    rn = vl.RandomNumber(args.seed)
    earth = vl.HomoEarth()
    p = vl.SIDM(args.sigma * c.cm**2, args.mass)
    earth.setCache(p)  # constant cross-sections: mean free paths computed once
    v_earth = np.array([0.0, 232.0 * KM_PER_S, 0.0])
    depth = args.depth * c.km
    # Stop following a particle once it is slower than 1 km/s.
    Tcut = 0.5 * args.mass * KM_PER_S**2

    start = time.perf_counter()
    halo_speeds = []
    w_sum, wv_sum = [], []  # per particle: sum of weights, of weight x speed
    crossings = 0
    for _ in range(args.particles):
        vl.init_halo(p, 0.0, 0.0, v_earth, rn, 1.1 * c.rEarth)
        v0 = np.linalg.norm(p.v)
        vl.inject(p)
        halo_speeds.append(v0)
        (events,) = vl.simulate_cross_depth(p, earth, Tcut, [depth], rn)
        w_p = wv_p = 0.0
        for e in events:
            E = e.T + args.mass
            r = e.r.ravel() / np.linalg.norm(e.r)
            v_normal = abs(float(np.dot(e.p3.ravel(), r))) / E
            if v_normal > 0:
                w = v0 / v_normal
                w_p += w
                wv_p += w * np.linalg.norm(e.p3) / E
        crossings += len(events)
        w_sum.append(w_p)
        wv_sum.append(wv_p)
    elapsed = time.perf_counter() - start

    # n / n0 = R_d^2 / (4 N r^2) * sum of weights (R_d: the starting disk's
    # radius, rEarth), errors from the spread of the per-particle sums.
    N = args.particles
    w_sum, wv_sum = np.array(w_sum), np.array(wv_sum)
    r_km = (c.rEarth - depth) / c.km
    factor = (c.rEarth / c.km) ** 2 / (4.0 * N * r_km**2)
    density = factor * w_sum.sum()
    density_err = factor * np.sqrt(N) * w_sum.std(ddof=1)
    halo = np.array(halo_speeds) / KM_PER_S
    print(
        f"velunith: {N} halo particles, m = {args.mass:g} GeV, "
        f"sigma0 = {args.sigma:g} cm^2, homogeneous Earth"
    )
    print(f"  free halo (Earth frame): mean speed {halo.mean():7.1f} km/s")
    print(
        f"  at {args.depth:g} km depth ({crossings} crossings): density n/n0 = "
        f"{density:.3f} +- {density_err:.3f}"
    )
    if w_sum.sum() > 0:
        mean = wv_sum.sum() / w_sum.sum() / KM_PER_S
        # Standard error of a ratio of sums over independent particles.
        resid = wv_sum / KM_PER_S - mean * w_sum
        err = np.sqrt(N) * resid.std(ddof=1) / w_sum.sum()
        print(
            f"  mean speed of the dark matter there: {mean:7.1f} +- {err:.1f} km/s "
            f"({100.0 * mean / halo.mean():.1f} % of the free halo's)"
        )
    print(f"  {elapsed:.1f} s, {N / elapsed:.0f} particles/s")


if __name__ == "__main__":
    main()
