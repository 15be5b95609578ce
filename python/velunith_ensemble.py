"""The ensemble engine's Python side: the particle sources, the checks of
simulate_ensemble's arguments and its documentation. The proxy module
``velunith`` re-exports everything in ``__all__``; the work is done by the
extension's ``_simulate_ensemble``, which runs the particles on threads
without the interpreter lock.
"""

import math
import operator

import _velunith as _vl

_cvar = _vl.cvar

__all__ = [
    "ENSEMBLE_STATUS",
    "ENSEMBLE_SAMPLING",
    "ENSEMBLE_RECORD",
    "ENSEMBLE_MASS_RANGE_GEV",
    "CROSS_SECTION_TABLE_MAX_SEGMENTS",
    "ENSEMBLE_TRANSPORT",
    "ENSEMBLE_MODELS",
    "STRAIGHT_LINE_MIN_MASS_RATIO",
    "resolve_transport",
    "HaloSource",
    "DirectionSource",
    "IsotropicSource",
    "simulate_ensemble",
    "splitting_fields",
]

#: Meaning of the codes in the ``status`` array of simulate_ensemble.
ENSEMBLE_STATUS = tuple(_vl._ensemble_status_names())
#: The particle masses (GeV) simulate_ensemble accepts: (lowest, highest).
ENSEMBLE_MASS_RANGE_GEV = tuple(_vl._ensemble_mass_range_GeV())
#: The most segments of an Earth model's cross-section table (useCrossSectionTable).
CROSS_SECTION_TABLE_MAX_SEGMENTS = int(_vl._cross_section_table_max_segments())
#: The (particle model, Earth model) class names simulate_ensemble runs: the
#: models must be of exactly these classes.
ENSEMBLE_MODELS = tuple(_vl._ensemble_models())

#: The codes of the engine's enumerations ("source" kinds, "sampling",
#: "record" modes, "transport"), each a dict {name: code}, from the library.
_CODES = _vl._ensemble_codes()


def _in_code_order(family):
    codes = _CODES[family]
    return tuple(sorted(codes, key=codes.get))


#: Ways a source of simulate_ensemble draws its initial conditions, in the
#: order of their codes: ``"driver"`` with the initial-condition function
#: itself (particle i then replays with ensemble_random_number(seed, i)),
#: ``"fast"`` with faster samplers of the same distributions (other draws).
ENSEMBLE_SAMPLING = _in_code_order("sampling")


def _sampling_code(sampling):
    if not isinstance(sampling, str):
        raise TypeError(
            "sampling must be one of %s, not %r"
            % (", ".join(repr(m) for m in ENSEMBLE_SAMPLING), type(sampling).__name__)
        )
    if sampling not in ENSEMBLE_SAMPLING:
        raise ValueError(
            "unknown sampling %r (use %s)"
            % (sampling, ", ".join(repr(m) for m in ENSEMBLE_SAMPLING))
        )
    return _CODES["sampling"][sampling]


def _source_fields(source, **fields):
    """The fields of a source for _simulate_ensemble: those of its kind
    (`fields`), the rest at their defaults."""
    out = dict(
        kind=source.kind,
        v_earth=(0.0, 0.0, 0.0),
        vmin=0.0,
        vmax=-1.0,
        vesc=_cvar.vesc,
        v0=_cvar.v0,
        T=0.0,
        b=0.0,
        l=0.0,
        R=source.R,
        radius=source.radius,
        sampling=_sampling_code(source.sampling),
    )
    out.update(fields)
    return out


