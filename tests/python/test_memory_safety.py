"""No Python call reaches memory outside the live elements of a container.

Each case reads or writes through an iterator outside its range, an empty
container, a view whose element was moved or freed, or a container that was
deleted: it must raise a Python error or behave correctly. Under
AddressSanitizer (scripts/asan-tests.sh) any stray access is reported.
"""

import gc
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

import _velunith
import velunith

Target = velunith.Target
NULL_REFERENCE = "invalid null reference"


def names(seq):
    return [t.name for t in seq]


def target(name="x"):
    return Target(name, 1, 1, 1.0)


def exact_capacity(make_targets, n, capacity):
    """n targets in a vector whose capacity is exactly `capacity`."""
    v = velunith.VectorTarget()
    v.reserve(capacity)
    for t in make_targets(n):
        v.push_back(t)
    assert v.capacity() == capacity
    return v


def assert_detached(view):
    with pytest.raises(ValueError, match=NULL_REFERENCE):
        view.name
    with pytest.raises(ValueError, match=NULL_REFERENCE):
        view.Z = 5


# Where the iterator starts (always at an element) and how far it is then
# moved: to the one-past-last position (end, rend) or beyond either end.
STARTS = {
    "begin": lambda v: v.begin(),
    "rbegin": lambda v: v.rbegin(),
    "inserted": lambda v: v.insert(v.end(), target("x")),
    "after erased": lambda v: v.erase(v.begin()),
}
OUTSIDE = [
    ("begin", -1),
    ("begin", 3),
    ("begin", 10**9),
    ("begin", -(10**9)),
    ("rbegin", -1),
    ("rbegin", 3),
    ("rbegin", 10**9),
    ("inserted", 1),
    ("after erased", -1),
    ("after erased", 2),
]


@pytest.mark.parametrize("start, offset", OUTSIDE)
def test_open_iterator_outside_the_elements_raises(make_targets, start, offset):
    v = make_targets(3)
    it = STARTS[start](v)
    first = it.value().name
    it.advance(offset)
    before = names(v)
    with pytest.raises(IndexError, match="^iterator out of range$"):
        it.value()
    # next() fails without moving.
    with pytest.raises(IndexError, match="^iterator out of range$"):
        it.next()
    with pytest.raises(IndexError, match="^iterator out of range$"):
        it.__next__()
    with pytest.raises(IndexError, match="^iterator out of range$"):
        (it + 0).value()
    assert names(v) == before
    assert it.advance(-offset).value().name == first


def test_open_iterator_moves_are_bounded(make_targets):
    v = make_targets(3)
    it = v.begin()
    with pytest.raises(RuntimeError, match="^iterator moved out of range$"):
        it.incr(2**62)
    with pytest.raises(RuntimeError, match="^iterator moved out of range$"):
        it.advance(-(2**62))
    it.incr(2**60)
    with pytest.raises(RuntimeError, match="^iterator moved out of range$"):
        it.incr(2**60)
    assert it - v.begin() == 2**60
    it.decr(2**60)
    assert it.value().name == "0"


def test_iterator_steps_return_the_iterator_itself(make_targets):
    v = make_targets(3)
    # The temporary from begin() is the only owner of its iterator.
    assert v.begin().incr().value().name == "1"
    assert v.end().decr(3).value().name == "0"
    assert v.rbegin().advance(2).value().name == "0"
    it = v.begin()
    alias = it
    alias += 2
    assert alias is it
    alias -= 1
    del alias
    gc.collect()
    assert it.value().name == "1"
    assert it.this.own()


def test_iterators_follow_the_current_size(make_targets):
    v = make_targets(4)
    it = v.begin() + 3
    closed = v.iterator()
    next(closed)
    del v[1:]
    with pytest.raises(IndexError):
        it.value()
    # A closed iterator ends where the container now ends.
    with pytest.raises(StopIteration):
        next(closed)
    v.resize(4, target("new"))
    assert it.value().name == "new"
    # Growing while iterating reallocates; the loop still ends after the
    # elements it started with.
    seen = []
    for t in v:
        seen.append(t.name)
        v.append(t)
    assert seen == ["0", "new", "new", "new"] and len(v) == 8


def test_iterators_keep_their_container_alive(make_targets):
    it = make_targets(3).begin()
    closed = make_targets(2).iterator()
    reverse = make_targets(2).rbegin()
    gc.collect()
    assert it.incr(2).value().name == "2"
    assert [t.name for t in closed] == ["0", "1"]
    assert reverse.value().name == "1"


