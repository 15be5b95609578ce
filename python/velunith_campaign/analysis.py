"""Speed distributions at depth, the free-halo reference and the
attenuation factor, from a campaign result.

Flux-to-density weights. The halo source draws each velocity from the halo
*density* distribution f(v) and starts it on a disk of area pi R_d^2
perpendicular to it; physically the number crossing that disk per unit
time grows with the speed, as |v| f(v). So particle i stands for a flux
proportional to its initial speed |v_i,initial|. A crossing of the sphere of
radius r at a depth, with velocity v and outward normal n, adds to the
number density there in proportion to its flux over the normal speed
|v . n|. Each crossing therefore gets the weight

    w = |v_initial| / |v . n|

and the density at the depth, relative to the free-halo density n0 of the
source, is

    n / n0 = R_d^2 / (4 N r^2) * sum of w over all crossings,

N being the number of particles simulated (also those that missed). Without
scattering every density is n0: the weighted speed histogram at any depth
is the Earth-frame halo speed distribution and n / n0 = 1. The unweighted
histogram of crossings is biased towards fast particles and grazing
crossings.

Campaigns keep these sums as tallies while they run (velunith_campaign.tally),
per depth, per ring of the angle Theta between a crossing's position and the
Earth's velocity through the halo, and per bin; the functions below use the
tallies, or the raw events of results that have them when asked for a
binning of their own.

Statistical uncertainties come from the spread of the per-particle sums of
weights (crossings of one particle are correlated, particles are not). The
weights have a heavy tail from grazing crossings (|v . n| near 0): the
estimates are unbiased and their errors shrink as 1 / sqrt(N) up to a slowly
growing logarithmic factor.
"""

from dataclasses import dataclass
from typing import Optional, Tuple

import numpy as np

from . import arguments as _args
from . import tally as _tally
from .config import C_KM_S, R_EARTH_KM, V0_KM_S, VESC_KM_S
from .layers import disk_radius_km
from .result import CampaignResult


@dataclass
class SpeedHistogram:
    """Density per unit speed at one depth, relative to the free-halo
    density: ``density`` (per km/s) with its standard error ``error`` on
    the bins ``edges`` (km/s). Its integral is the attenuation factor."""

    depth_km: float
    edges: np.ndarray
    density: np.ndarray
    error: np.ndarray
    n_crossings: int
    n_unknown_initial: int  # crossings left out: initial speed unknown

    @property
    def centers(self):
        return 0.5 * (self.edges[1:] + self.edges[:-1])


def event_speeds_km_s(result: CampaignResult) -> np.ndarray:
    """Speed (km/s) of every crossing event: |p3| / (T + m)."""
    ev = result.events
    m = result.config.particle.mass_GeV
    return np.linalg.norm(ev["p3"], axis=1) / (ev["T"] + m) * C_KM_S


def _events(result: CampaignResult):
    if result.events is None:
        raise ValueError(
            'this result keeps no raw events (run.events = "none"): use its '
            "tallies (speed_histogram(result, k) without bins)"
        )
    return result.events


def crossing_weights(result: CampaignResult, depth_index: int):
    """(particle, speed in km/s, weight |v_initial| / |v . n|) of the
    crossings at depth `depth_index`, leaving out crossings of particles
    whose initial speed is unknown; also returns how many were left out.
    Needs the result's raw events."""
    ev = _events(result)
    sel = ev["depth"] == depth_index
    part = ev["particle"][sel]
    p3 = ev["p3"][sel]
    r = ev["r"][sel]
    E = ev["T"][sel] + result.config.particle.mass_GeV
    speed = np.linalg.norm(p3, axis=1) / E * C_KM_S
    rhat = r / np.linalg.norm(r, axis=1)[:, None]
    v_normal = np.abs(np.einsum("ij,ij->i", p3, rhat)) / E * C_KM_S
    v_init = result.particles["v_initial_km_s"][part]
    known = np.isfinite(v_init) & (v_normal > 0)
    w = v_init[known] / v_normal[known]
    return part[known], speed[known], w, int(np.count_nonzero(~known))


def density_factor(result: CampaignResult, depth_index: int) -> float:
    """R_d^2 / (4 N r^2): converts the sum of weights at a depth into the
    density relative to the free halo (N: the particles whose events are
    kept)."""
    depth = result.config.run.depths_km[depth_index]
    r = R_EARTH_KM - depth
    Rd = disk_radius_km(result.config)
    n = len(result.particles["status"]) if result.particles is not None else result.n_particles
    return Rd * Rd / (4.0 * n * r * r)