class HaloSource(object):
    """Halo dark matter for simulate_ensemble, drawn as by init_halo.

    :param v_earth: velocity of the Earth (units of c), 3 numbers
    :param vmin: Earth-frame speed lower bound (c)
    :param vmax: Earth-frame speed upper bound (c); <= 0 means none
    :param vesc: halo escape speed (c)
    :param v0: halo most probable speed (c)
    :param R: initial disk distance (natural units)
    :param radius: initial disk radius (natural units)
    :param sampling: ``"driver"`` (draws of init_halo itself) or ``"fast"``
        (the same distribution from a 3-D Gaussian with rejection, without
        the driver's draws); see ENSEMBLE_SAMPLING
    """

    kind = _CODES["source"]["halo"]

    def __init__(
        self,
        v_earth,
        vmin=0.0,
        vmax=-1.0,
        vesc=_cvar.vesc,
        v0=_cvar.v0,
        R=1.1 * _cvar.rEarth,
        radius=_cvar.rEarth,
        sampling="driver",
    ):
        import numpy

        try:
            v = numpy.array(v_earth, dtype=float)
        except (TypeError, ValueError):
            raise TypeError("HaloSource: v_earth must be 3 numbers, got %r" % (v_earth,)) from None
        if v.shape != (3,):
            raise ValueError("HaloSource: v_earth must be 3 numbers, got shape %s" % (v.shape,))
        self.v_earth = v
        self.vmin, self.vmax, self.vesc, self.v0 = float(vmin), float(vmax), float(vesc), float(v0)
        self.R, self.radius = float(R), float(radius)
        _sampling_code(sampling)
        self.sampling = sampling

    def _fields(self):
        return _source_fields(
            self, v_earth=self.v_earth, vmin=self.vmin, vmax=self.vmax, vesc=self.vesc, v0=self.v0
        )


class DirectionSource(object):
    """Fixed kinetic energy from one galactic direction for simulate_ensemble,
    drawn as by init_Tbl.

    :param T: kinetic energy (GeV), > 0
    :param b: galactic latitude (radians)
    :param l: galactic longitude (radians)
    :param R: initial disk distance (natural units)
    :param radius: initial disk radius (natural units)
    :param sampling: ``"driver"`` (draws of init_Tbl itself) or ``"fast"``
        (the same distribution of starting points, other draws); see
        ENSEMBLE_SAMPLING
    """

    kind = _CODES["source"]["direction"]

    def __init__(self, T, b, l, R=1.1 * _cvar.rEarth, radius=_cvar.rEarth, sampling="driver"):
        self.T, self.b, self.l = float(T), float(b), float(l)
        self.R, self.radius = float(R), float(radius)
        _sampling_code(sampling)
        self.sampling = sampling

    def _fields(self):
        return _source_fields(self, T=self.T, b=self.b, l=self.l)


class IsotropicSource(object):
    """Fixed kinetic energy with isotropic directions for simulate_ensemble,
    drawn as by init_T_isotropic.

    :param T: kinetic energy (GeV), > 0
    :param R: initial disk distance (natural units)
    :param radius: initial disk radius (natural units)
    :param sampling: ``"driver"`` (draws of init_T_isotropic itself) or
        ``"fast"`` (the same distribution, other draws); see ENSEMBLE_SAMPLING
    """

    kind = _CODES["source"]["isotropic"]

    def __init__(self, T, R=1.1 * _cvar.rEarth, radius=_cvar.rEarth, sampling="driver"):
        self.T = float(T)
        self.R, self.radius = float(R), float(radius)
        _sampling_code(sampling)
        self.sampling = sampling

    def _fields(self):
        return _source_fields(self, T=self.T)


def _max_scatterings(k):
    if isinstance(k, bool) or not isinstance(k, int):
        try:
            k = operator.index(k)
        except TypeError:
            raise TypeError(
                "simulate_ensemble: max_scatterings must be an integer, not %s" % type(k).__name__
            ) from None
    if not 0 <= k < 2**64:
        raise ValueError("simulate_ensemble: max_scatterings must be in [0, 2**64), got %d" % k)
    return k


#: Recording modes of simulate_ensemble, in the order of their codes.
ENSEMBLE_RECORD = _in_code_order("record")

#: Transports of simulate_ensemble, in the order of their codes; ``"auto"``
#: (not a code) chooses one by resolve_transport.
ENSEMBLE_TRANSPORT = _in_code_order("transport")

