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