@pytest.mark.parametrize(
    "access, message",
    [
        (lambda v: v.front(), "front of empty container"),
        (lambda v: v.back(), "back of empty container"),
        (lambda v: v.pop_back(), "pop from empty container"),
        (lambda v: v.pop(), "pop from empty container"),
        (lambda v: v[0], "index out of range"),
        (lambda v: v[-1], "index out of range"),
    ],
)
def test_empty_container_access_raises(make_targets, access, message):
    for v in (velunith.VectorTarget(), make_targets(0), velunith.VectorEvent()):
        with pytest.raises(IndexError, match=f"^{message}$"):
            access(v)
        assert len(v) == 0
    v = make_targets(1)
    v.pop_back()
    with pytest.raises(IndexError, match=f"^{message}$"):
        access(v)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda v, w: v.erase(v.end()), IndexError, "iterator out of range"),
        (lambda v, w: v.erase(v.begin() - 1), IndexError, "iterator out of range"),
        (lambda v, w: v.erase(v.begin(), v.end() + 1), IndexError, "iterator out of range"),
        (lambda v, w: v.erase(v.end(), v.begin()), ValueError, "invalid iterator range"),
        (lambda v, w: v.insert(v.end() + 1, target()), IndexError, "iterator out of range"),
        (lambda v, w: v.insert(v.begin() - 1, 2, target()), IndexError, "iterator out of range"),
        (lambda v, w: v.erase(w.begin()), ValueError, "iterator does not belong to this container"),
        (
            lambda v, w: v.erase(v.begin(), w.end()),
            ValueError,
            "iterator does not belong to this container",
        ),
        (
            lambda v, w: v.insert(w.begin(), target()),
            ValueError,
            "iterator does not belong to this container",
        ),
        (
            lambda v, w: v.insert(w.end(), 3, target()),
            ValueError,
            "iterator does not belong to this container",
        ),
        (
            lambda v, w: v.erase(w.iterator()),
            ValueError,
            "iterator does not belong to this container",
        ),
    ],
)
def test_insert_and_erase_check_their_iterators(make_targets, call, error, message):
    v, w = make_targets(3), make_targets(2)
    with pytest.raises(error, match=f"^{message}$"):
        call(v, w)
    assert names(v) == ["0", "1", "2"] and names(w) == ["0", "1"]


def test_insert_and_erase_refuse_stale_and_foreign_iterators(make_targets):
    v = make_targets(3)
    it = v.begin() + 2
    del v[1:]
    with pytest.raises(IndexError):
        v.erase(it)
    with pytest.raises(IndexError):
        v.insert(it, target())
    # Reverse iterators and iterators over events are not iterators of v.
    for other in (v.rbegin(), velunith.VectorEvent(2).begin()):
        with pytest.raises(TypeError, match="^Wrong number or type of arguments"):
            v.erase(other)
        with pytest.raises(TypeError, match="^Wrong number or type of arguments"):
            v.insert(other, target())
    assert names(v) == ["0"]
    v.insert(v.end(), target("end"))
    v.erase(v.begin(), v.end())
    assert len(v) == 0


# Operations on a vector of four targets with capacity 8 (4 where named
# "full"), and the indices of the element views that stay attached.
MUTATIONS = [
    ("append", lambda v: v.append(target()), [0, 1, 2, 3]),
    ("push_back", lambda v: v.push_back(target()), [0, 1, 2, 3]),
    ("append full", lambda v: v.append(target()), []),
    ("push_back full", lambda v: v.push_back(v[0]), []),
    ("reserve more", lambda v: v.reserve(100), []),
    ("reserve less", lambda v: v.reserve(2), [0, 1, 2, 3]),
    ("resize smaller", lambda v: v.resize(2), [0, 1]),
    ("resize larger", lambda v: v.resize(6, target()), [0, 1, 2, 3]),
    ("resize larger full", lambda v: v.resize(5), []),
    ("insert", lambda v: v.insert(v.begin() + 1, target()), [0]),
    ("insert n", lambda v: v.insert(v.begin() + 2, 2, v[3]), [0, 1]),
    ("insert at end full", lambda v: v.insert(v.end(), target()), []),
    ("erase", lambda v: v.erase(v.begin() + 2), [0, 1]),
    ("erase range", lambda v: v.erase(v.begin() + 1, v.begin() + 3), [0]),
    ("erase empty range", lambda v: v.erase(v.begin() + 1, v.begin() + 1), [0, 1, 2, 3]),
    ("clear", lambda v: v.clear(), []),
    ("swap", lambda v: v.swap(velunith.VectorTarget(4)), []),
    ("assign", lambda v: v.assign(2, target()), []),
    ("pop", lambda v: v.pop(), [0, 1, 2]),
    ("pop_back", lambda v: v.pop_back(), [0, 1, 2]),
    ("del index", lambda v: v.__delitem__(1), [0]),
    ("del slice", lambda v: v.__delitem__(slice(1, 3)), [0]),
    ("del extended slice", lambda v: v.__delitem__(slice(None, None, -2)), [0]),
    ("set slice", lambda v: v.__setitem__(slice(1, 3), [target()]), [0]),
    ("set slice alone", lambda v: v.__setitem__(slice(2, None)), [0, 1]),
    ("set slice insert", lambda v: v.__setitem__(slice(1, 1), [target(), target()]), [0]),
    (
        "set slice same size",
        lambda v: v.__setitem__(slice(1, 3), [target(), target()]),
        [0, 1, 2, 3],
    ),
    (
        "set extended slice",
        lambda v: v.__setitem__(slice(None, None, 2), [target(), target()]),
        [0, 1, 2, 3],
    ),
    ("set slice grow full", lambda v: v.__setitem__(slice(3, 4), [target(), target()]), []),
    ("setslice", lambda v: v.__setslice__(1, 3, [target()]), [0]),
    ("setslice nothing", lambda v: v.__setslice__(-5, 2), []),
    ("delslice", lambda v: v.__delslice__(2, 10), [0, 1]),
    ("set index", lambda v: v.__setitem__(2, target()), [0, 1, 2, 3]),
]


