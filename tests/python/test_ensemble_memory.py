"""The memory of freed simulate_ensemble results, kept for reuse by later runs:
results written to reused memory, the decay time, release, bad settings."""
import gc
import math
import os
import signal
import time
import warnings

import numpy as np
import pytest

import velunith

C = velunith.cvar
N = 400000  # fast particles without scattering: arrays of 8 MiB and more


@pytest.fixture
def decay():
    """Restores the decay time and empties the cache after the test."""
    previous = velunith.ensemble_memory_decay()
    yield
    velunith.ensemble_memory_decay(previous)
    velunith.ensemble_memory_release()


@pytest.fixture(scope="module")
def cheap():
    p = velunith.SIDM(1e-40 * C.cm ** 2, 0.5)
    earth = velunith.HomoEarth()
    earth.setCache(p)
    source = velunith.HaloSource(np.array([0.0, 232 * C.km / C.sec, 0.0]), sampling="fast")
    return lambda seed: velunith.simulate_ensemble(p, earth, source, N, seed, Tcut=1e-10,
                                                   depths=[1.4 * C.km], threads=2)


def test_results_on_reused_memory_equal_those_on_fresh_memory(cheap, decay):
    velunith.ensemble_memory_decay(60.0)
    first = cheap(1)
    kept = first["r"]  # an array still in use is not reused
    kept_copy = kept.copy()
    del first
    gc.collect()
    cached = velunith.ensemble_memory_cached()
    assert cached > 24 * N
    reused = cheap(2)
    assert velunith.ensemble_memory_cached() < cached
    velunith.ensemble_memory_decay(0.0)
    assert velunith.ensemble_memory_cached() == 0
    fresh = cheap(2)
    for key, value in fresh.items():
        if key == "error_message":
            assert reused[key] == value
        else:
            np.testing.assert_array_equal(reused[key], value, err_msg=key)
    np.testing.assert_array_equal(kept, kept_copy)
    # With a decay of 0 nothing is kept.
    del fresh
    gc.collect()
    assert velunith.ensemble_memory_cached() == 0


def test_kept_memory_leaves_after_the_decay_time_or_on_release(cheap, decay):
    assert velunith.ensemble_memory_decay(0.05) >= 0
    cheap(3)  # the result is dropped at once
    gc.collect()
    deadline = time.monotonic() + 10
    while velunith.ensemble_memory_cached() > 0:
        assert time.monotonic() < deadline, "kept memory outlived its decay time"
        time.sleep(0.01)
    assert velunith.ensemble_memory_decay(60.0) == pytest.approx(0.05)
    cheap(4)
    gc.collect()
    cached = velunith.ensemble_memory_cached()
    assert cached > 0
    assert velunith.ensemble_memory_release() == cached
    assert velunith.ensemble_memory_cached() == 0
    assert velunith.ensemble_memory_decay() == 60.0  # None only reads it


@pytest.mark.parametrize("seconds, error", [(-1.0, ValueError), (math.nan, ValueError),
                                            (math.inf, ValueError), ("soon", TypeError)])
def test_bad_decay_times_are_refused(seconds, error, decay):
    before = velunith.ensemble_memory_decay()
    with pytest.raises(error, match="ensemble_memory_decay"):
        velunith.ensemble_memory_decay(seconds)
    assert velunith.ensemble_memory_decay() == before


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_forked_child_runs_and_keeps_memory_of_its_own(cheap, decay):
    # The parent keeps memory and its background thread runs when it forks;
    # the child must find the cache unlocked, reuse what it inherited and
    # start a thread of its own (else it would hang or never give memory
    # back). The decay leaves time for a slow build (AddressSanitizer) to
    # reach the check while the memory is still kept.
    velunith.ensemble_memory_decay(2.0)
    cheap(5)
    gc.collect()
    assert velunith.ensemble_memory_cached() > 0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        pid = os.fork()
    if pid == 0:
        ok = False
        try:
            cheap(6)
            gc.collect()
            deadline = time.monotonic() + 30
            while velunith.ensemble_memory_cached() > 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            ok = velunith.ensemble_memory_cached() == 0
        finally:
            os._exit(0 if ok else 1)
    deadline = time.monotonic() + 90
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung")
        time.sleep(0.02)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
