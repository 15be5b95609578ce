"""simulate_ensemble: reproducibility across threads and index splits, agreement
with the single-particle Python loop (depths, one sphere, full tracks), isolated
failures, input checks, Ctrl-C."""

import gc
import os
import signal
import threading
import time

import numpy as np
import pytest
from scipy import stats

import velunith

C = velunith.cvar
KM = C.km
V_EARTH = np.array([0.0, 232 * C.km / C.sec, 0.0])
DEPTHS = (1.4 * KM, 100 * KM, 1000 * KM)
TCUT = 1e-7  # GeV
EVENT_KEYS = ("particle", "depth", "t", "T", "r", "p3")
PARTICLE_KEYS = ("n_scatter", "status")


@pytest.fixture(scope="module")
def layered():
    """m = 0.5 GeV, sigma0 = 1e-32 cm^2 in the cached layered Earth: tens of
    scatterings per particle, some fall below the cut."""
    p = velunith.SIDM(1e-32 * C.cm**2, 0.5)
    earth = velunith.PREMEarth()
    earth.setCache(p)
    return p, earth


def run(layered, source=None, n=300, seed=11, **kw):
    p, earth = layered
    kw.setdefault("Tcut", TCUT)
    kw.setdefault("depths", DEPTHS)
    return velunith.simulate_ensemble(
        p, earth, source or velunith.HaloSource(V_EARTH), n, seed, **kw
    )


def assert_identical(a, b):
    for key in EVENT_KEYS + PARTICLE_KEYS + ("error_particle",):
        assert a[key].dtype == b[key].dtype, key
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)
    assert a["error_message"] == b["error_message"]


def test_result_layout_and_units(layered):
    res = run(layered)
    k = len(res["t"])
    assert k > 300
    assert res["r"].shape == (k, 3) and res["p3"].shape == (k, 3)
    assert res["n_scatter"].shape == res["status"].shape == (300,)
    # Positions in km on the crossed spheres.
    radius = np.linalg.norm(res["r"], axis=1)
    expected = (C.rEarth - np.asarray(DEPTHS)[res["depth"]]) / KM
    np.testing.assert_allclose(radius, expected, rtol=1e-9)
    # Ordered by particle, then depth, then time.
    order = np.lexsort((res["t"], res["depth"], res["particle"]))
    np.testing.assert_array_equal(order, np.arange(k))
    assert set(np.unique(res["status"])) == {1, 2}
    assert velunith.ENSEMBLE_STATUS[1] == "left_earth"
    assert velunith.ENSEMBLE_STATUS[2] == "below_Tcut"
    # Momentum and kinetic energy agree (m = 0.5 GeV, non-relativistic).
    p = np.linalg.norm(res["p3"], axis=1)
    np.testing.assert_allclose(res["T"], p * p / (2 * 0.5), rtol=1e-3)


def test_arrays_own_their_data(layered):
    # The arrays take over the engine's buffers: each outlives the dict and
    # the others, is writable, and frees its buffer with itself (the leak
    # check of the sanitizer run sees that).
    res = run(layered, n=50)
    expected = {key: value.copy() for key, value in res.items() if key != "error_message"}
    arrays = [res[key] for key in expected]
    del res
    gc.collect()
    for a, (key, want) in zip(arrays, expected.items()):
        assert a.flags.c_contiguous and a.flags.writeable, key
        np.testing.assert_array_equal(a, want)
        a[...] = 0  # writing one array leaves the others alone
    for a in arrays:
        assert not a.any()
    # Empty outputs (no events, no errors) are ordinary empty arrays.
    empty = run(layered, n=3, depths=(), record="sphere", r0=np.zeros(3), R=1e-3 * KM)
    assert empty["t"].shape == (0,) and empty["r"].shape == (0, 3)
    assert empty["error_particle"].shape == (0,)