def _n_event_particles(result):
    return len(result.particles["status"]) if result.particles is not None else 0


def ring_edges_deg(result: CampaignResult) -> np.ndarray:
    """Edges (degrees, 0 to 180) of the rings of Theta, the angle between a
    point of a depth sphere and the Earth's velocity through the halo (for a
    direction source: the direction the particles come from)."""
    return _tally.edges(result.config)["ring_deg"]


def _grouped_sums(part, bin_index, w, nbins, n_particles):
    """Per-bin total of w and its standard error over independent particles."""
    total = np.bincount(bin_index, weights=w, minlength=nbins)
    if len(w) == 0:
        return total, np.zeros(nbins)
    key = part.astype(np.int64) * nbins + bin_index
    uniq, inv = np.unique(key, return_inverse=True)
    per = np.bincount(inv, weights=w)  # sum of each particle in each bin
    sq = np.bincount(uniq % nbins, weights=per * per, minlength=nbins)
    N = n_particles
    var = (sq - total * total / N) * N / max(N - 1, 1)
    return total, np.sqrt(np.maximum(var, 0.0))


def _check_depth_ring(where, result, depth_index, ring):
    _args.depth(where, result, depth_index)
    if ring is not None and result.tally is not None:
        _args.ring(where, len(_tally.edges(result.config)["ring_deg"]) - 1, ring)


def speed_histogram(
    result: CampaignResult,
    depth_index: int,
    bins=None,
    v_range: Optional[Tuple[float, float]] = None,
    weighted: bool = True,
    ring: Optional[int] = None,
) -> SpeedHistogram:
    """Speed distribution at depth `depth_index` as the density per unit
    speed (per km/s) relative to the free-halo density, with the
    flux-to-density weights (see the module's description): for the whole
    sphere, or for ring `ring` of the tally. Without `bins`, from the tally
    on its speed bins. With `bins` (a number of bins on `v_range`, km/s,
    default 0 .. the largest source speed, or an array of edges), from the
    raw events (whole sphere only). With weighted = False every crossing
    counts 1 and the result is normalised to unit area instead (the biased
    raw distribution of crossings, for comparison). Raises TypeError or
    ValueError naming a bad argument."""
    _check_depth_ring("speed_histogram", result, depth_index, ring)
    if bins is not None:
        if np.ndim(bins) == 0:
            _args.integer("speed_histogram", "bins", bins, 1, 10**7)
        else:
            _args.edges("speed_histogram", "bins", bins, lo=0)
    if v_range is not None:
        lo_hi = _args.array("speed_histogram", "v_range", v_range, lo=0)
        if lo_hi.shape != (2,) or not lo_hi[0] < lo_hi[1]:
            raise ValueError(
                "speed_histogram: v_range must be (lo, hi) with lo < hi, got %r" % (v_range,)
            )
    if bins is None and result.tally is not None:
        return _tally_speed_histogram(result, depth_index, weighted, ring)
    if ring is not None:
        raise ValueError("speed_histogram: rings come from the tally (call it without bins)")
    if bins is None:
        bins = 40
    part, speed, w, unknown = crossing_weights(result, depth_index)
    if np.ndim(bins) == 0:
        lo, hi = v_range if v_range is not None else (0.0, max_source_speed_km_s(result))
        edges = np.linspace(lo, hi, int(bins) + 1)
    else:
        edges = np.asarray(bins, dtype=float)
    nb = len(edges) - 1
    idx = np.searchsorted(edges, speed, side="right") - 1
    inside = (idx >= 0) & (idx < nb)
    idx = np.where(speed == edges[-1], nb - 1, idx)
    inside |= speed == edges[-1]
    if not weighted:
        w = np.ones_like(w)
    total, err = _grouped_sums(part[inside], idx[inside], w[inside], nb, _n_event_particles(result))
    widths = np.diff(edges)
    if weighted:
        f = density_factor(result, depth_index)
    else:
        s = total.sum()
        f = 1.0 / s if s > 0 else 0.0
    return SpeedHistogram(
        depth_km=result.config.run.depths_km[depth_index],
        edges=edges,
        density=f * total / widths,
        error=f * err / widths,
        n_crossings=int(len(speed)),
        n_unknown_initial=unknown,
    )


