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

Writing (CampaignFile, write_campaign): the file is written once, when the run is
complete, into a temporary file beside the target, read back and compared
with the run's data, synced and renamed onto the target; the target name
never holds a partial result. While a campaign runs, its complete chunks
are kept in the run's journal (velunith_campaign.journal), not here. The
/tally/slot0 group holds the run's tally (tally_slot = 0; slot1 is empty).
The configuration inside is enough to run the campaign again
(``velunith run FILE.h5``).
"""

import errno
import json
import os
import time

import numpy as np

from .config import load_config
from .result import EVENT_KEYS, MAX_ERRORS, PARTICLE_KEYS, STATUS, CampaignResult
from .tally import ARRAY_KEYS, Tallies, edges, ring_axis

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


def _read_slot(g) -> Tallies:
    """The tally stored in the slot group `g` of a campaign file."""
    return Tallies(
        **{k: g[k][()] for k in ARRAY_KEYS},
        scatterings=int(g.attrs["scatterings"]),
        particles=int(g.attrs["particles"]),
        splitting=_read_splitting(g),
    )


def _read_splitting(slot):
    """The splitting record of a tally slot (Tallies.splitting); None for
    an analog run, whose files have none."""
    text = slot.attrs.get("splitting_json")
    return None if text is None else json.loads(text)


def h5py_module():
    """The h5py module; ImportError naming the extra to install without it."""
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
    from .store import check_output

    out = os.fspath(out)
    check_output(out)  # not onto a device, FIFO or folder
    tmp = work_path(out)
    try:
        fig.savefig(tmp, dpi=dpi, format="png")
        check_output(out)
        replace_atomically(tmp, out)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise
    return out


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


_TALLY_VALUES = {
    "sum_w": "sum of the crossing weights w per bin",
    "sum_w2": "sum over particles of their sum of w, squared",
    "count": "number of crossings per bin",
}


def _create_layout(f, cfg, chunk_size):
    """The datasets and attributes of a campaign file, with empty events
    and the tallies' datasets (slot1 the empty tally, the rest zeros until
    the run's data are written)."""
    from .transport import transport_used

    h5py = h5py_module()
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
    empty = Tallies.empty(cfg)
    for slot in (0, 1):
        g = f.create_group("tally/slot%d" % slot)
        for k in ARRAY_KEYS:
            g.create_dataset(k, data=getattr(empty, k))
        g.attrs["scatterings"] = 0
        g.attrs["particles"] = 0
    for k, doc in _TALLY_VALUES.items():
        dt = empty.count.dtype if k == "count" else float
        ds = f.create_dataset("tally/" + k, shape=empty.count.shape, dtype=dt)
        ds.attrs["units"] = "1"
        ds.attrs["description"] = doc + " (depth, ring or whole sphere, column)"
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


def _append(ds, data):
    data = np.asarray(data)
    at = ds.shape[0]
    ds.resize(at + len(data), axis=0)
    if len(data):
        ds[at:] = data


_ROW_NAMES = (
    ["events/" + k for k in EVENT_KEYS]
    + ["particles/" + k for k in PARTICLE_KEYS]
    + ["errors/particle", "errors/message"]
)