@pytest.mark.parametrize(
    "source",
    [
        velunith.HaloSource(V_EARTH),
        velunith.DirectionSource(1e-6, 0.4, 2.0),
        velunith.IsotropicSource(1e-6),
        velunith.HaloSource(V_EARTH, sampling="fast"),
        velunith.IsotropicSource(1e-6, sampling="fast"),
    ],
    ids=["halo", "direction", "isotropic", "halo-fast", "isotropic-fast"],
)
def test_bit_identical_for_any_thread_count_and_split(layered, source):
    one = run(layered, source, threads=1)
    for threads in (2, 7, 0):
        assert_identical(one, run(layered, source, threads=threads))
    pieces = [
        run(layered, source, n=n, first=first, threads=3)
        for first, n in ((0, 1), (1, 150), (151, 149))
    ]
    joined = {
        key: np.concatenate([piece[key] for piece in pieces]) for key in EVENT_KEYS + PARTICLE_KEYS
    }
    for key in EVENT_KEYS + PARTICLE_KEYS:
        np.testing.assert_array_equal(one[key], joined[key], err_msg=key)
    assert not np.array_equal(one["t"][:10], run(layered, source, seed=12)["t"][:10])


@pytest.mark.parametrize("seed, index", [(0, 0), (77, 500), (2**64 - 1, 2**64 - 1)])
def test_particle_stream_is_philox_keyed_by_the_seed(seed, index):
    # Independent reference: NumPy's Philox4x64-10 under the key (seed,
    # "velunith"), started so that its first block is the counter (0, index).
    start = ((index << 64) - 1) % (1 << 256)
    words = lambda *w: np.array(w, dtype=np.uint64)
    bitgen = np.random.Philox(
        key=words(seed, int.from_bytes(b"velunith", "big")),
        counter=words(*[(start >> (64 * k)) & (2**64 - 1) for k in range(4)]),
    )
    raw = [int(x) for x in bitgen.random_raw(10)]
    rn = velunith.ensemble_random_number(seed, index)
    # Mixed operations: each consumes one output with the same three steps.
    draws = [rn.uniform_xi() for _ in range(5)] + [rn.uniform_ab(-1.0, 3.0) for _ in range(5)]
    expected = [min(x * 2.0**-64, 1 - 2.0**-53) for x in raw]
    expected[5:] = [u * 4.0 - 1.0 for u in expected[5:]]
    assert draws == expected


@pytest.mark.parametrize(
    "source, init",
    [
        (
            velunith.HaloSource(V_EARTH),
            lambda p, rn: velunith.init_halo(p, 0.0, 0.0, V_EARTH, rn, 1.1 * C.rEarth),
        ),
        (
            velunith.DirectionSource(1e-6, 0.4, 2.0),
            lambda p, rn: velunith.init_Tbl(p, 1e-6, 0.4, 2.0, rn),
        ),
        (velunith.IsotropicSource(1e-6), lambda p, rn: velunith.init_T_isotropic(p, 1e-6, rn)),
    ],
    ids=["halo", "direction", "isotropic"],
)
def test_same_events_as_the_loop_with_the_particle_streams(layered, source, init):
    p, earth = layered
    first, n, seed = 500, 40, 77
    res = run(layered, source, n=n, seed=seed, first=first)
    rows, v_init = [], []
    for i in range(first, first + n):
        rn = velunith.ensemble_random_number(seed, i)
        init(p, rn)
        v_init.append(np.ravel(p.v) * (C.sec / C.km))
        velunith.inject(p)
        for k, events in enumerate(velunith.simulate_cross_depth(p, earth, TCUT, DEPTHS, rn)):
            rows += [(i, k, e.t, e.T, *np.ravel(e.r), *np.ravel(e.p3)) for e in events]
    loop = np.array(rows)
    assert len(loop) == len(res["t"]) > 0
    np.testing.assert_array_equal(loop[:, 0], res["particle"])
    np.testing.assert_array_equal(loop[:, 1], res["depth"])
    np.testing.assert_array_equal(loop[:, 2], res["t"])
    np.testing.assert_array_equal(loop[:, 3], res["T"])
    np.testing.assert_array_equal(loop[:, 4:7], res["r"])
    np.testing.assert_array_equal(loop[:, 7:10], res["p3"])
    np.testing.assert_array_equal(np.array(v_init), res["v_initial"])


# A sphere off the centre: 4 km above the surface at the +z pole, 124 km deep
# at the -z pole.
SPHERE = dict(r0=np.array([0.0, 0.0, 64 * KM]), R=C.rEarth - 60 * KM)


