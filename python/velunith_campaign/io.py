"""One self-describing HDF5 file per campaign.

Layout (every dataset has a ``units`` and a ``description`` attribute)::

    /                 attributes: format = "velunith-campaign", format_version,
                      config_toml, config_json, transport (the one used), seed, n_particles, chunk_size,
                      chunks_done, complete, versions_json, velunith_version,
                      velunith_campaign_version, created_utc, elapsed_s,
                      backend, status_names, n_errors
    /run/depths_km    (d,)      depths of the crossing spheres, km
    /tally/edges/speed_km_s, energy_GeV, cos, ring_deg, scatter
                                bin edges of the tallies
    /tally/axis       (3,)      direction the ring angle Theta is measured from
    /tally/sum_w, sum_w2, count (d, rings + 1, columns)
                                the tallies as numbers (velunith_campaign.tally)
    /tally/slot0, /tally/slot1  the tallies' exact sums (the root attribute
                                tally_slot says which slot is current)
    /events/particle  (k,)      raw events of the particles run.events keeps:
    /events/depth, t, T, r, p3  index, depth index, s, GeV, km (k, 3), GeV (k, 3)
    /particles/n_scatter, status, v_initial_km_s
                                per particle of those particles
    /errors/particle, /errors/message
                                the first failures and the library's message

Writing (ResultWriter): while a campaign runs, its file is a work file
``.NAME.part`` beside the target. After every chunk the new events are
appended, the tallies go to the slot that is not current, and only then do
the root attributes name that slot and the new number of complete chunks: a
run killed at any moment leaves a work file whose attributes describe
complete chunks only (rows beyond them are cut off on resume). The work file
is renamed onto the target when the run is complete, so the target name
never holds a partial result. The configuration inside is enough to run the
campaign again (``velunith run FILE.h5``).
"""

import contextlib
import errno
import json
import os
import signal
import threading
import time

import numpy as np

from .config import load_config
from .result import EVENT_KEYS, MAX_ERRORS, PARTICLE_KEYS, STATUS, CampaignResult
from .runner import transport_used
from .tally import Tallies, edges, ring_axis

FORMAT = "velunith-campaign"
FORMAT_VERSION = 2

_EVENT_DOC = {
    "particle": ("1", "particle index of each crossing"),
    "depth": ("1", "index into /run/depths_km"),
    "t": ("s", "time of the crossing"),
    "T": ("GeV", "kinetic energy"),
    "r": ("km", "position (x, y, z), Earth-centred with galactic axes"),
    "p3": ("GeV", "momentum (x, y, z)"),
}
_EVENT_TYPES = {
    "particle": np.int64,
    "depth": np.int32,
    "t": float,
    "T": float,
    "r": float,
    "p3": float,
}
_PARTICLE_DOC = {
    "n_scatter": ("1", "number of scatterings"),
    "status": ("1", "how the particle ended: index into the root attribute status_names"),
    "v_initial_km_s": ("km/s", "Earth-frame speed at injection (NaN if unknown)"),
}
_PARTICLE_TYPES = {"n_scatter": np.int64, "status": np.int8, "v_initial_km_s": float}
_EDGE_DOC = {
    "speed_km_s": ("km/s", "edges of the speed bins"),
    "energy_GeV": ("GeV", "edges of the kinetic-energy bins"),
    "cos": ("1", "edges of the bins of the cosine between velocity and outward normal"),
    "ring_deg": ("deg", "edges of the rings of Theta, the angle between position and axis"),
    "scatter": ("1", "lower edges of the bins of the number of scatterings"),
}
_SLOT_KEYS = ("sum_w", "sum_w2", "count", "status", "scatter_hist")


def _h5py():
    try:
        import h5py
    except ImportError as e:  # pragma: no cover - depends on the installation
        raise ImportError(
            "h5py is needed for campaign files: pip install 'velunith[campaign]'"
        ) from e
    return h5py


def work_path(path) -> str:
    """The work file of a run into `path`: ``.NAME.part`` in the same folder."""
    path = os.path.abspath(os.fspath(path))
    return os.path.join(os.path.dirname(path), "." + os.path.basename(path) + ".part")


def write_png(fig, out, dpi):
    """Saves the matplotlib figure `fig` as the PNG file `out` through a work
    file renamed on success (see replace_atomically); returns `out`."""
    out = os.fspath(out)
    tmp = work_path(out)
    try:
        fig.savefig(tmp, dpi=dpi, format="png")
        replace_atomically(tmp, out)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    return out