#: ``transport="auto"`` takes the straight line from this ratio of the dark
#: matter's mass to the heaviest nucleus of the Earth model on: one
#: scattering then turns the particle by at most asin(1 / ratio) (0.57
#: degrees at 100) and takes at most 4 / ratio of its energy. Set where the
#: straight line reproduced the Monte Carlo's speed distributions per ring
#: (docs/engine.md).
STRAIGHT_LINE_MIN_MASS_RATIO = 100.0


def resolve_transport(transport, mass, earth):
    """The transport ``"monte-carlo"`` or ``"straight-line"`` that ``transport``
    names for dark matter of ``mass`` (GeV) in ``earth``: itself, or for
    ``"auto"`` the straight line when mass / (the heaviest nucleus of
    earth.getTargets()) >= STRAIGHT_LINE_MIN_MASS_RATIO. Raises ValueError for
    another value (naming it) or a straight line with a record other than
    depths."""
    if transport == "auto":
        heaviest = max(t.m for t in earth.getTargets())
        return "straight-line" if mass / heaviest >= STRAIGHT_LINE_MIN_MASS_RATIO else "monte-carlo"
    if not isinstance(transport, str) or transport not in ENSEMBLE_TRANSPORT:
        raise ValueError(
            "simulate_ensemble: unknown transport %r (use %s or 'auto')"
            % (transport, ", ".join(repr(m) for m in ENSEMBLE_TRANSPORT))
        )
    return transport


