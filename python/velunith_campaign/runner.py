"""Builds the models of a campaign and runs its particles in chunks, on local
threads or on a Dask cluster.

The ensemble engine gives particle i a history that depends only on
(seed, i), and its tallies are exact sums, so the index range can be cut
into chunks run anywhere: their tallies add up, and their events (when kept)
concatenate in index order, to bit-identical results whatever the chunk
size, thread count or backend.

Memory: a chunk's tally is a fixed size, and its per-particle arrays and
events (when kept) are dropped or written out once the chunk is done, so a
campaign's memory does not grow with its number of particles.
"""

import contextlib
import math
import os
import threading
import time
from collections import OrderedDict
from typing import Dict, Optional

import numpy as np

from .config import Config, load_config, source_max_energy_GeV, splitting_setting
from .executor import Progress, Stop, run_jobs
from .journal import digest
from .lab import engine_response
from .layers import layer_model
from .result import EVENT_KEYS, MAX_ERRORS, PARTICLE_KEYS, CampaignResult
from .tally import Tallies, engine_spec
from .transport import transport_used as transport_used


def versions() -> Dict[str, str]:
    """Versions of this package and of the velunith module in use."""
    from .version import __version__

    out = {"velunith_campaign": __version__, "numpy": np.__version__}
    try:
        from importlib.metadata import PackageNotFoundError, version

        try:
            out["velunith"] = version("velunith")
        except PackageNotFoundError:
            out["velunith"] = __version__ + " (not installed; from the source tree)"
    except ImportError:  # pragma: no cover
        out["velunith"] = __version__
    return out


def _vl():
    import velunith

    return velunith


def build_source(cfg: Config):
    """The ensemble source of the configuration (natural units)."""
    vl = _vl()
    c = vl.cvar
    s = cfg.source
    R = s.distance_rEarth * c.rEarth
    radius = s.disk_radius_rEarth * c.rEarth
    if s.kind == "halo":
        kms = c.km / c.sec
        vmax = -1.0 if s.vmax_km_s is None else s.vmax_km_s * kms
        return vl.HaloSource(
            np.array(s.v_earth_km_s) * kms,
            vmin=s.vmin_km_s * kms,
            vmax=vmax,
            vesc=s.vesc_km_s * kms,
            v0=s.v0_km_s * kms,
            R=R,
            radius=radius,
            sampling=s.sampling,
        )
    if s.kind == "direction":
        return vl.DirectionSource(
            s.T_GeV,
            math.radians(s.b_deg),
            math.radians(s.l_deg),
            R=R,
            radius=radius,
            sampling=s.sampling,
        )
    return vl.IsotropicSource(s.T_GeV, R=R, radius=radius, sampling=s.sampling)


def recoil_range(cfg: Config, target_masses) -> tuple:
    """Recoil-energy range (GeV) of the Helm tables: the configured one, or
    by default up to 1.5 times the largest elastic recoil of any target at
    the source's largest kinetic energy, from 1e-6 of that (at most 1e-12)."""
    pc = cfg.particle
    T = source_max_energy_GeV(pc, cfg.source)
    m = pc.mass_GeV
    p2 = T * (T + 2 * m)
    E = T + m
    top = max(2 * mN * p2 / (m * m + mN * mN + 2 * mN * E) for mN in target_masses)
    hi = pc.recoil_max_GeV if pc.recoil_max_GeV is not None else 1.5 * top
    lo = pc.recoil_min_GeV if pc.recoil_min_GeV is not None else min(1e-12, 1e-6 * hi)
    return lo, hi


def build_particle(cfg: Config):
    """The particle model of a configuration with particle.model = "helm",
    without tables: SIHelmDM for the library's Helm model, SIModelDM for
    another form factor, fn/fp or mediator."""
    vl = _vl()
    pc = cfg.particle
    sigma = pc.sigma_cm2 * vl.cvar.cm**2
    if pc.interaction_is_default:
        return vl.SIHelmDM(sigma, pc.mass_GeV)
    from .interaction import interaction_model

    return interaction_model(sigma, pc.mass_GeV, pc)


