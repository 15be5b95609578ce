"""Campaign configuration: a TOML file or a dict, checked into dataclasses.

A campaign has the tables [run], [particle], [earth], [source] and an
optional [tally]. This module is the one source of their keys, defaults and
units: the dataclasses below (one per table) and the key lists the checks
use; describe_schema() writes them out for the command line, and the
README's configuration table is tested against them.

Every key carries its unit in its name. ``load_config`` checks everything
before any work: unknown keys, missing keys, wrong types and values out of
range are all collected and raised together as one ConfigError naming each
key and what it expects.
"""

import dataclasses
import json
import math
import os
import sys
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple


def _library_constants():
    """The library's constants in the units of the configuration."""
    from velunith import cvar

    kms = cvar.km / cvar.sec
    # Rounded to 9 digits: the units' round trip leaves the last bit.
    return (
        round(1.0 / kms, 6),
        round(cvar.rEarth / cvar.km, 9),
        round(cvar.vesc / kms, 9),
        round(cvar.v0 / kms, 9),
    )


#: Speed of light in km/s (Earth-frame speeds must stay below it), the Earth
#: radius in km, and the halo's default escape speed and most probable speed
#: in km/s: the library's constants (c, rEarth, vesc, v0).
C_KM_S, R_EARTH_KM, VESC_KM_S, V0_KM_S = _library_constants()
#: Circular speed of the local standard of rest, km/s: 220 km/s, the halo's
#: most probable speed v0 of the Standard Halo Model, where v0 is the
#: circular speed.
V_LSR_KM_S = 220.0
#: The Sun's peculiar velocity relative to the local standard of rest, km/s,
#: galactic (U, V, W): Schoenrich, Binney & Dehnen, MNRAS 403 (2010) 1829.
V_PEC_KM_S = (11.1, 12.24, 7.25)

PARTICLE_MODELS = ("constant", "helm")
EARTH_MODELS = ("homogeneous", "layered", "layered-delta")
SOURCE_KINDS = ("halo", "direction", "isotropic")
ENERGY_SCALES = ("log", "linear")
RING_SPACINGS = ("cos", "theta")
#: Most bins of one tally axis, and most particles of one run (the particle
#: index range of the engine is 64-bit; 10**12 particles at today's speeds
#: are years of a machine).
MAX_BINS = 10000
MAX_PARTICLES = 10**12
#: Most points of a Helm table (SIHelmDM::initCrossSectionCDF's limit).
MAX_TABLE_POINTS = 10**6
#: Most particles of one chunk (its per-particle results, 33 bytes a
#: particle, are held in memory while it runs: 3.3 GB at this size).
MAX_CHUNK = 10**8
#: Shallowest depth a campaign records, km (the engine's limit).
MIN_DEPTH_KM = 0.001
#: Most cells of one tally (the engine's limit, kTallyMaxCells).
MAX_TALLY_CELLS = 2**18
#: Default lower edges of the histogram of scatterings per particle.
SCATTER_EDGES = (0, 1, 2, 3, 5, 10, 20, 50, 100, 200, 500, 1000, 10000, 100000, 1000000)


#: How the ensemble draws the initial conditions (velunith.ENSEMBLE_SAMPLING).
SAMPLINGS = ("driver", "fast")
# run.transport: the engine's transports and "auto" (velunith.resolve_transport).
TRANSPORTS = ("monte-carlo", "straight-line", "auto")


class ConfigError(ValueError):
    """A campaign configuration that cannot be run; the message names every
    offending key and what it expects."""

    def __init__(self, problems):
        self.problems = list(problems)
        super().__init__("invalid configuration: " + "; ".join(self.problems))


@dataclass(frozen=True)
class RunConfig:
    particles: int
    seed: int
    depths_km: Tuple[float, ...]
    Tcut_GeV: float = 0.0
    chunk_size: Optional[int] = None  # particles per chunk; None: automatic
    threads: int = 0
    events: Any = "none"  # "none", "all" or the number of first particles kept
    transport: str = "monte-carlo"  # one of TRANSPORTS


