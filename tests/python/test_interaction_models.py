"""Interaction models beyond the library's Helm one (SIModelDM): the Lewin-Smith
form factor, fn/fp, light and massive mediators with screening, their
cross-sections against independent integrals, the recoil sampler against its
analytic distribution, campaigns and rates with them, and bad input."""

import math

import numpy as np
import pytest
from scipy import integrate, stats
from scipy.special import spherical_jn

import velunith as vl
from velunith_campaign import ConfigError, load_config, run_campaign
from velunith_campaign.config import ParticleConfig

C = vl.cvar
HBARC_GEV_FM = 0.1973269804
AMU_GEV = 0.93149410242
ALPHA = 1 / 137.035999084
ME_GEV = 0.51099895e-3
BOHR_FM = 0.529177210903e5  # Bohr radius, 0.529177210903e-10 m


# ---------------------------------------------------------------------------
# Independent references: the physics written from the formulas, in fm and GeV
# ---------------------------------------------------------------------------


def helm_amplitude(x):
    x = np.asarray(x, dtype=float)
    safe = np.where(x > 1e-6, x, 1.0)
    return np.where(x > 1e-6, 3.0 * spherical_jn(1, safe) / safe, 1.0)


def ref_FN2(q2_GeV2, A, form_factor):
    """F_N^2 at q^2 (GeV^2) for mass number A: the library's Helm (R = 1.2
    A^(1/3) fm, s = 1 fm) or Lewin & Smith's parameters."""
    q = np.sqrt(q2_GeV2) / HBARC_GEV_FM  # 1/fm
    if form_factor == "helm":
        s = 1.0
        r = math.sqrt((1.2 * A ** (1 / 3)) ** 2 - 5 * s * s)
    else:
        s = 0.9
        c = 1.23 * A ** (1 / 3) - 0.60
        r = math.sqrt(c * c + 7 / 3 * math.pi**2 * 0.52**2 - 5 * s * s)
    return (helm_amplitude(q * r) * np.exp(-0.5 * (q * s) ** 2)) ** 2


def ref_W(q2, Z, A, form_factor="helm", fn_over_fp=1.0, m_phi_GeV=None):
    """F_N^2 x coupling x F_DM^2 x screening; m_phi_GeV None: contact, 0: light."""
    W = ref_FN2(q2, A, form_factor) * ((Z + (A - Z) * fn_over_fp) / A) ** 2
    if m_phi_GeV is not None:
        qref2 = (ALPHA * ME_GEV) ** 2
        a_fm = 0.8853 * BOHR_FM * Z ** (-1 / 3)
        qa2 = q2 / HBARC_GEV_FM**2 * a_fm**2
        m2 = m_phi_GeV**2
        W = W * ((m2 + qref2) / (m2 + q2)) ** 2 * (qa2 / (1 + qa2)) ** 2
    return W


MODELS = {
    # name: (SIModelDM arguments, reference keywords)
    "lewin-smith": (("lewin-smith", 1.0, "contact", 0.0), dict(form_factor="lewin-smith")),
    "fn/fp": (("helm", -0.7, "contact", 0.0), dict(fn_over_fp=-0.7)),
    "light": (("helm", 1.0, "light", 0.0), dict(m_phi_GeV=0.0)),
    "1 MeV": (
        ("lewin-smith", 0.8, "massive", 1e-3),
        dict(form_factor="lewin-smith", fn_over_fp=0.8, m_phi_GeV=1e-3),
    ),
    "100 MeV": (("helm", 1.0, "massive", 0.1), dict(m_phi_GeV=0.1)),
}
NUCLEI = [("O", 8, 16), ("Fe", 26, 56), ("Xe", 54, 131)]


def model(name, mass_GeV, sigma_cm2=1e-35):
    args, _ = MODELS[name]
    return vl.SIModelDM(sigma_cm2 * C.cm**2, mass_GeV, *args)


def target(sym, Z, A):
    return vl.Target(sym, Z, A, A * AMU_GEV)


def with_speed(p, v_km_s):
    p.setV(np.array([0.0, 0.0, v_km_s * C.km / C.sec]))
    return p


def tr_max(p, t):
    return p.maximumRecoilT(t)


def ref_sigma_eff(p, t):
    mu_N = p.m * t.m / (p.m + t.m)
    mu_u = p.m * AMU_GEV / (p.m + AMU_GEV)
    return p.sigma0 * t.A**2 * (mu_N / mu_u) ** 2