def _write_data(f, result: CampaignResult, event_chunks, chunks_done):
    """Writes the run's data into the campaign file `f` (made by
    _create_layout); returns the checksum (BLAKE2b) of every event and
    particle dataset's bytes as written."""
    import hashlib

    t = result.tally
    sums = {name: hashlib.blake2b(digest_size=32) for name in _ROW_NAMES[:-2]}
    # Each dataset looked up once (a lookup costs about 0.3 ms), and the
    # rows counted as they are written.
    ds = {name: f[name] for name in _ROW_NAMES}
    rows = dict.fromkeys(_ROW_NAMES, 0)
    for ch in event_chunks:
        for group, keys, types in (
            ("events", EVENT_KEYS, _EVENT_TYPES),
            ("particles", PARTICLE_KEYS, _PARTICLE_TYPES),
        ):
            for k in keys:
                name = group + "/" + k
                data = np.ascontiguousarray(np.asarray(ch[group][k]).astype(types[k]))
                _append(ds[name], data)
                rows[name] += len(data)
                sums[name].update(data.tobytes())
    errors_p = np.asarray(result.error_particle, np.int64)[:MAX_ERRORS]
    messages = [m.encode("utf-8") for m in result.error_message[:MAX_ERRORS]]
    _append(ds["errors/particle"], errors_p)
    _append(ds["errors/message"], np.array(messages, dtype=object))
    rows["errors/particle"], rows["errors/message"] = len(errors_p), len(messages)
    g = f["tally/slot0"]
    for k in ARRAY_KEYS:
        g[k][...] = getattr(t, k)
    g.attrs["scatterings"] = int(t.scatterings)
    g.attrs["particles"] = int(t.particles)
    if t.splitting is not None:
        g.attrs["splitting_json"] = json.dumps(t.splitting, sort_keys=True)
    from .tally import exact_value

    for k in _TALLY_VALUES:
        f["tally/" + k][...] = t.count if k == "count" else exact_value(getattr(t, k))
    a = f.attrs
    a["n_errors"] = np.int64(result.n_errors)
    a["rows_json"] = json.dumps(rows, sort_keys=True)
    a["chunks_done"] = np.int64(chunks_done)
    a["tally_slot"] = np.int64(0)
    a["versions_json"] = json.dumps(result.versions, sort_keys=True)
    a["velunith_version"] = result.versions.get("velunith", "unknown")
    a["velunith_campaign_version"] = result.versions.get("velunith_campaign", "unknown")
    a["created_utc"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    a["elapsed_s"] = float(result.elapsed_s)
    a["backend"] = result.backend
    a["complete"] = True
    return {k: v.hexdigest() for k, v in sums.items()}


def _verify_file(tmp, result: CampaignResult, sums):
    """Reads `tmp` back and raises ValueError unless its tallies, failures
    and the bytes of its events are the run's."""
    import hashlib

    with h5py_module().File(tmp, "r") as f:
        _check_format(f, tmp)
        g = f["tally/slot%d" % int(f.attrs["tally_slot"])]
        back = _read_slot(g)
        msgs = [
            m.decode("utf-8") if isinstance(m, bytes) else str(m) for m in f["errors/message"][()]
        ]
        same = (
            back.same(result.tally)
            and int(f.attrs["n_errors"]) == result.n_errors
            and msgs == list(result.error_message[:MAX_ERRORS])
            and np.array_equal(
                f["errors/particle"][()], np.asarray(result.error_particle)[:MAX_ERRORS]
            )
            and f.attrs["config_json"] == result.config.to_json()
        )
        if same:
            for name, want in sums.items():
                h, ds, step = hashlib.blake2b(digest_size=32), f[name], 1 << 20
                for at in range(0, ds.shape[0], step):
                    h.update(np.ascontiguousarray(ds[at : at + step]).tobytes())
                same = same and h.hexdigest() == want
    if not same:
        raise ValueError("%s: the written result does not read back as the run's data" % tmp)


class CampaignFile:
    """The result file of a campaign into `path`, written once (see
    velunith_campaign.store.OnceFile): made when the run starts, with its
    layout (datasets, edges, configuration) written in a background thread
    while the first chunks run (`background`), and its data written,
    verified and renamed onto `path` by finish(). discard() drops it."""

    def __init__(self, path, cfg, chunk_size: int, background: bool = True):
        import threading

        from .store import OnceFile

        self.once = OnceFile(path)
        self.cfg, self.chunk_size = cfg, chunk_size
        self._f, self._error = None, None
        self._thread = threading.Thread(target=self._begin, daemon=True)
        if background:
            self._thread.start()
        else:
            self._begin()

    def _begin(self):
        try:
            f = h5py_module().File(self.once.tmp, "x")
            self._f = f
            _create_layout(f, self.cfg, self.chunk_size)
        except BaseException as e:  # raised by finish()
            self._error = e

    def _wait(self):
        if self._thread.is_alive() or self._thread.ident is not None:
            self._thread.join()

    def finish(self, result: CampaignResult, event_chunks, chunks_done: int):
        """Writes the campaign `result` (its tallies and failures, and the
        kept events and per-particle arrays given chunk by chunk by the
        iterable `event_chunks`: dicts with ``events`` and ``particles`` in
        index order), reads it back and compares, then renames it onto the
        output. Raises OSError naming the file and its errno when it cannot
        be written, ValueError when it does not read back as written; the
        output is then left as it was."""
        from .store import write_error

        self._wait()
        try:
            try:
                from .journal import fault

                fault("store")
                if self._error is not None:
                    raise self._error
                with self._f as f:
                    sums = _write_data(f, result, event_chunks, chunks_done)
                self._f = None
            except OSError as e:
                raise write_error(e, self.once.path) from None
        except BaseException:
            self.discard()
            raise
        return self.once.finish(lambda tmp: _verify_file(tmp, result, sums))

    def discard(self):
        self._wait()
        if self._f is not None:
            try:
                self._f.close()
            except Exception:  # the file is dropped anyway
                pass
            self._f = None
        self.once.discard()


def write_campaign(path, result: CampaignResult, chunk_size: int, event_chunks, chunks_done=1):
    """Writes the campaign `result` to the HDF5 file `path` once (see
    CampaignFile.finish; `event_chunks()` gives the iterable of events).
    Raises OSError naming the file and its errno when it cannot be written,
    ValueError when it does not read back as written; `path` is then left
    as it was."""
    out = CampaignFile(path, result.config, chunk_size, background=False)
    return out.finish(result, event_chunks(), chunks_done)


def write_result(path, result: CampaignResult):
    """Writes `result` to the HDF5 file `path` (replacing it, creating
    missing folders) through a temporary file in the same folder, verified
    and renamed on success. Raises OSError when the folder cannot be
    written."""
    path = os.fspath(path)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    cfg = result.config

    def chunks():
        if result.events is not None:
            yield {"events": result.events, "particles": result.particles}

    return write_campaign(path, result, cfg.run.chunk_size or 0, chunks)


def open_hdf5(h5py, path):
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


def read_result(path, with_events=True) -> CampaignResult:
    """The campaign result stored in the HDF5 file `path`, with its events
    (if it has any and `with_events`). Raises OSError when it cannot be read and ValueError
    when it is not a complete campaign file of this version."""
    h5py = h5py_module()
    path = os.fspath(path)
    f = open_hdf5(h5py, path)
    with f:
        _check_format(f, path)
        cfg = load_config(json.loads(f.attrs["config_json"]))
        g = f["tally/slot%d" % int(f.attrs["tally_slot"])]
        tally = _read_slot(g)
        events = particles = None
        if with_events and f["particles/status"].shape[0] > 0:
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
    h5py = h5py_module()
    with open_hdf5(h5py, os.fspath(path)) as f:
        if f.attrs.get("format") != FORMAT:
            raise ValueError("%s: not a velunith campaign file" % os.fspath(path))
        return load_config(json.loads(f.attrs["config_json"]))
