"""Bad input that once hung the module or exhausted the machine, and Ctrl-C
during a long table build.

Every call runs in a child interpreter with a time limit, so that a
regression (a sampler that loops again, a table that allocates gigabytes)
fails here instead of hanging the test run. Each refused call answers in
milliseconds; the limits are generous bounds for a busy machine, not
measurements.
"""

import json
import signal
import subprocess
import sys
import textwrap
import time

import pytest

CHILD_TIMEOUT = 60  # s, for the child to start, answer and exit

PRELUDE = """\
import json, math
import numpy as np
import velunith as vl
C = vl.cvar
KMS = C.km / C.sec  # 1 km/s in units of c
V_EARTH = np.array([11.1, 232.0 + 12.2, 7.3]) * KMS
RN = vl.RandomNumber(1)
FE = vl.Target("Fe", 26, 56, 56 * C.mu)
"""


def outcome_in_child(call):
    """Runs the expression `call` in a child interpreter (names of PRELUDE
    defined); returns (the names of the exception's classes, most derived
    first, or ("returned",), message)."""
    code = PRELUDE + textwrap.dedent(f"""\
        try:
            {call}
            result = [["returned"], ""]
        except Exception as e:
            result = [[c.__name__ for c in type(e).__mro__], str(e)]
        print(json.dumps(result))
        """)
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, timeout=CHILD_TIMEOUT
    )
    assert done.returncode == 0, done.stderr
    names, text = json.loads(done.stdout.strip().splitlines()[-1])
    return tuple(names), text


# (call, exception class, start of the message)
HALO_V0_TINY = "sample_halo_velocity_earth_frame: v0 = 1e-30 is far too small for the width of"
CASES = {
    "init_halo-v0-1e-30": (
        "vl.init_halo(vl.SIDM(), 0.0, 0.0, V_EARTH, RN, 1.1 * C.rEarth, v0=1e-30)",
        "RuntimeError",
        HALO_V0_TINY,
    ),
    "init_halo-v0-1e-6-km-s": (
        "vl.init_halo(vl.SIDM(), 0.0, 0.0, V_EARTH, RN, 1.1 * C.rEarth, v0=1e-6 * KMS)",
        "RuntimeError",
        "sample_halo_velocity_earth_frame: v0 = 3.33564e-12 is far too small",
    ),
    "check_halo_velocity_earth_frame-v0-1e-30": (
        "vl.check_halo_velocity_earth_frame(V_EARTH, v0=1e-30)",
        "RuntimeError",
        HALO_V0_TINY,
    ),
    "earth-frame-window-at-the-top": (
        "vl.sample_halo_velocity_earth_frame(V_EARTH, RN, "
        "vmin=np.linalg.norm(V_EARTH) + C.vesc - 0.01 * KMS)",
        "RuntimeError",
        "sample_halo_velocity_earth_frame: the Earth-frame window [vmin, vmax] =",
    ),
    "sample_halo_speed-v0-1e-30": (
        "vl.sample_halo_speed(RN, v0=1e-30)",
        "RuntimeError",
        "sample_halo_speed: v0 = 1e-30 is far too small for the width of the "
        "speed window [vmin, vmax] = [0, 0.00181459]",
    ),
    "sample_halo_speed-v0-1e30": (
        "vl.sample_halo_speed(RN, v0=1e30)",
        "RuntimeError",
        "sample_halo_speed: v0 = 1e+30 is far above the speed window",
    ),
    "sample_halo_speed-v0-nan": (
        "vl.sample_halo_speed(RN, v0=math.nan)",
        "RuntimeError",
        "sample_halo_speed: v0 must be finite and > 0",
    ),
    "helm-table-points-1e9": (
        "vl.SIHelmDM().initCrossSectionCDF(1e-7, 1e-3, FE, 10**9)",
        "RuntimeError",
        "initCrossSectionCDF: n = 1000000000 exceeds the limit of 1000000 table "
        "points (the build would need at least 64 GB)",
    ),
}


@pytest.mark.parametrize("call, exc, message", CASES.values(), ids=CASES.keys())
def test_bad_input_is_refused_at_once(call, exc, message):
    names, text = outcome_in_child(call)
    assert exc in names, text
    assert text.startswith(message), text


