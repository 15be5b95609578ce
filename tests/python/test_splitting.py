"""Importance splitting through simulate_ensemble and campaigns: the setting's
checks, what the result records, and bit-identical results with splitting
for any thread count, chunk size and Dask."""

import numpy as np
import pytest

import velunith as vl

c = vl.cvar


def _models(sigma=1.5e-30, m=0.5):
    p = vl.SIDM(sigma * c.cm**2, m)
    earth = vl.HomoEarth()
    earth.setCache(p)
    return p, earth


SOURCE = vl.HaloSource(np.array([0.0, 232 * c.km / c.sec, 0.0]))
TCUT = 0.5 * 0.5 * (150 * c.km / c.sec) ** 2  # GeV: particles below 150 km/s stop


def test_simulate_ensemble_splits_and_records_what_it_used():
    p, earth = _models()
    r = vl.simulate_ensemble(p, earth, SOURCE, 1000, 1, TCUT, [1.4 * c.km], splitting="auto")
    s = r["splitting"]
    assert s["factor"] == 2.0 and 0 < len(s["surfaces_km"]) <= 24
    assert all(0 < d < 1.4 for d in s["surfaces_km"])
    assert s["copies"] > 0 and s["families_capped"] == 0
    assert r["weight"].shape == r["t"].shape and r["weight"].min() < 0.1
    assert r["family_size"].shape == (1000,) and r["family_size"].max() > 1
    given = {"surfaces_km": [0.5, 1.0], "factor": 3, "max_family": 2}
    g = vl.simulate_ensemble(p, earth, SOURCE, 1000, 1, TCUT, [1.4 * c.km], splitting=given)
    assert g["splitting"]["surfaces_km"] == pytest.approx([0.5, 1.0])
    assert g["splitting"]["families_capped"] > 0 and g["family_size"].max() == 2
    off = vl.simulate_ensemble(p, earth, SOURCE, 10, 1, TCUT, [1.4 * c.km])
    assert "splitting" not in off and "weight" not in off


@pytest.mark.parametrize(
    "splitting, message",
    [
        ("on", "splitting must be 'off', 'auto' or a dict"),
        (3, "splitting must be 'off', 'auto' or a dict"),
        ({"surfaces_km": [1.0]}, "splitting needs factor"),
        ({"surfaces_km": [1.0], "factor": 2, "x": 1}, "unknown splitting key"),
        ({"surfaces_km": [-1.0], "factor": 2}, "surfaces_km must lie inside the Earth"),
        ({"surfaces_km": [7000.0], "factor": 2}, "surfaces_km must lie inside the Earth"),
        ({"surfaces_km": [1.0, 0.5], "factor": 2}, "strictly increasing"),
        ({"surfaces_km": [1.0], "factor": 1}, "splitting.factor must lie in [2, 100]"),
        ({"surfaces_km": [1.0], "factor": 1e4}, "splitting.factor must lie in [2, 100]"),
        ({"surfaces_km": [1.0], "factor": 2, "max_copies": 0}, "splitting.max_copies"),
        ({"surfaces_km": [1.0], "factor": 2, "max_family": 0}, "splitting.max_family"),
        ({"surfaces_km": [0.1 * k for k in range(1, 9)], "factor": 10}, "at most 2^24"),
    ],
)
def test_bad_splitting_is_refused_before_work(splitting, message):
    p, earth = _models()
    with pytest.raises(
        (ValueError, TypeError), match=message.replace("[", r"\[").replace("^", r"\^")
    ):
        vl.simulate_ensemble(p, earth, SOURCE, 10, 1, TCUT, [1.4 * c.km], splitting=splitting)


# ---------------------------------------------------------------------------
# Campaigns
# ---------------------------------------------------------------------------

SPLIT = {
    "run": {
        "particles": 400,
        "seed": 7,
        "depths_km": [0.7, 1.4],
        "Tcut_GeV": TCUT,
        "chunk_size": 150,
        "splitting": "auto",
    },
    "particle": {"model": "constant", "mass_GeV": 0.5, "sigma_cm2": 1.5e-30},
    "earth": {"model": "homogeneous"},
    "source": {"kind": "halo", "v_earth_km_s": [0.0, 232.0, 0.0]},
}


