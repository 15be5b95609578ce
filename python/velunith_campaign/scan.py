"""Scans over the dark-matter mass and cross-section, and the detection
ceiling of an experiment.

A scan runs one campaign with tallies for every point (m, sigma) of a grid
and turns each point's speed distribution at an underground lab into the
number of nuclear recoils an experiment there expects:

    N = exposure * (time average over the window of the rate above threshold),

the rate being velunith_campaign.lab's (spin-independent, coherent, the
tallied speed distribution at the lab's angle Theta(t) to the wind). Every
point runs the same particles (the same seed: neighbouring points see the
same initial conditions, which makes N smooth along the grid).

Time average. The window is cut into n equal parts (n = its length in hours
times 2, rounded up: at most half an hour apart; at least 2, at most
MAX_TIME_SAMPLES) and the lab's Theta is taken at their centres. Theta
enters the rate only through the weights of the two rings around it, so the
average rate is the rate of the rings weighted by their mean weights over
the samples, and its error follows from the rings' (independent) errors. The
halo of the run is the one of source.date (by default the middle of the
window): the Earth's rotation is followed, its orbit's change of the
Earth's speed through the halo over the window is not.

Errors. A count's standard error is the larger of two estimates: the speed
bins and rings taken as independent (as lab.rate_above does; a particle's
crossings in several bins are correlated, so it is a lower estimate), and,
from MIN_CHUNKS complete chunks on, the spread of the counts of the chunks
(batch means: the chunks are independent, so this one includes every
correlation).

Early stopping. After each complete chunk a point stops when
  - at least MIN_CHUNKS chunks are complete,
  - its count rests on at least MIN_CROSSINGS tallied crossings that can give
    a recoil above threshold (fewer, and the heavy-tailed weights leave the
    error itself unreliable; a count of zero never stops early), and
  - |N - exclusion_count| >= stop_sigma * error (default 5 standard errors).
Only the decision (excluded or not) of a stopped point is read from it: the
probability that a stopped point falls on the wrong side is below
chunks x 6e-7 for Gaussian errors at 5 sigma (about 6e-5 with 100 chunks).
Its count is reported with its (larger) error; the stopping time depends
on the data, which can move the count of a stopped point by a fraction of
its error, but such a point lies at least stop_sigma errors from the
exclusion count. The points near it, which place the ceiling, never stop
early and run to full statistics. A stopped point's tallies are those of its
complete chunks.

Ceiling and floor. For each mass the ceiling is the largest cross-section
whose count is at least the exclusion count, interpolated between that grid
point and the next one linearly in log sigma against log N. When the next
count is zero the ceiling is only bracketed: it is given as the geometric
middle of the two points, and its band spans both. Its 1-sigma band is the
same crossing of the counts all moved down, and all moved up, by their
errors (conservative: the two points' shifts add instead of adding in
quadrature). The floor is the usual limit without the Earth: the free
halo's count is linear in sigma, so it is computed once per mass from the
halo's speed distribution (no scattering, no Monte Carlo) and the floor is
the sigma where it equals the exclusion count. The excluded band of a mass
lies between its floor and its ceiling.

Cut. Without run.Tcut_GeV each point stops following particles slower than
TCUT_SPEED_FRACTION of the slowest speed that can give a recoil above
threshold on any nucleus of the target: they only slow down further and can
never add to the count (particle i's history depends on (seed, i) alone, so
this changes no other particle).
"""

import datetime
import json
import math
import os
import time
import warnings
from collections import deque
from dataclasses import dataclass, field
from functools import lru_cache
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from . import analysis
from . import lab as labmod
from . import tally as tallymod
from .config import (
    C_KM_S,
    MIN_DEPTH_KM,
    Config,
    ConfigError,
    _Checker,
    _is_number,
    _toml_value,
    _type_name,
    load_config,
    read_tables,
)
from .result import CampaignResult
from .runner import (
    Progress,
    auto_chunk_size,
    build_models,
    chunk_ranges,
    run_chunk,
    transport_used,
    versions,
)
from .tally import Tallies

#: Default signal count that counts as excluded: the 90 % upper limit of a
#: Poisson count with no background and no event seen (-ln 0.1 = 2.303).
EXCLUSION_COUNT = 2.3
#: Default early-stopping distance from the exclusion count, standard errors.
STOP_SIGMA = 5.0
#: A point stops early only after this many complete chunks ...
MIN_CHUNKS = 4
#: ... and when its count rests on at least this many tallied crossings.
MIN_CROSSINGS = 25
#: Time samples of the window: at most this far apart, hours ...
TIME_STEP_H = 0.5
#: ... and at most this many (a longer window gets wider steps).
MAX_TIME_SAMPLES = 20000
#: Default cut: particles below this fraction of the slowest useful speed.
TCUT_SPEED_FRACTION = 0.99
#: Bin width of the free halo's speed distribution for the floor, km/s (the
#: error of eta from the bins is second order in the width: ~1e-5 here).
FREE_HALO_BIN_KM_S = 2.0
#: Most values of one axis of the grid.
MAX_GRID = 1000

SCAN_FORMAT = "velunith-scan"
SCAN_FORMAT_VERSION = 1

#: Ceiling of a mass: interpolated between two grid points; every count of
#: the grid is above the exclusion count (the ceiling is above the grid);
#: no count reaches it (nothing excluded).
CEILING_STATUS = ("crossed", "above the grid", "not excluded")

_CAMPAIGN_TABLES = ("run", "particle", "earth", "source", "tally")
_TABLES = _CAMPAIGN_TABLES + ("scan", "experiment")
_SCAN_KEYS = {"masses_GeV": True, "sigmas_cm2": True, "early_stop": False, "stop_sigma": False}
_EXPERIMENT_KEYS = {
    "lab": True,
    "target": True,
    "threshold_keV": True,
    "max_keV": False,
    "exposure_kg_day": True,
    "start": True,
    "end": False,
    "sidereal_days": False,
    "exclusion_count": False,
    "rho_GeV_cm3": False,
}
_LAB_KEYS = {"name": False, "latitude_deg": True, "longitude_deg": True, "depth_km": True}


# ---------------------------------------------------------------------------
# Configuration
# ---------------------------------------------------------------------------


@dataclass(frozen=True)
class Experiment:
    """The detector of a scan: ``lab`` (a lab.Lab), ``target`` ((symbol,
    mass fraction) pairs, fractions summing to 1), recoil energies from
    ``threshold_keV`` to ``max_keV`` (keV; None: the kinematic maximum),
    ``exposure_kg_day`` (kg day), the window ``start_utc`` .. ``end_utc``
    (ISO texts, UTC), ``exclusion_count`` (signal events) and the free
    halo's local density ``rho_GeV_cm3`` (GeV/cm^3)."""

    lab: labmod.Lab
    target: Tuple[Tuple[str, float], ...]
    threshold_keV: float
    max_keV: Optional[float]
    exposure_kg_day: float
    start_utc: str
    end_utc: str
    exclusion_count: float = EXCLUSION_COUNT
    rho_GeV_cm3: float = labmod.RHO_GEV_CM3

    @property
    def target_name(self) -> str:
        if len(self.target) == 1:
            return self.target[0][0]
        return " + ".join("%s %.4g" % (s, f) for s, f in self.target)


