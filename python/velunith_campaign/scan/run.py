"""Running a scan: one point while it runs (PointRun, the early-stopping
rule), which points run next (PointSchedule), and run_scan on the
executor and the journal (see velunith_campaign.scan)."""

import math
import os
import time
from typing import Any, Dict, List, Optional

import numpy as np

from ..config import Config
from ..failures import check_failures, failed_count
from ..runner import auto_chunk_size, build_models, chunk_ranges, run_chunk, versions
from ..tally import ARRAY_KEYS, Tallies
from .config import ScanConfig, load_scan_config
from .counts import (
    Window,
    count_coefficients,
    expected_count,
    free_count_per_cm2,
    is_resolved,
    limits,
    make_window,
)
from .file import POINT_KEYS, POINT_TYPES, ScanResult, write_scan

#: A point stops early only after this many complete chunks ...
MIN_CHUNKS = 4
#: ... and when its count rests on at least this many tallied crossings.
MIN_CROSSINGS = 25


# ---------------------------------------------------------------------------
# One point
# ---------------------------------------------------------------------------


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
    """The early-stopping rule (see the package's description): whether a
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
    return bool(is_resolved(count, error)) and count + stop_sigma * error < exclusion_count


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
            and is_resolved(p["count"][i, k], p["error"][i, k])
            for k in range(j - 2)
        )


# ---------------------------------------------------------------------------
# Running a scan
# ---------------------------------------------------------------------------


def _empty_points(shape):
    out = {}
    for k in POINT_KEYS:
        dt = POINT_TYPES[k]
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

    Locally (default) the scan uses `threads` threads of the ensemble
    engine (None: run.threads; 0 = all hardware threads), its chunks side by
    side, one thread each, in the order of the points (the same result as
    one after the other). With `client` (a dask.distributed.Client) or `scheduler` (its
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
    from .. import journal as jmod
    from ..executor import Progress, Stop, run_jobs
    from ..store import check_output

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
                if journal is not None:
                    # Chunks on several threads or workers may come faster
                    # than their states are written: the newest state of a
                    # point then replaces one not yet written.
                    journal.supersede_states = client is not None or t != 1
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
    d = {"t_" + k: getattr(t, k) for k in ARRAY_KEYS}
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
        summary={k: np.asarray(v, POINT_TYPES[k]).item() for k, v in pr.summary.items()},
    )
    return d


def _state_tally(st) -> Tallies:
    return Tallies(
        **{k: st["t_" + k] for k in ARRAY_KEYS},
        scatterings=int(st["scatterings"]),
        particles=int(st["particles"]),
        splitting=st.get("splitting"),
        response_w=st.get("t_response_w"),
        response_w2=st.get("t_response_w2"),
    )


def _load_points(journal, scan, window, jobs):
    """Sets the points of a resumed scan from its journal, checked against
    the configuration (shapes and particle counts)."""
    from ..journal import JournalError

    bad = "%s: damaged journal: " % journal.path
    for index, (chunks, st) in journal.states().items():
        if not 0 <= index < len(jobs):
            raise JournalError(bad + "a point %d beyond the grid" % index)
        job = jobs[index]
        try:
            tally = _state_tally(st)
            pr = PointRun(scan, window, job.i, job.j)
            empty = pr.tally
            for k in ARRAY_KEYS:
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
            pr.summary = {k: POINT_TYPES[k](v) for k, v in st["summary"].items()}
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