def build_models(cfg: Config):
    """The particle and Earth models of the configuration, prepared for the
    ensemble (Helm tables built for every target and the Earth model's
    cross-section table for them, cache set for constant cross-sections)."""
    vl = _vl()
    c = vl.cvar
    pc, ec = cfg.particle, cfg.earth
    layers = layer_model(cfg)
    if layers is not None:
        # The layered Earth with the added shells (delta-tracking flights).
        earth = layers.build_earth(ec.energy_dependent)
    elif ec.model == "layered":
        earth = vl.PREMEarth(t_energy_dependent=ec.energy_dependent)
    elif ec.model == "layered-delta":
        earth = vl.PREMEarthDelta(t_energy_dependent=ec.energy_dependent)
    else:
        earth = vl.HomoEarth()
    sigma = pc.sigma_cm2 * c.cm**2
    if pc.model == "helm":
        p = build_particle(cfg)
        targets = list(earth.getTargets())
        lo, hi = recoil_range(cfg, [t.m for t in targets])
        for t in targets:
            p.initCrossSectionCDF(lo, hi, t, pc.table_points)
    else:
        p = vl.SIDM(sigma, pc.mass_GeV)
    if pc.model == "helm":
        # The engine's path for energy-dependent cross-sections: one table of
        # each region's macroscopic cross-section against T, shared by the
        # engine's copies of the Earth model.
        earth.useCrossSectionTable(p)
    elif not ec.energy_dependent:
        earth.setCache(p)
    return p, earth


def events_limit(cfg: Config) -> int:
    """The number of first particles whose raw events are kept (run.events:
    "none" 0, "all" every particle)."""
    ev = cfg.run.events
    if ev == "none":
        return 0
    if ev == "all":
        return cfg.run.particles
    return min(int(ev), cfg.run.particles)


class ModelCache:
    """The models of the chunks run without given models (Dask tasks): built
    once per configuration (keyed by the SHA-256 digest of its JSON) and
    kept for the later chunks of that configuration in the same process (a
    Dask worker), for the `size` configurations used last. A set of models
    serves one chunk at a time (the engine's copies per thread are made
    from it), so a worker running k chunks at once builds at most k sets.
    `build(cfg)` builds them (None: build_models); `builds` counts the sets
    built."""

    def __init__(self, build=None, size: int = 4):
        self.build, self.size = build, size
        self.builds = 0
        self._lock = threading.Lock()
        self._free: "OrderedDict[str, list]" = OrderedDict()

    @contextlib.contextmanager
    def use(self, cfg: Config):
        """A set of models of `cfg` for the block; it is kept for a later
        block when this one ends without an error."""
        key = digest(cfg.to_json())
        with self._lock:
            free = self._free.get(key)
            models = free.pop() if free else None
        if models is None:
            models = (self.build or build_models)(cfg)
            with self._lock:
                self.builds += 1
        yield models
        with self._lock:
            self._free.setdefault(key, []).append(models)
            self._free.move_to_end(key)
            while len(self._free) > self.size:
                self._free.popitem(last=False)


#: The models of this process's chunks run without given models.
WORKER_MODELS = ModelCache()


def run_chunk(config, first: int, n: int, threads: int = 0, models=None) -> dict:
    """Particles first .. first + n - 1 of the campaign `config` (a Config or
    its dict). Returns ``tally`` (a Tallies), the first MAX_ERRORS failures
    (``error_particle``, ``error_message``) and their number ``n_errors``,
    and, for the particles below events_limit, ``events`` and ``particles``
    (dicts of arrays; None when none of the chunk's particles are kept).
    `models` = (p, earth) reuses built models; without them the models come
    from WORKER_MODELS (built once per configuration and process). Raises
    ValueError for input the engine refuses, RuntimeError if it fails.
    """
    cfg = load_config(config)
    if models is None:
        with WORKER_MODELS.use(cfg) as built:
            return _simulate_chunk(cfg, first, n, threads, built)
    return _simulate_chunk(cfg, first, n, threads, models)