@dataclass(frozen=True, eq=False)
class ScanConfig:
    """A checked scan: the campaign tables every point shares (``tables``,
    plain values, without particle.mass_GeV and sigma_cm2), the grid
    ``masses_GeV`` x ``sigmas_cm2`` (increasing), the early-stopping rule
    and the ``experiment``. ``data`` is the whole configuration as plain
    values (load_scan_config(data) gives an equal ScanConfig)."""

    tables: Dict[str, Dict[str, Any]]
    masses_GeV: Tuple[float, ...]
    sigmas_cm2: Tuple[float, ...]
    early_stop: bool
    stop_sigma: float
    experiment: Experiment
    data: Dict[str, Any] = field(repr=False)

    def __eq__(self, other):
        return isinstance(other, ScanConfig) and self.to_json() == other.to_json()

    def __hash__(self):
        return hash(self.to_json())

    @property
    def shape(self) -> Tuple[int, int]:
        return len(self.masses_GeV), len(self.sigmas_cm2)

    def point(self, i: int, j: int) -> Config:
        """The campaign of grid point (masses_GeV[i], sigmas_cm2[j])."""
        return _cached_point(
            json.dumps(self.tables, sort_keys=True),
            self.experiment,
            self.masses_GeV[i],
            self.sigmas_cm2[j],
        )

    def to_dict(self) -> Dict[str, Any]:
        return json.loads(json.dumps(self.data))

    def to_json(self) -> str:
        return json.dumps(self.data, sort_keys=True)

    def to_toml(self) -> str:
        """The configuration as TOML text that load_scan_config reads back."""
        lines = []
        for section in _TABLES:
            if section not in self.data:
                continue
            lines.append("[%s]" % section)
            for k, v in self.data[section].items():
                lines.append("%s = %s" % (k, _toml(v)))
            lines.append("")
        return "\n".join(lines)


def _toml(v):
    if isinstance(v, dict):
        return "{" + ", ".join("%s = %s" % (_toml_key(k), _toml(x)) for k, x in v.items()) + "}"
    return _toml_value(v)


def _toml_key(k):
    return k if k.replace("_", "").isalnum() else json.dumps(k)


def _tcut_GeV(experiment: Experiment, mass_GeV: float) -> float:
    """The default cut of a point (see the module's description), GeV."""
    v = min(
        _v_min_km_s(mass_GeV, labmod.get_target(s).mass_GeV, experiment.threshold_keV)
        for s, _ in experiment.target
    )
    beta = TCUT_SPEED_FRACTION * v / C_KM_S
    if beta >= 1.0:
        return math.inf
    # m (gamma - 1) without cancellation at small beta.
    b2 = beta * beta
    return mass_GeV * b2 / (math.sqrt(1.0 - b2) * (1.0 + math.sqrt(1.0 - b2)))


def _v_min_km_s(m, mN, E_keV):
    """Slowest speed (km/s) giving a recoil of E_keV on a nucleus of mass mN."""
    mu = m * mN / (m + mN)
    return math.sqrt(mN * E_keV * 1e-6 / 2.0) / mu * C_KM_S


def _point_dict(tables, experiment, m, sigma):
    d = json.loads(json.dumps(tables))
    d["particle"]["mass_GeV"] = float(m)
    d["particle"]["sigma_cm2"] = float(sigma)
    if "Tcut_GeV" not in d["run"]:
        tc = _tcut_GeV(experiment, m)
        # A mass too light for any recoil above threshold: the particles are
        # still followed (to zero), and the count is zero.
        d["run"]["Tcut_GeV"] = tc if math.isfinite(tc) else 0.0
    return d


def _point_config(tables, experiment, m, sigma) -> Config:
    return load_config(_point_dict(tables, experiment, m, sigma))


@lru_cache(maxsize=4096)
def _cached_point(tables_json, experiment, m, sigma) -> Config:
    # Configs are immutable; checking one resolves source.date by astropy.
    return _point_config(json.loads(tables_json), experiment, m, sigma)


def load_scan_config(source) -> ScanConfig:
    """A checked ScanConfig from a TOML file path, TOML text (bytes), a dict
    of tables, or a ScanConfig (returned as is).

    The tables are those of a campaign (velunith_campaign.config) without
    particle.mass_GeV and sigma_cm2 and with run.depths_km optional (the
    lab's depth is added), plus [scan] and [experiment] (see the README's
    table). Raises ConfigError naming every problem, OSError when the file
    cannot be read."""
    if isinstance(source, ScanConfig):
        return source
    data = read_tables(source, "load_scan_config")
    return _check_scan(data)


def _table(ck, data, name, keys, required=True):
    """data[name] as a dict with its unknown and missing keys reported;
    None when it is absent (reported if required) or not a table."""
    if name not in data:
        if required:
            ck.problems.append("[%s]: missing table" % name)
        return None
    sec = data[name]
    if not isinstance(sec, dict):
        ck.bad(name, "a table", sec)
        return None
    for k in sec:
        if k not in keys:
            ck.problems.append(
                "%s.%s: unknown key (expected one of %s)" % (name, k, ", ".join(keys))
            )
    for k, req in keys.items():
        if req and k not in sec:
            ck.problems.append("%s.%s: missing key" % (name, k))
    return sec


def _check_axis(ck, key, v, unit):
    """The values of a grid axis (a list, or {min, max, points} with
    logarithmic steps), increasing; None after recording a problem."""
    if isinstance(v, dict):
        for k in v:
            if k not in ("min", "max", "points"):
                ck.problems.append("%s.%s: unknown key (expected min, max, points)" % (key, k))
        for k in ("min", "max", "points"):
            if k not in v:
                ck.problems.append("%s.%s: missing key" % (key, k))
        lo = ck.number(key + ".min", v["min"], lo=0, lo_open=True) if "min" in v else None
        hi = ck.number(key + ".max", v["max"], lo=0, lo_open=True) if "max" in v else None
        n = (
            ck.integer(
                key + ".points", v["points"], lo=1, hi=MAX_GRID + 1, what="from 1 to %d" % MAX_GRID
            )
            if "points" in v
            else None
        )
        if lo is None or hi is None or n is None:
            return None
        if hi < lo:
            ck.problems.append(
                "%s.max: expected a value >= %s.min (%g), got %r" % (key, key, lo, hi)
            )
            return None
        if n == 1 and hi != lo:
            ck.problems.append(
                "%s.points: expected at least 2 points from %g to %g, got 1" % (key, lo, hi)
            )
            return None
        if n > 1 and hi == lo:
            ck.problems.append(
                "%s.max: expected a value above %s.min for %d points" % (key, key, n)
            )
            return None
        values = [lo] if n == 1 else list(np.geomspace(lo, hi, n))
        values[0], values[-1] = lo, hi  # the ends exactly as given
        return tuple(float(x) for x in values)
    expected = (
        "a non-empty list of at most %d values in %s, each > 0, or a table {min, max, points}"
    )
    expected %= (MAX_GRID, unit)
    if not isinstance(v, list) or not v or len(v) > MAX_GRID:
        ck.bad(key, expected, v)
        return None
    out = []
    for i, x in enumerate(v):
        out.append(ck.number("%s[%d]" % (key, i), x, lo=0, lo_open=True))
    if any(x is None for x in out):
        return None
    values = sorted(out)
    dup = sorted({x for a, x in zip(values[:-1], values[1:]) if a == x})
    if dup:
        ck.problems.append(
            "%s: expected distinct values, got %s more than once"
            % (key, ", ".join("%g" % x for x in dup))
        )
        return None
    return tuple(values)


def _check_lab(ck, v):
    if isinstance(v, str):
        try:
            return labmod.get_lab(v), v
        except ValueError as e:
            ck.problems.append("experiment.lab: %s" % e)
            return None, None
    if isinstance(v, dict):
        sec = _table(ck, {"experiment.lab": v}, "experiment.lab", _LAB_KEYS)
        if any(k not in sec for k, req in _LAB_KEYS.items() if req):
            return None, None
        name = sec.get("name", "custom")
        try:
            lab = labmod.Lab(
                name,
                sec["latitude_deg"],
                sec["longitude_deg"],
                sec["depth_km"],
            )
        except (ValueError, TypeError) as e:
            ck.problems.append("experiment.lab: %s" % str(e).replace("invalid lab: ", ""))
            return None, None
        if lab.depth_km < MIN_DEPTH_KM:
            ck.problems.append(
                "experiment.lab.depth_km: expected at least %g km (the shallowest depth a "
                "campaign records), got %r" % (MIN_DEPTH_KM, sec["depth_km"])
            )
            return None, None
        return lab, dict(sec)
    ck.bad(
        "experiment.lab",
        "a lab name (%s) or a table {name, latitude_deg, longitude_deg, depth_km}"
        % ", ".join(labmod.LABS),
        v,
    )
    return None, None


