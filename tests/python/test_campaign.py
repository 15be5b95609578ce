"""Campaigns: configuration checks, the command line, the HDF5 file, the Dask
backend and the flux-to-density weights of the analysis."""

import copy
import io
import os
import re
import subprocess
import sys

import numpy as np
import pytest
from scipy import integrate, stats

import velunith
from velunith_campaign import (
    ConfigError,
    analysis,
    cli,
    load_config,
    read_result,
    run_campaign,
    write_result,
)
from velunith_campaign.config import C_KM_S, R_EARTH_KM, V0_KM_S, VESC_KM_S
from velunith_campaign.runner import build_models

C = velunith.cvar
KM_S = C.km / C.sec

TINY = {
    "run": {
        "particles": 300,
        "seed": 11,
        "depths_km": [1.4, 300.0],
        "Tcut_GeV": 1e-12,
        "chunk_size": 70,
        "events": "all",
    },
    "particle": {"model": "constant", "mass_GeV": 0.5, "sigma_cm2": 1e-34},
    "earth": {"model": "homogeneous"},
    "source": {"kind": "halo", "v_earth_km_s": [0.0, 232.0, 0.0]},
}


def tiny(**sections):
    d = copy.deepcopy(TINY)
    for name, changes in sections.items():
        d[name].update(changes)
    return d


def write_toml(path, d):
    path.write_text(load_config(d).to_toml())
    return str(path)


def test_library_constants_match_the_campaign_constants():
    assert C.rEarth / C.km == pytest.approx(R_EARTH_KM, rel=1e-12)
    assert 1 / KM_S == pytest.approx(C_KM_S, rel=1e-12)
    assert C.vesc / KM_S == pytest.approx(VESC_KM_S, rel=1e-12)
    assert C.v0 / KM_S == pytest.approx(V0_KM_S, rel=1e-12)


# ---------------------------------------------------------------------------
# Configuration
# ---------------------------------------------------------------------------


def _drop(section, key):
    d = copy.deepcopy(TINY)
    del d[section][key]
    return d


BAD_CONFIGS = [
    (_drop("run", "seed"), "run.seed: missing key"),
    ({k: v for k, v in TINY.items() if k != "earth"}, "[earth]: missing table"),
    (tiny(run={"particle": 5}), "run.particle: unknown key (expected one of particles,"),
    (dict(TINY, extra={}), "extra: unknown table"),
    (tiny(run={"particles": 0}), "run.particles: expected an integer >= 1, got 0"),
    (tiny(run={"particles": 2.5}), "run.particles: expected an integer >= 1, got 2.5"),
    (tiny(run={"particles": True}), "run.particles: expected an integer >= 1, got a boolean"),
    (tiny(run={"seed": -1}), "run.seed: expected an integer from 0 to 2**64 - 1, got -1"),
    (tiny(run={"seed": 2**64}), "run.seed: expected an integer from 0 to 2**64 - 1"),
    (tiny(run={"depths_km": []}), "run.depths_km: expected a non-empty list of depths in km"),
    (tiny(run={"depths_km": 1.0}), "run.depths_km: expected a non-empty list"),
    (
        tiny(run={"depths_km": [1.0, 6371.0]}),
        "run.depths_km[1]: expected a finite number in km, > 0 and < 6371, got 6371.0",
    ),
    (tiny(run={"depths_km": [1.0, "2"]}), "run.depths_km[1]: expected a number in km"),
    (tiny(run={"Tcut_GeV": -1.0}), "run.Tcut_GeV: expected a finite number >= 0, got -1.0"),
    (
        tiny(particle={"model": "sidm"}),
        'particle.model: expected one of "constant", "helm", got \'sidm\'',
    ),
    (tiny(particle={"mass_GeV": "1"}), "particle.mass_GeV: expected a number in GeV, from"),
    (
        tiny(particle={"sigma_cm2": float("nan")}),
        "particle.sigma_cm2: expected a finite number > 0",
    ),
    (
        tiny(particle={"table_points": 100}),
        'particle.table_points: only used with particle.model = "helm"',
    ),
    (
        tiny(particle={"model": "helm", "recoil_min_GeV": 1e-3, "recoil_max_GeV": 1e-4}),
        "particle.recoil_min_GeV: expected a number below particle.recoil_max_GeV",
    ),
    (
        tiny(particle={"model": "helm"}, earth={"energy_dependent": False}),
        'earth.energy_dependent: expected true with particle.model = "helm"',
    ),
    (tiny(earth={"energy_dependent": 1}), "earth.energy_dependent: expected true or false, got 1"),
    (tiny(earth={"model": "prem"}), 'earth.model: expected one of "homogeneous", "layered"'),
    (
        tiny(source={"kind": "beam"}),
        'source.kind: expected one of "halo", "direction", "isotropic"',
    ),
    (_drop("source", "v_earth_km_s"), "source.v_earth_km_s: missing key"),
    (
        tiny(source={"v_earth_km_s": [0.0, 232.0]}),
        "source.v_earth_km_s: expected a list of 3 numbers (km/s), got a list",
    ),
    (
        tiny(source={"T_GeV": 1.0}),
        'source.T_GeV: not used by source.kind = "halo" (it belongs to "direction")',
    ),
    (tiny(source={"vesc_km_s": 0.0}), "source.vesc_km_s: expected a finite number > 0"),
    (
        tiny(source={"vmin_km_s": 300.0, "vmax_km_s": 200.0}),
        "source.vmax_km_s: expected a speed above vmin_km_s (300)",
    ),
    (tiny(source={"vmin_km_s": 900.0}), "source.vmin_km_s: expected a speed below |v_earth|"),
    (tiny(source={"distance_rEarth": 1.0}), "source.distance_rEarth: expected a finite number > 1"),
    (
        tiny(source={"disk_radius_rEarth": 0.5}),
        "source.disk_radius_rEarth: expected a finite number >= 1",
    ),
    (
        tiny(source={"sampling": "quick"}),
        'source.sampling: expected one of "driver", "fast", got \'quick\'',
    ),
    (
        {
            "run": TINY["run"],
            "particle": TINY["particle"],
            "earth": TINY["earth"],
            "source": {"kind": "direction", "T_GeV": 1e-6},
        },
        "source.b_deg: missing key",
    ),
    (
        {
            "run": TINY["run"],
            "particle": TINY["particle"],
            "earth": TINY["earth"],
            "source": {"kind": "direction", "T_GeV": -1.0, "b_deg": 100.0, "l_deg": 0.0},
        },
        "source.T_GeV: expected a finite number > 0, got -1.0",
    ),
]


