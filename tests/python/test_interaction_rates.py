"""Rates with the interaction models: free-halo spectra against formulas
integrated by SciPy, and the Lewin-Smith xenon spectrum against wimprates."""

import math

import numpy as np
import pytest
from scipy import integrate
from test_interaction_models import AMU_GEV, ref_W
from test_lab import rings, v_earth_at  # noqa: F401, F811  (rings: the stand-in results)

from velunith_campaign import lab
from velunith_campaign.config import ParticleConfig

# ---------------------------------------------------------------------------
# Rates
# ---------------------------------------------------------------------------

C_KM_S = 299792.458
GEV_KG = 1.78266192e-27  # kg per GeV/c^2
WHEN = "2026-03-01T00:00:00"


@pytest.fixture
def free_halo(rings):  # noqa: F811
    """make(mass_GeV, sigma_cm2, speed_step, **interaction): a stand-in result
    whose every ring holds the free halo, with a real ParticleConfig; and the
    free halo's Earth-frame speed density (per km/s) as a function."""
    v_earth = np.array(v_earth_at(WHEN))
    ve = float(np.linalg.norm(v_earth))
    v0, vesc = 220.0, 544.0

    def f_raw(v):
        # The Maxwellian truncated at vesc in the galactic frame, seen from
        # the Earth: the angular integral in closed form.
        top = min(v + ve, vesc)
        if v <= 0 or abs(v - ve) >= vesc:
            return 0.0
        return v / ve * (math.exp(-((v - ve) ** 2) / v0**2) - math.exp(-(top**2) / v0**2))

    kink = [vesc - ve]
    norm = integrate.quad(f_raw, 0, vesc + ve, points=kink, limit=400, epsrel=1e-12)[0]

    def eta(vmin):  # s/km
        if vmin >= vesc + ve:
            return 0.0
        pts = [p for p in kink if p > vmin]
        return (
            integrate.quad(
                lambda v: f_raw(v) / v,
                vmin,
                vesc + ve,
                points=pts or None,
                limit=400,
                epsrel=1e-12,
            )[0]
            / norm
        )

    def make(mass_GeV, sigma_cm2, speed_step=1.0, **interaction):
        result = rings(model="helm", mass_GeV=mass_GeV, sigma_cm2=sigma_cm2, speed_step=speed_step)
        result.config.particle = ParticleConfig(
            model="helm", mass_GeV=mass_GeV, sigma_cm2=sigma_cm2, **interaction
        )
        return result

    return make, eta, vesc + ve


def ref_spectrum(eta, E_keV, mass_GeV, sigma_cm2, Z, A_mean, rho=0.3, **ref):
    """dR/dE_R in events / kg / day / keV, from the formulas: rho sigma_n A^2
    W(E) / (2 m mu_n^2) times c^2 eta(v_min), nucleus of mass A_mean u."""
    mN = A_mean * AMU_GEV
    mu_N = mass_GeV * mN / (mass_GeV + mN)
    mu_n = mass_GeV * AMU_GEV / (mass_GeV + AMU_GEV)
    E = E_keV * 1e-6
    vmin = math.sqrt(mN * E / 2) / mu_N * C_KM_S
    W = float(ref_W(2 * mN * E, Z, A_mean, **ref))
    per_gev2_s = rho * sigma_cm2 * A_mean**2 * W / (2 * mass_GeV * mu_n**2) * C_KM_S**2 * eta(vmin)
    per_gev2_s *= 1e5  # km -> cm: (GeV/cm^3) cm^2 (km/s) / GeV^3 = 1/(GeV^2 s)
    return per_gev2_s / GEV_KG * 1e-6 * 86400.0


