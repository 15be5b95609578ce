"""What every point of a scan shares (the window's time samples, the
rings' weights), the expected count of a point, and the ceiling and floor
of every mass (see velunith_campaign.scan)."""

import math
import warnings
from dataclasses import dataclass
from typing import Dict, Optional, Tuple

import numpy as np

from .. import analysis
from .. import lab as labmod
from .. import tally as tallymod
from ..config import Config
from ..result import CampaignResult
from ..tally import Tallies
from .config import Experiment, ScanConfig, _iso

#: Time samples of the window: at most this far apart, hours ...
TIME_STEP_H = 0.5
#: ... and at most this many (a longer window gets wider steps).
MAX_TIME_SAMPLES = 20000
#: Bin width of the free halo's speed distribution for the floor, km/s (the
#: error of eta from the bins is second order in the width: ~1e-5 here).
FREE_HALO_BIN_KM_S = 2.0

#: Ceiling of a mass: interpolated between two resolved counts; at least
#: the value given (the next count is zero or not resolved); no count of the
#: grid reaches the exclusion count; every count up to the grid's largest
#: sigma does (the ceiling lies beyond the grid).
CEILING_STATUS = ("resolved", "lower_bound", "not_reached", "beyond_grid")
#: NumPy type of the status arrays (wide enough for every status).
STATUS_DTYPE = "<U%d" % max(len(x) for x in CEILING_STATUS)
#: A count is resolved when it is non-zero with a standard error of at most
#: this fraction of itself.
MAX_RESOLVED_REL_ERROR = 0.5


# ---------------------------------------------------------------------------
# What every point shares: the time samples, the rings' weights, the cut
# ---------------------------------------------------------------------------


@dataclass
class Window:
    """The lab over the window: ``times_utc`` (the n samples, ISO texts),
    ``theta_deg`` (the lab's angle to the run's wind at each), the mean
    weight ``ring_weight`` of every ring over the samples (summing to 1) and
    the ``depth_index`` of the lab's depth in run.depths_km."""

    times_utc: np.ndarray
    theta_deg: np.ndarray
    ring_weight: np.ndarray
    depth_index: int

    @property
    def samples(self) -> int:
        return len(self.times_utc)


def time_samples(start_utc: str, end_utc: str):
    """The window's sample times (astropy Time): the centres of n equal
    parts, n = the window's hours / TIME_STEP_H rounded up, at least 2 and at
    most MAX_TIME_SAMPLES."""
    import astropy.units as u

    t0, t1 = labmod.as_time(start_utc), labmod.as_time(end_utc)
    hours = float((t1 - t0).to_value(u.h))
    n = int(min(max(math.ceil(hours / TIME_STEP_H - 1e-9), 2), MAX_TIME_SAMPLES))
    with labmod._offline():
        return t0 + (np.arange(n) + 0.5) * (hours / n) * u.hour


