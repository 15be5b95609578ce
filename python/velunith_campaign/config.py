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

from .constants import C_KM_S, R_EARTH_KM, V0_KM_S, V_LSR_KM_S, V_PEC_KM_S, VESC_KM_S

PARTICLE_MODELS = ("constant", "helm")
#: Nuclear form factors of particle.model = "helm": the library's Helm
#: parametrisation, or Lewin & Smith's (velunith.SIModelDM).
FORM_FACTORS = ("helm", "lewin-smith")
#: Mediators of particle.model = "helm" by name; a massive one is given as
#: {mass_MeV = m}.
MEDIATORS = ("contact", "light")
EARTH_MODELS = ("homogeneous", "layered", "layered-delta")
#: The Earth model of a campaign that names none: the layered Earth with
#: delta-tracking flights (PREMEarthDelta), whose histories have the
#: distributions of "layered" (PREMEarth) at about twice its speed.
DEFAULT_EARTH_MODEL = "layered-delta"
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
#: Largest run.max_scatterings: a bound on one particle's scatterings that
#: still ends (10^12 scatterings are days of one thread).
MAX_SCATTERINGS = 10**12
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
class SplittingConfig:
    """Given importance surfaces (depths, km, increasing) and the importance
    ratio of neighbouring regions; caps None: the engine's defaults."""

    surfaces_km: Tuple[float, ...]
    factor: float
    max_copies: Optional[int] = None
    max_family: Optional[int] = None

    def setting(self) -> Dict[str, Any]:
        """The table as run.splitting and simulate_ensemble take it."""
        out = {"surfaces_km": list(self.surfaces_km), "factor": self.factor}
        for k in ("max_copies", "max_family"):
            if getattr(self, k) is not None:
                out[k] = getattr(self, k)
        return out


def splitting_setting(run: "RunConfig"):
    """run.splitting as velunith.simulate_ensemble takes it: "off", "auto"
    or a dict."""
    s = run.splitting
    return s.setting() if isinstance(s, SplittingConfig) else s


@dataclass(frozen=True)
class RunConfig:
    particles: int
    seed: int
    depths_km: Tuple[float, ...]
    Tcut_GeV: float = 0.0
    chunk_size: Optional[int] = None  # particles per chunk; None: automatic
    threads: int = 0
    events: Any = "none"  # "none", "all" or the number of first particles kept
    # Importance splitting: "off", "auto" or a SplittingConfig (given
    # surfaces), as velunith.simulate_ensemble takes it (see setting()).
    splitting: Any = "off"
    max_failed_fraction: float = 0.0  # fraction of failed particles a result accepts
    max_scatterings: int = 10**7  # scatterings after which a particle is stopped
    transport: str = "monte-carlo"  # one of TRANSPORTS


@dataclass(frozen=True)
class ParticleConfig:
    model: str
    mass_GeV: float
    sigma_cm2: float
    recoil_min_GeV: Optional[float] = None
    recoil_max_GeV: Optional[float] = None
    table_points: int = 200
    # Interaction of model "helm" (velunith.SIModelDM unless all three are
    # at their defaults): the nuclear form factor, the ratio of the couplings
    # to neutrons and protons, and the mediator: "contact", "light", or the
    # mass in MeV of a massive one (written {mass_MeV = m} in files).
    form_factor: str = "helm"
    fn_over_fp: float = 1.0
    mediator: Any = "contact"

    @property
    def interaction_is_default(self) -> bool:
        """Whether the interaction is the library's Helm model (SIHelmDM)."""
        return self.form_factor == "helm" and self.fn_over_fp == 1.0 and self.mediator == "contact"


class FrozenTable(dict):
    """A table of a configuration value (a custom rock, a shield) that can be
    hashed like the rest of a Config; not to be changed once made."""

    def __hash__(self):
        return hash(json.dumps(self, sort_keys=True))


def frozen_value(v):
    """v with every dict turned into a FrozenTable and every list into a
    tuple, recursively."""
    if isinstance(v, dict):
        return FrozenTable((k, frozen_value(x)) for k, x in v.items())
    if isinstance(v, (list, tuple)):
        return tuple(frozen_value(x) for x in v)
    return v


