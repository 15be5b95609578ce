"""Detectors on the rotating Earth: the Earth's velocity through the halo at a
date, underground labs, the daily modulation of the density at a lab and the
nuclear-recoil rates a detector there would see.

Frames. The simulation is Earth-centred with the Cartesian axes of galactic
coordinates: x towards the Galactic centre, y towards the galactic rotation
(l = 90 deg), z towards the north galactic pole. The astronomy (times, the
Earth's barycentric velocity, the Earth's orientation) is done by astropy with
the data it ships: the built-in ephemeris and the bundled IERS tables, never a
download. For times outside those tables astropy falls back to the mean polar
motion and the last known UT1 - UTC; the error (arcseconds) is far below a
ring's width.

Rings. By symmetry the flux at a point of a depth sphere depends only on the
angle Theta between the point's position and the Earth's velocity through the
halo, the run's ``source.v_earth_km_s``. Theta = 0 faces the direction the
Earth moves towards, where the dark-matter wind comes from. A lab's position
turns about the Earth's axis once a sidereal day, so its Theta(t) sweeps
between |alpha - (90 deg - latitude)| and alpha + (90 deg - latitude) (folded
at 180 deg), alpha being the angle between the Earth's axis and the wind.

The ring tallies of a result are read through ``analysis.ring_edges_deg``,
``analysis.attenuation(result, depth_index, ring)`` and
``analysis.speed_histogram(result, depth_index, ring, bins=None)``. Between
ring centres (the midpoints of the ring edges in Theta) values are
interpolated linearly in Theta; below the first centre and above the last one
they are those of the end rings. ``interpolate=False`` takes the ring that
contains Theta instead.

Rates. Spin-independent elastic scattering with the same coherent scaling as
the library's models: the cross-section on a nucleus of mass number A and
mass mN is sigma_N = sigma0 A^2 (mu_N / mu_u)^2, mu_N the reduced mass of the
particle and the nucleus, mu_u that of the particle and one atomic mass unit.
The differential rate per kilogram of target is

    dR/dE_R = rho / (2 m mu_N^2) * sigma_N * F^2(q^2) * eta(v_min),
    eta(v_min) = integral from v_min of f(v) / v dv,
    v_min = sqrt(mN E_R / (2 mu_N^2)),   q^2 = 2 mN E_R,

with f the speed distribution at the lab per unit speed relative to the free
halo's density n0 (its integral is n / n0), so that the attenuation enters
the rate, and rho the free halo's local density. F is the library's Helm form
factor (``SIHelmDM``) for the particle model "helm" and F = 1 for "constant".
The tallied f is constant on each speed bin; eta is integrated exactly over
it.
"""

import math
import warnings
from dataclasses import dataclass
from functools import lru_cache
from typing import Dict, Optional, Tuple

import numpy as np

from . import analysis
from . import arguments as _args
from .config import FORM_FACTORS
from .constants import C_KM_S, R_EARTH_KM

# The times, the Earth's velocity and the nuclei are also this module's names.
from .halo import as_time, offline
from .halo import earth_velocity as earth_velocity
from .halo import icrs_to_galactic_matrix as icrs_to_galactic_matrix
from .interaction import interaction_model
from .kinematics import reduced_mass, v_min_km_s
from .nuclei import TARGETS as TARGETS
from .nuclei import Nucleus as Nucleus
from .nuclei import get_target

# ---------------------------------------------------------------------------
# Constants: the only place where they are set; the functions that use them
# take them as arguments with these defaults.
# ---------------------------------------------------------------------------

# V_LSR_KM_S and V_PEC_KM_S (the local standard of rest's speed and the
# Sun's peculiar velocity) are velunith_campaign.constants'.
#: Local dark-matter density of the free halo, GeV/cm^3.
RHO_GEV_CM3 = 0.3
#: Sidereal day (the Earth's rotation period relative to the stars), hours.
SIDEREAL_DAY_H = 23.9344696
#: A lab's depth must match one of the run's depths within this, km.
DEPTH_TOL_KM = 0.01
#: Warn when the run's Earth velocity points more than this away from the
#: Earth's velocity at the requested date, degrees.
DIRECTION_WARN_DEG = 10.0


# ---------------------------------------------------------------------------
# Times and astropy
# ---------------------------------------------------------------------------


# offline, as_time, icrs_to_galactic_matrix and earth_velocity are the
# halo module's (imported above).


# ---------------------------------------------------------------------------
# Labs
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class Lab:
    """An underground lab: geodetic latitude (degrees north, -90 .. 90) and
    longitude (degrees east, -180 .. 360) on the WGS84 ellipsoid, and the
    vertical rock overburden `depth_km` (km, >= 0 and below the Earth's
    radius), taken as the depth of a sphere. `rock`: the overburden's rock,
    a name of materials.ROCKS (None: not given; campaigns then take the
    layered Earth's crust). Raises ValueError for values out of range or an
    unknown rock."""

    name: str
    latitude_deg: float
    longitude_deg: float
    depth_km: float
    rock: Optional[str] = None

    def __post_init__(self):
        problems = []
        if not isinstance(self.name, str) or not self.name.strip():
            problems.append("name: expected a non-empty text, got %r" % (self.name,))
        for key, lo, hi, what in (
            ("latitude_deg", -90.0, 90.0, "degrees north in [-90, 90]"),
            ("longitude_deg", -180.0, 360.0, "degrees east in [-180, 360]"),
            ("depth_km", 0.0, R_EARTH_KM, "km of rock, >= 0 and < %g" % R_EARTH_KM),
        ):
            v = getattr(self, key)
            ok = isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, bool)
            if ok:
                x = float(v)
                ok = math.isfinite(x) and lo <= x <= hi and not (key == "depth_km" and x >= hi)
            if not ok:
                problems.append("%s: expected %s, got %r" % (key, what, v))
            else:
                object.__setattr__(self, key, float(v))
        if self.rock is not None:
            from .materials import ROCKS

            if self.rock not in ROCKS:
                problems.append(
                    "rock: unknown rock %r (known rocks: %s)" % (self.rock, ", ".join(ROCKS))
                )
        if problems:
            raise ValueError("invalid lab: " + "; ".join(problems))


