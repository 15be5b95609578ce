"""The homogeneous Earth from Python: its constants on cvar, the nucleus list
as a live view and as an owned copy, mean free paths, the cache, one draw per
flight and per choice of nucleus, and the exit geometry."""

import gc
import math

import numpy as np
import pytest

import velunith
from velunith import _velunith as flat

cvar = velunith.cvar
MU = 0.93149410242  # atomic mass unit, GeV

# Name, Z, A and number density (GeV^3) of the eight nuclei, in model order.
NUCLEI = [
    ("O", 8, 16, 3.694058661830655e-19),
    ("Si", 14, 28, 1.2547568967836806e-19),
    ("Al", 13, 27, 3.805038964975782e-20),
    ("Fe", 26, 56, 1.112584492682977e-20),
    ("Ca", 20, 40, 1.1415116894927343e-20),
    ("K", 19, 39, 9.106076155497596e-21),
    ("Na", 11, 23, 1.4337827983966714e-20),
    ("Mg", 12, 24, 1.1098030314512696e-20),
]
DENSITY = [n for *_, n in NUCLEI]

CALCLAMBDA_PROTOTYPES = (
    "Wrong number or type of arguments for overloaded function 'HomoEarth_calcLambda'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    velunith::HomoEarth< Vector3,double >::calcLambda(velunith::Particle< Eigen::Vector3d,double > const &,size_t) const\n"
    "    velunith::HomoEarth< Vector3,double >::calcLambda(velunith::Particle< Eigen::Vector3d,double > const &) const\n"
)


def col(v):
    return np.asarray(v, dtype=float).reshape(3, 1)


def particle(sigma0=0.002568189462691132, m=1.0, r=(0.0, 0.0, 0.0), v=(0.0, 0.0, 1e-3)):
    """An SIDM particle (default 1e-30 cm^2) placed with the setters, inside the Earth."""
    p = velunith.SIDM(sigma0, m)
    p.setR(np.array(r, dtype=float))
    p.setV(np.array(v, dtype=float))
    p.in_earth = True
    return p


def state(p):
    return (
        p.t,
        p.T,
        p.in_earth,
        *p.r.ravel(),
        *p.er.ravel(),
        *p.v.ravel(),
        *p.p3.ravel(),
        *p.ep.ravel(),
    )


def partner_probabilities(p):
    """n_i sigma_i / sum_j n_j sigma_j from the published number densities."""
    weights = [
        n * p.totalCrossSection(velunith.Target(name, Z, A, A * MU)) for name, Z, A, n in NUCLEI
    ]
    return np.array(weights) / sum(weights)


# ---------------------------------------------------------------------------
# Constants and construction
# ---------------------------------------------------------------------------


def test_constants_on_cvar():
    assert cvar.HomoEarth_density == 1.1637352616743142e-17
    assert cvar.HomoEarth_density == pytest.approx(2.7 * cvar.gram / cvar.cm**3, rel=1e-15)
    assert cvar.HomoEarth_radius2 == 1.0424188831061597e45
    assert cvar.HomoEarth_radius2 == cvar.rEarth * cvar.rEarth


@pytest.mark.parametrize("name", ["HomoEarth_density", "HomoEarth_radius2"])
def test_constants_are_read_only(name):
    before = getattr(cvar, name)
    with pytest.raises(AttributeError) as err:
        setattr(cvar, name, 1.0)
    assert str(err.value) == f"Variable {name} is read-only."
    assert getattr(cvar, name) == before


def test_construction():
    with pytest.raises(AttributeError):
        velunith.Earth()
    e = velunith.HomoEarth()
    assert e.rfinal == cvar.cm == 50677307176793.95
    assert e.use_cache is False and e.cached_lambda == 0.0
    assert velunith.HomoEarth(t_rfinal=3.5).rfinal == 3.5
    assert [(t.name, t.Z, t.A) for t in e.targets] == [(n, Z, A) for n, Z, A, _ in NUCLEI]
    for t in e.getTargets():
        assert t.m == pytest.approx(t.A * MU, rel=1e-15)


# ---------------------------------------------------------------------------
# The nucleus list: live view and owned copy
# ---------------------------------------------------------------------------


def test_targets_is_a_live_view_of_the_model():
    e = velunith.HomoEarth()
    view = e.targets
    assert view.thisown is False
    view[0].name = "X"
    view.pop_back()
    assert [t.name for t in e.getTargets()] == ["X", "Si", "Al", "Fe", "Ca", "K", "Na"]


