"""Cost of the work file: the example campaign run in memory against the
same run written to a file (every chunk committed to the journal, the
result file written once at the end and verified), best of five runs each,
at the example's chunk size and at smaller chunks. Prints one table with
the ratio file / memory.
"""

import argparse
import os
import sys
import tempfile
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
example = os.path.join(top, "examples", "campaign.toml")


def best(f, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        f()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--repeat", type=int, default=5, help="runs of each kind (best is kept)")
    ap.add_argument("--threads", type=int, default=0, help="engine threads (0: all)")
    args, _ = ap.parse_known_args()
    from velunith_campaign import load_config, run_campaign

    base = load_config(example)
    n = base.run.particles
    print(
        "example campaign (examples/campaign.toml, %d particles), %d threads, best of %d"
        % (n, args.threads or os.cpu_count(), args.repeat)
    )
    print(
        "%-12s %8s %14s %14s %10s %12s"
        % ("chunk size", "chunks", "memory [s]", "file [s]", "ratio", "ms / chunk")
    )
    with tempfile.TemporaryDirectory() as folder:
        for chunk in (base.run.chunk_size, 1000, 400):
            cfg = base.replace("run", chunk_size=chunk)
            chunks = -(-n // chunk)
            run_campaign(cfg, threads=args.threads, progress=False)  # warm: tables, caches
            mem = best(lambda: run_campaign(cfg, threads=args.threads, progress=False), args.repeat)
            out = os.path.join(folder, "r.h5")

            def to_file():
                run_campaign(cfg, threads=args.threads, progress=False, out=out, restart=True)

            to_file()
            fil = best(to_file, args.repeat)
            print(
                "%-12d %8d %14.3f %14.3f %10.3f %12.2f"
                % (chunk, chunks, mem, fil, fil / mem, 1e3 * (fil - mem) / chunks)
            )
    sys.stdout.flush()


if __name__ == "__main__":
    main()
