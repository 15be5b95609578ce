"""A scan's configuration: its tables and keys ([scan], [experiment] and
the campaign tables every point shares), their checks, and the campaign of
every grid point (the scan's description is velunith_campaign.scan's)."""

import datetime
import json
import math
from dataclasses import dataclass, field
from functools import lru_cache
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from .. import lab as labmod
from ..config import (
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

#: Default signal count that counts as excluded: the 90 % upper limit of a
#: Poisson count with no background and no event seen (-ln 0.1 = 2.303).
EXCLUSION_COUNT = 2.3
#: Default early-stopping distance from the exclusion count, standard errors.
STOP_SIGMA = 5.0
#: Default cut: particles below this fraction of the slowest useful speed.
TCUT_SPEED_FRACTION = 0.99
#: The cut of a mass that gives no recoil above threshold, as a fraction of
#: the source's largest kinetic energy (1 % of its largest speed).
LIGHT_TCUT_ENERGY_FRACTION = 1e-4
#: Most values of one axis of the grid.
MAX_GRID = 1000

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
    """The default cut of a point (see the package's description), GeV."""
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