def test_targets_view_keeps_the_model_alive():
    e = velunith.HomoEarth()
    view, first = e.targets, e.targets[0]
    del e
    gc.collect()
    # Allocate and write other models where the old one might have lived.
    others = [velunith.HomoEarth() for _ in range(20)]
    for o in others:
        o.targets[0].name = "overwritten-overwritten-overwritten"
    assert [t.name for t in view] == [n for n, *_ in NUCLEI]
    assert (first.name, first.Z, first.A) == ("O", 8, 16)


def test_get_targets_is_an_owned_copy():
    e = velunith.HomoEarth()
    copy = e.getTargets()
    assert copy.thisown is True
    copy.pop_back()
    copy[0].name = "X"
    assert [t.name for t in e.targets] == [n for n, *_ in NUCLEI]
    assert velunith.Earth.getTargets(e).size() == 8
    del e
    gc.collect()
    assert [t.name for t in copy] == ["X", "Si", "Al", "Fe", "Ca", "K", "Na"]


def test_assigning_targets_copies_the_given_list():
    e = velunith.HomoEarth()
    given = velunith.VectorTarget(list(e.getTargets()))
    given[0].name = "Y"
    e.targets = given
    given.pop_back()
    assert len(e.getTargets()) == 8 and e.targets[0].name == "Y"


# ---------------------------------------------------------------------------
# Mean free paths
# ---------------------------------------------------------------------------


def test_calc_lambda_against_the_number_densities():
    e, p = velunith.HomoEarth(), particle(m=10.0)
    total = 0.0
    for i, (name, Z, A, n) in enumerate(NUCLEI):
        sigma = p.totalCrossSection(velunith.Target(name, Z, A, A * MU))
        assert e.calcLambda(p, i) == pytest.approx(1.0 / (n * sigma), rel=1e-14)
        total += n * sigma
    assert e.calcLambda(p) == pytest.approx(1.0 / total, rel=1e-14)


def test_calc_lambda_overload_errors():
    e, p = velunith.HomoEarth(), particle()
    target = velunith.Target("O", 8, 16, 16 * MU)
    cases = [
        (
            (p, 1, 2),
            "HomoEarth_calcLambda expected at most 3 arguments, got 4\n"
            "Additional information:\n" + CALCLAMBDA_PROTOTYPES,
        ),
        ((target,), CALCLAMBDA_PROTOTYPES),
        ((p, -1), CALCLAMBDA_PROTOTYPES),
        ((p, 1.0), CALCLAMBDA_PROTOTYPES),
        ((None,), CALCLAMBDA_PROTOTYPES),
    ]
    for args, message in cases:
        with pytest.raises(TypeError) as err:
            e.calcLambda(*args)
        assert str(err.value) == message
    with pytest.raises(TypeError):
        e.calcLambda(p=p)  # overloaded: positional only


@pytest.mark.parametrize("i", [8, 9, 2**63])
def test_calc_lambda_index_beyond_the_eight_nuclei(i):
    with pytest.raises(RuntimeError, match="out of range"):
        velunith.HomoEarth().calcLambda(particle(), i)


def test_shorter_target_list_raises_before_anything_changes():
    e, p = velunith.HomoEarth(), particle(r=(1e21, 0.0, 0.0))
    e.targets.pop_back()
    rn, twin = velunith.RandomNumber(8), velunith.RandomNumber(8)
    before = state(p)
    for call in [
        lambda: e.calcLambda(p),
        lambda: e.calcLambda(p, 0),
        lambda: e.setCache(p),
        lambda: e.propagate(p, rn),
        lambda: e.sampleTarget(p, rn),
        lambda: velunith.Earth.propagate(e, p, rn),
        lambda: velunith.simulate_track(p, e, 0.0, rn),
    ]:
        with pytest.raises(RuntimeError, match="8 nuclei"):
            call()
    assert state(p) == before
    assert e.use_cache is False
    assert rn.uniform_xi() == twin.uniform_xi()  # nothing was drawn


# ---------------------------------------------------------------------------
# Cache
# ---------------------------------------------------------------------------