@dataclass(frozen=True)
class ParticleConfig:
    model: str
    mass_GeV: float
    sigma_cm2: float
    recoil_min_GeV: Optional[float] = None
    recoil_max_GeV: Optional[float] = None
    table_points: int = 200


@dataclass(frozen=True)
class EarthConfig:
    model: str
    energy_dependent: bool = False


@dataclass(frozen=True)
class SourceConfig:
    kind: str
    v_earth_km_s: Optional[Tuple[float, float, float]] = None
    vmin_km_s: float = 0.0
    vmax_km_s: Optional[float] = None
    vesc_km_s: float = VESC_KM_S
    v0_km_s: float = V0_KM_S
    T_GeV: Optional[float] = None
    b_deg: Optional[float] = None
    l_deg: Optional[float] = None
    distance_rEarth: float = 1.1
    disk_radius_rEarth: float = 1.0
    sampling: str = "driver"
    # Halo at a date (UTC, ISO 8601) instead of v_earth_km_s: the Earth's
    # velocity through the halo then (velunith_campaign.lab.earth_velocity),
    # from the local standard of rest's speed and the Sun's peculiar
    # velocity (U, V, W) in km/s. v_earth_km_s holds the result.
    date: Optional[str] = None
    v_lsr_km_s: float = V_LSR_KM_S
    v_pec_km_s: Tuple[float, float, float] = V_PEC_KM_S


@dataclass(frozen=True)
class TallyConfig:
    speed_bins: int = 50
    speed_max_km_s: Optional[float] = None  # None: the source's largest speed
    speed_edges_km_s: Optional[Tuple[float, ...]] = None  # replaces the two above
    energy_bins: int = 50
    energy_scale: str = "log"
    energy_min_GeV: Optional[float] = None  # None: see velunith_campaign.tally
    energy_max_GeV: Optional[float] = None  # None: the source's largest energy
    cos_bins: int = 20
    rings: int = 12
    ring_spacing: str = "cos"
    scatter_edges: Tuple[int, ...] = SCATTER_EDGES


@dataclass(frozen=True)
class Config:
    run: RunConfig
    particle: ParticleConfig
    earth: EarthConfig
    source: SourceConfig
    tally: TallyConfig = TallyConfig()

    def to_dict(self) -> Dict[str, Dict[str, Any]]:
        """The configuration as nested plain values, without unset keys; it
        loads back into an equal Config."""
        out = {}
        for section in ("run", "particle", "earth", "source", "tally"):
            d = {}
            for k, v in dataclasses.asdict(getattr(self, section)).items():
                if v is None or not _key_applies(self, section, k):
                    continue
                d[k] = list(v) if isinstance(v, tuple) else v
            out[section] = d
        return out

    def to_json(self) -> str:
        return json.dumps(self.to_dict(), sort_keys=True)

    def to_toml(self) -> str:
        """The configuration as TOML text that load_config reads back."""
        lines = []
        for section, d in self.to_dict().items():
            lines.append("[%s]" % section)
            for k, v in d.items():
                lines.append("%s = %s" % (k, _toml_value(v)))
            lines.append("")
        return "\n".join(lines)

    def replace(self, section: str, **changes) -> "Config":
        """A copy with some keys of one section changed, checked again."""
        d = self.to_dict()
        d[section].update(changes)
        return load_config(d)


def _key_applies(cfg, section, key):
    """Whether `key` of `section` is used with the configuration's model and
    source kind (keys of other models are left out of to_dict)."""
    if section == "run" and key == "transport":
        # Left out at its default, so that earlier configurations keep their text.
        return cfg.run.transport != "monte-carlo"
    if section == "particle" and cfg.particle.model != "helm":
        return key not in ("recoil_min_GeV", "recoil_max_GeV", "table_points")
    if section == "source":
        if cfg.source.kind == "halo":
            if cfg.source.date is not None:
                return key != "v_earth_km_s"
            if key in ("v_lsr_km_s", "v_pec_km_s"):
                return False
        return key in _SOURCE_COMMON or key in _SOURCE_KEYS[cfg.source.kind]
    if section == "tally" and cfg.tally.speed_edges_km_s is not None:
        return key not in ("speed_bins", "speed_max_km_s")
    return True


