"""Halo dark matter through the homogeneous Earth down to a shallow detector.

Draws halo particles from the Standard Halo Model as seen from the moving
Earth, injects them onto the surface, follows each through the Earth and
records where it crosses the sphere 1 km below the surface. Prints how many
particles reach that depth and their mean speed there, compared with the
free halo.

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
    halo_speeds, detector_speeds, crossings = [], [], 0
    for _ in range(args.particles):
        vl.init_halo(p, 0.0, 0.0, v_earth, rn, 1.1 * c.rEarth)
        vl.inject(p)
        halo_speeds.append(np.linalg.norm(p.v))
        (events,) = vl.simulate_cross_depth(p, earth, Tcut, [depth], rn)
        if len(events):
            crossings += len(events)
            first = events[0]
            speed = np.linalg.norm(first.p3) / (first.T + args.mass)
            detector_speeds.append(speed)
    elapsed = time.perf_counter() - start

    halo = np.array(halo_speeds) / KM_PER_S
    det = np.array(detector_speeds) / KM_PER_S
    print(f"velunith: {args.particles} halo particles, m = {args.mass:g} GeV, "
          f"sigma0 = {args.sigma:g} cm^2, homogeneous Earth")
    print(f"  free halo (Earth frame): mean speed {halo.mean():7.1f} km/s")
    print(f"  reaching {args.depth:g} km depth: {len(det)} particles "
          f"({100.0 * len(det) / args.particles:.1f} %), {crossings} crossings")
    if len(det):
        print(f"  mean speed at {args.depth:g} km: {det.mean():7.1f} km/s "
              f"({100.0 * det.mean() / halo.mean():.1f} % of the free halo)")
    print(f"  {elapsed:.1f} s, {args.particles / elapsed:.0f} particles/s")


if __name__ == "__main__":
    main()