def _check_target(ck, v):
    if isinstance(v, str):
        try:
            return ((labmod.get_target(v).symbol, 1.0),), v
        except ValueError as e:
            ck.problems.append("experiment.target: %s" % e)
            return None, None
    if isinstance(v, dict) and v:
        out, bad = [], False
        for sym, frac in v.items():
            try:
                nuc = labmod.get_target(sym)
            except ValueError as e:
                ck.problems.append("experiment.target.%s: %s" % (sym, e))
                bad = True
                continue
            f = ck.number(
                "experiment.target.%s" % sym,
                frac,
                lo=0,
                hi=1,
                lo_open=True,
                what="a mass fraction in (0, 1]",
            )
            if f is None:
                bad = True
                continue
            if any(s == nuc.symbol for s, _ in out):
                ck.problems.append("experiment.target: %s given twice" % nuc.symbol)
                bad = True
                continue
            out.append((nuc.symbol, f))
        if bad:
            return None, None
        total = sum(f for _, f in out)
        if abs(total - 1.0) > 1e-3:
            ck.problems.append(
                "experiment.target: expected mass fractions adding up to 1, got %s = %.6g"
                % (" + ".join("%g" % f for _, f in out), total)
            )
            return None, None
        return tuple((s, f / total) for s, f in out), dict(v)
    ck.bad(
        "experiment.target",
        "a nucleus (%s) or a table of mass fractions such as {Ca = 0.139, W = 0.639, O = 0.222}"
        % ", ".join(labmod.TARGETS),
        v,
    )
    return None, None


def _check_time(ck, key, v):
    if not isinstance(v, str):
        ck.bad(key, "a UTC date and time as text (ISO 8601)", v)
        return None
    try:
        t = labmod.as_time(v)
    except (ValueError, TypeError) as e:
        ck.problems.append("%s: %s" % (key, e))
        return None
    if not t.isscalar:
        ck.bad(key, "one UTC date and time", v)
        return None
    return t


def _iso(t) -> str:
    return t.utc.isot[:19]


def _toml_time(v):
    """A TOML date or date-time (tomllib gives datetime objects) as ISO
    text in UTC (naive: UTC); other values as they are."""
    if isinstance(v, datetime.datetime):
        if v.tzinfo is not None:
            v = v.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        return v.isoformat()
    if isinstance(v, datetime.date):
        return v.isoformat()
    return v


def _check_experiment(ck, sec):
    """(Experiment or None, its plain values)."""
    if sec is None:
        return None, {}
    sec = {k: _toml_time(v) if k in ("start", "end") else v for k, v in sec.items()}
    plain = {}
    bad = False
    lab, plain_lab = _check_lab(ck, sec["lab"]) if "lab" in sec else (None, None)
    target, plain_target = _check_target(ck, sec["target"]) if "target" in sec else (None, None)
    thr = (
        ck.number("experiment.threshold_keV", sec["threshold_keV"], lo=0, lo_open=True)
        if "threshold_keV" in sec
        else None
    )
    top = None
    if "max_keV" in sec:
        top = ck.number("experiment.max_keV", sec["max_keV"], lo=0, lo_open=True)
        if top is not None and thr is not None and not top > thr:
            ck.problems.append(
                "experiment.max_keV: expected an energy above experiment.threshold_keV (%g keV), "
                "got %r" % (thr, sec["max_keV"])
            )
            top = None
        bad = top is None
    exposure = (
        ck.number("experiment.exposure_kg_day", sec["exposure_kg_day"], lo=0, lo_open=True)
        if "exposure_kg_day" in sec
        else None
    )
    count = EXCLUSION_COUNT
    if "exclusion_count" in sec:
        count = ck.number("experiment.exclusion_count", sec["exclusion_count"], lo=0, lo_open=True)
    rho = labmod.RHO_GEV_CM3
    if "rho_GeV_cm3" in sec:
        rho = ck.number("experiment.rho_GeV_cm3", sec["rho_GeV_cm3"], lo=0, lo_open=True)
    t0 = _check_time(ck, "experiment.start", sec["start"]) if "start" in sec else None
    t1 = None
    if "end" in sec and "sidereal_days" in sec:
        ck.problems.append(
            "experiment.end: give either experiment.end or experiment.sidereal_days, not both"
        )
    elif "end" in sec:
        t1 = _check_time(ck, "experiment.end", sec["end"])
        if t1 is not None and t0 is not None and not t1 > t0:
            ck.problems.append(
                "experiment.end: expected a time after experiment.start (%s), got %r"
                % (sec["start"], sec["end"])
            )
            t1 = None
    elif "sidereal_days" in sec:
        days = ck.number(
            "experiment.sidereal_days", sec["sidereal_days"], lo=0, hi=36525, lo_open=True
        )
        if days is not None and t0 is not None:
            import astropy.units as u

            t1 = t0 + days * labmod.SIDEREAL_DAY_H * u.hour
    else:
        ck.problems.append(
            "experiment.end, sidereal_days: missing key (give the window's end or its length)"
        )
    values = (lab, target, thr, exposure, count, rho, t0, t1)
    if any(v is None for v in values) or bad:
        return None, {}
    for k in _EXPERIMENT_KEYS:
        if k in sec:
            plain[k] = sec[k]
    plain["lab"], plain["target"] = plain_lab, plain_target
    exp = Experiment(
        lab=lab,
        target=target,
        threshold_keV=thr,
        max_keV=top,
        exposure_kg_day=exposure,
        start_utc=_iso(t0),
        end_utc=_iso(t1),
        exclusion_count=count,
        rho_GeV_cm3=rho,
    )
    return exp, plain


