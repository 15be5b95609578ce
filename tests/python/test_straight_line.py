"""Straight-line transport of heavy dark matter against the full Monte Carlo
(speed distributions per ring, scatterings, statuses), its recording of
crossings, its reproducibility, and its selection in simulate_ensemble and
in campaigns."""

import numpy as np
import pytest
from scipy import stats

import velunith as vl
from velunith_campaign import ConfigError, analysis, load_config, run_campaign, runner

c = vl.cvar
C_KM_S = 299792.458


def campaign(mass, model, depth_km, sigma, transport, n, seed, earth=None):
    # Tcut at 30 km/s: both transports stop the particle there, which keeps
    # the Monte Carlo of 10^4 GeV at a few hundred scatterings a particle.
    return load_config(
        {
            "run": {
                "particles": n,
                "seed": seed,
                "depths_km": [depth_km],
                "Tcut_GeV": 0.5 * mass * (30.0 / C_KM_S) ** 2,
                "transport": transport,
                "chunk_size": n,
            },
            "particle": {"model": model, "mass_GeV": mass, "sigma_cm2": sigma},
            "earth": dict({"model": "layered"}, **(earth or {})),
            "source": {"kind": "halo", "v_earth_km_s": [0.0, 232.0, 0.0]},
            "tally": {"speed_bins": 16, "speed_max_km_s": 800.0, "rings": 3},
        }
    )


LEAD_COPPER = [
    {"material": "lead", "thickness_cm": 20.0},
    {"material": "copper", "thickness_cm": 5.0},
]
# Added layers (the layered Earth with shells on top): a deep lab in its own
# rock with shields and the atmosphere, and a surface lab under concrete.
DEEP_LAB = {"atmosphere": True, "rock": "standard-rock", "shields": LEAD_COPPER}
SURFACE_LAB = {"atmosphere": True, "shields": [{"material": "concrete", "thickness_cm": 30.0}]}

# (mass GeV, model, depth km, sigma cm^2, Monte Carlo particles, added
# layers): n / n0 at the depth is about 0.9, 0.08 and 0.025 on the layered
# Earth; with layers, per ring, 0.3, 0.015 and 4e-4 in the deep lab and 2.2,
# 0.5 and 0.06 at the surface (95 % and 98 % of the particles stopped).
AGREEMENT = [
    (1e4, "constant", 1.4, 1e-32, 10000, None),
    (1e3, "helm", 3.0, 1e-32, 20000, None),
    (1e4, "helm", 3.0, 1e-31, 12000, None),
    (1e4, "constant", 1.4, 1e-31, 10000, DEEP_LAB),
    (1e3, "helm", 0.0, 3e-29, 20000, SURFACE_LAB),
]


@pytest.mark.parametrize("mass, model, depth, sigma, n_mc, layers", AGREEMENT)
def test_speed_distributions_per_ring_agree_with_the_monte_carlo(
    mass, model, depth, sigma, n_mc, layers
):
    # Independent seeds; chi-square of the weighted speed histograms of every
    # ring (fast tail included: every bin with content) and of the densities
    # of the rings. False-alarm rate 1e-3 per case.
    mc = run_campaign(
        campaign(mass, model, depth, sigma, "monte-carlo", n_mc, 11, layers), progress=False
    )
    sl = run_campaign(
        campaign(mass, model, depth, sigma, "straight-line", 100000, 12, layers), progress=False
    )
    chi2, dof = 0.0, 0
    for ring in range(3):
        a = analysis.speed_histogram(mc, 0, ring=ring)
        b = analysis.speed_histogram(sl, 0, ring=ring)
        var = a.error**2 + b.error**2
        ok = var > 0
        chi2 += float(((a.density - b.density)[ok] ** 2 / var[ok]).sum())
        dof += int(ok.sum())
        (na, ea), (nb, eb) = analysis.attenuation(mc, 0, ring), analysis.attenuation(sl, 0, ring)
        if ea > 0 or eb > 0:
            chi2 += (na - nb) ** 2 / (ea**2 + eb**2)
            dof += 1
        else:
            assert na == nb == 0
    assert dof >= 5
    assert chi2 < stats.chi2.ppf(1 - 1e-3, dof), (chi2, dof)
    if mass < 100 * 58 * 0.9315:
        # Below the "auto" criterion: the Monte Carlo's deflections turn a
        # share (0.5 % at 10^3 GeV) of the grazing particles back out of the
        # Earth, which the straight line cannot do; the distributions at depth
        # agree all the same.
        return
    # The particles stop where the Monte Carlo's do: the share below Tcut
    # (binomial errors, 4.4 sigma: false alarm 1e-5).
    f_mc = mc.tally.status[2] / n_mc
    f_sl = sl.tally.status[2] / 100000
    err = np.sqrt(f_mc * (1 - f_mc) / n_mc + f_sl * (1 - f_sl) / 100000)
    assert abs(f_mc - f_sl) < 4.4 * err + 1e-12