def _simulate_chunk(cfg: Config, first: int, n: int, threads: int, models) -> dict:
    vl = _vl()
    p, earth = models
    source = build_source(cfg)
    c = vl.cvar
    layers = layer_model(cfg)
    scale = 1.0 if layers is None else layers.scale
    if layers is None:
        depths = [d * c.km for d in cfg.run.depths_km]
    else:
        depths = [layers.engine_depth_km(d) * c.km for d in cfg.run.depths_km]
    limit = events_limit(cfg)
    keep = first < limit
    try:
        res = vl.simulate_ensemble(
            p,
            earth,
            source,
            n,
            cfg.run.seed,
            Tcut=cfg.run.Tcut_GeV,
            depths=depths,
            first=first,
            threads=threads,
            tally=engine_spec(cfg, response=engine_response(cfg)),
            events=keep,
            max_scatterings=cfg.run.max_scatterings,
            splitting=splitting_setting(cfg.run),
            transport=cfg.run.transport,
        )
    except OverflowError as e:
        # The tallies' sums overflow only through crossings of particles
        # slowed almost to rest, whose weights grow as 1 / speed.
        raise OverflowError(
            "%s: particles slowed almost to rest carry crossing weights of 1 / speed "
            "without bound; raise run.Tcut_GeV (now %g GeV) to stop following them"
            % (e, cfg.run.Tcut_GeV)
        ) from None
    out = {
        "tally": Tallies.from_engine(res["tally"], n, res.get("splitting")),
        "error_particle": res["error_particle"][:MAX_ERRORS],
        "error_message": list(res["error_message"][:MAX_ERRORS]),
        "n_errors": int(len(res["error_particle"])),
        "events": None,
        "particles": None,
    }
    if keep:
        k = min(limit, first + n) - first  # the chunk's particles that are kept
        sel = res["particle"] < first + k
        out["events"] = {key: res[key][sel] for key in EVENT_KEYS}
        if scale != 1.0:
            # Positions and times of the shrunk model to physical ones.
            for key in ("r", "t"):
                out["events"][key] = out["events"][key] / scale
        out["particles"] = {
            "n_scatter": res["n_scatter"][:k],
            "status": res["status"][:k],
            "v_initial_km_s": np.linalg.norm(res["v_initial"][:k], axis=1),
        }
    return out


def chunk_ranges(n: int, chunk: int):
    """(first, count) of consecutive chunks of at most `chunk` covering 0 .. n - 1."""
    return [(a, min(chunk, n - a)) for a in range(0, n, chunk)]


def auto_chunk_size(n: int) -> int:
    """About 100 chunks, each of 1000 to 200000 particles."""
    return int(min(max(math.ceil(n / 100), 1000), 200000))


