"""The layered Earth through Python: construction, profile, simulations."""

import numpy as np
import pytest

import _velunith
import velunith

c = velunith.cvar
G_CM3 = c.gram / c.cm**3
V_EARTH = np.array([0.0, 232.0 * c.km / c.sec, 0.0])


def test_constructor_keywords_and_defaults():
    e = velunith.PREMEarth()
    assert e.rfinal == 5067730717679396.0
    assert e.cross_section_energy_dependent is False
    e = velunith.PREMEarth(t_rfinal=2.0 * c.km, t_energy_dependent=True)
    assert (e.rfinal, e.cross_section_energy_dependent) == (2.0 * c.km, True)
    assert velunith.PREMEarth(t_radius=c.rEarth).PREM_Mass_Density(0.0) / G_CM3 == pytest.approx(
        13.0885
    )
    with pytest.raises(TypeError, match=r"^in method 'new_PREMEarth', argument 3 of type 'bool'$"):
        velunith.PREMEarth(c.rEarth, c.m, 1)
    with pytest.raises(
        TypeError,
        match=r"^in method 'PREMEarth_cross_section_energy_dependent_set', argument 2 of type 'bool'$",
    ):
        e.cross_section_energy_dependent = 0


def test_profile_through_python():
    e = velunith.PREMEarth()
    # Published PREM densities (g/cm^3) on both sides of the inner-core and
    # core-mantle boundaries.
    for r_km, rho, layer in [
        (1221.4999, 12.7636, 0),
        (1221.5001, 12.1663, 1),
        (3479.9999, 9.9034, 1),
        (3480.0001, 5.5665, 2),
    ]:
        assert e.PREM_Mass_Density(r_km * c.km) / G_CM3 == pytest.approx(rho, abs=2e-4)
        assert e.PREMLayer(r_km * c.km) == layer
    assert e.PREMLayer(1221.5 * c.km) == 0  # a boundary belongs to the inner layer
    assert e.PREMLayer(1.01 * c.rEarth) == 10
    names = [t.name for t in e.getTargets()]
    assert len(names) == 14 and names[0] == "O" and "H" in names
    assert isinstance(e.getTargets(), velunith.VectorTarget) and e.getTargets().this.own()


def test_no_target_before_cross_sections_are_set():
    e = velunith.PREMEarth()
    p = velunith.SIDM(1e-31 * c.cm**2, 1.0)
    velunith.init_Tbl_vertical(p, 1e-6, np.pi / 2, 0.0)
    velunith.inject(p)
    with pytest.raises(RuntimeError, match="no target"):
        e.sampleTarget(p, velunith.RandomNumber(1))


def run(p, earth, seed, n=40, Tcut=0.0):
    rn = velunith.RandomNumber(seed)
    out = []
    for _ in range(n):
        velunith.init_halo(p, 0.0, 0.0, V_EARTH, rn, 1.1 * c.rEarth)
        velunith.inject(p)
        track = velunith.simulate_track(p, earth, Tcut, rn)
        out.append([(e.t, e.T, *e.r.ravel()) for e in track])
    return out


def test_simulation_with_cached_constant_model_is_reproducible():
    p = velunith.SIDM(1e-31 * c.cm**2, 1.0)
    earth = velunith.PREMEarth()
    earth.setCache(p)
    a, b = run(p, earth, 5), run(p, earth, 5)
    assert a == b
    assert any(len(t) > 2 for t in a)  # some particles scatter
    for track in a:
        T = [ev[1] for ev in track]
        assert all(x >= y for x, y in zip(T, T[1:]))  # energy only decreases
        assert np.linalg.norm(track[-1][2:]) > 6371.0  # every track ends outside


def test_simulation_with_helm_model_energy_dependent():
    p = velunith.SIHelmDM(1e-33 * c.cm**2, 10.0)
    earth = velunith.PREMEarth(t_energy_dependent=True)
    for t in earth.getTargets():
        p.initCrossSectionCDF(1e-10, 1e-4, t, 200)
    # The cut keeps every recoil spectrum inside the tables (Trmin = 1e-10 GeV).
    tracks = run(p, earth, 9, n=20, Tcut=1e-8)
    assert any(len(t) > 2 for t in tracks)
    # Without tables the flight fails cleanly with the missing-table error.
    bare = velunith.SIHelmDM(1e-33 * c.cm**2, 10.0)
    velunith.init_Tbl_vertical(bare, 1e-6, np.pi / 2, 0.0)
    velunith.inject(bare)
    with pytest.raises(RuntimeError, match="map::at"):
        velunith.simulate_track(bare, earth, 0.0, velunith.RandomNumber(1))


def test_argument_type_messages():
    e = velunith.PREMEarth()
    with pytest.raises(
        TypeError,
        match=r"^in method 'PREMEarth_PREMLayer', argument 1 of type 'velunith::PREMEarth< Vector3,double > const \*'$",
    ):
        _velunith.PREMEarth_PREMLayer(velunith.HomoEarth(), 1.0)
    with pytest.raises(
        TypeError,
        match=r"^in method 'PREMEarth_setPREM', argument 2 of type 'velunith::Particle< Eigen::Vector3d,double > const &'$",
    ):
        e.setPREM(e)