# ---------------------------------------------------------------------------
# Cross-sections
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", list(MODELS))
def test_cross_sections_against_independent_integrals(name):
    # Every model, nucleus and speed: dsigma/dTr at a few recoils against
    # the formulas above, and the total cross-section (from the model's
    # tables of 2000 points) against SciPy's integral of the reference over
    # [0, TrMax] in ln q^2 (the light mediator's weight lies at q ~ 1/a).
    _, ref = MODELS[name]
    for sym, Z, A in NUCLEI:
        t = target(sym, Z, A)
        for mass, v in ((10.0, 300.0), (10.0, 750.0), (1000.0, 500.0)):
            p = model(name, mass)
            p.initCrossSectionCDF(1e-16, 1e-3, t, 2000)
            with_speed(p, v)
            U = 2 * t.m * tr_max(p, t)
            s_eff = ref_sigma_eff(p, t)
            for frac in (1e-6, 0.01, 0.3, 0.99):
                Tr = frac * tr_max(p, t)
                want = s_eff / tr_max(p, t) * ref_W(2 * t.m * Tr, Z, A, **ref)
                assert p.differentialCrossSection(Tr, t) == pytest.approx(want, rel=1e-9)
            assert p.differentialCrossSection(1.01 * tr_max(p, t), t) == 0.0
            lo = math.log(U) - 60
            integral = integrate.quad(
                lambda x: math.exp(x) * float(ref_W(math.exp(x), Z, A, **ref)),
                lo,
                math.log(U),
                limit=400,
                epsabs=0,
                epsrel=1e-11,
            )[0]
            want = s_eff / U * integral
            got = p.totalCrossSection(t)
            assert got == pytest.approx(want, rel=2e-5), (sym, mass, v)


def test_default_choices_are_the_library_helm_model():
    # helm, fn/fp = 1, contact: SIHelmDM's cross-sections and recoils bit for bit.
    sigma = 1e-32 * C.cm**2
    a, b = vl.SIModelDM(sigma, 50.0), vl.SIHelmDM(sigma, 50.0)
    t = target("Fe", 26, 56)
    for p in (a, b):
        p.initCrossSectionCDF(1e-12, 1e-2, t, 200)
        with_speed(p, 600.0)
    assert a.totalCrossSection(t) == b.totalCrossSection(t)
    assert a.differentialCrossSection(1e-7, t) == b.differentialCrossSection(1e-7, t)
    ra, rb = vl.RandomNumber(3), vl.RandomNumber(3)
    assert [a.scatteringSampleTr(t, ra) for _ in range(50)] == [
        b.scatteringSampleTr(t, rb) for _ in range(50)
    ]


def test_couplings_that_decouple_a_nucleus():
    # fn/fp = -1 decouples every nucleus with Z = A - Z (O, Si, Mg, Ca of the
    # Earth): no cross-section there, the coupling factor elsewhere; a
    # campaign on the layered Earth then scatters on the others only.
    p = vl.SIModelDM(1e-32 * C.cm**2, 10.0, "helm", -1.0)
    q = vl.SIModelDM(1e-32 * C.cm**2, 10.0)
    oxygen, iron = target("O", 8, 16), target("Fe", 26, 56)
    for m in (p, q):
        for t in (oxygen, iron):
            m.initCrossSectionCDF(1e-12, 1e-2, t, 200)
        with_speed(m, 500.0)
    assert p.totalCrossSection(oxygen) == 0.0
    assert p.differentialCrossSection(1e-8, oxygen) == 0.0
    assert p.totalCrossSection(iron) == pytest.approx(
        q.totalCrossSection(iron) * ((26 - 30) / 56) ** 2, rel=1e-12
    )
    r = run_campaign(load_config(campaign({"fn_over_fp": -1.0}, 1e-28)), threads=2, progress=False)
    assert r.n_errors == 0 and r.tally.scatterings > 0


def test_screening_length_and_reference_momentum():
    # a_TF = 0.8853 a_0 Z^(-1/3); q_ref = alpha m_e = 3.728 keV.
    assert vl.SIModelDM.referenceMomentum() / C.keV == pytest.approx(3.7289, rel=1e-4)
    a = vl.SIModelDM.screeningLength(8.0) / C.fm
    assert a == pytest.approx(0.8853 * BOHR_FM / 2.0, rel=1e-8)


