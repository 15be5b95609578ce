"""One self-describing HDF5 file per campaign.

Layout (every dataset has a ``units`` and a ``description`` attribute)::

    /                 attributes: format = "velunith-campaign", format_version,
                      config_toml, config_json, seed, n_particles, versions_json,
                      velunith_version, velunith_campaign_version, created_utc,
                      elapsed_s, backend, status_names
    /run/depths_km    (d,)      depths of the crossing spheres, km
    /events/particle  (k,)      particle index of each crossing
    /events/depth     (k,)      index into /run/depths_km
    /events/t         (k,)      time, s
    /events/T         (k,)      kinetic energy, GeV
    /events/r         (k, 3)    position, km (Earth-centred, galactic axes)
    /events/p3        (k, 3)    momentum, GeV
    /particles/n_scatter       (n,) scatterings of each particle
    /particles/status          (n,) how it ended (codes of status_names)
    /particles/v_initial_km_s  (n,) Earth-frame speed at injection, km/s
    /errors/particle  (e,)      particles that failed, with
    /errors/message   (e,)      the library's message

The file is written under a temporary name in the same folder and renamed
onto the target only when complete, so an interrupted write never leaves a
partial file under the target name. The configuration inside is enough to
run the campaign again (``velunith run FILE.h5``).
"""
import errno
import json
import os
import secrets
import time

import numpy as np

from .config import load_config
from .result import EVENT_KEYS, PARTICLE_KEYS, STATUS, CampaignResult

FORMAT = "velunith-campaign"
FORMAT_VERSION = 1

_EVENT_DOC = {
    "particle": ("1", "particle index of each crossing"),
    "depth": ("1", "index into /run/depths_km"),
    "t": ("s", "time of the crossing"),
    "T": ("GeV", "kinetic energy"),
    "r": ("km", "position (x, y, z), Earth-centred with galactic axes"),
    "p3": ("GeV", "momentum (x, y, z)"),
}
_PARTICLE_DOC = {
    "n_scatter": ("1", "number of scatterings"),
    "status": ("1", "how the particle ended: index into the root attribute status_names"),
    "v_initial_km_s": ("km/s", "Earth-frame speed at injection (NaN if unknown)"),
}


def _h5py():
    try:
        import h5py
    except ImportError as e:  # pragma: no cover - depends on the installation
        raise ImportError("h5py is needed for campaign files: pip install h5py") from e
    return h5py


def write_result(path, result: CampaignResult):
    """Writes `result` to the HDF5 file `path` (replacing it) through a
    temporary file in the same folder renamed on success. Raises OSError
    when the folder cannot be written."""
    h5py = _h5py()
    path = os.fspath(path)
    folder = os.path.dirname(os.path.abspath(path))
    tmp = os.path.join(folder, ".%s.%d.%s.part" % (os.path.basename(path), os.getpid(),
                                                   secrets.token_hex(4)))
    try:
        with h5py.File(tmp, "x") as f:  # "x": never an existing file
            cfg = result.config
            a = f.attrs
            a["format"] = FORMAT
            a["format_version"] = FORMAT_VERSION
            a["config_toml"] = cfg.to_toml()
            a["config_json"] = cfg.to_json()
            a["seed"] = np.uint64(cfg.run.seed)
            a["n_particles"] = np.int64(result.n_particles)
            a["versions_json"] = json.dumps(result.versions, sort_keys=True)
            a["velunith_version"] = result.versions.get("velunith", "unknown")
            a["velunith_campaign_version"] = result.versions.get("velunith_campaign", "unknown")
            a["created_utc"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
            a["elapsed_s"] = float(result.elapsed_s)
            a["backend"] = result.backend
            a["status_names"] = ",".join(STATUS)
            d = f.create_dataset("run/depths_km", data=np.asarray(cfg.run.depths_km, float))
            d.attrs["units"] = "km"
            d.attrs["description"] = "depths below the surface of the crossing spheres"
            for k in EVENT_KEYS:
                ds = f.create_dataset("events/" + k, data=result.events[k])
                ds.attrs["units"], ds.attrs["description"] = _EVENT_DOC[k]
            for k in PARTICLE_KEYS:
                ds = f.create_dataset("particles/" + k, data=result.particles[k])
                ds.attrs["units"], ds.attrs["description"] = _PARTICLE_DOC[k]
            f.create_dataset("errors/particle", data=np.asarray(result.error_particle, np.int64))
            f.create_dataset("errors/message",
                             data=np.array([m.encode("utf-8") for m in result.error_message],
                                           dtype=h5py.string_dtype("utf-8")),
                             dtype=h5py.string_dtype("utf-8"))
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def _open(h5py, path):
    """The HDF5 file `path` open for reading. FileNotFoundError (with the
    usual text) for a missing file, ValueError for one that is not HDF5."""
    if not os.path.exists(path):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    try:
        return h5py.File(path, "r")
    except OSError as e:
        raise ValueError("%s: not a readable HDF5 file (%s)" % (path, e)) from e


def read_result(path) -> CampaignResult:
    """The campaign result stored in the HDF5 file `path`. Raises OSError
    when it cannot be read and ValueError when it is not a campaign file."""
    h5py = _h5py()
    path = os.fspath(path)
    f = _open(h5py, path)
    with f:
        if f.attrs.get("format") != FORMAT:
            raise ValueError("%s: not a velunith campaign file" % path)
        if int(f.attrs["format_version"]) > FORMAT_VERSION:
            raise ValueError("%s: campaign file format %d is newer than this version reads (%d)"
                             % (path, int(f.attrs["format_version"]), FORMAT_VERSION))
        cfg = load_config(json.loads(f.attrs["config_json"]))
        events = {k: f["events/" + k][()] for k in EVENT_KEYS}
        particles = {k: f["particles/" + k][()] for k in PARTICLE_KEYS}
        msgs = [m.decode("utf-8") if isinstance(m, bytes) else str(m)
                for m in f["errors/message"][()]]
        return CampaignResult(
            config=cfg, events=events, particles=particles,
            error_particle=f["errors/particle"][()], error_message=msgs,
            versions=json.loads(f.attrs["versions_json"]),
            elapsed_s=float(f.attrs["elapsed_s"]), backend=str(f.attrs["backend"]))


def read_config(path):
    """The configuration stored in a campaign file."""
    h5py = _h5py()
    with _open(h5py, os.fspath(path)) as f:
        if f.attrs.get("format") != FORMAT:
            raise ValueError("%s: not a velunith campaign file" % os.fspath(path))
        return load_config(json.loads(f.attrs["config_json"]))