def test_an_ensemble_of_a_halo_without_acceptance_is_refused():
    # The ensemble's validation draws one initial condition: the sampler's
    # refusal reaches the caller instead of an endless loop.
    names, text = outcome_in_child(
        "vl.simulate_ensemble(vl.SIDM(1e-40, 1.0), vl.HomoEarth(), "
        "vl.HaloSource(V_EARTH, v0=1e-30), 10, 1)"
    )
    # A refused argument is a ValueError and, as every library error, a
    # RuntimeError.
    assert (
        "InvalidArgumentError" in names and "ValueError" in names
    ) and "RuntimeError" in names, text
    assert "v0" in text


def test_the_refusing_checks_pass_valid_halo_parameters():
    names, text = outcome_in_child(
        "vl.check_halo_velocity_earth_frame(V_EARTH, 300 * KMS, 500 * KMS); "
        "vl.check_halo_speed(0.0, C.vesc)"
    )
    assert names == ("returned",), text


# Builds tables of 10^6 points (about 4 s each here) for new names, one
# after the other, until Ctrl-C. When the interruption comes from inside a
# build, the name being built has no table; a build that ignored Ctrl-C would
# finish first and leave its table.
CTRL_C_CHILD = (
    PRELUDE
    + """\
h = vl.SIHelmDM()
done = 0
print("building", flush=True)
try:
    while True:
        h.initCrossSectionCDF(1e-12, 1e-3, vl.Target("Fe%d" % done, 26, 56, 56 * C.mu), 10**6)
        done += 1
except KeyboardInterrupt:
    try:
        h.ff2Integral(1e-6, vl.Target("Fe%d" % done, 26, 56, 56 * C.mu))
        print("interrupted after the build", flush=True)
    except RuntimeError:
        print("interrupted inside the build", flush=True)
    raise
"""
)


def test_ctrl_c_stops_a_large_helm_table_build():
    # The child gets Ctrl-C's default action even if these tests were started
    # with SIGINT ignored (a shell's background job): Python then installs
    # its KeyboardInterrupt handler.
    p = subprocess.Popen(
        [sys.executable, "-c", CTRL_C_CHILD],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
    )
    try:
        assert p.stdout.readline().strip() == "building"
        time.sleep(0.5)  # well inside the first build
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=CHILD_TIMEOUT)
    finally:
        if p.poll() is None:  # no stray build left behind by a failure
            p.kill()
            p.wait()
    assert out.strip() == "interrupted inside the build", err
    assert err.strip().endswith("KeyboardInterrupt"), err
    assert p.returncode == -signal.SIGINT


# Each kind of library exception reaches Python as the module's class for it,
# which is also the built-in class of that kind and, as every library error,
# a velunith.Error and a RuntimeError.
# (call, the classes the exception must be an instance of)
KINDS = {
    "invalid_argument": (
        "vl.init_T_isotropic(vl.SIDM(), -1.0, RN)",
        ("InvalidArgumentError", "ValueError", "Error", "RuntimeError"),
    ),
    "out_of_range": (
        "vl.HomoEarth().calcLambda(vl.SIDM(), 99)",
        ("OutOfRangeError", "IndexError", "Error", "RuntimeError"),
    ),
    "runtime_error": (
        "vl.SIHelmDM().integrand(1e-6, 3)",
        ("Error", "RuntimeError"),
    ),
}


@pytest.mark.parametrize("call, classes", KINDS.values(), ids=KINDS.keys())
def test_library_exceptions_map_to_one_class_per_kind(call, classes):
    names, text = outcome_in_child(call)
    assert names[0] == classes[0], (names, text)
    assert set(classes) <= set(names), (names, text)
    if classes[0] == "Error":
        assert "ValueError" not in names and "IndexError" not in names


def test_the_exception_classes_are_the_modules_own():
    import velunith as vl

    assert issubclass(vl.Error, RuntimeError)
    for cls, builtin in [
        (vl.InvalidArgumentError, ValueError),
        (vl.OutOfRangeError, IndexError),
        (vl.NumericOverflowError, OverflowError),
    ]:
        assert issubclass(cls, vl.Error) and issubclass(cls, builtin)
        assert cls.__module__ == "velunith"
