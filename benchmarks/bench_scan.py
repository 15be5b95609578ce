"""Scan benchmark: examples/scan.toml with its shipped settings (4 masses x
15 cross-sections, CaWO4 at Gran Sasso, 20000 particles per point in chunks
of 1000, early stopping), run by velunith_campaign.scan.run_scan (the points
side by side on the threads) and, on the same threads, point after point
with each chunk on all of them (how scans ran before). Prints the wall time
and CPU use of both, the particles spent, and each mass's ceiling with its
status (the two must agree).

    python benchmarks/bench_scan.py [--threads T] [--particles N]
"""

import argparse
import os
import resource
import sys
import time

import numpy as np

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
example = os.path.join(top, "examples", "scan.toml")


def cpu_s():
    """CPU time of this process and its threads so far, s."""
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def point_after_point(scan, threads):
    """The scan run one point at a time, each chunk on all `threads`
    threads: the points' counts and the limits."""
    from velunith_campaign import scan as sc
    from velunith_campaign.runner import build_models, run_chunk

    window = sc.make_window(scan)
    M, S = scan.shape
    flags = ("stopped", "skipped", "complete")
    points = {k: np.zeros((M, S), bool if k in flags else float) for k in sc.POINT_KEYS}
    sched = sc.PointSchedule(scan, points, [(i, j) for i in range(M) for j in range(S)])
    for j in range(S):
        for i in range(M):
            pr = sc.PointRun(scan, window, i, j)
            if sched.skip(i, j):
                pr.skip()
            else:
                models = build_models(pr.cfg)
                for first, k in pr.ranges:
                    if pr.take(run_chunk(pr.cfg, first, k, threads, models=models)):
                        break
            for item in sched.finished(pr):
                if isinstance(item, tuple):
                    q = sc.PointRun(scan, window, *item)
                    q.skip()
                    item = q
                for key, v in item.summary.items():
                    points[key][item.i, item.j] = v
    free = [sc.free_count_per_cm2(scan, i) for i in range(M)]
    return points, sc.limits(scan, points["count"], points["error"], free)


def main():
    from velunith_campaign import scan as sc

    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--threads", type=int, default=6, help="threads (0: all)")
    ap.add_argument("--particles", type=int, default=None, help="particles per point")
    args, _ = ap.parse_known_args()
    threads = args.threads or os.cpu_count()
    d = sc.load_scan_config(example).to_dict()
    if args.particles:
        d["run"]["particles"] = args.particles
    scan = sc.load_scan_config(d)
    # astropy's first call (its tables) is paid before the clocks start.
    sc.make_window(scan)
    runs = {}
    for name in ("point after point", "run_scan"):
        t0, c0 = time.monotonic(), cpu_s()
        if name == "run_scan":
            r = sc.run_scan(scan, threads=threads, progress=False)
            points, lim = r.points, r.limits
        else:
            points, lim = point_after_point(scan, threads)
        wall, cpu = time.monotonic() - t0, cpu_s() - c0
        runs[name] = (wall, cpu, points, lim)
    exp = scan.experiment
    print(
        "scan of examples/scan.toml: %d masses x %d cross-sections, %s at %s (%g km), "
        "%d particles per point in chunks of %d, %d threads (%d cores)"
        % (
            len(scan.masses_GeV),
            len(scan.sigmas_cm2),
            exp.target_name,
            exp.lab.name,
            exp.lab.depth_km,
            d["run"]["particles"],
            d["run"]["chunk_size"],
            threads,
            os.cpu_count(),
        )
    )
    for name, (wall, cpu, points, lim) in runs.items():
        statuses = [str(x) for x in lim["ceiling_status"]]
        print(
            "%-17s: %6.1f s wall, CPU %5.1f s = %3.0f %% of %d threads, %9d particles, "
            "%d points skipped, ceilings resolved: %d of %d"
            % (
                name,
                wall,
                cpu,
                100 * cpu / (wall * threads),
                threads,
                int(np.nansum(points["particles"])),
                int(points["skipped"].sum()),
                statuses.count("resolved"),
                len(statuses),
            )
        )
    a, b = runs["point after point"][3], runs["run_scan"][3]
    same = all(
        np.array_equal(a[k], b[k], equal_nan=a[k].dtype.kind == "f") for k in ("ceiling_cm2",)
    ) and list(a["ceiling_status"]) == list(b["ceiling_status"])
    for i, m in enumerate(scan.masses_GeV):
        print(
            "  m = %-6.3g GeV: %-11s ceiling %.3g cm^2 (band %.3g .. %.3g), floor %.3g cm^2"
            % (
                m,
                b["ceiling_status"][i],
                b["ceiling_cm2"][i],
                b["ceiling_lo_cm2"][i],
                b["ceiling_hi_cm2"][i],
                b["floor_cm2"][i],
            )
        )
    print("ceilings of both runs: %s" % ("the same" if same else "DIFFERENT"))
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