def test_set_cache_and_use_cache():
    e, p = velunith.HomoEarth(), particle()
    lam = e.calcLambda(p)
    e.setCache(p)
    assert e.use_cache is True
    assert e.cached_lambda == lam
    # The cached path ignores later changes of the particle's cross section.
    p.sigma0 *= 1000.0
    rn, twin = velunith.RandomNumber(2), velunith.RandomNumber(2)
    z0 = p.r.ravel()[2]
    e.propagate(p, rn)
    z1 = p.r.ravel()[2]
    assert z1 - z0 == pytest.approx(-math.log(1 - twin.uniform_xi()) * lam, rel=1e-12)
    # Switched off, the flight follows the particle's present cross section.
    e.use_cache = False
    e.propagate(p, rn)
    assert p.r.ravel()[2] - z1 == pytest.approx(
        -math.log(1 - twin.uniform_xi()) * lam / 1000.0, rel=1e-9
    )
    # Earth.setCache dispatches to the model, with its own keyword name.
    e2 = velunith.HomoEarth()
    flat.Earth_setCache(self=e2, arg2=p)
    assert e2.use_cache is True and e2.cached_lambda == e2.calcLambda(p)
    e3 = velunith.HomoEarth()
    flat.HomoEarth_setCache(self=e3, p=p)
    assert e3.cached_lambda == e2.cached_lambda


def test_cache_switched_on_without_set_cache_gives_the_empty_target():
    e = velunith.HomoEarth()
    e.use_cache = True
    t = e.sampleTarget(particle(), velunith.RandomNumber())
    assert (t.name, t.Z, t.A, t.m) == ("", 0, 0, 0.0)


# ---------------------------------------------------------------------------
# One draw per choice of nucleus and per flight
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("cached", [False, True])
def test_sample_target_takes_one_draw_and_the_cumulative_probabilities(cached):
    e, p = velunith.HomoEarth(), particle(m=30.0)
    if cached:
        e.setCache(p)
    cumulative = np.cumsum(partner_probabilities(p))
    rn, twin = velunith.RandomNumber(21), velunith.RandomNumber(21)
    names = [n for n, *_ in NUCLEI]
    seen = set()
    for _ in range(300):
        t = e.sampleTarget(p, rn)
        xi = twin.uniform_xi()
        k = int(np.searchsorted(cumulative, xi, side="right"))
        if abs(xi - cumulative[min(k, 7)]) < 1e-12:
            continue  # too close to a boundary to tell from the rounded reference
        assert t.name == names[k]
        seen.add(t.name)
    assert len(seen) >= 5
    assert rn.uniform_xi() == twin.uniform_xi()
    # The base-class entry point dispatches to the same choice.
    a, b = velunith.RandomNumber(3), velunith.RandomNumber(3)
    assert velunith.Earth.sampleTarget(e, p, a).name == e.sampleTarget(p, b).name


def test_propagate_takes_one_draw_and_an_exponential_path():
    e, p = velunith.HomoEarth(), particle(r=(1e21, -2e21, 3e20), v=(2e-4, -3e-4, 6e-4))
    p.t = 5.0
    rn, twin = velunith.RandomNumber(99), velunith.RandomNumber(99)
    for _ in range(5):
        r0, t0 = p.r.ravel().copy(), p.t
        kinematics = (p.T, *p.v.ravel(), *p.p3.ravel(), *p.ep.ravel())
        lam = e.calcLambda(p)
        e.propagate(p, rn)
        path = -math.log(1 - twin.uniform_xi()) * lam
        assert p.in_earth is True
        np.testing.assert_allclose(p.r.ravel(), r0 + path * p.ep.ravel(), rtol=1e-12)
        assert p.t == pytest.approx(t0 + path / np.linalg.norm(p.v), rel=1e-12)
        assert np.linalg.norm(p.er) == pytest.approx(1.0, abs=1e-15)
        assert (p.T, *p.v.ravel(), *p.p3.ravel(), *p.ep.ravel()) == kinematics
    assert rn.uniform_xi() == twin.uniform_xi()


def test_earth_functions_keyword_names():
    e, p = velunith.HomoEarth(), particle()
    a, b = velunith.RandomNumber(6), velunith.RandomNumber(6)
    assert (
        flat.Earth_sampleTarget(self=e, particle=p, rn=a).name
        == flat.Earth_sampleTarget(e, p, b).name
    )
    q, r = particle(), particle()
    flat.Earth_propagate(self=e, particle=q, rn=a)
    flat.Earth_propagate(e, r, b)
    assert state(q) == state(r)


