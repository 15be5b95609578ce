"""What a run may lose: the particles whose histories did not end (failed
injections, model errors, the scattering bound) and the tolerance
``run.max_failed_fraction`` that decides whether a run with such losses is a
result.

A failed particle's whole history is missing from the tallies. By default
any failure makes the run fail (its command exits non-zero with the count and
the first message); a tolerance f > 0 accepts up to a fraction f of the
particles, and the estimators then normalise by the particles whose histories
ended (``completed``): the failed histories are left out as if they had not
been run, which biases the estimates only as far as the failed particles
differ from the others (at most the fraction f of the histories).
"""

from typing import Optional

import numpy as np

#: The statuses of particles whose history ended as the transport meant it
#: to (the others failed; a particle that missed the Earth stands for flux
#: that passes it); "not_run" counts particles of a cancelled run.
ENDED_STATUSES = ("left_earth", "below_Tcut", "missed_earth")


class RunFailed(RuntimeError):
    """A run that lost more particles than its run.max_failed_fraction allows."""


def _status_names():
    import velunith

    return tuple(velunith.ENSEMBLE_STATUS)


def failed_count(status_counts) -> int:
    """The particles that failed, from per-status counts (a sequence in the
    order of velunith.ENSEMBLE_STATUS)."""
    names = _status_names()
    counts = np.asarray(status_counts, dtype=np.uint64)
    return int(sum(int(counts[i]) for i, name in enumerate(names[: len(counts)]) if _failed(name)))


def _failed(name: str) -> bool:
    return name not in ENDED_STATUSES and name != "not_run"


def completed(tally) -> int:
    """The particles of a Tallies whose histories ended (all run particles
    less the failed ones); at least 1."""
    return max(int(tally.particles) - failed_count(tally.status), 1)


def failure_text(n_failed: int, n_particles: int, first_message: Optional[str]) -> str:
    """'k of N particles failed (x %); first: ...'."""
    frac = n_failed / n_particles if n_particles else 0.0
    text = "%d of %d particles failed (%.3g %%)" % (n_failed, n_particles, 100 * frac)
    if first_message:
        text += "; first: %s" % first_message
    return text


def check_failures(
    n_failed: int,
    n_particles: int,
    first_message: Optional[str],
    max_failed_fraction: float,
    where: str = "",
) -> Optional[str]:
    """None when no particle failed; the note for the summary when the
    failures are within max_failed_fraction. Raises RunFailed naming the
    count, the first message and run.max_failed_fraction otherwise (also
    when every particle failed, whatever the tolerance)."""
    if n_failed == 0:
        return None
    text = (where + ": " if where else "") + failure_text(n_failed, n_particles, first_message)
    if n_failed >= n_particles or n_failed > max_failed_fraction * n_particles:
        raise RunFailed(
            "%s, more than run.max_failed_fraction = %g allows (raise it to accept the "
            "failed particles' histories being left out)" % (text, max_failed_fraction)
        )
    return (
        "%s, within run.max_failed_fraction = %g: the estimates come from the %d "
        "particles whose histories ended" % (text, max_failed_fraction, n_particles - n_failed)
    )


def check_result(result) -> Optional[str]:
    """check_failures for a CampaignResult: the one check the commands make
    after a run."""
    names = _status_names()
    missed = int(result.tally.status[names.index("missed_earth")])
    if result.n_particles and missed == result.n_particles:
        raise RunFailed(
            "every particle missed the Earth (source.distance_rEarth and "
            "source.disk_radius_rEarth set the starting disk): no result"
        )
    n_failed = failed_count(result.tally.status)
    first = result.error_message[0] if len(result.error_message) else None
    return check_failures(
        n_failed, result.n_particles, first, result.config.run.max_failed_fraction
    )
