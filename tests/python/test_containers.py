"""VectorEvent and VectorTarget as Python sequences, their iterators and error texts."""

import gc
import itertools
import sys
import weakref

import numpy as np
import pytest

import _velunith
import velunith

Target = velunith.Target


def names(seq):
    return [t.name for t in seq]


def new_event(T):
    return velunith.Event(0.0, T, np.zeros(3), np.zeros(3))


# Slice bounds and steps around the sizes below, plus values beyond the
# Py_ssize_t range and at its limits (saturated, as Python lists do).
BOUNDS = [
    None,
    -(2**70),
    -sys.maxsize - 1,
    -7,
    -4,
    -3,
    -2,
    -1,
    0,
    1,
    2,
    3,
    4,
    7,
    sys.maxsize,
    2**70,
]
STEPS = [None, -(2**70), -sys.maxsize - 1, -sys.maxsize, -4, -2, -1, 1, 2, 3, 7, sys.maxsize, 2**70]
SIZES = [0, 1, 3, 6]


@pytest.mark.parametrize("size", SIZES)
def test_indexing_and_slicing_match_python_lists(make_targets, size):
    ref = [str(i) for i in range(size)]
    v = make_targets(size)
    wrong = []
    for i in range(-size - 2, size + 2):
        expected = ref[i] if -size <= i < size else IndexError
        try:
            got = v[i].name
        except IndexError as e:
            assert str(e) == "index out of range"
            got = IndexError
        if got != expected:
            wrong.append((i, got, expected))
    for start, stop, step in itertools.product(BOUNDS, BOUNDS, STEPS):
        s = slice(start, stop, step)
        got = v[s]
        assert isinstance(got, velunith.VectorTarget)
        if names(got) != ref[s]:
            wrong.append((s, names(got), ref[s]))
    assert not wrong
    assert names(v) == ref


MUTATION_BOUNDS = [None, -(2**70), -4, -2, -1, 0, 1, 2, 4, 2**70]
MUTATION_STEPS = [None, -(2**70), -3, -1, 1, 2, 2**70]


@pytest.mark.parametrize("size", [0, 1, 4])
def test_slice_deletion_and_assignment_match_python_lists(make_targets, size):
    wrong = []
    for start, stop, step in itertools.product(MUTATION_BOUNDS, MUTATION_BOUNDS, MUTATION_STEPS):
        s = slice(start, stop, step)
        ref = [str(i) for i in range(size)]
        del ref[s]
        v = make_targets(size)
        del v[s]
        if names(v) != ref:
            wrong.append(("del", s, names(v), ref))

        ref = [str(i) for i in range(size)]
        chosen = len(ref[s])
        # Step 1 takes a sequence of any length; other steps need exactly one
        # element per chosen position.
        extended = s.step not in (None, 1)
        n_new = chosen if extended else 2
        ref[s] = [str(100 + k) for k in range(n_new)]
        v = make_targets(size)
        v[s] = [Target(str(100 + k), 0, 0, 0.0) for k in range(n_new)]
        if names(v) != ref:
            wrong.append(("set", s, names(v), ref))

        if extended:
            v = make_targets(size)
            with pytest.raises(ValueError) as e:
                v[s] = [Target("x", 0, 0, 0.0)] * (chosen + 1)
            assert str(e.value) == (
                f"attempt to assign sequence of size {chosen + 1} to extended slice of size {chosen}"
            )
            assert names(v) == [str(i) for i in range(size)]

        # __setitem__ with a slice alone deletes it.
        ref = [str(i) for i in range(size)]
        del ref[s]
        v = make_targets(size)
        v.__setitem__(s)
        if names(v) != ref:
            wrong.append(("setitem(slice)", s, names(v), ref))
    assert not wrong


def test_listed_slice_quirks(make_targets):
    v = make_targets(3)
    v[0:1] = [Target("a", 0, 0, 0.0), Target("b", 0, 0, 0.0), Target("c", 0, 0, 0.0)]
    assert names(v) == ["a", "b", "c", "1", "2"]
    v = make_targets(3)
    v[0:3] = []
    assert len(v) == 0
    v = make_targets(3)
    with pytest.raises(
        ValueError, match=r"^attempt to assign sequence of size 1 to extended slice of size 2$"
    ):
        v[::2] = [Target("a", 0, 0, 0.0)]
    with pytest.raises(ValueError, match="^slice step cannot be zero$"):
        v[::0]
    with pytest.raises(ValueError, match="^slice step cannot be zero$"):
        del v[::0]
    with pytest.raises(ValueError, match="^slice step cannot be zero$"):
        v[::0] = []
    del v[::2]
    assert names(v) == ["1"]
    v = make_targets(3)
    del v[5:10]
    assert names(v) == ["0", "1", "2"]
    # A VectorTarget is a sequence argument as well.
    v[1:2] = make_targets(2, first=7)
    assert names(v) == ["0", "7", "8", "2"]