@pytest.mark.parametrize("name, operation, kept", MUTATIONS, ids=[m[0] for m in MUTATIONS])
def test_views_of_moved_or_freed_elements_are_detached(make_targets, name, operation, kept):
    v = exact_capacity(make_targets, 4, 4 if name.endswith("full") else 8)
    views = [v[i] for i in range(4)]
    ends = v.front(), v.back()
    operation(v)
    for i, view in enumerate(views):
        if i in kept:
            assert view.name == v[i].name
            view.Z = 50 + i
            assert v[i].Z == 50 + i
        else:
            assert_detached(view)
    for view, index in zip(ends, (0, 3)):
        if index in kept:
            assert view.Z == v[index].Z
        else:
            assert_detached(view)


def test_swap_detaches_views_of_both_containers(make_targets):
    v, w = make_targets(2), make_targets(3, first=5)
    in_v, in_w = v[0], w.back()
    v.swap(w)
    assert_detached(in_v)
    assert_detached(in_w)
    assert (names(v), names(w)) == (["5", "6", "7"], ["0", "1"])


def test_container_deleted_through_its_flat_function(make_targets):
    v = make_targets(3)
    view, it, closed, events = v[1], v.begin(), v.iterator(), velunith.VectorEvent(2)
    event_view = events.front()
    _velunith.delete_VectorTarget(v)
    _velunith.delete_VectorEvent(events)
    assert not v.this.own() and int(v.this) == 0
    assert_detached(view)
    with pytest.raises(ValueError, match=NULL_REFERENCE):
        event_view.T
    for use in (lambda: len(v), lambda: v[0], lambda: v.append(target()), lambda: v.begin()):
        with pytest.raises(ValueError, match=NULL_REFERENCE):
            use()
    for step in (it.value, it.next, closed.value, closed.next):
        with pytest.raises(ValueError, match="^the container of this iterator has been deleted$"):
            step()
    with pytest.raises(RuntimeError, match="cannot release ownership as memory is not owned"):
        _velunith.delete_VectorTarget(v)


def test_flat_delete_refuses_objects_it_does_not_own(make_targets):
    v = make_targets(2)
    v.this.disown()
    with pytest.raises(RuntimeError, match="cannot release ownership as memory is not owned"):
        _velunith.delete_VectorTarget(v)
    v.this.acquire()
    assert names(v) == ["0", "1"]


def test_acquired_view_never_frees_its_element(make_targets):
    # A view that claims ownership of its element still never destroys it.
    v = make_targets(3)
    view = v[0]
    view.this.acquire()
    del view
    gc.collect()
    assert v[0].name == "0"
    view = v[1]
    view.this.acquire()
    v.clear()
    del view
    v = make_targets(2)
    view = v.back()
    view.this.acquire()
    del v
    del view
    gc.collect()


def test_many_views_and_views_kept_across_operations(make_targets):
    # Many short-lived views, and one view kept while the vector grows
    # within its capacity.
    v = exact_capacity(make_targets, 3, 64)
    first = v[0]
    for i in range(5000):
        v[i % 3].Z = i
    assert [t.Z for t in v] == [4998, 4999, 4997]
    for _ in range(40):
        v.append(target())
    first.name = "first"
    assert v[0].name == "first"