def simulate_ensemble(
    p,
    earth,
    source,
    n,
    seed,
    Tcut=0.0,
    depths=(),
    first=0,
    threads=0,
    record="depths",
    r0=None,
    R=None,
    tally=None,
    events=True,
    splitting="off",
    max_scatterings=0,
    transport="monte-carlo",
):
    """Run the particles with indices first .. first + n - 1 through the Earth.

    Each particle gets its own random stream derived from (seed, index), an
    initial condition from ``source`` (HaloSource, DirectionSource or
    IsotropicSource), inject, and the loop of the drivers with Tcut (GeV),
    recording as ``record`` says:

    - ``"depths"`` (default): the crossings of the given depths (natural
      units, in (0, rEarth)), as simulate_cross_depth records them;
    - ``"sphere"``: the crossings of the sphere of centre ``r0`` (natural
      units, 3 numbers) and radius ``R`` (natural units, > 0), as
      simulate_cross_sphere records them; a particle whose position becomes
      NaN after a scattering is a library error;
    - ``"track"``: the full track, as simulate_track records it: the state
      before every flight and the final state.

    ``depths`` is for the ``"depths"`` mode only, ``r0`` and ``R`` for the
    ``"sphere"`` mode only. The models ``p`` and ``earth`` (of a pair of
    classes in ENSEMBLE_MODELS, exactly: a subclass is not its base) are used as prepared
    (tables, cache) and are not changed; do not change them from another
    thread during the call. ``threads`` = 0 uses all hardware threads (at most 256 are used).
    Results are bit-identical for any number of threads and any split of the
    index range. With a source's default ``sampling="driver"``, particle i's
    history is that of the initial-condition function, inject and the
    matching driver run with ensemble_random_number(seed, i); with
    ``sampling="fast"`` the initial conditions have the same distribution
    but other draws (faster when particles scatter little). The interpreter lock is released during the run; Ctrl-C
    stops it and raises KeyboardInterrupt.

    Returns a dict of NumPy arrays. Events, ordered by particle, then depth,
    then time: ``particle`` (index), ``depth``, ``t`` (s), ``T`` (GeV),
    ``r`` (km, shape (k, 3)), ``p3`` (GeV, shape (k, 3)). ``depth`` is the
    index into depths in the ``"depths"`` mode and 0 for every event in the
    ``"sphere"`` and ``"track"`` modes (the last event of a particle's track
    is its final state). Per particle: ``n_scatter``, ``v_initial``
    (Earth-frame velocity after the initial condition, km/s, shape (n, 3);
    NaN where it was not drawn) and ``status`` (codes of ENSEMBLE_STATUS:
    1 left the Earth, 2 fell below Tcut, 3 injection failed, 4 library
    error, 5 stopped after ``max_scatterings`` scatterings, 6 its line
    missed the Earth: not a failure, it stands for flux that passes by).
    Failures (statuses 3 to 5): ``error_particle`` (indices) and ``error_message``
    (list of texts). ``max_scatterings`` > 0 bounds every particle's
    scatterings (0: no bound); a stopped particle's events and tally are
    dropped, as a failed one's.

    ``tally`` (``"depths"`` mode only), a dict of bin edges, adds the run's
    tallies of the crossings to the result as ``result["tally"]`` (see
    tally_edges and velunith_campaign.tally): ``speed_edges`` (km/s),
    ``energy_edges`` (GeV), ``cos_edges`` (cosine between the velocity and
    the outward normal), ``ring_edges`` (radians, from 0 to pi; default one
    ring), ``axis`` (3 numbers, the direction the ring angle is measured
    from; default z) and ``scatter_edges`` (integers from 0; default [0]).
    Each list strictly increasing. An optional ``response``, a list of
    dicts {scale, kinematic, energies, cumulative} (one per nucleus: the
    rate per unit density at speed v is scale / v times cumulative
    interpolated at min(kinematic v^2, energies[-1]), v in km/s, energies in
    keV), adds per depth and ring the exact sums ``response_w`` of w R(v)
    over the crossings and ``response_w2`` of each particle's sum squared. With a tally, ``events=False`` keeps no
    events (the event arrays are then empty); tallies of any split of a run
    add up exactly to the tally of the whole run.

    ``splitting`` (``"depths"`` mode only): ``"off"`` (default, the analog
    run), ``"auto"`` or a dict ``{"surfaces_km": [...], "factor": N}``
    (optionally ``max_copies``, ``max_family``): importance splitting with
    spheres at those depths (km below the surface, strictly increasing, in
    (0, 6371)), each of importance ``factor`` (2 to 100) times the one above;
    ``"auto"`` places them from the particle's mean free path and the
    deepest depth (see docs/engine.md). A particle going deeper splits into
    copies sharing its weight, one coming back up plays Russian roulette;
    each copy has its own stream derived from (seed, index, its place in the
    family), and a particle's family is one history of the tallies (its
    errors include the copies' correlation). The result then has
    ``weight`` (each event's weight), ``family_size`` (members per
    particle) and ``splitting`` (``surfaces_km`` and ``factor`` used,
    ``families_capped``: families a cap held back, ``copies``,
    ``roulette_kills``).

    ``transport``: ``"monte-carlo"`` (default), ``"straight-line"`` (the
    particles keep their initial direction and lose energy to the
    scatterings along it; for masses far above the nuclei's, ``"depths"``
    mode only, HomoEarth or PREMEarth) or ``"auto"`` (resolve_transport).
    resolve_transport(transport, p.m, earth) names the one used. Splitting
    acts at scatterings: with the straight line ``"auto"`` splitting is off
    and a given one is refused.

    Raises TypeError for an unknown source or a ``record`` that is not a
    string, ValueError for bad input (non-positive n or energies, depths
    outside (0, rEarth), an unknown ``record``, ``r0`` or ``R`` missing in
    the ``"sphere"`` mode, depths, ``r0`` or ``R`` given in another mode, a
    sphere radius that is not finite and > 0, model tables that do not cover
    the source's energies, ...) before any work, and RuntimeError if the run
    itself fails.
    """
    import numpy

    if not isinstance(source, (HaloSource, DirectionSource, IsotropicSource)):
        raise TypeError(
            "simulate_ensemble: unknown source kind %r (use HaloSource, "
            "DirectionSource or IsotropicSource)" % (type(source).__name__,)
        )
    if not isinstance(record, str):
        raise TypeError(
            "simulate_ensemble: record must be one of %s, not %r"
            % (", ".join(repr(m) for m in ENSEMBLE_RECORD), type(record).__name__)
        )
    if record not in ENSEMBLE_RECORD:
        raise ValueError(
            "simulate_ensemble: unknown record %r (use %s)"
            % (record, ", ".join(repr(m) for m in ENSEMBLE_RECORD))
        )
    n, seed, first, threads = (operator.index(x) for x in (n, seed, first, threads))
    if n <= 0:
        raise ValueError("simulate_ensemble: n must be > 0")
    if first < 0 or first + n > 2**64:
        raise ValueError(
            "simulate_ensemble: the indices first .. first + n - 1 must lie in [0, 2**64)"
        )
    if not 0 <= seed < 2**64:
        raise ValueError("simulate_ensemble: seed must lie in [0, 2**64)")
    if not 0 <= threads < 2**32:
        raise ValueError("simulate_ensemble: threads must be >= 0")
    depths = [float(d) for d in depths]
    if record != "depths" and depths:
        raise ValueError("simulate_ensemble: depths are recorded only with record='depths'")
    if record == "sphere":
        if r0 is None or R is None:
            raise ValueError("simulate_ensemble: record='sphere' needs the sphere's r0 and R")
        centre = numpy.array(r0, dtype=float)
        if centre.shape != (3,):
            raise ValueError("simulate_ensemble: r0 must hold 3 numbers")
        R = float(R)
    else:
        if r0 is not None or R is not None:
            raise ValueError("simulate_ensemble: r0 and R are used only with record='sphere'")
        centre, R = numpy.zeros(3), 0.0
    spec = None
    if tally is not None:
        if record != "depths":
            raise ValueError("simulate_ensemble: tallies are kept only with record='depths'")
        spec = _tally_fields(tally)
    elif not events:
        raise ValueError("simulate_ensemble: events=False needs a tally")
    mass = getattr(p, "m", None)
    if transport == "auto" and not isinstance(mass, float):
        raise TypeError("simulate_ensemble: transport='auto' needs a particle model")
    used = resolve_transport(transport, mass, earth)
    if used == "straight-line" and record != "depths":
        raise ValueError("simulate_ensemble: transport='straight-line' needs record='depths'")
    if used == "straight-line" and splitting == "auto":
        splitting = "off"  # no scatterings along the line to split at
    rec = dict(
        transport=_CODES["transport"][used],
        mode=_CODES["record"][record],
        depths=depths,
        r0=[float(x) for x in centre],
        R=R,
        tally=spec,
        events=bool(events),
        splitting=splitting_fields(splitting, record),
        max_scatterings=_max_scatterings(max_scatterings),
    )
    return _vl._simulate_ensemble(
        p, earth, source._fields(), rec, n, seed, float(Tcut), first, threads
    )


