"""Materials and rocks between the sky and a detector: the one table of their
densities and compositions (by mass fraction), with their sources, and the
standard atmosphere.

Nuclei. Each element is one nucleus of the most abundant mass number A, of
mass A atomic mass units (hydrogen: the proton mass), as the layered Earth
takes its nuclei; standard rock is its conventional single nucleus Z = 11,
A = 22.

Rocks carry, besides their density and composition, what a depth in them is
in metres water equivalent (``m_we``): depth_km * 1000 * density / 1 g/cm^3.

The layered Earth's crust ("crust") is read from the engine: its outermost
shell's density (2.6 g/cm^3) and its crust-and-mantle composition, the
fractions as tabulated there (they add up to 0.998).

Atmosphere: the U.S. Standard Atmosphere 1976 (NOAA/NASA/USAF, 1976) from its
defining profile: the molecular-scale temperature linear in geopotential
altitude between the base levels 0, 11, 20, 32, 47, 51, 71 and 84.852 km'
(lapse rates -6.5, 0, +1, +2.8, 0, -2.8, -2 K/km'; 288.15 K and 101325 Pa at
sea level), hydrostatic equilibrium with g0 = 9.80665 m/s^2, the mean molar
mass 28.9644 g/mol and the gas constant 8.31432 J/(mol K). Its density is
computed up to 86 km (above it lies 6e-8 of the column). The composition is
the model's sea-level one by volume (N2 0.78084, O2 0.209476, Ar 0.00934,
CO2 0.000314), turned into mass fractions of N, O, Ar and C.
"""

import math
from dataclasses import dataclass
from functools import lru_cache
from typing import Dict, Optional, Tuple

import numpy as np

#: Elements as (Z, A) by symbol; "StdRock" is standard rock's nucleus.
ELEMENTS: Dict[str, Tuple[int, int]] = {
    "H": (1, 1),
    "C": (6, 12),
    "N": (7, 14),
    "O": (8, 16),
    "Na": (11, 23),
    "Mg": (12, 24),
    "Al": (13, 27),
    "Si": (14, 28),
    "P": (15, 31),
    "S": (16, 32),
    "Ar": (18, 40),
    "K": (19, 39),
    "Ca": (20, 40),
    "Ti": (22, 48),
    "Cr": (24, 52),
    "Mn": (25, 55),
    "Fe": (26, 56),
    "Ni": (28, 58),
    "Cu": (29, 63),
    "Pb": (82, 207),
    "StdRock": (11, 22),
}

#: Largest deviation from 1 of a composition's sum of mass fractions.
FRACTION_TOLERANCE = 1e-3


@dataclass(frozen=True)
class Material:
    """A material or rock: density in g/cm^3 and mass fractions by element
    symbol (of ELEMENTS), with the source of the figures."""

    name: str
    density_g_cm3: float
    composition: Tuple[Tuple[str, float], ...]
    source: str

    def m_we(self, depth_km: float) -> float:
        """Metres water equivalent of `depth_km` km of this material."""
        return depth_km * 1000.0 * self.density_g_cm3

    def column_g_cm2(self, thickness_cm: float) -> float:
        """Column density (g/cm^2) of `thickness_cm` cm of this material."""
        return thickness_cm * self.density_g_cm3


def _air_mass_fractions() -> Tuple[Tuple[str, float], ...]:
    # Sea-level volume fractions of the 1976 standard and the molar masses
    # (g/mol) of the molecules; atoms per molecule for each element.
    gases = (
        ("N2", 0.78084, 28.0134, {"N": 2}),
        ("O2", 0.209476, 31.9988, {"O": 2}),
        ("Ar", 0.00934, 39.948, {"Ar": 1}),
        ("CO2", 0.000314, 44.00995, {"C": 1, "O": 2}),
    )
    atomic = {"N": 14.0067, "O": 15.9994, "Ar": 39.948, "C": 12.01115}
    mass: Dict[str, float] = {}
    for _, x, _, atoms in gases:
        for el, n in atoms.items():
            mass[el] = mass.get(el, 0.0) + x * n * atomic[el]
    total = sum(mass.values())
    return tuple((el, m / total) for el, m in mass.items())