# Coordinates: each lab's own published site position (rounded to 0.01 deg;
# only the direction matters here, and 0.01 deg is 1 km on the ground).
# Depths: the vertical rock overburden each lab publishes (metres water
# equivalent in brackets, as published, for reference). Rocks: the labs
# whose rock the table of velunith_campaign.materials holds (its density
# and depth give the metres water equivalent there).
LABS: Dict[str, Lab] = {
    lab.name: lab
    for lab in (
        # LNGS, INFN: the underground halls beside the A24 Gran Sasso tunnel,
        # 42 deg 27' N, 13 deg 34' E; 1400 m of rock (3800 m w.e.).
        Lab("Gran Sasso", 42.45, 13.57, 1.40, rock="gran-sasso"),
        # SNOLAB, Vale Creighton mine, Sudbury, Ontario: 46 deg 28' N,
        # 81 deg 11' W; 2070 m (6800 ft level; 6010 m w.e.).
        Lab("SNOLAB", 46.47, -81.19, 2.07, rock="norite"),
        # Sanford Underground Research Facility, Lead, South Dakota: 44 deg 21' N,
        # 103 deg 45' W; 4850 ft level = 1478 m (4300 m w.e.).
        Lab("SURF", 44.35, -103.75, 1.48),
        # Laboratoire Souterrain de Modane (LSM), Frejus road tunnel: 45 deg 11' N,
        # 6 deg 41' E; 1700 m of rock (4800 m w.e.).
        Lab("Modane", 45.18, 6.69, 1.70),
        # Kamioka Observatory, ICRR, Mozumi mine under Mt Ikenoyama: 36 deg 25' N,
        # 137 deg 19' E; 1000 m of rock (2700 m w.e.).
        Lab("Kamioka", 36.42, 137.31, 1.00),
        # China Jinping Underground Laboratory (CJPL), Jinping traffic tunnel,
        # Sichuan: 28 deg 09' N, 101 deg 43' E; 2400 m of rock (6720 m w.e.).
        Lab("Jinping", 28.15, 101.71, 2.40),
        # Boulby Underground Laboratory, Boulby mine, North Yorkshire:
        # 54 deg 33' N, 0 deg 49' W; 1100 m of rock (about 2800 m w.e.).
        Lab("Boulby", 54.55, -0.82, 1.10),
        # Stawell Underground Physics Laboratory (SUPL), Stawell gold mine,
        # Victoria: 37 deg 04' S, 142 deg 47' E; 1025 m of rock (about 2900 m w.e.).
        Lab("SUPL", -37.07, 142.78, 1.025),
    )
}


def get_lab(lab) -> Lab:
    """The Lab `lab` (returned as is) or the lab of LABS named `lab` (case
    and spaces ignored). Raises ValueError naming the known labs."""
    if isinstance(lab, Lab):
        return lab
    if isinstance(lab, str):
        key = " ".join(lab.split()).lower()
        for name, known in LABS.items():
            if name.lower() == key:
                return known
        raise ValueError(
            "unknown lab %r (known labs: %s; or give a Lab(name, latitude_deg, "
            "longitude_deg, depth_km))" % (lab, ", ".join(LABS))
        )
    raise TypeError("expected a lab name or a Lab, got %s" % type(lab).__name__)


def lab_direction(lab, time) -> np.ndarray:
    """Unit vector of the lab's position in the Earth-centred frame with
    galactic axes at the UTC time(s) `time`: astropy's Earth orientation
    (ITRS to GCRS), then the ICRS-to-galactic rotation. Shape (3,) for one
    time, (n, 3) for n. Raises ValueError for unknown labs or unreadable
    times."""
    import astropy.units as u
    from astropy.coordinates import EarthLocation

    lab = get_lab(lab)
    t = as_time(time)
    loc = EarthLocation.from_geodetic(
        lab.longitude_deg * u.deg, lab.latitude_deg * u.deg, 0.0 * u.m
    )
    with offline():
        xyz = loc.get_gcrs(t).cartesian.xyz.to_value(u.km)  # (3,) or (3, n)
    g = np.einsum("ij,j...->...i", icrs_to_galactic_matrix(), xyz)
    return g / np.linalg.norm(g, axis=-1, keepdims=True)


def angle_deg(a, b):
    """Angle (degrees) between the vectors of the last axes of a and b."""
    a = np.asarray(a, dtype=float)
    b = np.asarray(b, dtype=float)
    c = np.sum(a * b, axis=-1) / (np.linalg.norm(a, axis=-1) * np.linalg.norm(b, axis=-1))
    return np.degrees(np.arccos(np.clip(c, -1.0, 1.0)))


def theta_deg(lab, time, v_earth_km_s=None):
    """Angle Theta (degrees, 0 .. 180) between the lab's position and the
    Earth's velocity through the halo `v_earth_km_s` (galactic Cartesian,
    km/s; default: earth_velocity(time)) at the UTC time(s) `time`; 0 when
    the lab faces the direction the Earth moves towards. A float for one
    time, an array for several."""
    direction = lab_direction(lab, time)
    v = earth_velocity(time) if v_earth_km_s is None else np.asarray(v_earth_km_s, float)
    if (
        v.shape[-1:] != (3,)
        or not np.all(np.isfinite(v))
        or np.any(np.linalg.norm(v, axis=-1) == 0)
    ):
        raise ValueError(
            "v_earth_km_s: expected a non-zero finite 3-vector in km/s, got %r" % (v_earth_km_s,)
        )
    th = angle_deg(direction, v)
    return float(th) if np.ndim(th) == 0 else th


# ---------------------------------------------------------------------------
# Ring tallies of a result
# ---------------------------------------------------------------------------

_NO_RINGS = (
    "this result has no ring tallies (per-ring densities in Theta); run the "
    "campaign again with a version that keeps them"
)