@pytest.mark.parametrize("name", ["HomoEarth_propagate", "HomoEarth_sampleTarget"])
def test_homoearth_keyword_names(name):
    getattr(flat, name)(self=velunith.HomoEarth(), particle=particle(), rn=velunith.RandomNumber())


def test_argument_errors_name_the_declared_types():
    e, p, rn = velunith.HomoEarth(), particle(), velunith.RandomNumber()
    target = velunith.Target("O", 8, 16, 16 * MU)
    cases = [
        (
            lambda: flat.HomoEarth_propagate(e, target, rn),
            TypeError,
            "in method 'HomoEarth_propagate', argument 2 of type "
            "'velunith::Particle< Eigen::Vector3d,double > &'",
        ),
        (
            lambda: flat.HomoEarth_sampleTarget(e, p, None),
            ValueError,
            "invalid null reference in method 'HomoEarth_sampleTarget', argument 3 of type "
            "'velunith::RandomNumber< double > &'",
        ),
        (
            lambda: flat.HomoEarth_setCache(e, target),
            TypeError,
            "in method 'HomoEarth_setCache', argument 2 of type "
            "'velunith::Particle< Eigen::Vector3d,double > const &'",
        ),
        (
            lambda: flat.Earth_sampleTarget(target, p, rn),
            TypeError,
            "in method 'Earth_sampleTarget', argument 1 of type 'velunith::Earth< Vector3,double > const *'",
        ),
        (
            lambda: flat.Earth_propagate(target, p, rn),
            TypeError,
            "in method 'Earth_propagate', argument 1 of type 'velunith::Earth< Vector3,double > *'",
        ),
        (
            lambda: flat.HomoEarth_rfinal_set(e, "a"),
            TypeError,
            "in method 'HomoEarth_rfinal_set', argument 2 of type 'double'",
        ),
        (
            lambda: flat.HomoEarth_cached_lambda_set(e, "a"),
            TypeError,
            "in method 'HomoEarth_cached_lambda_set', argument 2 of type 'double'",
        ),
        (
            lambda: flat.HomoEarth_use_cache_set(e, 1),
            TypeError,
            "in method 'HomoEarth_use_cache_set', argument 2 of type 'bool'",
        ),
        (
            lambda: velunith.HomoEarth("a"),
            TypeError,
            "in method 'new_HomoEarth', argument 1 of type 'double'",
        ),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as err:
            call()
        assert str(err.value) == message


# ---------------------------------------------------------------------------
# Exit geometry
# ---------------------------------------------------------------------------

RE = 3.2286512402335432e22  # Earth radius, 1/GeV
COS = 0.6  # cosine to the inward normal of the slanted chord


@pytest.mark.parametrize(
    "r, direction, chord",
    [
        ((0.0, 0.0, -0.25 * RE), (0.0, 0.0, 1.0), 1.25 * RE),  # inside, through the centre
        ((0.0, 0.0, RE), (0.0, 0.0, 1.0), 0.0),  # surface, outward
        ((0.0, 0.0, RE), (0.0, 0.0, -1.0), 2 * RE),  # surface, through the centre
        ((0.0, 0.0, RE), (0.8, 0.0, -COS), 2 * RE * COS),  # surface, slanted chord
        ((0.5 * RE, 0.0, 0.0), (0.0, 1.0, 0.0), math.sqrt(0.75) * RE),  # off centre, sideways
    ],
)
def test_a_flight_that_leaves_ends_rfinal_beyond_the_surface(r, direction, chord):
    rfinal = 123.0 * cvar.km
    e = velunith.HomoEarth(rfinal)
    speed = 7e-4
    p = particle(sigma0=1e-60, r=r, v=tuple(speed * c for c in direction))  # lambda >> rEarth
    p.t = 2.0
    e.propagate(p, velunith.RandomNumber(1))
    assert p.in_earth is False
    path = chord + rfinal
    expected = np.array(r) + path * np.array(direction)
    np.testing.assert_allclose(p.r.ravel(), expected, rtol=1e-12, atol=1e-12 * RE)
    assert np.linalg.norm(p.r) == pytest.approx(np.linalg.norm(expected), rel=1e-13)
    assert p.t == pytest.approx(2.0 + path / speed, rel=1e-12)
    np.testing.assert_allclose(p.er, col(expected / np.linalg.norm(expected)), atol=1e-12)
