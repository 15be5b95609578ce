"""The three reference workloads on one core: particles/s, scatterings/s
and the time per particle of the ensemble engine with the layered Earth's
two flight samplers (PREMEarth, PREMEarthDelta) and of the campaign API
(`velunith run` without the command line: run_campaign on one thread, with
the campaigns' default Earth model), beside the estimated floor of
one particle at a time and the reference Monte Carlo's time per particle.

Workloads (halo source, Earth at 232 km/s, one detector at 1.4 km,
Tcut = 1e-12 GeV, the campaigns' default tallies):
  A  0.5 GeV, 1e-34 cm^2, constant cross-section (about 22 scatterings)
  B  10 GeV, 1e-37 cm^2, Helm form factor (about 0.8 scatterings)
  C  0.5 GeV, 1e-50 cm^2: no scattering (the per-particle cost alone)

The floors (µs per particle, one particle at a time) and the reference
Monte Carlo's times are estimates measured elsewhere on a CPU of this kind;
they are printed as given (docs/performance.md), not measured here.
Wall-clock figures on a shared machine are noisy: every figure is the best
of `--repeat` runs.

Run: PYTHONPATH=<build>/python:python python benchmarks/bench_workloads.py
[--particles N] [--repeat K] [--workload A,B,C]
"""

import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import time  # noqa: E402

import velunith as vl  # noqa: E402
from velunith_campaign import load_config, run_campaign  # noqa: E402
from velunith_campaign.config import DEFAULT_EARTH_MODEL  # noqa: E402
from velunith_campaign.runner import build_models, build_source  # noqa: E402
from velunith_campaign.tally import engine_spec  # noqa: E402

# Estimated floor of delta tracking, one particle at a time (µs per
# particle), and the reference Monte Carlo's time per particle on one core
# (µs): PREMEarthDelta's time per particle when it was measured (8.3, 1.83,
# 1.19 µs) times its measured speed ratio to the reference (5.0, 15.7, 4.5).
FLOOR_US = {"A": 3.2, "B": 0.62, "C": 0.50}
PEER_US = {"A": 8.3 * 5.0, "B": 1.83 * 15.7, "C": 1.19 * 4.5}

# The Earth model of the `velunith run` rows: the campaigns' default.
CAMPAIGN_MODEL = DEFAULT_EARTH_MODEL

WORKLOADS = {
    "A": ("constant", 0.5, 1e-34, 20000),
    "B": ("helm", 10.0, 1e-37, 100000),
    "C": ("constant", 0.5, 1e-50, 200000),
}


def config(name, n, earth_model):
    model, mass, sigma, _ = WORKLOADS[name]
    return load_config(
        {
            "run": {
                "particles": n,
                "seed": 2026,
                "depths_km": [1.4],
                "Tcut_GeV": 1e-12,
                "threads": 1,
            },
            "particle": {"model": model, "mass_GeV": mass, "sigma_cm2": sigma},
            "earth": {"model": earth_model},
            "source": {"kind": "halo", "v_earth_km_s": [0.0, 232.0, 0.0]},
        }
    )


def engine(cfg):
    """(seconds, scatterings) of the engine on one thread, as a chunk runs."""
    p, earth = build_models(cfg)
    source = build_source(cfg)
    spec = engine_spec(cfg)
    t0 = time.perf_counter()
    res = vl.simulate_ensemble(
        p,
        earth,
        source,
        cfg.run.particles,
        cfg.run.seed,
        Tcut=cfg.run.Tcut_GeV,
        depths=[d * vl.cvar.km for d in cfg.run.depths_km],
        threads=1,
        tally=spec,
        events=False,
    )
    return time.perf_counter() - t0, int(res["n_scatter"].sum())


def crossing_cost(n, repeat):
    """Seconds per crossing of one more depth sphere (1000 and 100 km beside
    1.4 km) in workload C with PREMEarthDelta: the crossings' detection and
    their tallies together, so an upper bound of the tallies' cost."""

    def best(depths):
        cfg = config("C", n, "layered-delta")
        p, earth = build_models(cfg)
        source, spec = build_source(cfg), engine_spec(cfg)
        times = []
        for _ in range(repeat):
            t0 = time.perf_counter()
            res = vl.simulate_ensemble(
                p,
                earth,
                source,
                n,
                cfg.run.seed,
                Tcut=cfg.run.Tcut_GeV,
                depths=[d * vl.cvar.km for d in depths],
                threads=1,
                tally=spec,
                events=False,
            )
            times.append(time.perf_counter() - t0)
        return min(times), int(res["tally"]["count"].sum()) // 8  # 8 cells per crossing

    t1, c1 = best([1.4])
    t3, c3 = best([1.4, 100.0, 1000.0])
    return (t3 - t1) / (c3 - c1), (c3 - c1) / n


def campaign(cfg):
    """(seconds, scatterings) of run_campaign on one thread, models and all."""
    t0 = time.perf_counter()
    result = run_campaign(cfg, threads=1, progress=False)
    return time.perf_counter() - t0, int(result.tally.scatterings)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--particles", type=float, default=1.0, help="scale of the runs' sizes")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--workload", default="A,B,C")
    args, _ = ap.parse_known_args()
    campaign_model = CAMPAIGN_MODEL
    print("one core; best of %d runs each" % args.repeat)
    print(
        "%-3s %-32s %10s %12s %12s %8s %9s %9s %9s"
        % (
            "",
            "row",
            "particles",
            "particles/s",
            "scatter/s",
            "scat/p",
            "µs/p",
            "floor x",
            "ref / this",
        )
    )
    for name in args.workload.split(","):
        n = max(1000, int(WORKLOADS[name][3] * args.particles))
        rows = (
            ("engine, PREMEarth", engine, config(name, n, "layered")),
            ("engine, PREMEarthDelta", engine, config(name, n, "layered-delta")),
            ("velunith run (%s)" % campaign_model, campaign, config(name, n, campaign_model)),
        )
        for label, fn, cfg in rows:
            best, scat = min(fn(cfg) for _ in range(args.repeat))
            us = best / n * 1e6
            print(
                "%-3s %-32s %10d %12.0f %12.0f %8.2f %9.2f %9.2f %9.1f"
                % (
                    name,
                    label,
                    n,
                    n / best,
                    scat / best,
                    scat / n,
                    us,
                    us / FLOOR_US[name],
                    PEER_US[name] / us,
                )
            )

    per_crossing, extra = crossing_cost(max(1000, int(200000 * args.particles)), args.repeat)
    print(
        "C: %.2f µs per crossing of a depth sphere, detection and tallies together "
        "(%.2f more crossings per particle with 3 depths than with 1)" % (per_crossing * 1e6, extra)
    )


if __name__ == "__main__":
    main()