def models(mass, sigma):
    p = vl.SIDM(sigma * c.cm**2, mass)
    earth = vl.PREMEarth()
    earth.setCache(p)
    return p, earth


def test_without_scattering_crossings_are_those_of_the_monte_carlo():
    # Nothing scatters: every particle crosses every depth sphere on its
    # straight chord exactly where the Monte Carlo's one flight does, with
    # the same energy and momentum, and leaves the Earth.
    p, earth = models(1e6, 1e-45)
    src = vl.HaloSource(np.array([0.0, 232.0 * c.km / c.sec, 0.0]))
    # Two spheres 0.4 m apart: each crossing is recorded once.
    depths = [1.0 * c.km, 1.0004 * c.km, 30.0 * c.km, 3000.0 * c.km]
    kw = dict(Tcut=1e-3, depths=depths, threads=2)
    a = vl.simulate_ensemble(p, earth, src, 300, 5, transport="monte-carlo", **kw)
    b = vl.simulate_ensemble(p, earth, src, 300, 5, transport="straight-line", **kw)
    assert (a["status"] == 1).all() and (b["status"] == 1).all()
    assert (b["n_scatter"] == 0).all()
    for key in ("particle", "depth", "T"):
        np.testing.assert_array_equal(a[key], b[key])
    np.testing.assert_allclose(b["r"], a["r"], rtol=0, atol=1e-6)  # km
    np.testing.assert_allclose(b["p3"], a["p3"], rtol=1e-12)
    np.testing.assert_allclose(b["t"], a["t"], rtol=1e-9)
    assert len(a["particle"]) > 1200  # in and out of the shallow spheres


def test_vertical_energy_loss_matches_the_mean_stopping_power():
    # Particles falling vertically into the homogeneous Earth at 10^6 GeV:
    # after 2 km the mean logarithmic energy loss is the column times the
    # mean loss rate sum_i n_i sigma_i <-ln(1 - E_R / T)>_i (uniform recoils,
    # integrated with SciPy), within 4 standard errors.
    from scipy import integrate

    m, sigma = 1e6, 3e-31
    p = vl.SIDM(sigma * c.cm**2, m)
    earth = vl.HomoEarth()
    earth.setCache(p)
    T0 = 0.5 * m * (300.0 / C_KM_S) ** 2
    src = vl.DirectionSource(T0, np.pi / 2, 0.0, radius=1e-3 * c.rEarth)
    r = vl.simulate_ensemble(
        p, earth, src, 4000, 3, Tcut=1e-6 * T0, depths=[2.0 * c.km], transport="straight-line"
    )
    first = np.unique(r["particle"], return_index=True)[1]
    assert len(first) == 4000
    y = np.log(T0 / r["T"][first])
    p.T = T0
    rate = 0.0  # per unit length, natural units
    for i, t in enumerate(earth.getTargets()):
        emax = p.maximumRecoilT(t)
        mean_y = integrate.quad(lambda e: -np.log1p(-e / T0), 0, emax)[0] / emax
        rate += mean_y / earth.calcLambda(p, i)  # n_i sigma_i = 1 / lambda_i
    expected = rate * 2.0 * c.km
    assert 0.1 < expected < 3
    assert abs(y.mean() - expected) < 4 * y.std() / np.sqrt(len(y)) + 1e-3 * expected