@dataclass(frozen=True)
class EarthConfig:
    model: str
    energy_dependent: bool = False
    # What lies between the sky and the detectors (velunith_campaign.layers):
    # the standard atmosphere above the ground, the overburden's rock (a
    # name of materials.ROCKS or {density_g_cm3, composition}; None: the
    # layered Earth's crust) down to rock_depth_km (None: the deepest
    # recorded depth), and shield layers {material, thickness_cm} around
    # every recorded depth, outermost first.
    atmosphere: bool = False
    rock: Any = None
    rock_depth_km: Optional[float] = None
    shields: Tuple[Any, ...] = ()

    def has_layers(self) -> bool:
        """Whether any shell is added to the model's Earth."""
        return self.atmosphere or self.rock is not None or bool(self.shields)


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
    # A detector whose expected rate the tally adds up per crossing, at the
    # crossing's exact speed (velunith_campaign.counts): (symbol, mass
    # fraction) pairs and the recoil window in keV.
    count_target: Optional[Tuple[Tuple[str, float], ...]] = None
    count_threshold_keV: Optional[float] = None
    count_max_keV: Optional[float] = None  # None: the kinematic maximum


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
                if section == "run" and k == "splitting":
                    v = splitting_setting(self.run)
                if section == "tally" and k == "count_target":
                    d[k] = {sym: frac for sym, frac in v}
                    continue
                if section == "particle" and k == "mediator" and not isinstance(v, str):
                    v = {"mass_MeV": v}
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
                lines.append("%s = %s" % (k, toml_value(v)))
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
    if section == "particle" and key in _INTERACTION_DEFAULTS:
        # Left out at their defaults, so that earlier files keep their text.
        return (
            cfg.particle.model == "helm"
            and getattr(cfg.particle, key) != (_INTERACTION_DEFAULTS[key])
        )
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
    if section == "earth" and key in ("atmosphere", "shields"):
        return bool(getattr(cfg.earth, key))
    if section == "run" and key == "splitting":
        return cfg.run.splitting != "off"  # files of analog runs stay as they were
    return True


def toml_value(v):
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return repr(v)
    if isinstance(v, str):
        return json.dumps(v)
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(toml_value(x) for x in v) + "]"
    if isinstance(v, dict):
        return (
            "{" + ", ".join("%s = %s" % (json.dumps(k), toml_value(x)) for k, x in v.items()) + "}"
        )
    raise TypeError("cannot write %r as TOML" % (v,))


# ---------------------------------------------------------------------------
# Checking
# ---------------------------------------------------------------------------


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def type_name(v):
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


class Checker:
    """Collects the problems of one configuration."""

    def __init__(self):
        self.problems: List[str] = []

    def bad(self, key, expected, value):
        if is_number(value) or isinstance(value, str):
            got = repr(value)
        else:
            got = type_name(value)
        self.problems.append("%s: expected %s, got %s" % (key, expected, got))

    def number(self, key, v, lo=None, hi=None, lo_open=False, hi_open=False, what=None):
        """v as a float, or None after recording a problem."""
        rng = what or _range_text(lo, hi, lo_open, hi_open)
        if not is_number(v):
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
    "splitting": False,
    "max_failed_fraction": False,
    "max_scatterings": False,
    "transport": False,
}
_PARTICLE_KEYS = {
    "model": True,
    "mass_GeV": True,
    "sigma_cm2": True,
    "recoil_min_GeV": False,
    "recoil_max_GeV": False,
    "table_points": False,
    "form_factor": False,
    "fn_over_fp": False,
    "mediator": False,
}
_INTERACTION_DEFAULTS = {"form_factor": "helm", "fn_over_fp": 1.0, "mediator": "contact"}
_EARTH_KEYS = {
    "model": False,
    "energy_dependent": False,
    "atmosphere": False,
    "rock": False,
    "rock_depth_km": False,
    "shields": False,
}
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


def check_keys(ck, name, sec, keys):
    """Reports the keys of the table `sec` (named `name`) that are not in
    `keys` ({key: whether it is required}) and the required ones it lacks."""
    for k in sec:
        if k not in keys:
            ck.problems.append(
                "%s.%s: unknown key (expected one of %s)" % (name, k, ", ".join(keys))
            )
    for k, required in keys.items():
        if required and k not in sec:
            ck.problems.append("%s.%s: missing key" % (name, k))


