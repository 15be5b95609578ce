"""The Earth's motion through the halo: astropy times (never a download)
and the Earth's velocity at a date, km/s, on the galactic Cartesian axes
(x towards the Galactic centre, y towards the galactic rotation, z towards
the north galactic pole)."""

import contextlib
import datetime
import math
import re
import warnings
from functools import lru_cache

import numpy as np

from .constants import V_LSR_KM_S, V_PEC_KM_S


@contextlib.contextmanager
def offline():
    """astropy without any download: the built-in ephemeris, the bundled
    IERS tables, no internet access; its notes about times beyond those
    tables (arcsecond-level effects) are silenced."""
    from astropy.coordinates import solar_system_ephemeris
    from astropy.utils import iers
    from astropy.utils.data import conf as data_conf

    try:
        from erfa import ErfaWarning
    except ImportError:  # pragma: no cover - erfa comes with astropy
        ErfaWarning = Warning
    with contextlib.ExitStack() as stack:
        stack.enter_context(iers.conf.set_temp("auto_download", False))
        stack.enter_context(data_conf.set_temp("allow_internet", False))
        stack.enter_context(solar_system_ephemeris.set("builtin"))
        stack.enter_context(warnings.catch_warnings())
        warnings.filterwarnings("ignore", message=r".*IERS.*")
        warnings.filterwarnings("ignore", category=ErfaWarning, message=r".*dubious year.*")
        yield


def as_time(time):
    """An astropy Time from `time`: an ISO 8601 string (UTC, e.g.
    "2026-03-01T00:00:00" or "2026-03-01"), a datetime (naive: UTC), an
    astropy Time (any scale), or a list or array of these. Raises ValueError
    for a text astropy cannot read as a date, TypeError for other types."""
    from astropy.time import Time

    if isinstance(time, Time):
        return time
    if isinstance(time, datetime.datetime):
        if time.tzinfo is not None:
            time = time.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        with offline():
            return Time(time, scale="utc")
    if isinstance(time, datetime.date):
        with offline():
            return Time(datetime.datetime(time.year, time.month, time.day), scale="utc")
    if isinstance(time, (str, list, tuple, np.ndarray)):
        try:
            with offline():
                return Time(time, scale="utc")
        except (ValueError, TypeError) as e:
            why = sorted(set(re.findall(r'"(bad [a-z]+)"', str(e))))
            raise ValueError(
                "cannot read %r as a UTC date and time%s; expected ISO 8601 "
                "such as 2026-03-01 or 2026-03-01T06:00:00"
                % (time, " (%s)" % ", ".join(why) if why else "")
            ) from None
    raise TypeError(
        "expected a UTC time as an ISO string, a datetime or an astropy Time, "
        "got %s" % type(time).__name__
    )


@lru_cache(maxsize=1)
def icrs_to_galactic_matrix() -> np.ndarray:
    """Rotation (3, 3) from ICRS (and GCRS) Cartesian axes to galactic ones,
    from astropy's Galactic frame: v_gal = M @ v_icrs."""
    import astropy.units as u
    from astropy.coordinates import ICRS, Galactic

    axes = ICRS(ra=[0.0, 90.0, 0.0] * u.deg, dec=[0.0, 0.0, 90.0] * u.deg)
    m = axes.transform_to(Galactic()).cartesian.xyz.value  # column j: ICRS axis j
    m.setflags(write=False)
    return m


def earth_velocity(time, v_lsr_km_s: float = V_LSR_KM_S, v_pec_km_s=V_PEC_KM_S) -> np.ndarray:
    """The Earth's velocity through the (non-rotating) halo at the UTC time
    `time` (see as_time), km/s, galactic Cartesian axes: the local standard
    of rest (0, v_lsr_km_s, 0), plus the Sun's peculiar velocity
    `v_pec_km_s` (U, V, W), plus the Earth's velocity relative to the solar
    system's barycentre from astropy's built-in ephemeris. Shape (3,) for one
    time, (n, 3) for n times. Raises ValueError/TypeError as as_time."""
    import astropy.units as u
    from astropy.coordinates import get_body_barycentric_posvel

    t = as_time(time)
    v_pec = np.asarray(v_pec_km_s, dtype=float)
    if v_pec.shape != (3,) or not np.all(np.isfinite(v_pec)) or not math.isfinite(v_lsr_km_s):
        raise ValueError(
            "v_lsr_km_s must be a finite speed and v_pec_km_s three finite components, km/s"
        )
    with offline():
        _, vel = get_body_barycentric_posvel("earth", t)
    v_bary = vel.xyz.to_value(u.km / u.s)  # (3,) or (3, n), ICRS axes
    v_orbit = np.einsum("ij,j...->...i", icrs_to_galactic_matrix(), v_bary)
    return np.array([0.0, float(v_lsr_km_s), 0.0]) + v_pec + v_orbit