@pytest.mark.parametrize("record", ["sphere", "track"])
@pytest.mark.parametrize(
    "source, init",
    [
        (
            velunith.HaloSource(V_EARTH),
            lambda p, rn: velunith.init_halo(p, 0.0, 0.0, V_EARTH, rn, 1.1 * C.rEarth),
        ),
        (velunith.IsotropicSource(1e-6), lambda p, rn: velunith.init_T_isotropic(p, 1e-6, rn)),
    ],
    ids=["halo", "isotropic"],
)
def test_sphere_and_track_records_equal_the_single_particle_drivers(layered, record, source, init):
    p, earth = layered
    first, n, seed = 300, 120, 5
    rows = []
    for i in range(first, first + n):
        rn = velunith.ensemble_random_number(seed, i)
        init(p, rn)
        velunith.inject(p)
        if record == "sphere":
            events = velunith.simulate_cross_sphere(p, earth, TCUT, SPHERE["r0"], SPHERE["R"], rn)
        else:
            events = velunith.simulate_track(p, earth, TCUT, rn)
        rows += [(i, e.t, e.T, *np.ravel(e.r), *np.ravel(e.p3)) for e in events]
    loop = np.array(rows)
    assert len(loop) > 10
    kw = dict(SPHERE) if record == "sphere" else {}
    one = run(
        layered, source, n=n, seed=seed, first=first, depths=(), record=record, threads=1, **kw
    )
    np.testing.assert_array_equal(loop[:, 0], one["particle"])
    np.testing.assert_array_equal(one["depth"], np.zeros(len(loop), dtype=np.int32))
    np.testing.assert_array_equal(loop[:, 1], one["t"])
    np.testing.assert_array_equal(loop[:, 2], one["T"])
    np.testing.assert_array_equal(loop[:, 3:6], one["r"])
    np.testing.assert_array_equal(loop[:, 6:9], one["p3"])
    assert np.isin(one["status"], (1, 2)).all()
    assert_identical(
        one,
        run(
            layered, source, n=n, seed=seed, first=first, depths=(), record=record, threads=4, **kw
        ),
    )
    pieces = [
        run(layered, source, n=m, seed=seed, first=start, depths=(), record=record, threads=4, **kw)
        for start, m in ((first, 13), (first + 13, n - 13))
    ]
    for key in EVENT_KEYS + PARTICLE_KEYS:
        np.testing.assert_array_equal(
            one[key], np.concatenate([piece[key] for piece in pieces]), err_msg=key
        )


def test_track_record_layout(layered):
    res = run(layered, n=50, depths=(), record="track")
    # One event before each flight and the final state, in time order.
    per = np.bincount(res["particle"], minlength=50)
    left = res["status"] == 1
    np.testing.assert_array_equal(per[left], res["n_scatter"][left] + 2)
    np.testing.assert_array_equal(per[~left], res["n_scatter"][~left] + 1)
    order = np.lexsort((res["t"], res["particle"]))
    np.testing.assert_array_equal(order, np.arange(len(res["t"])))
    # The final states: outside the Earth (km) or below the cut (GeV).
    last = np.cumsum(per) - 1
    outside = np.linalg.norm(res["r"][last], axis=1) >= C.rEarth / KM * (1 - 1e-12)
    assert np.all(outside[left])
    assert np.all(res["T"][last][~left] < TCUT)