def _check_scan(data) -> ScanConfig:
    ck = _Checker()
    if not isinstance(data, dict):
        raise ConfigError(["configuration: expected a table, got %s" % _type_name(data)])
    for k in data:
        if k not in _TABLES:
            ck.problems.append("%s: unknown table (expected %s)" % (k, ", ".join(_TABLES)))
    scan = _table(ck, data, "scan", _SCAN_KEYS)
    masses = sigmas = None
    early, z = True, STOP_SIGMA
    if scan is not None:
        if "masses_GeV" in scan:
            masses = _check_axis(ck, "scan.masses_GeV", scan["masses_GeV"], "GeV")
        if "sigmas_cm2" in scan:
            sigmas = _check_axis(ck, "scan.sigmas_cm2", scan["sigmas_cm2"], "cm^2")
        if "early_stop" in scan:
            early = ck.boolean("scan.early_stop", scan["early_stop"])
        if "stop_sigma" in scan:
            z = ck.number(
                "scan.stop_sigma",
                scan["stop_sigma"],
                lo=0,
                lo_open=True,
                what="> 0 (standard errors)",
            )
    exp, exp_plain = _check_experiment(ck, _table(ck, data, "experiment", _EXPERIMENT_KEYS))

    # The campaign tables, as every point shares them.
    tables = {}
    for name in _CAMPAIGN_TABLES:
        if name in data:
            if not isinstance(data[name], dict):
                ck.bad(name, "a table", data[name])
                tables[name] = {}
            else:
                tables[name] = json.loads(json.dumps(data[name]))
        elif name in ("run", "particle", "earth"):
            ck.problems.append("[%s]: missing table" % name)
            tables[name] = {}
    for k in ("mass_GeV", "sigma_cm2"):
        if k in tables["particle"]:
            ck.problems.append(
                "particle.%s: set by the grid of a scan (scan.masses_GeV, scan.sigmas_cm2)" % k
            )
            del tables["particle"][k]
    if "events" in tables["run"]:
        ck.problems.append("run.events: a scan keeps tallies only")
        del tables["run"]["events"]
    source = tables.setdefault("source", {})
    source.setdefault("kind", "halo")
    if source["kind"] != "halo":
        ck.problems.append(
            'source.kind: a scan needs a halo source (kind = "halo"), got %r' % (source["kind"],)
        )
        source["kind"] = "halo"
    if exp is not None and "date" not in source and "v_earth_km_s" not in source:
        # The halo of the middle of the window.
        t0, t1 = labmod.as_time(exp.start_utc), labmod.as_time(exp.end_utc)
        source["date"] = _iso(t0 + (t1 - t0) / 2)
    if exp is not None:
        depths = tables["run"].get("depths_km", [])
        if isinstance(depths, list):
            near = [
                d
                for d in depths
                if _is_number(d) and abs(d - exp.lab.depth_km) <= labmod.DEPTH_TOL_KM + 1e-9
            ]
            if not near:
                tables["run"]["depths_km"] = list(depths) + [exp.lab.depth_km]

    # Check the campaign of one point for the problems of the shared tables
    # (placeholders where the grid is bad), then every point.
    m0 = masses[0] if masses else 1.0
    s0 = sigmas[0] if sigmas else 1e-40
    probe = json.loads(json.dumps(tables))
    if exp is None:
        # Without a valid experiment: its defaults as placeholders.
        if "date" not in source and "v_earth_km_s" not in source:
            probe["source"]["date"] = _PLACEHOLDER.start_utc
        probe["run"].setdefault("depths_km", [_PLACEHOLDER.lab.depth_km])
    ck.problems.extend(_campaign_problems(probe, exp or _PLACEHOLDER, m0, s0))
    if not ck.problems and masses and sigmas:
        # A point's campaign depends on its mass (and the cut of that mass)
        # and on its cross-section separately: each mass and each
        # cross-section once covers the grid.
        seen = set()
        pairs = [(m, sigmas[0]) for m in masses] + [(masses[0], s) for s in sigmas[1:]]
        for m, s in pairs:
            for p in _campaign_problems(tables, exp, m, s):
                text = "point m = %g GeV, sigma = %g cm^2: %s" % (m, s, p)
                if p not in seen:
                    seen.add(p)
                    ck.problems.append(text)
    if ck.problems:
        raise ConfigError(ck.problems)
    plain = {name: tables[name] for name in _CAMPAIGN_TABLES if name in tables}
    plain["scan"] = {
        "masses_GeV": list(masses),
        "sigmas_cm2": list(sigmas),
        "early_stop": early,
        "stop_sigma": z,
    }
    plain["experiment"] = exp_plain
    return ScanConfig(
        tables={k: plain[k] for k in _CAMPAIGN_TABLES if k in plain},
        masses_GeV=masses,
        sigmas_cm2=sigmas,
        early_stop=early,
        stop_sigma=z,
        experiment=exp,
        data=json.loads(json.dumps(plain)),
    )


_PLACEHOLDER = Experiment(
    lab=labmod.LABS["Gran Sasso"],
    target=(("Xe", 1.0),),
    threshold_keV=1.0,
    max_keV=None,
    exposure_kg_day=1.0,
    start_utc="2026-01-01T00:00:00",
    end_utc="2026-01-02T00:00:00",
)


def _campaign_problems(tables, experiment, m, s) -> List[str]:
    try:
        _point_config(tables, experiment, m, s)
    except ConfigError as e:
        return list(e.problems)
    return []


def describe_scan_schema() -> str:
    """The tables and keys of a scan configuration as text, for the help."""
    import textwrap

    return textwrap.fill(
        "CONFIG is a TOML file with the tables of a campaign ([run], [particle] without "
        "mass_GeV and sigma_cm2, [earth], optionally [source] (a halo; default: the Earth's "
        "velocity of the middle of the window) and [tally]) and [scan] (%s) and [experiment] "
        "(%s); masses_GeV and sigmas_cm2 are lists or tables {min, max, points} with "
        "logarithmic steps; see examples/scan.toml."
        % (", ".join(_SCAN_KEYS), ", ".join(_EXPERIMENT_KEYS)),
        width=78,
    )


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
    ang = labmod._angle_deg(v_run, labmod.earth_velocity(ends))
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
    t: Tallies, cfg: Config, window: Window, coefficients
) -> Tuple[float, float, int]:
    """(expected count, its standard error with speed bins and rings taken
    as independent, the tallied crossings that can add to it) of the tally
    `t` of the campaign `cfg` over the window."""
    edges = tallymod.edges(cfg)["speed_km_s"]
    widths = np.diff(edges)
    useful = coefficients > 0
    value, var, crossings = 0.0, 0.0, 0
    for g in np.nonzero(window.ring_weight > 0)[0]:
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
# One point
# ---------------------------------------------------------------------------

#: Per-point numbers of a scan, in the (masses, sigmas) arrays of a result.
POINT_KEYS = (
    "count",
    "error",
    "error_bins",
    "error_chunks",
    "crossings",
    "particles",
    "chunks",
    "stopped",
    "n_errors",
    "scatterings",
    "complete",
)
_POINT_TYPES = {
    "count": float,
    "error": float,
    "error_bins": float,
    "error_chunks": float,
    "crossings": np.int64,
    "particles": np.int64,
    "chunks": np.int64,
    "stopped": bool,
    "n_errors": np.int64,
    "scatterings": float,  # superheavy dark matter's totals pass 2^63
    "complete": bool,
}
_POINT_DOC = {
    "count": ("1", "expected signal count over the window"),
    "error": ("1", "its standard error (the larger of error_bins and error_chunks)"),
    "error_bins": ("1", "standard error with speed bins and rings independent"),
    "error_chunks": (
        "1",
        "standard error from the spread of the chunks' counts (NaN below 4 chunks)",
    ),
    "crossings": ("1", "tallied crossings at the lab that can give a recoil above threshold"),
    "particles": ("1", "particles run"),
    "chunks": ("1", "complete chunks run"),
    "stopped": ("1", "whether the point stopped early"),
    "n_errors": ("1", "particles that failed"),
    "scatterings": ("1", "scatterings of all particles (float64)"),
    "complete": ("1", "whether the point is complete (only complete points count)"),
}


def _ranges(cfg: Config):
    n = cfg.run.particles
    return chunk_ranges(n, cfg.run.chunk_size or auto_chunk_size(n))


