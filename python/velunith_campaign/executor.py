"""One run loop for every kind of run: chunks of particles on local threads
or as Dask tasks, taken in index order, with Ctrl-C, broken output streams
and progress handled in one place.

A run is a list of jobs (a campaign is one job, a scan one job per point).
A job has a configuration ``cfg``, its chunks ``ranges`` ((first, count)
pairs), the index ``next_chunk`` of its first chunk still to run (more than
0 when resumed) and ``take(chunk) -> bool``, which receives the job's chunks
in index order and says when the job is finished (its later chunks are
then not run, or cancelled); optionally ``settled() -> bool``, asked
locally before a job's first chunk, says the job needs none. ``take`` is where a chunk is committed to the
journal, so that the checks for Ctrl-C between chunks come at points where
the journal holds every chunk taken.
"""

import contextlib
import math
import os
import signal
import sys
import threading
import time
from collections import deque
from typing import Any, Callable, Dict, List, Tuple


class StreamError(OSError):
    """An output stream (progress, summary) that can no longer be written:
    closed, or a pipe whose reader is gone."""


class InterruptedAfterResult(KeyboardInterrupt):
    """Ctrl-C that came while a run's result file was being written (or just
    before, once every chunk was done): the file was finished, verified and
    renamed into place first, so the result is complete."""


class Stop:
    """Why a run should stop at its next consistent point: Ctrl-C (SIGINT,
    held while the run goes on) or an output stream that failed. check()
    raises KeyboardInterrupt or the stream's error."""

    def __init__(self):
        self.interrupted = False
        self.error = None
        self.finishing = False  # the result is being written: a second Ctrl-C waits too

    def check(self):
        if self.error is not None:
            raise self.error
        if self.interrupted:
            raise KeyboardInterrupt

    @contextlib.contextmanager
    def sigint(self):
        """Inside the block (main thread) a first Ctrl-C only asks the run
        to stop at its next check; a second one raises KeyboardInterrupt
        at once (not while the result is being written). A Ctrl-C held
        until the block ends is raised there: InterruptedAfterResult when
        the result was being written (`finishing`), else KeyboardInterrupt;
        it is never dropped."""
        if threading.current_thread() is not threading.main_thread():
            yield self
            return
        try:
            previous = signal.getsignal(signal.SIGINT)
        except ValueError:  # pragma: no cover - no signals here
            yield self
            return
        if previous in (signal.SIG_IGN, None):  # a background job: Ctrl-C is not ours
            yield self
            return

        def handler(signum, frame):
            if self.interrupted and not self.finishing:
                raise KeyboardInterrupt
            self.interrupted = True

        signal.signal(signal.SIGINT, handler)
        try:
            yield self
        finally:
            signal.signal(signal.SIGINT, previous)
        if self.interrupted:
            raise InterruptedAfterResult if self.finishing else KeyboardInterrupt


