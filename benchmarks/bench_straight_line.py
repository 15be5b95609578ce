"""Straight-line transport benchmark: halo particles of 10^4 GeV through the
layered Earth to 1.4 km with the campaign tallies, on one thread, with the
Monte Carlo and with the straight line (the same configuration apart from
run.transport), also with added layers (standard rock, lead and copper
shields, the atmosphere); and one scan point of 10^10 GeV (10^5 particles,
one thread). Prints particles per second and their ratio.

    python benchmarks/bench_straight_line.py [--mc-particles N] [--sl-particles N]
"""

import argparse
import time

C_KM_S = 299792.458


# Added layers of a deep lab: its rock to 1.4 km, 20 cm of lead and 5 cm of
# copper around the depth, the atmosphere above the ground.
DEEP_LAB = {
    "atmosphere": True,
    "rock": "standard-rock",
    "shields": [
        {"material": "lead", "thickness_cm": 20.0},
        {"material": "copper", "thickness_cm": 5.0},
    ],
}


def config(mass, sigma, transport, n, model="constant", layers=None):
    from velunith_campaign import load_config

    return load_config(
        {
            "run": {
                "particles": n,
                "seed": 1,
                "depths_km": [1.4],
                # 1 km/s: far below the tallies' speeds.
                "Tcut_GeV": 0.5 * mass * (1.0 / C_KM_S) ** 2,
                "transport": transport,
                "chunk_size": n,
            },
            "particle": {"model": model, "mass_GeV": mass, "sigma_cm2": sigma},
            "earth": dict({"model": "layered"}, **(layers or {})),
            "source": {"kind": "halo", "v_earth_km_s": [0.0, 232.0, 0.0]},
        }
    )


def rate(cfg):
    from velunith_campaign.runner import build_models, run_chunk

    models = build_models(cfg)
    t0 = time.perf_counter()
    out = run_chunk(cfg, 0, cfg.run.particles, threads=1, models=models)
    dt = time.perf_counter() - t0
    return cfg.run.particles / dt, dt, out["tally"].scatterings / cfg.run.particles


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--mc-particles", type=int, default=1000)
    ap.add_argument("--sl-particles", type=int, default=100000)
    args, _ = ap.parse_known_args()
    print("10^4 GeV to 1.4 km, one thread, campaign tallies, Tcut at 1 km/s")
    print(
        "%-18s %-10s %12s %12s %14s %8s"
        % ("model", "sigma_cm2", "MC part/s", "SL part/s", "scatt./part.", "ratio")
    )
    cases = (
        ("constant", 1e-32, None),
        ("constant", 1e-31, None),
        ("helm", 1e-32, None),
        ("constant", 1e-32, DEEP_LAB),
    )
    for model, sigma, layers in cases:
        mc, _, scat = rate(config(1e4, sigma, "monte-carlo", args.mc_particles, model, layers))
        sl, _, _ = rate(config(1e4, sigma, "straight-line", args.sl_particles, model, layers))
        name = model + (" +layers" if layers else "")
        print("%-18s %-10g %12.0f %12.0f %14.0f %8.0f" % (name, sigma, mc, sl, scat, sl / mc))
    for mass, sigma in ((1e5, 1e-31), (1e10, 1e-25)):
        sl, dt, scat = rate(config(mass, sigma, "straight-line", 100000))
        print(
            "straight line, %g GeV, %g cm^2: 10^5 particles in %.2f s on one thread "
            "(%.3g scatterings a particle)" % (mass, sigma, dt, scat)
        )
    mc, _, _ = rate(config(1e5, 1e-31, "monte-carlo", 100))
    sl, _, _ = rate(config(1e5, 1e-31, "straight-line", args.sl_particles))
    print("10^5 GeV, 1e-31 cm^2: MC %.0f, SL %.0f particles/s, ratio %.0f" % (mc, sl, sl / mc))


if __name__ == "__main__":
    main()
