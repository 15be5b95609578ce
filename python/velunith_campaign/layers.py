"""What lies between the sky and the detectors of a campaign, as shells
concentric with the Earth: the layered Earth, the lab's rock between the
ground and a stated depth, shields around every recorded depth and the
atmosphere above the ground.

Shells. The engine's ShellEarth takes the layered Earth's own shells and
adds the others as shells of uniform density, so every flight is sampled as
in the layered Earth (by delta tracking), with the cross-section table of
form-factor models (one region per composition).

Shields. A shield of thickness t around a detector at radius r_d is the
shell [r_d, r_d + t] above it and the shell [r_d - t, r_d] below it (the
innermost shield of the list next to the detector, the outermost furthest).
This is the planar shield of the field's calculations put on the sphere of
the detector: along a direction at zenith angle theta it holds a path of
t / |cos theta|, as a slab does, as long as |cos theta| >> sqrt(2 t / r_d)
(a 20 cm shield: above about 0.015 degrees from the horizontal). It fails
near the horizontal, where a shell's chord grows to 2 sqrt(2 r_d t) (1.6 km
for 20 cm of lead) while a real shield, a box, has side walls of thickness
t; and it puts the shield under every point of the depth sphere, which is
what a campaign records (whole spheres). Both matter only for particles
that arrive nearly horizontally, which cross kilometres of rock first.

Atmosphere. The 1976 standard atmosphere of velunith_campaign.materials in
its layers up to 86 km. The engine injects particles on the sphere of the
Earth's radius; with an atmosphere the engine's model is the physical medium
shrunk by scale = R_E / (R_E + 86 km) (every radius multiplied and every
density divided by it: the column densities of all lines, hence every
distribution of scatterings, energies, speeds and directions, are the
physical ones). Recorded depths are mapped onto the shrunk model and the
events' positions (km) and times (s) are returned in physical units; the
source's starting disk (source.distance_rEarth and disk_radius_rEarth) is
then measured in radii of the top of the atmosphere, so it starts above it.
"""

import math
from dataclasses import dataclass
from typing import List, Optional, Sequence, Tuple

from .constants import R_EARTH_KM
from .materials import (
    AIR_COMPOSITION,
    ATMOSPHERE_TOP_KM,
    DEFAULT_ROCK,
    ELEMENTS,
    Material,
    atmosphere_layers,
    get_material,
    get_rock,
)

#: Thickest shield layer, cm (100 m: far beyond any shield or building, and
#: where the thin-shell picture of a planar shield stops being one).
MAX_SHIELD_CM = 1.0e4
#: Thinnest medium between the top of the atmosphere and a recorded sphere,
#: km (the engine's shallowest depth, 1 m).
MIN_BELOW_TOP_KM = 0.001


class LayerError(ValueError):
    """Layers that cannot be built: (key, message) problems."""

    def __init__(self, problems):
        self.problems = list(problems)
        super().__init__("; ".join("%s: %s" % p for p in self.problems))


@dataclass(frozen=True)
class Shell:
    """One shell of uniform density between the radii r_in_km and r_out_km
    (physical, km from the Earth's centre), or a stretch of the layered
    Earth's own shells (material None). kind: "layered", "rock", "shield",
    "atmosphere"."""

    kind: str
    r_in_km: float
    r_out_km: float
    material: Optional[Material]

    @property
    def density_g_cm3(self) -> Optional[float]:
        return None if self.material is None else self.material.density_g_cm3

    def column_g_cm2(self) -> float:
        """Radial column density, g/cm^2 (uniform shells only)."""
        return self.material.density_g_cm3 * (self.r_out_km - self.r_in_km) * 1e5


