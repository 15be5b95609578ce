"""Layers benchmark: the cost of the atmosphere and a three-layer shield.

The example campaign's particles (0.5 GeV, 1e-34 cm^2, detectors at 1.4,
100 and 1000 km) through the layered Earth with delta-tracking flights,
without added layers and with the atmosphere (41 shells) and a shield of
lead, copper and polyethylene around every depth, in one process: the
median of five timed runs of each, alternating, after one warm-up run. Prints the
particles per second of both and their ratio.
"""

import argparse
import os
import statistics
import time

from velunith_campaign import load_config, run_campaign

SHIELDS = [
    {"material": "polyethylene", "thickness_cm": 20.0},
    {"material": "lead", "thickness_cm": 20.0},
    {"material": "copper", "thickness_cm": 5.0},
]


def config(particles, model, layers):
    earth = {"model": model}
    if layers:
        earth.update(atmosphere=True, shields=SHIELDS)
    return load_config(
        {
            "run": {
                "particles": particles,
                "seed": 2026,
                "depths_km": [1.4, 100.0, 1000.0],
                "Tcut_GeV": 1e-12,
                "chunk_size": max(2000, particles // 20),
            },
            "particle": {"model": "constant", "mass_GeV": 0.5, "sigma_cm2": 1e-34},
            "earth": earth,
            "source": {"kind": "halo", "v_earth_km_s": [0.0, 232.0, 0.0]},
        }
    )


def rates(a, b, threads, repeats=5):
    """Particles per second of the campaigns a and b: the median of
    `repeats` timed runs each, alternating (a shared machine's load then
    falls on both alike), after one warm-up run of each."""
    run_campaign(a, threads=threads, progress=False)
    run_campaign(b, threads=threads, progress=False)
    times = {0: [], 1: []}
    for _ in range(repeats):
        for k, cfg in enumerate((a, b)):
            t0 = time.perf_counter()
            run_campaign(cfg, threads=threads, progress=False)
            times[k].append(time.perf_counter() - t0)
    return tuple(c.run.particles / statistics.median(times[k]) for k, c in enumerate((a, b)))


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--layers-particles", type=int, default=200000)
    ap.add_argument("--layers-threads", type=int, default=min(8, os.cpu_count() or 1))
    args, _ = ap.parse_known_args()
    n, th = args.layers_particles, args.layers_threads
    print("layers: example campaign, %d particles, %d threads" % (n, th))
    print("%-16s %14s %14s %8s" % ("earth.model", "plain /s", "layers /s", "ratio"))
    for model in ("layered-delta", "layered"):
        plain, layered = rates(config(n, model, False), config(n, model, True), th)
        print("%-16s %14.0f %14.0f %8.2f" % (model, plain, layered, layered / plain))


if __name__ == "__main__":
    main()