def _tally_speed_histogram(result, depth_index, weighted, ring):
    e = _tally.edges(result.config)["speed_km_s"]
    value, error, count = _tally.estimate(result.tally, result.config, depth_index, ring, "speed")
    widths = np.diff(e)
    if weighted:
        density, err = value[1:-1] / widths, error[1:-1] / widths
    else:
        c = count[1:-1].astype(float)
        total = c.sum()
        density = c / widths / total if total > 0 else np.zeros_like(c)
        err = np.sqrt(c) / widths / total if total > 0 else np.zeros_like(c)
    return SpeedHistogram(
        depth_km=result.config.run.depths_km[depth_index],
        edges=e,
        density=density,
        error=err,
        n_crossings=int(count.sum()),
        n_unknown_initial=0,
    )


def histogram(
    result: CampaignResult, depth_index: int, quantity: str = "speed", ring: Optional[int] = None
):
    """The tally of `quantity` ("speed", km/s; "energy", GeV; "cos", the
    cosine between velocity and outward normal) at a depth, for ring `ring`
    (None: the whole sphere), as a hist.Hist with weighted storage: each bin
    holds the part of n / n0 its crossings stand for and its variance, with
    the under- and overflow bins of the tally, so that slicing, rebinning
    (which treats bins as independent) and plotting work as usual."""
    import hist

    _check_depth_ring("histogram", result, depth_index, ring)
    key = {"speed": "speed_km_s", "energy": "energy_GeV", "cos": "cos"}.get(quantity)
    if key is None:
        raise ValueError(
            "histogram: quantity must be 'speed', 'energy' or 'cos', not %r" % (quantity,)
        )
    if result.tally is None:
        raise ValueError("histogram: the result has no tallies")
    e = _tally.edges(result.config)[key]
    label = {
        "speed": "speed [km/s]",
        "energy": "kinetic energy [GeV]",
        "cos": "cos(velocity, outward normal)",
    }[quantity]
    h = hist.Hist(hist.axis.Variable(e, name=quantity, label=label), storage=hist.storage.Weight())
    value, error, _ = _tally.estimate(result.tally, result.config, depth_index, ring, quantity)
    view = h.view(flow=True)
    view.value = value
    view.variance = error**2
    return h


def attenuation(
    result: CampaignResult, depth_index: int, ring: Optional[int] = None
) -> Tuple[float, float]:
    """Density at depth `depth_index` relative to the free halo, n / n0,
    with its standard error: 1 when nothing scatters. For the whole sphere,
    or for ring `ring` of the tally (the density averaged over the ring).
    Raises TypeError or ValueError for a depth index or ring outside the
    result."""
    _check_depth_ring("attenuation", result, depth_index, ring)
    if result.tally is not None:
        v, e, _ = _tally.estimate(result.tally, result.config, depth_index, ring, "density")
        return float(v[0]), float(e[0])
    if ring is not None:
        raise ValueError("attenuation: the result has no tallies, hence no rings")
    part, speed, w, _ = crossing_weights(result, depth_index)
    total, err = _grouped_sums(
        part, np.zeros(len(part), dtype=np.int64), w, 1, _n_event_particles(result)
    )
    f = density_factor(result, depth_index)
    return float(f * total[0]), float(f * err[0])


def max_source_speed_km_s(result: CampaignResult) -> float:
    """The largest Earth-frame speed (km/s) the source gives."""
    return _tally.max_source_speed_km_s(result.config)


def initial_speed_km_s(m_GeV: float, T_GeV: float) -> float:
    """Speed (km/s) of kinetic energy T (GeV) for mass m (GeV)."""
    E = T_GeV + m_GeV
    return float(np.sqrt(T_GeV * (T_GeV + 2 * m_GeV)) / E * C_KM_S)


# ---------------------------------------------------------------------------
# Free halo
# ---------------------------------------------------------------------------


def _halo_unnormalised(v, ve, vesc, v0):
    """Earth-frame speed density, unnormalised, of the Maxwellian
    exp(-|u|^2 / v0^2) truncated at |u| < vesc in the halo frame, seen from
    an Earth moving with speed ve (u = v + v_earth): 2 pi v^2 times the
    integral over the cosine c of exp(-(v^2 + ve^2 + 2 v ve c) / v0^2) for c
    up to (vesc^2 - v^2 - ve^2) / (2 v ve), done in closed form."""
    v = np.asarray(v, dtype=float)
    out = np.zeros_like(v)
    if ve <= 0:
        ok = (v >= 0) & (v < vesc)
        out[ok] = 4 * np.pi * v[ok] ** 2 * np.exp(-((v[ok] / v0) ** 2))
        return out
    ok = v > 0
    vv = v[ok]
    c_hi = np.clip((vesc**2 - vv**2 - ve**2) / (2 * vv * ve), -1.0, 1.0)
    # exp(-(v - ve)^2 / v0^2) - exp(-(v^2 + ve^2 + 2 v ve c_hi) / v0^2),
    # without cancellation; exactly 0 when no direction is allowed.
    lower = np.exp(-(((vv - ve) / v0) ** 2))
    diff = -lower * np.expm1(-2 * vv * ve * (1 + c_hi) / v0**2)
    out[ok] = np.pi * vv * v0**2 / ve * diff
    return out