# ---------------------------------------------------------------------------
# Recoil sampler
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, sym, Z, A, mass, v",
    [
        ("light", "O", 8, 16, 10.0, 400.0),
        ("light", "Xe", 54, 131, 1000.0, 700.0),
        ("1 MeV", "Fe", 26, 56, 5.0, 500.0),
        ("1 MeV", "O", 8, 16, 1.0, 0.5),  # q_max below 1/a: the cubic envelope
        ("100 MeV", "Xe", 54, 131, 1e4, 700.0),  # mostly the tables' sampler
    ],
)
def test_sampled_recoils_follow_the_differential_cross_section(name, sym, Z, A, mass, v):
    # KS test of 20000 recoils against the reference CDF (quadrature of
    # dsigma/dTr); the fraction below a few small recoils is also compared.
    # False-alarm rate 1e-3 per case (p-value threshold), fixed seeds.
    _, ref = MODELS[name]
    t = target(sym, Z, A)
    p = model(name, mass)
    p.initCrossSectionCDF(1e-18, 1.0, t, 2000)
    with_speed(p, v)
    Tmax = tr_max(p, t)
    x = np.linspace(math.log(Tmax) - 45, math.log(Tmax), 4001)
    dens = np.exp(x) * ref_W(2 * t.m * np.exp(x), Z, A, **ref)
    cdf = np.concatenate([[0.0], np.cumsum(0.5 * (dens[1:] + dens[:-1]) * np.diff(x))])
    # The part below the grid's start, where W is constant to 1e-12.
    cdf = cdf + dens[0]
    cdf /= cdf[-1]
    rn = vl.RandomNumber(2026)
    samples = np.array([p.scatteringSampleTr(t, rn) for _ in range(20000)])
    assert np.all((samples >= 0) & (samples <= Tmax))
    ks = stats.kstest(
        np.log(np.maximum(samples, 1e-300)), lambda y: np.interp(y, x, cdf, left=0, right=1)
    )
    assert ks.pvalue > 1e-3, ks


def test_engine_runs_the_model_itself():
    # The ensemble's per-thread copies of a light-mediator model (through
    # SIHelmDM's virtual clone) give the events of a Python loop on the
    # particle streams with the model itself, on the table path of both.
    p = vl.SIModelDM(1e-27 * C.cm**2, 1.0, "helm", 0.5, "light", 0.0)
    earth = vl.HomoEarth()
    for t in earth.getTargets():
        p.initCrossSectionCDF(1e-16, 1e-5, t, 200)
    earth.useCrossSectionTable(p)
    v_earth = np.array([0.0, 232.0 * C.km / C.sec, 0.0])
    depths = [1.4 * C.km, 100 * C.km]
    seed, n = 9, 40
    res = vl.simulate_ensemble(
        p, earth, vl.HaloSource(v_earth), n, seed, Tcut=1e-9, depths=depths, threads=3
    )
    rows = []
    for i in range(n):
        rn = vl.ensemble_random_number(seed, i)
        vl.init_halo(p, 0.0, 0.0, v_earth, rn, 1.1 * C.rEarth)
        vl.inject(p)
        for k, events in enumerate(vl.simulate_cross_depth(p, earth, 1e-9, depths, rn)):
            rows += [(i, k, e.T) for e in events]
    loop = np.array(rows)
    assert res["n_scatter"].sum() > 0
    np.testing.assert_array_equal(loop[:, 0], res["particle"])
    np.testing.assert_array_equal(loop[:, 2], res["T"])


# ---------------------------------------------------------------------------
# Campaigns
# ---------------------------------------------------------------------------


def campaign(particle, sigma_cm2, particles=400):
    return {
        "run": {"particles": particles, "seed": 5, "depths_km": [1.4, 100.0], "Tcut_GeV": 1e-9},
        "particle": dict(model="helm", mass_GeV=1.0, sigma_cm2=sigma_cm2, **particle),
        "earth": {"model": "layered"},
        "source": {"kind": "halo", "v_earth_km_s": [0.0, 232.0, 0.0]},
    }


