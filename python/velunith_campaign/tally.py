"""Tallies of a campaign: the engine's sums of crossing weights per depth,
ring and bin, added up exactly across chunks, and the estimators made from
them.

The engine keeps, for every depth, every ring of the angle Theta between a
crossing's position and the Earth's velocity through the halo (and for the
whole sphere), and every bin of the density, the speed (km/s), the kinetic
energy (GeV) and the cosine between the velocity and the outward normal:

- ``sum_w``: the sum of the weights w = |v_initial| / |v . n| of the
  crossings (see velunith_campaign.analysis for why these weights);
- ``sum_w2``: the sum over particles of the square of each particle's own
  sum of w in the bin (a particle's crossings are correlated, particles are
  not), which gives the bin's standard error;
- ``count``: the number of crossings.

Every histogram has an underflow (index 0) and an overflow bin (last index),
so that no weight is lost. ``sum_w`` and ``sum_w2`` are exact sums, stored
as three 64-bit limbs (units of 2^-64, 1 and 2^64), so tallies of any chunks
added in any order give the same bits: results do not depend on threads,
chunk sizes or Dask tasks.

With a detector response (velunith_campaign.lab.count_response) the engine
also keeps, per depth and ring, ``response_w``: the sum over crossings of w
times the detector's rate at the crossing's exact speed, and
``response_w2``, the per-particle squares as for sum_w2: an expected count
with no speed binning in it (response_estimate).
"""

import math
from dataclasses import dataclass
from functools import lru_cache
from typing import Dict, Optional, Tuple

import numpy as np

from .config import C_KM_S, Config, source_max_energy_GeV
from .failures import completed

#: Histograms of a tally, in the order of their columns (density first).
QUANTITIES = ("density", "speed", "energy", "cos")


def max_source_speed_km_s(cfg: Config) -> float:
    """The largest Earth-frame speed (km/s) the source gives."""
    s = cfg.source
    if s.kind == "halo":
        top = float(np.linalg.norm(s.v_earth_km_s)) + s.vesc_km_s
        return top if s.vmax_km_s is None else min(top, s.vmax_km_s)
    m, T = cfg.particle.mass_GeV, s.T_GeV
    return float(np.sqrt(T * (T + 2 * m)) / (T + m) * C_KM_S)


def max_source_energy_GeV(cfg: Config) -> float:
    """The largest kinetic energy (GeV) the source gives."""
    return source_max_energy_GeV(cfg.particle, cfg.source)


def ring_axis(cfg: Config) -> np.ndarray:
    """The direction Theta is measured from: the Earth's velocity through the
    halo (halo source), the direction the particles come from (direction
    source), or z (isotropic source)."""
    s = cfg.source
    if s.kind == "halo" and np.linalg.norm(s.v_earth_km_s) > 0:
        return np.asarray(s.v_earth_km_s, dtype=float)
    if s.kind == "direction":
        b, l = math.radians(s.b_deg), math.radians(s.l_deg)
        return np.array([math.cos(b) * math.cos(l), math.cos(b) * math.sin(l), math.sin(b)])
    return np.array([0.0, 0.0, 1.0])


def edges(cfg: Config) -> Dict[str, np.ndarray]:
    """The bin edges of the campaign's tally: ``speed_km_s``, ``energy_GeV``,
    ``cos``, ``ring_deg`` (Theta, degrees), ``scatter`` (lower edges of the
    numbers of scatterings)."""
    # Estimators ask for them at every call: computed once per configuration
    # (configurations are immutable), handed out as copies.
    return {k: v.copy() for k, v in _edges(cfg).items()}


