"""Detector targets: nuclei of natural isotopic composition (symbol, Z, A,
standard atomic weight), by symbol."""

from dataclasses import dataclass
from typing import Dict, Optional


@dataclass(frozen=True)
class Nucleus:
    """A target of natural isotopic composition: symbol, charge number Z,
    mass number A (the nearest integer) and standard atomic weight
    `atomic_weight` in atomic mass units (default: A). Rates treat it as
    one nucleus of mass number and mass the atomic weight (the
    natural-abundance means, as the field's rate codes do): its mass is
    mass_u atomic mass units (GeV), and mass_u enters the coherent factor
    and the form factor."""

    symbol: str
    Z: int
    A: int
    atomic_weight: Optional[float] = None

    @property
    def mass_u(self) -> float:
        """The mean mass number: the atomic weight, or A."""
        return float(self.A) if self.atomic_weight is None else float(self.atomic_weight)

    @property
    def mass_GeV(self) -> float:
        return self.mass_u * _velunith().cvar.mu


# Standard atomic weights (IUPAC, Commission on Isotopic Abundances and
# Atomic Weights, 2021; the conventional values for Ar, Si and O, whose
# weights are given as intervals) and the nearest mass numbers.
TARGETS: Dict[str, Nucleus] = {
    n.symbol: n
    for n in (
        Nucleus("Xe", 54, 131, 131.293),
        Nucleus("Ar", 18, 40, 39.948),
        Nucleus("Ge", 32, 73, 72.630),
        Nucleus("Si", 14, 28, 28.085),
        Nucleus("Ca", 20, 40, 40.078),
        Nucleus("W", 74, 184, 183.84),
        Nucleus("O", 8, 16, 15.999),
        Nucleus("Na", 11, 23, 22.98976928),
        Nucleus("I", 53, 127, 126.90447),
        Nucleus("Al", 13, 27, 26.9815384),
    )
}


def get_target(target) -> Nucleus:
    """The Nucleus `target` (as is) or the one of TARGETS with that symbol
    (case ignored). Raises ValueError naming the known targets."""
    if isinstance(target, Nucleus):
        return target
    if isinstance(target, str):
        for sym, nuc in TARGETS.items():
            if sym.lower() == target.strip().lower():
                return nuc
        raise ValueError(
            "unknown target %r (known targets: %s; or give a Nucleus(symbol, Z, A))"
            % (target, ", ".join(TARGETS))
        )
    raise TypeError("expected a target symbol or a Nucleus, got %s" % type(target).__name__)


def _velunith():
    import velunith

    return velunith