AIR_COMPOSITION = _air_mass_fractions()

# ---------------------------------------------------------------------------
# U.S. Standard Atmosphere 1976
# ---------------------------------------------------------------------------

#: Top of the atmosphere the campaigns model, km above the ground.
ATMOSPHERE_TOP_KM = 86.0
#: Boundaries of the atmosphere's layers, km above the ground: 1 km thick up
#: to 20 km, 2 km to 50 km, 6 km to 86 km (41 layers), each of uniform
#: density holding the column of the profile between its boundaries.
ATMOSPHERE_EDGES_KM = tuple(
    [float(z) for z in range(0, 20)]
    + [float(z) for z in range(20, 50, 2)]
    + [float(z) for z in range(50, 86, 6)]
    + [ATMOSPHERE_TOP_KM]
)

_G0 = 9.80665  # m/s^2
_M0 = 0.0289644  # kg/mol
_RSTAR = 8.31432  # J/(mol K)
_R0_KM = 6356.766  # km, the radius of the geopotential conversion
_BASES_KM = (0.0, 11.0, 20.0, 32.0, 47.0, 51.0, 71.0, 84.852)  # geopotential km'
_LAPSE_K_KM = (-6.5, 0.0, 1.0, 2.8, 0.0, -2.8, -2.0)


def _base_levels():
    T, P = [288.15], [101325.0]
    for i, L in enumerate(_LAPSE_K_KM[:-1]):
        dh = _BASES_KM[i + 1] - _BASES_KM[i]
        Tn = T[i] + L * dh
        if L == 0:
            Pn = P[i] * math.exp(-_G0 * _M0 * dh * 1000.0 / (_RSTAR * T[i]))
        else:
            Pn = P[i] * (T[i] / Tn) ** (_G0 * _M0 / (_RSTAR * L / 1000.0))
        T.append(Tn)
        P.append(Pn)
    return T, P


_T_BASE, _P_BASE = _base_levels()


def atmosphere_density_g_cm3(altitude_km):
    """Density (g/cm^3) of the 1976 standard atmosphere at geometric
    altitudes 0 .. 86 km (arrays accepted). Raises ValueError outside."""
    z = np.asarray(altitude_km, dtype=float)
    if np.any(~np.isfinite(z)) or np.any(z < 0) or np.any(z > ATMOSPHERE_TOP_KM):
        raise ValueError("altitudes must lie in [0, %g] km" % ATMOSPHERE_TOP_KM)
    h = _R0_KM * z / (_R0_KM + z)  # geopotential km'
    i = np.clip(np.searchsorted(_BASES_KM, h, side="right") - 1, 0, len(_LAPSE_K_KM) - 1)
    L = np.asarray(_LAPSE_K_KM)[i]
    Tb = np.asarray(_T_BASE)[i]
    Pb = np.asarray(_P_BASE)[i]
    dh = h - np.asarray(_BASES_KM)[i]
    T = Tb + L * dh
    with np.errstate(divide="ignore", invalid="ignore"):
        power = Pb * (Tb / T) ** (_G0 * _M0 / (_RSTAR * np.where(L == 0, 1.0, L) / 1000.0))
    iso = Pb * np.exp(-_G0 * _M0 * dh * 1000.0 / (_RSTAR * Tb))
    P = np.where(L == 0, iso, power)
    return P * _M0 / (_RSTAR * T) * 1e-3  # kg/m^3 to g/cm^3