def _with(run):
    import copy

    d = copy.deepcopy(SPLIT)
    d["run"].update(run)
    return d


@pytest.fixture(scope="module")
def split_result():
    from velunith_campaign import run_campaign

    return run_campaign(SPLIT, threads=1, progress=False)


def test_campaign_with_splitting_is_bit_identical_for_threads_chunks_and_dask(split_result):
    from velunith_campaign import run_campaign

    s = split_result.tally.splitting
    assert s["factor"] == 2.0 and s["surfaces_km"] and s["copies"] > 0
    for threads, chunk in ((0, 150), (3, 400), (2, 37)):
        other = run_campaign(_with({"chunk_size": chunk}), threads=threads, progress=False)
        assert other.same_data(split_result), (threads, chunk)
        assert other.tally.splitting == s
    distributed = pytest.importorskip("dask.distributed")
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        assert run_campaign(SPLIT, client=client, progress=False).same_data(split_result)


def test_campaign_file_records_the_splitting(split_result, tmp_path):
    from velunith_campaign import load_config, read_result, write_result

    path = str(tmp_path / "split.h5")
    write_result(path, split_result)
    back = read_result(path)
    assert back.same_data(split_result)
    assert back.tally.splitting == split_result.tally.splitting
    assert back.config.run.splitting == "auto"
    # Given surfaces: through the TOML text and back, and run (as a chunk
    # of 100 particles) with the surfaces and factor recorded.
    given = {"surfaces_km": [0.5, 1.0], "factor": 3.0, "max_family": 50}
    cfg = load_config(load_config(_with({"splitting": given})).to_toml().encode())
    assert cfg.to_dict()["run"]["splitting"] == given
    from velunith_campaign import run_campaign

    run = run_campaign(cfg.replace("run", particles=100), threads=2, progress=False)
    assert run.tally.splitting["surfaces_km"] == pytest.approx([0.5, 1.0])
    assert run.tally.splitting["factor"] == 3.0
    # An analog run writes no splitting key, as before splitting existed.
    off = load_config(_with({"splitting": "off"}))
    assert "splitting" not in off.to_toml() and off.run.splitting == "off"


@pytest.mark.parametrize(
    "value, message",
    [
        ("on", 'run.splitting: expected "off", "auto" or a table'),
        ({"factor": 2}, "run.splitting.surfaces_km: missing key"),
        ({"surfaces_km": [1.0], "factor": 2, "x": 1}, "run.splitting.x: unknown key"),
        ({"surfaces_km": [1.0, 7000.0], "factor": 2}, "run.splitting.surfaces_km[1]: expected"),
        ({"surfaces_km": [1.0, 0.5], "factor": 2}, "run.splitting.surfaces_km: expected strictly"),
        ({"surfaces_km": [1.0], "factor": 1.5}, "run.splitting.factor: expected"),
        ({"surfaces_km": [1.0], "factor": 500}, "run.splitting.factor: expected"),
        ({"surfaces_km": [1.0], "factor": 2, "max_copies": 0}, "run.splitting.max_copies"),
        ({"surfaces_km": [1.0], "factor": 2, "max_family": -3}, "run.splitting.max_family"),
    ],
)
def test_bad_campaign_splitting_is_named(value, message):
    from velunith_campaign import load_config
    from velunith_campaign.config import ConfigError

    with pytest.raises(ConfigError, match=message.replace("[", r"\[")):
        load_config(_with({"splitting": value}))
    with pytest.raises(ConfigError, match="run.events: raw events are not kept"):
        load_config(_with({"events": "all"}))


def test_scans_split_by_default_unless_their_run_says_otherwise():
    import os

    from velunith_campaign.config import read_tables
    from velunith_campaign.scan import load_scan_config

    here = os.path.dirname(os.path.abspath(__file__))
    d = read_tables(os.path.join(here, "..", "..", "examples", "scan.toml"), "test")
    assert load_scan_config(d).point(0, 0).run.splitting == "auto"
    d["run"]["splitting"] = "off"
    assert load_scan_config(d).point(0, 0).run.splitting == "off"
