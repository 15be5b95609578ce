"""Estimates made before any work, so that a configuration that cannot end
or cannot fit is refused with its numbers instead of running: the number of
scatterings a particle needs, and the memory of the Helm tables.

Kept apart from the configuration's checks (which call these) because they
build small library models; they take plain numbers.
"""

import math


def mean_energy_loss_fraction(m_GeV: float, mN_GeV: float) -> float:
    """The mean fraction of its kinetic energy a particle of mass m loses in
    one elastic scattering off a nucleus of mass mN at rest, isotropic in the
    centre-of-mass frame (non-relativistic): 2 m mN / (m + mN)^2."""
    return 2.0 * m_GeV * mN_GeV / (m_GeV + mN_GeV) ** 2


def scatterings_estimate(
    m_GeV: float, sigma_cm2: float, T0_GeV: float, Tcut_GeV: float, constant: bool
) -> float:
    """About how many scatterings a particle of the source's largest kinetic
    energy T0 makes: the fewer of those it needs to cross the homogeneous
    Earth along a mean chord (4/3 R over the mean free path at the surface;
    the constant cross-section only, a Helm form factor lowers it), and of
    those it needs to slow from T0 to Tcut at the mean energy loss off the
    heaviest of the common nuclei (infinite for Tcut = 0; with both
    infinite there is no estimate). An estimate, not a bound: a diffusing
    light particle may need more, one that is reflected near the surface
    fewer."""
    import velunith as vl

    c = vl.cvar
    earth = vl.HomoEarth()
    mN = max(t.m for t in earth.getTargets())
    n_slow = math.inf
    if Tcut_GeV > 0 and T0_GeV > Tcut_GeV:
        n_slow = math.log(T0_GeV / Tcut_GeV) / mean_energy_loss_fraction(m_GeV, mN)
    n_cross = math.inf
    if constant:
        p = vl.SIDM(sigma_cm2 * c.cm**2, m_GeV)
        lam = earth.calcLambda(p)
        n_cross = 4.0 / 3.0 * c.rEarth / lam
    return min(n_slow, n_cross)


def helm_table_segments(earth_model: str, table_points: int):
    """(about how many segments, the limit): the size of the Earth model's
    cross-section table for Helm tables of table_points points for each of
    its nuclei (every knot of every nucleus is a node of the table), and the
    library's limit on it."""
    import velunith as vl

    earth = vl.HomoEarth() if earth_model == "homogeneous" else vl.PREMEarth()
    nuclei = {(t.name, t.A) for t in earth.getTargets()}
    return len(nuclei) * table_points, vl.CROSS_SECTION_TABLE_MAX_SEGMENTS