@pytest.mark.parametrize("data, message", BAD_CONFIGS)
def test_bad_configurations_are_named_with_what_is_expected(data, message):
    with pytest.raises(ConfigError) as info:
        load_config(data)
    assert message in str(info.value)
    assert "\n" not in str(info.value)


def test_every_problem_is_reported_at_once():
    d = tiny(run={"particles": -1, "colour": "red"}, particle={"sigma_cm2": 0.0})
    del d["source"]["v_earth_km_s"]
    with pytest.raises(ConfigError) as info:
        load_config(d)
    assert len(info.value.problems) == 4, info.value.problems


def test_configuration_round_trips_through_toml_and_json(tmp_path):
    helm = {
        "run": dict(TINY["run"]),
        "particle": {
            "model": "helm",
            "mass_GeV": 10.0,
            "sigma_cm2": 1e-37,
            "recoil_max_GeV": 1e-4,
            "table_points": 50,
        },
        "earth": {"model": "layered"},
        "source": {"kind": "direction", "T_GeV": 1e-6, "b_deg": -30.0, "l_deg": 45.0},
    }
    for d in (TINY, helm):
        cfg = load_config(d)
        path = tmp_path / "c.toml"
        path.write_text(cfg.to_toml())
        assert load_config(str(path)) == cfg
        assert load_config(cfg.to_dict()) == cfg
    assert load_config(helm).earth.energy_dependent is True  # Helm default


def test_earth_model_defaults_to_delta_tracking_and_is_stored():
    # A campaign that names no Earth model runs PREMEarthDelta, and its
    # stored configuration names it, so a rerun of a result file does not
    # depend on the default of the version that reruns it.
    d = tiny()
    d["earth"] = {}
    cfg = load_config(d)
    assert cfg.earth.model == "layered-delta"
    assert cfg.to_dict()["earth"]["model"] == "layered-delta"
    _, earth = build_models(cfg)
    assert type(earth).__name__ == "PREMEarthDelta"


def test_not_toml_is_a_config_error(tmp_path):
    path = tmp_path / "bad.toml"
    path.write_text("[run\nparticles = 3\n")
    with pytest.raises(ConfigError, match="not valid TOML"):
        load_config(str(path))


def test_example_campaign_is_valid():
    here = os.path.dirname(os.path.abspath(__file__))
    cfg = load_config(os.path.join(here, "..", "..", "examples", "campaign.toml"))
    assert cfg.source.kind == "halo" and cfg.run.particles > 0


# ---------------------------------------------------------------------------
# Running, merging, files
# ---------------------------------------------------------------------------


@pytest.fixture(scope="module")
def tiny_result():
    return run_campaign(TINY, threads=2, progress=False)


def test_chunks_side_by_side_share_the_models_and_change_nothing():
    # Four threads and 16 chunks: the chunks run side by side, one engine
    # thread each, on one Helm model and one layered Earth with its table.
    d = tiny(
        run={"particles": 400, "chunk_size": 25, "events": "none"},
        particle={"model": "helm", "mass_GeV": 10.0, "sigma_cm2": 1e-33},
        earth={"model": "layered-delta"},
    )
    side = run_campaign(d, threads=4, progress=False)
    d["run"]["chunk_size"] = 400
    assert side.same_data(run_campaign(d, threads=1, progress=False))


def test_result_does_not_depend_on_chunks_or_threads(tiny_result):
    other = run_campaign(tiny(run={"chunk_size": 300}), threads=1, progress=False)
    assert other.same_data(tiny_result)
    assert len(tiny_result.events["t"]) > 0
    assert tiny_result.particles["status"].shape == (300,)
    # Every particle that reached a depth has its initial speed.
    assert np.isfinite(
        tiny_result.particles["v_initial_km_s"][tiny_result.events["particle"]]
    ).all()


def test_initial_speed_is_the_unscattered_speed():
    # A particle that crosses 1.4 km before any scattering has its initial
    # speed there: with a negligible cross-section, every first crossing.
    r = run_campaign(tiny(particle={"sigma_cm2": 1e-50}), threads=2, progress=False)
    ev = r.events
    first = np.r_[True, ev["particle"][1:] != ev["particle"][:-1]] & (ev["depth"] == 0)
    speeds = analysis.event_speeds_km_s(r)[first]
    # Below 1e-4 c the particle keeps T = m u^2 / 2 with p3 = m v, so |p3| /
    # (T + m) is u / (1 + u^2 / 2): a relative difference of at most 5e-9.
    np.testing.assert_allclose(
        speeds, r.particles["v_initial_km_s"][ev["particle"][first]], rtol=1e-8
    )


