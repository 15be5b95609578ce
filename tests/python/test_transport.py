"""Scattering and propagation steps and the three simulation drivers from
Python: docstrings and keywords, results as VectorEvent in seconds and
kilometres, depth lists as sequences, reproducibility, and a non-number
scattering cosine reported as RuntimeError instead of ending the process."""

import math

import numpy as np
import pytest

import velunith

cvar = velunith.cvar
RE = cvar.rEarth  # 1/GeV
KM, SEC = cvar.km, cvar.sec


def col(v):
    return np.asarray(v, dtype=float).reshape(3, 1)


def particle(sigma0_cm2=1e-32, m=1.0, r=(0.0, 0.0, -RE), v=(0.0, 0.0, 1e-3)):
    """An SIDM particle set up with the setters; sigma0 given in cm^2."""
    p = velunith.SIDM(sigma0_cm2 * cvar.cm**2, m)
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


def as_tuples(events):
    return [(e.t, e.T, *e.r.ravel(), *e.p3.ravel()) for e in events]


STRAIGHT = 1e-60  # cm^2: the mean free path dwarfs the Earth, the first flight leaves


@pytest.mark.parametrize(
    "name, doc",
    [
        (
            "scatter",
            "\nBasic interface for Particle scattering in the Earth.\n\nUpdate ``T``, ``p3``, "
            "``v``, ``ep`` of the ``particle`` after a scattering.\nUse ``Earth.sampleTarget``, "
            "``Particle.scatteringSampleTr`` and\n``Particle.scatteringCosTheta``.\n",
        ),
        (
            "propagate",
            "\nBasic interface for Particle propagating the in Earth.\n\n"
            "Simply wrap Earth.propagate.\n",
        ),
        ("simulate_track", "Run a simulation and return the complete trajectory."),
        ("simulate_cross_sphere", "Run a simulation and collect events that cross a sphere."),
        ("simulate_cross_depth", "Run a simulation and collect crossing events on several depths."),
    ],
)
def test_docstrings(name, doc):
    assert getattr(velunith, name).__doc__ == doc


def comparable(result):
    if isinstance(result, bool):
        return result
    if isinstance(result, list):
        return [as_tuples(lst) for lst in result]
    return as_tuples(result)


@pytest.mark.parametrize(
    "f, extra",
    [
        (velunith.scatter, {}),
        (velunith.propagate, {}),
        (velunith.simulate_track, dict(Tcut=0.0)),
        (velunith.simulate_cross_sphere, dict(Tcut=0.0, r0=np.zeros(3), R=RE - 3 * KM)),
        (velunith.simulate_cross_depth, dict(Tcut=0.0, depth=[3 * KM])),
    ],
    ids=lambda x: getattr(x, "__name__", ""),
)
def test_keyword_names(f, extra):
    e = velunith.HomoEarth()
    p, q = particle(1e-31), particle(1e-31)
    by_keyword = f(p=p, earth=e, rn=velunith.RandomNumber(4), **extra)
    by_position = f(q, e, *extra.values(), velunith.RandomNumber(4))
    assert comparable(by_keyword) == comparable(by_position)
    assert state(p) == state(q)


def test_steps_leave_a_particle_outside_alone():
    e, p = velunith.HomoEarth(), particle()
    p.in_earth = False
    before = state(p)
    rn, twin = velunith.RandomNumber(3), velunith.RandomNumber(3)
    assert velunith.scatter(p, e, rn) is False
    assert velunith.propagate(p, e, rn) is False
    assert state(p) == before
    assert rn.uniform_xi() == twin.uniform_xi()  # nothing drawn


def test_propagate_reports_a_flight_that_leaves():
    e, p = velunith.HomoEarth(), particle(STRAIGHT)
    assert velunith.propagate(p, e, velunith.RandomNumber()) is True
    assert p.in_earth is False


def test_scatter_turns_by_the_model_cosine_and_lowers_T():
    e = velunith.HomoEarth()
    p = particle(1e-30, m=20.0, r=(1e21, 2e21, -3e21), v=(4e-4, -5e-4, 2e-4))
    rn, twin = velunith.RandomNumber(12), velunith.RandomNumber(12)
    for _ in range(20):
        # The same draws, in the step's order: nucleus, recoil, then azimuth.
        target = e.sampleTarget(p, twin)
        tr = p.scatteringSampleTr(target, twin)
        cosine = p.scatteringCosTheta(target, tr)
        twin.uniform_phi()
        T0, ep0, where = p.T, p.ep.ravel().copy(), (p.t, *p.r.ravel(), *p.er.ravel())
        assert velunith.scatter(p, e, rn) is True
        assert p.T == T0 - tr
        assert float(p.ep.ravel() @ ep0) == pytest.approx(cosine, abs=1e-12)
        assert np.linalg.norm(p.p3) == pytest.approx(math.sqrt(p.T * (p.T + 2 * p.m)), rel=1e-12)
        np.testing.assert_allclose(p.v, p.p3 / (p.T + p.m), rtol=1e-15)
        assert (p.t, *p.r.ravel(), *p.er.ravel()) == where and p.in_earth is True
    assert rn.uniform_xi() == twin.uniform_xi()


