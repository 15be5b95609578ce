"""Scans over the dark-matter mass and cross-section, and the detection
ceiling of an experiment.

A scan runs one campaign with tallies for every point (m, sigma) of a grid
and turns each into the number of nuclear recoils an experiment at an
underground lab expects:

    N = exposure * (time average over the window of the rate above threshold),

the rate being velunith_campaign.lab's (spin-independent, coherent) at the
lab's angle Theta(t) to the wind, tallied by the engine at every crossing
at the crossing's exact speed (the point's tally.count_* keys name the
experiment: lab.count_response), so no speed bins enter the count. Every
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

Errors. A count's standard error is the larger of two estimates: the
per-particle sums of the tallied rate with the rings taken as independent
(a particle's crossings in two rings are correlated, so it can be a lower
estimate), and,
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

Ceiling and floor. A count is resolved when it is non-zero with a
standard error of at most MAX_RESOLVED_REL_ERROR of itself. A count of zero
only says that the true count is below about the resolution F(sigma)/N (F:
the count without the Earth, N: the point's particles), which near a
ceiling is usually far above the exclusion count. For each mass, with j the
largest cross-section whose count reaches the exclusion count, the ceiling
is (ceiling_status):
  - "resolved": the counts at j and j + 1 are both resolved; the ceiling is
    interpolated between them linearly in log sigma against log N, and its
    1-sigma band is the same crossing of the counts all moved down, and all
    moved up, by their errors (the points see the same particles, so their
    errors move together; an edge whose moved crossing is not resolved is
    NaN);
  - "lower_bound": the count at j + 1 is zero or not resolved: the ceiling
    is at least the largest resolved cross-section whose count reaches the
    exclusion count (sigma_j unless that count is itself unresolved), and
    nothing is known above it: more particles per point (not a finer grid)
    move it;
  - "not_reached": no point of the grid is excluded;
  - "beyond_grid": excluded up to the grid's largest sigma.
The floor is the usual limit without the Earth: the free halo's count is
linear in sigma, so it is computed once per mass from the halo's speed
distribution (no scattering, no Monte Carlo) and the floor is the sigma
where it equals the exclusion count. The excluded band of a mass lies
between its floor and its ceiling.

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
    source_max_energy_GeV,
)
from .failures import check_failures, failed_count
from .result import CampaignResult
from .runner import (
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
#: The cut of a mass that gives no recoil above threshold, as a fraction of
#: the source's largest kinetic energy (1 % of its largest speed).
LIGHT_TCUT_ENERGY_FRACTION = 1e-4
#: Bin width of the free halo's speed distribution for the floor, km/s (the
#: error of eta from the bins is second order in the width: ~1e-5 here).
FREE_HALO_BIN_KM_S = 2.0
#: Most values of one axis of the grid.
MAX_GRID = 1000

SCAN_FORMAT = "velunith-scan"
SCAN_FORMAT_VERSION = 2
#: Older scan file versions read_scan still reads (version 1 held the
#: ceiling's status as an index; its limits are worked out again).
SCAN_FORMAT_READS = (1, 2)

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
    "rock": False,
    "shields": False,
    "atmosphere": False,
}
_LAB_KEYS = {
    "name": False,
    "latitude_deg": True,
    "longitude_deg": True,
    "depth_km": True,
    "rock": False,
}
#: experiment.rock: the lab's own rock (its ROCKS entry, the layered Earth's
#: crust for a lab that names none).
LAB_ROCK = "lab"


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


#: A scan point's run.splitting unless the scan's [run] sets it.
SCAN_SPLITTING = "auto"


def _point_dict(tables, experiment, m, sigma):
    d = json.loads(json.dumps(tables))
    d["particle"]["mass_GeV"] = float(m)
    d["particle"]["sigma_cm2"] = float(sigma)
    # The engine adds up the experiment's rate at each crossing's speed.
    d.setdefault("tally", {})
    d["tally"]["count_target"] = {sym: frac for sym, frac in experiment.target}
    d["tally"]["count_threshold_keV"] = experiment.threshold_keV
    if experiment.max_keV is not None:
        d["tally"]["count_max_keV"] = experiment.max_keV
    if "Tcut_GeV" not in d["run"]:
        tc = _tcut_GeV(experiment, m)
        d["run"]["Tcut_GeV"] = 0.0
        cfg = load_config(d)
        top = source_max_energy_GeV(cfg.particle, cfg.source)
        if not tc < top:
            # A mass too light for any recoil above threshold: the count is
            # zero. The particles are still followed, down to 1 % of the
            # source's largest speed (not to rest, where the crossing
            # weights, 1 / speed, grow without bound).
            tc = LIGHT_TCUT_ENERGY_FRACTION * top
        d["run"]["Tcut_GeV"] = tc
    # Near a ceiling the analog count is zero at any affordable number of
    # particles: scans split by default (run.splitting = "off" for analog).
    d["run"].setdefault("splitting", SCAN_SPLITTING)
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


def _check_lab(ck, v, surface_ok=False):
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
                sec.get("rock"),
            )
        except (ValueError, TypeError) as e:
            ck.problems.append("experiment.lab: %s" % str(e).replace("invalid lab: ", ""))
            return None, None
        if lab.depth_km < MIN_DEPTH_KM and not (surface_ok and lab.depth_km == 0):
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
    air = sec.get("atmosphere") is True
    lab, plain_lab = _check_lab(ck, sec["lab"], air) if "lab" in sec else (None, None)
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


def _experiment_layers(ck, sec, exp, tables):
    """experiment.rock, shields and atmosphere into the points' [earth]
    table: the rock from the ground to the lab's depth, the shields around
    it. Each may be given here or in [earth], not in both."""
    if not isinstance(sec, dict):
        return
    earth = tables.get("earth")
    if not isinstance(earth, dict):
        return
    for key in ("rock", "shields", "atmosphere"):
        if key not in sec:
            continue
        v = sec[key]
        if key == "rock" and v == LAB_ROCK:
            v = exp.lab.rock
            if v is None:
                continue  # the layered Earth's crust
        if key in earth and earth[key] != v:
            # (A scan's stored tables hold the values put here: equal ones
            # are those.)
            ck.problems.append(
                "experiment.%s: give it in [experiment] or as earth.%s, not both" % (key, key)
            )
            continue
        if key == "rock":
            earth["rock_depth_km"] = exp.lab.depth_km
        earth[key] = v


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
    for k in ("count_target", "count_threshold_keV", "count_max_keV"):
        if k in tables.get("tally", {}):
            ck.problems.append("tally.%s: set by the scan's [experiment]" % k)
            del tables["tally"][k]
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
        _experiment_layers(ck, data.get("experiment"), exp, tables)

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
    "skipped",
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
    "skipped": bool,
    "n_errors": np.int64,
    "scatterings": float,  # superheavy dark matter's totals pass 2^63
    "complete": bool,
}
_POINT_DOC = {
    "count": ("1", "expected signal count over the window"),
    "error": ("1", "its standard error (the larger of error_bins and error_chunks)"),
    "error_bins": ("1", "standard error from the per-particle sums, rings independent"),
    "error_chunks": (
        "1",
        "standard error from the spread of the chunks' counts (NaN below 4 chunks)",
    ),
    "crossings": ("1", "tallied crossings at the lab that can give a recoil above threshold"),
    "particles": ("1", "particles run"),
    "chunks": ("1", "complete chunks run"),
    "stopped": ("1", "whether the point stopped early (or was skipped)"),
    "skipped": ("1", "whether the point was settled without running (NaN count)"),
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
        exp = self.scan.experiment
        self.chunk_counts.append(
            expected_count(t, self.cfg, self.window, self.coefficients, exp)[0]
        )
        self.chunk_particles.append(t.particles)
        count, e_bins, crossings = expected_count(
            self.tally, self.cfg, self.window, self.coefficients, exp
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
        self.summary["skipped"] = False
        self.summary["complete"] = self.finished
        if self.finished:
            check_failures(
                failed_count(self.tally.status),
                self.tally.particles,
                self.first_error,
                self.cfg.run.max_failed_fraction,
                "point m = %g GeV, sigma = %g cm^2"
                % (self.cfg.particle.mass_GeV, self.cfg.particle.sigma_cm2),
            )
        return self.finished

    def skip(self):
        """Finishes the point as skipped: settled by the points below it
        (PointSchedule), no particle run, its count NaN."""
        self.tally = Tallies.empty(self.cfg)
        self.chunk_counts, self.chunk_particles = [], []
        self.n_errors, self.first_error = 0, ""
        self.finished = self.stopped = True
        self.summary = {
            "count": math.nan,
            "error": math.nan,
            "error_bins": math.nan,
            "error_chunks": math.nan,
            "crossings": 0,
            "particles": 0,
            "chunks": 0,
            "n_errors": 0,
            "scatterings": 0,
            "stopped": True,
            "skipped": True,
            "complete": True,
        }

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
# Which points run next
# ---------------------------------------------------------------------------

#: A count of zero is taken as confidently below the exclusion count C when
#: a true count of C would have shown this many particles on average
#: (resolution F(sigma)/N <= C / ZERO_EVENTS; no particle then has a chance
#: of e^-5 = 0.7 %).
ZERO_EVENTS = 5.0


def settled_below(count, error, particles, free_per_cm2, sigma, exclusion_count, stop_sigma):
    """Whether a complete point's count is confidently below the exclusion
    count: zero with a resolution F(sigma)/N of at most exclusion_count /
    ZERO_EVENTS, or resolved and at least stop_sigma errors below it."""
    if not particles > 0 or not math.isfinite(count):
        return False
    if count == 0:
        return free_per_cm2 * sigma / particles <= exclusion_count / ZERO_EVENTS
    return bool(_resolved(count, error)) and count + stop_sigma * error < exclusion_count


class PointSchedule:
    """Which points of a scan are settled without running.

    Each row of the grid (one mass) runs in the order of its cross-sections,
    so the rule reads only finished points below the one it decides, and
    the result does not depend on the backend: locally a settled point is
    not run, on Dask every point runs and the same rule is applied
    afterwards, row by row.

    Skipping (with the scan's early_stop): above the ceiling the counts only
    fall with sigma, so a point is skipped when the two points below it in
    its row are settled below the exclusion count (settled_below, or
    skipped) and some point further below has a resolved count at or above
    it: its answer (not excluded) is settled. A skipped point runs no
    particle; its count is NaN and it is marked ``skipped``."""

    def __init__(self, scan: ScanConfig, points):
        self.scan = scan
        self.points = points
        self.C = scan.experiment.exclusion_count
        self.free = {}

    def _free(self, i):
        if i not in self.free:
            self.free[i] = free_count_per_cm2(self.scan, i)
        return self.free[i]

    def _below(self, i, j):
        p = self.points
        if p["skipped"][i, j]:
            return True
        return settled_below(
            p["count"][i, j],
            p["error"][i, j],
            p["particles"][i, j],
            self._free(i),
            self.scan.sigmas_cm2[j],
            self.C,
            self.scan.stop_sigma,
        )

    def skip(self, i, j) -> bool:
        """Whether point (i, j) is settled by the committed points below it."""
        if not self.scan.early_stop or j < 3:
            return False
        done = self.points["complete"][i]
        if not (done[:j].all() and self._below(i, j - 1) and self._below(i, j - 2)):
            return False
        p = self.points
        return any(
            not p["skipped"][i, k]
            and p["count"][i, k] >= self.C
            and _resolved(p["count"][i, k], p["error"][i, k])
            for k in range(j - 2)
        )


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
    CEILING_STATUS, see _crossing and the module's description), the band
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
    restart=False,
    progress_every_s: float = 60.0,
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

    With `out` (a path) every complete chunk of every point is committed to
    the scan's journal beside `out` (velunith_campaign.journal), and the
    scan file is written once at the end (write_scan). The same policy as
    run_campaign's for existing files: an interrupted scan's journal or an
    existing `out` is refused unless `resume` (continue: complete chunks are
    not run again; the configuration must be `config`) or `restart`.

    Raises ConfigError before any work, ValueError for a journal or output
    that cannot be used, OSError (naming the file and errno) when the
    journal or file cannot be written, RuntimeError when every particle of
    a point fails, KeyboardInterrupt on Ctrl-C (after the chunk under way is
    committed), the executor's StreamError when the progress stream fails."""
    from . import journal as jmod
    from .executor import Progress, Stop, run_jobs
    from .store import check_output

    scan = load_scan_config(config)
    start = time.monotonic()
    window = make_window(scan)
    M, S = scan.shape
    journal = None
    if out is not None:
        out = os.fspath(out)
        check_output(out)
        os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
        journal = jmod.start(
            out, "scan", scan.to_json(), versions()["velunith"], resume=resume, restart=restart
        )
    stop = Stop()
    try:
        points = _empty_points((M, S))
        # Without a file the tallies stay in memory; with one they are read
        # from the journal when the file is written, and from the file on
        # demand.
        tallies = {}
        jobs = [_PointJob(scan, window, i, j, journal) for i in range(M) for j in range(S)]
        if journal is not None:
            _load_points(journal, scan, window, jobs)
        n = scan.point(0, 0).run.particles
        # The bar counts the particles of the scan's points that still run.
        done_before = sum(job.run.tally.particles for job in jobs if job.run is not None)
        bar = Progress(
            n * M * S,
            stream=stream,
            enabled=bool(progress),
            done=done_before,
            every_s=progress_every_s,
            stop=stop,
        )
        finished = [0]

        def label():
            bar.label = "particles, %d/%d points" % (finished[0], M * S)

        def done(job):
            pr = job.run
            for k, v in pr.summary.items():
                points[k][pr.i, pr.j] = v
            if journal is None:
                tallies[(pr.i, pr.j)] = pr.tally
            if pr.stopped:
                bar.total -= n - pr.tally.particles
            finished[0] += 1
            label()
            job.release()

        schedule = PointSchedule(scan, points)
        for job in jobs:
            job.on_done = done
            job.schedule = schedule
            if job.run is not None and job.run.finished:
                done(job)
        label()
        own_client = None
        with stop.sigint():
            try:
                if client is None and scheduler is not None:
                    from dask.distributed import Client

                    client = own_client = Client(scheduler)
                if client is None:
                    t = scan.point(0, 0).run.threads if threads is None else threads
                else:
                    t = 1 if threads is None else threads
                backend = run_jobs(
                    jobs, _run_chunk, build_models, t, client=client, bar=bar, stop=stop
                )
            finally:
                bar.close()
                if own_client is not None:
                    own_client.close()
            stop.check()
            if journal is not None:
                journal.flush()  # every chunk in the journal (or its write error)
            # Dask runs every point; the points the local run would have
            # skipped are skipped here by the same rule, in the same order.
            for i in range(M):
                for j in range(S):
                    if not points["skipped"][i, j] and schedule.skip(i, j):
                        pr = PointRun(scan, window, i, j)
                        pr.skip()
                        for k, v in pr.summary.items():
                            points[k][i, j] = v
                        if journal is None:
                            tallies[(i, j)] = pr.tally
            free = [free_count_per_cm2(scan, i) for i in range(M)]
            lim = limits(scan, points["count"], points["error"], free)
            result = ScanResult(
                config=scan,
                window=window,
                points={k: np.array(v) for k, v in points.items()},
                limits=lim,
                tallies=tallies if journal is None else None,
                versions=versions(),
                elapsed_s=time.monotonic() - start,
                backend=backend,
            )
            if journal is not None:
                stop.finishing = True  # the file is written whatever Ctrl-C says now
                write_scan(out, result, _journal_tallies(journal, scan, result.points))
                journal.remove()
                journal = None
                result.path = out
        return result
    finally:
        if journal is not None:
            journal.end()


def _run_chunk(*args, **kw):
    """run_chunk, looked up when called (tests replace it)."""
    return run_chunk(*args, **kw)


class _PointJob:
    """A point as one of the executor's jobs: its PointRun is made when its
    first chunk arrives (or from the journal), every chunk taken is
    committed to the journal (job index i * S + j), and `on_done` is told
    when the point is finished."""

    def __init__(self, scan, window, i, j, journal):
        self.scan, self.window, self.i, self.j = scan, window, i, j
        self.index = i * scan.shape[1] + j
        self.cfg = scan.point(i, j)
        self.ranges = _ranges(self.cfg)
        self.next_chunk = 0
        self.journal = journal
        self.run: Optional[PointRun] = None
        self.on_done = None
        self.schedule: Optional[PointSchedule] = None  # skipping, set by run_scan

    def take(self, ch) -> bool:
        if self.run is None:
            self.run = PointRun(self.scan, self.window, self.i, self.j)
        pr = self.run
        finished = pr.take(ch)
        self.next_chunk += 1
        if self.journal is not None:
            self.journal.submit(self.index, len(pr.chunk_counts), _point_state(pr))
        if finished:
            self.on_done(self)
        return finished

    def settled(self) -> bool:
        """Whether the point is settled by the finished points below it
        (PointSchedule.skip) before its first chunk: it is then finished as
        skipped, without running."""
        if self.next_chunk > 0 or self.schedule is None:
            return False
        if not self.schedule.skip(self.i, self.j):
            return False
        self.run = PointRun(self.scan, self.window, self.i, self.j)
        self.run.skip()
        self.on_done(self)
        return True

    def release(self):
        """Drops a finished point's tally when the journal keeps it."""
        if self.journal is not None and self.run is not None:
            self.run.tally = None


def _point_state(pr: PointRun) -> dict:
    """What the journal keeps of a point: its tally, its chunks' counts and
    particles, its failures and its numbers so far."""
    t = pr.tally
    d = {"t_" + k: getattr(t, k) for k in _SLOT_KEYS}
    d.update(
        scatterings=int(t.scatterings),
        particles=int(t.particles),
        splitting=t.splitting,
        t_response_w=t.response_w,
        t_response_w2=t.response_w2,
        chunk_counts=np.asarray(pr.chunk_counts, dtype=float),
        chunk_particles=np.asarray(pr.chunk_particles, dtype=np.int64),
        n_errors=int(pr.n_errors),
        first_error=pr.first_error,
        stopped=bool(pr.stopped),
        finished=bool(pr.finished),
        summary={k: np.asarray(v, _POINT_TYPES[k]).item() for k, v in pr.summary.items()},
    )
    return d


def _state_tally(st) -> Tallies:
    return Tallies(
        **{k: st["t_" + k] for k in _SLOT_KEYS},
        scatterings=int(st["scatterings"]),
        particles=int(st["particles"]),
        splitting=st.get("splitting"),
        response_w=st.get("t_response_w"),
        response_w2=st.get("t_response_w2"),
    )


def _load_points(journal, scan, window, jobs):
    """Sets the points of a resumed scan from its journal, checked against
    the configuration (shapes and particle counts)."""
    from .journal import JournalError

    bad = "%s: damaged journal: " % journal.path
    for index, (chunks, st) in journal.states().items():
        if not 0 <= index < len(jobs):
            raise JournalError(bad + "a point %d beyond the grid" % index)
        job = jobs[index]
        try:
            tally = _state_tally(st)
            pr = PointRun(scan, window, job.i, job.j)
            empty = pr.tally
            for k in _SLOT_KEYS:
                a, b = getattr(tally, k), getattr(empty, k)
                if a.shape != b.shape or a.dtype != b.dtype:
                    raise JournalError(
                        bad + "point %d: its tally %s has the wrong shape" % (index, k)
                    )
            ran = sum(k for _, k in job.ranges[:chunks])
            if (
                not 0 < chunks <= len(job.ranges)
                or tally.particles != ran
                or int(tally.status.sum()) != ran
                or len(st["chunk_counts"]) != chunks
                or int(np.sum(st["chunk_particles"])) != ran
            ):
                raise JournalError(
                    bad
                    + "point %d: its tally counts %d particles, its %d chunks have %d"
                    % (index, tally.particles, chunks, ran)
                )
            pr.tally = tally
            pr.chunk_counts = [float(x) for x in st["chunk_counts"]]
            pr.chunk_particles = [int(x) for x in st["chunk_particles"]]
            pr.n_errors = int(st["n_errors"])
            pr.first_error = str(st["first_error"])
            pr.stopped = bool(st["stopped"])
            pr.finished = bool(st["finished"])
            pr.summary = {k: _POINT_TYPES[k](v) for k, v in st["summary"].items()}
        except (KeyError, TypeError, ValueError) as e:
            if isinstance(e, JournalError):
                raise
            raise JournalError(bad + "point %d: %s" % (index, e)) from None
        # A finished point (stopped early) runs no more chunks.
        job.run, job.next_chunk = pr, len(job.ranges) if pr.finished else chunks


def _journal_tallies(journal, scan, points):
    """(i, j) -> tally of every complete point (from the journal; a skipped
    point's empty tally), one at a time."""
    M, S = scan.shape
    states = journal.states()
    for i in range(M):
        for j in range(S):
            if not points["complete"][i, j]:
                continue
            if points["skipped"][i, j]:
                yield (i, j), Tallies.empty(scan.point(i, j)), _SKIPPED_STATE
            else:
                yield (i, j), _state_tally(states[i * S + j][1]), states[i * S + j][1]


#: The file's entries of a skipped point (no chunk ran).
_SKIPPED_STATE = {"first_error": "", "chunk_counts": [], "chunk_particles": []}


# ---------------------------------------------------------------------------
# The file
# ---------------------------------------------------------------------------

_SLOT_KEYS = ("sum_w", "sum_w2", "count", "status", "scatter_hist")
#: The sums of the experiment's response (absent when no crossing saw it).
_RESPONSE_KEYS = ("response_w", "response_w2")
_LIMIT_DOC = {
    "ceiling_cm2": (
        "cm^2",
        "largest cross-section with a count >= the exclusion count: interpolated "
        "(resolved) or a lower bound (lower_bound); NaN otherwise",
    ),
    "ceiling_lo_cm2": (
        "cm^2",
        "resolved: the ceiling of the counts minus their errors (1-sigma band); "
        "lower_bound: the bound",
    ),
    "ceiling_hi_cm2": (
        "cm^2",
        "resolved: the ceiling of the counts plus their errors (1-sigma band); NaN when unknown",
    ),
    "ceiling_status": ("1", "resolved, lower_bound, not_reached or beyond_grid"),
    "free_count_per_cm2": ("1/cm^2", "expected count without the Earth per unit cross-section"),
    "floor_cm2": ("cm^2", "cross-section where the count without the Earth is the exclusion count"),
    "excluded": ("1", "whether some cross-section of the mass is excluded"),
}


def _h5py():
    from .io import h5py_module

    return h5py_module()


def _point_group(i, j):
    return "points/m%d_s%d" % (i, j)


def _write_scan_file(tmp, result: "ScanResult", point_tallies):
    """Writes the complete scan file `tmp`. Layout::

    /                 attributes: format = "velunith-scan", format_version,
                      scan_toml, scan_json, complete, points_done, time_samples,
                      versions_json, created_utc, elapsed_s, backend
    /grid/masses_GeV (M,), sigmas_cm2 (S,)
    /window/times_utc, theta_deg (n,), ring_weight (rings,); attribute depth_index
    /points/<key>     (M, S) per-point numbers (POINT_KEYS)
    /points/m<i>_s<j>/tally/...  the point's tallies' exact sums; config_json,
                      chunk_counts, chunk_particles of its chunks
    /limits/<key>     (M,) ceiling, its band and status, floor, free count
    """
    h5py = _h5py()
    scan, window = result.config, result.window
    with h5py.File(tmp, "x") as f:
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
        for (i, j), t, st in point_tallies:
            cfg = scan.point(i, j)
            g = f.create_group(_point_group(i, j))
            g.attrs["config_json"] = cfg.to_json()
            g.attrs["mass_GeV"] = cfg.particle.mass_GeV
            g.attrs["sigma_cm2"] = cfg.particle.sigma_cm2
            g.attrs["first_error"] = st["first_error"]
            for k in _SLOT_KEYS + _RESPONSE_KEYS:
                if getattr(t, k) is not None:
                    g.create_dataset("tally/" + k, data=getattr(t, k))
            g["tally"].attrs["scatterings"] = int(t.scatterings)
            g["tally"].attrs["particles"] = int(t.particles)
            if t.splitting is not None:
                g["tally"].attrs["splitting_json"] = json.dumps(t.splitting, sort_keys=True)
            ds = g.create_dataset("chunk_counts", data=np.asarray(st["chunk_counts"], float))
            ds.attrs["units"], ds.attrs["description"] = "1", "expected count of each chunk alone"
            ds = g.create_dataset(
                "chunk_particles", data=np.asarray(st["chunk_particles"], dtype=np.int64)
            )
            ds.attrs["units"], ds.attrs["description"] = "1", "particles of each chunk"
        for k in POINT_KEYS:
            ds = f.create_dataset("points/" + k, data=result.points[k].astype(_POINT_TYPES[k]))
            ds.attrs["units"], ds.attrs["description"] = _POINT_DOC[k]
        for k, v in result.limits.items():
            ds = f.create_dataset("limits/" + k, data=_stored(v))
            ds.attrs["units"], ds.attrs["description"] = _LIMIT_DOC[k]
        f["limits/ceiling_status"].attrs["names"] = ",".join(CEILING_STATUS)
        a["points_done"] = np.int64(int(result.points["complete"].sum()))
        a["versions_json"] = json.dumps(result.versions, sort_keys=True)
        a["created_utc"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        a["elapsed_s"] = float(result.elapsed_s)
        a["backend"] = result.backend
        a["complete"] = True


def write_scan(path, result: "ScanResult", point_tallies=None):
    """Writes the scan `result` to the HDF5 file `path` once (see
    velunith_campaign.store.write_once), with the tallies of its complete
    points: `point_tallies` yields ((i, j), tally, state) (state: a dict
    with ``first_error``, ``chunk_counts``, ``chunk_particles``), by
    default the result's own tallies. The file is read back and compared
    with `result` before it is renamed onto `path`. Raises OSError naming
    the file and its errno, ValueError when it does not read back as
    written; `path` is then left as it was."""
    from .store import write_once

    written = {}

    def tallies():
        if point_tallies is not None:
            yield from point_tallies
            return
        for (i, j), t in sorted(result.tallies.items()):
            yield (i, j), t, {"first_error": "", "chunk_counts": [], "chunk_particles": []}

    def write(tmp):
        def keep():
            for p, t, st in tallies():
                written[p] = t
                yield p, t, st

        _write_scan_file(tmp, result, keep())

    def verify(tmp):
        back = read_scan(tmp)
        back.path = tmp
        mine = ScanResult(
            config=result.config,
            window=result.window,
            points=result.points,
            limits=result.limits,
            tallies=written,
        )
        if set(written) != {
            (int(i), int(j)) for i, j in zip(*np.nonzero(result.points["complete"]))
        } or not back.same_data(mine):
            raise ValueError("%s: the written scan does not read back as the run's data" % tmp)

    return write_once(path, write, verify)


def _stored(v):
    """A limits array as h5py writes it: texts as UTF-8 strings."""
    v = np.asarray(v)
    if v.dtype.kind == "U":
        return np.array(list(v.ravel()), dtype=_h5py().string_dtype("utf-8")).reshape(v.shape)
    return v


def _loaded(ds):
    """A limits dataset as limits() gives it (texts as STATUS_DTYPE)."""
    if ds.dtype.kind in ("O", "S"):
        return np.array(ds.asstr()[()], dtype=STATUS_DTYPE)
    return ds[()]


def _read_tally(g) -> Tallies:
    t = g["tally"]
    return Tallies(
        **{k: t[k][()] for k in _SLOT_KEYS},
        **{k: t[k][()] for k in _RESPONSE_KEYS if k in t},
        scatterings=int(t.attrs["scatterings"]),
        particles=int(t.attrs["particles"]),
        splitting=json.loads(t.attrs["splitting_json"]) if "splitting_json" in t.attrs else None,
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
    from .io import open_hdf5

    h5py = _h5py()
    path = os.fspath(path)
    with open_hdf5(h5py, path) as f:
        if f.attrs.get("format") != SCAN_FORMAT:
            raise ValueError("%s: not a velunith scan file" % path)
        version = int(f.attrs["format_version"])
        if version not in SCAN_FORMAT_READS:
            raise ValueError(
                "%s: scan file format %d; this version reads formats %s"
                % (path, version, ", ".join(str(v) for v in SCAN_FORMAT_READS))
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
        if version == 1:
            # The ceilings of version 1 did not tell a bound from a result:
            # worked out again from the points.
            lim = limits(scan, points["count"], points["error"], f["limits/free_count_per_cm2"][()])
        else:
            lim = {k: _loaded(f["limits/" + k]) for k in _LIMIT_DOC}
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
    between the floor (without the Earth) and the ceiling (resolved ones
    with their 1-sigma band, lower bounds as upward triangles), and every
    grid point marked by its decision. Right: the expected count against
    sigma for each mass, with its errors, zero counts drawn at the
    resolution F(sigma)/N they are below, the free halo's count (dashed) and
    the exclusion count. Raises ImportError without matplotlib, OSError
    when `out` cannot be written."""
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
    status = lim["ceiling_status"]
    top = np.where(status == "beyond_grid", s[-1], lim["ceiling_cm2"])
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
    res = status == "resolved"
    if res.any():
        ax.plot(
            m,
            np.where(res, lim["ceiling_cm2"], np.nan),
            "C3-o",
            ms=4,
            lw=1.6,
            label="ceiling (with the Earth), resolved",
        )
        band = res & np.isfinite(lim["ceiling_lo_cm2"]) & np.isfinite(lim["ceiling_hi_cm2"])
        if band.any():
            ax.fill_between(
                m,
                np.where(band, lim["ceiling_lo_cm2"], np.nan),
                np.where(band, lim["ceiling_hi_cm2"], np.nan),
                color="C3",
                alpha=0.35,
                lw=0,
                label="ceiling, 1 sigma",
            )
    bound = status == "lower_bound"
    if bound.any():
        ax.plot(
            m[bound],
            lim["ceiling_cm2"][bound],
            "^",
            color="C3",
            ms=7,
            label="ceiling at least (next count below resolution)",
        )
    ff = np.isfinite(lim["floor_cm2"])
    if ff.any():
        ax.plot(m[ff], lim["floor_cm2"][ff], "k--", lw=1.4, label="floor (free halo)")
    mm, ss = np.meshgrid(m, s, indexing="ij")
    done = result.points["complete"]
    yes = done & (n >= C)
    # A count below C that is not resolved decides nothing.
    skipped = done & result.points["skipped"]
    vague = done & ~(n >= C) & ~_resolved(n, err) & ~skipped
    no = done & ~(n >= C) & ~vague & ~skipped
    ax.plot(mm[yes], ss[yes], "o", color="C3", ms=4, label="count >= %g" % C)
    ax.plot(mm[no], ss[no], "o", mfc="none", color="0.4", ms=4, label="count < %g" % C)
    if vague.any():
        ax.plot(mm[vague], ss[vague], "v", mfc="none", color="0.6", ms=4, label="below resolution")
    if skipped.any():
        ax.plot(mm[skipped], ss[skipped], "s", mfc="none", color="0.75", ms=3, label="skipped")
    stopped = done & result.points["stopped"] & ~skipped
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
    ax.legend(fontsize=7, loc="lower left", framealpha=0.9)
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

    # Zero counts are drawn (as v) at the resolution F(sigma)/N they are below.
    below = resolution(scan, lim["free_count_per_cm2"], result.points["particles"])
    zeros = done & ~(n > 0) & np.isfinite(below) & (below > 0)
    shown = list(n[np.isfinite(n) & (n > 0)]) + list(below[zeros]) + [C]
    low = min(shown) / 10
    for i in range(len(m)):
        row = done[i] & (n[i] > 0)
        ax2.errorbar(
            s[row],
            n[i][row],
            yerr=err[i][row],
            fmt="o-",
            ms=3,
            capsize=2,
            color=colors[i],
            label="%g GeV" % m[i],
        )
        if zeros[i].any():
            ax2.plot(
                s[zeros[i]],
                below[i][zeros[i]],
                "v",
                color=colors[i],
                ms=6,
                label="count 0, below F(sigma)/N" if i == 0 else None,
            )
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
    ax2.set_title(
        "expected count (dashed: without the Earth; dotted: %g;\n"
        "v: zero, below the resolution F(sigma)/N drawn)" % C,
        fontsize=9,
    )
    fig.tight_layout()
    from .io import write_png

    return write_png(fig, out, dpi)


__all__ = [
    "EXCLUSION_COUNT",
    "Experiment",
    "ScanConfig",
    "ScanResult",
    "write_scan",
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
    "resolution",
    "run_scan",
]
