"""Thread scaling of a campaign: examples/campaign.toml (200000 particles by
default) run in memory by run_campaign on one thread, then on T threads
(default 8, at most the machine's). Prints the wall times and the fraction
of linear scaling, T x t(T) / t(1) inverted.

    python benchmarks/bench_run_threads.py [--threads T] [--particles N]
"""

import argparse
import os
import sys
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main():
    from velunith_campaign.config import load_config
    from velunith_campaign.runner import run_campaign

    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--threads", type=int, default=8, help="threads of the second run")
    ap.add_argument("--particles", type=int, default=200000, help="particles")
    args, _ = ap.parse_known_args()
    threads = max(1, min(args.threads, os.cpu_count() or 1))
    d = load_config(os.path.join(top, "examples", "campaign.toml")).to_dict()
    d["run"]["particles"] = args.particles
    walls = {}
    for t in (1, threads):
        start = time.perf_counter()
        run_campaign(d, threads=t, progress=False)
        walls[t] = time.perf_counter() - start
    print(
        "campaign of examples/campaign.toml, %d particles: 1 thread %.2f s, %d threads "
        "%.2f s, %.2f of linear"
        % (
            args.particles,
            walls[1],
            threads,
            walls[threads],
            walls[1] / (threads * walls[threads]),
        )
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