def ring_edges(result) -> np.ndarray:
    """The result's ring edges in Theta (degrees, increasing from 0 to 180).
    Raises ValueError when the result has no ring tallies."""
    fn = getattr(analysis, "ring_edges_deg", None)
    if fn is None:
        raise ValueError(_NO_RINGS)
    try:
        edges = fn(result)
    except (AttributeError, KeyError) as e:
        raise ValueError(_NO_RINGS) from e
    if edges is None:
        raise ValueError(_NO_RINGS)
    edges = np.asarray(edges, dtype=float)
    if (
        edges.ndim != 1
        or len(edges) < 2
        or not np.all(np.diff(edges) > 0)
        or abs(edges[0]) > 1e-9
        or abs(edges[-1] - 180.0) > 1e-9
    ):
        raise ValueError(
            "the result's ring edges are not increasing from 0 to 180 degrees: %r" % (edges,)
        )
    return edges


def depth_index(result, lab, depth_tol_km: float = DEPTH_TOL_KM) -> int:
    """Index into result.config.run.depths_km of the depth nearest to the
    lab's, which must lie within `depth_tol_km`. Raises ValueError listing
    the run's depths otherwise."""
    lab = get_lab(lab)
    depths = np.asarray(result.config.run.depths_km, dtype=float)
    if len(depths):
        k = int(np.argmin(np.abs(depths - lab.depth_km)))
        if abs(depths[k] - lab.depth_km) <= depth_tol_km + 1e-9:  # 1e-9 km: rounding
            return k
    raise ValueError(
        "lab %s is %g km deep, but the run's depths are %s km (none within "
        "%g km); run the campaign with %g in run.depths_km"
        % (lab.name, lab.depth_km, ", ".join("%g" % d for d in depths), depth_tol_km, lab.depth_km)
    )


def _run_v_earth(result) -> np.ndarray:
    s = result.config.source
    v = getattr(s, "v_earth_km_s", None)
    if v is None:
        raise ValueError(
            "the run's source (kind %r) has no Earth velocity through the halo; "
            "rings need a halo source" % getattr(s, "kind", None)
        )
    return np.asarray(v, dtype=float)


def ring_weights(
    edges, theta, interpolate: bool = True
) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """For angles `theta` (degrees, array), the two rings (lower, upper
    index) and the weight of the upper one whose combination gives the value
    at theta: linear in Theta between ring centres, the end rings' values
    outside them; with interpolate = False the ring containing theta alone
    (weight 0)."""
    edges = np.asarray(edges, dtype=float)
    theta = np.asarray(theta, dtype=float)
    n = len(edges) - 1
    if not interpolate or n == 1:
        k = ring_of(edges, theta)
        return k, k, np.zeros_like(theta)
    centres = 0.5 * (edges[1:] + edges[:-1])
    hi = np.clip(np.searchsorted(centres, theta, side="right"), 1, n - 1)
    lo = hi - 1
    w = np.clip((theta - centres[lo]) / (centres[hi] - centres[lo]), 0.0, 1.0)
    return lo, hi, w


def ring_of(edges, theta) -> np.ndarray:
    """Index of the ring of `edges` (degrees) that contains each angle
    `theta` (degrees); 180 deg belongs to the last ring. Raises TypeError or
    ValueError for edges that are not increasing and angles outside
    [0, 180] deg (NaN included)."""
    edges = _args.edges("ring_of", "edges", edges, lo=0)
    theta = _args.array("ring_of", "theta", theta, lo=0.0, hi=180.0)
    n = len(edges) - 1
    return np.clip(np.searchsorted(edges, theta, side="right") - 1, 0, n - 1)


def _used_rings(lo, hi, w):
    """The rings whose values a combination (lo, hi, w) reads."""
    return sorted(set(np.asarray(lo).tolist()) | set(np.asarray(hi)[np.asarray(w) > 0].tolist()))


def _ring_attenuations(result, k_depth, n_rings, rings):
    """n/n0 and its error of the rings `rings` (NaN for the others)."""
    a = np.full(n_rings, np.nan)
    e = np.full(n_rings, np.nan)
    for ring in rings:
        a[ring], e[ring] = analysis.attenuation(result, k_depth, ring=ring)
    return a, e


def _check_time_direction(time_start, v_run, hours: float = 0.0):
    """Warns when the run's Earth velocity points more than
    DIRECTION_WARN_DEG from the Earth's velocity at some time of the span
    (start, then every tenth of `hours`): the rings would then be about
    another axis than that time's wind, and Theta off by up to that angle."""
    import astropy.units as u

    t0 = as_time(time_start)
    offsets = np.linspace(0.0, float(hours), 11) if hours > 0 else np.zeros(1)
    angles = [float(angle_deg(v_run, earth_velocity(t0 + h * u.hour))) for h in offsets]
    k = int(np.argmax(angles))
    if angles[k] > DIRECTION_WARN_DEG:
        when = (t0 + offsets[k] * u.hour).isot[:19]
        warnings.warn(
            "the run's Earth velocity %s km/s points %.1f degrees away from the "
            "Earth's velocity at %s (more than %g degrees); Theta is taken about the "
            "run's, so it may be off by as much"
            % (np.array2string(v_run, precision=1), angles[k], when, DIRECTION_WARN_DEG),
            stacklevel=3,
        )