@dataclass(frozen=True)
class LayerModel:
    """The shells of a campaign's medium, innermost first, and the scale of
    the engine's model (1 without an atmosphere)."""

    shells: Tuple[Shell, ...]
    scale: float
    top_km: float  # outer radius of the medium, km (physical)

    def engine_depth_km(self, depth_km: float) -> float:
        """The engine's depth (km below its sphere of radius R_E) of the
        physical depth `depth_km` (km below the ground; negative above)."""
        return R_EARTH_KM - self.scale * (R_EARTH_KM - depth_km)

    def describe(self) -> List[dict]:
        """One dict per added shell (rock, shields, atmosphere), innermost
        first: kind, material, radii and thickness, density, column."""
        out = []
        for s in self.shells:
            if s.kind == "layered":
                continue
            out.append(
                {
                    "kind": s.kind,
                    "material": s.material.name,
                    "bottom_depth_km": R_EARTH_KM - s.r_in_km,
                    "top_depth_km": R_EARTH_KM - s.r_out_km,
                    "thickness_cm": (s.r_out_km - s.r_in_km) * 1e5,
                    "density_g_cm3": s.material.density_g_cm3,
                    "column_g_cm2": s.column_g_cm2(),
                }
            )
        return out

    def column_above_g_cm2(self, depth_km: float) -> dict:
        """Vertical column density (g/cm^2) between the top of the medium and
        the sphere `depth_km` km below the ground, by kind of shell (the
        layered Earth's by its outermost shell's density, 2.6 g/cm^3)."""
        r = R_EARTH_KM - depth_km
        out = {}
        for s in self.shells:
            lo, hi = max(s.r_in_km, r), s.r_out_km
            if hi <= lo:
                continue
            rho = (
                s.density_g_cm3 if s.material is not None else get_rock(DEFAULT_ROCK).density_g_cm3
            )
            out[s.kind] = out.get(s.kind, 0.0) + rho * (hi - lo) * 1e5
        return out

    def build_earth(self, energy_dependent: bool = False):
        """The engine's velunith.ShellEarth of these shells."""
        import velunith as vl

        c = vl.cvar
        earth = vl.ShellEarth(self.scale, c.m, energy_dependent)
        compositions = {}
        for i, s in enumerate(self.shells):
            top = s.r_out_km * c.km
            if i + 1 == len(self.shells) and self.scale != 1.0:
                # The top of the atmosphere on (a hair outside) the sphere of
                # R_E on which the engine injects particles.
                top = c.rEarth / self.scale * (1 + 1e-15)
            if s.kind == "layered":
                earth.addLayeredEarth(min(top, c.rEarth))
                continue
            key = s.material.composition
            if key not in compositions:
                compositions[key] = earth.addComposition(
                    [nucleus(vl, el) for el, _ in key], [f for _, f in key]
                )
            rho = s.material.density_g_cm3
            earth.addShell(top, rho, 0.0, 0.0, 0.0, compositions[key])
        return earth


def engine_scale(atmosphere: bool) -> float:
    """The factor by which the engine's model shrinks the medium: R_E / (R_E
    + top of the atmosphere) with the atmosphere, else 1."""
    return R_EARTH_KM / (R_EARTH_KM + ATMOSPHERE_TOP_KM) if atmosphere else 1.0


def disk_radius_km(cfg) -> float:
    """The physical radius (km) of a campaign's starting disk:
    source.disk_radius_rEarth Earth radii, which with the atmosphere are
    radii of its top (the engine's sphere of R_E)."""
    return cfg.source.disk_radius_rEarth * R_EARTH_KM / engine_scale(cfg.earth.atmosphere)


def layer_model(cfg) -> Optional[LayerModel]:
    """The LayerModel of a campaign Config, or None when its Earth has no
    added layers (the specified Earth models run then)."""
    e = cfg.earth
    if not e.has_layers():
        return None
    return build_layers(cfg.run.depths_km, e.atmosphere, e.rock, e.rock_depth_km, e.shields)


def overburden_text(cfg, depth_km: float) -> Optional[str]:
    """One line stating the layers above the recorded depth `depth_km` of a
    campaign Config and their vertical column densities (None without
    layers), e.g. "above 1.4 km: atmosphere 1036 g/cm^2; rock standard-rock
    3.71e+05 g/cm^2; shields lead 20 cm, copper 5 cm (271.8 g/cm^2)"."""
    model = layer_model(cfg)
    if model is None:
        return None
    parts = model.column_above_g_cm2(depth_km)
    e = cfg.earth
    items = []
    if "atmosphere" in parts:
        items.append("atmosphere %.4g g/cm^2" % parts["atmosphere"])
    if "rock" in parts:
        items.append("rock %s %.4g g/cm^2" % (get_rock(e.rock).name, parts["rock"]))
    elif "layered" in parts:
        items.append("the layered Earth's crust %.4g g/cm^2" % parts["layered"])
    if e.shields:
        names = ", ".join(
            "%s %g cm" % (get_material(sh["material"]).name, sh["thickness_cm"]) for sh in e.shields
        )
        items.append("shields %s (%.4g g/cm^2)" % (names, parts.get("shield", 0.0)))
    return "above %g km: %s" % (depth_km, "; ".join(items))


def nucleus(vl, symbol: str):
    """The velunith.Target of an element of ELEMENTS: mass A atomic mass
    units, hydrogen the proton mass (as the layered Earth's nuclei)."""
    Z, A = ELEMENTS[symbol]
    c = vl.cvar
    return vl.Target(symbol, Z, A, c.mp if symbol == "H" else A * c.mu)


def _air_material(rho: float) -> Material:
    return Material("air", rho, AIR_COMPOSITION, "U.S. Standard Atmosphere 1976")