def test_slice_parts_must_be_integers(make_targets):
    v = make_targets(4)
    for s in (slice(1.0, None), slice(None, "2"), slice(None, None, 1.5)):
        with pytest.raises(
            TypeError, match="^slice indices must be integers or None or have an __index__ method$"
        ):
            v[s]
        with pytest.raises(TypeError):
            del v[s]
        with pytest.raises(TypeError):
            v[s] = []
    assert names(v) == ["0", "1", "2", "3"]
    # NumPy integers and bools have __index__, as for lists.
    assert names(v[np.int64(1) : np.int32(3)]) == ["1", "2"]
    assert names(v[True:]) == ["1", "2", "3"]


RANGE_BOUNDS = [-sys.maxsize - 1, -5, -2, -1, 0, 1, 2, 3, 5, 10, sys.maxsize]


def test_getslice_family_clamps_negative_bounds_to_zero(make_targets):
    # The step-1 range methods do not count negative bounds from the end.
    wrong = []
    for i, j in itertools.product(RANGE_BOUNDS, RANGE_BOUNDS):
        ref = [str(k) for k in range(3)]
        lo, hi = max(i, 0), max(j, 0)
        v = make_targets(3)
        if names(v.__getslice__(i, j)) != ref[lo:hi]:
            wrong.append(("get", i, j))
        v.__delslice__(i, j)
        expected = list(ref)
        del expected[lo:hi]
        if names(v) != expected:
            wrong.append(("del", i, j))
        v = make_targets(3)
        v.__setslice__(i, j, [Target("x", 0, 0, 0.0)])
        expected = list(ref)
        expected[lo:hi] = ["x"]
        if names(v) != expected:
            wrong.append(("set", i, j, names(v), expected))
        v = make_targets(3)
        v.__setslice__(i, j)
        expected = list(ref)
        expected[lo:hi] = []
        if names(v) != expected:
            wrong.append(("set nothing", i, j))
    assert not wrong
    v = make_targets(3)
    assert names(v.__getslice__(-2, 3)) == ["0", "1", "2"]
    assert names(v.__getslice__(5, 10)) == []
    with pytest.raises(
        OverflowError,
        match=r"^in method 'VectorTarget___getslice__', argument 2 of type "
        r"'std::vector< velunith::Target >::difference_type'$",
    ):
        v.__getslice__(2**63, 0)


def test_element_views_write_through_and_keep_container_alive():
    v = velunith.VectorEvent([new_event(float(i)) for i in range(3)])
    view = v[0]
    assert not view.this.own()
    view.T = 2.0
    assert v[0].T == 2.0
    v.front().t = 5.0
    v.back().T = 7.0
    assert (v[0].t, v[2].T) == (5.0, 7.0)
    assert view.__swig_container is v
    alive = weakref.ref(v)
    del v
    gc.collect()
    assert alive() is not None
    assert view.T == 2.0 and view.t == 5.0


def test_results_are_owned_copies(make_targets):
    v = make_targets(3)
    part = v[0:2]
    part[0].name = "changed"
    assert v[0].name == "0"
    copies = list(v)
    assert names(copies) == ["0", "1", "2"]
    assert all(c.this.own() for c in copies)
    copies[1].name = "changed"
    assert v[1].name == "1"
    last = v.pop()
    assert last.this.own() and last.name == "2"
    assert names(v) == ["0", "1"]
    element = v.begin().value()
    element.name = "changed"
    assert v[0].name == "0"
    t = Target("t", 1, 1, 1.0)
    v.append(t)
    t.name = "changed"
    assert v[2].name == "t"


