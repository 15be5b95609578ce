"""Reference results of the layers above a detector (docs/layers.md).

1. Underground: a CaWO4 detector at Gran Sasso's position and 1.4 km depth
   (the example scan's experiment, examples/scan.toml) under the layered
   Earth's crust and under standard rock: the ceilings per mass, their
   ratio, and the ratio the columns' stopping powers predict.
2. Surface: a sapphire (Al2O3) detector at 48.15 N, 11.57 E on the ground
   under the atmosphere, then also a 30 cm concrete ceiling (the building),
   then also a 5 cm lead shield: the ceilings for 0.1 to 10 GeV and the
   share of each layer in the stopping column.

The stopping power of a layer for light dark matter: each collision with a
nucleus i takes on average the fraction 2 mu_i^2 / (m m_i) of the
particle's energy (isotropic in the centre-of-mass frame), so the mean
energy loss per column density is kappa = sum_i f_i (sigma_i / m_i)
2 mu_i^2 / (m m_i) per unit of sigma0, f_i the mass fractions. A ceiling is
where sigma0 * sum over layers of column * kappa reaches a fixed value, so
the ceilings of two overburdens are in the inverse ratio of their sums, and
a layer's share of the stopping is its column * kappa over the sum.

    PYTHONPATH=build/python:python python examples/layers_reference.py [--threads N]
"""

import argparse
import copy
import math
import os

from velunith_campaign import scan as sc
from velunith_campaign.config import R_EARTH_KM
from velunith_campaign.layers import layer_model
from velunith_campaign.materials import ELEMENTS, get_rock

AMU = 0.93149410242  # GeV
MP = 0.93827208816  # GeV

UNDERGROUND = {
    "run": {"particles": 10000, "seed": 2026, "chunk_size": 1000},
    "particle": {"model": "helm"},
    "earth": {"model": "layered-delta"},
    "scan": {
        "masses_GeV": {"min": 0.5, "max": 10.0, "points": 4},
        "sigmas_cm2": {"min": 1e-34, "max": 1e-29, "points": 11},
    },
    "experiment": {
        "lab": {"name": "1.4 km", "latitude_deg": 42.45, "longitude_deg": 13.57, "depth_km": 1.4},
        "target": {"Ca": 0.1392, "W": 0.6385, "O": 0.2223},
        "threshold_keV": 0.1,
        "max_keV": 40.0,
        "exposure_kg_day": 10.0,
        "start": "2026-01-01",
        "end": "2026-02-01",
    },
}

SURFACE = {
    "run": {"particles": 10000, "seed": 2026, "chunk_size": 1000},
    "particle": {"model": "constant"},
    "earth": {"model": "layered-delta"},
    "scan": {
        "masses_GeV": [0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0],
        "sigmas_cm2": {"min": 1e-33, "max": 1e-25, "points": 33},
    },
    "experiment": {
        "lab": {"name": "surface", "latitude_deg": 48.15, "longitude_deg": 11.57, "depth_km": 0.0},
        "target": {"Al": 0.5293, "O": 0.4707},
        "threshold_keV": 0.02,
        "exposure_kg_day": 5e-5,
        "start": "2026-01-01",
        "sidereal_days": 1.0,
        "atmosphere": True,
    },
}
BUILDING = {"material": "concrete", "thickness_cm": 30.0}
SHIELD = {"material": "lead", "thickness_cm": 5.0}


def kappa(composition, m):
    """Mean fractional energy loss per column density per unit sigma0
    (cm^2 / g per cm^2 of sigma0): sum_i f_i A_i^2 (mu_i / mu_p)^2 / m_i
    * 2 mu_i^2 / (m m_i), m_i in grams."""
    mu_p = m * MP / (m + MP)
    total = 0.0
    for el, f in composition:
        Z, A = ELEMENTS[el]
        mi = MP if el == "H" else A * AMU
        mu = m * mi / (m + mi)
        sigma = A * A * (mu / mu_p) ** 2
        grams = mi / AMU * 1.66053906660e-24
        total += f * sigma / grams * 2 * mu * mu / (m * mi)
    return total


def stopping_above(cfg, depth_km, m):
    """column * kappa of the layers above the sphere depth_km km below the
    ground, by layer: "atmosphere", the rock's name (the layered Earth's
    own crust as "crust") and each shield material's name."""
    out = {}
    r = R_EARTH_KM - depth_km
    for s in layer_model(cfg).shells:
        lo, hi = max(s.r_in_km, r), s.r_out_km
        if hi <= lo:
            continue
        mat = s.material if s.material is not None else get_rock("crust")
        key = {"layered": "crust", "shield": mat.name}.get(s.kind, s.kind)
        if s.kind == "rock":
            key = mat.name
        out[key] = out.get(key, 0.0) + mat.density_g_cm3 * (hi - lo) * 1e5 * kappa(
            mat.composition, m
        )
    return out


def fmt(x):
    return "%.3g" % x if math.isfinite(x) else "-"


def fine(d, mass, around, threads, decades=0.3, points=31, particles=20000):
    """The scan d at one mass on a fine grid of sigma (points over
    +-decades around `around`, cm^2): resolves shifts of the ceiling of a
    few per cent."""
    d = copy.deepcopy(d)
    d["run"]["particles"] = particles
    d["scan"]["masses_GeV"] = [mass]
    d["scan"]["sigmas_cm2"] = {
        "min": around * 10**-decades,
        "max": around * 10**decades,
        "points": points,
    }
    return sc.run_scan(d, threads=threads, progress=False)