def splitting_fields(splitting, record="depths"):
    """The engine's fields of a splitting setting: None for ``"off"``.

    ``splitting`` is ``"off"``, ``"auto"`` or a dict with ``surfaces_km``
    (depths in km) and ``factor``, optionally ``max_copies`` and
    ``max_family`` (see simulate_ensemble). Raises TypeError for another
    type and ValueError for unknown keys or values the engine refuses
    (checked here before any work, each named by its key).
    """
    if isinstance(splitting, str):
        if splitting == "off":
            return None
        if splitting != "auto":
            raise ValueError(
                "simulate_ensemble: splitting must be 'off', 'auto' or a dict, not %r"
                % (splitting,)
            )
        fields = dict(surfaces=[], factor=2.0, automatic=True)
        options = {}
    elif isinstance(splitting, dict):
        known = ("surfaces_km", "factor", "max_copies", "max_family")
        unknown = [k for k in splitting if k not in known]
        if unknown:
            raise ValueError(
                "simulate_ensemble: unknown splitting key(s) %s (use %s)"
                % (", ".join(map(repr, unknown)), ", ".join(known))
            )
        for k in ("surfaces_km", "factor"):
            if k not in splitting:
                raise ValueError("simulate_ensemble: splitting needs %s" % k)
        surfaces = [float(x) for x in splitting["surfaces_km"]]
        if not all(0 < d < 6371.0 for d in surfaces):
            raise ValueError(
                "simulate_ensemble: splitting.surfaces_km must lie inside the Earth, in (0, 6371)"
            )
        if any(b <= a for a, b in zip(surfaces, surfaces[1:])):
            raise ValueError("simulate_ensemble: splitting.surfaces_km must be strictly increasing")
        factor = float(splitting["factor"])
        if not 2 <= factor <= _vl.ENSEMBLE_MAX_SPLIT_FACTOR:
            raise ValueError(
                "simulate_ensemble: splitting.factor must lie in [2, %g], got %r"
                % (_vl.ENSEMBLE_MAX_SPLIT_FACTOR, splitting["factor"])
            )
        fields = dict(surfaces=[d * _cvar.km for d in surfaces], factor=factor, automatic=False)
        options = splitting
    else:
        raise TypeError(
            "simulate_ensemble: splitting must be 'off', 'auto' or a dict, not %r"
            % (type(splitting).__name__,)
        )
    if record != "depths":
        raise ValueError("simulate_ensemble: splitting needs record='depths'")
    caps = {
        "max_copies": (_vl.ENSEMBLE_SPLIT_MAX_COPIES, 2),
        "max_family": (_vl.ENSEMBLE_SPLIT_MAX_FAMILY, 1),
    }
    for k, (default, low) in caps.items():
        v = options.get(k, default)
        if (
            isinstance(v, bool)
            or not isinstance(v, int)
            or not low <= v <= _vl.ENSEMBLE_MAX_FAMILY_CAP
        ):
            raise ValueError(
                "simulate_ensemble: splitting.%s must be an integer in [%d, %d], got %r"
                % (k, low, _vl.ENSEMBLE_MAX_FAMILY_CAP, v)
            )
        fields[k] = int(v)
    return fields