def checked_table(ck, data, name, keys):
    """The table `name` of data as a dict with unknown and missing keys
    reported (check_keys; none when `keys` is None); None if it is absent or
    not a table."""
    if name not in data:
        ck.problems.append("[%s]: missing table" % name)
        return None
    sec = data[name]
    if not isinstance(sec, dict):
        ck.bad(name, "a table", sec)
        return None
    if keys is not None:
        check_keys(ck, name, sec, keys)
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
    ck = Checker()
    if not isinstance(data, dict):
        raise ConfigError(["configuration: expected a table, got %s" % type_name(data)])
    for k in data:
        if k not in _SECTIONS:
            ck.problems.append(
                "%s: unknown table (expected run, particle, earth, source, tally)" % k
            )
    earth_sec = data.get("earth")
    air = isinstance(earth_sec, dict) and earth_sec.get("atmosphere") is True
    run = _check_run(ck, checked_table(ck, data, "run", _RUN_KEYS), above_ground=air)
    particle = _check_particle(ck, checked_table(ck, data, "particle", _PARTICLE_KEYS))
    earth = _check_earth(ck, checked_table(ck, data, "earth", _EARTH_KEYS), particle)
    source = _check_source(ck, checked_table(ck, data, "source", None), particle)
    tally = _check_tally(ck, data.get("tally", {}), run)
    _check_layers(ck, run, earth)
    if ck.problems:
        raise ConfigError(ck.problems)
    cfg = Config(run=run, particle=particle, earth=earth, source=source, tally=tally)
    _check_feasible(ck, cfg)
    if ck.problems:
        raise ConfigError(ck.problems)
    return cfg


def engine_mass_range_GeV() -> Tuple[float, float]:
    """The particle masses (GeV) the engine runs (the library's range)."""
    import velunith

    return tuple(velunith.ENSEMBLE_MASS_RANGE_GEV)


def source_max_energy_GeV(particle: "ParticleConfig", source: "SourceConfig") -> float:
    """The largest kinetic energy (GeV) the source gives: T_GeV of a fixed
    energy, or that of the largest Earth-frame halo speed (|v_earth| + vesc,
    or vmax_km_s below it)."""
    if source.kind != "halo":
        return source.T_GeV
    top = math.sqrt(sum(x * x for x in source.v_earth_km_s)) + source.vesc_km_s
    if source.vmax_km_s is not None:
        top = min(top, source.vmax_km_s)
    beta = top / C_KM_S
    return particle.mass_GeV * (1.0 / math.sqrt((1.0 - beta) * (1.0 + beta)) - 1.0)


#: Most chunks of one run (each is a task, a progress step and an entry of
#: the work file).
MAX_CHUNKS = 10**6