def test_constructors_and_vector_methods():
    default = velunith.VectorTarget(2)
    assert [(t.name, t.Z, t.A, t.m) for t in default] == [("", 0, 0, 0.0)] * 2
    a, b = Target("a", 1, 2, 3.0), Target("b", 4, 5, 6.0)
    v = velunith.VectorTarget([a, b])
    a.name = "changed"
    assert names(v) == ["a", "b"]
    assert names(velunith.VectorTarget(2, b)) == ["b", "b"]
    assert names(velunith.VectorTarget(v)) == ["a", "b"]
    assert len(velunith.VectorTarget()) == 0
    assert (len(v), v.size(), bool(v), v.__nonzero__(), v.empty()) == (2, 2, True, True, False)
    assert not velunith.VectorTarget() and velunith.VectorTarget().empty()

    v.push_back(Target("c", 0, 0, 0.0))
    v.resize(5)
    assert names(v) == ["a", "b", "c", "", ""]
    v.resize(6, b)
    v.resize(2)
    assert names(v) == ["a", "b"]
    v.insert(v.begin(), 2, b)
    assert names(v) == ["b", "b", "a", "b"]
    v.reserve(50)
    assert v.capacity() >= 50
    v[1] = Target("x", 0, 0, 0.0)
    del v[-1]
    assert names(v) == ["b", "x", "a"]
    w = velunith.VectorTarget([a])
    v.swap(w)
    assert (names(v), names(w)) == (["changed"], ["b", "x", "a"])
    v.assign(3, b)
    assert names(v) == ["b"] * 3
    v.clear()
    assert len(v) == 0
    assert v.get_allocator() is not None

    events = velunith.VectorEvent(2, new_event(3.0))
    events.append(new_event(4.0))
    assert [e.T for e in events] == [3.0, 3.0, 4.0]
    assert [e.T for e in velunith.VectorEvent(1)] == [0.0]


def test_insert_and_erase_return_open_iterators(make_targets):
    v = make_targets(3)
    it = v.insert(v.begin() + 1, Target("x", 0, 0, 0.0))
    assert it.value().name == "x"
    assert (it - v.begin()) == 1
    assert names(v) == ["0", "x", "1", "2"]
    it = v.erase(it)
    assert it.value().name == "1"
    it = v.erase(v.begin(), v.begin() + 2)
    assert it.value().name == "2" and names(v) == ["2"]
    it = v.erase(v.begin())
    assert it == v.end() and len(v) == 0
    assert v.insert(v.end(), Target("y", 0, 0, 0.0)).value().name == "y"


def test_closed_iterator_yields_each_element_then_stops(make_targets):
    v = make_targets(3)
    it = v.iterator()
    assert iter(it) is it
    assert [x.name for x in it] == ["0", "1", "2"]
    with pytest.raises(StopIteration) as e:
        it.value()
    assert e.value.value is None
    with pytest.raises(StopIteration):
        next(it)
    assert names(v) == ["0", "1", "2"]

    it = v.iterator()
    with pytest.raises(StopIteration):
        it.incr(5)
    # The steps taken before the end stay taken.
    assert it.decr().value().name == "2"
    assert it.previous().name == "1"
    with pytest.raises(StopIteration):
        it.decr(3)
    assert it.value().name == "0"
    with pytest.raises(StopIteration):
        it.previous()
    assert it.next().name == "0" and it.__next__().name == "1"


def test_open_iterator_movement_and_arithmetic(make_targets):
    v = make_targets(4)
    it = v.begin()
    assert [it.next().name for _ in range(4)] == ["0", "1", "2", "3"]
    assert it == v.end()
    assert it.previous().name == "3"
    assert it.decr(2).value().name == "1"
    assert it.incr().value().name == "2"
    assert it.advance(-2).value().name == "0" and it.advance(3).value().name == "3"
    it -= 1
    assert it.value().name == "2"
    it += 1
    assert it.value().name == "3"
    moved = it - 3
    assert (moved.value().name, it.value().name) == ("0", "3")
    assert (v.begin() + 2).value().name == "2"
    copy = it.copy()
    copy.decr()
    assert (copy.value().name, it.value().name) == ("2", "3")
    assert v.end() - v.begin() == 4 and v.begin() - v.end() == -4
    assert v.begin().distance(v.end()) == 4
    assert v.begin().equal(v.end() - 4) and v.begin() != v.end()
    # The closed and the open forward iterators are comparable.
    assert v.iterator() == v.begin() and v.end() - v.iterator() == 4

    assert [v.rbegin().incr(k).value().name for k in range(4)] == ["3", "2", "1", "0"]
    assert v.rend() - v.rbegin() == 4
    assert (v.rend() - 1).value().name == "0"
    assert v.rbegin() == v.rend() - 4