def test_bit_identical_for_any_threads_and_split():
    # Many scatterings a particle (gamma blocks and explicit draws alike).
    p, earth = models(1e5, 1e-30)
    src = vl.HaloSource(np.array([0.0, 232.0 * c.km / c.sec, 0.0]))
    kw = dict(Tcut=1e-6, depths=[1.0 * c.km, 5.0 * c.km], transport="straight-line")
    whole = vl.simulate_ensemble(p, earth, src, 400, 9, threads=1, **kw)
    many = vl.simulate_ensemble(p, earth, src, 400, 9, threads=3, **kw)
    head = vl.simulate_ensemble(p, earth, src, 150, 9, threads=2, **kw)
    tail = vl.simulate_ensemble(p, earth, src, 250, 9, first=150, threads=2, **kw)
    assert whole["n_scatter"].mean() > 1000
    for key in ("particle", "depth", "t", "T", "r", "p3", "n_scatter", "status"):
        np.testing.assert_array_equal(whole[key], many[key])
        np.testing.assert_array_equal(whole[key], np.concatenate([head[key], tail[key]]))


def test_selection_and_refusals():
    p, earth = models(1e4, 1e-32)
    src = vl.HaloSource(np.array([0.0, 232.0 * c.km / c.sec, 0.0]))
    auto = vl.simulate_ensemble(p, earth, src, 50, 1, depths=[c.km], transport="auto")
    line = vl.simulate_ensemble(p, earth, src, 50, 1, depths=[c.km], transport="straight-line")
    np.testing.assert_array_equal(auto["T"], line["T"])
    assert vl.resolve_transport("auto", 1e4, earth) == "straight-line"
    light, light_earth = models(1e3, 1e-32)
    assert vl.resolve_transport("auto", 1e3, light_earth) == "monte-carlo"
    with pytest.raises(ValueError, match="unknown transport 'straight'"):
        vl.simulate_ensemble(p, earth, src, 5, 1, depths=[c.km], transport="straight")
    with pytest.raises(ValueError, match="record='depths'"):
        vl.simulate_ensemble(p, earth, src, 5, 1, record="track", transport="straight-line")
    base = campaign(1e4, "constant", 1.4, 1e-32, "monte-carlo", 10, 1).to_dict()
    # The default is left out of the stored configuration (earlier files keep
    # their text); the others are kept, and bad values are named.
    assert "transport" not in base["run"]
    base["run"]["transport"] = "auto"
    cfg = load_config(base)
    assert "transport" in cfg.to_toml() and runner.transport_used(cfg) == "straight-line"
    base["run"]["transport"] = "fast"
    with pytest.raises(ConfigError, match=r"run\.transport: expected one of"):
        load_config(base)


def test_result_file_records_the_transport_used(tmp_path):
    from velunith_campaign import read_result, write_result

    pytest.importorskip("h5py")
    import h5py

    cfg = campaign(1e4, "constant", 1.4, 1e-32, "auto", 200, 1)
    path = tmp_path / "r.h5"
    write_result(str(path), run_campaign(cfg, progress=False))
    with h5py.File(path, "r") as f:
        assert f.attrs["transport"] == "straight-line"
    assert read_result(str(path)).config.run.transport == "auto"


def test_with_tcut_zero_particles_end_at_rest():
    # 1e-28 cm^2 at 10^6 GeV stops every particle within a few km: with
    # Tcut = 0 the energy would underflow and the particle scatter on for
    # ever; the straight line stops it at rest (below Tcut).
    p, earth = models(1e6, 1e-28)
    src = vl.HaloSource(np.array([0.0, 232.0 * c.km / c.sec, 0.0]))
    r = vl.simulate_ensemble(
        p, earth, src, 200, 1, Tcut=0.0, depths=[c.km], transport="straight-line"
    )
    assert (r["status"] == 2).all()
    assert np.isfinite(r["T"]).all() and (r["T"] > 0).all()