def daily_curve(
    result,
    lab,
    start,
    hours: float = 24.0,
    steps: int = 49,
    *,
    interpolate: bool = True,
    depth_tol_km: float = DEPTH_TOL_KM,
    target=None,
    threshold_keV: Optional[float] = None,
    rho_GeV_cm3: float = RHO_GEV_CM3,
) -> Dict[str, np.ndarray]:
    """The density at the lab over `hours` hours from the UTC time `start`,
    at `steps` evenly spaced times (both ends included). Theta(t) is taken
    about the run's Earth velocity. Returns a dict of NumPy arrays:
    ``hours`` (from start), ``time_utc`` (ISO texts), ``theta_deg``,
    ``n_over_n0`` and its standard ``error`` (interpolated between ring
    centres, treating the two rings as independent, or of the ring
    containing Theta with interpolate = False), ``ring`` (the ring
    containing Theta); with a `target` also ``rate_above`` (events per kg
    per day above `threshold_keV`, default 1 keV) and its ``rate_error``
    (see rate_above), and ``target`` (its symbol) and ``threshold_keV``
    (0-d arrays).

    Raises ValueError for unknown labs, a lab depth not among the run's
    depths, unreadable times, hours <= 0, steps < 2, a result without ring
    tallies or without a halo source, and the errors of rate_above."""
    lab = get_lab(lab)
    if not (
        isinstance(hours, (int, float))
        and not isinstance(hours, bool)
        and math.isfinite(hours)
        and hours > 0
    ):
        raise ValueError("hours: expected a finite number > 0, got %r" % (hours,))
    if not (isinstance(steps, (int, np.integer)) and not isinstance(steps, bool) and steps >= 2):
        raise ValueError("steps: expected an integer >= 2, got %r" % (steps,))
    t0 = as_time(start)
    if not t0.isscalar:
        raise ValueError("start: expected one time, got %d" % len(t0))
    edges = ring_edges(result)
    k_depth = depth_index(result, lab, depth_tol_km)
    v_run = _run_v_earth(result)
    _check_time_direction(t0, v_run, float(hours))
    import astropy.units as u

    h = np.linspace(0.0, float(hours), int(steps))
    with offline():
        times = t0 + h * u.hour
        stamps = np.array([t[:19] for t in times.utc.isot])
    theta = np.atleast_1d(theta_deg(lab, times, v_run))
    n = len(edges) - 1
    lo, hi, w = ring_weights(edges, theta, interpolate)
    used = _used_rings(lo, hi, w)
    a, e = _ring_attenuations(result, k_depth, n, used)
    hi_w = np.where(w > 0, hi, lo)  # a ring of weight 0 is not read
    out = {
        "hours": h,
        "time_utc": stamps,
        "theta_deg": theta,
        "n_over_n0": (1 - w) * a[lo] + w * a[hi_w],
        "error": np.sqrt(((1 - w) * e[lo]) ** 2 + (w * e[hi_w]) ** 2),
        "ring": ring_of(edges, theta),
    }
    if target is not None:
        thr = 1.0 if threshold_keV is None else threshold_keV
        rates = np.full(n, np.nan)
        errors = np.full(n, np.nan)
        for ring in used:
            rates[ring], errors[ring] = _ring_rate_above(
                result, k_depth, ring, target, thr, rho_GeV_cm3
            )
        out["target"] = np.array(get_target(target).symbol)
        out["threshold_keV"] = np.array(float(thr))
        out["rate_above"] = (1 - w) * rates[lo] + w * rates[hi_w]
        out["rate_error"] = np.sqrt(((1 - w) * errors[lo]) ** 2 + (w * errors[hi_w]) ** 2)
    elif threshold_keV is not None:
        raise ValueError("threshold_keV needs a target")
    return out


# ---------------------------------------------------------------------------
# Targets and rates
# ---------------------------------------------------------------------------


# Nucleus, TARGETS and get_target are the nuclei module's (imported above).


def _vl():
    import velunith

    return velunith


def form_factor_sq(E_keV, nucleus, model: str, form_factor: str = "helm") -> np.ndarray:
    """F^2 at the recoil energies E_keV (keV) on `nucleus` (q^2 = 2 mN E_R,
    at its mean mass number mass_u): for model "helm" the library's Helm
    form factor (form_factor "helm") or Lewin & Smith's ("lewin-smith"),
    as velunith.SIModelDM has them; 1 for "constant". `nucleus`: a Nucleus
    or a target symbol ("Xe"). Raises ValueError for other models or form
    factors and for energies not finite or negative, TypeError for
    arguments of the wrong type."""
    if not isinstance(model, str):
        raise TypeError("form_factor_sq: model must be a string, not %s" % type(model).__name__)
    nucleus = get_target(nucleus)
    E_keV = _args.array("form_factor_sq", "E_keV", E_keV, lo=0.0)
    if model not in ("constant", "helm"):
        raise ValueError('unknown particle model %r (expected "constant" or "helm")' % model)
    if form_factor not in FORM_FACTORS:
        raise ValueError(
            "unknown form factor %r (expected %s)"
            % (form_factor, " or ".join('"%s"' % f for f in FORM_FACTORS))
        )
    if model == "constant":
        return np.ones_like(np.asarray(E_keV, dtype=float))
    return _interaction_factor(E_keV, nucleus, _vl().SIModelDM(1.0, 1.0, form_factor))


def interaction_factor(E_keV, nucleus, particle) -> np.ndarray:
    """The factor of the flat spectrum in dsigma/dE_R at the recoil energies
    E_keV (keV) on `nucleus` for the interaction of `particle` (a
    ParticleConfig): F^2 times the coupling factor ((Z + (A - Z) fn/fp) /
    A)^2 times the mediator's F_DM^2 and screening (velunith.SIModelDM's
    interactionFactor), with A the nucleus's mean mass number; 1 for model
    "constant"."""
    if particle.model == "constant":
        return np.ones_like(np.asarray(E_keV, dtype=float))
    if getattr(particle, "interaction_is_default", True):
        return form_factor_sq(E_keV, nucleus, "helm")
    return _interaction_factor(E_keV, nucleus, interaction_model(1.0, 1.0, particle))


def _interaction_factor(E_keV, nucleus, p):
    E = np.asarray(E_keV, dtype=float)
    vl = _vl()
    two_mN = 2.0 * nucleus.mass_GeV * vl.cvar.keV
    Z, A = float(nucleus.Z), nucleus.mass_u
    out = np.array([p.interactionFactor(two_mN * float(x), Z, A) for x in E.ravel()])
    return out.reshape(E.shape)


def _particle(result):
    pc = result.config.particle
    return float(pc.mass_GeV), float(pc.sigma_cm2), pc


