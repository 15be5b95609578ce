"""A scan of superheavy dark matter: a deep xenon experiment from 10^3 to
10^16 GeV with the straight-line transport, its ceilings against a
continuous-energy-loss calculation written here from the stopping power."""

import numpy as np
import pytest
from scipy import integrate

pytest.importorskip("astropy")

from velunith_campaign import scan as sc  # noqa: E402

AMU_GEV = 0.93149410242
C_KM_S = 299792.458
GEV_PER_GRAM = 5.60958860e23
CM = 5.067730717679396e13  # 1/GeV
# The crust of the layered Earth (2.6 g/cm^3 down to 15 km): mass number and
# mass fraction of its main nuclei (99 % of the mass).
CRUST_G_CM3 = 2.6
CRUST = {16: 0.44, 24: 0.228, 28: 0.21, 56: 0.0626, 40: 0.0253, 27: 0.0235}
MASSES = [1e3, 1e6, 1e10, 1e16]


def stopping_per_sigma(m, T):
    """dE/dx / sigma_p (natural units) of dark matter of mass m (GeV) and
    kinetic energy T (GeV) in the crust: sum_i n_i int E_R dsigma_i/dE_R,
    spin-independent, coherent, recoils uniform up to their maximum."""
    rho = CRUST_G_CM3 * GEV_PER_GRAM / CM**3
    total = 0.0
    for A, fraction in CRUST.items():
        mN = A * AMU_GEV
        mu, mu_p = m * mN / (m + mN), m * AMU_GEV / (m + AMU_GEV)
        sigma = A**2 * (mu / mu_p) ** 2
        e_max = T * (T + 2 * m) / ((m + mN) ** 2 / (2 * mN) + T)
        mean = integrate.quad(lambda e: e / e_max, 0, e_max)[0]
        total += rho * fraction / mN * sigma * mean
    return total


def csda_ceiling(m, depth_km, threshold_keV, v_max_km_s):
    """The cross-section (cm^2) above which, without straggling, the fastest
    halo particle on the shortest (vertical) path reaches the depth too slow
    to give a xenon recoil above threshold: ln v falls at d ln T / dx / 2."""
    m_xe = 131.29 * AMU_GEV
    mu = m * m_xe / (m + m_xe)
    v_min = np.sqrt(threshold_keV * 1e-6 * m_xe / (2 * mu**2)) * C_KM_S
    T_max = 0.5 * m * (v_max_km_s / C_KM_S) ** 2

    # ln T along the vertical chord for a trial cross-section (cm^2) that
    # takes about one e-fold, integrated with SciPy; the loss is linear in
    # sigma.
    trial = 1e-30 * m / 1e6

    def rate(x, lnT):
        T = np.exp(lnT[0])
        return [-trial * CM**2 * stopping_per_sigma(m, T) / T]

    L = depth_km * 1e5 * CM
    sol = integrate.solve_ivp(rate, (0, L), [np.log(T_max)], rtol=1e-10, atol=1e-12)
    loss = np.log(T_max) - sol.y[0, -1]
    return trial * 2 * np.log(v_max_km_s / v_min) / loss


