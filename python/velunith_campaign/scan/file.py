"""A scan's HDF5 file: ScanResult, write_scan (once, verified) and
read_scan (see velunith_campaign.scan)."""

import json
import os
import time
from dataclasses import dataclass, field
from typing import Dict, Optional, Tuple

import numpy as np

from ..result import CampaignResult
from ..runner import transport_used
from ..tally import Tallies
from .config import ScanConfig, load_scan_config
from .counts import CEILING_STATUS, STATUS_DTYPE, Window, limits

SCAN_FORMAT = "velunith-scan"
SCAN_FORMAT_VERSION = 2
#: Older scan file versions read_scan still reads (version 1 held the
#: ceiling's status as an index; its limits are worked out again).
SCAN_FORMAT_READS = (1, 2)


#: Per-point numbers of a scan, in the (masses, sigmas) arrays of a result.
POINT_KEYS = (
    "count",
    "error",
    "error_bins",
    "error_chunks",
    "crossings",
    "particles",
    "chunks",
    "stopped",
    "skipped",
    "n_errors",
    "scatterings",
    "complete",
)
_POINT_TYPES = {
    "count": float,
    "error": float,
    "error_bins": float,
    "error_chunks": float,
    "crossings": np.int64,
    "particles": np.int64,
    "chunks": np.int64,
    "stopped": bool,
    "skipped": bool,
    "n_errors": np.int64,
    "scatterings": float,  # superheavy dark matter's totals pass 2^63
    "complete": bool,
}
_POINT_DOC = {
    "count": ("1", "expected signal count over the window"),
    "error": ("1", "its standard error (the larger of error_bins and error_chunks)"),
    "error_bins": ("1", "standard error from the per-particle sums, rings independent"),
    "error_chunks": (
        "1",
        "standard error from the spread of the chunks' counts (NaN below 4 chunks)",
    ),
    "crossings": ("1", "tallied crossings at the lab that can give a recoil above threshold"),
    "particles": ("1", "particles run"),
    "chunks": ("1", "complete chunks run"),
    "stopped": ("1", "whether the point stopped early (or was skipped)"),
    "skipped": ("1", "whether the point was settled without running (NaN count)"),
    "n_errors": ("1", "particles that failed"),
    "scatterings": ("1", "scatterings of all particles (float64)"),
    "complete": ("1", "whether the point is complete (only complete points count)"),
}


@dataclass
class ScanResult:
    """A scan: its ``config``, the lab's ``window``, the per-point arrays
    ``points`` (POINT_KEYS, shape (masses, sigmas)), the per-mass
    ``limits`` (see limits) and the tally of every complete point:
    ``tally(i, j)``, or ``point(i, j)`` as a CampaignResult. The tallies are
    held in ``tallies`` (a scan run without a file) or read on demand from
    the scan file ``path`` (a point's tally is about 0.1 MB)."""

    config: ScanConfig
    window: Window
    points: Dict[str, np.ndarray]
    limits: Dict[str, np.ndarray]
    tallies: Optional[Dict[Tuple[int, int], Tallies]] = None
    path: Optional[str] = None
    versions: Dict[str, str] = field(default_factory=dict)
    elapsed_s: float = 0.0
    backend: str = "local"

    def tally(self, i: int, j: int) -> Tallies:
        """The tally of point (i, j); ValueError if it is not complete."""
        if not self.points["complete"][i, j]:
            raise ValueError("point (%d, %d) of the scan is not complete" % (i, j))
        if self.tallies is not None:
            return self.tallies[(i, j)]
        with _h5py().File(self.path, "r") as f:
            return _read_tally(f[_point_group(i, j)])

    def point(self, i: int, j: int) -> CampaignResult:
        return CampaignResult(config=self.config.point(i, j), tally=self.tally(i, j))

    def same_data(self, other: "ScanResult") -> bool:
        """Whether both hold bit-identical tallies, counts and limits."""
        if self.config != other.config:
            return False
        done = self.points["complete"]
        if not np.array_equal(done, other.points["complete"]):
            return False
        for i, j in zip(*np.nonzero(done)):
            if not self.tally(i, j).same(other.tally(i, j)):
                return False
        for mine, theirs in ((self.points, other.points), (self.limits, other.limits)):
            if set(mine) != set(theirs):
                return False
            for k in mine:
                a, b = np.asarray(mine[k]), np.asarray(theirs[k])
                if a.shape != b.shape or a.tobytes() != b.tobytes():
                    return False
        return True


# ---------------------------------------------------------------------------
# The file
# ---------------------------------------------------------------------------