def run_campaign(
    config,
    threads: Optional[int] = None,
    client=None,
    scheduler=None,
    progress=True,
    stream=None,
    out=None,
    resume=False,
    restart=False,
    accept=None,
    progress_every_s: float = 60.0,
) -> CampaignResult:
    """Runs the campaign `config` (a Config, a dict or a TOML path).

    Locally (default) the run uses `threads` threads of the ensemble engine
    (None: run.threads of the configuration, 0 = all hardware threads): its
    chunks side by side, one thread each, when there is at least one chunk
    per thread, else one after the other on all of them (the same result). With `client` (a dask.distributed.Client) or
    `scheduler` (its address) the chunks are Dask tasks, each run on
    `threads` threads (None: 1) of its worker. `progress` draws a progress
    bar on `stream` (standard error by default; when it is not a terminal a
    line at least every `progress_every_s` seconds). Results are
    bit-identical across backends, thread counts and chunk sizes.

    With `out` (a path) every complete chunk is committed to the run's
    journal beside `out` (velunith_campaign.journal), and the result file is
    written once at the end (velunith_campaign.io.write_campaign), after
    `accept(result)` (when given) has not raised; the journal is then
    removed. The result's ``events`` is then None (they are in the file).
    An existing journal or result at `out` is refused unless `resume`
    (continue the interrupted run; its configuration must be `config`) or
    `restart` (discard the journal; the earlier result is replaced only by
    the new one). Without `out`, kept events stay in memory.

    Ctrl-C stops the run after the chunk under way is committed
    (KeyboardInterrupt; a second Ctrl-C stops at once, the journal then
    holds the chunks committed before). A Ctrl-C while the result file is
    written lets it finish, then raises executor.InterruptedAfterResult (a
    KeyboardInterrupt): the file is complete. Raises ConfigError before any work
    for a bad configuration, ValueError for a journal or output that cannot
    be used, OSError (naming the file and errno) when the journal or result
    cannot be written, ValueError or RuntimeError from the engine, and
    OSError when the progress stream fails (the run stops as on Ctrl-C).
    """
    from . import journal as jmod
    from .store import check_output

    cfg = load_config(config)
    n = cfg.run.particles
    chunk = cfg.run.chunk_size or auto_chunk_size(n)
    ranges = chunk_ranges(n, chunk)
    start = time.monotonic()
    journal = None
    if out is not None:
        out = os.fspath(out)
        check_output(out)
        os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
        journal = jmod.start(
            out,
            "campaign",
            cfg.to_json(),
            versions()["velunith"],
            resume=resume,
            restart=restart,
            extra={"chunk_size": str(chunk)},
        )
    stop = Stop()
    result_file = None
    try:
        state = _State(cfg, journal, ranges, chunk)
        if journal is not None:
            from .io import CampaignFile

            result_file = CampaignFile(out, cfg, chunk)
        job = _CampaignJob(cfg, ranges, state)
        own_client = None
        with stop.sigint():
            bar = Progress(
                n,
                stream=stream,
                enabled=bool(progress),
                done=sum(k for _, k in ranges[: state.chunks_done]),
                every_s=progress_every_s,
                stop=stop,
            )
            try:
                if client is None and scheduler is not None:
                    from dask.distributed import Client

                    client = own_client = Client(scheduler)
                if client is None:
                    t = cfg.run.threads if threads is None else threads
                else:
                    t = 1 if threads is None else threads
                if journal is not None:
                    # Chunks on several threads or workers may come faster
                    # than their states are written: the newest state of a
                    # point then replaces one not yet written.
                    journal.supersede_states = client is not None or t != 1
                backend = run_jobs(
                    [job], run_chunk, build_models, t, client=client, bar=bar, stop=stop
                )
            finally:
                bar.close()
                if own_client is not None:
                    own_client.close()
            stop.check()  # a stream that failed in the last chunk's line
            if journal is not None:
                journal.flush()  # every chunk in the journal (or its write error)
            result = state.result(versions(), time.monotonic() - start, backend)
            if accept is not None:
                accept(result)
            if journal is not None:
                stop.finishing = True  # the result is written whatever Ctrl-C says now
                file, result_file = result_file, None
                file.finish(result, state.event_chunks(), state.chunks_done)
                journal.remove()
                journal = None
        return result
    finally:
        if result_file is not None:
            result_file.discard()
        if journal is not None:
            journal.end()


class _CampaignJob:
    """The campaign as the executor's one job."""

    def __init__(self, cfg, ranges, state):
        self.cfg, self.ranges, self.state = cfg, ranges, state
        self.next_chunk = state.chunks_done

    def take(self, ch) -> bool:
        self.state.take(ch)
        return False


