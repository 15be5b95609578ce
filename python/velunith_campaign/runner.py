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

import math
import sys
import time
from typing import Dict, Optional

import numpy as np

from .config import C_KM_S, Config, load_config
from .result import EVENT_KEYS, MAX_ERRORS, PARTICLE_KEYS, CampaignResult
from .tally import Tallies, engine_spec


def versions() -> Dict[str, str]:
    """Versions of this package and of the velunith module in use."""
    from . import __version__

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


def max_kinetic_energy(cfg: Config) -> float:
    """The largest kinetic energy (GeV) the source gives."""
    s, m = cfg.source, cfg.particle.mass_GeV
    if s.kind != "halo":
        return s.T_GeV
    ve = math.sqrt(sum(x * x for x in s.v_earth_km_s))
    v = ve + s.vesc_km_s if s.vmax_km_s is None else s.vmax_km_s
    beta = min(v, ve + s.vesc_km_s) / C_KM_S
    return m * (1.0 / math.sqrt(1.0 - beta * beta) - 1.0)


def recoil_range(cfg: Config, target_masses) -> tuple:
    """Recoil-energy range (GeV) of the Helm tables: the configured one, or
    by default up to 1.5 times the largest elastic recoil of any target at
    the source's largest kinetic energy, from 1e-6 of that (at most 1e-12)."""
    pc = cfg.particle
    T = max_kinetic_energy(cfg)
    m = pc.mass_GeV
    p2 = T * (T + 2 * m)
    E = T + m
    top = max(2 * mN * p2 / (m * m + mN * mN + 2 * mN * E) for mN in target_masses)
    hi = pc.recoil_max_GeV if pc.recoil_max_GeV is not None else 1.5 * top
    lo = pc.recoil_min_GeV if pc.recoil_min_GeV is not None else min(1e-12, 1e-6 * hi)
    return lo, hi


def build_models(cfg: Config):
    """The particle and Earth models of the configuration, prepared for the
    ensemble (Helm tables built for every target and the Earth model's
    cross-section table for them, cache set for constant cross-sections)."""
    vl = _vl()
    c = vl.cvar
    pc, ec = cfg.particle, cfg.earth
    if ec.model == "layered":
        earth = vl.PREMEarth(t_energy_dependent=ec.energy_dependent)
    elif ec.model == "layered-delta":
        earth = vl.PREMEarthDelta(t_energy_dependent=ec.energy_dependent)
    else:
        earth = vl.HomoEarth()
    sigma = pc.sigma_cm2 * c.cm**2
    if pc.model == "helm":
        p = vl.SIHelmDM(sigma, pc.mass_GeV)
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


def transport_used(cfg: Config) -> str:
    """The transport the engine uses for the configuration: run.transport,
    or for "auto" the one velunith.resolve_transport picks for the particle's
    mass and the Earth model's nuclei ("monte-carlo" or "straight-line")."""
    vl = _vl()
    if cfg.run.transport != "auto":
        return cfg.run.transport
    kind = {"layered": vl.PREMEarth, "layered-delta": vl.PREMEarthDelta}
    earth = kind.get(cfg.earth.model, vl.HomoEarth)()
    return vl.resolve_transport("auto", cfg.particle.mass_GeV, earth)


def events_limit(cfg: Config) -> int:
    """The number of first particles whose raw events are kept (run.events:
    "none" 0, "all" every particle)."""
    ev = cfg.run.events
    if ev == "none":
        return 0
    if ev == "all":
        return cfg.run.particles
    return min(int(ev), cfg.run.particles)