class Progress:
    """A one-line progress bar on a text stream: particles done, this run's
    rate and the estimated time left. On a terminal the line is redrawn in
    place; on other streams a line is printed at every 10 % of the work and
    at least every `every_s` seconds (from a timer thread, also while a long
    chunk runs). `done` particles were done by an earlier run (resumed):
    they count towards the total, not towards the rate. A stream that
    cannot be written (closed, broken pipe) is recorded in ``error`` (and
    in `stop`, when given) and not written again."""

    def __init__(
        self,
        total: int,
        stream=None,
        enabled: bool = True,
        label="particles",
        done: int = 0,
        every_s: float = 60.0,
        stop: Stop = None,
    ):
        self.total = total
        self.stream = sys.stderr if stream is None else stream
        self.enabled = enabled
        self.label = label
        self.done = done
        self.base = done
        self.start = time.monotonic()
        self.stop = stop
        self.error = None
        self.every_s = every_s
        self._lock = threading.Lock()
        try:
            self.tty = enabled and bool(self.stream.isatty())
        except (AttributeError, OSError, ValueError):
            self.tty = False
        self._last_decile = -1
        self._last_line = time.monotonic()
        self._ticker = None
        self._quit = threading.Event()
        if enabled and not self.tty and every_s > 0:
            self._ticker = threading.Thread(target=self._tick, daemon=True)
            self._ticker.start()

    @staticmethod
    def _clock(seconds):
        if not math.isfinite(seconds):
            return "--:--"
        seconds = int(round(seconds))
        h, rest = divmod(seconds, 3600)
        m, s = divmod(rest, 60)
        return "%d:%02d:%02d" % (h, m, s) if h else "%02d:%02d" % (m, s)

    def rate(self) -> float:
        """This run's particles per second (NaN before any)."""
        elapsed = time.monotonic() - self.start
        ran = self.done - self.base
        return ran / elapsed if elapsed > 0 and ran > 0 else float("nan")

    def text(self):
        elapsed = time.monotonic() - self.start
        rate = self.rate()
        left = (self.total - self.done) / rate if rate > 0 else float("nan")
        frac = min(self.done / self.total, 1.0) if self.total else 1.0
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

    def _write(self, text):
        if self.error is not None:
            return
        try:
            self.stream.write(text)
            self.stream.flush()
        except (OSError, ValueError, AttributeError) as e:
            code = getattr(e, "errno", None) or 9  # EBADF: closed
            e = StreamError(code, "cannot write the progress (%s)" % e)
            self.error = e
            self.enabled = False
            if self.stop is not None:
                self.stop.error = e

    def _tick(self):
        while not self._quit.wait(min(1.0, max(0.01, self.every_s / 10))):
            with self._lock:
                if self.enabled and time.monotonic() - self._last_line >= self.every_s:
                    self._last_line = time.monotonic()
                    self._write(self.text() + "\n")

    def update(self, k: int):
        with self._lock:
            self.done += k
            if not self.enabled:
                return
            if self.tty:
                self._write("\r" + self.text())
            else:
                decile = int(10 * self.done / self.total) if self.total else 10
                if decile != self._last_decile:
                    self._last_decile = decile
                    self._last_line = time.monotonic()
                    self._write(self.text() + "\n")

    def close(self):
        self._quit.set()
        if self._ticker is not None:
            self._ticker.join()
        with self._lock:
            if self.enabled and self.tty:
                self._write("\n")


def run_jobs(
    jobs: List[Any],
    run_chunk: Callable,
    build_models: Callable,
    threads: int,
    client=None,
    bar: Progress = None,
    stop: Stop = None,
) -> str:
    """Runs the chunks of `jobs` (see the module's description) and returns
    the backend, "local" or "dask". `run_chunk(cfg, first, n, threads,
    models=None)` runs one chunk (a module-level function: Dask sends it to
    the workers with the configuration as a dict); `build_models(cfg)` the
    models reused by a job's local chunks. Locally, with `threads` > 1
    (0: every core) and at least one chunk per thread, the chunks run side
    by side, one engine thread each; otherwise one after the other, each on
    `threads` threads. With `client` (a dask.distributed.Client) a few
    chunks per worker thread are in flight. The engine's results do not
    depend on how a chunk's particles are spread over threads, so every
    path takes the same chunks with the same contents.
    `stop` is checked before every chunk and after every chunk taken.
    Raises what a chunk or `take` raises, and what stop.check() raises."""
    stop = Stop() if stop is None else stop
    if client is None:
        workers = threads if threads > 0 else (os.cpu_count() or 1)
        chunks = sum(max(0, len(job.ranges) - job.next_chunk) for job in jobs)
        if workers > 1 and chunks >= workers:
            _run_side_by_side(jobs, run_chunk, build_models, workers, bar, stop)
        else:
            _run_in_turn(jobs, run_chunk, build_models, threads, bar, stop)
        return "local"
    _run_dask(client, jobs, run_chunk, threads, bar, stop)
    return "dask"


def _run_in_turn(jobs, run_chunk, build_models, threads, bar, stop):
    """Local chunks one after the other, each on `threads` engine threads."""
    for job in jobs:
        if job.next_chunk >= len(job.ranges):
            continue
        # A job may be settled by the jobs before it (a scan's point above
        # its ceiling): it then needs no chunk.
        settled = getattr(job, "settled", None)
        if settled is not None and settled():
            continue
        stop.check()
        models = build_models(job.cfg)
        for first, k in job.ranges[job.next_chunk :]:
            stop.check()
            finished = job.take(run_chunk(job.cfg, first, k, threads, models=models))
            if bar is not None:
                bar.update(k)
            stop.check()
            if finished:
                break