def _toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(_toml_value(x) for x in v) + "]"
    raise TypeError("cannot write %r as TOML" % (v,))


# ---------------------------------------------------------------------------
# Checking
# ---------------------------------------------------------------------------


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _type_name(v):
    if isinstance(v, bool):
        return "a boolean"
    if isinstance(v, int):
        return "an integer"
    if isinstance(v, float):
        return "a number"
    if isinstance(v, str):
        return "a string"
    if isinstance(v, (list, tuple)):
        return "a list"
    if isinstance(v, dict):
        return "a table"
    return type(v).__name__


class _Checker:
    """Collects the problems of one configuration."""

    def __init__(self):
        self.problems: List[str] = []

    def bad(self, key, expected, value):
        if _is_number(value) or isinstance(value, str):
            got = repr(value)
        else:
            got = _type_name(value)
        self.problems.append("%s: expected %s, got %s" % (key, expected, got))

    def number(self, key, v, lo=None, hi=None, lo_open=False, hi_open=False, what=None):
        """v as a float, or None after recording a problem."""
        rng = what or _range_text(lo, hi, lo_open, hi_open)
        if not _is_number(v):
            self.bad(key, "a number" + (" " + rng if rng else ""), v)
            return None
        x = float(v)
        ok = math.isfinite(x)
        if ok and lo is not None:
            ok = x > lo if lo_open else x >= lo
        if ok and hi is not None:
            ok = x < hi if hi_open else x <= hi
        if not ok:
            self.bad(key, "a finite number" + (" " + rng if rng else ""), v)
            return None
        return x

    def integer(self, key, v, lo=None, hi=None, what=None):
        rng = what or _range_text(lo, hi, False, True if hi is not None else False)
        if not _is_int(v):
            self.bad(key, "an integer" + (" " + rng if rng else ""), v)
            return None
        if (lo is not None and v < lo) or (hi is not None and v >= hi):
            self.bad(key, "an integer " + rng, v)
            return None
        return v

    def choice(self, key, v, choices):
        expected = "one of " + ", ".join('"%s"' % c for c in choices)
        if not isinstance(v, str):
            self.bad(key, expected, v)
            return None
        if v not in choices:
            self.bad(key, expected, v)
            return None
        return v

    def boolean(self, key, v):
        if not isinstance(v, bool):
            self.bad(key, "true or false", v)
            return None
        return v


def _range_text(lo, hi, lo_open, hi_open):
    parts = []
    if lo is not None:
        parts.append(("> %g" if lo_open else ">= %g") % lo)
    if hi is not None:
        parts.append(("< %g" if hi_open else "<= %g") % hi)
    return " and ".join(parts)


# Keys of every section: name -> required. Kind-specific source keys are
# checked separately.
_RUN_KEYS = {
    "particles": True,
    "seed": True,
    "depths_km": True,
    "Tcut_GeV": False,
    "chunk_size": False,
    "threads": False,
    "events": False,
    "transport": False,
}
_PARTICLE_KEYS = {
    "model": True,
    "mass_GeV": True,
    "sigma_cm2": True,
    "recoil_min_GeV": False,
    "recoil_max_GeV": False,
    "table_points": False,
}
_EARTH_KEYS = {"model": True, "energy_dependent": False}
_SOURCE_COMMON = ("kind", "distance_rEarth", "disk_radius_rEarth", "sampling")
_SOURCE_KEYS = {
    "halo": {
        "v_earth_km_s": True,
        "vmin_km_s": False,
        "vmax_km_s": False,
        "vesc_km_s": False,
        "v0_km_s": False,
        "date": False,
        "v_lsr_km_s": False,
        "v_pec_km_s": False,
    },
    "direction": {"T_GeV": True, "b_deg": True, "l_deg": True},
    "isotropic": {"T_GeV": True},
}
_TALLY_KEYS = {k.name: False for k in dataclasses.fields(TallyConfig)}
_SECTIONS = {
    "run": _RUN_KEYS,
    "particle": _PARTICLE_KEYS,
    "earth": _EARTH_KEYS,
    "source": None,
    "tally": _TALLY_KEYS,
}