def _tally_fields(tally):
    import numpy

    if not isinstance(tally, dict):
        raise TypeError(
            "simulate_ensemble: tally must be a dict of bin edges, not %r" % (type(tally).__name__,)
        )
    known = (
        "speed_edges",
        "energy_edges",
        "cos_edges",
        "ring_edges",
        "axis",
        "scatter_edges",
        "response",
    )
    unknown = [k for k in tally if k not in known]
    if unknown:
        raise ValueError(
            "simulate_ensemble: unknown tally key(s) %s (use %s)"
            % (", ".join(map(repr, unknown)), ", ".join(known))
        )
    for k in ("speed_edges", "energy_edges", "cos_edges"):
        if k not in tally:
            raise ValueError("simulate_ensemble: the tally needs %s" % k)
    out = {
        k: [float(x) for x in numpy.asarray(tally[k], dtype=float).ravel()]
        for k in ("speed_edges", "energy_edges", "cos_edges")
    }
    out["ring_edges"] = [
        float(x)
        for x in numpy.asarray(tally.get("ring_edges", (0.0, math.pi)), dtype=float).ravel()
    ]
    out["axis"] = [
        float(x) for x in numpy.asarray(tally.get("axis", (0.0, 0.0, 1.0)), dtype=float).ravel()
    ]
    out["scatter_edges"] = [operator.index(x) for x in tally.get("scatter_edges", (0,))]
    if any(x < 0 for x in out["scatter_edges"]):
        raise ValueError("simulate_ensemble: scatter_edges must be integers >= 0")
    if tally.get("response") is not None:
        out["response"] = _response_fields(tally["response"])
    return out


def _response_fields(response):
    import numpy

    keys = ("scale", "kinematic", "energies", "cumulative")
    if not isinstance(response, (list, tuple)) or not all(
        isinstance(n, dict) and sorted(n) == sorted(keys) for n in response
    ):
        raise ValueError(
            "simulate_ensemble: tally response must be a list of dicts with the keys %s"
            % ", ".join(keys)
        )
    return [
        {
            "scale": float(n["scale"]),
            "kinematic": float(n["kinematic"]),
            "energies": numpy.asarray(n["energies"], dtype=float).ravel().tolist(),
            "cumulative": numpy.asarray(n["cumulative"], dtype=float).ravel().tolist(),
        }
        for n in response
    ]