def test_incompatible_iterators(make_targets):
    v = make_targets(3)
    events = velunith.VectorEvent(3)
    for other in (v.rbegin(), events.begin()):
        assert (v.begin() == other) is False
        assert (v.begin() != other) is True
        for method in (v.begin().distance, v.begin().equal):
            with pytest.raises(RuntimeError) as e:
                method(other)
            # The argument is the wrapped library exception, not a text.
            assert not isinstance(e.value.args[0], str)
        with pytest.raises(TypeError):
            v.begin() - other
    assert (v.begin() == 3) is False
    with pytest.raises(TypeError):
        v.begin() + "a"
    with pytest.raises(TypeError):
        v.begin() - "a"


# Type names quoted in the messages of the two classes: container,
# member types and sequence argument.
TYPE_NAMES = {
    "VectorTarget": (
        "std::vector< velunith::Target >",
        "std::vector< velunith::Target >",
        "std::vector< velunith::Target,std::allocator< velunith::Target > >",
    ),
    "VectorEvent": (
        "std::vector< velunith::Event< Vector3,double > >",
        "std::vector< velunith::Event< Eigen::Vector3d,double > >",
        "std::vector< velunith::Event< Vector3,double >,std::allocator< velunith::Event< Vector3,double > > >",
    ),
}

PROTOTYPES = {
    "__getitem__": [
        "{Q}::__getitem__(PySliceObject *)",
        "{Q}::__getitem__({M}::difference_type) const",
    ],
    "__setitem__": [
        "{Q}::__setitem__(PySliceObject *,{S} const &)",
        "{Q}::__setitem__(PySliceObject *)",
        "{Q}::__setitem__({M}::difference_type,{M}::value_type const &)",
    ],
    "__delitem__": ["{Q}::__delitem__({M}::difference_type)", "{Q}::__delitem__(PySliceObject *)"],
    "__setslice__": [
        "{Q}::__setslice__({M}::difference_type,{M}::difference_type)",
        "{Q}::__setslice__({M}::difference_type,{M}::difference_type,{S} const &)",
    ],
    "new": [
        "{Q}::vector()",
        "{Q}::vector({Q} const &)",
        "{Q}::vector({M}::size_type)",
        "{Q}::vector({M}::size_type,{M}::value_type const &)",
    ],
    "insert": [
        "{Q}::insert({M}::iterator,{M}::value_type const &)",
        "{Q}::insert({M}::iterator,{M}::size_type,{M}::value_type const &)",
    ],
    "erase": ["{Q}::erase({M}::iterator)", "{Q}::erase({M}::iterator,{M}::iterator)"],
    "resize": [
        "{Q}::resize({M}::size_type)",
        "{Q}::resize({M}::size_type,{M}::value_type const &)",
    ],
}

WRONG_CALLS = {
    "__getitem__": lambda v: v["a"],
    "__setitem__": lambda v: v.__setitem__("a", 1),
    "__delitem__": lambda v: v.__delitem__("a"),
    "__setslice__": lambda v: v.__setslice__(0, "a"),
    "new": lambda v: type(v)("a"),
    "insert": lambda v: v.insert(1, 2),
    "erase": lambda v: v.erase(v.rbegin()),
    "resize": lambda v: v.resize(-1),
}


def overload_message(cls, function):
    Q, M, S = TYPE_NAMES[cls]
    flat = f"new_{cls}" if function == "new" else f"{cls}_{function}"
    lines = "".join(f"    {p.format(Q=Q, M=M, S=S)}\n" for p in PROTOTYPES[function])
    return (
        f"Wrong number or type of arguments for overloaded function '{flat}'.\n"
        f"  Possible C/C++ prototypes are:\n{lines}"
    )


@pytest.mark.parametrize("cls", sorted(TYPE_NAMES))
@pytest.mark.parametrize("function", sorted(PROTOTYPES))
def test_overload_messages(cls, function):
    v = getattr(velunith, cls)(2)
    with pytest.raises(TypeError) as e:
        WRONG_CALLS[function](v)
    assert str(e.value) == overload_message(cls, function)


