"""Scan benchmark: a small scan (4 masses x 8 cross-sections, CaWO4 at Gran
Sasso, examples/scan.toml) with and without early stopping. Prints the wall
time of each, the particles spent on every point and in total, and the
ceilings and floors of both (early stopping must not change a decision).

    python benchmarks/bench_scan.py [--particles N] [--threads T]
"""

import argparse
import os
import sys
import time

import numpy as np

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
example = os.path.join(top, "examples", "scan.toml")


def main():
    from velunith_campaign import scan as sc

    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--particles", type=int, default=20000, help="particles per point")
    ap.add_argument("--threads", type=int, default=0, help="engine threads (0: all)")
    args, _ = ap.parse_known_args()
    base = sc.load_scan_config(example).to_dict()
    base["run"]["particles"] = args.particles
    base["run"]["chunk_size"] = max(args.particles // 20, 1)
    base["scan"]["masses_GeV"] = {"min": 0.5, "max": 10.0, "points": 4}
    base["scan"]["sigmas_cm2"] = {"min": 1e-36, "max": 1e-29, "points": 8}
    # astropy's first call (its tables) is paid before the clocks start.
    sc.make_window(sc.load_scan_config(base))
    runs = {}
    for early in (False, True):
        d = dict(base, scan=dict(base["scan"], early_stop=early))
        t0 = time.monotonic()
        r = sc.run_scan(d, threads=args.threads, progress=False)
        runs[early] = (time.monotonic() - t0, r)
    cfg = runs[True][1].config
    exp = cfg.experiment
    print(
        "scan of examples/scan.toml: %d masses x %d cross-sections, %s at %s (%g km), "
        "%d particles per point in chunks of %d, %s Earth, %s model, %s threads (%d cores)"
        % (
            len(cfg.masses_GeV),
            len(cfg.sigmas_cm2),
            exp.target_name,
            exp.lab.name,
            exp.lab.depth_km,
            args.particles,
            base["run"]["chunk_size"],
            base["earth"]["model"],
            base["particle"]["model"],
            args.threads or "all",
            os.cpu_count(),
        )
    )
    for early in (False, True):
        t, r = runs[early]
        p = r.points
        print(
            "early stopping %-3s: %6.1f s wall, %9d particles (%d points stopped early), "
            "%.3g scatterings"
            % (
                "on" if early else "off",
                t,
                int(p["particles"].sum()),
                int(p["stopped"].sum()),
                float(p["scatterings"].sum()),
            )
        )
    off, on = runs[False][1], runs[True][1]
    print("particles per point with early stopping (of %d; * stopped early):" % args.particles)
    print("  %-10s" % "sigma" + "".join("%16s" % ("m = %.3g GeV" % m) for m in cfg.masses_GeV))
    for j, s in enumerate(cfg.sigmas_cm2):
        row = ""
        for i in range(len(cfg.masses_GeV)):
            mark = "*" if on.points["stopped"][i, j] else " "
            row += "%15d%s" % (on.points["particles"][i, j], mark)
        print("  %-10.3g" % s + row)
    same = np.array_equal(
        on.points["count"] >= exp.exclusion_count, off.points["count"] >= exp.exclusion_count
    )
    print(
        "decisions (count >= %g) with and without early stopping: %s"
        % (exp.exclusion_count, "the same" if same else "DIFFERENT")
    )
    for i, m in enumerate(cfg.masses_GeV):
        print(
            "  m = %-6.3g GeV: floor %.3g cm^2; ceiling %.3g cm^2 (band %.3g .. %.3g) without, "
            "%.3g cm^2 (band %.3g .. %.3g) with early stopping"
            % (
                m,
                on.limits["floor_cm2"][i],
                off.limits["ceiling_cm2"][i],
                off.limits["ceiling_lo_cm2"][i],
                off.limits["ceiling_hi_cm2"][i],
                on.limits["ceiling_cm2"][i],
                on.limits["ceiling_lo_cm2"][i],
                on.limits["ceiling_hi_cm2"][i],
            )
        )
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
