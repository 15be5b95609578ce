"""The result of a campaign: its tallies, optionally the raw crossing events
of some particles, the failures, the configuration and where it came from."""

from dataclasses import dataclass, field
from typing import Dict, List, Optional

import numpy as np

from .config import Config
from .tally import Tallies

#: Crossing-event arrays: particle index, depth index (into run.depths_km),
#: time (s), kinetic energy (GeV), position (km, (k, 3)), momentum (GeV, (k, 3)).
EVENT_KEYS = ("particle", "depth", "t", "T", "r", "p3")
#: Per-particle arrays of the particles whose events are kept (particles 0
#: to k - 1): scatterings, status (codes of STATUS), and the Earth-frame
#: speed at injection (km/s; NaN where it is unknown).
PARTICLE_KEYS = ("n_scatter", "status", "v_initial_km_s")


def _status_names():
    import velunith

    return tuple(velunith.ENSEMBLE_STATUS)


#: Meaning of the status codes (velunith.ENSEMBLE_STATUS).
STATUS = _status_names()
#: Most failure messages a result keeps (all failures are counted).
MAX_ERRORS = 1000


@dataclass
class CampaignResult:
    """``tally``: the run's Tallies. ``events`` and ``particles``: the raw
    events and per-particle arrays of the particles run.events asked for
    (None when none were kept, or when they were streamed to a file and not
    read back). ``error_particle`` / ``error_message``: the first MAX_ERRORS
    failures; ``n_errors`` counts them all."""

    config: Config
    tally: Optional[Tallies]
    events: Optional[Dict[str, np.ndarray]] = None
    particles: Optional[Dict[str, np.ndarray]] = None
    error_particle: np.ndarray = field(default_factory=lambda: np.zeros(0, np.int64))
    error_message: List[str] = field(default_factory=list)
    n_errors: int = 0
    versions: Dict[str, str] = field(default_factory=dict)
    elapsed_s: float = 0.0
    backend: str = "local"

    @property
    def n_particles(self) -> int:
        if self.tally is not None:
            return int(self.tally.particles)
        return int(len(self.particles["status"]))

    def status_counts(self) -> Dict[str, int]:
        if self.tally is not None:
            counts = self.tally.status
        else:
            counts = np.bincount(self.particles["status"].astype(np.int64), minlength=len(STATUS))
        return {name: int(counts[i]) for i, name in enumerate(STATUS)}

    def same_data(self, other: "CampaignResult") -> bool:
        """Whether both hold bit-identical tallies, events, summaries and
        errors."""
        if (self.tally is None) != (other.tally is None):
            return False
        if self.tally is not None and not self.tally.same(other.tally):
            return False
        for mine, theirs, keys in (
            (self.events, other.events, EVENT_KEYS),
            (self.particles, other.particles, PARTICLE_KEYS),
        ):
            if (mine is None) != (theirs is None):
                return False
            if mine is None:
                continue
            for k in keys:
                a, b = np.asarray(mine[k]), np.asarray(theirs[k])
                if a.shape != b.shape or a.dtype != b.dtype or a.tobytes() != b.tobytes():
                    return False
        return (
            np.array_equal(self.error_particle, other.error_particle)
            and list(self.error_message) == list(other.error_message)
            and self.n_errors == other.n_errors
        )