def _halo_window_problem(v_earth, vmin, vmax, vesc, v0):
    """The library's refusal of a halo whose sampler would (almost) never
    accept a velocity (v0 far below the speed window, a window holding almost
    no halo velocities), as a problem naming the keys; None if it is fine."""
    import numpy as np

    import velunith

    kms = velunith.cvar.km / velunith.cvar.sec
    try:
        velunith.check_halo_velocity_earth_frame(
            np.array(v_earth, dtype=float) * kms,
            vmin * kms,
            -1.0 if vmax is None else vmax * kms,
            vesc * kms,
            v0 * kms,
        )
    except RuntimeError as e:
        return "source.v0_km_s, vmin_km_s, vmax_km_s: this halo cannot be sampled (%s)" % e
    return None


def describe_schema() -> str:
    """The tables and keys of a configuration as one paragraph of text (for
    the command line's help), from the schema itself."""
    import textwrap

    source = "; ".join(
        'kind = "%s" with %s' % (k, ", ".join(keys)) for k, keys in _SOURCE_KEYS.items()
    )
    parts = [
        "[run] (%s)" % ", ".join(_RUN_KEYS),
        "[particle] (model = %s, %s)"
        % (
            " | ".join('"%s"' % m for m in PARTICLE_MODELS),
            ", ".join(k for k in _PARTICLE_KEYS if k != "model"),
        ),
        "[earth] (model = %s, %s)"
        % (
            " | ".join('"%s"' % m for m in EARTH_MODELS),
            ", ".join(k for k in _EARTH_KEYS if k != "model"),
        ),
        "[source] (%s; any kind: %s)" % (source, ", ".join(_SOURCE_COMMON[1:])),
        "optionally [tally] (%s)" % ", ".join(_TALLY_KEYS),
    ]
    return textwrap.fill(
        "CONFIG is a TOML file with the tables "
        + ", ".join(parts)
        + "; see examples/campaign.toml.",
        width=78,
    )


def _section(ck, data, name, keys):
    """The table `name` of data as a dict with unknown and missing keys
    reported; None if it is absent or not a table."""
    if name not in data:
        ck.problems.append("[%s]: missing table" % name)
        return None
    sec = data[name]
    if not isinstance(sec, dict):
        ck.bad(name, "a table", sec)
        return None
    if keys is not None:
        for k in sec:
            if k not in keys:
                ck.problems.append(
                    "%s.%s: unknown key (expected one of %s)" % (name, k, ", ".join(keys))
                )
        for k, required in keys.items():
            if required and k not in sec:
                ck.problems.append("%s.%s: missing key" % (name, k))
    return sec


def load_config(source) -> Config:
    """A checked Config from a TOML file path, TOML text (bytes), a dict
    of tables, or a Config (returned as is).

    Raises ConfigError listing every problem (unknown, missing, mistyped or
    out-of-range keys, by name, with what is expected), OSError when the file
    cannot be read.
    """
    if isinstance(source, Config):
        return source
    data = read_tables(source, "load_config")
    return _check(data)


def read_tables(source, who: str) -> dict:
    """The tables of a configuration given as a TOML file path, TOML text
    (bytes) or a dict. Raises ConfigError for text that is not TOML, OSError
    when the file cannot be read, TypeError (naming `who`) for anything
    else."""
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as f:
            return parse_toml(f.read(), str(source))
    if isinstance(source, bytes):
        return parse_toml(source, "<bytes>")
    if isinstance(source, dict):
        return source
    raise TypeError(
        "%s: expected a path, TOML bytes or a dict, got %s" % (who, type(source).__name__)
    )


def parse_toml(text: bytes, name: str) -> dict:
    """The TOML document `text` as a dict; ConfigError if it is not TOML."""
    if sys.version_info >= (3, 11):
        import tomllib
    else:  # pragma: no cover - exercised on Python < 3.11 only
        import tomli as tomllib
    try:
        return tomllib.loads(text.decode("utf-8"))
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as e:
        raise ConfigError(["%s: not valid TOML (%s)" % (name, e)]) from None