@contextlib.contextmanager
def _sigint_held():
    """Holds SIGINT back inside the block (main thread, where the platform
    allows) and gives a function that tells whether one arrived; a held
    signal is delivered when the block ends."""
    if threading.current_thread() is not threading.main_thread() or not hasattr(
        signal, "pthread_sigmask"
    ):
        yield lambda: False
        return
    old = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield lambda: signal.SIGINT in signal.sigpending()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def replace_atomically(tmp, path):
    """Makes the complete file `tmp` the file `path`: its data on the disk
    first, then one rename (atomic within a folder), so that `path` is
    either its old self or the complete new file."""
    fd = os.open(tmp, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
    os.replace(tmp, path)


class ResultWriter:
    """Writes a campaign into `path` chunk by chunk (see the module's
    description). `resume`: continue the work file an interrupted run into
    `path` left; else a stale work file of that name is replaced. Raises
    OSError when the folder cannot be written, ValueError when the work file
    to resume is missing, not readable, or of another configuration or
    chunk size."""

    def __init__(self, path, cfg, chunk_size: int, resume: bool = False):
        h5py = _h5py()
        self.path = os.fspath(path)
        self.cfg = cfg
        self.part = work_path(self.path)
        os.makedirs(os.path.dirname(self.part), exist_ok=True)
        self.f = None
        if resume:
            self._open_for_resume(h5py, chunk_size)
        else:
            if os.path.lexists(self.part):
                os.unlink(self.part)  # a stale work file of an earlier run
            self.f = h5py.File(self.part, "x")
            self._create(chunk_size)

    # -- a new file ---------------------------------------------------------

    def _create(self, chunk_size):
        h5py = _h5py()
        f, cfg = self.f, self.cfg
        a = f.attrs
        a["format"] = FORMAT
        a["format_version"] = FORMAT_VERSION
        a["config_toml"] = cfg.to_toml()
        a["config_json"] = cfg.to_json()
        a["transport"] = transport_used(cfg)
        a["seed"] = np.uint64(cfg.run.seed)
        a["n_particles"] = np.int64(cfg.run.particles)
        a["chunk_size"] = np.int64(chunk_size)
        a["status_names"] = ",".join(STATUS)
        d = f.create_dataset("run/depths_km", data=np.asarray(cfg.run.depths_km, float))
        d.attrs["units"] = "km"
        d.attrs["description"] = "depths below the surface of the crossing spheres"
        for k, e in edges(cfg).items():
            ds = f.create_dataset("tally/edges/" + k, data=e)
            ds.attrs["units"], ds.attrs["description"] = _EDGE_DOC[k]
        ds = f.create_dataset("tally/axis", data=ring_axis(cfg))
        ds.attrs["units"] = "1"
        ds.attrs["description"] = "direction (galactic axes) the ring angle Theta is measured from"
        empty = Tallies.empty(cfg)
        for slot in (0, 1):
            g = f.create_group("tally/slot%d" % slot)
            for k in _SLOT_KEYS:
                g.create_dataset(k, data=getattr(empty, k))
            g.attrs["scatterings"] = 0
            g.attrs["particles"] = 0
        for k in EVENT_KEYS:
            shape = (0, 3) if k in ("r", "p3") else (0,)
            ds = f.create_dataset(
                "events/" + k,
                shape=shape,
                maxshape=(None,) + shape[1:],
                dtype=_EVENT_TYPES[k],
                chunks=True,
            )
            ds.attrs["units"], ds.attrs["description"] = _EVENT_DOC[k]
        for k in PARTICLE_KEYS:
            ds = f.create_dataset(
                "particles/" + k,
                shape=(0,),
                maxshape=(None,),
                dtype=_PARTICLE_TYPES[k],
                chunks=True,
            )
            ds.attrs["units"], ds.attrs["description"] = _PARTICLE_DOC[k]
        f.create_dataset(
            "errors/particle", shape=(0,), maxshape=(MAX_ERRORS,), dtype=np.int64, chunks=True
        )
        f.create_dataset(
            "errors/message",
            shape=(0,),
            maxshape=(MAX_ERRORS,),
            dtype=h5py.string_dtype("utf-8"),
            chunks=True,
        )
        self.tally, self.n_errors, self.chunks_done = empty, 0, 0
        self._set_progress(slot=0, rows=self._rows())

    # -- resuming -----------------------------------------------------------

    def _open_for_resume(self, h5py, chunk_size):
        if not os.path.exists(self.part):
            if os.path.exists(self.path):
                raise ValueError("%s is complete: nothing to resume" % self.path)
            raise ValueError(
                "%s: no interrupted run to resume (no work file %s)" % (self.path, self.part)
            )
        try:
            self.f = h5py.File(self.part, "r+")
        except OSError as e:
            raise ValueError(
                "%s: the work file of the interrupted run is damaged and cannot be "
                "resumed (%s); delete it and run again" % (self.part, e)
            ) from e
        a = self.f.attrs
        try:
            if a.get("format") != FORMAT or int(a["format_version"]) != FORMAT_VERSION:
                raise ValueError("not a work file of this version")
            stored = load_config(json.loads(a["config_json"]))
            slot = int(a["tally_slot"])
            self.chunks_done = int(a["chunks_done"])
            rows = json.loads(a["rows_json"])
            self.n_errors = int(a["n_errors"])
            g = self.f["tally/slot%d" % slot]
            self.tally = Tallies(
                **{k: g[k][()] for k in _SLOT_KEYS},
                scatterings=int(g.attrs["scatterings"]),
                particles=int(g.attrs["particles"]),
            )
        except (KeyError, ValueError, OSError, TypeError) as e:
            self.close()
            raise ValueError(
                "%s: the work file of the interrupted run is damaged or not one of "
                "ours (%s); delete it and run again" % (self.part, e)
            ) from e
        if stored != self.cfg:
            self.close()
            raise ValueError(
                "%s: the interrupted run has another configuration; resume it "
                "without a CONFIG (velunith run --resume %s) or delete %s"
                % (self.part, self.path, self.part)
            )
        if int(a["chunk_size"]) != chunk_size:
            self.close()
            raise ValueError(
                "%s: the interrupted run has chunks of %d particles, not %d"
                % (self.part, int(a["chunk_size"]), chunk_size)
            )
        # Rows written after the last complete chunk are cut off.
        for name, n in rows.items():
            self.f[name].resize(n, axis=0)

    # -- every chunk --------------------------------------------------------

    def _rows(self):
        names = (
            ["events/" + k for k in EVENT_KEYS]
            + ["particles/" + k for k in PARTICLE_KEYS]
            + ["errors/particle", "errors/message"]
        )
        return {k: int(self.f[k].shape[0]) for k in names}

    def _set_progress(self, slot, rows):
        a = self.f.attrs
        a["n_errors"] = np.int64(self.n_errors)
        a["rows_json"] = json.dumps(rows, sort_keys=True)
        a["chunks_done"] = np.int64(self.chunks_done)
        a["tally_slot"] = np.int64(slot)
        a["complete"] = False
        self.f.flush()

    @staticmethod
    def _append(ds, data):
        data = np.asarray(data)
        at = ds.shape[0]
        ds.resize(at + len(data), axis=0)
        if len(data):
            ds[at:] = data

    def commit(self, ch: dict, tally: Tallies, n_errors: int, chunks_done: int):
        """Adds the chunk `ch` (a run_chunk result) whose tally makes the
        run's tally `tally`; the run has then `chunks_done` complete chunks."""
        f = self.f
        if ch["events"] is not None:
            for k in EVENT_KEYS:
                self._append(f["events/" + k], ch["events"][k].astype(_EVENT_TYPES[k]))
            for k in PARTICLE_KEYS:
                self._append(f["particles/" + k], ch["particles"][k].astype(_PARTICLE_TYPES[k]))
        room = MAX_ERRORS - f["errors/particle"].shape[0]
        if room > 0 and len(ch["error_particle"]):
            self._append(f["errors/particle"], np.asarray(ch["error_particle"][:room], np.int64))
            self._append(
                f["errors/message"],
                np.array([m.encode("utf-8") for m in ch["error_message"][:room]], dtype=object),
            )
        slot = 1 - int(f.attrs["tally_slot"])
        g = f["tally/slot%d" % slot]
        for k in _SLOT_KEYS:
            g[k][...] = getattr(tally, k)
        g.attrs["scatterings"] = int(tally.scatterings)
        g.attrs["particles"] = int(tally.particles)
        f.flush()  # the slot is complete before the attributes point to it
        self.tally, self.n_errors, self.chunks_done = tally, n_errors, chunks_done
        self._set_progress(slot, self._rows())

    def errors(self):
        """The failures written so far (particle indices, messages)."""
        msgs = [
            m.decode("utf-8") if isinstance(m, bytes) else str(m)
            for m in self.f["errors/message"][()]
        ]
        return self.f["errors/particle"][()], msgs

    def finish(self, result: CampaignResult):
        """Ends the run: the tallies as numbers, the run's description, and
        the work file renamed onto the target. Ctrl-C during this is held
        back (on the main thread) and then raises KeyboardInterrupt before
        the rename: the target is then not written, and the work file, now
        complete, can still be resumed."""
        with _sigint_held() as pending:
            self._finish(result)
            if pending():
                raise KeyboardInterrupt
            replace_atomically(self.part, self.path)

    def _finish(self, result):
        from .tally import exact_value

        f = self.f
        a = f.attrs
        t = result.tally
        for k, unit, doc in (
            ("sum_w", "1", "sum of the crossing weights w per bin"),
            ("sum_w2", "1", "sum over particles of their sum of w, squared"),
            ("count", "1", "number of crossings per bin"),
        ):
            v = t.count if k == "count" else exact_value(getattr(t, k))
            if k in f["tally"]:
                del f["tally/" + k]
            ds = f.create_dataset("tally/" + k, data=v)
            ds.attrs["units"] = unit
            ds.attrs["description"] = doc + " (depth, ring or whole sphere, column)"
        a["versions_json"] = json.dumps(result.versions, sort_keys=True)
        a["velunith_version"] = result.versions.get("velunith", "unknown")
        a["velunith_campaign_version"] = result.versions.get("velunith_campaign", "unknown")
        a["created_utc"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        a["elapsed_s"] = float(result.elapsed_s)
        a["backend"] = result.backend
        a["complete"] = True
        f.close()
        self.f = None

    def close(self):
        if self.f is not None:
            try:
                self.f.close()
            finally:
                self.f = None


def write_result(path, result: CampaignResult):
    """Writes `result` to the HDF5 file `path` (replacing it, creating
    missing folders) through a work file in the same folder renamed on
    success. Raises OSError when the folder cannot be written."""
    cfg = result.config
    w = ResultWriter(path, cfg, cfg.run.chunk_size or 0)
    ok = False
    try:
        ch = {
            "events": result.events,
            "particles": result.particles,
            "error_particle": np.asarray(result.error_particle, np.int64),
            "error_message": list(result.error_message),
        }
        w.commit(ch, result.tally, result.n_errors, 1)
        w.finish(result)
        ok = True
    finally:
        w.close()
        if not ok and os.path.lexists(w.part):
            os.unlink(w.part)


def _open(h5py, path):
    """The HDF5 file `path` open for reading. FileNotFoundError (with the
    usual text) for a missing file, ValueError for one that is not HDF5."""
    if not os.path.exists(path):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    try:
        return h5py.File(path, "r")
    except OSError as e:
        raise ValueError("%s: not a readable HDF5 file (%s)" % (path, e)) from e


def _check_format(f, path):
    if f.attrs.get("format") != FORMAT:
        raise ValueError("%s: not a velunith campaign file" % path)
    version = int(f.attrs["format_version"])
    if version != FORMAT_VERSION:
        raise ValueError(
            "%s: campaign file format %d; this version reads format %d (run the "
            "campaign again: velunith run %s)" % (path, version, FORMAT_VERSION, path)
        )
    if not bool(f.attrs.get("complete", False)):
        raise ValueError("%s: the run is not complete" % path)


def read_result(path) -> CampaignResult:
    """The campaign result stored in the HDF5 file `path`, with its events
    (if it has any). Raises OSError when it cannot be read and ValueError
    when it is not a complete campaign file of this version."""
    h5py = _h5py()
    path = os.fspath(path)
    f = _open(h5py, path)
    with f:
        _check_format(f, path)
        cfg = load_config(json.loads(f.attrs["config_json"]))
        g = f["tally/slot%d" % int(f.attrs["tally_slot"])]
        tally = Tallies(
            **{k: g[k][()] for k in _SLOT_KEYS},
            scatterings=int(g.attrs["scatterings"]),
            particles=int(g.attrs["particles"]),
        )
        events = particles = None
        if f["particles/status"].shape[0] > 0:
            events = {k: f["events/" + k][()] for k in EVENT_KEYS}
            particles = {k: f["particles/" + k][()] for k in PARTICLE_KEYS}
        msgs = [
            m.decode("utf-8") if isinstance(m, bytes) else str(m) for m in f["errors/message"][()]
        ]
        return CampaignResult(
            config=cfg,
            tally=tally,
            events=events,
            particles=particles,
            error_particle=f["errors/particle"][()],
            error_message=msgs,
            n_errors=int(f.attrs["n_errors"]),
            versions=json.loads(f.attrs["versions_json"]),
            elapsed_s=float(f.attrs["elapsed_s"]),
            backend=str(f.attrs["backend"]),
        )


def read_config(path):
    """The configuration stored in a campaign file (complete or a work file)."""
    h5py = _h5py()
    with _open(h5py, os.fspath(path)) as f:
        if f.attrs.get("format") != FORMAT:
            raise ValueError("%s: not a velunith campaign file" % os.fspath(path))
        return load_config(json.loads(f.attrs["config_json"]))
