"""Scan benchmark: examples/scan.toml with its shipped settings (4 masses x
15 cross-sections, CaWO4 at Gran Sasso, 20000 particles per point in chunks
of 1000, early stopping), run by velunith_campaign.scan.run_scan twice: with
the scans' default importance splitting (run.splitting = "auto") and as the
analog run (run.splitting = "off"). Prints the wall time and CPU use of
both, the particles spent, the points skipped, and each mass's ceiling with
its status.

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
    # astropy's first call (its tables) is paid before the clocks start.
    sc.make_window(sc.load_scan_config(d))
    runs = {}
    for name, splitting in (("splitting auto", "auto"), ("analog", "off")):
        d["run"]["splitting"] = splitting
        scan = sc.load_scan_config(d)
        t0, c0 = time.monotonic(), cpu_s()
        r = sc.run_scan(scan, threads=threads, progress=False)
        wall, cpu = time.monotonic() - t0, cpu_s() - c0
        runs[name] = (wall, cpu, r.points, r.limits)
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
            "%-15s: %6.1f s wall, CPU %5.1f s = %3.0f %% of %d threads, %9d particles, "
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
        for i, m in enumerate(scan.masses_GeV):
            print(
                "  m = %-6.3g GeV: %-11s ceiling %.3g cm^2 (band %.3g .. %.3g), floor %.3g cm^2"
                % (
                    m,
                    lim["ceiling_status"][i],
                    lim["ceiling_cm2"][i],
                    lim["ceiling_lo_cm2"][i],
                    lim["ceiling_hi_cm2"][i],
                    lim["floor_cm2"][i],
                )
            )
    return 0


if __name__ == "__main__":
    sys.exit(main())
