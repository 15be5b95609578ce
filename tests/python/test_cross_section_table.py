"""The Earth models' table path from Python: off by default, selected by
useCrossSectionTable, the same histories as the drivers' path up to the
precision of the root finders and the tables, and clear errors."""

import numpy as np
import pytest

import velunith

c = velunith.cvar
V_EARTH = np.array([0.0, 232.0 * c.km / c.sec, 0.0])
EARTHS = [velunith.PREMEarth, velunith.PREMEarthDelta, velunith.HomoEarth]


def helm(earth, sigma0_cm2=1e-33):
    p = velunith.SIHelmDM(sigma0_cm2 * c.cm**2, 10.0)
    for t in earth.getTargets():
        p.initCrossSectionCDF(1e-10, 1e-4, t, 200)
    return p


def tracks(p, earth, seed, n=30):
    out = []
    for i in range(n):
        rn = velunith.RandomNumber(seed + i)
        velunith.init_halo(p, 0.0, 0.0, V_EARTH, rn, 1.1 * c.rEarth)
        velunith.inject(p)
        track = velunith.simulate_track(p, earth, 1e-8, rn)
        out.append(np.array([(e.t, e.T, *e.r.ravel()) for e in track]))
    return out


def direct_model(cls):
    return cls() if cls is velunith.HomoEarth else cls(t_energy_dependent=True)


@pytest.mark.parametrize("cls", EARTHS)
def test_off_by_default_and_left_by_drop(cls):
    earth = direct_model(cls)
    p = helm(earth)
    assert not earth.usesCrossSectionTable()
    reference = tracks(p, direct_model(cls), 1)
    earth.useCrossSectionTable(p)
    assert earth.usesCrossSectionTable()
    earth.dropCrossSectionTable()
    assert not earth.usesCrossSectionTable()
    after = tracks(p, earth, 1)
    assert all(np.array_equal(a, b) for a, b in zip(reference, after))


@pytest.mark.parametrize("cls", EARTHS)
def test_table_path_follows_the_drivers_path(cls):
    # Same streams: the same histories, to the precision of the root finders
    # and of the tables, for all but the rare particle whose decision lies
    # within that precision; and the same bits on a second run.
    direct = direct_model(cls)
    p = helm(direct)
    fast = cls()
    fast.useCrossSectionTable(p)
    a, b = tracks(p, direct, 100), tracks(p, fast, 100)
    assert tracks(p, fast, 100)[3].tobytes() == b[3].tobytes()
    assert sum(len(t) > 2 for t in a) > 5  # particles scatter
    same = sum(x.shape == y.shape and np.allclose(x, y, rtol=1e-6, atol=0) for x, y in zip(a, b))
    assert same >= len(a) - 1


def test_errors_of_the_table_path():
    earth = velunith.PREMEarth()
    with pytest.raises(RuntimeError, match="map::at"):
        earth.useCrossSectionTable(velunith.SIHelmDM(1e-37 * c.cm**2, 10.0))
    assert not earth.usesCrossSectionTable()
    p = helm(earth)
    earth.useCrossSectionTable(p)
    other = helm(earth, 2e-33)
    velunith.init_Tbl_vertical(other, 1e-6, np.pi / 2, 0.0)
    velunith.inject(other)
    with pytest.raises(RuntimeError, match="prepared for another particle model"):
        velunith.simulate_track(other, earth, 0.0, velunith.RandomNumber(1))
    velunith.init_Tbl_vertical(p, 1.0, np.pi / 2, 0.0)  # far above the tables
    velunith.inject(p)
    with pytest.raises(
        RuntimeError,
        match="^CrossSectionTable: kinetic energy T = .* GeV lies outside the range of the table",
    ):
        velunith.simulate_track(p, earth, 0.0, velunith.RandomNumber(1))