def test_hdf5_round_trip_is_complete_and_self_describing(tiny_result, tmp_path):
    import h5py

    out = tmp_path / "r.h5"
    write_result(out, tiny_result)
    assert os.listdir(tmp_path) == ["r.h5"]  # the temporary file was renamed
    back = read_result(out)
    assert back.same_data(tiny_result)
    assert back.config == tiny_result.config
    assert back.versions == tiny_result.versions
    with h5py.File(out, "r") as f:
        assert f.attrs["format"] == "velunith-campaign"
        assert int(f.attrs["seed"]) == 11
        assert f.attrs["velunith_campaign_version"] == velunith_campaign_version()
        assert load_config(f.attrs["config_toml"].encode()) == tiny_result.config
        assert f["events/r"].shape == (len(tiny_result.events["t"]), 3)
        assert f["events/t"].attrs["units"] == "s"
        assert f["particles/v_initial_km_s"].attrs["units"] == "km/s"
    # A disk wider than the Earth: some particles miss (an outcome, not a
    # failure: no message); a bound of 2 scatterings stops others, with
    # their messages.
    missing = run_campaign(
        tiny(source={"disk_radius_rEarth": 1.3}, run={"max_scatterings": 8}),
        threads=2,
        progress=False,
    )
    counts = missing.status_counts()
    assert counts["missed_earth"] > 0 and counts["max_scatterings"] > 0
    assert len(missing.error_message) == len(missing.error_particle) == missing.n_errors
    assert missing.n_errors == counts["max_scatterings"]
    write_result(out, missing)  # replaces the file
    back = read_result(out)
    assert back.same_data(missing)
    stopped = "stopped after max_scatterings = 8 scatterings"
    assert back.error_message[0] == missing.error_message[0] == stopped


def velunith_campaign_version():
    import velunith_campaign

    return velunith_campaign.__version__


def test_failed_write_leaves_no_file(tiny_result, tmp_path):
    broken = copy.copy(tiny_result)
    broken.events = dict(tiny_result.events, r=object())  # cannot be stored
    with pytest.raises(Exception):
        write_result(tmp_path / "r.h5", broken)
    assert os.listdir(tmp_path) == []


def test_reading_a_file_that_is_not_a_campaign(tmp_path):
    import h5py

    with h5py.File(tmp_path / "other.h5", "w") as f:
        f["x"] = 1
    with pytest.raises(ValueError, match="not a velunith campaign file"):
        read_result(tmp_path / "other.h5")


def test_helm_model_on_the_layered_earth_runs():
    d = {
        "run": {"particles": 40, "seed": 3, "depths_km": [1.4], "Tcut_GeV": 1e-9},
        "particle": {"model": "helm", "mass_GeV": 10.0, "sigma_cm2": 1e-35, "table_points": 60},
        "earth": {"model": "layered"},
        "source": {"kind": "halo", "v_earth_km_s": [0.0, 232.0, 0.0]},
    }
    r = run_campaign(d, threads=2, progress=False)
    assert r.status_counts()["library_error"] == 0
    assert r.tally.scatterings > 0


# ---------------------------------------------------------------------------
# Command line
# ---------------------------------------------------------------------------


def run_cli(*argv):
    out, err = io.StringIO(), io.StringIO()
    code = cli.main(list(argv), stdout=out, stderr=err)
    return code, out.getvalue(), err.getvalue()


