"""Particles/s and scatterings/s of the Python loop (init_halo, inject,
simulate_cross_depth) against simulate_ensemble on 1 thread and on all
hardware threads (with the drivers' initial-condition functions, and with
sampling="fast"), for the reference model pairs (the layered Earth also
with its delta-tracking flights, PREMEarthDelta), plus a workload with almost
no scattering (the per-particle cost alone), then the ensemble's parallel
efficiency on 2, 4, 8, ... threads. Halo source with the Earth moving at
232 km/s, one depth of 1.4 km, Tcut = 1e-10 GeV.

Every figure is the best of three timed runs (the machine may be shared;
the one-thread rows of a workload, whose ratios are the speed-ups, are the
best of five, measured in turn);
the C++ benchmark `ensemble_scaling` shows beside them how a pure arithmetic
loop scales on the same machine.

Run: PYTHONPATH=<build>/python python3 benchmarks/bench_ensemble.py [seconds]
(seconds: rough time per measurement, default 0.5).
"""

import os

# NumPy's BLAS threads spin after a call and would compete with the workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402

import velunith  # noqa: E402

C = velunith.cvar
V_EARTH = np.array([0.0, 232 * C.km / C.sec, 0.0])
DEPTHS = [1.4 * C.km]
TCUT = 1e-10  # GeV
CORE = [
    ("Fe", 26, 56),
    ("Si", 14, 28),
    ("Ni", 28, 58),
    ("S", 16, 32),
    ("Cr", 24, 52),
    ("Mn", 25, 55),
    ("P", 15, 31),
    ("C", 6, 12),
]


def sidm(earth_class, sigma0_cm2=1e-34, note="cached"):
    """m = 0.5 GeV SIDM with the Earth model's cache set."""
    p = velunith.SIDM(sigma0_cm2 * C.cm**2, 0.5)
    earth = earth_class()
    earth.setCache(p)
    return "%s + SIDM (%s)" % (earth_class.__name__, note), p, earth


def helm(earth_class):
    """m = 10 GeV Helm model, tables for every nucleus of the layered Earth,
    cross-sections recomputed before every flight."""
    p = velunith.SIHelmDM(1e-37 * C.cm**2, 10.0)
    earth = earth_class(C.rEarth, C.m, True)
    targets = list(earth.getTargets()) + [velunith.Target(n, Z, A, A * C.mu) for n, Z, A in CORE]
    targets.append(velunith.Target("H", 1, 1, C.mp))
    for t in targets:
        p.initCrossSectionCDF(1e-13, 1e-4, t, 500)
    return "%s + SIHelmDM (energy dependent)" % earth_class.__name__, p, earth


# The workloads, in the order they are printed.
WORKLOADS = (
    lambda: sidm(velunith.HomoEarth, 1e-40, "1e-40 cm2, few events"),
    lambda: sidm(velunith.HomoEarth),
    lambda: sidm(velunith.PREMEarth),
    lambda: sidm(velunith.PREMEarthDelta),
    lambda: helm(velunith.PREMEarth),
    lambda: helm(velunith.PREMEarthDelta),
)


def calibrate(run_n, budget):
    """(n, seconds, figures) of the first size n whose run takes >= budget s."""
    n = 16
    while True:
        elapsed, figures = run_n(n)
        if elapsed >= budget or n >= 1 << 26:
            return n, elapsed, figures
        n *= max(2, min(16, int(budget / max(elapsed, 1e-6))))


def timed(run_n, budget, repeats=3):
    """(particles, seconds, figures) of the best of `repeats` runs of run_n(n),
    n being the first size whose run takes >= budget s."""
    return timed_together([run_n], budget, repeats)[0]


def timed_together(runs, budget, repeats=3):
    """timed() for several runs, measured in turn, round after round, so that
    a slow spell of the machine does not favour one of them."""
    best = [calibrate(run_n, budget) for run_n in runs]
    for _ in range(repeats - 1):
        for k, run_n in enumerate(runs):
            n = best[k][0]
            t, figures = run_n(n)
            if t < best[k][1]:
                best[k] = (n, t, figures)
    return best


def python_loop(p, earth):
    """run_n(n) -> (seconds, None) of n particles of the Python loop."""

    def run_n(n):
        rn = velunith.RandomNumber(1)
        start = time.perf_counter()
        for _ in range(n):
            velunith.init_halo(p, 0.0, 0.0, V_EARTH, rn, 1.1 * C.rEarth)
            velunith.inject(p)
            velunith.simulate_cross_depth(p, earth, TCUT, DEPTHS, rn)
        return time.perf_counter() - start, None

    return run_n


def ensemble(p, earth, threads, sampling="driver"):
    """run_n(n) -> (seconds, (scatterings, events)) of simulate_ensemble on n
    particles. Only these figures are kept: the result is freed before the
    next run, so that no run pays for the memory of an earlier one."""
    source = velunith.HaloSource(V_EARTH, sampling=sampling)

    def run_n(n):
        start = time.perf_counter()
        res = velunith.simulate_ensemble(
            p, earth, source, n, 1, Tcut=TCUT, depths=DEPTHS, threads=threads
        )
        elapsed = time.perf_counter() - start
        return elapsed, (int(res["n_scatter"].sum()), len(res["t"]))

    return run_n