# ---------------------------------------------------------------------------
# Drivers
# ---------------------------------------------------------------------------


def test_first_flight_exit_gives_start_and_end_in_seconds_and_kilometres():
    rfinal = 10 * KM
    e = velunith.HomoEarth(rfinal)
    p = particle(STRAIGHT)
    p.t = 3.0 * SEC
    start_r, start_p3, T0 = p.r.ravel().copy(), p.p3.copy(), p.T
    events = velunith.simulate_track(p, e, 0.0, velunith.RandomNumber())
    assert isinstance(events, velunith.VectorEvent) and len(events) == 2
    assert all(isinstance(ev, velunith.Event) for ev in events)
    first, last = events[0], events[1]
    assert first.t == 3.0 and last.t == pytest.approx(
        3.0 + (2 * RE + rfinal) / 1e-3 / SEC, rel=1e-12
    )
    np.testing.assert_allclose(first.r, col(start_r / KM), rtol=1e-15)
    np.testing.assert_allclose(last.r, col([0, 0, 6371.0 + 10.0]), rtol=1e-12)
    assert first.T == last.T == T0
    np.testing.assert_array_equal(last.p3, start_p3)
    assert p.in_earth is False


def test_a_complete_run_with_the_setters():
    e = velunith.HomoEarth()
    p = particle(1e-32, m=1.0, r=(0.0, 0.0, -RE), v=(1e-4, 2e-4, 9e-4))
    T0 = p.T
    tcut = 1e-3 * T0
    events = velunith.simulate_track(p, e, tcut, velunith.RandomNumber(2024))
    assert isinstance(events, velunith.VectorEvent)
    assert len(events) > 5
    energies = [ev.T for ev in events]
    assert energies[0] == T0 and all(b < a for a, b in zip(energies, energies[1:-1]))
    radii = np.array([np.linalg.norm(ev.r) for ev in events])  # km
    times = np.array([ev.t for ev in events])  # s
    assert np.all(radii[:-1] <= 6371.0 * (1 + 1e-15))
    assert np.all(np.diff(times) > 0)
    assert p.in_earth is False
    last = events[len(events) - 1]
    # Either the energy fell below the cut or the particle left, rfinal = 1 cm
    # beyond the surface along its line of flight.
    assert last.T < tcut or 6371.0 < radii[-1] <= 6371.0 + 1e-5
    # Consecutive events are joined by straight flights at the speed of the first.
    for a, b in zip(events[:-1], events[1:]):
        speed = np.linalg.norm(a.p3) / (a.T + p.m) * SEC / KM  # km/s
        assert b.t - a.t == pytest.approx(np.linalg.norm(b.r - a.r) / speed, rel=1e-6)


def test_same_seed_gives_bit_identical_tracks():
    tracks = []
    for _ in range(2):
        p = particle(1e-32, r=(0.0, 0.0, -RE), v=(0.0, 3e-4, 8e-4))
        tracks.append(
            as_tuples(
                velunith.simulate_track(p, velunith.HomoEarth(), 1e-9, velunith.RandomNumber(77))
            )
        )
    assert len(tracks[0]) > 5 and tracks[0] == tracks[1]
    p = particle(1e-32, r=(0.0, 0.0, -RE), v=(0.0, 3e-4, 8e-4))
    other = as_tuples(
        velunith.simulate_track(p, velunith.HomoEarth(), 1e-9, velunith.RandomNumber(78))
    )
    assert other != tracks[0]


def test_cross_sphere_on_a_straight_track_records_entry_then_exit():
    p = particle(STRAIGHT, v=(0.0, 0.0, 5e-4))
    events = velunith.simulate_cross_sphere(
        p, velunith.HomoEarth(), 0.0, np.array([0.0, 0.0, 0.0]), 0.5 * RE, velunith.RandomNumber()
    )
    assert isinstance(events, velunith.VectorEvent) and len(events) == 2
    for ev, z, path in [(events[0], -0.5, 0.5 * RE), (events[1], 0.5, 1.5 * RE)]:
        np.testing.assert_allclose(ev.r, col([0, 0, z * 6371.0]), rtol=1e-12, atol=1e-9)
        assert ev.t == pytest.approx(path / 5e-4 / SEC, rel=1e-12)