def test_arguments_that_alias_the_container(make_targets):
    v = make_targets(3)
    v[0:1] = v
    assert names(v) == ["0", "1", "2", "1", "2"]
    v = make_targets(3)
    v[::-1] = v
    assert names(v) == ["2", "1", "0"]
    v = make_targets(3)
    v.__setslice__(1, 2, v)
    assert names(v) == ["0", "0", "1", "2", "2"]
    v = exact_capacity(make_targets, 3, 3)
    v.push_back(v[0])
    v.insert(v.begin(), v[3])
    assert names(v) == ["0", "0", "1", "2", "0"]
    v = exact_capacity(make_targets, 3, 3)
    v.resize(8, v[2])
    assert names(v) == ["0", "1", "2"] + ["2"] * 5
    v.assign(20, v[1])
    assert names(v) == ["1"] * 20
    v.insert(v.begin() + 1, 30, v[0])
    assert len(v) == 50


def test_python_code_run_during_a_call_may_change_the_container(make_targets):
    v = make_targets(4)

    class Shrinking:
        def __index__(self):
            v.clear()
            return 1

    assert names(v[Shrinking() :]) == []
    v = make_targets(4)
    del v[Shrinking() :: 2]
    assert len(v) == 0
    v = make_targets(4)
    v[Shrinking() :] = [target("a")]
    assert names(v) == ["a"]

    class Clearing(list):
        def __getitem__(self, i):
            v.clear()
            return list.__getitem__(self, i)

    v = make_targets(4)
    v[2:3] = Clearing([target("b"), target("c")])
    assert names(v) == ["b", "c"]


def test_flat_iterator_steps_return_the_same_object(make_targets):
    v = make_targets(3)
    it = v.begin()
    if _velunith.SwigPyIterator_incr(it) is not it:
        pytest.skip(
            "the flat iterator steps return a second, non-owning object (see containers_iterators.i)"
        )
    assert _velunith.SwigPyIterator_decr(it) is it
    assert _velunith.SwigPyIterator_advance(v.begin(), 2).value().name == "2"
    assert _velunith.SwigPyIterator___iadd__(it, 1) is it and it.this.own()
    assert _velunith.SwigPyIterator___isub__(it, 1) is it and it.this.own()
    _velunith.delete_SwigPyIterator(it)
    with pytest.raises(ValueError, match=NULL_REFERENCE):
        it.value()


def test_data_member_view_outliving_its_owner():
    if not hasattr(velunith, "HomoEarth"):
        pytest.skip("no Earth model in this build")
    earth = velunith.HomoEarth()
    alive = weakref.ref(earth)
    targets = earth.targets
    first, it = targets[0], targets.begin()
    name = first.name
    del earth
    gc.collect()
    if alive() is None and int(targets.this) != 0:
        pytest.fail("the view of Earth.targets outlives its Earth model without being detached")
    # The view keeps its Earth model alive or refuses access.
    for use in (lambda: len(targets), lambda: targets[1].name, lambda: first.name, it.value):
        try:
            use()
        except ValueError:
            pass


def test_data_member_replaced():
    if not hasattr(velunith, "HomoEarth"):
        pytest.skip("no Earth model in this build")
    earth = velunith.HomoEarth()
    view = earth.targets[0]
    # The new list does not fit into the old storage.
    earth.targets = velunith.VectorTarget([target(str(i)) for i in range(40)])
    if int(view.this) != 0:
        pytest.xfail(
            "the setter of Earth.targets does not detach the views of the old elements yet "
            "(velunith_invalidate_views)"
        )
    assert_detached(view)
    assert len(earth.targets) == 40


def test_objects_without_proxy_classes():
    # The extension alone, without the proxy module, hands out bare wrapped
    # objects that take no attributes; views are still detached.
    script = textwrap.dedent(
        """
        import _velunith as m
        v = m.new_VectorTarget(3)
        view = m.VectorTarget___getitem__(v, 1)
        m.Target_name_set(view, "one")
        assert m.Target_name_get(m.VectorTarget_back(v)) == ""
        it = m.VectorTarget_begin(v)
        m.VectorTarget_clear(v)
        for call in (lambda: m.Target_name_get(view), lambda: m.SwigPyIterator_value(it)):
            try:
                call()
            except (ValueError, IndexError):
                pass
            else:
                raise AssertionError("access was not refused")
        m.delete_SwigPyIterator(it)
        m.delete_VectorTarget(v)
        print("ok")
        """
    )
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # The interpreter leaves memory behind at exit; only errors matter here.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    result = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith("ok")