def build_layers(
    depths_km: Sequence[float],
    atmosphere: bool = False,
    rock=None,
    rock_depth_km: Optional[float] = None,
    shields: Sequence[dict] = (),
) -> LayerModel:
    """The LayerModel of recorded depths `depths_km` (km below the ground;
    at or above it only with the atmosphere), the atmosphere on or off, the
    overburden `rock` (a name of materials.ROCKS, a {density_g_cm3,
    composition} dict, or None for the layered Earth's crust) from the
    ground down to `rock_depth_km` (default: the deepest recorded depth),
    and `shields` (dicts {material, thickness_cm}, outermost first) around
    every recorded depth. Raises LayerError naming the earth.* key of every
    problem: unknown materials or rocks, fractions that do not add up,
    thicknesses <= 0 or above MAX_SHIELD_CM, a recorded depth inside the
    shields of another, shields reaching above the ground (or the top of the
    atmosphere)."""
    problems = []
    R = R_EARTH_KM
    top = R + (ATMOSPHERE_TOP_KM if atmosphere else 0.0)

    rock_material = None
    if rock is not None:
        try:
            m = get_rock(rock)
            rock_material = None if (isinstance(rock, str) and rock == DEFAULT_ROCK) else m
        except ValueError as e:
            problems.append(("earth.rock", str(e)))
    if rock_depth_km is None:
        rock_depth_km = max([d for d in depths_km if d > 0], default=0.0)
    elif not (isinstance(rock_depth_km, (int, float)) and 0 < rock_depth_km < R):
        problems.append(("earth.rock_depth_km", "expected a depth in (0, %g) km" % R))
        rock_depth_km = 0.0

    layers = []  # (material, thickness_km), outermost first
    for i, sh in enumerate(shields):
        key = "earth.shields[%d]" % i
        if not isinstance(sh, dict) or set(sh) - {"material", "thickness_cm"}:
            problems.append((key, "expected {material = ..., thickness_cm = ...}, got %r" % (sh,)))
            continue
        if "material" not in sh or "thickness_cm" not in sh:
            problems.append((key, "expected both material and thickness_cm"))
            continue
        try:
            mat = get_material(sh["material"])
        except ValueError as e:
            problems.append((key + ".material", str(e)))
            continue
        t = sh["thickness_cm"]
        if (
            isinstance(t, bool)
            or not isinstance(t, (int, float))
            or not math.isfinite(t)
            or not 0 < t <= MAX_SHIELD_CM
        ):
            problems.append(
                (
                    key + ".thickness_cm",
                    "expected a thickness in (0, %g] cm, got %r" % (MAX_SHIELD_CM, t),
                )
            )
            continue
        layers.append((mat, t * 1e-5))
    total_km = sum(t for _, t in layers)

    for i, d in enumerate(depths_km):
        if d <= 0 and not atmosphere:
            problems.append(
                (
                    "run.depths_km[%d]" % i,
                    "a detector at or above the ground needs earth.atmosphere = true",
                )
            )
        elif R - d >= top - MIN_BELOW_TOP_KM * 0.999999:
            problems.append(
                (
                    "run.depths_km[%d]" % i,
                    "expected at least %g km below the top of the atmosphere (%g km above "
                    "the ground), got %r" % (MIN_BELOW_TOP_KM, ATMOSPHERE_TOP_KM, d),
                )
            )
    if problems:
        raise LayerError(problems)

    # Overlays: the shields around each recorded depth, as radius intervals.
    overlays = []  # (r_in, r_out, kind, material)
    if layers:
        for i, d in enumerate(depths_km):
            r_d = R - d
            if r_d + total_km > top:
                problems.append(
                    (
                        "earth.shields",
                        "the shields (%g cm) around the depth %g km reach above %s: shields "
                        "thicker than the overburden allows"
                        % (total_km * 1e5, d, "the atmosphere" if atmosphere else "the ground"),
                    )
                )
            for j, other in enumerate(depths_km):
                if j != i and abs((R - other) - r_d) < total_km:
                    problems.append(
                        (
                            "earth.shields",
                            "the recorded depth %g km lies inside the shields (%g cm) around "
                            "the depth %g km" % (other, total_km * 1e5, d),
                        )
                    )
            edge_up, edge_down = r_d + total_km, r_d - total_km
            for mat, t in layers:
                overlays.append((edge_up - t, edge_up, "shield", mat))
                overlays.append((edge_down, edge_down + t, "shield", mat))
                edge_up -= t
                edge_down += t
    if problems:
        raise LayerError(problems)

    # The base medium: layered Earth, the rock, the atmosphere's layers.
    base = []  # (r_in, r_out, kind, material)
    if rock_material is not None and rock_depth_km > 0:
        base.append((0.0, R - rock_depth_km, "layered", None))
        base.append((R - rock_depth_km, R, "rock", rock_material))
    else:
        base.append((0.0, R, "layered", None))
    if atmosphere:
        for lo, hi, rho in atmosphere_layers():
            base.append((R + lo, R + hi, "atmosphere", _air_material(rho)))

    cuts = sorted(
        {0.0, top} | {x for b in base for x in b[:2]} | {x for o in overlays for x in o[:2]}
    )
    shells: List[Shell] = []
    for lo, hi in zip(cuts[:-1], cuts[1:]):
        if hi <= lo:
            continue
        mid = (lo + hi) / 2
        pick = next((o for o in overlays if o[0] <= mid < o[1]), None)
        if pick is None:
            pick = next(b for b in base if b[0] <= mid < b[1])
        kind, mat = pick[2], pick[3]
        prev = shells[-1] if shells else None
        if prev is not None and prev.kind == kind and prev.material == mat:
            shells[-1] = Shell(kind, prev.r_in_km, hi, mat)
        else:
            shells.append(Shell(kind, lo, hi, mat))
    scale = engine_scale(atmosphere)
    return LayerModel(shells=tuple(shells), scale=scale, top_km=top)
