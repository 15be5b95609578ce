"""Argument conversion at the module boundary: accepted values and error texts."""

import numpy as np
import pytest

import _velunith
import velunith

ARRAY_MSG = {
    "not_array": "The given input is not known as a NumPy array or matrix.",
    "dtype": "Type mismatch between NumPy and Eigen objects.",
    "ndim": "Eigen only support 1D or 2D array.",
    "row1": "Row dimension mismatch between NumPy and Eigen objects (1D).",
    "row2": "Row dimension mismatch between NumPy and Eigen objects (2D).",
    "col2": "Column dimension mismatch between NumPy and Eigen objects (2D).",
}


@pytest.fixture
def event():
    return velunith.Event(1.0, 2.0, np.array([1.0, 2.0, 3.0]), np.zeros(3))


@pytest.mark.parametrize(
    "value, key",
    [
        ([1.0, 2.0, 3.0], "not_array"),
        ((1.0, 2.0, 3.0), "not_array"),
        (None, "not_array"),
        (np.array([1, 2, 3]), "dtype"),
        (np.array([1, 2, 3], dtype=np.float32), "dtype"),
        (np.zeros((3, 1, 1)), "ndim"),
        (np.array(1.0), "ndim"),
        (np.zeros(4), "row1"),
        (np.zeros(2), "row1"),
        (np.zeros((1, 3)), "row2"),
        (np.zeros((3, 2)), "col2"),
    ],
)
def test_vector3_refused(event, value, key):
    before = event.r.copy()
    with pytest.raises(
        ValueError, match="^" + ARRAY_MSG[key].replace("(", r"\(").replace(")", r"\)") + "$"
    ):
        event.r = value
    assert np.array_equal(event.r, before)


@pytest.mark.parametrize(
    "value, expected",
    [
        (np.array([4.0, 5.0, 6.0]), [4.0, 5.0, 6.0]),
        (np.array([[4.0], [5.0], [6.0]]), [4.0, 5.0, 6.0]),
        (np.arange(6.0)[::2], [0.0, 2.0, 4.0]),  # strided view, copied
        (np.asfortranarray(np.array([[7.0], [8.0], [9.0]])), [7.0, 8.0, 9.0]),
    ],
)
def test_vector3_accepted(event, value, expected):
    keep = value.copy()
    event.r = value
    out = event.r
    assert out.shape == (3, 1) and out.dtype == np.float64 and out.flags.c_contiguous
    assert out.ravel().tolist() == expected
    assert np.array_equal(value, keep)  # caller's array untouched


def test_vector3_results_are_copies(event):
    a, b = event.r, event.r
    assert a is not b
    a[0, 0] = 99.0
    assert event.r[0, 0] == 1.0


@pytest.mark.parametrize(
    "attr, value, error, expected",
    [
        ("t", True, None, 1.0),
        ("t", 3, None, 3.0),
        ("t", 2**60 + 1, None, float(2**60 + 1)),
        ("t", np.float64(2.5), None, 2.5),
        ("t", "1", TypeError, "in method 'Event_t_set', argument 2 of type 'double'"),
        ("t", None, TypeError, "in method 'Event_t_set', argument 2 of type 'double'"),
        ("t", 10**400, TypeError, "in method 'Event_t_set', argument 2 of type 'double'"),
    ],
)
def test_double_argument(event, attr, value, error, expected):
    if error is None:
        setattr(event, attr, value)
        got = getattr(event, attr)
        assert type(got) is float and got == expected
    else:
        with pytest.raises(error, match="^" + expected + "$"):
            setattr(event, attr, value)


@pytest.mark.parametrize(
    "attr, value, error",
    [
        ("Z", 7, None),
        ("Z", True, None),
        ("Z", 2**31 - 1, None),
        ("Z", 1.0, TypeError),
        ("Z", "7", TypeError),
        ("Z", 2**31, OverflowError),
        ("A", -(2**31) - 1, OverflowError),
        ("name", "Fe", None),
        ("name", "Größe", None),
        ("name", b"Fe", TypeError),
        ("name", 5, TypeError),
    ],
)
def test_int_and_string_arguments(attr, value, error):
    t = velunith.Target("O", 8, 16, 14.9)
    types = {"Z": "int", "A": "int", "name": "std::string const &"}
    if error is None:
        setattr(t, attr, value)
        assert getattr(t, attr) == value
    else:
        with pytest.raises(
            error, match=rf"^in method 'Target_{attr}_set', argument 2 of type '{types[attr]}'$"
        ):
            setattr(t, attr, value)


@pytest.mark.parametrize(
    "value, error",
    [(3, None), (0, None), (-1, OverflowError), (2**64, OverflowError), (1.0, TypeError)],
)
def test_size_t_argument(value, error):
    v = velunith.VectorEvent()
    if error is None:
        v.reserve(value)
        assert v.capacity() >= value
    else:
        with pytest.raises(error, match=r"^in method 'VectorEvent_reserve', argument 2 of type "):
            v.reserve(value)
    # The largest size_t converts; the library's length error then reaches
    # Python through the global handler as RuntimeError with its text.
    with pytest.raises(RuntimeError, match=r"^vector::reserve$"):
        v.reserve(2**64 - 1)