def _check_feasible(ck, cfg: "Config"):
    """Checks of the configuration as a whole that need the library: the
    energy cut against the source, the scatterings a particle needs, the
    chunks and the Helm tables' size."""
    from .feasibility import helm_table_segments, scatterings_estimate

    run, pc = cfg.run, cfg.particle
    T0 = source_max_energy_GeV(pc, cfg.source)
    if run.Tcut_GeV >= T0:
        what = (
            "source.T_GeV"
            if cfg.source.kind != "halo"
            else "the source's largest kinetic energy, from its largest speed"
        )
        ck.problems.append(
            "run.Tcut_GeV: expected below %s (%.6g GeV): no particle would be followed, "
            "got %r" % (what, T0, run.Tcut_GeV)
        )
        return
    chunk = run.chunk_size
    if chunk is not None and -(-run.particles // chunk) > MAX_CHUNKS:
        ck.problems.append(
            "run.chunk_size: %d particles in chunks of %d make %d chunks, more than %d; "
            "use larger chunks (or leave run.chunk_size out)"
            % (run.particles, chunk, -(-run.particles // chunk), MAX_CHUNKS)
        )
    if pc.model == "helm":
        segments, limit = helm_table_segments(cfg.earth.model, pc.table_points)
        if segments > limit:
            ck.problems.append(
                "particle.table_points: %d points for each of the Earth model's nuclei make "
                "a cross-section table of about %d segments, more than its limit of %d; "
                "use at most %d points"
                % (pc.table_points, segments, limit, pc.table_points * limit // segments)
            )
    # The bound is the Monte Carlo's: the straight line ("straight-line", or
    # "auto" for heavy dark matter) adds up any number of scatterings at no
    # cost per scattering, and run.max_scatterings stops a Monte Carlo
    # particle of "auto" at run time.
    if run.transport != "monte-carlo":
        return
    n = scatterings_estimate(pc.mass_GeV, pc.sigma_cm2, T0, run.Tcut_GeV, pc.model == "constant")
    if math.isfinite(n) and n > run.max_scatterings:
        ck.problems.append(
            "run.max_scatterings: a particle needs about %.3g scatterings (mass %g GeV, "
            "sigma %g cm^2, from %.3g GeV to run.Tcut_GeV = %g), more than "
            "run.max_scatterings = %d allows; raise run.max_scatterings to run it anyway"
            % (n, pc.mass_GeV, pc.sigma_cm2, T0, run.Tcut_GeV, run.max_scatterings)
        )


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
            or not all(is_number(x) and math.isfinite(x) and 0 <= x < C_KM_S for x in v)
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
    _check_count(ck, sec, out)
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
                "the %d a tally may have (72 bytes each on every thread); use "
                "fewer rings, bins or depths" % (cells, MAX_TALLY_CELLS)
            )
            return None
    return cfg


def _check_count(ck, sec, out):
    """The detector of tally.count_target, count_threshold_keV and
    count_max_keV into `out` (None after recording a problem)."""
    keys = ("count_target", "count_threshold_keV", "count_max_keV")
    if not any(k in sec for k in keys):
        return
    if "count_target" not in sec or "count_threshold_keV" not in sec:
        ck.problems.append(
            "tally.count_target, count_threshold_keV: give both (the detector whose rate "
            "the tally adds up), or neither"
        )
        out["count_target"] = None
        return
    # The nuclei are the ones the lab module's rates use.
    from .nuclei import get_target

    v = sec["count_target"]
    pairs = [(v, 1.0)] if isinstance(v, str) else list(v.items()) if isinstance(v, dict) else None
    target = []
    if not pairs:
        ck.bad(
            "tally.count_target",
            'a nucleus such as "Xe" or a table of mass fractions such as '
            "{Ca = 0.1392, W = 0.6385, O = 0.2223}",
            v,
        )
        target = None
    for sym, frac in pairs or ():
        try:
            nuc = get_target(sym)
        except (ValueError, TypeError) as e:
            ck.problems.append("tally.count_target: %s" % e)
            target = None
            continue
        f = ck.number("tally.count_target." + nuc.symbol, frac, lo=0, hi=1, lo_open=True)
        if f is None or target is None:
            target = None
            continue
        if any(s == nuc.symbol for s, _ in target):
            ck.problems.append("tally.count_target: %s given twice" % nuc.symbol)
            target = None
            continue
        target.append((nuc.symbol, f))
    if target:
        total = sum(f for _, f in target)
        if abs(total - 1.0) > 1e-3:
            ck.problems.append(
                "tally.count_target: expected mass fractions adding up to 1, got %.6g" % total
            )
            target = None
        else:
            target = tuple((sym, f / total) for sym, f in target)
    out["count_target"] = target
    thr = ck.number("tally.count_threshold_keV", sec["count_threshold_keV"], lo=0, lo_open=True)
    out["count_threshold_keV"] = thr
    if "count_max_keV" in sec:
        top = ck.number("tally.count_max_keV", sec["count_max_keV"], lo=0, lo_open=True)
        if top is not None and thr is not None and not top > thr:
            ck.problems.append(
                "tally.count_max_keV: expected an energy above tally.count_threshold_keV "
                "(%g keV), got %r" % (thr, sec["count_max_keV"])
            )
            top = None
        out["count_max_keV"] = top


def _check_run(ck, sec, above_ground=False):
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
                if above_ground:
                    # With the atmosphere a detector may sit at or above the
                    # ground: the layers check the range.
                    depths.append(
                        ck.number("run.depths_km[%d]" % i, d, hi=R_EARTH_KM, hi_open=True)
                    )
                    continue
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
    if "splitting" in sec:
        out["splitting"] = check_splitting(ck, "run.splitting", sec["splitting"])
        if out["splitting"] not in (None, "off") and out.get("events", "none") != "none":
            ck.problems.append(
                "run.events: raw events are not kept with run.splitting (the result file "
                "has no place for the copies' weights); use the tallies"
            )
            out["events"] = None
    if "max_failed_fraction" in sec:
        out["max_failed_fraction"] = ck.number(
            "run.max_failed_fraction", sec["max_failed_fraction"], lo=0, hi=1, hi_open=True
        )
    if "max_scatterings" in sec:
        out["max_scatterings"] = ck.integer(
            "run.max_scatterings", sec["max_scatterings"], lo=1, hi=MAX_SCATTERINGS + 1
        )
    if "transport" in sec:
        out["transport"] = ck.choice("run.transport", sec["transport"], TRANSPORTS)
    if any(v is None for v in out.values()) or not all(
        k in out for k in ("particles", "seed", "depths_km")
    ):
        return None
    return RunConfig(**out)


SPLITTING_MODES = ("off", "auto")
_SPLITTING_KEYS = {"surfaces_km": True, "factor": True, "max_copies": False, "max_family": False}


def check_splitting(ck, key, v):
    """A splitting setting ("off", "auto" or a table of surfaces_km, factor
    and optional caps) checked, problems named under `key`; None if bad.
    The limits are the engine's (velunith.ENSEMBLE_MAX_SPLIT_FACTOR, ...)."""
    import velunith

    if isinstance(v, str) and v in SPLITTING_MODES:
        return v
    if not isinstance(v, dict):
        ck.bad(key, '"off", "auto" or a table {surfaces_km = [...], factor = N}', v)
        return None
    n_problems = len(ck.problems)
    check_keys(ck, key, v, _SPLITTING_KEYS)
    out = {}
    if "surfaces_km" in v:
        sv = v["surfaces_km"]
        most = velunith.ENSEMBLE_MAX_SPLIT_SURFACES
        if not isinstance(sv, list) or len(sv) > most:
            ck.bad(key + ".surfaces_km", "a list of at most %d depths in km" % most, sv)
        else:
            surfaces = [
                ck.number(
                    "%s.surfaces_km[%d]" % (key, i),
                    d,
                    lo=0,
                    hi=R_EARTH_KM,
                    lo_open=True,
                    hi_open=True,
                    what="a depth in km inside the Earth, > 0 and < %g" % R_EARTH_KM,
                )
                for i, d in enumerate(sv)
            ]
            good = [d for d in surfaces if d is not None]
            if len(good) == len(surfaces) and any(b <= a for a, b in zip(good, good[1:])):
                ck.bad(key + ".surfaces_km", "strictly increasing depths", sv)
            out["surfaces_km"] = [float(d) for d in good]
    if "factor" in v:
        top = velunith.ENSEMBLE_MAX_SPLIT_FACTOR
        f = ck.number(key + ".factor", v["factor"], lo=2, hi=top, what="from 2 to %g" % top)
        if f is not None:
            out["factor"] = float(f)
            surfaces = out.get("surfaces_km", [])
            if f ** len(surfaces) > velunith.ENSEMBLE_MAX_IMPORTANCE:
                ck.problems.append(
                    "%s.factor: factor^len(surfaces_km) = %g, the deepest importance, "
                    "must be at most %g"
                    % (key, f ** len(surfaces), velunith.ENSEMBLE_MAX_IMPORTANCE)
                )
    cap = velunith.ENSEMBLE_MAX_FAMILY_CAP
    for k, low in (("max_copies", 2), ("max_family", 1)):
        if k in v:
            c = ck.integer(
                key + "." + k, v[k], lo=low, hi=cap + 1, what="from %d to %d" % (low, cap)
            )
            if c is not None:
                out[k] = c
    if len(ck.problems) > n_problems:
        return None
    return SplittingConfig(
        surfaces_km=tuple(out["surfaces_km"]),
        factor=out["factor"],
        max_copies=out.get("max_copies"),
        max_family=out.get("max_family"),
    )


def _check_particle(ck, sec):
    if sec is None:
        return None
    out = {}
    if "model" in sec:
        out["model"] = ck.choice("particle.model", sec["model"], PARTICLE_MODELS)
    if "mass_GeV" in sec:
        lo, hi = engine_mass_range_GeV()
        out["mass_GeV"] = ck.number(
            "particle.mass_GeV",
            sec["mass_GeV"],
            lo=lo,
            hi=hi,
            what="in GeV, from %g to %g (the engine's range)" % (lo, hi),
        )
    if "sigma_cm2" in sec:
        out["sigma_cm2"] = ck.number("particle.sigma_cm2", sec["sigma_cm2"], lo=0, lo_open=True)
    helm_only = ("recoil_min_GeV", "recoil_max_GeV", "table_points") + tuple(_INTERACTION_DEFAULTS)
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
        _check_interaction(ck, sec, out)
    if any(v is None for v in out.values()) or not all(
        k in out for k in ("model", "mass_GeV", "sigma_cm2")
    ):
        return None
    return ParticleConfig(**out)


def _check_interaction(ck, sec, out):
    """particle.form_factor, fn_over_fp and mediator into out (None for a
    bad value, after recording the problem)."""
    if "form_factor" in sec:
        out["form_factor"] = ck.choice("particle.form_factor", sec["form_factor"], FORM_FACTORS)
    if "fn_over_fp" in sec:
        out["fn_over_fp"] = ck.number("particle.fn_over_fp", sec["fn_over_fp"])
    if "mediator" in sec:
        v = sec["mediator"]
        expected = '"contact", "light" or {mass_MeV = m} with a finite m > 0'
        if isinstance(v, str) and v in MEDIATORS:
            out["mediator"] = v
        elif isinstance(v, dict) and set(v) == {"mass_MeV"}:
            out["mediator"] = ck.number(
                "particle.mediator.mass_MeV", v["mass_MeV"], lo=0, lo_open=True
            )
        else:
            ck.bad("particle.mediator", expected, v)
            out["mediator"] = None


def _check_earth(ck, sec, particle):
    if sec is None:
        return None
    out = {}
    if "model" in sec:
        out["model"] = ck.choice("earth.model", sec["model"], EARTH_MODELS)
    else:
        out["model"] = DEFAULT_EARTH_MODEL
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
    if "atmosphere" in sec:
        out["atmosphere"] = ck.boolean("earth.atmosphere", sec["atmosphere"])
    if "rock" in sec:
        v = sec["rock"]
        if isinstance(v, str) or isinstance(v, dict):
            out["rock"] = frozen_value(v)
        else:
            ck.bad("earth.rock", "a rock's name or {density_g_cm3, composition}", v)
            out["rock"] = None
    if "rock_depth_km" in sec:
        out["rock_depth_km"] = ck.number(
            "earth.rock_depth_km",
            sec["rock_depth_km"],
            lo=0,
            hi=R_EARTH_KM,
            lo_open=True,
            hi_open=True,
        )
        if "rock" not in sec:
            ck.problems.append("earth.rock_depth_km: only used with earth.rock")
    if "shields" in sec:
        v = sec["shields"]
        if not isinstance(v, list):
            ck.bad("earth.shields", "a list of {material, thickness_cm}", v)
            out["shields"] = None
        else:
            out["shields"] = frozen_value(v)
    if any(v is None for k, v in out.items() if k != "rock") or "model" not in out:
        return None
    if "rock" in sec and out["rock"] is None:
        return None
    return EarthConfig(**out)


def _check_layers(ck, run, earth):
    """The layers of the Earth against the recorded depths (materials,
    thicknesses, shields that overlap other depths or reach above the
    ground), before any work."""
    if run is None or earth is None or not earth.has_layers():
        return
    if earth.model == "homogeneous":
        ck.problems.append(
            'earth.model: expected "layered" or "layered-delta" with earth.atmosphere, '
            'rock or shields (the homogeneous Earth has no shells), got "homogeneous"'
        )
        return
    if any(d is None for d in run.depths_km):
        return
    from .layers import LayerError, build_layers

    try:
        build_layers(
            run.depths_km, earth.atmosphere, earth.rock, earth.rock_depth_km, earth.shields
        )
    except LayerError as e:
        ck.problems.extend("%s: %s" % p for p in e.problems)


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
                    or not all(is_number(x) and math.isfinite(x) for x in v_pec)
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
                    from .halo import earth_velocity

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
                or not all(is_number(x) and math.isfinite(x) for x in v)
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