@pytest.mark.parametrize(
    "interaction, ref, sym, mass",
    [
        ({"form_factor": "lewin-smith"}, dict(form_factor="lewin-smith"), "Xe", 100.0),
        ({"mediator": "light"}, dict(m_phi_GeV=0.0), "Xe", 100.0),
        (
            {"mediator": "light", "form_factor": "lewin-smith"},
            dict(m_phi_GeV=0.0, form_factor="lewin-smith"),
            "Ge",
            10.0,
        ),
        ({"fn_over_fp": -0.7}, dict(fn_over_fp=-0.7), "Xe", 50.0),
        ({"mediator": 30.0, "fn_over_fp": 0.9}, dict(m_phi_GeV=0.03, fn_over_fp=0.9), "Ar", 100.0),
    ],
)
def test_free_halo_spectra_against_quadrature(free_halo, interaction, ref, sym, mass):
    # The rates' spectrum and rate above threshold on the free halo (1 km/s
    # bins: the bins' error in eta is ~1e-5) against the formulas integrated
    # by SciPy, to 1e-4.
    make, eta, v_top = free_halo
    nuc = lab.get_target(sym)
    result = make(mass, 1e-45, **interaction)
    E = np.array([0.5, 3.0, 12.0, 30.0])
    ours = lab.recoil_spectrum(result, "Gran Sasso", WHEN, sym, E)
    want = [ref_spectrum(eta, e, mass, 1e-45, nuc.Z, nuc.mass_u, **ref) for e in E]
    np.testing.assert_allclose(ours, want, rtol=1e-4)
    mN = nuc.mass_GeV
    top = 2 * (mass * mN / (mass + mN)) ** 2 * (v_top / C_KM_S) ** 2 / mN  # GeV
    total = integrate.quad(
        lambda e: ref_spectrum(eta, e, mass, 1e-45, nuc.Z, nuc.mass_u, **ref),
        2.0,
        top * 1e6,
        limit=100,
        epsrel=1e-6,
    )[0]
    assert lab.rate_above(result, "Gran Sasso", WHEN, sym, 2.0) == pytest.approx(total, rel=1e-4)


def test_lewin_smith_xenon_spectrum_matches_wimprates(rings):  # noqa: F811
    # wimprates uses the Lewin-Smith form factor and xenon's atomic weight
    # (131.293, as the rates' table). Its speed distribution integrates to
    # k^2 (see test_lab), which is divided out. 1e-3: quad's tolerance and
    # the 5 km/s bins.
    wr = pytest.importorskip("wimprates")
    nu = pytest.importorskip("numericalunits")
    kms = nu.km / nu.s
    ve = wr.v_earth(None, v_0=220.0 * kms) / kms
    v_dir = np.array(v_earth_at(WHEN))
    result = rings(
        model="helm", mass_GeV=100.0, sigma_cm2=1e-45, v_earth=v_dir / np.linalg.norm(v_dir) * ve
    )
    result.config.particle = ParticleConfig(
        model="helm", mass_GeV=100.0, sigma_cm2=1e-45, form_factor="lewin-smith"
    )
    halo = wr.StandardHaloModel(
        v_0=220.0 * kms, v_esc=544.0 * kms, rho_dm=0.3 * nu.GeV / nu.c0**2 / nu.cm**3
    )
    norm = integrate.quad(
        lambda v: halo.velocity_dist(v * kms, None) * kms,
        0.0,
        544.0 + ve,
        points=[544.0 - ve],
        limit=200,
    )[0]
    per = 1.0 / (nu.kg * nu.day * nu.keV)
    E = np.array([0.5, 5.0, 20.0, 50.0, 80.0])
    want = [
        wr.rate_elastic(e * nu.keV, 100.0 * nu.GeV / nu.c0**2, 1e-45 * nu.cm**2, halo_model=halo)
        / per
        / norm
        for e in E
    ]
    ours = lab.recoil_spectrum(result, "Gran Sasso", WHEN, "Xe", E)
    np.testing.assert_allclose(ours, want, rtol=1e-3)


def test_scan_counts_follow_the_couplings():
    # Without the Earth the count scales with the coupling factor of every
    # nucleus: for xenon (Z + (A - Z) fn/fp)^2 / A^2 at its atomic weight,
    # zero for the coupling that cancels on xenon.
    from test_scan import base

    from velunith_campaign import scan as sc

    def free(**particle):
        return sc.free_count_per_cm2(sc.load_scan_config(base(particle=particle)), 0)

    one = free(model="helm")
    Z, A = 54, lab.TARGETS["Xe"].mass_u
    assert free(model="helm", fn_over_fp=2.0) == pytest.approx(
        one * ((Z + 2 * (A - Z)) / A) ** 2, rel=1e-12
    )
    assert free(model="helm", fn_over_fp=-Z / (A - Z)) == pytest.approx(0.0, abs=1e-12 * one)