def _run_side_by_side(jobs, run_chunk, build_models, workers, bar, stop):
    """Local chunks side by side on `workers` threads, one engine thread
    each. Chunks are started in the order of the jobs and their chunks, at
    most two per thread ahead of the chunk taken next, and taken in exactly
    the order and with exactly the decisions of _run_in_turn: a job's
    settled() is asked when every job before it is done, and once a job is
    finished (or settled) the chunks already started for it are dropped.
    Those dropped chunks cost time but change nothing. The models of a job
    are built once, in this thread, and shared by its chunks: the engine
    only reads the caller's models and works on its own copies."""
    from concurrent.futures import ThreadPoolExecutor, wait

    order = [(j, c) for j, job in enumerate(jobs) for c in range(job.next_chunk, len(job.ranges))]
    models: Dict[int, Any] = {}
    started: Dict[Tuple[int, int], Any] = {}
    dropped = set()
    ahead = 2 * workers
    pos = 0  # next entry of `order` to start

    def start_more(limit):
        nonlocal pos
        while pos < len(order) and len(started) < limit:
            j, c = order[pos]
            pos += 1
            if j in dropped:
                continue
            if j not in models:
                models[j] = build_models(jobs[j].cfg)
            first, k = jobs[j].ranges[c]
            started[(j, c)] = pool.submit(run_chunk, jobs[j].cfg, first, k, 1, models=models[j])

    def drop(j):
        dropped.add(j)
        for key in [key for key in started if key[0] == j]:
            started.pop(key).cancel()
        models.pop(j, None)

    pool = ThreadPoolExecutor(max_workers=workers, thread_name_prefix="velunith-chunk")
    try:
        for j, job in enumerate(jobs):
            if job.next_chunk >= len(job.ranges):
                continue
            settled = getattr(job, "settled", None)
            if settled is not None and settled():
                drop(j)
                continue
            stop.check()
            for c in range(job.next_chunk, len(job.ranges)):
                stop.check()
                start_more(ahead)
                future = started[(j, c)]  # the first chunk in order not taken: started
                # Wait in short steps, so that Ctrl-C and a failed stream are
                # noticed while a long chunk runs.
                while not wait([future], timeout=0.2).done:
                    stop.check()
                del started[(j, c)]
                finished = job.take(future.result())  # raises the chunk's error here
                if bar is not None:
                    bar.update(job.ranges[c][1])
                stop.check()
                if finished:
                    break
            drop(j)
    finally:
        # Chunks not yet begun are cancelled; those running end with their
        # chunk (the engine's copies are theirs) and are not waited for
        # beyond that.
        for future in started.values():
            future.cancel()
        pool.shutdown(wait=True, cancel_futures=True)


def _run_dask(client, jobs, run_chunk, threads, bar, stop):
    """The Dask half of run_jobs: chunks submitted in the order of the jobs
    and their chunks, at most a few per worker thread at a time; each job
    takes its chunks in index order, and once it is finished its other
    tasks are cancelled."""
    from dask.distributed import as_completed

    slots = max(2, 2 * sum(client.nthreads().values()))
    queue = deque(
        (p, c) for p, job in enumerate(jobs) for c in range(job.next_chunk, len(job.ranges))
    )
    cfg_dicts: Dict[int, dict] = {}
    waiting: Dict[int, Dict[int, dict]] = {}
    next_chunk = {p: job.next_chunk for p, job in enumerate(jobs)}
    pending: Dict[str, Tuple[int, int, Any]] = {}
    over = set()
    ac = as_completed()

    def fill():
        while len(pending) < slots and queue:
            p, c = queue.popleft()
            if p in over:
                continue
            if p not in cfg_dicts:
                cfg_dicts[p] = jobs[p].cfg.to_dict()  # plain values travel to the workers
                waiting[p] = {}
            first, k = jobs[p].ranges[c]
            f = client.submit(run_chunk, cfg_dicts[p], first, k, threads, pure=False)
            pending[f.key] = (p, c, f)
            ac.add(f)

    try:
        stop.check()
        fill()
        for f in ac:
            entry = pending.pop(f.key, None)
            if entry is None:  # cancelled: its job is finished
                continue
            p, c, _ = entry
            waiting[p][c] = f.result()  # raises the task's error here
            f.release()
            job = jobs[p]
            while next_chunk[p] in waiting[p]:
                c_next = next_chunk[p]
                finished = job.take(waiting[p].pop(c_next))
                next_chunk[p] += 1
                if bar is not None:
                    bar.update(job.ranges[c_next][1])
                if finished or next_chunk[p] == len(job.ranges):
                    over.add(p)
                    stale = [key for key, (q, _, _) in pending.items() if q == p]
                    client.cancel([pending.pop(key)[2] for key in stale])
                    del waiting[p], cfg_dicts[p]
                    break
            stop.check()
            fill()
    except BaseException:
        client.cancel([f for _, _, f in pending.values()])
        raise