def eta_from_histogram(edges, density, v_min) -> np.ndarray:
    """eta(v_min) = integral from v_min of f(v) / v dv (s/km, times the unit
    of f times km/s) for f constant on the bins `edges` (km/s) with values
    `density`; exact for that f. v_min > 0 (km/s), any shape. Raises
    TypeError or ValueError naming a bad argument (edges not increasing
    from 0 on, density not one finite value per bin, v_min not > 0)."""
    where = "eta_from_histogram"
    edges = _args.edges(where, "edges", edges, lo=0)
    d = _args.array(where, "density", density)
    if d.shape != (len(edges) - 1,):
        raise ValueError(
            "%s: density must hold one value per bin (%d), got shape %s"
            % (where, len(edges) - 1, d.shape)
        )
    vmin = _args.array(where, "v_min", v_min)
    if np.any(vmin <= 0):
        raise ValueError("%s: v_min must be > 0, got %r" % (where, v_min))
    lo, hi = edges[:-1], edges[1:]
    # Whole bins above v_min; a bin from 0 is never whole above v_min > 0.
    full = d * np.log(hi / np.where(lo > 0, lo, hi))
    tail = np.concatenate([np.cumsum(full[::-1])[::-1], [0.0]])  # tail[i]: bins i ..
    k = np.searchsorted(edges, vmin, side="right") - 1
    inside = (k >= 0) & (k < len(d))
    kk = np.clip(k, 0, len(d) - 1)
    part = d[kk] * np.log(edges[kk + 1] / np.where(inside, vmin, 1.0))
    out = np.where(inside, part + tail[np.minimum(kk + 1, len(d))], 0.0)
    out = np.where(k < 0, tail[0], out)
    return out


class Spectrum:
    """dR/dE_R (events / kg / day / keV) of one speed distribution at depth
    (bins `edges` in km/s, `density` per km/s relative to n0) on a nucleus."""

    def __init__(self, result, edges, density, nucleus, rho_GeV_cm3, error=None):
        vl = _vl()
        c = vl.cvar
        self.m, sigma_cm2, self.model = _particle(result)
        self.nucleus = nucleus
        self.mN = nucleus.mass_GeV
        self.mu_N = reduced_mass(self.m, self.mN)
        mu_u = reduced_mass(self.m, c.mu)
        sigma_N = sigma_cm2 * nucleus.mass_u**2 * (self.mu_N / mu_u) ** 2  # cm^2
        self.edges = np.asarray(edges, dtype=float)
        self.density = np.asarray(density, dtype=float)
        self.error = None if error is None else np.asarray(error, dtype=float)
        nz = np.nonzero(self.density > 0)[0]
        self.v_top = float(self.edges[nz[-1] + 1]) if len(nz) else 0.0  # km/s
        # rho sigma_N / (2 m mu_N^2) eta, in natural units (GeV^-1), then per
        # kg, day and keV.
        kms = c.km / c.sec
        self.prefactor = (
            rho_GeV_cm3
            * c.GeV
            / c.cm**3
            * sigma_N
            * c.cm**2
            / (2.0 * self.m * self.mu_N**2)
            / kms
            * c.kg
            * c.day
            * c.keV
        )

    def v_min_km_s(self, E_keV):
        return v_min_km_s(self.mN, self.mu_N, E_keV)

    def E_max_keV(self):
        """Largest recoil energy reachable by the fastest tallied speed."""
        v = self.v_top / C_KM_S
        return 2.0 * self.mu_N**2 * v * v / self.mN * 1e6

    def __call__(self, E_keV):
        E = np.asarray(E_keV, dtype=float)
        eta = eta_from_histogram(self.edges, self.density, self.v_min_km_s(E))
        return self.prefactor * interaction_factor(E, self.nucleus, self.model) * eta

    def rate_coefficients(self, threshold_keV, order=8):
        """c (per bin, events / kg / day per unit of density times km/s)
        with rate above threshold = sum of c * density: the integral of
        dR/dE_R from the threshold to the kinematic maximum, linear in the
        bins' densities. Gauss-Legendre on the panels between the energies
        of the bin edges, on which the integrand is smooth."""
        c = np.zeros(len(self.density))
        top = self.E_max_keV()
        if not top > threshold_keV:
            return c
        v_edges = self.edges[(self.edges > 0) & (self.edges < self.v_top)]
        e_edges = 2.0 * self.mu_N**2 * (v_edges / C_KM_S) ** 2 / self.mN * 1e6
        pts = np.unique(
            np.concatenate(
                [[threshold_keV, top], e_edges[(e_edges > threshold_keV) & (e_edges < top)]]
            )
        )
        x, wts = np.polynomial.legendre.leggauss(order)
        half = 0.5 * np.diff(pts)
        mid = 0.5 * (pts[1:] + pts[:-1])
        E = (mid[:, None] + half[:, None] * x[None, :]).ravel()
        W = (wts[None, :] * half[:, None]).ravel()
        # eta's part from bin i at v_min: ln(b_i / max(a_i, v_min)) below b_i.
        v = self.v_min_km_s(E)[:, None]
        a, b = self.edges[None, :-1], self.edges[None, 1:]
        g = np.where(v < b, np.log(b / np.maximum(a, v)), 0.0)
        P = self.prefactor * interaction_factor(E, self.nucleus, self.model) * W
        return P @ g

    def rate_above(self, threshold_keV):
        """(rate above the threshold, its standard error from the bins'
        errors taken as independent; NaN without errors)."""
        c = self.rate_coefficients(threshold_keV)
        rate = float(c @ self.density)
        err = (
            float(np.sqrt(np.sum((c * self.error) ** 2)))
            if self.error is not None
            else float("nan")
        )
        return rate, err


def _check_rho(rho_GeV_cm3):
    if not (
        isinstance(rho_GeV_cm3, (int, float))
        and not isinstance(rho_GeV_cm3, bool)
        and math.isfinite(rho_GeV_cm3)
        and rho_GeV_cm3 >= 0
    ):
        raise ValueError(
            "rho_GeV_cm3: expected a finite density >= 0 in GeV/cm^3, got %r" % (rho_GeV_cm3,)
        )


def _check_threshold(threshold_keV):
    if not (
        isinstance(threshold_keV, (int, float, np.integer, np.floating))
        and not isinstance(threshold_keV, bool)
        and math.isfinite(threshold_keV)
        and threshold_keV >= 0
    ):
        raise ValueError(
            "threshold_keV: expected a finite energy >= 0 keV, got %r" % (threshold_keV,)
        )