def run_chunk(config, first: int, n: int, threads: int = 0, models=None) -> dict:
    """Particles first .. first + n - 1 of the campaign `config` (a Config or
    its dict). Returns ``tally`` (a Tallies), the first MAX_ERRORS failures
    (``error_particle``, ``error_message``) and their number ``n_errors``,
    and, for the particles below events_limit, ``events`` and ``particles``
    (dicts of arrays; None when none of the chunk's particles are kept).
    `models` = (p, earth) reuses built models. Raises ValueError for input
    the engine refuses, RuntimeError if it fails.
    """
    vl = _vl()
    cfg = load_config(config)
    if models is None:
        models = build_models(cfg)
    p, earth = models
    source = build_source(cfg)
    c = vl.cvar
    depths = [d * c.km for d in cfg.run.depths_km]
    limit = events_limit(cfg)
    keep = first < limit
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
        tally=engine_spec(cfg),
        events=keep,
        transport=cfg.run.transport,
    )
    out = {
        "tally": Tallies.from_engine(res["tally"], n),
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


class Progress:
    """A one-line progress bar on a text stream: particles done, rate and
    estimated time left. On a terminal the line is redrawn in place; on
    other streams a line is printed at most every 10 % of the work."""

    def __init__(self, total: int, stream=None, enabled: bool = True, label="particles"):
        self.total = total
        self.stream = sys.stderr if stream is None else stream
        self.enabled = enabled
        self.label = label
        self.done = 0
        self.start = time.monotonic()
        self.tty = enabled and hasattr(self.stream, "isatty") and self.stream.isatty()
        self._last_decile = -1

    @staticmethod
    def _clock(seconds):
        if not math.isfinite(seconds):
            return "--:--"
        seconds = int(round(seconds))
        h, rest = divmod(seconds, 3600)
        m, s = divmod(rest, 60)
        return "%d:%02d:%02d" % (h, m, s) if h else "%02d:%02d" % (m, s)

    def text(self):
        elapsed = time.monotonic() - self.start
        rate = self.done / elapsed if elapsed > 0 else float("nan")
        left = (self.total - self.done) / rate if rate and rate > 0 else float("nan")
        frac = self.done / self.total if self.total else 1.0
        width = 24
        bar = "#" * int(frac * width) + "." * (width - int(frac * width))
        rate_txt = "%.0f/s" % rate if math.isfinite(rate) else "-/s"
        return "[%s] %d/%d %s (%3.0f%%), %s, %s left, %s elapsed" % (
            bar,
            self.done,
            self.total,
            self.label,
            100 * frac,
            rate_txt,
            self._clock(left),
            self._clock(elapsed),
        )

    def update(self, k: int):
        self.done += k
        if not self.enabled:
            return
        if self.tty:
            self.stream.write("\r" + self.text())
            self.stream.flush()
        else:
            decile = int(10 * self.done / self.total) if self.total else 10
            if decile != self._last_decile:
                self._last_decile = decile
                self.stream.write(self.text() + "\n")
                self.stream.flush()

    def close(self):
        if self.enabled and self.tty:
            self.stream.write("\n")
            self.stream.flush()


def run_campaign(
    config,
    threads: Optional[int] = None,
    client=None,
    scheduler=None,
    progress=True,
    stream=None,
    out=None,
    resume=False,
) -> CampaignResult:
    """Runs the campaign `config` (a Config, a dict or a TOML path).

    Locally (default) the chunks run one after the other, each on `threads`
    threads of the ensemble engine (None: run.threads of the configuration,
    0 = all hardware threads). With `client` (a dask.distributed.Client) or
    `scheduler` (its address) the chunks are Dask tasks, each run on
    `threads` threads (None: 1) of its worker. `progress` draws a progress
    bar on `stream` (standard error by default). Results are bit-identical
    across backends, thread counts and chunk sizes.

    With `out` (a path) the result is written there as the run goes (see
    velunith_campaign.io.ResultWriter): after every chunk, the tallies and
    the new events go to a work file beside `out`, renamed to `out` when the
    run is complete; the events are then not kept in memory (the result's
    ``events`` is None). `resume` continues the run from the work file left
    by an interrupted run into `out` (its configuration must be `config`).
    Without `out`, kept events stay in memory.

    Raises ConfigError before any work for a bad configuration, ValueError
    or RuntimeError from the engine, KeyboardInterrupt on Ctrl-C (the work
    file then keeps the complete chunks).
    """
    from .io import ResultWriter

    cfg = load_config(config)
    n = cfg.run.particles
    chunk = cfg.run.chunk_size or auto_chunk_size(n)
    ranges = chunk_ranges(n, chunk)
    start = time.monotonic()
    writer = ResultWriter(out, cfg, chunk, resume=resume) if out is not None else None
    try:
        state = _State(cfg, writer)
        todo = ranges[state.chunks_done :]
        bar = Progress(n, stream=stream, enabled=bool(progress))
        bar.update(sum(k for _, k in ranges[: state.chunks_done]))
        own_client = None
        try:
            if client is None and scheduler is not None:
                from dask.distributed import Client

                client = own_client = Client(scheduler)
            if client is None:
                t = cfg.run.threads if threads is None else threads
                models = build_models(cfg) if todo else None
                for first, k in todo:
                    state.take(run_chunk(cfg, first, k, t, models=models))
                    bar.update(k)
                backend = "local"
            else:
                _run_dask(client, cfg, todo, 1 if threads is None else threads, bar, state)
                backend = "dask"
        finally:
            bar.close()
            if own_client is not None:
                own_client.close()
        result = state.result(versions(), time.monotonic() - start, backend)
        if writer is not None:
            writer.finish(result)
        return result
    finally:
        if writer is not None:
            writer.close()


class _State:
    """What a campaign has gathered so far: the tally of its complete chunks,
    the first failures and, without a writer, the kept events."""

    def __init__(self, cfg: Config, writer):
        self.cfg = cfg
        self.writer = writer
        if writer is not None:
            self.tally, self.n_errors = writer.tally, writer.n_errors
            self.chunks_done = writer.chunks_done
        else:
            self.tally, self.n_errors, self.chunks_done = Tallies.empty(cfg), 0, 0
        self.errors_p, self.errors_m = [], []
        self.events, self.particles = [], []

    def take(self, ch: dict):
        self.tally = self.tally.add(ch["tally"])
        self.n_errors += ch["n_errors"]
        self.chunks_done += 1
        if self.writer is not None:
            self.writer.commit(ch, self.tally, self.n_errors, self.chunks_done)
            return
        room = MAX_ERRORS - sum(len(x) for x in self.errors_p)
        if room > 0:
            self.errors_p.append(np.asarray(ch["error_particle"][:room], np.int64))
            self.errors_m.extend(ch["error_message"][:room])
        if ch["events"] is not None:
            self.events.append(ch["events"])
            self.particles.append(ch["particles"])

    def result(self, versions, elapsed, backend) -> CampaignResult:
        if self.writer is not None:
            events = particles = None
            errors_p, errors_m = self.writer.errors()
        else:
            events = particles = None
            if self.events:
                events = {k: np.concatenate([e[k] for e in self.events]) for k in EVENT_KEYS}
                particles = {
                    k: np.concatenate([p[k] for p in self.particles]) for k in PARTICLE_KEYS
                }
            errors_p = np.concatenate(self.errors_p) if self.errors_p else np.zeros(0, np.int64)
            errors_m = self.errors_m
        return CampaignResult(
            config=self.cfg,
            tally=self.tally,
            events=events,
            particles=particles,
            error_particle=errors_p,
            error_message=errors_m,
            n_errors=self.n_errors,
            versions=versions,
            elapsed_s=elapsed,
            backend=backend,
        )


def _run_dask(client, cfg: Config, ranges, threads: int, bar: Progress, state: _State):
    """Runs the chunks `ranges` as Dask tasks and hands their results to
    `state` in index order (results that come early wait for the ones
    before them)."""
    from dask.distributed import as_completed

    cfg_dict = cfg.to_dict()  # plain values travel to the workers
    futures = [
        client.submit(run_chunk, cfg_dict, first, k, threads, pure=False) for first, k in ranges
    ]
    order = {f.key: i for i, f in enumerate(futures)}
    waiting, next_index = {}, 0
    try:
        for fut in as_completed(futures):
            i = order[fut.key]
            waiting[i] = fut.result()  # raises the task's error here
            fut.release()
            bar.update(ranges[i][1])
            while next_index in waiting:
                state.take(waiting.pop(next_index))
                next_index += 1
    except BaseException:
        client.cancel(futures)
        raise