_SLOT_KEYS = ("sum_w", "sum_w2", "count", "status", "scatter_hist")
#: The sums of the experiment's response (absent when no crossing saw it).
_RESPONSE_KEYS = ("response_w", "response_w2")
_LIMIT_DOC = {
    "ceiling_cm2": (
        "cm^2",
        "largest cross-section with a count >= the exclusion count: interpolated "
        "(resolved) or a lower bound (lower_bound); NaN otherwise",
    ),
    "ceiling_lo_cm2": (
        "cm^2",
        "resolved: the ceiling of the counts minus their errors (1-sigma band); "
        "lower_bound: the bound",
    ),
    "ceiling_hi_cm2": (
        "cm^2",
        "resolved: the ceiling of the counts plus their errors (1-sigma band); NaN when unknown",
    ),
    "ceiling_status": ("1", "resolved, lower_bound, not_reached or beyond_grid"),
    "free_count_per_cm2": ("1/cm^2", "expected count without the Earth per unit cross-section"),
    "floor_cm2": ("cm^2", "cross-section where the count without the Earth is the exclusion count"),
    "excluded": ("1", "whether some cross-section of the mass is excluded"),
}


def _h5py():
    from ..io import h5py_module

    return h5py_module()


def _point_group(i, j):
    return "points/m%d_s%d" % (i, j)


def _write_scan_file(tmp, result: "ScanResult", point_tallies):
    """Writes the complete scan file `tmp`. Layout::

    /                 attributes: format = "velunith-scan", format_version,
                      scan_toml, scan_json, complete, points_done, time_samples,
                      versions_json, created_utc, elapsed_s, backend
    /grid/masses_GeV (M,), sigmas_cm2 (S,)
    /window/times_utc, theta_deg (n,), ring_weight (rings,); attribute depth_index
    /points/<key>     (M, S) per-point numbers (POINT_KEYS)
    /points/m<i>_s<j>/tally/...  the point's tallies' exact sums; config_json,
                      chunk_counts, chunk_particles of its chunks
    /limits/<key>     (M,) ceiling, its band and status, floor, free count
    """
    h5py = _h5py()
    scan, window = result.config, result.window
    with h5py.File(tmp, "x") as f:
        a = f.attrs
        a["format"] = SCAN_FORMAT
        a["format_version"] = SCAN_FORMAT_VERSION
        a["scan_toml"] = scan.to_toml()
        a["scan_json"] = scan.to_json()
        a["time_samples"] = np.int64(window.samples)
        for k, v, unit, doc in (
            ("masses_GeV", scan.masses_GeV, "GeV", "dark-matter masses of the grid"),
            ("sigmas_cm2", scan.sigmas_cm2, "cm^2", "cross-sections per nucleon of the grid"),
        ):
            ds = f.create_dataset("grid/" + k, data=np.asarray(v, dtype=float))
            ds.attrs["units"], ds.attrs["description"] = unit, doc
        used = [transport_used(scan.point(i, 0)) for i in range(len(scan.masses_GeV))]
        ds = f.create_dataset(
            "grid/transport",
            data=np.array([t.encode() for t in used], dtype=object),
            dtype=h5py.string_dtype("utf-8"),
        )
        ds.attrs["units"] = ""
        ds.attrs["description"] = "the transport used at each mass (run.transport resolved)"
        g = f.create_group("window")
        ds = g.create_dataset(
            "times_utc",
            data=np.array([t.encode() for t in window.times_utc], dtype=object),
            dtype=h5py.string_dtype("utf-8"),
        )
        ds.attrs["units"], ds.attrs["description"] = "UTC", "times the window is sampled at"
        ds = g.create_dataset("theta_deg", data=window.theta_deg)
        ds.attrs["units"], ds.attrs["description"] = "deg", "the lab's angle to the run's wind"
        ds = g.create_dataset("ring_weight", data=window.ring_weight)
        ds.attrs["units"], ds.attrs["description"] = (
            "1",
            "mean weight of every ring over the samples",
        )
        g.attrs["depth_index"] = np.int64(window.depth_index)
        for (i, j), t, st in point_tallies:
            cfg = scan.point(i, j)
            g = f.create_group(_point_group(i, j))
            g.attrs["config_json"] = cfg.to_json()
            g.attrs["mass_GeV"] = cfg.particle.mass_GeV
            g.attrs["sigma_cm2"] = cfg.particle.sigma_cm2
            g.attrs["first_error"] = st["first_error"]
            for k in _SLOT_KEYS + _RESPONSE_KEYS:
                if getattr(t, k) is not None:
                    g.create_dataset("tally/" + k, data=getattr(t, k))
            g["tally"].attrs["scatterings"] = int(t.scatterings)
            g["tally"].attrs["particles"] = int(t.particles)
            if t.splitting is not None:
                g["tally"].attrs["splitting_json"] = json.dumps(t.splitting, sort_keys=True)
            ds = g.create_dataset("chunk_counts", data=np.asarray(st["chunk_counts"], float))
            ds.attrs["units"], ds.attrs["description"] = "1", "expected count of each chunk alone"
            ds = g.create_dataset(
                "chunk_particles", data=np.asarray(st["chunk_particles"], dtype=np.int64)
            )
            ds.attrs["units"], ds.attrs["description"] = "1", "particles of each chunk"
        for k in POINT_KEYS:
            ds = f.create_dataset("points/" + k, data=result.points[k].astype(_POINT_TYPES[k]))
            ds.attrs["units"], ds.attrs["description"] = _POINT_DOC[k]
        for k, v in result.limits.items():
            ds = f.create_dataset("limits/" + k, data=_stored(v))
            ds.attrs["units"], ds.attrs["description"] = _LIMIT_DOC[k]
        f["limits/ceiling_status"].attrs["names"] = ",".join(CEILING_STATUS)
        a["points_done"] = np.int64(int(result.points["complete"].sum()))
        a["versions_json"] = json.dumps(result.versions, sort_keys=True)
        a["created_utc"] = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        a["elapsed_s"] = float(result.elapsed_s)
        a["backend"] = result.backend
        a["complete"] = True