@lru_cache(maxsize=1)
def atmosphere_layers():
    """The atmosphere's layers: a list of (bottom_km, top_km, density_g_cm3)
    above the ground, each of uniform density holding the profile's column
    between its boundaries (Gauss-Legendre quadrature of 16 points)."""
    x, w = np.polynomial.legendre.leggauss(16)
    out = []
    for lo, hi in zip(ATMOSPHERE_EDGES_KM[:-1], ATMOSPHERE_EDGES_KM[1:]):
        z = (lo + hi) / 2 + (hi - lo) / 2 * x
        mean = float(np.dot(w, atmosphere_density_g_cm3(z)) / 2)
        out.append((lo, hi, mean))
    return tuple(out)


def atmosphere_column_g_cm2(below_km: float = ATMOSPHERE_TOP_KM) -> float:
    """Vertical column density (g/cm^2) of the model's atmosphere from the
    ground up to `below_km` km (its top by default)."""
    total = 0.0
    for lo, hi, rho in atmosphere_layers():
        if lo >= below_km:
            break
        total += rho * (min(hi, below_km) - lo) * 1e5
    return total


# ---------------------------------------------------------------------------
# The table
# ---------------------------------------------------------------------------


def _m(name, density, composition, source):
    return Material(name, float(density), tuple(composition), source)


#: Shield and building materials by name.
MATERIALS: Dict[str, Material] = {
    m.name: m
    for m in (
        _m("lead", 11.35, [("Pb", 1.0)], "CRC Handbook of Chemistry and Physics"),
        _m("copper", 8.96, [("Cu", 1.0)], "CRC Handbook of Chemistry and Physics"),
        _m("iron", 7.874, [("Fe", 1.0)], "CRC Handbook of Chemistry and Physics"),
        _m(
            "polyethylene",
            0.94,
            [("H", 0.143716), ("C", 0.856284)],
            "NIST material compositions (PSTAR/ESTAR), polyethylene",
        ),
        _m(
            "water",
            1.0,
            [("H", 0.111894), ("O", 0.888106)],
            "NIST material compositions (PSTAR/ESTAR), liquid water",
        ),
        _m(
            "concrete",
            2.3,
            [
                ("H", 0.010000),
                ("C", 0.001000),
                ("O", 0.529107),
                ("Na", 0.016000),
                ("Mg", 0.002000),
                ("Al", 0.033872),
                ("Si", 0.337021),
                ("K", 0.013000),
                ("Ca", 0.044000),
                ("Fe", 0.014000),
            ],
            "NIST material compositions (PSTAR/ESTAR), concrete (Portland)",
        ),
        _m(
            "air",
            round(float(atmosphere_density_g_cm3(0.0)), 9),
            AIR_COMPOSITION,
            "U.S. Standard Atmosphere 1976 at sea level",
        ),
    )
}

#: Rocks of a lab's overburden by name ("crust" is filled from the engine).
ROCKS: Dict[str, Optional[Material]] = {
    "standard-rock": _m(
        "standard-rock",
        2.65,
        [("StdRock", 1.0)],
        "standard rock of muon physics: Z = 11, A = 22, 2.65 g/cm^3 (Lohmann, Kopp & Voss, "
        "CERN 85-03; Particle Data Group)",
    ),
    "gran-sasso": _m(
        "gran-sasso",
        2.71,
        [
            ("H", 0.0003),
            ("C", 0.1188),
            ("O", 0.4875),
            ("Mg", 0.0550),
            ("Al", 0.0103),
            ("Si", 0.0120),
            ("K", 0.0107),
            ("Ca", 0.3038),
            ("Fe", 0.0016),
        ],
        "Gran Sasso Hall C rock (dolomite and limestone), after Wulandari et al., Astropart. "
        "Phys. 22 (2004) 313, rounded; 1.4 km of it are 3800 m w.e.",
    ),
    "norite": _m(
        "norite",
        2.83,
        [
            ("H", 0.0015),
            ("C", 0.0004),
            ("O", 0.4591),
            ("Na", 0.0220),
            ("Mg", 0.0330),
            ("Al", 0.0900),
            ("Si", 0.2620),
            ("K", 0.0120),
            ("Ca", 0.0520),
            ("Ti", 0.0050),
            ("Mn", 0.0010),
            ("Fe", 0.0620),
        ],
        "Sudbury norite (SNOLAB user's handbook), rounded; 2.07 km of it are 5860 m w.e. "
        "(SNOLAB quotes 6010 m w.e. for its flat overburden)",
    ),
    "crust": None,
}