def make_window(scan: ScanConfig) -> Window:
    """The lab's Theta over the scan's window and the rings' mean weights.
    Warns when the run's Earth velocity points more than
    lab.DIRECTION_WARN_DEG from the Earth's velocity somewhere in it."""
    cfg = scan.point(0, 0)
    exp = scan.experiment
    times = time_samples(exp.start_utc, exp.end_utc)
    v_run = np.asarray(cfg.source.v_earth_km_s, dtype=float)
    ends = labmod.as_time([exp.start_utc, _iso(times[len(times) // 2]), exp.end_utc])
    ang = labmod.angle_deg(v_run, labmod.earth_velocity(ends))
    if np.max(ang) > labmod.DIRECTION_WARN_DEG:
        warnings.warn(
            "the run's Earth velocity points %.1f degrees away from the Earth's velocity "
            "in the window %s .. %s; Theta is taken about the run's"
            % (float(np.max(ang)), exp.start_utc, exp.end_utc),
            stacklevel=2,
        )
    theta = np.atleast_1d(labmod.theta_deg(exp.lab, times, v_run))
    edges = tallymod.edges(cfg)["ring_deg"]
    lo, hi, w = labmod.ring_weights(edges, theta, interpolate=True)
    weight = np.zeros(len(edges) - 1)
    np.add.at(weight, lo, 1.0 - w)
    np.add.at(weight, hi, w)
    weight /= len(theta)
    k = labmod.depth_index(CampaignResult(config=cfg, tally=None), exp.lab)
    with labmod._offline():
        stamps = np.array([t[:19] for t in times.utc.isot])
    return Window(times_utc=stamps, theta_deg=theta, ring_weight=weight, depth_index=k)


def halo_assumption(scan: ScanConfig, window: Window) -> str:
    """What a scan assumes of the halo over its window, as a line of text:
    one Earth velocity (the source's) for every point and time, against the
    Earth's true velocity at the window's start, middle and end (its speed
    through the halo and its direction, which the counts do not follow; the
    lab's angle to the run's velocity is followed at every time sample)."""
    exp = scan.experiment
    v_run = np.asarray(scan.point(0, 0).source.v_earth_km_s, dtype=float)
    times = labmod.as_time(
        [exp.start_utc, window.times_utc[len(window.times_utc) // 2], exp.end_utc]
    )
    v_true = np.atleast_2d(labmod.earth_velocity(times))
    speeds = np.linalg.norm(v_true, axis=-1)
    angle = float(np.max(labmod.angle_deg(v_run, v_true)))
    return (
        "halo: one Earth velocity for the whole window, %.1f km/s (the source's); the Earth's "
        "speed through the halo is %.1f .. %.1f km/s over the window and its direction up to "
        "%.1f degrees from the run's, which the counts do not follow"
        % (float(np.linalg.norm(v_run)), float(speeds.min()), float(speeds.max()), angle)
    )


def count_coefficients(cfg: Config, experiment: Experiment, edges=None) -> np.ndarray:
    """c (per speed bin of `edges`, km/s; default the tally's) with expected
    count = sum of c * density, density per km/s relative to n0 at the lab:
    exposure times the mass-fraction-weighted rates per kg of each nucleus
    between threshold_keV and max_keV (lab's rate coefficients)."""
    if edges is None:
        edges = tallymod.edges(cfg)["speed_km_s"]
    edges = np.asarray(edges, dtype=float)
    res = CampaignResult(config=cfg, tally=None)
    ones = np.ones(len(edges) - 1)
    out = np.zeros(len(edges) - 1)
    for sym, frac in experiment.target:
        sp = labmod._Spectrum(res, edges, ones, labmod.get_target(sym), experiment.rho_GeV_cm3)
        c = sp.rate_coefficients(experiment.threshold_keV)
        if experiment.max_keV is not None:
            c = c - sp.rate_coefficients(experiment.max_keV)
        out += frac * c
    return experiment.exposure_kg_day * out


def expected_count(
    t: Tallies, cfg: Config, window: Window, coefficients, experiment: Optional[Experiment] = None
) -> Tuple[float, float, int]:
    """(expected count, its standard error, the tallied crossings that can
    add to it) of the tally `t` of the campaign `cfg` over the window.

    With the `experiment` and a tally of its response (a scan point's: see
    lab.count_response) the count is exposure x rho x the tallied rate at
    the crossings' exact speeds, its error from the per-particle sums with
    the rings taken as independent. Otherwise it is read from the speed
    histograms with the `coefficients` (count_coefficients), speed bins and
    rings taken as independent. The crossings are counted on the speed bins
    whose coefficients are > 0."""
    useful = coefficients > 0
    rings = np.nonzero(window.ring_weight > 0)[0]
    if experiment is not None and labmod.count_response(cfg) is not None:
        # All rings at once: this runs after every chunk of every point.
        res = CampaignResult(config=cfg, tally=t)
        r, r_err = labmod.tallied_rates(res, window.depth_index, experiment.rho_GeV_cm3)
        W = window.ring_weight[rings] * experiment.exposure_kg_day
        cols = t.columns(cfg)["speed"]
        c = t.count[window.depth_index, rings, cols][:, 1:-1]
        crossings = int(c[:, useful].sum())
        return float(W @ r[rings]), float(np.sqrt(np.sum((W * r_err[rings]) ** 2))), crossings
    edges = tallymod.edges(cfg)["speed_km_s"]
    widths = np.diff(edges)
    value, var, crossings = 0.0, 0.0, 0
    for g in rings:
        v, e, c = tallymod.estimate(t, cfg, window.depth_index, int(g), "speed")
        W = window.ring_weight[g]
        value += W * float(coefficients @ (v[1:-1] / widths))
        var += float(np.sum((W * coefficients * e[1:-1] / widths) ** 2))
        crossings += int(c[1:-1][useful].sum())
    return value, math.sqrt(var), crossings


def _free_halo_bins(cfg: Config):
    """(edges, density) of the free halo's Earth-frame speed distribution
    (per km/s, integral 1) on bins of about FREE_HALO_BIN_KM_S with the
    distribution's kinks on edges: 8-point Gauss-Legendre means per bin."""
    s = cfg.source
    ve = float(np.linalg.norm(s.v_earth_km_s))
    lo = max(0.0, s.vmin_km_s)
    top = ve + s.vesc_km_s if s.vmax_km_s is None else min(s.vmax_km_s, ve + s.vesc_km_s)
    n = max(int(math.ceil((top - lo) / FREE_HALO_BIN_KM_S)), 1)
    kink = abs(s.vesc_km_s - ve)
    edges = np.unique(
        np.concatenate([np.linspace(lo, top, n + 1), [kink] if lo < kink < top else []])
    )
    x, w = np.polynomial.legendre.leggauss(8)
    half = 0.5 * np.diff(edges)
    mid = 0.5 * (edges[1:] + edges[:-1])
    pts = mid[:, None] + half[:, None] * x[None, :]
    pdf = analysis.free_halo_speed_pdf(
        pts.ravel(), s.v_earth_km_s, s.vesc_km_s, s.v0_km_s, s.vmin_km_s, s.vmax_km_s
    ).reshape(pts.shape)
    return edges, 0.5 * (pdf * w[None, :]).sum(axis=1)


def free_count_per_cm2(scan: ScanConfig, mass_index: int) -> float:
    """The expected count without the Earth (the free halo's speed
    distribution at the lab, no scattering) per cm^2 of cross-section at
    masses_GeV[mass_index]: the count is linear in sigma."""
    cfg = scan.point(mass_index, 0)
    edges, density = _free_halo_bins(cfg)
    c = count_coefficients(cfg, scan.experiment, edges)
    return float(c @ density) / cfg.particle.sigma_cm2


# ---------------------------------------------------------------------------
# Ceiling and floor
# ---------------------------------------------------------------------------


def _resolved(counts, errors) -> np.ndarray:
    """Whether each count is resolved: non-zero, with a finite error of at
    most MAX_RESOLVED_REL_ERROR of itself (a count carried by one or two
    particles has an error about as large as itself)."""
    n = np.asarray(counts, dtype=float)
    e = np.asarray(errors, dtype=float)
    with np.errstate(invalid="ignore"):
        return (n > 0) & np.isfinite(e) & (e <= MAX_RESOLVED_REL_ERROR * n)


def _crossing(sigmas, counts, resolved, level):
    """Where `counts` (over increasing `sigmas`) last reaches `level`:
    (sigma, status, lowest, highest). "resolved": interpolated linearly in
    log sigma against log count between the last point at or above the level
    and the next one, both resolved (lowest = highest = sigma); "lower_bound":
    the next count is not resolved, so only the largest resolved point at or
    above the level is known to be excluded (sigma = lowest = that point,
    highest NaN: unknown); "not_reached", "beyond_grid": NaN."""
    above = np.nonzero(counts >= level)[0]
    if len(above) == 0:
        return math.nan, "not_reached", math.nan, math.nan
    j = int(above[-1])
    if j == len(sigmas) - 1:
        return math.nan, "beyond_grid", math.nan, math.nan
    if resolved[j] and resolved[j + 1]:
        a, b = counts[j], counts[j + 1]
        lo, hi = math.log(sigmas[j]), math.log(sigmas[j + 1])
        t = (math.log(level) - math.log(a)) / (math.log(b) - math.log(a))
        x = math.exp(lo + t * (hi - lo))
        return x, "resolved", x, x
    # The ceiling lies beyond sigma_j, possibly far beyond: a count that is
    # zero or unresolved only says the true count is below about the
    # resolution, which can be far above the level.
    sure = [k for k in above if resolved[k]]
    x = float(sigmas[sure[-1]] if sure else sigmas[j])
    return x, "lower_bound", x, math.nan


def limits(scan: ScanConfig, count, error, free_per_cm2=None) -> Dict[str, np.ndarray]:
    """Per mass: ``ceiling_cm2``, ``ceiling_status`` (one of
    CEILING_STATUS, see _crossing and the package's description), the band
    ``ceiling_lo_cm2`` .. ``ceiling_hi_cm2``, ``free_count_per_cm2``,
    ``floor_cm2`` (NaN where the free halo gives no count) and ``excluded``
    (floor below ceiling, or a ceiling beyond the grid), from the (masses,
    sigmas) arrays `count` and `error`.

    "resolved": the band is the crossing of the counts all moved down, and
    all moved up, by one standard error (the points see the same particles,
    so their errors move together; NaN where a moved crossing is not itself
    resolved). "lower_bound": the ceiling is at least ceiling_cm2 =
    ceiling_lo_cm2, ceiling_hi_cm2 is NaN. Otherwise all three are NaN."""
    C = scan.experiment.exclusion_count
    sig = np.asarray(scan.sigmas_cm2)
    M = len(scan.masses_GeV)
    out = {
        k: np.full(M, math.nan)
        for k in ("ceiling_cm2", "ceiling_lo_cm2", "ceiling_hi_cm2", "floor_cm2")
    }
    out["ceiling_status"] = np.full(M, "not_reached", dtype=STATUS_DTYPE)
    if free_per_cm2 is None:
        free_per_cm2 = [free_count_per_cm2(scan, i) for i in range(M)]
    out["free_count_per_cm2"] = np.asarray(free_per_cm2, dtype=float)
    out["excluded"] = np.zeros(M, bool)
    for i in range(M):
        n = np.asarray(count[i], dtype=float)
        e = np.asarray(error[i], dtype=float)
        ok = _resolved(n, e)
        x, st, lowest, highest = _crossing(sig, n, ok, C)
        out["ceiling_cm2"][i], out["ceiling_status"][i] = x, st
        out["ceiling_lo_cm2"][i], out["ceiling_hi_cm2"][i] = lowest, highest
        if st == "resolved":
            e0 = np.nan_to_num(e)
            down = _crossing(sig, np.maximum(n - e0, 0.0), ok, C)
            up = _crossing(sig, n + e0, ok, C)
            out["ceiling_lo_cm2"][i] = down[0] if down[1] == "resolved" else math.nan
            out["ceiling_hi_cm2"][i] = up[0] if up[1] == "resolved" else math.nan
        f = out["free_count_per_cm2"][i]
        if f > 0:
            out["floor_cm2"][i] = C / f
        if st in ("resolved", "lower_bound"):
            out["excluded"][i] = not out["floor_cm2"][i] >= x
        elif st == "beyond_grid":
            out["excluded"][i] = True
    return out


def resolution(scan: ScanConfig, free_per_cm2, particles) -> np.ndarray:
    """The smallest count each point resolves, F(sigma) / N (F: the count
    without the Earth, N: the point's particles; NaN for a point without
    particles), shape (masses, sigmas): a count of zero only says the true
    count is below about this."""
    f = np.asarray(free_per_cm2, dtype=float)[:, None] * np.asarray(scan.sigmas_cm2)[None, :]
    p = np.asarray(particles, dtype=float)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(p > 0, f / np.where(p > 0, p, 1.0), math.nan)