class _State:
    """What a campaign has gathered so far: the tally of its complete chunks,
    the first failures and, without a journal, the kept events. With a
    journal every chunk taken is committed to it, and a resumed run starts
    from its verified contents."""

    def __init__(self, cfg: Config, journal, ranges, chunk_size):
        self.cfg = cfg
        self.journal = journal
        self.tally, self.n_errors, self.chunks_done = Tallies.empty(cfg), 0, 0
        self.errors_p, self.errors_m = [], []
        self.events, self.particles = [], []
        if journal is not None and journal.header.get("chunk_size") != str(chunk_size):
            raise ValueError(
                "%s: the interrupted run has chunks of %s particles, not %d"
                % (journal.path, journal.header.get("chunk_size"), chunk_size)
            )
        if journal is not None:
            self._load(ranges)

    def _load(self, ranges):
        """The state of the journal's complete chunks, checked against the
        configuration (shapes, particle counts, kept rows)."""
        from .journal import JournalError

        j = self.journal
        states = j.states()
        if not states:
            return
        bad = "%s: damaged journal: " % j.path
        if set(states) != {0}:
            raise JournalError(bad + "it holds jobs %s, a campaign has one" % sorted(states))
        chunks, st = states[0]
        empty = Tallies.empty(self.cfg)
        try:
            tally = Tallies(
                **{k: st[k] for k in _TALLY_ARRAYS},
                scatterings=int(st["scatterings"]),
                particles=int(st["particles"]),
                splitting=st.get("splitting"),
            )
            n_errors = int(st["n_errors"])
        except (KeyError, TypeError, ValueError) as e:
            raise JournalError(bad + "its state lacks %s" % e) from None
        for k in _TALLY_ARRAYS:
            a, b = getattr(tally, k), getattr(empty, k)
            if a.shape != b.shape or a.dtype != b.dtype:
                raise JournalError(bad + "its tally %s has the wrong shape" % k)
        if not 0 <= chunks <= len(ranges):
            raise JournalError(bad + "%d complete chunks of %d" % (chunks, len(ranges)))
        ran = sum(k for _, k in ranges[:chunks])
        if tally.particles != ran or int(tally.status.sum()) != ran or not 0 <= n_errors <= ran:
            raise JournalError(
                bad
                + "its tally counts %d particles (%d by status), its %d chunks have %d"
                % (tally.particles, int(tally.status.sum()), chunks, ran)
            )
        limit = min(events_limit(self.cfg), ran)
        kept = 0
        for rec in j.records(0, chunks):
            self._take_errors(rec["error_particle"], rec["error_message"])
            if "pa_status" in rec:
                kept += len(rec["pa_status"])
        if kept != limit:
            raise JournalError(bad + "it keeps events of %d particles, not %d" % (kept, limit))
        self.tally, self.n_errors, self.chunks_done = tally, n_errors, chunks

    def _take_errors(self, particles, messages):
        room = MAX_ERRORS - sum(len(x) for x in self.errors_p)
        if room > 0 and len(particles):
            self.errors_p.append(np.asarray(particles[:room], np.int64))
            self.errors_m.extend(list(messages)[:room])

    def take(self, ch: dict):
        tally = self.tally.add(ch["tally"])
        n_errors = self.n_errors + ch["n_errors"]
        if self.journal is not None:
            room = MAX_ERRORS - sum(len(x) for x in self.errors_p)
            rec = None
            if ch["events"] is not None or (room > 0 and len(ch["error_particle"])):
                rec = {
                    "error_particle": np.asarray(ch["error_particle"][: max(room, 0)], np.int64),
                    "error_message": list(ch["error_message"][: max(room, 0)]),
                }
                if ch["events"] is not None:
                    for k in EVENT_KEYS:
                        rec["ev_" + k] = np.asarray(ch["events"][k])
                    for k in PARTICLE_KEYS:
                        rec["pa_" + k] = np.asarray(ch["particles"][k])
            state = {k: getattr(tally, k) for k in _TALLY_ARRAYS}
            state.update(
                scatterings=int(tally.scatterings),
                particles=int(tally.particles),
                n_errors=int(n_errors),
                splitting=tally.splitting,
            )
            self.journal.submit(0, self.chunks_done + 1, state, rec)
        elif ch["events"] is not None:
            self.events.append(ch["events"])
            self.particles.append(ch["particles"])
        self.tally, self.n_errors = tally, n_errors
        self.chunks_done += 1
        self._take_errors(ch["error_particle"], ch["error_message"])

    def event_chunks(self):
        """The kept events and per-particle arrays of the journal's chunks,
        in index order (dicts with ``events`` and ``particles``)."""
        for rec in self.journal.records(0, self.chunks_done):
            if "pa_status" in rec:
                yield {
                    "events": {k: rec["ev_" + k] for k in EVENT_KEYS},
                    "particles": {k: rec["pa_" + k] for k in PARTICLE_KEYS},
                }

    def result(self, versions, elapsed, backend) -> CampaignResult:
        events = particles = None
        if self.journal is None and self.events:
            events = {k: np.concatenate([e[k] for e in self.events]) for k in EVENT_KEYS}
            particles = {k: np.concatenate([p[k] for p in self.particles]) for k in PARTICLE_KEYS}
        errors_p = np.concatenate(self.errors_p) if self.errors_p else np.zeros(0, np.int64)
        return CampaignResult(
            config=self.cfg,
            tally=self.tally,
            events=events,
            particles=particles,
            error_particle=errors_p,
            error_message=list(self.errors_m),
            n_errors=self.n_errors,
            versions=versions,
            elapsed_s=elapsed,
            backend=backend,
        )


_TALLY_ARRAYS = ("sum_w", "sum_w2", "count", "status", "scatter_hist")