#: The rock a lab has when it names none: the layered Earth's own crust.
DEFAULT_ROCK = "crust"


def _crust() -> Material:
    import velunith as vl

    c = vl.cvar
    e = vl.ShellEarth()
    e.addLayeredEarth(c.rEarth)
    k = e.layeredMantleComposition()
    comp = tuple(
        (e.compositionNucleus(k, i).name, e.compositionFraction(k, i))
        for i in range(e.compositionSize(k))
    )
    rho = e.massDensity(c.rEarth) / (c.gram / c.cm**3)
    return Material(
        "crust",
        round(rho, 9),
        comp,
        "the layered Earth's outermost shell and its crust-and-mantle composition",
    )


def get_rock(rock) -> Material:
    """The Material of a rock: a name of ROCKS, or a dict
    {density_g_cm3, composition = {symbol: fraction}} (checked by
    material_from_dict). Raises ValueError naming the known rocks."""
    if isinstance(rock, str):
        if rock not in ROCKS:
            raise ValueError(
                "unknown rock %r (known rocks: %s; or give {density_g_cm3, composition})"
                % (rock, ", ".join(ROCKS))
            )
        if ROCKS[rock] is None:
            ROCKS[rock] = _crust()
        return ROCKS[rock]
    return material_from_dict(rock, "custom rock")


def get_material(material) -> Material:
    """The Material of a shield: a name of MATERIALS or a dict
    {density_g_cm3, composition}. Raises ValueError naming the known ones."""
    if isinstance(material, str):
        if material not in MATERIALS:
            raise ValueError(
                "unknown material %r (known materials: %s; or give {density_g_cm3, "
                "composition})" % (material, ", ".join(MATERIALS))
            )
        return MATERIALS[material]
    return material_from_dict(material, "custom material")


def material_from_dict(d, name: str) -> Material:
    """A Material from {density_g_cm3 = 0 < x <= 30, composition = {symbol of
    ELEMENTS: fraction >= 0}} whose fractions add up to 1 within
    FRACTION_TOLERANCE. Raises ValueError saying what is wrong."""
    if not isinstance(d, dict):
        raise ValueError("expected a name or {density_g_cm3, composition}, got %r" % (d,))
    unknown = sorted(set(d) - {"density_g_cm3", "composition"})
    if unknown:
        raise ValueError("unknown keys %s (expected density_g_cm3, composition)" % unknown)
    rho = d.get("density_g_cm3")
    if (
        isinstance(rho, bool)
        or not isinstance(rho, (int, float))
        or not math.isfinite(rho)
        or not 0 < rho <= 30
    ):
        raise ValueError("density_g_cm3: expected a density in (0, 30] g/cm^3, got %r" % (rho,))
    comp = d.get("composition")
    if not isinstance(comp, dict) or not comp:
        raise ValueError("composition: expected {element = mass fraction, ...}, got %r" % (comp,))
    out = []
    for el, f in comp.items():
        if el not in ELEMENTS:
            raise ValueError(
                "composition: unknown element %r (known: %s)" % (el, ", ".join(ELEMENTS))
            )
        if isinstance(f, bool) or not isinstance(f, (int, float)) or not (0 <= f <= 1):
            raise ValueError("composition.%s: expected a mass fraction in [0, 1], got %r" % (el, f))
        out.append((el, float(f)))
    total = sum(f for _, f in out)
    if abs(total - 1) > FRACTION_TOLERANCE:
        raise ValueError(
            "composition: mass fractions add up to %.6g, expected 1 (within %g)"
            % (total, FRACTION_TOLERANCE)
        )
    return Material(name, float(rho), tuple((el, f / total) for el, f in out), "given")