def write_scan(path, result: "ScanResult", point_tallies=None):
    """Writes the scan `result` to the HDF5 file `path` once (see
    velunith_campaign.store.write_once), with the tallies of its complete
    points: `point_tallies` yields ((i, j), tally, state) (state: a dict
    with ``first_error``, ``chunk_counts``, ``chunk_particles``), by
    default the result's own tallies. The file is read back and compared
    with `result` before it is renamed onto `path`. Raises OSError naming
    the file and its errno, ValueError when it does not read back as
    written; `path` is then left as it was."""
    from ..store import write_once

    written = {}

    def tallies():
        if point_tallies is not None:
            yield from point_tallies
            return
        for (i, j), t in sorted(result.tallies.items()):
            yield (i, j), t, {"first_error": "", "chunk_counts": [], "chunk_particles": []}

    def write(tmp):
        def keep():
            for p, t, st in tallies():
                written[p] = t
                yield p, t, st

        _write_scan_file(tmp, result, keep())

    def verify(tmp):
        back = read_scan(tmp)
        back.path = tmp
        mine = ScanResult(
            config=result.config,
            window=result.window,
            points=result.points,
            limits=result.limits,
            tallies=written,
        )
        if set(written) != {
            (int(i), int(j)) for i, j in zip(*np.nonzero(result.points["complete"]))
        } or not back.same_data(mine):
            raise ValueError("%s: the written scan does not read back as the run's data" % tmp)

    return write_once(path, write, verify)


def _stored(v):
    """A limits array as h5py writes it: texts as UTF-8 strings."""
    v = np.asarray(v)
    if v.dtype.kind == "U":
        return np.array(list(v.ravel()), dtype=_h5py().string_dtype("utf-8")).reshape(v.shape)
    return v


def _loaded(ds):
    """A limits dataset as limits() gives it (texts as STATUS_DTYPE)."""
    if ds.dtype.kind in ("O", "S"):
        return np.array(ds.asstr()[()], dtype=STATUS_DTYPE)
    return ds[()]


def _read_tally(g) -> Tallies:
    t = g["tally"]
    return Tallies(
        **{k: t[k][()] for k in _SLOT_KEYS},
        **{k: t[k][()] for k in _RESPONSE_KEYS if k in t},
        scatterings=int(t.attrs["scatterings"]),
        particles=int(t.attrs["particles"]),
        splitting=json.loads(t.attrs["splitting_json"]) if "splitting_json" in t.attrs else None,
    )


def is_scan_file(path) -> bool:
    """Whether `path` is an HDF5 file written by a scan (complete or not)."""
    try:
        h5py = _h5py()
        with h5py.File(os.fspath(path), "r") as f:
            return f.attrs.get("format") == SCAN_FORMAT
    except (OSError, ImportError):
        return False


def read_scan(path) -> ScanResult:
    """The scan stored in the HDF5 file `path`. Raises OSError when it
    cannot be read, ValueError when it is not a complete scan file of this
    version."""
    from ..io import open_hdf5

    h5py = _h5py()
    path = os.fspath(path)
    with open_hdf5(h5py, path) as f:
        if f.attrs.get("format") != SCAN_FORMAT:
            raise ValueError("%s: not a velunith scan file" % path)
        version = int(f.attrs["format_version"])
        if version not in SCAN_FORMAT_READS:
            raise ValueError(
                "%s: scan file format %d; this version reads formats %s"
                % (path, version, ", ".join(str(v) for v in SCAN_FORMAT_READS))
            )
        if not bool(f.attrs.get("complete", False)):
            raise ValueError("%s: the scan is not complete" % path)
        scan = load_scan_config(json.loads(f.attrs["scan_json"]))
        w = f["window"]
        window = Window(
            times_utc=np.array(
                [t.decode() if isinstance(t, bytes) else str(t) for t in w["times_utc"][()]]
            ),
            theta_deg=w["theta_deg"][()],
            ring_weight=w["ring_weight"][()],
            depth_index=int(w.attrs["depth_index"]),
        )
        points = {k: f["points/" + k][()] for k in POINT_KEYS}
        if version == 1:
            # The ceilings of version 1 did not tell a bound from a result:
            # worked out again from the points.
            lim = limits(scan, points["count"], points["error"], f["limits/free_count_per_cm2"][()])
        else:
            lim = {k: _loaded(f["limits/" + k]) for k in _LIMIT_DOC}
        return ScanResult(
            config=scan,
            window=window,
            points=points,
            limits=lim,
            path=path,
            versions=json.loads(f.attrs["versions_json"]),
            elapsed_s=float(f.attrs["elapsed_s"]),
            backend=str(f.attrs["backend"]),
        )
