"""The result of a campaign: crossing events, per-particle summaries, the
configuration and where it came from."""
from dataclasses import dataclass, field
from typing import Dict, List

import numpy as np

from .config import Config

#: Crossing-event arrays: particle index, depth index (into run.depths_km),
#: time (s), kinetic energy (GeV), position (km, (k, 3)), momentum (GeV, (k, 3)).
EVENT_KEYS = ("particle", "depth", "t", "T", "r", "p3")
#: Per-particle arrays: scatterings, status (codes of STATUS), and the
#: Earth-frame speed at injection (km/s; NaN where it is unknown).
PARTICLE_KEYS = ("n_scatter", "status", "v_initial_km_s")
#: Meaning of the status codes.
STATUS = ("not_run", "left_earth", "below_Tcut", "injection_failed", "library_error")


@dataclass
class CampaignResult:
    config: Config
    events: Dict[str, np.ndarray]
    particles: Dict[str, np.ndarray]
    error_particle: np.ndarray
    error_message: List[str]
    versions: Dict[str, str] = field(default_factory=dict)
    elapsed_s: float = 0.0
    backend: str = "local"

    @property
    def n_particles(self) -> int:
        return int(len(self.particles["status"]))

    def status_counts(self) -> Dict[str, int]:
        counts = np.bincount(self.particles["status"].astype(np.int64), minlength=len(STATUS))
        return {name: int(counts[i]) for i, name in enumerate(STATUS)}

    def same_data(self, other: "CampaignResult") -> bool:
        """Whether both hold bit-identical events, summaries and errors."""
        for group, keys in ((self.events, EVENT_KEYS), (self.particles, PARTICLE_KEYS)):
            other_group = other.events if group is self.events else other.particles
            for k in keys:
                a, b = np.asarray(group[k]), np.asarray(other_group[k])
                if a.shape != b.shape or a.dtype != b.dtype:
                    return False
                if a.tobytes() != b.tobytes():
                    return False
        return (np.array_equal(self.error_particle, other.error_particle)
                and list(self.error_message) == list(other.error_message))