@pytest.mark.parametrize(
    "particle, sigma_cm2",
    [
        ({"form_factor": "lewin-smith"}, 1e-33),
        # sigma at q_ref: the screened light mediator's cross-section at
        # 1 GeV is about 1e-6 of it.
        ({"mediator": "light", "fn_over_fp": 0.5}, 1e-27),
        ({"mediator": {"mass_MeV": 2.0}}, 1e-33),
    ],
)
def test_campaign_runs_each_model_and_round_trips(particle, sigma_cm2):
    cfg = load_config(campaign(particle, sigma_cm2))
    assert load_config(cfg.to_toml().encode()) == cfg
    r = run_campaign(cfg, threads=2, progress=False)
    assert r.n_errors == 0
    assert r.tally.scatterings > 0


def test_without_scattering_a_light_mediator_leaves_the_free_halo():
    from velunith_campaign import analysis

    r = run_campaign(
        load_config(campaign({"mediator": "light"}, 1e-60, 3000)),
        threads=2,
        progress=False,
    )
    assert r.tally.scatterings == 0
    for k in range(2):
        n, err = analysis.attenuation(r, k)
        assert abs(n - 1) < 4 * err  # false-alarm rate 6e-5 per depth


def test_light_mediator_scatters_more_at_low_speed_than_contact():
    # The same sigma at q_ref: the light mediator's cross-section grows as
    # 1/v^2 relative to contact (q_max^2 ~ v^2), so at 300 km/s it is larger.
    t = target("O", 8, 16)
    pl, pc = model("light", 1.0), vl.SIModelDM(1e-35 * C.cm**2, 1.0)
    for p in (pl, pc):
        p.initCrossSectionCDF(1e-16, 1e-3, t, 400)
    r1 = with_speed(pl, 300.0).totalCrossSection(t) / with_speed(pc, 300.0).totalCrossSection(t)
    r2 = with_speed(pl, 600.0).totalCrossSection(t) / with_speed(pc, 600.0).totalCrossSection(t)
    assert r1 == pytest.approx(4 * r2, rel=0.05)


# ---------------------------------------------------------------------------
# Bad input
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "particle, key",
    [
        ({"form_factor": "woods-saxon"}, "particle.form_factor"),
        ({"mediator": "heavy"}, "particle.mediator"),
        ({"mediator": {"mass_MeV": -1.0}}, "particle.mediator.mass_MeV"),
        ({"mediator": {"mass_MeV": 0.0}}, "particle.mediator.mass_MeV"),
        ({"mediator": {"mass_GeV": 1.0}}, "particle.mediator"),
        ({"fn_over_fp": float("nan")}, "particle.fn_over_fp"),
        ({"fn_over_fp": float("inf")}, "particle.fn_over_fp"),
        ({"fn_over_fp": "1"}, "particle.fn_over_fp"),
    ],
)
def test_bad_interaction_keys_are_named(particle, key):
    with pytest.raises(ConfigError) as e:
        load_config(campaign(particle, 1e-33))
    assert [m for m in e.value.problems if m.startswith(key + ":")], e.value.problems


def test_interaction_keys_need_the_helm_model():
    d = campaign({}, 1e-33)
    d["particle"].update(model="constant", mediator="light")
    with pytest.raises(
        ConfigError, match='particle.mediator: only used with particle.model = "helm"'
    ):
        load_config(d)


@pytest.mark.parametrize(
    "args, word",
    [
        (("gauss",), "form_factor"),
        (("helm", float("nan")), "fn_over_fp"),
        (("helm", 1.0, "yukawa"), "mediator"),
        (("helm", 1.0, "massive", -1.0), "mediator_mass"),
        (("helm", 1.0, "massive", float("inf")), "mediator_mass"),
        (("helm", 1.0, "light", 1.0), "mediator_mass"),
    ],
)
def test_library_refuses_bad_models(args, word):
    with pytest.raises(RuntimeError, match=word):
        vl.SIModelDM(1e-30 * C.cm**2, 1.0, *args)


def test_particle_defaults_leave_stored_configurations_unchanged():
    cfg = load_config(campaign({}, 1e-33))
    assert cfg.particle == ParticleConfig(model="helm", mass_GeV=1.0, sigma_cm2=1e-33)
    for k in ("form_factor", "fn_over_fp", "mediator"):
        assert k not in cfg.to_dict()["particle"]


def test_light_mediator_example_loads():
    import pathlib

    path = pathlib.Path(__file__).resolve().parents[2] / "examples" / "light-mediator.toml"
    cfg = load_config(str(path))
    assert cfg.particle.mediator == "light" and cfg.run.depths_km == (1.4,)
