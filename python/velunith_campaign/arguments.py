"""Checks of the arguments of the Python API: each raises TypeError for a
wrong type and ValueError for a wrong shape or value, naming the function
and the argument, so that no call returns a plausible number for bad input."""

import numbers

import numpy as np


def _fail(where, name, what, got):
    return ValueError("%s: %s must be %s, got %r" % (where, name, what, got))


def integer(where, name, v, lo=None, hi=None):
    """v as an int in [lo, hi) (either bound may be None)."""
    if isinstance(v, bool) or not isinstance(v, numbers.Integral):
        raise TypeError("%s: %s must be an integer, not %s" % (where, name, type(v).__name__))
    v = int(v)
    if (lo is not None and v < lo) or (hi is not None and v >= hi):
        rng = "from %d to %d" % (lo, hi - 1) if lo is not None and hi is not None else ">= %d" % lo
        raise _fail(where, name, "an integer " + rng, v)
    return v


def number(where, name, v, lo=None, lo_open=False):
    """v as a finite float, > lo (lo_open) or >= lo."""
    if isinstance(v, bool) or not isinstance(v, numbers.Real):
        raise TypeError("%s: %s must be a number, not %s" % (where, name, type(v).__name__))
    v = float(v)
    bad = not np.isfinite(v)
    if lo is not None:
        bad = bad or (v <= lo if lo_open else v < lo)
    if bad:
        what = "a finite number" + ("" if lo is None else (" > %g" if lo_open else " >= %g") % lo)
        raise _fail(where, name, what, v)
    return v


def array(where, name, v, lo=None, hi=None):
    """v as a float array with every value finite and within [lo, hi]."""
    try:
        a = np.asarray(v, dtype=float)
    except (TypeError, ValueError):
        raise TypeError("%s: %s must be numbers, got %r" % (where, name, v)) from None
    if not np.all(np.isfinite(a)):
        raise _fail(where, name, "finite numbers", v)
    if (lo is not None and np.any(a < lo)) or (hi is not None and np.any(a > hi)):
        rng = " in [%g, %g]" % (lo, hi) if hi is not None else " >= %g" % lo
        raise _fail(where, name, "numbers" + rng, v)
    return a


def edges(where, name, v, lo=None):
    """v as a 1-D array of at least two finite, strictly increasing edges."""
    a = array(where, name, v, lo=lo)
    if a.ndim != 1 or a.size < 2 or not np.all(np.diff(a) > 0):
        raise _fail(where, name, "at least two strictly increasing edges", v)
    return a


def vector3(where, name, v):
    """v as a finite 3-vector."""
    a = array(where, name, v)
    if a.shape != (3,):
        raise _fail(where, name, "a velocity of 3 components", v)
    return a


def depth(where, result, k):
    """k as an index into the result's depths."""
    return integer(where, "depth_index", k, 0, len(result.config.run.depths_km))


def ring(where, n_rings, g):
    """g (None: the whole sphere) as an index into n_rings rings."""
    if g is None:
        return None
    return integer(where, "ring", g, 0, n_rings)