def _ring_histogram(result, k_depth, ring):
    h = analysis.speed_histogram(result, k_depth, ring=ring, bins=None)
    return (
        np.asarray(h.edges, dtype=float),
        np.asarray(h.density, dtype=float),
        np.asarray(h.error, dtype=float),
    )


def _ring_rate_above(result, k_depth, ring, target, threshold_keV, rho_GeV_cm3):
    _check_threshold(threshold_keV)
    _check_rho(rho_GeV_cm3)
    edges, density, error = _ring_histogram(result, k_depth, ring)
    return Spectrum(result, edges, density, get_target(target), rho_GeV_cm3, error).rate_above(
        float(threshold_keV)
    )


@dataclass
class LabSpeedHistogram:
    """Speed distribution at a lab and time: ``density`` per unit speed
    (per km/s) relative to the free-halo density n0, with its standard
    ``error``, on the bins ``edges`` (km/s); its integral is n / n0 there.
    ``theta_deg`` is the lab's angle to the wind, ``depth_km`` the run's
    depth used."""

    edges: np.ndarray
    density: np.ndarray
    error: np.ndarray
    theta_deg: float
    depth_km: float

    @property
    def centers(self):
        return 0.5 * (self.edges[1:] + self.edges[:-1])


def _lab_rings(result, lab, time, interpolate, depth_tol_km):
    """(depth index, Theta in degrees, ring lo, ring hi, weight of hi) of
    the lab at the one UTC time `time`: the rings around its Theta (see
    ring_weights). Raises ValueError for several times, and as daily_curve."""
    lab = get_lab(lab)
    edges = ring_edges(result)
    k_depth = depth_index(result, lab, depth_tol_km)
    t = as_time(time)
    if not t.isscalar:
        raise ValueError("time: expected one time, got %d" % len(t))
    v_run = _run_v_earth(result)
    _check_time_direction(t, v_run)
    theta = theta_deg(lab, t, v_run)
    lo, hi, w = ring_weights(edges, np.array([theta]), interpolate)
    lo, hi, w = int(lo[0]), int(hi[0]), float(w[0])
    return k_depth, theta, lo, hi, w


def lab_speed_histogram(
    result, lab, time, *, interpolate: bool = True, depth_tol_km: float = DEPTH_TOL_KM
) -> LabSpeedHistogram:
    """The tallied speed distribution f(v, t) at the lab at the UTC time
    `time`: the rings around the lab's Theta combined as in daily_curve
    (errors of the two rings added as independent). Raises ValueError as
    daily_curve."""
    k_depth, theta, lo, hi, w = _lab_rings(result, lab, time, interpolate, depth_tol_km)
    e_lo, d_lo, err_lo = _ring_histogram(result, k_depth, lo)
    density, error = d_lo, err_lo
    if hi != lo and w > 0:
        e_hi, d_hi, err_hi = _ring_histogram(result, k_depth, hi)
        if e_hi.shape != e_lo.shape or not np.allclose(e_hi, e_lo):
            raise ValueError("the rings' speed histograms have different bins")
        density = (1 - w) * d_lo + w * d_hi
        error = np.sqrt(((1 - w) * err_lo) ** 2 + (w * err_hi) ** 2)
    return LabSpeedHistogram(
        edges=e_lo,
        density=density,
        error=error,
        theta_deg=theta,
        depth_km=float(result.config.run.depths_km[k_depth]),
    )


def recoil_spectrum(
    result,
    lab,
    time,
    target,
    E_keV,
    rho_GeV_cm3: float = RHO_GEV_CM3,
    *,
    interpolate: bool = True,
    depth_tol_km: float = DEPTH_TOL_KM,
) -> np.ndarray:
    """dR/dE_R in events per kg per day per keV at the recoil energies
    `E_keV` (keV, > 0) for the target `target` (a symbol of TARGETS or a
    Nucleus) at the lab at the UTC time `time`, from the tallied speed
    distribution there (see the module's description) and the free halo's
    local density `rho_GeV_cm3`. Raises ValueError for unknown labs or
    targets, lab depths not among the run's, unreadable times, energies not
    > 0, and results without ring tallies."""
    nucleus = get_target(target)
    _check_rho(rho_GeV_cm3)
    E = np.asarray(E_keV, dtype=float)
    if not np.all(np.isfinite(E)) or np.any(E <= 0):
        raise ValueError("E_keV: expected recoil energies > 0 keV, got %r" % (E_keV,))
    h = lab_speed_histogram(result, lab, time, interpolate=interpolate, depth_tol_km=depth_tol_km)
    return Spectrum(result, h.edges, h.density, nucleus, rho_GeV_cm3)(E)


def rate_above(
    result,
    lab,
    time,
    target,
    threshold_keV,
    rho_GeV_cm3: float = RHO_GEV_CM3,
    *,
    interpolate: bool = True,
    depth_tol_km: float = DEPTH_TOL_KM,
    with_error: bool = False,
):
    """Events per kg per day with recoil energies above `threshold_keV`
    (keV, >= 0) up to the kinematic maximum of the fastest tallied speed, at
    the lab at the UTC time `time` (see recoil_spectrum). When the campaign
    tallied this rate per crossing (tally.count_target = this nucleus,
    count_threshold_keV = this threshold, no count_max_keV) it is read from
    those sums, at the crossings' exact speeds; otherwise from the speed
    histogram. With with_error,
    (rate, standard error), the error from those of the speed bins taken as
    independent (a particle's crossings in several bins are correlated, so
    it is a lower estimate). Raises ValueError as recoil_spectrum, and for
    negative thresholds."""
    nucleus = get_target(target)
    _check_threshold(threshold_keV)
    _check_rho(rho_GeV_cm3)
    if _tallies_this_rate(result, nucleus, threshold_keV):
        rate, err = _tallied_rate_at(result, lab, time, rho_GeV_cm3, interpolate, depth_tol_km)
        return (rate, err) if with_error else rate
    h = lab_speed_histogram(result, lab, time, interpolate=interpolate, depth_tol_km=depth_tol_km)
    rate, err = Spectrum(result, h.edges, h.density, nucleus, rho_GeV_cm3, h.error).rate_above(
        float(threshold_keV)
    )
    return (rate, err) if with_error else rate