def _check(data) -> Config:
    ck = _Checker()
    if not isinstance(data, dict):
        raise ConfigError(["configuration: expected a table, got %s" % _type_name(data)])
    for k in data:
        if k not in _SECTIONS:
            ck.problems.append(
                "%s: unknown table (expected run, particle, earth, source, tally)" % k
            )
    run = _check_run(ck, _section(ck, data, "run", _RUN_KEYS))
    particle = _check_particle(ck, _section(ck, data, "particle", _PARTICLE_KEYS))
    earth = _check_earth(ck, _section(ck, data, "earth", _EARTH_KEYS), particle)
    source = _check_source(ck, _section(ck, data, "source", None), particle)
    tally = _check_tally(ck, data.get("tally", {}), run)
    if ck.problems:
        raise ConfigError(ck.problems)
    return Config(run=run, particle=particle, earth=earth, source=source, tally=tally)


def _check_tally(ck, sec, run):
    if not isinstance(sec, dict):
        ck.bad("tally", "a table", sec)
        return None
    for k in sec:
        if k not in _TALLY_KEYS:
            ck.problems.append(
                "tally.%s: unknown key (expected one of %s)" % (k, ", ".join(_TALLY_KEYS))
            )
    out = {}
    for k in ("speed_bins", "energy_bins", "cos_bins", "rings"):
        if k in sec:
            out[k] = ck.integer(
                "tally." + k, sec[k], lo=1, hi=MAX_BINS + 1, what="from 1 to %d" % MAX_BINS
            )
    for k in ("speed_max_km_s", "energy_min_GeV", "energy_max_GeV"):
        if k in sec:
            out[k] = ck.number("tally." + k, sec[k], lo=0, lo_open=True)
    if "energy_scale" in sec:
        out["energy_scale"] = ck.choice("tally.energy_scale", sec["energy_scale"], ENERGY_SCALES)
    if "ring_spacing" in sec:
        out["ring_spacing"] = ck.choice("tally.ring_spacing", sec["ring_spacing"], RING_SPACINGS)
    lo, hi = out.get("energy_min_GeV"), out.get("energy_max_GeV")
    if lo is not None and hi is not None and not lo < hi:
        ck.problems.append(
            "tally.energy_min_GeV: expected a number below tally.energy_max_GeV "
            "(%g), got %r" % (hi, lo)
        )
        out["energy_min_GeV"] = None
    if "speed_edges_km_s" in sec:
        v = sec["speed_edges_km_s"]
        expected = (
            "a list of 2 to %d increasing speeds in km/s, each >= 0 and below the "
            "speed of light" % (MAX_BINS + 1)
        )
        if (
            not isinstance(v, list)
            or not 2 <= len(v) <= MAX_BINS + 1
            or not all(_is_number(x) and math.isfinite(x) and 0 <= x < C_KM_S for x in v)
            or not all(b > a for a, b in zip(v[:-1], v[1:]))
        ):
            ck.bad("tally.speed_edges_km_s", expected, v)
            out["speed_edges_km_s"] = None
        else:
            out["speed_edges_km_s"] = tuple(float(x) for x in v)
        for k in ("speed_bins", "speed_max_km_s"):
            if k in sec:
                ck.problems.append("tally.%s: not used with tally.speed_edges_km_s" % k)
    if "scatter_edges" in sec:
        v = sec["scatter_edges"]
        expected = "a list of at most %d increasing integers starting at 0" % MAX_BINS
        if (
            not isinstance(v, list)
            or not 1 <= len(v) <= MAX_BINS
            or not all(_is_int(x) and 0 <= x < 2**63 for x in v)
            or v[0] != 0
            or not all(b > a for a, b in zip(v[:-1], v[1:]))
        ):
            ck.bad("tally.scatter_edges", expected, v)
            out["scatter_edges"] = None
        else:
            out["scatter_edges"] = tuple(v)
    if any(v is None for v in out.values()):
        return None
    cfg = TallyConfig(**out)
    if run is not None:
        speed_bins = len(cfg.speed_edges_km_s) - 1 if cfg.speed_edges_km_s else cfg.speed_bins
        cells = (
            len(run.depths_km)
            * (cfg.rings + 1)
            * (1 + speed_bins + 2 + cfg.energy_bins + 2 + cfg.cos_bins + 2)
        )
        if cells > MAX_TALLY_CELLS:
            ck.problems.append(
                "tally: %d cells (depths x (rings + 1) x (bins + 7)) is more than "
                "the %d a tally may have (56 bytes each on every thread); use "
                "fewer rings, bins or depths" % (cells, MAX_TALLY_CELLS)
            )
            return None
    return cfg