def test_cross_sphere_events_lie_on_the_sphere():
    centre = np.array([0.0, 0.0, -RE + 5 * KM])
    p = particle(1e-32, v=(2e-4, 0.0, 9e-4))
    events = velunith.simulate_cross_sphere(
        p, velunith.HomoEarth(), 1e-12, centre, 3 * KM, velunith.RandomNumber(5)
    )
    assert len(events) >= 2
    for ev in events:
        assert np.linalg.norm(ev.r.ravel() - centre / KM) == pytest.approx(3.0, rel=1e-9)


DEPTHS_KM = [20.0, 1.0, 10.0]


def test_cross_depth_returns_one_list_per_depth_in_order():
    depths = [d * KM for d in DEPTHS_KM]
    p = particle(1e-32, v=(2e-4, 0.0, 9e-4))
    result = velunith.simulate_cross_depth(
        p, velunith.HomoEarth(), 1e-12, depths, velunith.RandomNumber(5)
    )
    assert isinstance(result, (list, tuple)) and len(result) == 3
    assert all(isinstance(lst, velunith.VectorEvent) and lst.thisown for lst in result)
    assert all(len(lst) >= 2 for lst in result)
    for lst, d in zip(result, DEPTHS_KM):
        for ev in lst:
            assert np.linalg.norm(ev.r) == pytest.approx(6371.0 - d, rel=1e-9)
    # Each list is the crossing record of that sphere alone.
    for lst, d in zip(result, depths):
        q = particle(1e-32, v=(2e-4, 0.0, 9e-4))
        alone = velunith.simulate_cross_sphere(
            q, velunith.HomoEarth(), 1e-12, np.zeros(3), RE - d, velunith.RandomNumber(5)
        )
        assert as_tuples(lst) == as_tuples(alone)


@pytest.mark.parametrize("make", [list, tuple, lambda d: np.array(d, dtype=float)])
def test_cross_depth_accepts_any_sequence_of_numbers(make):
    depths = [d * KM for d in DEPTHS_KM]
    runs = []
    for depth in (depths, make(depths)):
        p = particle(STRAIGHT)
        runs.append(
            [
                as_tuples(lst)
                for lst in velunith.simulate_cross_depth(
                    p, velunith.HomoEarth(), 0.0, depth, velunith.RandomNumber()
                )
            ]
        )
    assert runs[0] == runs[1]
    # A straight track through the centre crosses every sphere twice.
    assert [len(lst) for lst in runs[0]] == [2, 2, 2]


def test_cross_depth_with_no_depths_runs_and_returns_an_empty_list():
    p = particle(1e-32)
    assert (
        list(
            velunith.simulate_cross_depth(
                p, velunith.HomoEarth(), 1e-12, [], velunith.RandomNumber()
            )
        )
        == []
    )
    assert p.in_earth is False


@pytest.mark.parametrize("depth", [1.0, None, "ab", [1.0, "a"], np.zeros((2, 2))])
def test_cross_depth_refuses_what_is_not_a_sequence_of_numbers(depth):
    p = particle(STRAIGHT)
    before = state(p)
    with pytest.raises(TypeError, match="simulate_cross_depth"):
        velunith.simulate_cross_depth(p, velunith.HomoEarth(), 0.0, depth, velunith.RandomNumber())
    assert state(p) == before


@pytest.mark.parametrize(
    "depth", [{KM: 1}, {KM, 2 * KM}, (d for d in [KM])], ids=["dict", "set", "generator"]
)
def test_cross_depth_refuses_unordered_and_one_shot_iterables(depth):
    with pytest.raises(TypeError):
        velunith.simulate_cross_depth(
            particle(STRAIGHT), velunith.HomoEarth(), 0.0, depth, velunith.RandomNumber()
        )


# ---------------------------------------------------------------------------
# A scattering cosine that is not a number
# ---------------------------------------------------------------------------


def resting_particle():
    """A particle inside the Earth with T = 0: TrMax = 0 makes the cosine 0/0."""
    p = particle(1e-30, r=(0.0, 0.0, 0.5 * RE))
    p.setP(np.array([0.0, 0.0, 1e-3]))
    p.T = 0.0
    return p


def test_nan_cosine_raises_runtime_error_and_leaves_the_particle_unchanged(capfd):
    p = resting_particle()
    before = state(p)
    capfd.readouterr()
    with pytest.raises(RuntimeError, match="cosine"):
        velunith.scatter(p, velunith.HomoEarth(), velunith.RandomNumber())
    assert state(p) == before
    err = capfd.readouterr().err
    assert err.startswith("costheta = nan\n p.T = 0.00000000000000000000e+00\n p.p3 = ")
    assert err.endswith(" Tr = 0.00000000000000000000e+00\n")


def test_nan_cosine_inside_a_driver_raises_runtime_error(capfd):
    p = resting_particle()
    with pytest.raises(RuntimeError, match="cosine"):
        velunith.simulate_track(p, velunith.HomoEarth(), 0.0, velunith.RandomNumber())
    assert "costheta = nan" in capfd.readouterr().err