def _tallied_rate_at(result, lab, time, rho_GeV_cm3, interpolate, depth_tol_km):
    """tallied_rate at the lab and time: the rings around the lab's Theta
    combined as in lab_speed_histogram (errors of the two added as
    independent)."""
    k_depth, theta, lo, hi, w = _lab_rings(result, lab, time, interpolate, depth_tol_km)
    rate, err = tallied_rate(result, k_depth, lo, rho_GeV_cm3)
    if hi != lo and w > 0:
        r_hi, e_hi = tallied_rate(result, k_depth, hi, rho_GeV_cm3)
        rate = (1 - w) * rate + w * r_hi
        err = math.hypot((1 - w) * err, w * e_hi)
    return rate, err


# ---------------------------------------------------------------------------
# Counts tallied per crossing
# ---------------------------------------------------------------------------

#: Energies of a response table per nucleus (log steps from the threshold:
#: linear interpolation of the cumulative integral between them is exact to
#: about 1e-6 of it).
RESPONSE_POINTS = 2048
#: The engine's sums of w R(v) are exact sums rounded to 2^-64: the response
#: is scaled so that its largest value is this (and each particle's squared
#: sum stays far below 2^128).
RESPONSE_PEAK = 2.0**32


def rate_response(
    result,
    target,
    threshold_keV,
    max_keV=None,
    v_max_km_s=None,
    rho_GeV_cm3: float = RHO_GEV_CM3,
    points: int = RESPONSE_POINTS,
):
    """The rate above `threshold_keV` (up to `max_keV`, None: the kinematic
    maximum) that particles of one speed v give per unit density (n / n0),
    events per kg per day, as a table for the engine's tally response: a
    dict {scale, kinematic, energies, cumulative} with
    rate(v) = scale / v * G(min(kinematic v^2, energies[-1])), v in km/s,
    kinematic v^2 the largest recoil (keV) and G the integral of F^2 from
    the threshold (keV, on `energies`). The same physics as recoil_spectrum
    (the dR/dE_R of one speed). None when no speed up to `v_max_km_s` (km/s)
    gives a recoil above the threshold."""
    nucleus = get_target(target)
    _check_threshold(threshold_keV)
    _check_rho(rho_GeV_cm3)
    sp = Spectrum(result, [0.0, 1.0], [0.0], nucleus, rho_GeV_cm3)
    kinematic = 2.0 * sp.mu_N**2 / sp.mN * 1e6 / C_KM_S**2  # keV / (km/s)^2
    top = kinematic * float(v_max_km_s) ** 2
    if max_keV is not None:
        top = min(top, float(max_keV))
    if not top > threshold_keV:
        return None
    E, G = _cumulative_form_factor_sq(nucleus, sp.model, float(threshold_keV), top, int(points))
    return {"scale": float(sp.prefactor), "kinematic": kinematic, "energies": E, "cumulative": G}


@lru_cache(maxsize=256)
def _cumulative_form_factor_sq(nucleus, particle, lo_keV, hi_keV, points):
    """(E, G): `points` energies from lo_keV to hi_keV (keV, log steps) and
    the integral from lo_keV to each (keV) of the interaction factor of
    `particle` (a ParticleConfig: F^2 and the factors of its couplings and
    mediator, see interaction_factor), 4-point Gauss-Legendre per step.
    Read-only arrays (shared by every caller)."""
    E = np.geomspace(lo_keV, hi_keV, points)
    E[0], E[-1] = lo_keV, hi_keV
    x, w = np.polynomial.legendre.leggauss(4)
    half = 0.5 * np.diff(E)
    mid = 0.5 * (E[1:] + E[:-1])
    pts = mid[:, None] + half[:, None] * x[None, :]
    f2 = interaction_factor(pts.ravel(), nucleus, particle).reshape(pts.shape)
    panels = (f2 * w[None, :]).sum(axis=1) * half
    G = np.concatenate([[0.0], np.cumsum(panels)])
    E.flags.writeable = G.flags.writeable = False
    return E, G


def response_value(nuclei, v_km_s) -> np.ndarray:
    """The response (a list of tables of rate_response) at the speeds
    v_km_s (km/s), as the engine evaluates it."""
    v = np.atleast_1d(np.asarray(v_km_s, dtype=float))
    out = np.zeros_like(v)
    for n in nuclei:
        e = np.minimum(n["kinematic"] * v * v, n["energies"][-1])
        g = np.interp(e, n["energies"], n["cumulative"])
        ok = (e > n["energies"][0]) & (v > 0)
        out += np.where(ok, n["scale"] * g / np.where(v > 0, v, 1.0), 0.0)
    return out


@dataclass(frozen=True)
class CountResponse:
    """The detector of a campaign's tally.count_* keys as the engine tallies
    it: ``nuclei`` (tables of rate_response, mass fractions included, scaled
    so that the largest value is RESPONSE_PEAK; empty when no speed the
    source gives reaches the threshold) and ``unit``: a tallied response of
    1 per unit n / n0 is ``unit`` events per kg per day at a free-halo
    density of 1 GeV/cm^3."""

    nuclei: Tuple[dict, ...]
    unit: float


@lru_cache(maxsize=256)
def count_response(cfg) -> Optional[CountResponse]:
    """The CountResponse of the Config `cfg` (None without tally.count_target)."""
    from . import tally as tallymod
    from .result import CampaignResult

    t = cfg.tally
    if t.count_target is None:
        return None
    res = CampaignResult(config=cfg, tally=None)
    vmax = tallymod.max_source_speed_km_s(cfg)
    nuclei = []
    for sym, frac in t.count_target:
        r = rate_response(res, sym, t.count_threshold_keV, t.count_max_keV, vmax, 1.0)
        if r is not None:
            r["scale"] *= frac
            nuclei.append(r)
    if not nuclei:
        return CountResponse(nuclei=(), unit=1.0)
    peak = float(np.max(response_value(nuclei, np.linspace(0.0, vmax, 4097))))
    scale = RESPONSE_PEAK / peak
    for n in nuclei:
        n["scale"] *= scale
    return CountResponse(nuclei=tuple(nuclei), unit=1.0 / scale)