def test_ceilings_from_1e3_to_1e16_GeV_against_continuous_energy_loss():
    d = {
        "run": {"particles": 500, "seed": 7, "chunk_size": 250, "transport": "straight-line"},
        "particle": {"model": "constant"},
        "earth": {"model": "layered"},
        "scan": {"masses_GeV": MASSES, "sigmas_cm2": {"min": 1e-34, "max": 1e-17, "points": 69}},
        "experiment": {
            "lab": "Jinping",
            "target": "Xe",
            "threshold_keV": 1.0,
            "exposure_kg_day": 1000.0,
            "start": "2026-03-01",
            "sidereal_days": 1.0,
        },
    }
    # Particles below 5 km/s at 10^3 GeV never give a recoil above threshold.
    d["run"]["Tcut_GeV"] = 1e-7
    r = sc.run_scan(d, threads=2, progress=False)
    lim = r.limits
    # 500 particles per point: past the ceiling the counts fall to zero, so
    # each ceiling is a lower bound (or resolved), never open-ended.
    assert all(st in ("resolved", "lower_bound") for st in lim["ceiling_status"])
    sigmas = np.asarray(r.config.sigmas_cm2)
    count, error = r.points["count"], r.points["error"]
    v_max = 544.0 + 232.0 + 30.0  # escape speed plus the Earth's speed, with room
    for i, m in enumerate(MASSES):
        ref = csda_ceiling(m, 2.4, 1.0, v_max)
        # Counts at fixed sigma on a grid of 10^0.25. Beyond the
        # continuous-loss cut (its end point: the fastest particle on the
        # shortest path) by a grid step nothing arrives fast enough: the
        # straggling of N scatterings spreads the loss by about 1 / sqrt(3 N)
        # of itself (below 10 % at 10^3 GeV, where N is a few hundred;
        # nothing at 10^16 GeV), far less than the step (78 %).
        assert (count[i][sigmas >= ref * 10**0.25] == 0).all(), m
        # Half a decade below the cut the particles that keep enough speed
        # are a large share of the fast ones: the count is resolved.
        j = np.searchsorted(sigmas, ref / 10**0.5)
        assert count[i][j] > 5 * error[i][j] > 0, (m, count[i][j], error[i][j])
        # The ceiling's lower edge lies in between: near the end point only
        # the few fastest particles on near-vertical paths still give
        # recoils above threshold, fewer than one in the 500 of a point
        # (docs/engine.md).
        lo = lim["ceiling_lo_cm2"][i]
        assert ref / 10**0.5 <= lo * (1 + 1e-9) and lo < ref, (m, ref, lo)
    # For m >> m_N the energy lost per length goes as sigma / m: ceilings
    # proportional to the mass, to the grid's step.
    ratio = lim["ceiling_cm2"][1:] / np.array(MASSES[1:])
    assert ratio.max() / ratio.min() < 10**0.25 * 1.01


def test_scan_file_records_the_transport_of_every_mass(tmp_path):
    h5py = pytest.importorskip("h5py")
    d = {
        "run": {"particles": 200, "seed": 7, "transport": "auto", "Tcut_GeV": 1e-9},
        "particle": {"model": "constant"},
        "earth": {"model": "layered"},
        "scan": {"masses_GeV": [1e3, 1e5], "sigmas_cm2": [1e-33]},
        "experiment": {
            "lab": "Jinping",
            "target": "Xe",
            "threshold_keV": 1.0,
            "exposure_kg_day": 1.0,
            "start": "2026-03-01",
            "sidereal_days": 0.1,
        },
    }
    sc.run_scan(d, threads=2, progress=False, out=str(tmp_path / "s.h5"))
    with h5py.File(tmp_path / "s.h5", "r") as f:
        assert [t.decode() for t in f["grid/transport"][()]] == ["monte-carlo", "straight-line"]
    bad = dict(d, run=dict(d["run"], transport="straightline"))
    with pytest.raises(Exception, match=r"run\.transport"):
        sc.run_scan(bad, threads=1, progress=False)


def test_auto_in_a_shielded_surface_lab_weighs_the_shields_nuclei(tmp_path):
    # Lead (207 u) in the shield moves the straight line of "auto" from
    # 5400 GeV (the layered Earth's nickel) to 19300 GeV: the Monte Carlo at
    # 10^4 GeV, the straight line through every shell (atmosphere, concrete,
    # lead, the layered Earth) at 10^6 GeV, each with its ceiling.
    h5py = pytest.importorskip("h5py")
    d = {
        "run": {"particles": 400, "seed": 3, "transport": "auto", "Tcut_GeV": 1e-9},
        "particle": {"model": "constant"},
        "earth": {"model": "layered"},
        "scan": {"masses_GeV": [1e4, 1e6], "sigmas_cm2": {"min": 1e-34, "max": 1e-28, "points": 7}},
        "experiment": {
            "lab": {"name": "roof", "latitude_deg": 48.1, "longitude_deg": 11.6, "depth_km": 0.0},
            "atmosphere": True,
            "shields": [
                {"material": "lead", "thickness_cm": 10.0},
                {"material": "concrete", "thickness_cm": 30.0},
            ],
            "target": "Xe",
            "threshold_keV": 1.0,
            "exposure_kg_day": 10.0,
            "start": "2026-03-01",
            "sidereal_days": 0.1,
        },
    }
    r = sc.run_scan(d, threads=2, progress=False, out=str(tmp_path / "s.h5"))
    with h5py.File(tmp_path / "s.h5", "r") as f:
        assert [t.decode() for t in f["grid/transport"][()]] == ["monte-carlo", "straight-line"]
    assert np.isfinite(r.limits["ceiling_cm2"]).all()