@lru_cache(maxsize=256)
def _edges(cfg: Config) -> Dict[str, np.ndarray]:
    t = cfg.tally
    if t.speed_edges_km_s is not None:
        speed = np.asarray(t.speed_edges_km_s, dtype=float)
    else:
        top = t.speed_max_km_s if t.speed_max_km_s is not None else max_source_speed_km_s(cfg)
        speed = np.linspace(0.0, top, t.speed_bins + 1)
    e_hi = t.energy_max_GeV if t.energy_max_GeV is not None else max_source_energy_GeV(cfg)
    if t.energy_scale == "log":
        # Default: six decades below the source's energy, or down to Tcut.
        lo = t.energy_min_GeV
        if lo is None:
            lo = max(cfg.run.Tcut_GeV, 1e-6 * e_hi) if cfg.run.Tcut_GeV < e_hi else 1e-6 * e_hi
        energy = np.geomspace(lo, e_hi, t.energy_bins + 1)
    else:
        lo = t.energy_min_GeV if t.energy_min_GeV is not None else 0.0
        energy = np.linspace(lo, e_hi, t.energy_bins + 1)
    if t.ring_spacing == "cos":
        ring = np.degrees(np.arccos(np.linspace(1.0, -1.0, t.rings + 1)))
    else:
        ring = np.linspace(0.0, 180.0, t.rings + 1)
    ring[0], ring[-1] = 0.0, 180.0
    return {
        "speed_km_s": speed,
        "energy_GeV": energy,
        "cos": np.linspace(-1.0, 1.0, t.cos_bins + 1),
        "ring_deg": ring,
        "scatter": np.asarray(t.scatter_edges, dtype=np.int64),
    }


def engine_spec(cfg: Config, response=None) -> dict:
    """The tally argument of velunith.simulate_ensemble for the campaign,
    with the detector `response` (the engine's list of nuclei, see
    velunith.simulate_ensemble; None: none) tallied per crossing."""
    e = edges(cfg)
    ring = np.radians(e["ring_deg"])
    ring[-1] = math.pi  # exactly the engine's pi
    return {
        "speed_edges": e["speed_km_s"],
        "energy_edges": e["energy_GeV"],
        "cos_edges": e["cos"],
        "ring_edges": ring,
        "axis": ring_axis(cfg),
        "scatter_edges": [int(x) for x in e["scatter"]],
        "response": response,
    }


def _status_names():
    import velunith

    return velunith.ENSEMBLE_STATUS