def engine_response(cfg):
    """The tally response of velunith.simulate_ensemble for the Config `cfg`
    (None without a detector, or when it cannot see any speed)."""
    r = count_response(cfg)
    if r is None or not r.nuclei:
        return None
    return [dict(n) for n in r.nuclei]


def tallied_rate(result, k_depth, ring, rho_GeV_cm3: float = RHO_GEV_CM3):
    """(rate, standard error), events per kg per day, of the campaign's
    tallied detector (tally.count_*) at depth index `k_depth` in ring `ring`
    (None: the whole sphere), from the sums of w R(v) at the crossings'
    exact speeds (no speed bins); the error from the per-particle sums.
    Raises ValueError for a campaign without tally.count_target."""
    from . import tally as tallymod

    _check_rho(rho_GeV_cm3)
    r = count_response(result.config)
    if r is None:
        raise ValueError("the campaign tallies no detector (tally.count_target)")
    value, error = tallymod.response_estimate(result.tally, result.config, k_depth, ring)
    f = r.unit * rho_GeV_cm3
    return value * f, error * f


def tallied_rates(result, k_depth, rho_GeV_cm3: float = RHO_GEV_CM3):
    """tallied_rate of every ring at depth index `k_depth` at once: (rates,
    errors), arrays of one value per ring."""
    from . import tally as tallymod

    _check_rho(rho_GeV_cm3)
    r = count_response(result.config)
    if r is None:
        raise ValueError("the campaign tallies no detector (tally.count_target)")
    value, error = tallymod.response_estimate_rings(result.tally, result.config, k_depth)
    f = r.unit * rho_GeV_cm3
    return value * f, error * f


def _tallies_this_rate(result, nucleus, threshold_keV) -> bool:
    """Whether the campaign tallied the rate of `nucleus` above
    `threshold_keV` per crossing (tally.count_* of that nucleus alone, the
    same threshold, no upper energy)."""
    t = getattr(result.config, "tally", None)  # results built by hand may have none
    return (
        getattr(t, "count_target", None) == ((nucleus.symbol, 1.0),)
        and t.count_threshold_keV == float(threshold_keV)
        and t.count_max_keV is None
        and result.tally is not None
        and result.tally.response_w is not None
    )


class AttenuatedHalo:
    """The speed distribution at a lab and time as a halo model in the form
    wimprates (and tools built on it) take: ``velocity_dist(v, t)``, the
    normalised Earth-frame speed density at speeds v, ``v_esc`` (the halo's
    escape speed) and ``rho_dm`` (the local density, attenuated: the free
    halo's times n / n0), all in numericalunits' units, read at each access
    so that a reset of those units is followed. The distribution is that of
    the one time given; the `t` of velocity_dist is ignored. wimprates
    integrates up to v_esc plus its own Earth speed (about 250 km/s); the
    distribution is zero above the run's |v_earth| + vesc, so a run whose
    Earth moves faster than that loses only its last km/s. Plain values:
    ``edges_km_s``, ``pdf_per_km_s`` (normalised on those bins),
    ``n_over_n0``, ``rho_GeV_cm3``, ``v_esc_km_s``, ``theta_deg``."""

    def __init__(self, edges_km_s, density, rho0_GeV_cm3, v_esc_km_s, theta):
        self.edges_km_s = np.asarray(edges_km_s, dtype=float)
        density = np.asarray(density, dtype=float)
        self.n_over_n0 = float(np.sum(density * np.diff(self.edges_km_s)))
        self.pdf_per_km_s = (
            density / self.n_over_n0 if self.n_over_n0 > 0 else np.zeros_like(density)
        )
        self.rho_GeV_cm3 = rho0_GeV_cm3 * self.n_over_n0
        self.v_esc_km_s = float(v_esc_km_s)
        self.theta_deg = float(theta)

    @staticmethod
    def _nu():
        try:
            import numericalunits
        except ImportError as e:  # pragma: no cover - depends on the installation
            raise ImportError(
                "the halo model's units need numericalunits "
                "(pip install numericalunits; wimprates brings it)"
            ) from e
        return numericalunits

    def speed_pdf_km_s(self, v_km_s):
        """Normalised speed density (per km/s) at speeds v_km_s (km/s)."""
        v = np.asarray(v_km_s, dtype=float)
        k = np.searchsorted(self.edges_km_s, v, side="right") - 1
        ok = (k >= 0) & (k < len(self.pdf_per_km_s))
        out = np.where(ok, self.pdf_per_km_s[np.clip(k, 0, len(self.pdf_per_km_s) - 1)], 0.0)
        return float(out) if out.ndim == 0 else out

    def velocity_dist(self, v, t=None):
        nu = self._nu()
        kms = nu.km / nu.s
        return self.speed_pdf_km_s(np.asarray(v, dtype=float) / kms) / kms

    @property
    def v_esc(self):
        nu = self._nu()
        return self.v_esc_km_s * nu.km / nu.s

    @property
    def rho_dm(self):
        nu = self._nu()
        return self.rho_GeV_cm3 * nu.GeV / nu.c0**2 / nu.cm**3


def attenuated_halo(
    result,
    lab,
    time,
    rho_GeV_cm3: float = RHO_GEV_CM3,
    *,
    interpolate: bool = True,
    depth_tol_km: float = DEPTH_TOL_KM,
) -> AttenuatedHalo:
    """The speed distribution at the lab at the UTC time `time` as an
    AttenuatedHalo (a wimprates halo model), with the free halo's local
    density `rho_GeV_cm3`. Raises ValueError as recoil_spectrum."""
    _check_rho(rho_GeV_cm3)
    h = lab_speed_histogram(result, lab, time, interpolate=interpolate, depth_tol_km=depth_tol_km)
    return AttenuatedHalo(
        h.edges, h.density, rho_GeV_cm3, result.config.source.vesc_km_s, h.theta_deg
    )


# ---------------------------------------------------------------------------
# Figure
# ---------------------------------------------------------------------------
