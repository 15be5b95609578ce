"""The particle base class as seen from Python: properties, setters, events."""

import math

import numpy as np
import pytest

import _velunith
import velunith

c = velunith.cvar

PROPERTY_DOCS = {
    "m": " mass",
    "sigma0": " cross section",
    "t": " time",
    "T": " kinetic energy",
    "r": " position",
    "v": " velocity",
    "p3": " 3 momentum",
    "ep": " velocity (momentum) direction",
    "er": " position direction",
    "in_earth": " switch indicating whether to continue the simulation",
}


@pytest.fixture
def p():
    return velunith.SIDM(1e-31 * c.cm**2, 2.0)


def test_no_constructor_and_inheritance(p):
    with pytest.raises(AttributeError):
        velunith.Particle()
    assert not hasattr(_velunith, "new_Particle")
    assert isinstance(p, velunith.Particle)


def test_property_docstrings_on_getter_and_setter():
    for name, doc in PROPERTY_DOCS.items():
        assert getattr(velunith.Particle, name).__doc__ == doc
        assert getattr(_velunith, f"Particle_{name}_get").__doc__ == doc
        assert getattr(_velunith, f"Particle_{name}_set").__doc__ == doc


def test_method_docstrings():
    P = velunith.Particle
    assert P.totalCrossSection.__doc__ == (
        "\nTotal cross section scattering with Target ``t``.\nUse current ``this-``>T as initial kinetic energy.\n"
    )
    assert (
        P.scatteringSampleTr.__doc__
        == "Sample recoil kinetic energy of the target particle in laboratory frame."
    )
    assert (
        P.scatteringCosTheta.__doc__
        == "Return cosine of scattering angle of DM particle in laboratory frame."
    )
    assert P.toEvent.__doc__ == (
        "\nGenerate a Event from the current state.\n:type kmsec: boolean, optional\n"
        ":param kmsec: if true the quantities ``t`` and ``r`` will be in unit of\n"
        "    second and kilomiter respecively, otherwise remain natural unit with\n"
        "    GeV = 1. Default ``true``.\n"
    )
    for name in ("pFromT", "TFromP3", "updateEr", "setR", "setP", "setV"):
        assert getattr(P, name).__doc__ is None


def test_property_write_changes_one_member_only(p):
    p.setR(np.array([1.0, 0.0, 0.0]))
    p.r = np.array([0.0, 3.0, 0.0])
    assert p.er.ravel().tolist() == [1.0, 0.0, 0.0]
    p.setR(np.array([0.0, 3.0, 4.0]))
    assert p.er.ravel().tolist() == [0.0, 0.6, 0.8]


def test_setters_keep_state_consistent(p):
    p.setV(np.array([0.0, 0.3, 0.4]))
    gamma = 1 / math.sqrt(1 - 0.25)
    assert p.T == pytest.approx((gamma - 1) * 2.0, rel=1e-14)
    assert np.allclose(p.p3.ravel(), [0.0, 0.3 * 2 * gamma, 0.4 * 2 * gamma], rtol=1e-14)
    assert np.allclose(p.ep.ravel(), [0.0, 0.6, 0.8], rtol=1e-15)
    p.setP(np.array([0.0, 0.0, 1e-5]))
    assert p.T == pytest.approx(1e-10 / 4.0, rel=1e-15)  # p^2 / 2m below the threshold
    assert np.allclose(p.v.ravel(), np.array([0.0, 0.0, 1e-5]) / (p.T + 2.0), rtol=1e-15)
    assert p.pFromT() == pytest.approx(1e-5, rel=1.25e-9)
    assert p.TFromP3() == p.T


def test_to_event_units(p):
    p.t = 2.0 * c.sec
    p.setR(np.array([0.0, 0.0, 5.0 * c.km]))
    p.setP(np.array([0.1, 0.0, 0.0]))
    e = p.toEvent()
    assert isinstance(e, velunith.Event) and e.this.own()
    assert e.t == p.t / 1.5192674483352103e24
    assert e.r.ravel().tolist() == (p.r / 5.067730717679396e18).ravel().tolist()
    assert (e.T, e.p3.ravel().tolist()) == (p.T, p.p3.ravel().tolist())
    n = p.toEvent(kmsec=False)
    assert n.t == p.t and np.array_equal(n.r, p.r)


@pytest.mark.parametrize("bad", [1, 0, None, 1.0])
def test_bool_arguments_are_strict(p, bad):
    with pytest.raises(
        TypeError, match=r"^in method 'Particle_toEvent', argument 2 of type 'bool'$"
    ):
        p.toEvent(bad)
    with pytest.raises(
        TypeError, match=r"^in method 'Particle_in_earth_set', argument 2 of type 'bool'$"
    ):
        p.in_earth = bad


def test_setter_keywords_and_vector_errors(p):
    p.setR(t_r=np.array([1.0, 2.0, 2.0]))
    assert p.er.ravel().tolist() == pytest.approx([1 / 3, 2 / 3, 2 / 3])
    with pytest.raises(
        ValueError, match=r"^The given input is not known as a NumPy array or matrix\.$"
    ):
        p.setR([1.0, 2.0, 3.0])
    with pytest.raises(
        TypeError, match=r"Particle_setV\(\) missing required argument 't_v' \(pos 2\)"
    ):
        p.setV()
