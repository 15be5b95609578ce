"""Campaign benchmark: peak memory and result size of the example campaign
against its number of particles (tallies only), and the throughput of a
tally campaign beside a campaign that keeps every raw event.

Each run is a child process (`velunith run`) that reports its own peak
memory (the maximum resident set size the kernel counts for it) as it ends. Prints one
table; with --huge also the 10^8-particle run.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
example = os.path.join(top, "examples", "campaign.toml")


def run(particles, events, folder, extra=(), rings=None):
    cfg = os.path.join(folder, "c%d_%s_%s.toml" % (particles, events, rings))
    with open(example) as f:
        text = f.read()
    text = text.replace("chunk_size = 2000", "chunk_size = %d" % max(2000, particles // 100))
    text = text.replace("[particle]", 'events = "%s"\n\n[particle]' % events)
    if rings is not None:
        text += "\n[tally]\nrings = %d\n" % rings
    with open(cfg, "w") as f:
        f.write(text)
    out = os.path.join(folder, "r%d_%s.h5" % (particles, events))
    cli = ["velunith", "run", cfg, "--out", out, "--quiet", "--particles", str(particles)]
    child = (
        "import resource, runpy, sys\n"
        "sys.argv = %r\n"
        "try:\n"
        "    runpy.run_module('velunith_campaign', run_name='__main__')\n"
        "finally:\n"
        "    print('PEAK', resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n"
        % (cli + list(extra),)
    )
    t0 = time.monotonic()
    done = subprocess.run(
        [sys.executable, "-c", child], check=True, stdout=subprocess.PIPE, text=True
    )
    elapsed = time.monotonic() - t0
    peak_kib = float(done.stdout.split("PEAK")[-1])
    size = os.path.getsize(out)
    os.unlink(out)
    return elapsed, peak_kib / 1024.0, size / 1e6


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--huge", action="store_true", help="also run 10^8 particles")
    args, _ = ap.parse_known_args()
    sizes = [10**5, 10**6, 10**7] + ([10**8] if args.huge else [])
    print("example campaign (examples/campaign.toml), all threads (%d cores)" % os.cpu_count())
    print(
        "%-12s %-8s %10s %14s %14s %12s"
        % ("particles", "events", "time [s]", "particles/s", "peak RSS [MB]", "file [MB]")
    )
    with tempfile.TemporaryDirectory() as folder:
        for n in sizes:
            t, mem, mb = run(n, "none", folder)
            print("%-12d %-8s %10.1f %14.0f %14.1f %12.2f" % (n, "none", t, n / t, mem, mb))
        # The cost of rings: one ring (the sphere only) against the default 12
        # and 36, best of three runs each.
        n = 10**6
        best = {}
        for rings in (1, 12, 36):
            best[rings] = min(run(n, "none", folder, rings=rings)[0] for _ in range(3))
        print(
            "rings: %s (particles/s, best of 3 at 10^6)"
            % ", ".join(
                "%d ring%s %.0f" % (r, "" if r == 1 else "s", n / t) for r, t in best.items()
            )
        )
        print(
            "       speed with 12 rings / 1 ring = %.2f, 36 / 1 = %.2f"
            % (best[1] / best[12], best[1] / best[36])
        )
        # Raw events of every particle, same workload.
        n = 10**6
        t, mem, mb = run(n, "all", folder)
        print("%-12d %-8s %10.1f %14.0f %14.1f %12.2f" % (n, "all", t, n / t, mem, mb))


if __name__ == "__main__":
    main()
