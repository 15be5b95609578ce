"""The Python API refuses bad arguments with TypeError or ValueError naming
the argument, instead of a plausible number or an internal error."""

import math
import re

import numpy as np
import pytest

from velunith_campaign import analysis, lab, run_campaign

SMALL = {
    "run": {"particles": 50, "seed": 2, "depths_km": [1.4, 100.0], "events": "all"},
    "particle": {"model": "constant", "mass_GeV": 1.0, "sigma_cm2": 1e-34},
    "earth": {"model": "homogeneous"},
    "source": {"kind": "halo", "v_earth_km_s": [0.0, 232.0, 0.0]},
    "tally": {"rings": 4},
}
VE = [0.0, 232.0, 0.0]


@pytest.fixture(scope="module")
def result():
    return run_campaign(SMALL, threads=1, progress=False)


CASES = [
    # depths and rings of a result (4 rings: 0 .. 3)
    (lambda r: analysis.attenuation(r, 2), ValueError, "attenuation: depth_index"),
    (
        lambda r: analysis.attenuation(r, 0, ring=4),
        ValueError,
        "attenuation: ring must be an integer from 0 to 3",
    ),
    (lambda r: analysis.attenuation(r, 0, ring=-1), ValueError, "attenuation: ring"),
    (
        lambda r: analysis.attenuation(r, 0.5),
        TypeError,
        "attenuation: depth_index must be an integer",
    ),
    (lambda r: analysis.histogram(r, 0, ring=4), ValueError, "histogram: ring"),
    (lambda r: analysis.speed_histogram(r, 0, ring=7), ValueError, "speed_histogram: ring"),
    # speed bins
    (
        lambda r: analysis.speed_histogram(r, 0, bins=[0, math.nan, 10]),
        ValueError,
        "speed_histogram: bins",
    ),
    (lambda r: analysis.speed_histogram(r, 0, bins=[0, 20, 10]), ValueError, "strictly increasing"),
    (lambda r: analysis.speed_histogram(r, 0, bins=0), ValueError, "speed_histogram: bins"),
    (lambda r: analysis.speed_histogram(r, 0, bins=10, v_range=(5, 1)), ValueError, "v_range"),
    # the free halo
    (
        lambda r: analysis.free_halo_speed_pdf(100.0, [0.0, 232.0]),
        ValueError,
        "v_earth_km_s must be a velocity of 3",
    ),
    (lambda r: analysis.free_halo_speed_pdf(100.0, VE, v0_km_s=-220.0), ValueError, "v0_km_s"),
    (lambda r: analysis.free_halo_speed_pdf(math.nan, VE), ValueError, "v_km_s"),
    (
        lambda r: analysis.free_halo_histogram([0, 300, 200], VE),
        ValueError,
        "free_halo_histogram: edges",
    ),
    # lab helpers
    (lambda r: lab.ring_of([0, 90, 180], math.nan), ValueError, "ring_of: theta"),
    (
        lambda r: lab.ring_of([0, 90, 180], 200.0),
        ValueError,
        "ring_of: theta must be numbers in [0, 180]",
    ),
    (lambda r: lab.ring_of([0, 90, 90, 180], 10.0), ValueError, "ring_of: edges"),
    (lambda r: lab.form_factor_sq([1.0, -1.0], "Xe", "helm"), ValueError, "form_factor_sq: E_keV"),
    (
        lambda r: lab.form_factor_sq(1.0, "Xe", 3),
        TypeError,
        "form_factor_sq: model must be a string",
    ),
    (lambda r: lab.form_factor_sq(1.0, "Unobtainium", "helm"), ValueError, "unknown target"),
    (
        lambda r: lab.eta_from_histogram([0, 100, 200], [1.0, 2.0, 3.0], 50.0),
        ValueError,
        "density must hold one value per bin (2)",
    ),
    (
        lambda r: lab.eta_from_histogram([0, 200, 100], [1.0, 2.0], 50.0),
        ValueError,
        "eta_from_histogram: edges",
    ),
    (
        lambda r: lab.eta_from_histogram([0, 100, 200], [1.0, 2.0], 0.0),
        ValueError,
        "v_min must be > 0",
    ),
    (lambda r: lab.eta_from_histogram([0, 100, 200], [1.0, math.nan], 50.0), ValueError, "density"),
]


@pytest.mark.parametrize("call, error, message", CASES)
def test_bad_arguments_raise_naming_the_argument(result, call, error, message):
    with pytest.raises(error, match=re.escape(message)):
        call(result)


def test_good_neighbours_still_work(result):
    # The last ring is valid (the old check let ring = n_rings through to an
    # internal index error); a symbol names a target.
    a, e = analysis.attenuation(result, 0, ring=3)
    assert np.isfinite(a) and np.isfinite(e)
    assert lab.ring_of([0, 90, 180], [0.0, 90.0, 180.0]).tolist() == [0, 1, 1]
    assert lab.form_factor_sq([0.0, 1.0], "Xe", "helm")[0] == pytest.approx(1.0)
    assert lab.form_factor_sq(1.0, "Xe", "helm") == pytest.approx(
        lab.form_factor_sq(1.0, lab.get_target("Xe"), "helm")
    )


def test_halo_source_velocity_of_three_components():
    import velunith

    with pytest.raises(ValueError, match="HaloSource: v_earth must be 3 numbers"):
        velunith.HaloSource([0.0, 1e-3])
    with pytest.raises(TypeError, match="HaloSource: v_earth"):
        velunith.HaloSource(["a", "b", "c"])