@pytest.mark.parametrize(
    "change, error",
    [
        (dict(record="spheres"), ValueError),
        (dict(record=1), TypeError),
        (dict(record="sphere"), ValueError),  # r0 and R missing
        (dict(record="sphere", r0=(0.0, 0.0, 0.0)), ValueError),
        (dict(record="sphere", R=C.rEarth / 2), ValueError),
        (dict(record="sphere", r0=(0.0, 0.0), R=C.rEarth / 2), ValueError),
        (dict(record="sphere", r0=(0.0, np.nan, 0.0), R=C.rEarth / 2), ValueError),
        (dict(record="sphere", r0=(0.0, 0.0, 0.0), R=0.0), ValueError),
        (dict(record="sphere", r0=(0.0, 0.0, 0.0), R=np.inf), ValueError),
        (dict(record="sphere", r0=(0.0, 0.0, 0.0), R=C.rEarth / 2, depths=DEPTHS), ValueError),
        (dict(record="track", depths=DEPTHS), ValueError),
        (dict(record="track", R=C.rEarth / 2), ValueError),
        (dict(record="depths", depths=DEPTHS, r0=(0.0, 0.0, 0.0)), ValueError),
    ],
)
def test_bad_records_are_refused(layered, change, error):
    p, earth = layered
    args = dict(source=velunith.HaloSource(V_EARTH), n=10, seed=1)
    args.update(change)
    with pytest.raises(error, match="simulate_ensemble"):
        velunith.simulate_ensemble(p, earth, **args)


def test_same_distributions_as_the_python_loop(layered):
    """The ensemble and the loop of init_halo, inject and simulate_cross_depth
    use different random streams, so they are compared as samples: two-sample
    Kolmogorov-Smirnov tests with fixed seeds, each failing by chance with
    probability below 1e-4 (three tests: false alarm rate < 3e-4)."""
    p, earth = layered
    n = 3000
    rn = velunith.RandomNumber(2024)
    loop_T, loop_count = [], []
    for _ in range(n):
        velunith.init_halo(p, 0.0, 0.0, V_EARTH, rn, 1.1 * C.rEarth)
        velunith.inject(p)
        events = velunith.simulate_cross_depth(p, earth, TCUT, [1.4 * KM, 100 * KM], rn)
        loop_T.extend(e.T for e in events[0])
        loop_count.append(len(events[1]))
    res = velunith.simulate_ensemble(
        p, earth, velunith.HaloSource(V_EARTH), n, 99, Tcut=TCUT, depths=[1.4 * KM, 100 * KM]
    )
    ens_T = res["T"][res["depth"] == 0]
    ens_count = np.bincount(res["particle"][res["depth"] == 1], minlength=n)
    assert stats.ks_2samp(loop_T, ens_T).pvalue > 1e-4
    # Crossings of 100 km per particle: a discrete sample, compared by a
    # chi-square test of the counts 0, 1, 2, >= 3.
    table = np.array(
        [np.bincount(np.minimum(c, 3), minlength=4) for c in (np.asarray(loop_count), ens_count)]
    )
    assert stats.chi2_contingency(table).pvalue > 1e-4
    # Speed at 1.4 km: log T spread over decades, compared by its mean too.
    assert stats.ttest_ind(np.log(loop_T), np.log(ens_T), equal_var=False).pvalue > 1e-4


def test_delta_tracking_earth_gives_the_same_distributions(layered):
    """PREMEarthDelta samples the flights of PREMEarth by delta tracking: other
    draws, the same distributions. Ensemble runs on both are compared by a
    two-sample KS test of the kinetic energies at 1.4 km and a chi-square test
    of the scatterings per particle (each false alarm below 1e-4)."""
    p, exact = layered
    delta = velunith.PREMEarthDelta()
    delta.setCache(p)
    source = velunith.HaloSource(V_EARTH)
    a = velunith.simulate_ensemble(p, exact, source, 4000, 3, Tcut=TCUT, depths=DEPTHS)
    b = velunith.simulate_ensemble(p, delta, source, 4000, 4, Tcut=TCUT, depths=DEPTHS)
    assert stats.ks_2samp(a["T"], b["T"]).pvalue > 1e-4
    edges = [0, 3, 10, 30, 10**9]
    table = np.array([np.histogram(r["n_scatter"], edges)[0] for r in (a, b)])
    assert stats.chi2_contingency(table).pvalue > 1e-4
    # The single-particle drivers take it like any Earth model.
    rn = velunith.RandomNumber(8)
    velunith.init_halo(p, 0.0, 0.0, V_EARTH, rn, 1.1 * C.rEarth)
    velunith.inject(p)
    assert len(velunith.simulate_track(p, delta, TCUT, rn)) >= 2
    assert isinstance(delta, velunith.PREMEarth)


KMS = C.km / C.sec


