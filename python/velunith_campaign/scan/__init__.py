"""Scans over the dark-matter mass and cross-section, and the detection
ceiling of an experiment.

A scan runs one campaign with tallies for every point (m, sigma) of a grid
and turns each into the number of nuclear recoils an experiment at an
underground lab expects:

    N = exposure * (time average over the window of the rate above threshold),

the rate being velunith_campaign.lab's (spin-independent, coherent) at the
lab's angle Theta(t) to the wind, tallied by the engine at every crossing
at the crossing's exact speed (the point's tally.count_* keys name the
experiment: lab.count_response), so no speed bins enter the count. Every
point runs the same particles (the same seed: neighbouring points see the
same initial conditions, which makes N smooth along the grid).

Time average. The window is cut into n equal parts (n = its length in hours
times 2, rounded up: at most half an hour apart; at least 2, at most
MAX_TIME_SAMPLES) and the lab's Theta is taken at their centres. Theta
enters the rate only through the weights of the two rings around it, so the
average rate is the rate of the rings weighted by their mean weights over
the samples, and its error follows from the rings' (independent) errors. The
halo of the run is the one of source.date (by default the middle of the
window): the Earth's rotation is followed, its orbit's change of the
Earth's speed through the halo over the window is not.

Errors. A count's standard error is the larger of two estimates: the
per-particle sums of the tallied rate with the rings taken as independent
(a particle's crossings in two rings are correlated, so it can be a lower
estimate), and,
from MIN_CHUNKS complete chunks on, the spread of the counts of the chunks
(batch means: the chunks are independent, so this one includes every
correlation).

Early stopping. After each complete chunk a point stops when
  - at least MIN_CHUNKS chunks are complete,
  - its count rests on at least MIN_CROSSINGS tallied crossings that can give
    a recoil above threshold (fewer, and the heavy-tailed weights leave the
    error itself unreliable; a count of zero never stops early), and
  - |N - exclusion_count| >= stop_sigma * error (default 5 standard errors).
Only the decision (excluded or not) of a stopped point is read from it: the
probability that a stopped point falls on the wrong side is below
chunks x 6e-7 for Gaussian errors at 5 sigma (about 6e-5 with 100 chunks).
Its count is reported with its (larger) error; the stopping time depends
on the data, which can move the count of a stopped point by a fraction of
its error, but such a point lies at least stop_sigma errors from the
exclusion count. The points near it, which place the ceiling, never stop
early and run to full statistics. A stopped point's tallies are those of its
complete chunks.

Ceiling and floor. A count is resolved when it is non-zero with a
standard error of at most MAX_RESOLVED_REL_ERROR of itself. A count of zero
only says that the true count is below about the resolution F(sigma)/N (F:
the count without the Earth, N: the point's particles), which near a
ceiling is usually far above the exclusion count. For each mass, with j the
largest cross-section whose count reaches the exclusion count, the ceiling
is (ceiling_status):
  - "resolved": the counts at j and j + 1 are both resolved; the ceiling is
    interpolated between them linearly in log sigma against log N, and its
    1-sigma band is the same crossing of the counts all moved down, and all
    moved up, by their errors (the points see the same particles, so their
    errors move together; an edge whose moved crossing is not resolved is
    NaN);
  - "lower_bound": the count at j + 1 is zero or not resolved: the ceiling
    is at least the largest resolved cross-section whose count reaches the
    exclusion count (sigma_j unless that count is itself unresolved), and
    nothing is known above it: more particles per point (not a finer grid)
    move it;
  - "not_reached": no point of the grid is excluded;
  - "beyond_grid": excluded up to the grid's largest sigma.
The floor is the usual limit without the Earth: the free halo's count is
linear in sigma, so it is computed once per mass from the halo's speed
distribution (no scattering, no Monte Carlo) and the floor is the sigma
where it equals the exclusion count. The excluded band of a mass lies
between its floor and its ceiling.

Cut. Without run.Tcut_GeV each point stops following particles slower than
TCUT_SPEED_FRACTION of the slowest speed that can give a recoil above
threshold on any nucleus of the target: they only slow down further and can
never add to the count (particle i's history depends on (seed, i) alone, so
this changes no other particle).
"""

from ..runner import run_chunk
from .config import (  # noqa: F401 (the keys tests read)
    _EXPERIMENT_KEYS,
    _SCAN_KEYS,
    EXCLUSION_COUNT,
    LAB_ROCK,
    LIGHT_TCUT_ENERGY_FRACTION,
    MAX_GRID,
    SCAN_SPLITTING,
    STOP_SIGMA,
    TCUT_SPEED_FRACTION,
    Experiment,
    ScanConfig,
    describe_scan_schema,
    load_scan_config,
)
from .counts import (
    CEILING_STATUS,
    FREE_HALO_BIN_KM_S,
    MAX_RESOLVED_REL_ERROR,
    MAX_TIME_SAMPLES,
    STATUS_DTYPE,
    TIME_STEP_H,
    Window,
    count_coefficients,
    expected_count,
    free_count_per_cm2,
    halo_assumption,
    limits,
    make_window,
    resolution,
    time_samples,
)
from .file import (
    POINT_KEYS,
    SCAN_FORMAT,
    SCAN_FORMAT_READS,
    SCAN_FORMAT_VERSION,
    ScanResult,
    is_scan_file,
    read_scan,
    write_scan,
)
from .plot import plot_scan
from .run import (
    MIN_CHUNKS,
    MIN_CROSSINGS,
    ZERO_EVENTS,
    PointRun,
    PointSchedule,
    decided,
    run_scan,
    settled_below,
)

__all__ = [
    "CEILING_STATUS",
    "EXCLUSION_COUNT",
    "Experiment",
    "FREE_HALO_BIN_KM_S",
    "LAB_ROCK",
    "LIGHT_TCUT_ENERGY_FRACTION",
    "MAX_GRID",
    "MAX_RESOLVED_REL_ERROR",
    "MAX_TIME_SAMPLES",
    "MIN_CHUNKS",
    "MIN_CROSSINGS",
    "POINT_KEYS",
    "PointRun",
    "PointSchedule",
    "SCAN_FORMAT",
    "SCAN_FORMAT_READS",
    "SCAN_FORMAT_VERSION",
    "SCAN_SPLITTING",
    "STATUS_DTYPE",
    "STOP_SIGMA",
    "ScanConfig",
    "ScanResult",
    "TCUT_SPEED_FRACTION",
    "TIME_STEP_H",
    "Window",
    "ZERO_EVENTS",
    "count_coefficients",
    "decided",
    "describe_scan_schema",
    "expected_count",
    "free_count_per_cm2",
    "halo_assumption",
    "is_scan_file",
    "limits",
    "load_scan_config",
    "make_window",
    "plot_scan",
    "read_scan",
    "resolution",
    "run_chunk",
    "run_scan",
    "settled_below",
    "time_samples",
    "write_scan",
]