def _check_run(ck, sec):
    if sec is None:
        return None
    out = {}
    if "particles" in sec:
        out["particles"] = ck.integer("run.particles", sec["particles"], lo=1)
        if out["particles"] is not None and out["particles"] > MAX_PARTICLES:
            ck.problems.append(
                "run.particles: expected at most %d particles (about a year of "
                "one machine), got %d" % (MAX_PARTICLES, out["particles"])
            )
            out["particles"] = None
    if "seed" in sec:
        out["seed"] = ck.integer(
            "run.seed", sec["seed"], lo=0, hi=2**64, what="from 0 to 2**64 - 1"
        )
    if "depths_km" in sec:
        v = sec["depths_km"]
        expected = "a non-empty list of depths in km, each > 0 and < %g" % R_EARTH_KM
        if not isinstance(v, list) or not v:
            ck.bad("run.depths_km", expected, v)
        else:
            depths = []
            for i, d in enumerate(v):
                x = ck.number(
                    "run.depths_km[%d]" % i,
                    d,
                    lo=0,
                    hi=R_EARTH_KM,
                    lo_open=True,
                    hi_open=True,
                    what="in km, > 0 and < %g" % R_EARTH_KM,
                )
                if x is not None and x < MIN_DEPTH_KM:
                    ck.problems.append(
                        "run.depths_km[%d]: expected at least %g km (1 m: the injection "
                        "leaves particles up to 1 mm inside the surface, so shallower "
                        "spheres are missed by some), got %r" % (i, MIN_DEPTH_KM, d)
                    )
                    x = None
                depths.append(x)
            out["depths_km"] = tuple(depths)
    if "Tcut_GeV" in sec:
        out["Tcut_GeV"] = ck.number("run.Tcut_GeV", sec["Tcut_GeV"], lo=0)
    if "chunk_size" in sec:
        out["chunk_size"] = ck.integer("run.chunk_size", sec["chunk_size"], lo=1)
        if out["chunk_size"] is not None and out["chunk_size"] > MAX_CHUNK:
            ck.problems.append(
                "run.chunk_size: expected at most %d particles (a chunk's per-particle "
                "results take 33 bytes a particle: %.1f GB for %d), got %d"
                % (MAX_CHUNK, 33e-9 * out["chunk_size"], out["chunk_size"], out["chunk_size"])
            )
            out["chunk_size"] = None
    if "threads" in sec:
        out["threads"] = ck.integer(
            "run.threads", sec["threads"], lo=0, hi=2**32, what=">= 0 (0: all hardware threads)"
        )
    if "events" in sec:
        v = sec["events"]
        if not (v in ("none", "all") or (_is_int(v) and v >= 0)):
            ck.bad("run.events", '"none", "all" or a number of first particles (>= 0)', v)
            out["events"] = None
        else:
            out["events"] = v
    if "transport" in sec:
        out["transport"] = ck.choice("run.transport", sec["transport"], TRANSPORTS)
    if any(v is None for v in out.values()) or not all(
        k in out for k in ("particles", "seed", "depths_km")
    ):
        return None
    return RunConfig(**out)