@pytest.mark.parametrize(
    "make",
    [
        lambda sampling: velunith.HaloSource(V_EARTH, sampling=sampling),
        lambda sampling: velunith.HaloSource(
            V_EARTH, vmin=300 * KMS, vmax=500 * KMS, sampling=sampling
        ),
        # A window far in the tail, where the fast sampler uses the driver's.
        lambda sampling: velunith.HaloSource(V_EARTH, vmin=720 * KMS, sampling=sampling),
        lambda sampling: velunith.DirectionSource(1e-6, -0.3, 1.1, sampling=sampling),
        lambda sampling: velunith.IsotropicSource(1e-6, sampling=sampling),
    ],
    ids=["halo", "halo-window", "halo-tail", "direction", "isotropic"],
)
def test_fast_sampling_gives_the_driver_distributions(make):
    """sampling="fast" draws other numbers than the initial-condition
    functions; its initial velocities and starting points must follow the same
    distributions. Without scattering (sigma0 = 1e-45 cm^2) the first crossing
    of 1.4 km is where the straight line from the disk enters the Earth. Each
    source makes up to seven two-sample KS tests with fixed seeds, each failing
    by chance with probability below 1e-4 (false alarm rate < 7e-4 per
    source)."""
    p = velunith.SIDM(1e-45 * C.cm**2, 0.5)
    earth = velunith.HomoEarth()
    earth.setCache(p)
    n = 20000
    runs = [
        velunith.simulate_ensemble(p, earth, make(sampling), n, seed, depths=[1.4 * KM])
        for sampling, seed in (("driver", 31), ("fast", 32))
    ]
    for res in runs:
        assert (res["status"] == 1).all() and not res["n_scatter"].any()
        assert not np.isnan(res["v_initial"]).any()
    driver, fast = runs
    assert not np.array_equal(driver["r"][:4], fast["r"][:4])
    # (A few grazing lines pass above 1.4 km and have no crossing.)
    entry = [res["r"][np.flatnonzero(np.diff(res["particle"], prepend=-1))] for res in runs]
    assert min(len(e) for e in entry) > 0.99 * n
    v = [res["v_initial"] for res in runs]
    for c in range(3):
        assert stats.ks_2samp(entry[0][:, c], entry[1][:, c]).pvalue > 1e-4, ("r", c)
    if np.ptp(v[0]) > 0:
        for c in range(3):
            assert stats.ks_2samp(v[0][:, c], v[1][:, c]).pvalue > 1e-4, ("v", c)
        speed = [np.linalg.norm(x, axis=1) for x in v]
        if np.ptp(speed[0]) > 1e-9 * speed[0].max():
            assert stats.ks_2samp(speed[0], speed[1]).pvalue > 1e-4, "|v|"
        else:  # a fixed energy: one speed, up to rounding
            np.testing.assert_allclose(speed[1], speed[0], rtol=1e-12)
    else:  # a fixed direction and energy: the same velocity
        np.testing.assert_allclose(v[1], v[0], rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("sampling", ["driver", "fast"])
def test_particles_that_miss_the_earth_are_counted_and_the_rest_runs(layered, sampling):
    # A starting disk twice as wide as the Earth: lines beyond rEarth miss it.
    wide = velunith.IsotropicSource(1e-6, R=3 * C.rEarth, radius=2 * C.rEarth, sampling=sampling)
    res = run(layered, wide, n=400)
    missed = res["status"] == velunith.ENSEMBLE_STATUS.index("missed_earth")
    # A quarter of the disk lies in front of the Earth: 300 +- 8.7 misses
    # expected; the bounds are over 5 sigma wide (p < 1e-6). A miss is an
    # outcome, not a failure: no message.
    assert 255 < missed.sum() < 345
    assert len(res["error_particle"]) == len(res["error_message"]) == 0
    assert np.all(res["n_scatter"][missed] == 0)
    assert not np.isin(res["particle"], np.flatnonzero(missed)).any()
    assert np.isin(res["status"][~missed], (1, 2)).all()
    assert len(res["t"]) > 0


def test_helm_model_runs_and_its_tables_are_checked():
    p = velunith.SIHelmDM(1e-34 * C.cm**2, 10.0)
    earth = velunith.PREMEarth(C.rEarth, C.m, True)
    source = velunith.HaloSource(V_EARTH)
    with pytest.raises(ValueError, match="does not cover"):
        velunith.simulate_ensemble(p, earth, source, 5, 1)
    core = [
        ("Fe", 26, 56),
        ("Si", 14, 28),
        ("Ni", 28, 58),
        ("S", 16, 32),
        ("Cr", 24, 52),
        ("Mn", 25, 55),
        ("P", 15, 31),
        ("C", 6, 12),
    ]
    for t in list(earth.getTargets()):
        p.initCrossSectionCDF(1e-12, 1e-9, t, 200)
    for name, Z, A in core:
        p.initCrossSectionCDF(1e-12, 1e-9, velunith.Target(name, Z, A, A * C.mu), 200)
    p.initCrossSectionCDF(1e-12, 1e-9, velunith.Target("H", 1, 1, C.mp), 200)
    with pytest.raises(ValueError, match="does not cover"):  # recoils up to 1e-9 GeV only
        velunith.simulate_ensemble(p, earth, source, 5, 1)
    for t in list(earth.getTargets()):
        p.initCrossSectionCDF(1e-12, 1e-4, t, 200)
    for name, Z, A in core:
        p.initCrossSectionCDF(1e-12, 1e-4, velunith.Target(name, Z, A, A * C.mu), 200)
    p.initCrossSectionCDF(1e-12, 1e-4, velunith.Target("H", 1, 1, C.mp), 200)
    kw = dict(Tcut=1e-9, depths=[1.4 * KM])
    one = velunith.simulate_ensemble(p, earth, source, 60, 3, threads=1, **kw)
    assert len(one["t"]) > 0
    assert_identical(one, velunith.simulate_ensemble(p, earth, source, 60, 3, threads=4, **kw))


@pytest.mark.parametrize(
    "change, error",
    [
        (dict(n=0), ValueError),
        (dict(n=-5), ValueError),
        (dict(depths=[0.0]), ValueError),
        (dict(depths=[C.rEarth]), ValueError),
        (dict(depths=[-KM]), ValueError),
        (dict(source=velunith.IsotropicSource(0.0)), ValueError),
        (dict(source=velunith.DirectionSource(-1e-6, 0, 0)), ValueError),
        (dict(source=velunith.HaloSource(V_EARTH, vmin=0.9, vmax=0.5)), ValueError),
        (dict(source="halo"), TypeError),
        (
            dict(source=velunith.HaloSource(V_EARTH, vmin=900 * C.km / C.sec, sampling="fast")),
            ValueError,
        ),
        (dict(first=-1), ValueError),
        (dict(seed=-1), ValueError),
        (dict(threads=-2), ValueError),
        (dict(n=1.5), TypeError),
    ],
)
def test_bad_input_is_refused(layered, change, error):
    p, earth = layered
    args = dict(source=velunith.HaloSource(V_EARTH), n=10, seed=1, depths=DEPTHS)
    args.update(change)
    with pytest.raises(error):
        velunith.simulate_ensemble(p, earth, **args)


@pytest.mark.parametrize(
    "make",
    [
        lambda **kw: velunith.HaloSource(V_EARTH, **kw),
        lambda **kw: velunith.IsotropicSource(1e-6, **kw),
        lambda **kw: velunith.DirectionSource(1e-6, 0.0, 0.0, **kw),
    ],
    ids=["halo", "isotropic", "direction"],
)
def test_unknown_sampling_is_refused(make):
    with pytest.raises(ValueError, match="unknown sampling 'quick'"):
        make(sampling="quick")
    with pytest.raises(TypeError, match="sampling must be one of 'driver', 'fast'"):
        make(sampling=1)
    assert velunith.ENSEMBLE_SAMPLING == ("driver", "fast")


def test_models_of_the_wrong_kind_are_refused(layered):
    p, earth = layered
    with pytest.raises(TypeError):
        velunith.simulate_ensemble(earth, p, velunith.IsotropicSource(1e-6), 5, 1)


def pair_models(particle, earth_name):
    """Ready models of the named classes: Helm-based ones with tables for the
    Earth's nuclei (the SIModelDM with a light mediator, so that it differs
    from its base), the Earth with its cross-section table for the model."""
    earth = getattr(velunith, earth_name)()
    if earth_name == "ShellEarth":
        earth.addLayeredEarth(C.rEarth)
    # The light mediator's cross-section at the reference momentum is far
    # above that at these momentum transfers: a larger sigma0 for a similar rate.
    sigma, args = (1e-29, ("helm", 1.0, "light", 0.0)) if particle == "SIModelDM" else (1e-32, ())
    p = getattr(velunith, particle)(sigma * C.cm**2, 0.5, *args)
    if particle != "SIDM":
        for t in earth.getTargets():
            p.initCrossSectionCDF(1e-14, 1e-5, t, 60)
    earth.useCrossSectionTable(p)
    return p, earth


@pytest.mark.parametrize("pair", velunith.ENSEMBLE_MODELS, ids="-".join)
def test_every_model_pair_runs_as_its_own_classes(pair):
    # Each pair has its own engine, found by the models' exact classes: its
    # events are those of the single-particle drivers with the same models.
    p, earth = pair_models(*pair)
    seed, n, depths = 5, 12, [1.4 * KM, 100 * KM]
    res = velunith.simulate_ensemble(
        p, earth, velunith.HaloSource(V_EARTH), n, seed, Tcut=1e-8, depths=depths, threads=2
    )
    rows = []
    for i in range(n):
        rn = velunith.ensemble_random_number(seed, i)
        velunith.init_halo(p, 0.0, 0.0, V_EARTH, rn, 1.1 * C.rEarth)
        velunith.inject(p)
        for k, events in enumerate(velunith.simulate_cross_depth(p, earth, 1e-8, depths, rn)):
            rows += [(i, k, e.T) for e in events]
    loop = np.array(rows)
    assert res["n_scatter"].sum() > 0
    np.testing.assert_array_equal(loop[:, 0], res["particle"])
    np.testing.assert_array_equal(loop[:, 1], res["depth"])
    np.testing.assert_array_equal(loop[:, 2], res["T"])


def test_enumeration_codes_come_from_the_library():
    # The Python names of the engine's enumerations, in the order of their
    # codes; each source kind's code is the library's.
    assert velunith.ENSEMBLE_RECORD == ("depths", "sphere", "track")
    assert velunith.ENSEMBLE_TRANSPORT == ("monte-carlo", "straight-line")
    codes = velunith._ensemble_codes()["source"]
    kinds = (velunith.HaloSource, velunith.DirectionSource, velunith.IsotropicSource)
    assert [k.kind for k in kinds] == [codes[n] for n in ("halo", "direction", "isotropic")]


def test_ctrl_c_stops_a_long_run_promptly(layered):
    # Tens of seconds of work on two threads; SIGINT arrives after 0.3 s.
    # Python's own handler is installed for the test: a process started with
    # SIGINT ignored (a shell's background job) has none.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            run(layered, n=10_000_000, depths=(), threads=2)
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
    # Generous bound: the run would take far longer uncancelled.
    assert time.monotonic() - start < 10
    # The module works normally afterwards.
    assert len(run(layered, n=20)["status"]) == 20


def _sidm(sigma_cm2, m=0.5):
    return velunith.SIDM(sigma_cm2 * C.cm**2, m)


def _cached(earth, p):
    earth.setCache(p)
    return earth


# Models and geometries that used to give silently wrong answers (half the
# crossings, no scatterings, every particle failed): refused before any work.
@pytest.mark.parametrize(
    "make, message",
    [
        (
            lambda: (_sidm(1e-34), _cached(velunith.HomoEarth(np.nan), _sidm(1e-34)), {}),
            "rfinal must be finite",
        ),
        (
            lambda: (_sidm(1e-34), _cached(velunith.HomoEarth(np.inf), _sidm(1e-34)), {}),
            "rfinal must be finite",
        ),
        (
            lambda: (_sidm(1e-34), velunith.PREMEarthDelta(np.nan, C.m, True), {}),
            "radius must be finite",
        ),
        (
            lambda: (_sidm(-1e-34), velunith.PREMEarth(C.rEarth, C.m, True), {}),
            "cross-sections must be finite and >= 0",
        ),
        (
            lambda: (_sidm(np.nan), _cached(velunith.HomoEarth(), _sidm(np.nan)), {}),
            "cross-sections must be finite and >= 0",
        ),
        (
            lambda: (_sidm(1e-34, 1e300), _cached(velunith.HomoEarth(), _sidm(1e-34, 1e300)), {}),
            "mass must lie in",
        ),
        (
            lambda: (_sidm(1e-34, 1e-300), _cached(velunith.HomoEarth(), _sidm(1e-34, 1e-300)), {}),
            "mass must lie in",
        ),
        (
            lambda: (
                _sidm(1e-34),
                _cached(velunith.HomoEarth(), _sidm(1e-34)),
                {"depths": [1e-12 * C.km]},
            ),
            "depths below 1 m",
        ),
        (
            lambda: (
                _sidm(1e-34),
                _cached(velunith.HomoEarth(), _sidm(1e-34)),
                {"source": velunith.HaloSource(V_EARTH, R=0.9 * C.rEarth)},
            ),
            "outside the Earth",
        ),
        (
            lambda: (_sidm(1e-34), _cached(velunith.HomoEarth(), _sidm(1e-34)), {"n": 10**15}),
            "GB for their per-particle results",
        ),
        (
            lambda: (
                _sidm(1e-34),
                _cached(velunith.HomoEarth(), _sidm(1e-34)),
                {"depths": (), "record": "sphere", "r0": np.zeros(3), "R": C.rEarth - 0.5 * C.m},
            ),
            "at least 1 m below its surface",
        ),
    ],
)
def test_models_and_geometries_that_would_mislead_are_refused(make, message):
    # Refused when the model is made (Earth models with a NaN radius or
    # rfinal: the library's exception, RuntimeError through the binding) or
    # by simulate_ensemble before any work (ValueError).
    with pytest.raises((ValueError, RuntimeError), match=message):
        p, earth, change = make()
        args = dict(source=velunith.HaloSource(V_EARTH), n=10, seed=1, depths=DEPTHS)
        args.update(change)
        velunith.simulate_ensemble(p, earth, **args)


def test_particles_slowed_to_rest_are_recorded_without_the_failure_lines(capfd):
    # Tcut = 0 with a nucleus-mass particle and a huge cross-section: many
    # particles slow to a kinetic energy of a few denormals, where the
    # scattering cosine is not a number or a flight finds no root. The
    # ensemble records each as a library error with its message; the lines
    # the single-particle functions write before throwing stay out of the
    # terminal (the model's clamp warnings remain).
    p = velunith.SIDM(1e-24 * C.cm**2, 16.0)
    prem = velunith.PREMEarth()
    prem.useCrossSectionTable(p)
    messages = set()
    for earth in (velunith.HomoEarth(), prem):
        capfd.readouterr()
        out = velunith.simulate_ensemble(
            p, earth, velunith.IsotropicSource(1e-6), 300, 7, Tcut=0.0, threads=2
        )
        failed = out["status"] == velunith.ENSEMBLE_STATUS.index("library_error")
        assert failed.sum() > 50
        assert sorted(out["error_particle"]) == list(np.flatnonzero(failed))
        messages |= set(out["error_message"])
        err = capfd.readouterr().err
        assert "costheta = nan" not in err and "costheta = -nan" not in err
        assert "fmid" not in err
    assert messages == {
        "scatter: the scattering cosine is not a number or outside [-1, 1]",
        "Root must be bracketed for bisection.",
    }
    # A single scattering still writes its lines (the fatal diagnostic).
    q = velunith.SIDM(1e-30, 16.0)
    q.setR(np.array([0.0, 0.0, 0.5 * C.rEarth]))
    q.setV(np.array([0.0, 0.0, 0.0]))
    q.in_earth = True
    with pytest.raises(RuntimeError, match="scattering cosine"):
        velunith.scatter(q, velunith.HomoEarth(), velunith.RandomNumber(1))
    assert "costheta = " in capfd.readouterr().err