def scaling(p, earth, sampling, n1, rate1, cores):
    """[(T, rate(T) / (T rate(1)))] with the same work per thread as a
    one-thread run of n1 particles. rate(1) is the better of rate1 and the
    best of three more one-thread runs made here, next to the parallel ones,
    so that a slow spell during the first measurement does not inflate the
    efficiencies."""

    def best_seconds(threads, n):
        return min(ensemble(p, earth, threads, sampling)(n)[0] for _ in range(3))

    rate1 = max(rate1, n1 / best_seconds(1, n1))
    return [
        (threads, n1 * threads / best_seconds(threads, n1 * threads) / rate1 / threads)
        for threads in thread_counts(cores)
    ]


def thread_counts(cores):
    counts = [t for t in (2, 4, 8, 16) if t < cores]
    return counts + [cores] if cores > 1 else []


def main():
    budget = float(sys.argv[1]) if len(sys.argv) > 1 else 0.5
    cores = os.cpu_count()
    print("machine: %d hardware threads; %s" % (cores, " ".join(os.uname()[2:5])))
    print(
        "%-42s %-22s %14s %16s %9s"
        % ("models", "driver", "particles/s", "scatterings/s", "speed-up")
    )
    efficiency = []
    for make in WORKLOADS:
        name, p, earth = make()
        cheapest = make is WORKLOADS[0]
        # The one-thread rows side by side (their ratios are the speed-ups).
        (n0, t0, _), (n1, t1, (s1, k1)), (nf1, tf1, (sf1, _)) = timed_together(
            [python_loop(p, earth), ensemble(p, earth, 1), ensemble(p, earth, 1, "fast")],
            budget,
            repeats=5,
        )
        rate1 = n1 / t1
        mean_scatter = s1 / n1
        nall, tall, (sall, _) = timed(ensemble(p, earth, 0), budget)
        nfall, tfall, (sfall, _) = timed(ensemble(p, earth, 0, "fast"), budget)
        loop_rate = n0 / t0
        rows = [
            ("Python loop", loop_rate, loop_rate * mean_scatter),  # scatterings estimated
            ("ensemble, 1 thread", rate1, s1 / t1),
            ("ensemble, %d threads" % cores, nall / tall, sall / tall),
            ("fast, 1 thread", nf1 / tf1, sf1 / tf1),
            ("fast, %d threads" % cores, nfall / tfall, sfall / tfall),
        ]
        for driver, rate, srate in rows:
            print(
                "%-42s %-22s %14.4g %16.4g %8.1fx" % (name, driver, rate, srate, rate / loop_rate)
            )
        print(
            "%-42s mean scatterings per particle %.3g, events per particle %.3g"
            % ("", mean_scatter, k1 / n1)
        )
        efficiency.append((name, scaling(p, earth, "driver", n1, rate1, cores)))
        if cheapest:
            # The cheapest particles, with the fast initial conditions.
            efficiency.append((name + ", fast", scaling(p, earth, "fast", nf1, nf1 / tf1, cores)))
    print()
    print("parallel efficiency rate(T) / (T rate(1)) of the ensemble:")
    for name, per_thread in efficiency:
        print("%-42s %s" % (name, "  ".join("%d: %.2f" % te for te in per_thread)))
    print()
    print(
        "peak memory of simulate_ensemble (HomoEarth + SIDM, all threads; the result "
        "holds 76 B per event and 33 B per particle):"
    )
    for sigma in (1e-40, 1e-34):
        per_particle, per_event, events = memory(sigma)
        print(
            "  sigma0 = %g cm2: %.0f B per particle, %.2f events per particle, "
            "%.0f B per event" % (sigma, per_particle, events, per_event)
        )


MEMORY_PROBE = """
import sys
import numpy as np
import velunith


def peak_bytes():
    # VmHWM: this process's own peak resident size (ru_maxrss would also count
    # the parent's size at the fork).
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024


C = velunith.cvar
p = velunith.SIDM(float(sys.argv[2]) * C.cm ** 2, 0.5)
earth = velunith.HomoEarth()
earth.setCache(p)
source = velunith.HaloSource(np.array([0.0, 232 * C.km / C.sec, 0.0]))
velunith.simulate_ensemble(p, earth, source, 1000, 1, Tcut=1e-10, depths=[1.4 * C.km])
before = peak_bytes()
res = velunith.simulate_ensemble(p, earth, source, int(sys.argv[1]), 1, Tcut=1e-10,
                                 depths=[1.4 * C.km])
print(peak_bytes() - before, len(res["t"]))
"""


def memory(sigma0_cm2):
    """Peak memory (bytes) per particle and per event of simulate_ensemble,
    from the growth of the peak resident size between two run sizes, each in
    a fresh interpreter."""
    import subprocess

    points = []
    for n in (1000000, 2000000):
        out = subprocess.run(
            [sys.executable, "-c", MEMORY_PROBE, str(n), str(sigma0_cm2)],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.split()
        points.append((n, int(out[0]), int(out[1])))
    (n1, m1, k1), (n2, m2, k2) = points
    return (m2 - m1) / (n2 - n1), (m2 - m1) / max(k2 - k1, 1), (k2 - k1) / (n2 - n1)


if __name__ == "__main__":
    main()
