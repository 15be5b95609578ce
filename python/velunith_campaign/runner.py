"""Builds the models of a campaign and runs its particles in chunks, on local
threads or on a Dask cluster.

The ensemble engine gives particle i a history that depends only on
(seed, i), so the index range can be cut into chunks run anywhere and
concatenated in index order: the merged arrays are bit-identical to one run
of all particles, whatever the chunk size, thread count or backend.

The initial speed of every particle (needed for the flux-to-density weights)
is the length of the Earth-frame velocity that the engine reports for it
right after its initial condition.
"""
import math
import os
import sys
import time
from typing import Dict, Optional

import numpy as np

from .config import C_KM_S, Config, load_config
from .result import EVENT_KEYS, CampaignResult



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
        return vl.HaloSource(np.array(s.v_earth_km_s) * kms, vmin=s.vmin_km_s * kms,
                             vmax=vmax, vesc=s.vesc_km_s * kms, v0=s.v0_km_s * kms,
                             R=R, radius=radius, sampling=s.sampling)
    if s.kind == "direction":
        return vl.DirectionSource(s.T_GeV, math.radians(s.b_deg), math.radians(s.l_deg),
                                  R=R, radius=radius, sampling=s.sampling)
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
    ensemble (Helm tables built for every target, cache set for constant
    cross-sections)."""
    vl = _vl()
    c = vl.cvar
    pc, ec = cfg.particle, cfg.earth
    if ec.model == "layered":
        earth = vl.PREMEarth(t_energy_dependent=ec.energy_dependent)
    else:
        earth = vl.HomoEarth()
    sigma = pc.sigma_cm2 * c.cm ** 2
    if pc.model == "helm":
        p = vl.SIHelmDM(sigma, pc.mass_GeV)
        targets = list(earth.getTargets())
        lo, hi = recoil_range(cfg, [t.m for t in targets])
        for t in targets:
            p.initCrossSectionCDF(lo, hi, t, pc.table_points)
    else:
        p = vl.SIDM(sigma, pc.mass_GeV)
    if not ec.energy_dependent:
        earth.setCache(p)
    return p, earth


def run_chunk(config, first: int, n: int, threads: int = 0, models=None) -> dict:
    """Particles first .. first + n - 1 of the campaign `config` (a Config or
    its dict). Returns the ensemble's arrays plus ``v_initial_km_s``, the
    Earth-frame speed of each particle at injection (NaN where its initial
    condition was not drawn). `models` = (p, earth) reuses built models.
    Raises ValueError for input the engine refuses, RuntimeError if it fails.
    """
    vl = _vl()
    cfg = load_config(config)
    if models is None:
        models = build_models(cfg)
    p, earth = models
    source = build_source(cfg)
    c = vl.cvar
    depths = [d * c.km for d in cfg.run.depths_km]
    res = vl.simulate_ensemble(p, earth, source, n, cfg.run.seed, Tcut=cfg.run.Tcut_GeV,
                               depths=depths, first=first, threads=threads)
    res["v_initial_km_s"] = np.linalg.norm(res.pop("v_initial"), axis=1)
    res["error_message"] = list(res["error_message"])
    return res


def merge_chunks(chunks) -> dict:
    """Concatenation, in the given order, of run_chunk results."""
    out = {}
    for k in EVENT_KEYS + ("n_scatter", "status", "v_initial_km_s", "error_particle"):
        out[k] = np.concatenate([ch[k] for ch in chunks])
    out["error_message"] = [m for ch in chunks for m in ch["error_message"]]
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
            bar, self.done, self.total, self.label, 100 * frac, rate_txt,
            self._clock(left), self._clock(elapsed))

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


def run_campaign(config, threads: Optional[int] = None, client=None, scheduler=None,
                 progress=True, stream=None) -> CampaignResult:
    """Runs the campaign `config` (a Config, a dict or a TOML path).

    Locally (default) the chunks run one after the other, each on `threads`
    threads of the ensemble engine (None: run.threads of the configuration,
    0 = all hardware threads). With `client` (a dask.distributed.Client) or
    `scheduler` (its address) the chunks are Dask tasks, each run on
    `threads` threads (None: 1) of its worker. `progress` draws a progress
    bar on `stream` (standard error by default). Results are bit-identical
    across backends, thread counts and chunk sizes.

    Raises ConfigError before any work for a bad configuration, ValueError
    or RuntimeError from the engine, KeyboardInterrupt on Ctrl-C.
    """
    cfg = load_config(config)
    n = cfg.run.particles
    chunk = cfg.run.chunk_size or auto_chunk_size(n)
    ranges = chunk_ranges(n, chunk)
    bar = Progress(n, stream=stream, enabled=bool(progress))
    start = time.monotonic()
    own_client = None
    try:
        if client is None and scheduler is not None:
            from dask.distributed import Client
            client = own_client = Client(scheduler)
        if client is None:
            t = cfg.run.threads if threads is None else threads
            models = build_models(cfg)
            chunks = []
            for first, k in ranges:
                chunks.append(run_chunk(cfg, first, k, t, models=models))
                bar.update(k)
            backend = "local"
        else:
            chunks = _run_dask(client, cfg, ranges, 1 if threads is None else threads, bar)
            backend = "dask"
    finally:
        bar.close()
        if own_client is not None:
            own_client.close()
    merged = merge_chunks(chunks)
    return CampaignResult(
        config=cfg,
        events={k: merged[k] for k in EVENT_KEYS},
        particles={k: merged[k] for k in ("n_scatter", "status", "v_initial_km_s")},
        error_particle=merged["error_particle"],
        error_message=merged["error_message"],
        versions=versions(),
        elapsed_s=time.monotonic() - start,
        backend=backend)


def _run_dask(client, cfg: Config, ranges, threads: int, bar: Progress):
    from dask.distributed import as_completed
    cfg_dict = cfg.to_dict()  # plain values travel to the workers
    futures = [client.submit(run_chunk, cfg_dict, first, k, threads, pure=False)
               for first, k in ranges]
    sizes = {f.key: k for f, (_, k) in zip(futures, ranges)}
    try:
        for fut in as_completed(futures):
            fut.result()  # raises the task's error here
            bar.update(sizes[fut.key])
        return client.gather(futures)
    except BaseException:
        client.cancel(futures)
        raise