def test_cli_run_and_plot_a_tiny_campaign(tmp_path, tiny_result):
    config = write_toml(tmp_path / "tiny.toml", TINY)
    h5 = str(tmp_path / "sub" / "tiny.h5")
    code, out, err = run_cli("run", config, "--out", h5, "--workers", "2", "--particles", "300")
    assert code == 0, err
    assert out.startswith("wrote %s: 300 particles, seed 11" % h5)
    assert "depth 1.4 km: attenuation n/n0 = " in out
    assert "300/300 particles (100%)" in err  # the progress bar's last line
    assert read_result(h5).same_data(tiny_result)
    png = str(tmp_path / "tiny.png")
    code, out, err = run_cli("plot", h5, "--out", png)
    assert code == 0, err
    with open(png, "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"
    # A result file reproduces itself.
    again = str(tmp_path / "again.h5")
    code, _, err = run_cli("run", h5, "--out", again, "--quiet")
    assert code == 0 and err == ""
    assert read_result(again).same_data(tiny_result)


@pytest.mark.parametrize(
    "argv, code, message",
    [
        (
            ["run", "{bad}"],
            1,
            "velunith: error: invalid configuration: run.particles: expected "
            "an integer >= 1, got 0",
        ),
        (["run", "{missing}"], 1, "velunith: error: {missing}: No such file or directory"),
        (["plot", "{missing}"], 1, "velunith: error: {missing}: No such file or directory"),
        (["plot", "{bad}"], 1, "velunith: error: {bad}: not a readable HDF5 file ("),
        (
            ["run", "{good}", "--particles", "0"],
            2,
            "argument --particles: expected an integer >= 1",
        ),
        (["frobnicate"], 2, "invalid choice: 'frobnicate'"),
        ([], 2, "the following arguments are required: COMMAND"),
    ],
)
def test_cli_errors_end_with_one_line_and_a_status(tmp_path, argv, code, message):
    names = {
        "bad": write_toml_unchecked(tmp_path / "bad.toml", "particles = 0"),
        "good": write_toml(tmp_path / "good.toml", TINY),
        "missing": str(tmp_path / "missing.toml"),
    }
    argv = [a.format(**names) for a in argv]
    got, out, err = run_cli(*argv)
    assert got == code
    assert message.format(**names) in err
    if code == 1:
        assert err.count("\n") == 1 and "Traceback" not in err


def write_toml_unchecked(path, run_line):
    cfg = load_config(TINY).to_toml().replace("particles = 300", run_line)
    path.write_text(cfg)
    return str(path)


def test_cli_as_a_program_help_and_debug(tmp_path):
    env = dict(os.environ)
    py = [sys.executable, "-m", "velunith_campaign"]
    for argv in (["--help"], ["run", "--help"], ["plot", "--help"]):
        p = subprocess.run(py + argv, capture_output=True, text=True, env=env)
        assert p.returncode == 0
        assert "usage: velunith" in p.stdout
    p = subprocess.run(py + ["--help"], capture_output=True, text=True, env=env)
    assert "velunith run CONFIG" in p.stdout and "velunith plot FILE" in p.stdout
    p = subprocess.run(py + ["run", "--help"], capture_output=True, text=True, env=env)
    for word in ("--particles", "--workers", "--out", "--scheduler", "depths_km", "Ctrl-C"):
        assert word in p.stdout
    bad = write_toml_unchecked(tmp_path / "bad.toml", "particles = 0")
    p = subprocess.run(py + ["run", bad], capture_output=True, text=True, env=env)
    assert p.returncode == 1 and p.stderr.count("\n") == 1
    p = subprocess.run(py + ["run", bad, "--debug"], capture_output=True, text=True, env=env)
    assert p.returncode == 1 and "Traceback" in p.stderr and "ConfigError" in p.stderr


# ---------------------------------------------------------------------------
# Dask
# ---------------------------------------------------------------------------


def test_a_dask_worker_builds_the_models_once_per_configuration(tiny_result, monkeypatch):
    distributed = pytest.importorskip(
        "dask.distributed", reason="dask[distributed] is not installed"
    )
    from velunith_campaign import runner

    cache = runner.ModelCache()
    monkeypatch.setattr(runner, "WORKER_MODELS", cache)
    with (
        distributed.LocalCluster(
            n_workers=1, threads_per_worker=1, processes=False, dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        first = run_campaign(TINY, client=client, progress=False)  # 5 chunks
        assert cache.builds == 1
        again = run_campaign(TINY, client=client, progress=False)
        assert cache.builds == 1
        other = run_campaign(tiny(run={"seed": 12}), client=client, progress=False)
        assert cache.builds == 2
    assert first.same_data(tiny_result) and again.same_data(tiny_result)
    assert not other.same_data(tiny_result)


def test_dask_local_cluster_gives_the_local_result(tiny_result, tmp_path):
    distributed = pytest.importorskip(
        "dask.distributed", reason="dask[distributed] is not installed"
    )
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        r = run_campaign(TINY, client=client, progress=False)
        assert r.backend == "dask"
        assert r.same_data(tiny_result)
        assert r.config == tiny_result.config
        assert len(client.scheduler_info()["workers"]) == 2
        # The command line with the scheduler's address.
        config = write_toml(tmp_path / "tiny.toml", TINY)
        h5 = str(tmp_path / "dask.h5")
        code, out, err = run_cli(
            "run", config, "--out", h5, "--scheduler", cluster.scheduler_address
        )
        assert code == 0, err
        assert "dask)" in out.splitlines()[0]
        assert read_result(h5).same_data(tiny_result)


# ---------------------------------------------------------------------------
# Analysis
# ---------------------------------------------------------------------------


def halo_speed_density_by_quadrature(v, ve, vesc, v0):
    """Earth-frame speed density of the truncated Maxwellian by direct
    quadrature over the angle (unnormalised)."""

    def f(c):
        u2 = v * v + ve * ve + 2 * v * ve * c
        return np.exp(-u2 / v0**2) if u2 < vesc**2 else 0.0

    edge = np.clip((vesc**2 - v * v - ve * ve) / (2 * v * ve), -1, 1)
    return 2 * np.pi * v * v * integrate.quad(f, -1, 1, points=[edge])[0]


@pytest.mark.parametrize(
    "ve, vmin, vmax", [(232.0, 0.0, None), (30.0, 100.0, 500.0), (600.0, 0.0, None)]
)
def test_free_halo_speed_density_against_quadrature(ve, vmin, vmax):
    vesc, v0 = 544.0, 220.0
    hi = ve + vesc if vmax is None else vmax
    norm = integrate.quad(
        lambda v: halo_speed_density_by_quadrature(v, ve, vesc, v0),
        vmin,
        hi,
        points=[abs(vesc - ve)],
        limit=200,
    )[0]
    v = np.linspace(vmin + 1.0, hi - 1.0, 13)
    got = analysis.free_halo_speed_pdf(v, [ve, 0.0, 0.0], vesc, v0, vmin, vmax)
    want = [halo_speed_density_by_quadrature(x, ve, vesc, v0) / norm for x in v]
    np.testing.assert_allclose(got, want, rtol=1e-9)
    edges = np.linspace(vmin, hi, 9)
    assert np.sum(
        analysis.free_halo_histogram(edges, [ve, 0, 0], vesc, v0, vmin, vmax) * np.diff(edges)
    ) == pytest.approx(1.0, rel=1e-10)


def test_weight_of_one_crossing_is_initial_speed_over_normal_speed(tiny_result):
    r = copy.copy(tiny_result)
    m = r.config.particle.mass_GeV
    p = 2e-4 * m  # non-relativistic momentum, GeV
    T = np.sqrt(p * p + m * m) - m
    speed = p / (T + m) * C_KM_S
    # Crossing at 30 degrees from the normal of the 1.4 km sphere.
    rr = np.array([[0.0, 0.0, R_EARTH_KM - 1.4]])
    p3 = p * np.array([[np.sin(np.pi / 6), 0.0, -np.cos(np.pi / 6)]])
    r.events = {
        "particle": np.array([4]),
        "depth": np.array([0], np.int32),
        "t": np.zeros(1),
        "T": np.array([T]),
        "r": rr,
        "p3": p3,
    }
    v_init = np.full(r.n_particles, np.nan)
    v_init[4] = 500.0
    r.particles = dict(r.particles, v_initial_km_s=v_init)
    part, v, w, unknown = analysis.crossing_weights(r, 0)
    assert list(part) == [4] and unknown == 0
    assert v[0] == pytest.approx(speed, rel=1e-12)
    assert w[0] == pytest.approx(500.0 / (speed * np.cos(np.pi / 6)), rel=1e-12)


@pytest.fixture(scope="module", params=["driver", "fast"])
def unscattered(request):
    # sigma so small that no particle scatters: free streaming through the Earth.
    # The disk is wider than the Earth: the density estimate counts the
    # particles that miss, too. Both samplings of the initial conditions.
    d = tiny(
        run={
            "particles": 100000,
            "seed": 20261218,
            "depths_km": [1.4, 2000.0],
            "chunk_size": 50000,
            "events": 20000,
        },
        particle={"sigma_cm2": 1e-50},
        source={"disk_radius_rEarth": 1.05, "sampling": request.param},
    )
    d["tally"] = {"speed_bins": 16, "speed_max_km_s": 776.0}
    return run_campaign(d, threads=0, progress=False)


def test_without_scattering_the_density_at_depth_is_the_free_halo(unscattered):
    r = unscattered
    assert r.particles["n_scatter"].sum() == 0
    for k in range(2):
        a, e = analysis.attenuation(r, k)
        # Two-sided normal test at false-alarm rate 1e-4: |z| < 3.89.
        assert abs(a - 1.0) < 3.89 * e, (k, a, e)
        assert e < 0.03
        h = analysis.speed_histogram(r, k)  # the tally's 16 bins
        ref = analysis.free_halo_for(r, h.edges)
        ok = h.error > 0
        chi2 = np.sum(((h.density - ref)[ok] / h.error[ok]) ** 2)
        # Chi-square on the filled bins at false-alarm rate 1e-4.
        assert chi2 < stats.chi2.isf(1e-4, ok.sum()), (k, chi2)
        assert ok.sum() >= 14


def test_density_weights_matter_for_the_attenuation(unscattered):
    # Without the 1 / |v . n| factor the density of crossings is off by the
    # mean of |cos| over crossings (1/2 for straight lines through a sphere).
    r = unscattered
    part, v, w, _ = analysis.crossing_weights(r, 0)
    unweighted = analysis.density_factor(r, 0) * len(w)
    assert unweighted == pytest.approx(0.5, abs=0.02)


def test_ctrl_c_stops_a_run_and_leaves_no_file(tmp_path):
    import signal

    config = write_toml(
        tmp_path / "long.toml",
        tiny(run={"particles": 5_000_000, "chunk_size": 20000}, particle={"sigma_cm2": 1e-32}),
    )
    out = tmp_path / "out"
    # The child gets Ctrl-C's default action even if these tests were started
    # with SIGINT ignored (a shell's background job): Python then installs
    # its KeyboardInterrupt handler.
    p = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "velunith_campaign",
            "run",
            config,
            "--workers",
            "2",
            "--out",
            str(out / "long.h5"),
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        first = p.stderr.readline()  # the first progress line: the run is under way
        assert "particles" in first, first
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=60)
    finally:
        if p.poll() is None:  # no stray run left behind by a failure
            p.kill()
            p.wait()
    assert p.returncode == 130
    assert "velunith: interrupted; no result written" in err
    # No result file; the work file keeps the complete chunks for --resume.
    assert "long.h5" not in os.listdir(out)


# ---------------------------------------------------------------------------
# Tallies, resume
# ---------------------------------------------------------------------------


def test_tallies_equal_the_estimators_of_the_raw_events(tiny_result):
    raw = copy.copy(tiny_result)
    raw.tally = None  # the analysis then works from the events
    for k in range(2):
        a, e = analysis.attenuation(tiny_result, k)
        b, f = analysis.attenuation(raw, k)
        assert a == pytest.approx(b, rel=1e-12) and e == pytest.approx(f, rel=1e-9)
        h = analysis.speed_histogram(tiny_result, k)
        g = analysis.speed_histogram(raw, k, bins=h.edges)
        np.testing.assert_allclose(h.density, g.density, rtol=1e-12, atol=1e-300)
        np.testing.assert_allclose(h.error, g.error, rtol=1e-9, atol=1e-300)
    counts = np.bincount(tiny_result.particles["status"], minlength=len(velunith.ENSEMBLE_STATUS))
    assert tiny_result.status_counts() == dict(zip(velunith.ENSEMBLE_STATUS, counts.tolist()))
    assert tiny_result.tally.scatterings == tiny_result.particles["n_scatter"].sum()


def test_tally_as_weighted_hist_keeps_every_weight(tiny_result):
    h = analysis.histogram(tiny_result, 0, "speed")
    a, e = analysis.attenuation(tiny_result, 0)
    # Under- and overflow included, the bins add up to n / n0.
    assert h.sum(flow=True).value == pytest.approx(a, rel=1e-12)
    assert h.axes[0].edges[0] == 0.0
    assert analysis.histogram(tiny_result, 1, "cos", ring=3).sum(flow=True).value > 0
    with pytest.raises(ValueError, match="quantity"):
        analysis.histogram(tiny_result, 0, "mass")


def test_tallies_only_by_default_and_rings_add_up_to_the_sphere():
    r = run_campaign(tiny(run={"events": "none"}), threads=2, progress=False)
    assert r.events is None and r.particles is None
    edges = np.radians(analysis.ring_edges_deg(r))
    area = 0.5 * (np.cos(edges[:-1]) - np.cos(edges[1:]))
    rings = np.array([analysis.attenuation(r, 0, ring=g)[0] for g in range(len(area))])
    assert np.sum(rings * area) == pytest.approx(analysis.attenuation(r, 0)[0], rel=1e-12)


@pytest.mark.parametrize(
    "tally, message",
    [
        ({"speed_bins": 0}, "tally.speed_bins: expected an integer from 1 to 10000, got 0"),
        ({"speed_edges_km_s": [0.0, 100.0, 50.0]}, "tally.speed_edges_km_s: expected a list"),
        ({"speed_edges_km_s": [-1.0, 100.0]}, "tally.speed_edges_km_s: expected a list"),
        ({"energy_min_GeV": -1.0}, "tally.energy_min_GeV: expected a finite number > 0"),
        ({"rings": 10000, "speed_bins": 10000}, "tally: 20015 cells"),
        ({"colour": 1}, "tally.colour: unknown key"),
        ({"count_target": "Xe"}, "tally.count_target, count_threshold_keV: give both"),
        ({"count_target": "Kr", "count_threshold_keV": 1.0}, "unknown target 'Kr'"),
        (
            {"count_target": {"Ca": 0.5, "W": 0.4}, "count_threshold_keV": 1.0},
            "tally.count_target: expected mass fractions adding up to 1, got 0.9",
        ),
        (
            {"count_target": "Xe", "count_threshold_keV": 0.0},
            "tally.count_threshold_keV: expected a finite number > 0",
        ),
        (
            {"count_target": "Xe", "count_threshold_keV": 5.0, "count_max_keV": 5.0},
            "tally.count_max_keV: expected an energy above tally.count_threshold_keV",
        ),
    ],
)
def test_bad_tally_configurations(tally, message):
    d = tiny()
    d["tally"] = tally
    with pytest.raises(ConfigError, match=re.escape(message) if "cells" not in message else None):
        load_config(d)


@pytest.mark.filterwarnings("ignore:the run's Earth velocity")
def test_campaign_detector_round_trips_and_serves_rate_above():
    # A campaign naming a detector in [tally]: the configuration reads back
    # from its TOML, and lab.rate_above of that nucleus and threshold reads
    # the sums tallied per crossing (the 50 speed bins' answer differs).
    import tomllib

    from velunith_campaign import lab

    d = tiny(particle={"mass_GeV": 10.0})
    d["tally"] = {"count_target": "Ge", "count_threshold_keV": 1.0}
    cfg = load_config(d)
    assert cfg.tally.count_target == (("Ge", 1.0),)
    assert load_config(tomllib.loads(cfg.to_toml())) == cfg
    r = run_campaign(cfg, threads=2, progress=False)
    assert r.tally.response_w is not None
    when = "2026-03-01T05:00:00"  # Gran Sasso is 1.4 km deep, a depth of the run
    rate = lab.rate_above(r, "Gran Sasso", when, "Ge", 1.0)
    other = lab.rate_above(r, "Gran Sasso", when, "Ge", 1.0 + 1e-6)  # from the bins
    assert rate > 0 and rate != other and rate == pytest.approx(other, rel=0.05)


def test_resume_after_ctrl_c_gives_the_file_of_an_uninterrupted_run(tmp_path, monkeypatch):
    from velunith_campaign import runner

    whole = tmp_path / "whole.h5"
    run_campaign(TINY, threads=2, progress=False, out=whole)
    real, calls = runner.run_chunk, []

    def interrupted(cfg, first, n, *args, **kw):
        calls.append(first)
        if len(calls) == 3:
            raise KeyboardInterrupt
        return real(cfg, first, n, *args, **kw)

    out = tmp_path / "part.h5"
    monkeypatch.setattr(runner, "run_chunk", interrupted)
    with pytest.raises(KeyboardInterrupt):
        run_campaign(TINY, threads=2, progress=False, out=out)
    monkeypatch.setattr(runner, "run_chunk", real)
    assert not out.exists() and (tmp_path / ".part.h5.journal").exists()
    # Another configuration is refused, and leaves the work file alone.
    with pytest.raises(ValueError, match="another configuration"):
        run_campaign(tiny(run={"seed": 12}), progress=False, out=out, resume=True)
    code, _, err = run_cli("run", "--resume", str(out), "--quiet", "--workers", "2")
    assert code == 0, err
    assert read_result(out).same_data(read_result(whole))
    assert sorted(os.listdir(tmp_path)) == ["part.h5", "whole.h5"]
    code, _, err = run_cli("run", "--resume", str(out))
    assert code == 1 and "is complete: nothing to resume" in err


# A child that runs the command line and kills itself (SIGKILL) at a given
# write of the journal: the kill comes at a fixed point of the run, whatever
# the machine's speed.
KILLER = """
import os, signal, sys
from velunith_campaign import cli, journal
where, at = sys.argv[1], int(sys.argv[2])
calls = [0]
def hook(name):
    if name == where:
        calls[0] += 1
        if calls[0] == at:
            os.kill(os.getpid(), signal.SIGKILL)
journal.FAULT_HOOK = hook
sys.exit(cli.main(sys.argv[3:]))
"""


@pytest.mark.parametrize(
    "where, at",
    [
        ("commit", 4),  # between chunks: three complete
        ("commit-inside", 4),  # inside the 4th chunk's transaction: rolled back
    ],
)
def test_a_killed_run_resumes_to_the_uninterrupted_result(tmp_path, where, at):
    import signal

    d = tiny(run={"particles": 600, "chunk_size": 100})  # raw events too
    config = write_toml(tmp_path / "c.toml", d)
    out = tmp_path / "k.h5"
    argv = ["run", config, "--out", str(out), "--workers", "1", "--quiet"]
    p = subprocess.run([sys.executable, "-c", KILLER, where, str(at)] + argv, timeout=300)
    assert p.returncode == -signal.SIGKILL and not out.exists()
    assert (tmp_path / ".k.h5.journal").exists()
    code, _, err = run_cli("run", "--resume", str(out), "--quiet", "--workers", "2")
    assert code == 0, err
    assert read_result(out).same_data(run_campaign(d, threads=2, progress=False))


def test_a_damaged_work_file_is_refused(tmp_path):
    (tmp_path / ".z.h5.journal").write_bytes(b"not hdf5")
    code, _, err = run_cli("run", "--resume", str(tmp_path / "z.h5"))
    assert code == 1 and "damaged" in err and not (tmp_path / "z.h5").exists()
    assert (tmp_path / ".z.h5.journal").read_bytes() == b"not hdf5"  # left as it was


@pytest.mark.parametrize(
    "argv, message",
    [
        (["run", "{cfg}", "--out", "{cfg}"], "is the input"),
        (["run", "{cfg}", "--out", ""], "--out needs a file name"),
        (["run", "{cfg}", "--out", "/etc/passwd/r.h5"], "cannot create the folder"),
        (["run"], "give a CONFIG, or --resume FILE"),
    ],
)
def test_output_paths_that_would_overwrite_or_cannot_be_made(tmp_path, argv, message):
    cfg = write_toml(tmp_path / "c.toml", TINY)
    before = open(cfg).read()
    code, _, err = run_cli(*[a.format(cfg=cfg) for a in argv])
    assert code == 1 and message in err, err
    assert open(cfg).read() == before


def test_halo_at_a_date_takes_the_earth_velocity_of_that_date():
    from velunith_campaign.lab import earth_velocity

    d = tiny()
    d["source"] = {"kind": "halo", "date": "2026-06-01T00:00:00"}
    cfg = load_config(d)
    np.testing.assert_allclose(cfg.source.v_earth_km_s, earth_velocity("2026-06-01T00:00:00"))
    assert load_config(cfg.to_dict()) == cfg  # the date, not the velocity, is stored
    assert "v_earth_km_s" not in cfg.to_dict()["source"]
    for source, message in [
        ({"date": "2026-13-45"}, "source.date: cannot read"),
        ({"date": "2026-06-01", "v_earth_km_s": [0.0, 232.0, 0.0]}, "not both"),
        ({"v_earth_km_s": [0.0, 232.0, 0.0], "v_lsr_km_s": 230.0}, "used only with source.date"),
    ]:
        d["source"] = dict({"kind": "halo"}, **source)
        with pytest.raises(ConfigError, match=message):
            load_config(d)


def test_readme_configuration_table_is_the_schema():
    import dataclasses
    import pathlib

    from velunith_campaign import config as cfgmod

    readme = pathlib.Path(__file__).resolve().parents[2] / "README.md"
    rows = [
        line
        for line in readme.read_text().splitlines()
        if re.match(r"\| `(run|particle|earth|source|tally)\.", line)
    ]
    named = set()  # section.key of every key a row names
    for row in rows:
        keys = re.findall(r"`([A-Za-z_][A-Za-z0-9_.]*)`", row.split("|")[1])
        section = keys[0].split(".")[0]
        for k in keys:
            named.add(k if "." in k else section + "." + k)
    schema = set()
    for section, cls in (
        ("run", cfgmod.RunConfig),
        ("particle", cfgmod.ParticleConfig),
        ("earth", cfgmod.EarthConfig),
        ("source", cfgmod.SourceConfig),
        ("tally", cfgmod.TallyConfig),
    ):
        schema |= {section + "." + f.name for f in dataclasses.fields(cls)}
    assert named == schema


@pytest.mark.parametrize(
    "change, message",
    [
        ({"run": {"depths_km": [1e-12]}}, "run.depths_km[0]: expected at least 0.001 km"),
        ({"run": {"particles": 2**70}}, "run.particles: expected at most"),
        ({"source": {"v0_km_s": 1e-6}}, "this halo cannot be sampled (sample_halo_velocity"),
        ({"run": {"events": "some"}}, "run.events: expected"),
        ({"run": {"chunk_size": 10**10}}, "run.chunk_size: expected at most 100000000"),
    ],
)
def test_inputs_that_would_hang_or_mislead_are_refused_before_work(change, message):
    with pytest.raises(ConfigError, match=re.escape(message)):
        load_config(tiny(**change))


def test_a_run_where_every_particle_fails_exits_non_zero(tmp_path):
    # A starting disk a million times wider than the Earth: every particle
    # misses (the chance of a hit is 1e-12 each).
    cfg = tiny(run={"particles": 20, "chunk_size": 20})
    cfg["source"] = {
        "kind": "isotropic",
        "T_GeV": 1e-6,
        "distance_rEarth": 1e6,
        "disk_radius_rEarth": 1e6,
    }
    path = write_toml(tmp_path / "miss.toml", cfg)
    code, out, err = run_cli("run", path, "--out", str(tmp_path / "m.h5"), "--quiet")
    assert code == 1 and "every particle missed the Earth" in err


def test_ctrl_c_during_the_final_write_finishes_the_result(tmp_path, monkeypatch):
    import signal

    from velunith_campaign import journal

    def hook(name):
        if name == "store":
            os.kill(os.getpid(), signal.SIGINT)  # the result is written all the same

    from velunith_campaign.executor import InterruptedAfterResult

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    out = tmp_path / "r.h5"
    try:
        monkeypatch.setattr(journal, "FAULT_HOOK", hook)
        # The interrupt is raised once the result is complete, not dropped.
        with pytest.raises(InterruptedAfterResult):
            run_campaign(TINY, threads=2, progress=False, out=out)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert os.listdir(tmp_path) == ["r.h5"]
    assert read_result(out).same_data(run_campaign(TINY, threads=2, progress=False))


def test_without_scattering_every_ring_is_the_free_halo(unscattered):
    # Each ring's n / n0 against 1, and its speed distribution against the
    # free halo's, by chi-square over the rings (false-alarm rate 1e-4 per
    # depth and test). The weights' tail from grazing crossings makes sparse
    # bins' errors unreliable, so the speed test uses 4 bins of 4 tally bins
    # each (without scattering a particle's crossings share one speed, so
    # the bins' variances add) holding at least 50 crossings.
    from velunith_campaign import tally

    r = unscattered
    rings = len(analysis.ring_edges_deg(r)) - 1
    assert rings == 12
    for k in range(2):
        vals = np.array([analysis.attenuation(r, k, ring=g) for g in range(rings)])
        chi2 = np.sum(((vals[:, 0] - 1.0) / vals[:, 1]) ** 2)
        assert chi2 < stats.chi2.isf(1e-4, rings), (k, vals)
        chi2, dof = 0.0, 0
        for g in range(rings):
            value, error, count = tally.estimate(r.tally, r.config, k, g, "speed")
            h = analysis.speed_histogram(r, k, ring=g)
            ref = analysis.free_halo_for(r, h.edges) * np.diff(h.edges)  # n / n0 per bin
            assert value[0] == 0 and value[-1] == 0  # nothing beyond the source's speeds
            v = value[1:-1].reshape(4, 4).sum(axis=1)
            e = np.sqrt((error[1:-1] ** 2).reshape(4, 4).sum(axis=1))
            c = count[1:-1].reshape(4, 4).sum(axis=1)
            expected = ref.reshape(4, 4).sum(axis=1)
            ok = c >= 50
            chi2 += np.sum(((v - expected)[ok] / e[ok]) ** 2)
            dof += ok.sum()
        assert dof >= 40
        assert chi2 < stats.chi2.isf(1e-4, dof), (k, chi2, dof)


def test_heavy_strongly_interacting_dark_matter_keeps_more_flux_facing_the_wind():
    # 100 GeV, 1e-32 cm^2 at 1.4 km: particles arriving from the wind's side
    # cross little rock on the way to the ring that faces the wind.
    d = tiny(
        run={"particles": 40000, "depths_km": [1.4], "chunk_size": 20000, "events": "none"},
        particle={"mass_GeV": 100.0, "sigma_cm2": 1e-32},
        earth={"model": "layered-delta"},
    )
    d["tally"] = {"rings": 6}
    r = run_campaign(d, threads=0, progress=False)
    front, fe = analysis.attenuation(r, 0, ring=0)
    back, be = analysis.attenuation(r, 0, ring=5)
    # At least 5 standard errors apart (false alarm far below 1e-4).
    assert front - back > 5 * np.hypot(fe, be), (front, fe, back, be)


def test_exact_sums_add_with_every_carry_as_integers_do():
    from velunith_campaign.tally import exact_add

    top = 2**64 - 1

    def limbs(x):  # a 192-bit integer as (low, middle, high) uint64 limbs
        return [x & top, (x >> 64) & top, x >> 128]

    rng = np.random.default_rng(3)
    cases = [int(v) for v in rng.integers(0, 2**62, 40)] + [
        top,  # a carry out of the low limb
        2**128 - 1,  # carries through the low and middle limbs
        (top << 64) | 5,  # a middle limb that the low limb's carry wraps
        2**191 - 1,
    ]
    xs = [c * 2**60 + c for c in cases]
    ys = [x ^ top for x in xs]
    a = np.array([limbs(x % 2**192) for x in xs], dtype=np.uint64)
    b = np.array([limbs(y % 2**192) for y in ys], dtype=np.uint64)
    keep = [(x % 2**192) + (y % 2**192) < 2**192 for x, y in zip(xs, ys)]
    got = exact_add(a[keep], b[keep])
    want = [limbs((x % 2**192) + (y % 2**192)) for x, y, k in zip(xs, ys, keep) if k]
    assert got.tolist() == want
    for x, y in [(2**191, 2**191), (2**192 - 1, 1), ((2**128 - 1) << 64, 1 << 64)]:
        with pytest.raises(OverflowError, match="2\\^128"):
            exact_add(np.array([limbs(x)], np.uint64), np.array([limbs(y)], np.uint64))