class PointRun:
    """A point while it runs: its tally so far and the counts of its chunks;
    take(chunk) adds the next chunk in index order and says whether the
    point is finished (complete, or stopped by the rule)."""

    def __init__(self, scan: ScanConfig, window: Window, i: int, j: int, coefficients=None):
        self.scan, self.window, self.i, self.j = scan, window, i, j
        self.cfg = scan.point(i, j)
        self.ranges = _ranges(self.cfg)
        self.coefficients = (
            count_coefficients(self.cfg, scan.experiment) if coefficients is None else coefficients
        )
        self.tally = Tallies.empty(self.cfg)
        self.chunk_counts: List[float] = []
        self.chunk_particles: List[int] = []
        self.n_errors = 0
        self.first_error = ""
        self.stopped = False
        self.finished = False
        self.summary: Dict[str, Any] = {}

    def take(self, ch: dict) -> bool:
        if self.finished:
            raise RuntimeError("scan: a finished point was given another chunk")
        t = ch["tally"]
        self.tally = self.tally.add(t)
        self.n_errors += ch["n_errors"]
        if ch["n_errors"] and not self.first_error:
            self.first_error = ch["error_message"][0]
        self.chunk_counts.append(expected_count(t, self.cfg, self.window, self.coefficients)[0])
        self.chunk_particles.append(t.particles)
        count, e_bins, crossings = expected_count(
            self.tally, self.cfg, self.window, self.coefficients
        )
        e_chunks = self._chunk_error(count)
        error = max(e_bins, e_chunks) if len(self.chunk_counts) >= MIN_CHUNKS else e_bins
        self.summary = {
            "count": count,
            "error": error,
            "error_bins": e_bins,
            "error_chunks": e_chunks if len(self.chunk_counts) >= MIN_CHUNKS else math.nan,
            "crossings": crossings,
            "particles": self.tally.particles,
            "chunks": len(self.chunk_counts),
            "n_errors": self.n_errors,
            "scatterings": self.tally.scatterings,
        }
        if len(self.chunk_counts) == len(self.ranges):
            self.finished = True
        elif self.scan.early_stop and decided(
            count,
            error,
            crossings,
            len(self.chunk_counts),
            self.scan.experiment.exclusion_count,
            self.scan.stop_sigma,
        ):
            self.finished = self.stopped = True
        self.summary["stopped"] = self.stopped
        self.summary["complete"] = self.finished
        if self.finished and self.n_errors == self.tally.particles:
            raise RuntimeError(
                "point m = %g GeV, sigma = %g cm^2: every particle failed: %s"
                % (self.cfg.particle.mass_GeV, self.cfg.particle.sigma_cm2, self.first_error)
            )
        return self.finished

    def _chunk_error(self, count) -> float:
        """Batch-means standard error of the count from its chunks."""
        k = len(self.chunk_counts)
        if k < 2:
            return math.nan
        n = np.asarray(self.chunk_particles, dtype=float)
        mu = np.asarray(self.chunk_counts)
        return float(math.sqrt(np.sum(n * (mu - count) ** 2) / ((k - 1) * n.sum())))


def decided(count, error, crossings, chunks, exclusion_count, stop_sigma) -> bool:
    """The early-stopping rule (see the module's description): whether a
    point with `chunks` complete chunks, this count, standard error and
    number of useful crossings is decided."""
    return (
        chunks >= MIN_CHUNKS
        and crossings >= MIN_CROSSINGS
        and abs(count - exclusion_count) >= stop_sigma * error
    )


# ---------------------------------------------------------------------------
# Ceiling and floor
# ---------------------------------------------------------------------------


def _crossing(sigmas, counts, level):
    """The largest sigma where `counts` (over increasing `sigmas`) is at
    least `level`, towards the next point: (sigma, status, lowest, highest),
    lowest .. highest the sigmas it is known to lie between (sigma itself
    when interpolated; the two grid points when the next count is zero)."""
    above = np.nonzero(counts >= level)[0]
    if len(above) == 0:
        return math.nan, 2, math.nan, math.nan
    j = int(above[-1])
    if j == len(sigmas) - 1:
        return math.nan, 1, math.nan, math.nan
    a, b = counts[j], counts[j + 1]
    lo, hi = math.log(sigmas[j]), math.log(sigmas[j + 1])
    if not b > 0:
        x = math.exp(0.5 * (lo + hi))
        return x, 0, float(sigmas[j]), float(sigmas[j + 1])
    t = (math.log(level) - math.log(a)) / (math.log(b) - math.log(a))
    x = math.exp(lo + t * (hi - lo))
    return x, 0, x, x


def limits(scan: ScanConfig, count, error, free_per_cm2=None) -> Dict[str, np.ndarray]:
    """Per mass: ``ceiling_cm2`` with its 1-sigma band ``ceiling_lo_cm2`` ..
    ``ceiling_hi_cm2`` (NaN where the moved counts do not cross: nothing
    excluded at 1 sigma below, above the grid at 1 sigma above) and
    ``ceiling_status`` (index into CEILING_STATUS; the ceiling is NaN unless
    "crossed"), ``free_count_per_cm2``, ``floor_cm2``
    (NaN where the free halo gives no count) and ``excluded`` (floor below
    ceiling, or a ceiling above the grid), from the (masses, sigmas) arrays
    `count` and `error`."""
    C = scan.experiment.exclusion_count
    sig = np.asarray(scan.sigmas_cm2)
    M = len(scan.masses_GeV)
    out = {
        k: np.full(M, math.nan)
        for k in ("ceiling_cm2", "ceiling_lo_cm2", "ceiling_hi_cm2", "floor_cm2")
    }
    out["ceiling_status"] = np.zeros(M, np.int64)
    if free_per_cm2 is None:
        free_per_cm2 = [free_count_per_cm2(scan, i) for i in range(M)]
    out["free_count_per_cm2"] = np.asarray(free_per_cm2, dtype=float)
    out["excluded"] = np.zeros(M, bool)
    for i in range(M):
        n = np.asarray(count[i], dtype=float)
        e = np.nan_to_num(np.asarray(error[i], dtype=float))
        x, st, below, above = _crossing(sig, n, C)
        out["ceiling_cm2"][i], out["ceiling_status"][i] = x, st
        if st == 0:
            down = _crossing(sig, np.maximum(n - e, 0.0), C)
            up = _crossing(sig, n + e, C)
            out["ceiling_lo_cm2"][i] = min(below, down[2]) if down[1] == 0 else math.nan
            out["ceiling_hi_cm2"][i] = max(above, up[3]) if up[1] == 0 else math.nan
        f = out["free_count_per_cm2"][i]
        if f > 0:
            out["floor_cm2"][i] = C / f
        st = out["ceiling_status"][i]
        if st == 0:
            out["excluded"][i] = not out["floor_cm2"][i] >= out["ceiling_cm2"][i]
        elif st == 1:
            out["excluded"][i] = True
    return out


# ---------------------------------------------------------------------------
# Running a scan
# ---------------------------------------------------------------------------


@dataclass
class ScanResult:
    """A scan: its ``config``, the lab's ``window``, the per-point arrays
    ``points`` (POINT_KEYS, shape (masses, sigmas)), the per-mass
    ``limits`` (see limits) and the tally of every complete point:
    ``tally(i, j)``, or ``point(i, j)`` as a CampaignResult. The tallies are
    held in ``tallies`` (a scan run without a file) or read on demand from
    the scan file ``path`` (a point's tally is about 0.1 MB)."""

    config: ScanConfig
    window: Window
    points: Dict[str, np.ndarray]
    limits: Dict[str, np.ndarray]
    tallies: Optional[Dict[Tuple[int, int], Tallies]] = None
    path: Optional[str] = None
    versions: Dict[str, str] = field(default_factory=dict)
    elapsed_s: float = 0.0
    backend: str = "local"

    def tally(self, i: int, j: int) -> Tallies:
        """The tally of point (i, j); ValueError if it is not complete."""
        if not self.points["complete"][i, j]:
            raise ValueError("point (%d, %d) of the scan is not complete" % (i, j))
        if self.tallies is not None:
            return self.tallies[(i, j)]
        with _h5py().File(self.path, "r") as f:
            return _read_tally(f[_point_group(i, j)])

    def point(self, i: int, j: int) -> CampaignResult:
        return CampaignResult(config=self.config.point(i, j), tally=self.tally(i, j))

    def same_data(self, other: "ScanResult") -> bool:
        """Whether both hold bit-identical tallies, counts and limits."""
        if self.config != other.config:
            return False
        done = self.points["complete"]
        if not np.array_equal(done, other.points["complete"]):
            return False
        for i, j in zip(*np.nonzero(done)):
            if not self.tally(i, j).same(other.tally(i, j)):
                return False
        for mine, theirs in ((self.points, other.points), (self.limits, other.limits)):
            if set(mine) != set(theirs):
                return False
            for k in mine:
                a, b = np.asarray(mine[k]), np.asarray(theirs[k])
                if a.shape != b.shape or a.tobytes() != b.tobytes():
                    return False
        return True


def _empty_points(shape):
    out = {}
    for k in POINT_KEYS:
        dt = _POINT_TYPES[k]
        fill = math.nan if dt is float else 0
        out[k] = np.full(shape, fill, dtype=dt)
    return out


