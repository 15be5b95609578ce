"""Cost of the work file: the example campaign run in memory against the
same run written to a file (every chunk committed to the journal, the
result file written once at the end and verified), at the example's chunk
size and at smaller chunks. The two kinds of run alternate, and the table
gives the median time of each and their ratio.
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
example = os.path.join(top, "examples", "campaign.toml")


def timed(f):
    t0 = time.perf_counter()
    f()
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--repeat", type=int, default=9, help="runs of each kind")
    ap.add_argument("--threads", type=int, default=0, help="engine threads (0: all)")
    args, _ = ap.parse_known_args()
    from velunith_campaign import load_config, run_campaign

    base = load_config(example)
    n = base.run.particles
    print(
        "example campaign (examples/campaign.toml, %d particles), %d threads, median of %d"
        % (n, args.threads or os.cpu_count(), args.repeat)
    )
    print(
        "%-12s %8s %14s %14s %10s %12s"
        % ("chunk size", "chunks", "memory [s]", "file [s]", "file/memory", "ms / chunk")
    )
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "r.h5")
        for chunk in (base.run.chunk_size, 1000, 400):
            cfg = base.replace("run", chunk_size=chunk)
            chunks = -(-n // chunk)

            def in_memory(cfg=cfg):
                run_campaign(cfg, threads=args.threads, progress=False)

            def to_file(cfg=cfg):
                run_campaign(cfg, threads=args.threads, progress=False, out=out, restart=True)

            in_memory()  # warm: tables, caches, imports
            to_file()
            # Alternated, so that a change of the machine's load falls on both.
            mem, fil = [], []
            for _ in range(args.repeat):
                mem.append(timed(in_memory))
                fil.append(timed(to_file))
            m, f = statistics.median(mem), statistics.median(fil)
            print(
                "%-12d %8d %14.3f %14.3f %10.3f %12.2f"
                % (chunk, chunks, m, f, f / m, 1e3 * (f - m) / chunks)
            )
    sys.stdout.flush()


if __name__ == "__main__":
    main()