def test_setter_argument_count():
    e = velunith.Event()
    with pytest.raises(TypeError, match=r"^Event_t_set expected 2 arguments, got 1$"):
        _velunith.Event_t_set(e)
    with pytest.raises(TypeError, match=r"^Event_t_set expected 2 arguments, got 3$"):
        _velunith.Event_t_set(e, 1.0, 2.0)


def test_keywords_and_flat_names():
    rn = velunith.RandomNumber(seed=3)
    assert rn.uniform_ab(b=2.0, a=1.0) == velunith.RandomNumber(3).uniform_ab(1.0, 2.0)
    with pytest.raises(
        TypeError, match=r"RandomNumber_uniform_ab\(\) missing required argument 'b' \(pos 3\)"
    ):
        rn.uniform_ab(1.0)
    with pytest.raises(
        TypeError, match=r"^RandomNumber_uniform_ab\(\) takes at most 3 arguments \(4 given\)$"
    ):
        rn.uniform_ab(1.0, 2.0, c=3.0)


def test_null_object_refused():
    for fn in (_velunith.Event_t_get, _velunith.Target_name_get, _velunith.RandomNumber_uniform_xi):
        with pytest.raises(ValueError, match="invalid null reference"):
            fn(None)
    with pytest.raises(ValueError, match="invalid null reference"):
        _velunith.Event_t_set(None, 1.0)


def test_object_of_wrong_type_refused():
    with pytest.raises(
        TypeError,
        match=r"^in method 'Event_t_get', argument 1 of type 'velunith::Event< Vector3,double > \*'$",
    ):
        _velunith.Event_t_get(velunith.Target())
    with pytest.raises(
        TypeError,
        match=r"^in method 'RandomNumber_uniform_xi', argument 1 of type 'velunith::RandomNumber< double > \*'$",
    ):
        _velunith.RandomNumber_uniform_xi(velunith.Target())


OVERLOAD_TARGET = (
    "Wrong number or type of arguments for overloaded function 'new_Target'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    velunith::Target::Target()\n"
    "    velunith::Target::Target(std::string const &,int,int,double)\n"
    "    velunith::Target::Target(velunith::Target const &)\n"
)
OVERLOAD_EVENT = (
    "Wrong number or type of arguments for overloaded function 'new_Event'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    velunith::Event< Vector3,double >::Event()\n"
    "    velunith::Event< Vector3,double >::Event(double,double,Eigen::Vector3d,Eigen::Vector3d)\n"
    "    velunith::Event< Vector3,double >::Event(velunith::Event< Vector3,double > const &)\n"
)


def test_overload_dispatch_messages():
    with pytest.raises(TypeError) as err:
        velunith.Target("O", 8, 16)
    assert str(err.value) == OVERLOAD_TARGET
    with pytest.raises(TypeError) as err:
        velunith.Target("O", 8, 16, 1.0, 2)
    assert (
        str(err.value)
        == "new_Target expected at most 4 arguments, got 5\nAdditional information:\n"
        + OVERLOAD_TARGET
    )
    with pytest.raises(TypeError) as err:
        velunith.Event(1.0, 2.0, [1.0, 2.0, 3.0], [1.0, 2.0, 3.0])  # a list is not an array
    assert str(err.value) == OVERLOAD_EVENT
    # An integer array passes dispatch and is refused by the converter.
    with pytest.raises(ValueError, match=r"^Type mismatch between NumPy and Eigen objects\.$"):
        velunith.Event(1.0, 2.0, np.array([1, 2, 3]), np.zeros(3))


def test_records_and_copies():
    t = velunith.Target("O", 8, 16, 14.90390563872)
    assert (t.name, t.Z, t.A, t.m) == ("O", 8, 16, 14.90390563872)
    c = velunith.Target(t)
    c.Z = 9
    assert t.Z == 8
    e = velunith.Event(1.5, 2.5, np.array([1.0, 2.0, 3.0]), np.array([4.0, 5.0, 6.0]))
    f = velunith.Event(e)
    f.T = 0.0
    assert (e.t, e.T, f.T) == (1.5, 2.5, 0.0)
    assert e.r.shape == (3, 1) and e.p3.ravel().tolist() == [4.0, 5.0, 6.0]


def test_ownership_flags():
    e = velunith.Event()
    assert e.this.own() is True
    e.this.disown()
    assert e.this.own() is False
    e.this.acquire()
    assert e.this.own() is True
    assert e.this.own.__doc__ == "returns/sets ownership of the pointer"
    assert e.this.disown.__doc__ == "releases ownership of the pointer"
    assert e.this.acquire.__doc__ == "acquires ownership of the pointer"


def test_property_docstrings():
    expect = {
        velunith.Target.name: " name string",
        velunith.Target.Z: " charge number",
        velunith.Target.A: " mass number",
        velunith.Target.m: " mass",
        velunith.Event.t: " time",
        velunith.Event.T: " kinetic energy",
        velunith.Event.r: " position",
        velunith.Event.p3: " 3 momentum",
    }
    for prop, doc in expect.items():
        assert prop.__doc__ == doc