def _check_particle(ck, sec):
    if sec is None:
        return None
    out = {}
    if "model" in sec:
        out["model"] = ck.choice("particle.model", sec["model"], PARTICLE_MODELS)
    if "mass_GeV" in sec:
        out["mass_GeV"] = ck.number("particle.mass_GeV", sec["mass_GeV"], lo=0, lo_open=True)
    if "sigma_cm2" in sec:
        out["sigma_cm2"] = ck.number("particle.sigma_cm2", sec["sigma_cm2"], lo=0, lo_open=True)
    helm_only = ("recoil_min_GeV", "recoil_max_GeV", "table_points")
    if out.get("model") == "constant":
        for k in helm_only:
            if k in sec:
                ck.problems.append('particle.%s: only used with particle.model = "helm"' % k)
    else:
        for k in ("recoil_min_GeV", "recoil_max_GeV"):
            if k in sec:
                out[k] = ck.number("particle." + k, sec[k], lo=0, lo_open=True)
        if "table_points" in sec:
            out["table_points"] = ck.integer(
                "particle.table_points",
                sec["table_points"],
                lo=2,
                hi=MAX_TABLE_POINTS + 1,
                what="from 2 to %d (the library's limit)" % MAX_TABLE_POINTS,
            )
        lo, hi = out.get("recoil_min_GeV"), out.get("recoil_max_GeV")
        if lo is not None and hi is not None and not lo < hi:
            ck.problems.append(
                "particle.recoil_min_GeV: expected a number below "
                "particle.recoil_max_GeV (%g), got %r" % (hi, lo)
            )
            out["recoil_min_GeV"] = None
    if any(v is None for v in out.values()) or not all(
        k in out for k in ("model", "mass_GeV", "sigma_cm2")
    ):
        return None
    return ParticleConfig(**out)


def _check_earth(ck, sec, particle):
    if sec is None:
        return None
    out = {}
    if "model" in sec:
        out["model"] = ck.choice("earth.model", sec["model"], EARTH_MODELS)
    helm = particle is not None and particle.model == "helm"
    if "energy_dependent" in sec:
        out["energy_dependent"] = ck.boolean("earth.energy_dependent", sec["energy_dependent"])
        if out["energy_dependent"] is False and helm:
            ck.problems.append(
                "earth.energy_dependent: expected true with particle.model = "
                '"helm" (its cross-sections depend on the energy), got False'
            )
    else:
        out["energy_dependent"] = helm
    if any(v is None for v in out.values()) or "model" not in out:
        return None
    return EarthConfig(**out)