def last_with(r, i=0):
    n = r.points["count"][i]
    s = [x for x, c in zip(r.config.sigmas_cm2, n) if c > 0]
    return max(s) if s else math.nan


def first_without(r, i=0):
    n = r.points["count"][i]
    s = [x for x, c in zip(r.config.sigmas_cm2, n) if c == 0]
    return min(s) if s else math.nan


def band(r, i=0):
    lim = r.limits
    return "%s (%s .. %s)" % (
        fmt(lim["ceiling_cm2"][i]),
        fmt(lim["ceiling_lo_cm2"][i]),
        fmt(lim["ceiling_hi_cm2"][i]),
    )


def underground(threads):
    print("1. CaWO4 at 1.4 km (10 kg day, 0.1-40 keV): the layered crust against standard rock")
    print(
        "   columns above 1.4 km: crust %.4g g/cm^2, standard rock %.4g g/cm^2"
        % (get_rock("crust").column_g_cm2(1.4e5), get_rock("standard-rock").column_g_cm2(1.4e5))
    )
    crust = copy.deepcopy(UNDERGROUND)
    crust["earth"]["rock"] = "crust"  # the layered Earth's own crust, through the same model
    std = copy.deepcopy(UNDERGROUND)
    std["experiment"]["rock"] = "standard-rock"
    print(
        "   %6s %26s %26s %8s %8s %8s"
        % ("m GeV", "ceiling, crust (1 sigma)", "standard rock", "ratio", "columns", "col*k")
    )
    # The count falls from millions to zero within a few per cent of sigma
    # (the last particles fast enough for a recoil above threshold): grids
    # of 0.9 % steps over +-7 % around the edge.
    for m, around in ((1.0, 6.0e-31), (4.0, 1.8e-31)):
        a = fine(crust, m, around, threads, decades=0.03, points=17, particles=100000)
        b = fine(std, m, around, threads, decades=0.03, points=17, particles=100000)
        for r, label in ((a, "crust"), (b, "standard rock")):
            print(
                "   %6.3g %-14s last sigma with a count: %s; first without: %s"
                % (m, label, fmt(last_with(r)), fmt(first_without(r)))
            )
        sa = sum(stopping_above(a.config.point(0, 0), 1.4, m).values())
        sb = sum(stopping_above(b.config.point(0, 0), 1.4, m).values())
        ratio = b.limits["ceiling_cm2"][0] / a.limits["ceiling_cm2"][0]
        print(
            "   %6.3g %26s %26s %8.3f %8.3f %8.3f"
            % (m, band(a), band(b), ratio, 2.6 / 2.65, sa / sb)
        )


def surface(threads, plot):
    print(
        "2. Al2O3 on the ground at 48.15 N (0.05 g day, 20 eV): atmosphere, "
        "+ 30 cm concrete, + 5 cm lead"
    )
    d = copy.deepcopy(SURFACE)
    d["experiment"]["shields"] = [BUILDING, SHIELD]
    whole = sc.run_scan(d, threads=threads, progress=False)
    print("   %8s %26s" % ("m GeV", "ceiling (1 sigma), all layers"))
    for i, m in enumerate(whole.config.masses_GeV):
        print("   %8.3g %26s" % (m, band(whole, i)))
    if plot:
        sc.plot_scan(whole, plot)
    m = 1.0
    i = list(whole.config.masses_GeV).index(m)
    around = whole.limits["ceiling_cm2"][i]
    runs = []
    for shields in ([], [BUILDING], [BUILDING, SHIELD]):
        d = copy.deepcopy(SURFACE)
        if shields:
            d["experiment"]["shields"] = shields
        runs.append(fine(d, m, around, threads))
    parts = [stopping_above(r.config.point(0, 0), 0.0, m) for r in runs]
    tot = [sum(p.values()) for p in parts]
    print("   at %g GeV, fine grid:" % m)
    print("   %-22s %26s %10s %10s" % ("layers", "ceiling (1 sigma)", "ratio", "col*k pred."))
    for r, t, label in zip(runs, tot, ("atmosphere", "+ 30 cm concrete", "+ 5 cm lead")):
        ratio = r.limits["ceiling_cm2"][0] / runs[0].limits["ceiling_cm2"][0]
        print("   %-22s %26s %10.3f %10.3f" % (label, band(r), ratio, tot[0] / t))
    print(
        "   shares of col*k above the detector: "
        + ", ".join("%s %.1f%%" % (k, 100 * v / tot[2]) for k, v in parts[2].items())
    )
    cols = {}
    for s in layer_model(runs[2].config.point(0, 0)).shells:
        if s.r_out_km > R_EARTH_KM:
            key = s.kind if s.kind == "atmosphere" else s.material.name
            cols[key] = cols.get(key, 0.0) + s.column_g_cm2()
    print(
        "   columns above the detector: "
        + ", ".join("%s %.4g g/cm^2" % (k, v) for k, v in cols.items())
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--threads", type=int, default=os.cpu_count())
    ap.add_argument("--plot", default=None, help="PNG of the surface scan with all layers")
    ap.add_argument("--only", choices=("underground", "surface"), default=None)
    args = ap.parse_args()
    if args.only != "surface":
        underground(args.threads)
    if args.only != "underground":
        surface(args.threads, args.plot)


if __name__ == "__main__":
    main()