def _gauss_integral(fun, a, b, panels=64, order=16):
    """Composite Gauss-Legendre integral of fun over [a, b]."""
    if not b > a:
        return 0.0
    x, wts = np.polynomial.legendre.leggauss(order)
    edges = np.linspace(a, b, panels + 1)
    half = 0.5 * np.diff(edges)
    mid = 0.5 * (edges[1:] + edges[:-1])
    pts = (mid[:, None] + half[:, None] * x[None, :]).ravel()
    return float(np.sum(fun(pts).reshape(panels, order) * wts[None, :] * half[:, None]))


def _window(ve, vesc, vmin, vmax):
    lo = max(0.0, vmin)
    hi = ve + vesc if vmax is None else min(vmax, ve + vesc)
    return lo, hi


def _integral(fun, a, b, kinks):
    """Integral over [a, b] split at the kinks of the density."""
    pts = [a] + sorted(k for k in kinks if a < k < b) + [b]
    return sum(_gauss_integral(fun, p, q) for p, q in zip(pts[:-1], pts[1:]))


def free_halo_speed_pdf(
    v_km_s, v_earth_km_s, vesc_km_s=VESC_KM_S, v0_km_s=V0_KM_S, vmin_km_s=0.0, vmax_km_s=None
):
    """Earth-frame speed density (per km/s) of the free halo at speeds
    v_km_s: the Maxwellian with most probable speed v0 truncated at vesc in
    the halo frame, shifted by the Earth's velocity and restricted to
    [vmin, vmax] (vmax None: no bound); it integrates to 1 over speed, the
    normalisation being integrated numerically. Raises TypeError or
    ValueError naming a bad argument (speeds not finite or negative, a
    velocity of other than 3 components, speeds of the halo not > 0)."""
    where = "free_halo_speed_pdf"
    ve = float(np.linalg.norm(_args.vector3(where, "v_earth_km_s", v_earth_km_s)))
    _args.number(where, "vesc_km_s", vesc_km_s, lo=0, lo_open=True)
    _args.number(where, "v0_km_s", v0_km_s, lo=0, lo_open=True)
    _args.number(where, "vmin_km_s", vmin_km_s, lo=0)
    if vmax_km_s is not None:
        _args.number(where, "vmax_km_s", vmax_km_s, lo=vmin_km_s, lo_open=True)
    _args.array(where, "v_km_s", v_km_s, lo=0)
    lo, hi = _window(ve, vesc_km_s, vmin_km_s, vmax_km_s)
    fun = lambda v: _halo_unnormalised(v, ve, vesc_km_s, v0_km_s)  # noqa: E731
    norm = _integral(fun, lo, hi, [abs(vesc_km_s - ve)])
    v = np.asarray(v_km_s, dtype=float)
    return np.where((v >= lo) & (v <= hi), fun(v) / norm, 0.0)


def free_halo_histogram(
    edges, v_earth_km_s, vesc_km_s=VESC_KM_S, v0_km_s=V0_KM_S, vmin_km_s=0.0, vmax_km_s=None
):
    """Mean of free_halo_speed_pdf over each bin of `edges` (km/s): the
    free-halo counterpart of speed_histogram. Raises TypeError or
    ValueError naming a bad argument."""
    edges = _args.edges("free_halo_histogram", "edges", edges, lo=0)
    ve = float(np.linalg.norm(v_earth_km_s))
    lo, hi = _window(ve, vesc_km_s, vmin_km_s, vmax_km_s)
    fun = lambda v: free_halo_speed_pdf(
        v,
        v_earth_km_s,
        vesc_km_s,
        v0_km_s,  # noqa: E731
        vmin_km_s,
        vmax_km_s,
    )
    kinks = [abs(vesc_km_s - ve), lo, hi]
    out = np.array([_integral(fun, a, b, kinks) for a, b in zip(edges[:-1], edges[1:])])
    return out / np.diff(edges)


def free_halo_for(result: CampaignResult, edges):
    """free_halo_histogram for the halo source of `result`; None for the
    fixed-energy sources."""
    s = result.config.source
    if s.kind != "halo":
        return None
    return free_halo_histogram(
        edges, s.v_earth_km_s, s.vesc_km_s, s.v0_km_s, s.vmin_km_s, s.vmax_km_s
    )