def _check_source(ck, sec, particle):
    if sec is None:
        return None
    if "kind" not in sec:
        ck.problems.append("source.kind: missing key")
        return None
    kind = ck.choice("source.kind", sec["kind"], SOURCE_KINDS)
    if kind is None:
        return None
    keys = _SOURCE_KEYS[kind]
    for k in sec:
        if k in _SOURCE_COMMON or k in keys:
            continue
        others = [o for o, ks in _SOURCE_KEYS.items() if k in ks]
        if others:
            ck.problems.append(
                'source.%s: not used by source.kind = "%s" (it belongs to "%s")'
                % (k, kind, others[0])
            )
        else:
            ck.problems.append(
                "source.%s: unknown key (expected one of %s)"
                % (k, ", ".join(_SOURCE_COMMON + tuple(keys)))
            )
    for k, required in keys.items():
        if required and k not in sec and not (k == "v_earth_km_s" and "date" in sec):
            ck.problems.append("source.%s: missing key" % k)
    out = {"kind": kind}
    bad = False

    def put(name, value):
        nonlocal bad
        if value is None:
            bad = True
        out[name] = value

    if "distance_rEarth" in sec:
        put(
            "distance_rEarth",
            ck.number(
                "source.distance_rEarth",
                sec["distance_rEarth"],
                lo=1,
                lo_open=True,
                what="> 1 (Earth radii: the disk starts outside the Earth)",
            ),
        )
    if "disk_radius_rEarth" in sec:
        put(
            "disk_radius_rEarth",
            ck.number(
                "source.disk_radius_rEarth",
                sec["disk_radius_rEarth"],
                lo=1,
                what=">= 1 (Earth radii: the disk must cover the Earth)",
            ),
        )
    if "sampling" in sec:
        put("sampling", ck.choice("source.sampling", sec["sampling"], SAMPLINGS))
    if kind == "halo":
        if "date" in sec:
            if "v_earth_km_s" in sec:
                ck.problems.append(
                    "source.date: give either source.date or source.v_earth_km_s, not both"
                )
                bad = True
            v_lsr = sec.get("v_lsr_km_s", V_LSR_KM_S)
            v_pec = sec.get("v_pec_km_s", list(V_PEC_KM_S))
            if "v_lsr_km_s" in sec:
                v_lsr = ck.number("source.v_lsr_km_s", v_lsr, lo=0, hi=C_KM_S, hi_open=True)
                put("v_lsr_km_s", v_lsr)
            if "v_pec_km_s" in sec:
                if (
                    not isinstance(v_pec, list)
                    or len(v_pec) != 3
                    or not all(_is_number(x) and math.isfinite(x) for x in v_pec)
                ):
                    ck.bad("source.v_pec_km_s", "a list of 3 numbers (U, V, W in km/s)", v_pec)
                    bad = True
                    v_pec = None
                else:
                    out["v_pec_km_s"] = tuple(float(x) for x in v_pec)
            date = sec["date"]
            if not isinstance(date, str):
                ck.bad("source.date", "a UTC date and time as text (ISO 8601)", date)
                bad = True
            elif v_lsr is not None and v_pec is not None and not bad:
                try:
                    from .lab import earth_velocity

                    v = earth_velocity(date, v_lsr_km_s=v_lsr, v_pec_km_s=v_pec)
                except (ValueError, TypeError) as e:
                    ck.problems.append("source.date: %s" % e)
                    bad = True
                else:
                    out["date"] = date
                    out["v_earth_km_s"] = tuple(float(x) for x in v)
        elif "v_lsr_km_s" in sec or "v_pec_km_s" in sec:
            ck.problems.append("source.v_lsr_km_s, v_pec_km_s: used only with source.date")
            bad = True
        if "v_earth_km_s" in sec:
            v = sec["v_earth_km_s"]
            expected = "a list of 3 numbers (km/s)"
            if (
                not isinstance(v, list)
                or len(v) != 3
                or not all(_is_number(x) and math.isfinite(x) for x in v)
            ):
                ck.bad("source.v_earth_km_s", expected, v)
                bad = True
            else:
                out["v_earth_km_s"] = tuple(float(x) for x in v)
        for k, lo_open in (
            ("vmin_km_s", False),
            ("vmax_km_s", True),
            ("vesc_km_s", True),
            ("v0_km_s", True),
        ):
            if k in sec:
                put(
                    k,
                    ck.number(
                        "source." + k, sec[k], lo=0, hi=C_KM_S, lo_open=lo_open, hi_open=True
                    ),
                )
        if not bad and "v_earth_km_s" in out:
            ve = math.sqrt(sum(x * x for x in out["v_earth_km_s"]))
            vesc = out.get("vesc_km_s", VESC_KM_S)
            vmin = out.get("vmin_km_s", 0.0)
            vmax = out.get("vmax_km_s")
            if ve + vesc >= C_KM_S:
                ck.problems.append(
                    "source.v_earth_km_s: expected |v_earth| + vesc_km_s below "
                    "the speed of light, got %g km/s" % (ve + vesc)
                )
                bad = True
            if vmax is not None and not vmin < vmax:
                ck.problems.append(
                    "source.vmax_km_s: expected a speed above vmin_km_s (%g), got %r" % (vmin, vmax)
                )
                bad = True
            elif vmin >= ve + vesc:
                ck.problems.append(
                    "source.vmin_km_s: expected a speed below |v_earth| + "
                    "vesc_km_s (%g), got %r" % (ve + vesc, vmin)
                )
                bad = True
            if not bad:
                problem = _halo_window_problem(
                    out["v_earth_km_s"], vmin, vmax, vesc, out.get("v0_km_s", V0_KM_S)
                )
                if problem:
                    ck.problems.append(problem)
                    bad = True
    else:
        if "T_GeV" in sec:
            put("T_GeV", ck.number("source.T_GeV", sec["T_GeV"], lo=0, lo_open=True))
        if kind == "direction":
            if "b_deg" in sec:
                put("b_deg", ck.number("source.b_deg", sec["b_deg"], lo=-90, hi=90))
            if "l_deg" in sec:
                put("l_deg", ck.number("source.l_deg", sec["l_deg"], lo=-360, hi=360))
    if bad or not all(k in out for k, req in keys.items() if req):
        return None
    return SourceConfig(**out)