def test_overload_messages_of_special_cases(make_targets):
    # A list holding anything but targets is no sequence argument.
    with pytest.raises(TypeError) as e:
        velunith.VectorTarget([Target(), 1])
    assert str(e.value) == overload_message("VectorTarget", "new")
    # An index beyond the 64-bit range fails the overload check.
    with pytest.raises(TypeError) as e:
        make_targets(2)[2**63]
    assert str(e.value) == overload_message("VectorTarget", "__getitem__")
    with pytest.raises(TypeError) as e:
        velunith.VectorTarget(1, Target(), 3)
    assert str(e.value) == (
        "new_VectorTarget expected at most 2 arguments, got 3\nAdditional information:\n"
        + overload_message("VectorTarget", "new")
    )


@pytest.mark.parametrize(
    "call, error, message",
    [
        (
            lambda v: v.reserve(-1),
            OverflowError,
            "in method 'VectorTarget_reserve', argument 2 of type 'std::vector< velunith::Target >::size_type'",
        ),
        (
            lambda v: v.append(None),
            ValueError,
            "invalid null reference in method 'VectorTarget_append', argument 2 of type "
            "'std::vector< velunith::Target >::value_type const &'",
        ),
        (
            lambda v: v.push_back(velunith.Event()),
            TypeError,
            "in method 'VectorTarget_push_back', argument 2 of type 'std::vector< velunith::Target >::value_type const &'",
        ),
        (
            lambda v: v.swap([]),
            TypeError,
            "in method 'VectorTarget_swap', argument 2 of type 'std::vector< velunith::Target > &'",
        ),
        (
            lambda v: _velunith.VectorTarget_size(velunith.VectorEvent()),
            TypeError,
            "in method 'VectorTarget_size', argument 1 of type 'std::vector< velunith::Target > const *'",
        ),
        (
            lambda v: _velunith.VectorTarget_clear(velunith.VectorEvent()),
            TypeError,
            "in method 'VectorTarget_clear', argument 1 of type 'std::vector< velunith::Target > *'",
        ),
        (
            lambda v: _velunith.VectorTarget_front(None),
            ValueError,
            "invalid null reference in method 'VectorTarget_front', argument 1 of type "
            "'std::vector< velunith::Target > const *'",
        ),
        (
            lambda v: _velunith.delete_VectorTarget(velunith.VectorEvent()),
            TypeError,
            "in method 'delete_VectorTarget', argument 1 of type 'std::vector< velunith::Target > *'",
        ),
        (lambda v: velunith.VectorTarget().pop(), IndexError, "pop from empty container"),
        (lambda v: v.__setitem__(2, Target()), IndexError, "index out of range"),
        (lambda v: v.__delitem__(-3), IndexError, "index out of range"),
        (lambda v: v[-(2**63)], IndexError, "index out of range"),
        (lambda v: v[2**63 - 1], IndexError, "index out of range"),
        (lambda v: v.__setitem__(-(2**63), Target()), IndexError, "index out of range"),
        (lambda v: v.__delitem__(-(2**63)), IndexError, "index out of range"),
    ],
)
def test_argument_and_failure_messages(make_targets, call, error, message):
    v = make_targets(2)
    with pytest.raises(error) as e:
        call(v)
    assert str(e.value) == message
    assert names(v) == ["0", "1"]


def test_reference_counts_stay_constant(make_targets):
    v = make_targets(4)
    events = velunith.VectorEvent(3)
    t = Target("x", 1, 1, 1.0)

    def exercise():
        for _ in range(100):
            v[1].name, v[-1], v.front(), v.back(), events[0].T
            for _x in v:
                pass
            list(v.iterator())
            v[1:3], v[::-1], v.__getslice__(0, 2), events[::2]
            it = v.begin()
            it.next(), it.incr(), it.value(), v.end() - it, it == v.end()
            v.rbegin().value(), (it + 1).copy()
            v.append(t), v.pop(), v.push_back(t), v.pop_back()
            v.erase(v.insert(v.begin(), t))
            v[0:1] = [t]
            v[0] = Target("0", 0, 0, 0.0)

    exercise()
    before = sys.getrefcount(v), sys.getrefcount(events), sys.getrefcount(t)
    exercise()
    gc.collect()
    assert (sys.getrefcount(v), sys.getrefcount(events), sys.getrefcount(t)) == before
    assert names(v) == ["0", "1", "2", "3"]