def exact_add(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """a + b for exact sums held as (..., 3) uint64 limbs, low limb first;
    OverflowError when a total reaches 2^128."""
    s = a + b  # every limb at once, modulo 2^64
    carry = s < a  # the carry out of each limb's own addition
    c0 = carry[..., 0]
    s[..., 1] += c0
    # Limb 1 passes a carry on from its own sum, or from the carry it took
    # in when that wrapped it to zero.
    c1 = carry[..., 1] | (c0 & (s[..., 1] == 0))
    s[..., 2] += c1
    if (carry[..., 2] | (c1 & (s[..., 2] == 0))).any():
        raise OverflowError("tally: a sum reached 2^128")
    return s


def exact_value(limbs: np.ndarray) -> np.ndarray:
    """The exact sums (..., 3) as float64."""
    limbs = np.asarray(limbs, dtype=np.uint64)
    return (
        limbs[..., 2].astype(float) * 2.0**64
        + limbs[..., 1].astype(float)
        + limbs[..., 0].astype(float) * 2.0**-64
    )


#: Counters of the splitting that add up over the parts of a run: families
#: a cap held back (their splitting was left out, which keeps the estimate
#: unbiased), copies made, members ended by Russian roulette.
SPLIT_COUNTERS = ("families_capped", "copies", "roulette_kills")


def merge_splitting(a: Optional[dict], b: Optional[dict]) -> Optional[dict]:
    """The splitting record of two parts of a run: the surfaces (depths,
    km) and factor used, the same for every part, and the SPLIT_COUNTERS
    added up. None when neither part split."""
    if a is None or b is None:
        return None if a is None and b is None else dict(a if b is None else b)
    out = dict(a)
    for k in SPLIT_COUNTERS:
        out[k] = int(a[k]) + int(b[k])
    return out


#: The arrays of a tally (exact sums and counts), and the optional sums of
#: an experiment's response.
ARRAY_KEYS = ("sum_w", "sum_w2", "count", "status", "scatter_hist")
RESPONSE_KEYS = ("response_w", "response_w2")


@dataclass
class Tallies:
    """The tally of a run or of part of one. ``sum_w`` and ``sum_w2`` have
    shape (depths, rings + 1, columns, 3) (uint64 limbs), ``count`` (depths,
    rings + 1, columns); ring index ``rings`` is the whole sphere. ``status``
    counts the particles by status (velunith.ENSEMBLE_STATUS),
    ``scatter_hist`` by number of scatterings, ``scatterings`` is their
    total and ``particles`` the number of particles run. With importance
    splitting, ``splitting`` holds what was used and done (see
    merge_splitting); None for analog runs. ``response_w`` and
    ``response_w2`` (depths, rings + 1, 3) are the sums of a detector
    response, None without one (no response, or an empty tally that has not
    seen one yet: adding treats None as zero)."""

    sum_w: np.ndarray
    sum_w2: np.ndarray
    count: np.ndarray
    status: np.ndarray
    scatter_hist: np.ndarray
    scatterings: int
    particles: int
    splitting: Optional[dict] = None
    response_w: Optional[np.ndarray] = None
    response_w2: Optional[np.ndarray] = None

    def __post_init__(self):
        # Files written before a status was added hold fewer counts: the
        # statuses they lack had no particles.
        n = len(_status_names())
        status = np.asarray(self.status, np.uint64)
        if status.shape[0] < n:
            status = np.concatenate([status, np.zeros(n - status.shape[0], np.uint64)])
        self.status = status

    @staticmethod
    def from_engine(d: dict, n: int, splitting: Optional[dict] = None) -> "Tallies":
        """The tally in a result of simulate_ensemble (``result["tally"]``) of
        n particles; `splitting`: the result's ``splitting`` (if any)."""
        shape = (d["depths"], d["rings"] + 1, d["columns"])
        return Tallies(
            sum_w=d["sum_w"].reshape(shape + (3,)),
            sum_w2=d["sum_w2"].reshape(shape + (3,)),
            count=d["count"].reshape(shape),
            status=d["status"].astype(np.uint64),
            scatter_hist=d["scatter_hist"].astype(np.uint64),
            scatterings=int(d["scatterings"]),
            particles=int(n),
            splitting=None if splitting is None else dict(splitting),
            response_w=d["response_w"].reshape(shape[:2] + (3,)) if "response_w" in d else None,
            response_w2=d["response_w2"].reshape(shape[:2] + (3,)) if "response_w" in d else None,
        )

    @staticmethod
    def empty(cfg: Config) -> "Tallies":
        e = edges(cfg)
        cols = 1 + sum(len(e[k]) + 1 for k in ("speed_km_s", "energy_GeV", "cos"))
        shape = (len(cfg.run.depths_km), len(e["ring_deg"]), cols)
        return Tallies(
            sum_w=np.zeros(shape + (3,), np.uint64),
            sum_w2=np.zeros(shape + (3,), np.uint64),
            count=np.zeros(shape, np.uint64),
            status=np.zeros(len(_status_names()), np.uint64),
            scatter_hist=np.zeros(len(e["scatter"]), np.uint64),
            scatterings=0,
            particles=0,
        )

    def add(self, o: "Tallies") -> "Tallies":
        """The exact sum of two tallies of the same binning."""
        if self.sum_w.shape != o.sum_w.shape or self.scatter_hist.shape != o.scatter_hist.shape:
            raise ValueError("tally: cannot add tallies of different binnings")
        return Tallies(
            sum_w=exact_add(self.sum_w, o.sum_w),
            sum_w2=exact_add(self.sum_w2, o.sum_w2),
            count=self.count + o.count,
            status=self.status + o.status,
            scatter_hist=self.scatter_hist + o.scatter_hist,
            scatterings=self.scatterings + o.scatterings,
            particles=self.particles + o.particles,
            splitting=merge_splitting(self.splitting, o.splitting),
            response_w=_add_optional(self.response_w, o.response_w),
            response_w2=_add_optional(self.response_w2, o.response_w2),
        )

    def same(self, o: "Tallies") -> bool:
        """Whether both hold the same bits."""
        return (
            all(np.array_equal(getattr(self, k), getattr(o, k)) for k in ARRAY_KEYS)
            and all(
                (getattr(self, k) is None) == (getattr(o, k) is None)
                and (getattr(self, k) is None or np.array_equal(getattr(self, k), getattr(o, k)))
                for k in RESPONSE_KEYS
            )
            and self.scatterings == o.scatterings
            and self.particles == o.particles
            and self.splitting == o.splitting
        )

    def columns(self, cfg: Config) -> Dict[str, slice]:
        """The columns of each histogram (with under- and overflow bins)."""
        e = edges(cfg)
        out, at = {"density": slice(0, 1)}, 1
        for q, k in (("speed", "speed_km_s"), ("energy", "energy_GeV"), ("cos", "cos")):
            out[q] = slice(at, at + len(e[k]) + 1)
            at += len(e[k]) + 1
        return out


def _add_optional(a, b):
    if a is None or b is None:
        return b if a is None else a
    return exact_add(a, b)


def estimate(
    t: Tallies, cfg: Config, depth_index: int, ring: Optional[int], quantity: str
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(value, error, count) per bin of `quantity` at a depth, for ring
    `ring` (None: the whole sphere), with under- and overflow bins: the
    density relative to the free-halo density n0 that the bin's crossings
    stand for (their sum is n/n0 of the ring), its standard error from the
    spread of the per-particle sums, and the number of crossings. The
    histories of failed particles are left out (N counts the particles
    whose histories ended). Raises IndexError for a ring outside the
    tally."""
    g, f = _ring_normalisation(t, cfg, depth_index, ring)
    cols = t.columns(cfg)[quantity]
    value, error = _mean_and_error(
        t, t.sum_w[depth_index, g, cols], t.sum_w2[depth_index, g, cols], f
    )
    return value, error, t.count[depth_index, g, cols].astype(np.int64)


def _ring_normalisation(t: Tallies, cfg: Config, depth_index: int, ring: Optional[int]):
    """(ring index, factor from a sum of weights to n / n0 of the ring)."""
    from .config import R_EARTH_KM
    from .layers import disk_radius_km

    e = edges(cfg)
    rings = len(e["ring_deg"]) - 1
    g = rings if ring is None else int(ring)
    if ring is not None and not 0 <= g < rings:
        raise IndexError("ring %d: the tally has rings 0 to %d" % (g, rings - 1))
    # The particles whose histories ended: a failed particle's history is
    # missing from the sums (see velunith_campaign.failures).
    N = completed(t)
    r = R_EARTH_KM - cfg.run.depths_km[depth_index]
    Rd = disk_radius_km(cfg)
    area = 1.0
    if ring is not None:
        th = np.radians(e["ring_deg"])
        area = 0.5 * (math.cos(th[g]) - math.cos(th[g + 1]))
    return g, Rd * Rd / (4.0 * N * r * r * area)


def _mean_and_error(t: Tallies, w, w2, f):
    """f times the sums `w` and their standard error from the per-particle
    squares `w2` (limbs)."""
    s1 = exact_value(w)
    s2 = exact_value(w2)
    N = completed(t)
    var = np.maximum(s2 - s1 * s1 / N, 0.0) * N / max(N - 1, 1)
    return f * s1, f * np.sqrt(var)


def response_estimate_rings(t: Tallies, cfg: Config, depth_index: int):
    """response_estimate of every ring at once: (values, errors), arrays of
    one value per ring (zeros for a tally without a response)."""
    e = edges(cfg)
    th = np.radians(e["ring_deg"])
    rings = len(th) - 1
    if t.response_w is None:
        return np.zeros(rings), np.zeros(rings)
    _, f_sphere = _ring_normalisation(t, cfg, depth_index, None)
    f = f_sphere / (0.5 * (np.cos(th[:-1]) - np.cos(th[1:])))
    return _mean_and_error(
        t, t.response_w[depth_index, :rings], t.response_w2[depth_index, :rings], f
    )


def response_estimate(
    t: Tallies, cfg: Config, depth_index: int, ring: Optional[int]
) -> Tuple[float, float]:
    """(value, standard error) of the detector response at a depth for ring
    `ring` (None: the whole sphere): the sum of w R(v) normalised as
    estimate's densities, in the response's units (R per unit n / n0);
    (0, 0) for a tally without a response."""
    g, f = _ring_normalisation(t, cfg, depth_index, ring)
    if t.response_w is None:
        return 0.0, 0.0
    value, error = _mean_and_error(
        t, t.response_w[depth_index, g], t.response_w2[depth_index, g], f
    )
    return float(value), float(error)