def run_scan(
    config,
    threads: Optional[int] = None,
    client=None,
    scheduler=None,
    progress=True,
    stream=None,
    out=None,
    resume=False,
) -> ScanResult:
    """Runs every point of the scan `config` (a ScanConfig, a dict or a TOML
    path) and returns its ScanResult.

    Locally (default) each chunk runs on `threads` threads of the ensemble
    engine (None: run.threads; 0 = all hardware threads), one point after
    the other. With `client` (a dask.distributed.Client) or `scheduler` (its
    address) every chunk of a point is a Dask task (on `threads` threads,
    None: 1); a few chunks per worker thread are in flight, taken in index
    order per point, and the chunks a stopped point no longer needs are
    cancelled. Results are bit-identical across backends and thread counts.
    `progress` draws one bar for the whole scan on `stream`.

    With `out` (a path) the scan is written there (see ScanWriter): each
    point once it is complete, the file renamed onto `out` at the end.
    `resume` continues the work file of an interrupted scan into `out` (of
    the same configuration): its complete points are not run again.

    Raises ConfigError before any work, ValueError for a work file that
    cannot be resumed (or, without `resume`, one that would be lost),
    RuntimeError when every particle of a point fails, KeyboardInterrupt on
    Ctrl-C (the work file keeps the complete points)."""
    scan = load_scan_config(config)
    start = time.monotonic()
    window = make_window(scan)
    M, S = scan.shape
    writer = ScanWriter(out, scan, window, resume=resume) if out is not None else None
    try:
        points = writer.points if writer is not None else _empty_points((M, S))
        # Without a file the tallies stay in memory; with one they are read
        # back from it on demand.
        tallies = None if writer is not None else {}
        todo = [(i, j) for i in range(M) for j in range(S) if not points["complete"][i, j]]
        # The bar counts the particles of this run; the points those of the scan.
        n = scan.point(0, 0).run.particles
        bar = Progress(n * len(todo), stream=stream, enabled=bool(progress))
        finished = [M * S - len(todo)]

        def label():
            bar.label = "particles, %d/%d points" % (finished[0], M * S)

        label()

        def make(p):
            return PointRun(scan, window, p[0], p[1])

        def done(pr: PointRun):
            for k, v in pr.summary.items():
                points[k][pr.i, pr.j] = v
            if writer is not None:
                writer.commit(pr)
            else:
                tallies[(pr.i, pr.j)] = pr.tally
            if pr.stopped:
                bar.total -= n - pr.tally.particles
            finished[0] += 1
            label()

        own_client = None
        try:
            if client is None and scheduler is not None:
                from dask.distributed import Client

                client = own_client = Client(scheduler)
            if client is None:
                t = scan.point(0, 0).run.threads if threads is None else threads
                for p in todo:
                    pr = make(p)
                    models = build_models(pr.cfg)
                    for first, k in pr.ranges:
                        if pr.take(run_chunk(pr.cfg, first, k, t, models=models)):
                            done(pr)
                        bar.update(k)
                        if pr.finished:
                            break
                backend = "local"
            else:
                _run_dask(client, scan, todo, 1 if threads is None else threads, make, done, bar)
                backend = "dask"
        finally:
            bar.close()
            if own_client is not None:
                own_client.close()
        free = [free_count_per_cm2(scan, i) for i in range(M)]
        lim = limits(scan, points["count"], points["error"], free)
        result = ScanResult(
            config=scan,
            window=window,
            points={k: np.array(v) for k, v in points.items()},
            limits=lim,
            tallies=tallies,
            versions=versions(),
            elapsed_s=time.monotonic() - start,
            backend=backend,
        )
        if writer is not None:
            writer.finish(result)
            result.path = os.fspath(out)
        return result
    finally:
        if writer is not None:
            writer.close()


def _run_dask(client, scan, todo, threads, make, done, bar):
    """Runs the chunks of the points `todo` as Dask tasks, a few per worker
    thread at a time in the order of the points and their chunks; each
    point takes its chunks in index order, and once it is finished its
    other tasks are cancelled."""
    from dask.distributed import as_completed

    slots = max(2, 2 * sum(client.nthreads().values()))
    chunks = len(_ranges(scan.point(0, 0))) if todo else 0
    queue = deque((p, c) for p in todo for c in range(chunks))
    runs: Dict[Tuple[int, int], PointRun] = {}
    cfg_dicts: Dict[Tuple[int, int], dict] = {}
    waiting: Dict[Tuple[int, int], Dict[int, dict]] = {}
    next_chunk: Dict[Tuple[int, int], int] = {}
    pending: Dict[str, Tuple[Tuple[int, int], int, Any]] = {}
    over = set()
    ac = as_completed()

    def fill():
        while len(pending) < slots and queue:
            p, c = queue.popleft()
            if p in over:
                continue
            if p not in runs:
                runs[p] = make(p)
                cfg_dicts[p] = runs[p].cfg.to_dict()
                waiting[p], next_chunk[p] = {}, 0
            first, k = runs[p].ranges[c]
            f = client.submit(run_chunk, cfg_dicts[p], first, k, threads, pure=False)
            pending[f.key] = (p, c, f)
            ac.add(f)

    fill()
    try:
        for f in ac:
            entry = pending.pop(f.key, None)
            if entry is None:  # cancelled: its point is finished
                continue
            p, c, _ = entry
            waiting[p][c] = f.result()  # raises the task's error here
            f.release()
            pr = runs[p]
            while next_chunk[p] in waiting[p]:
                c_next = next_chunk[p]
                fin = pr.take(waiting[p].pop(c_next))
                next_chunk[p] += 1
                if fin:
                    over.add(p)
                    stale = [key for key, (q, _, _) in pending.items() if q == p]
                    client.cancel([pending.pop(key)[2] for key in stale])
                    del runs[p], waiting[p], cfg_dicts[p]
                    done(pr)
                bar.update(pr.ranges[c_next][1])
                if fin:
                    break
            fill()
    except BaseException:
        client.cancel([f for _, _, f in pending.values()])
        raise


# ---------------------------------------------------------------------------
# The file
# ---------------------------------------------------------------------------

_SLOT_KEYS = ("sum_w", "sum_w2", "count", "status", "scatter_hist")
_LIMIT_DOC = {
    "ceiling_cm2": (
        "cm^2",
        "largest cross-section with a count >= the exclusion count (interpolated)",
    ),
    "ceiling_lo_cm2": ("cm^2", "the ceiling of the counts minus their errors (1-sigma band)"),
    "ceiling_hi_cm2": ("cm^2", "the ceiling of the counts plus their errors (1-sigma band)"),
    "ceiling_status": ("1", "index into the attribute names: how the ceiling was found"),
    "free_count_per_cm2": ("1/cm^2", "expected count without the Earth per unit cross-section"),
    "floor_cm2": ("cm^2", "cross-section where the count without the Earth is the exclusion count"),
    "excluded": ("1", "whether some cross-section of the mass is excluded"),
}


def _h5py():
    from .io import _h5py as get

    return get()


def _point_group(i, j):
    return "points/m%d_s%d" % (i, j)


class ScanWriter:
    """Writes a scan into `path` point by point. Layout::

        /                 attributes: format = "velunith-scan", format_version,
                          scan_toml, scan_json, complete, points_done, time_samples,
                          versions_json, created_utc, elapsed_s, backend
        /grid/masses_GeV (M,), sigmas_cm2 (S,)
        /window/times_utc, theta_deg (n,), ring_weight (rings,); attribute depth_index
        /points/<key>     (M, S) per-point numbers (POINT_KEYS)
        /points/m<i>_s<j>/tally/...  the point's tallies' exact sums; config_json,
                          chunk_counts, chunk_particles of its chunks
        /limits/<key>     (M,) ceiling, its band and status, floor, free count

    While the scan runs the file is a work file ``.NAME.part`` beside the
    target. A point is written once it is complete: its group first, then
    its numbers, and only then its ``complete`` flag; a point whose flag is
    not set does not count (its group is removed on resume). The work file
    is renamed onto the target when every point is complete. A new scan
    into `path` refuses to replace the work file of an interrupted one
    (ValueError: resume it or delete it); `resume` refuses a work file of
    another configuration. Raises OSError when the folder cannot be
    written."""

    def __init__(self, path, scan: ScanConfig, window: Window, resume: bool = False):
        from .io import work_path

        h5py = _h5py()
        self.path = os.fspath(path)
        self.part = work_path(self.path)
        self.scan = scan
        self.f = None
        os.makedirs(os.path.dirname(self.part), exist_ok=True)
        if resume:
            self._open_for_resume(h5py)
        else:
            if os.path.lexists(self.part):
                raise ValueError(
                    "%s: an interrupted scan into %s left this work file; continue it with "
                    "--resume (resume=True) or delete it" % (self.part, self.path)
                )
            self.f = h5py.File(self.part, "x")
            self._create(window)

    def _create(self, window):
        h5py = _h5py()
        f, scan = self.f, self.scan
        a = f.attrs
        a["format"] = SCAN_FORMAT
        a["format_version"] = SCAN_FORMAT_VERSION
        a["scan_toml"] = scan.to_toml()
        a["scan_json"] = scan.to_json()
        a["time_samples"] = np.int64(window.samples)
        for k, v, unit, doc in (
            ("masses_GeV", scan.masses_GeV, "GeV", "dark-matter masses of the grid"),
            ("sigmas_cm2", scan.sigmas_cm2, "cm^2", "cross-sections per nucleon of the grid"),
        ):
            ds = f.create_dataset("grid/" + k, data=np.asarray(v, dtype=float))
            ds.attrs["units"], ds.attrs["description"] = unit, doc
        used = [transport_used(scan.point(i, 0)) for i in range(len(scan.masses_GeV))]
        ds = f.create_dataset(
            "grid/transport",
            data=np.array([t.encode() for t in used], dtype=object),
            dtype=h5py.string_dtype("utf-8"),
        )
        ds.attrs["units"] = ""
        ds.attrs["description"] = "the transport used at each mass (run.transport resolved)"
        g = f.create_group("window")
        ds = g.create_dataset(
            "times_utc",
            data=np.array([t.encode() for t in window.times_utc], dtype=object),
            dtype=h5py.string_dtype("utf-8"),
        )
        ds.attrs["units"], ds.attrs["description"] = "UTC", "times the window is sampled at"
        ds = g.create_dataset("theta_deg", data=window.theta_deg)
        ds.attrs["units"], ds.attrs["description"] = "deg", "the lab's angle to the run's wind"
        ds = g.create_dataset("ring_weight", data=window.ring_weight)
        ds.attrs["units"], ds.attrs["description"] = (
            "1",
            "mean weight of every ring over the samples",
        )
        g.attrs["depth_index"] = np.int64(window.depth_index)
        shape = scan.shape
        for k in POINT_KEYS:
            dt = _POINT_TYPES[k]
            ds = f.create_dataset(
                "points/" + k, data=np.full(shape, math.nan if dt is float else 0, dtype=dt)
            )
            ds.attrs["units"], ds.attrs["description"] = _POINT_DOC[k]
        a["points_done"] = np.int64(0)
        a["complete"] = False
        f.flush()
        self.points = _empty_points(shape)

    def _open_for_resume(self, h5py):
        if not os.path.exists(self.part):
            if os.path.exists(self.path):
                raise ValueError("%s is complete: nothing to resume" % self.path)
            raise ValueError(
                "%s: no interrupted scan to resume (no work file %s)" % (self.path, self.part)
            )
        try:
            self.f = h5py.File(self.part, "r+")
        except OSError as e:
            raise ValueError(
                "%s: the work file of the interrupted scan is damaged and cannot be resumed "
                "(%s); delete it and run again" % (self.part, e)
            ) from e
        f = self.f
        try:
            if (
                f.attrs.get("format") != SCAN_FORMAT
                or int(f.attrs["format_version"]) != SCAN_FORMAT_VERSION
            ):
                raise ValueError("not a scan work file of this version")
            stored = json.loads(f.attrs["scan_json"])
            self.points = {k: f["points/" + k][()] for k in POINT_KEYS}
        except (KeyError, ValueError, OSError, TypeError) as e:
            self.close()
            raise ValueError(
                "%s: the work file of the interrupted scan is damaged or not one of ours "
                "(%s); delete it and run again" % (self.part, e)
            ) from e
        if json.dumps(stored, sort_keys=True) != self.scan.to_json():
            self.close()
            raise ValueError(
                "%s: the interrupted scan has another configuration; resume it with the "
                "configuration it was started with, or delete %s" % (self.part, self.part)
            )
        # Groups of points that were not complete when the scan stopped.
        M, S = self.scan.shape
        for i in range(M):
            for j in range(S):
                if not self.points["complete"][i, j] and _point_group(i, j) in f:
                    del f[_point_group(i, j)]
        f.flush()

    def commit(self, pr: PointRun):
        f = self.f
        name = _point_group(pr.i, pr.j)
        if name in f:
            del f[name]
        g = f.create_group(name)
        g.attrs["config_json"] = pr.cfg.to_json()
        g.attrs["mass_GeV"] = pr.cfg.particle.mass_GeV
        g.attrs["sigma_cm2"] = pr.cfg.particle.sigma_cm2
        g.attrs["first_error"] = pr.first_error
        t = pr.tally
        for k in _SLOT_KEYS:
            g.create_dataset("tally/" + k, data=getattr(t, k))
        g["tally"].attrs["scatterings"] = int(t.scatterings)
        g["tally"].attrs["particles"] = int(t.particles)
        ds = g.create_dataset("chunk_counts", data=np.asarray(pr.chunk_counts, dtype=float))
        ds.attrs["units"], ds.attrs["description"] = "1", "expected count of each chunk alone"
        ds = g.create_dataset(
            "chunk_particles", data=np.asarray(pr.chunk_particles, dtype=np.int64)
        )
        ds.attrs["units"], ds.attrs["description"] = "1", "particles of each chunk"
        f.flush()  # the point's data are complete before its numbers and flag
        for k in POINT_KEYS:
            if k != "complete":
                f["points/" + k][pr.i, pr.j] = pr.summary[k]
                self.points[k][pr.i, pr.j] = pr.summary[k]
        f.flush()
        f["points/complete"][pr.i, pr.j] = True
        self.points["complete"][pr.i, pr.j] = True
        f.attrs["points_done"] = np.int64(int(self.points["complete"].sum()))
        f.flush()

    def finish(self, result: ScanResult):
        """Writes the limits and the scan's description, then renames the
        work file onto the target (Ctrl-C held back meanwhile, and raised
        before the rename)."""
        from .io import _sigint_held, replace_atomically

        with _sigint_held() as pending:
            f = self.f
            for k, v in result.limits.items():
                ds = f.create_dataset("limits/" + k, data=v)
                ds.attrs["units"], ds.attrs["description"] = _LIMIT_DOC[k]
            f["limits/ceiling_status"].attrs["names"] = ",".join(CEILING_STATUS)
            a = f.attrs
            a["versions_json"] = json.dumps(result.versions, sort_keys=True)
            a["created_utc"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
            a["elapsed_s"] = float(result.elapsed_s)
            a["backend"] = result.backend
            a["complete"] = True
            f.close()
            self.f = None
            if pending():
                raise KeyboardInterrupt
            replace_atomically(self.part, self.path)

    def close(self):
        if self.f is not None:
            try:
                self.f.close()
            finally:
                self.f = None


def _read_tally(g) -> Tallies:
    t = g["tally"]
    return Tallies(
        **{k: t[k][()] for k in _SLOT_KEYS},
        scatterings=int(t.attrs["scatterings"]),
        particles=int(t.attrs["particles"]),
    )


def is_scan_file(path) -> bool:
    """Whether `path` is an HDF5 file written by a scan (complete or not)."""
    try:
        h5py = _h5py()
        with h5py.File(os.fspath(path), "r") as f:
            return f.attrs.get("format") == SCAN_FORMAT
    except (OSError, ImportError):
        return False


def read_scan(path) -> ScanResult:
    """The scan stored in the HDF5 file `path`. Raises OSError when it
    cannot be read, ValueError when it is not a complete scan file of this
    version."""
    from .io import _open

    h5py = _h5py()
    path = os.fspath(path)
    with _open(h5py, path) as f:
        if f.attrs.get("format") != SCAN_FORMAT:
            raise ValueError("%s: not a velunith scan file" % path)
        version = int(f.attrs["format_version"])
        if version != SCAN_FORMAT_VERSION:
            raise ValueError(
                "%s: scan file format %d; this version reads format %d"
                % (path, version, SCAN_FORMAT_VERSION)
            )
        if not bool(f.attrs.get("complete", False)):
            raise ValueError("%s: the scan is not complete" % path)
        scan = load_scan_config(json.loads(f.attrs["scan_json"]))
        w = f["window"]
        window = Window(
            times_utc=np.array(
                [t.decode() if isinstance(t, bytes) else str(t) for t in w["times_utc"][()]]
            ),
            theta_deg=w["theta_deg"][()],
            ring_weight=w["ring_weight"][()],
            depth_index=int(w.attrs["depth_index"]),
        )
        points = {k: f["points/" + k][()] for k in POINT_KEYS}
        lim = {k: f["limits/" + k][()] for k in _LIMIT_DOC}
        return ScanResult(
            config=scan,
            window=window,
            points=points,
            limits=lim,
            path=path,
            versions=json.loads(f.attrs["versions_json"]),
            elapsed_s=float(f.attrs["elapsed_s"]),
            backend=str(f.attrs["backend"]),
        )


# ---------------------------------------------------------------------------
# Figure
# ---------------------------------------------------------------------------


def plot_scan(result: ScanResult, out, dpi: int = 110):
    """Draws the scan into the PNG file `out` (through a temporary file
    renamed on success). Left: the (m, sigma) plane with the excluded region
    between the floor (without the Earth) and the ceiling (with its 1-sigma
    band), and every grid point marked by its decision. Right: the expected
    count against sigma for each mass, with its errors, the free halo's
    count (dashed) and the exclusion count. Raises ImportError without
    matplotlib, OSError when `out` cannot be written."""
    import matplotlib

    matplotlib.use("Agg", force=True)
    from matplotlib.figure import Figure

    scan = result.config
    exp = scan.experiment
    C = exp.exclusion_count
    m = np.asarray(scan.masses_GeV)
    s = np.asarray(scan.sigmas_cm2)
    lim = result.limits
    n = result.points["count"]
    err = result.points["error"]
    fig = Figure(figsize=(13, 5))
    ax, ax2 = fig.subplots(1, 2)
    colors = matplotlib.colormaps["viridis"](np.linspace(0.0, 0.85, max(len(m), 1)))

    # The excluded region: floor (or the grid's bottom) up to the ceiling (or
    # the grid's top), over the masses where something is excluded.
    top = np.where(lim["ceiling_status"] == 1, s[-1], lim["ceiling_cm2"])
    bottom = np.where(np.isfinite(lim["floor_cm2"]), lim["floor_cm2"], np.nan)
    ok = lim["excluded"] & np.isfinite(top) & np.isfinite(bottom)
    if ok.any():
        ax.fill_between(
            m,
            np.where(ok, bottom, np.nan),
            np.where(ok, top, np.nan),
            color="C3",
            alpha=0.2,
            lw=0,
            label="excluded",
        )
    fin = np.isfinite(lim["ceiling_cm2"])
    if fin.any():
        ax.plot(
            m[fin], lim["ceiling_cm2"][fin], "C3-o", ms=4, lw=1.6, label="ceiling (with the Earth)"
        )
        lo = np.where(np.isfinite(lim["ceiling_lo_cm2"]), lim["ceiling_lo_cm2"], lim["ceiling_cm2"])
        hi = np.where(np.isfinite(lim["ceiling_hi_cm2"]), lim["ceiling_hi_cm2"], lim["ceiling_cm2"])
        ax.fill_between(
            m[fin], lo[fin], hi[fin], color="C3", alpha=0.35, lw=0, label="ceiling, 1 sigma"
        )
    ff = np.isfinite(lim["floor_cm2"])
    if ff.any():
        ax.plot(m[ff], lim["floor_cm2"][ff], "k--", lw=1.4, label="floor (free halo)")
    mm, ss = np.meshgrid(m, s, indexing="ij")
    done = result.points["complete"]
    yes = done & (n >= C)
    no = done & ~(n >= C)
    ax.plot(mm[yes], ss[yes], "o", color="C3", ms=4, label="count >= %g" % C)
    ax.plot(mm[no], ss[no], "o", mfc="none", color="0.4", ms=4, label="count < %g" % C)
    stopped = done & result.points["stopped"]
    if stopped.any():
        ax.plot(mm[stopped], ss[stopped], "x", color="k", ms=3, label="stopped early")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("dark-matter mass m [GeV]")
    ax.set_ylabel("cross-section per nucleon sigma [cm^2]")
    floors = lim["floor_cm2"][np.isfinite(lim["floor_cm2"])]
    ax.set_ylim(min([s[0]] + list(floors)) / 3, s[-1] * 3)
    if len(m) > 1:
        ax.set_xlim(m[0] / 1.5, m[-1] * 1.5)
    ax.legend(fontsize=7, loc="upper left", framealpha=0.9)
    ax.set_title(
        "%s (%g km), %s, %g-%s keV, %g kg day"
        % (
            exp.lab.name,
            exp.lab.depth_km,
            exp.target_name,
            exp.threshold_keV,
            "%g" % exp.max_keV if exp.max_keV is not None else "max",
            exp.exposure_kg_day,
        ),
        fontsize=9,
    )

    positive = n[np.isfinite(n) & (n > 0)]
    # Zero counts are drawn (as v) a decade below the smallest count or C.
    low = min(list(positive) + [C]) / 10
    for i in range(len(m)):
        row = done[i]
        y = np.where(n[i] > 0, n[i], low)
        ax2.errorbar(
            s[row],
            y[row],
            yerr=np.where(n[i] > 0, err[i], 0)[row],
            fmt="o-",
            ms=3,
            capsize=2,
            color=colors[i],
            label="%g GeV" % m[i],
        )
        zero = row & ~(n[i] > 0)
        if zero.any():
            ax2.plot(s[zero], y[zero], "v", color=colors[i], ms=5)
        f = lim["free_count_per_cm2"][i]
        if f > 0:
            ax2.plot(s, f * s, "--", color=colors[i], lw=0.8)
    ax2.axhline(C, color="k", ls=":", lw=1.0)
    ax2.set_xscale("log")
    ax2.set_yscale("log")
    ax2.set_ylim(bottom=low / 3)
    ax2.set_xlabel("cross-section per nucleon sigma [cm^2]")
    ax2.set_ylabel("expected signal count")
    ax2.legend(fontsize=7, frameon=False)
    ax2.set_title("expected count (dashed: without the Earth; dotted: %g; v: zero)" % C, fontsize=9)
    fig.tight_layout()
    from .io import write_png

    return write_png(fig, out, dpi)


__all__ = [
    "EXCLUSION_COUNT",
    "Experiment",
    "ScanConfig",
    "ScanResult",
    "ScanWriter",
    "Window",
    "count_coefficients",
    "decided",
    "expected_count",
    "free_count_per_cm2",
    "is_scan_file",
    "limits",
    "load_scan_config",
    "make_window",
    "plot_scan",
    "read_scan",
    "run_scan",
]
