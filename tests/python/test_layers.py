"""Layers between the sky and the detector: the atmosphere against the
published 1976 standard, column densities of the shells against analytic
chords, no change without scattering, events in physical units, and the
configuration's checks."""

import copy
import math

import numpy as np
import pytest
from scipy import stats

import velunith
from velunith_campaign import ConfigError, analysis, load_config, run_campaign
from velunith_campaign.config import R_EARTH_KM
from velunith_campaign.layers import build_layers, layer_model
from velunith_campaign.materials import (
    MATERIALS,
    ROCKS,
    atmosphere_column_g_cm2,
    atmosphere_density_g_cm3,
    get_rock,
)

C = velunith.cvar
G_CM2 = C.gram / C.cm**2

BASE = {
    "run": {"particles": 20000, "seed": 5, "depths_km": [1.4], "Tcut_GeV": 1e-12},
    "particle": {"model": "constant", "mass_GeV": 0.5, "sigma_cm2": 1e-34},
    "earth": {"model": "layered-delta"},
    "source": {"kind": "halo", "v_earth_km_s": [0.0, 232.0, 0.0]},
}
LEAD_COPPER = [
    {"material": "lead", "thickness_cm": 20.0},
    {"material": "copper", "thickness_cm": 5.0},
]


def campaign(run=None, earth=None, particle=None):
    d = copy.deepcopy(BASE)
    for name, changes in (("run", run), ("earth", earth), ("particle", particle)):
        if changes:
            d[name].update(changes)
    return d


def test_atmosphere_is_the_published_1976_standard():
    # Densities of the standard's tables (kg/m^3) at geometric altitudes.
    table = {0: 1.2250, 5: 0.73643, 11: 0.36480, 20: 0.088910, 32: 0.013555, 50: 0.0010269}
    for z, rho in table.items():
        assert atmosphere_density_g_cm3(z) * 1e3 == pytest.approx(rho, rel=2e-4), z
    # The column is the sea-level pressure over g0, raised by the fall of g
    # with height (dz = dh (1 + z/r0)^2): between 0 and 0.5 % more.
    column = atmosphere_column_g_cm2()
    p0_over_g0 = 101325 / 9.80665 / 10  # g/cm^2
    assert p0_over_g0 < column < 1.005 * p0_over_g0
    assert MATERIALS["air"].density_g_cm3 == pytest.approx(1.2250e-3, rel=1e-4)


def test_rocks_give_density_and_metres_water_equivalent():
    for name in ROCKS:
        rock = get_rock(name)
        assert sum(f for _, f in rock.composition) == pytest.approx(1.0, abs=2e-3), name
    assert get_rock("standard-rock").density_g_cm3 == 2.65
    # The table's own figures: Gran Sasso's 1.4 km are 3800 m w.e.
    assert get_rock("gran-sasso").m_we(1.4) == pytest.approx(3800, rel=0.01)
    assert get_rock("crust").density_g_cm3 == 2.6


def _chord(R, b):
    return 2 * math.sqrt(max(R * R - b * b, 0.0))


def test_engine_column_densities_are_the_layers_columns():
    """Vertical columns through the built model (shrunk by the atmosphere's
    scale) against the layers' radial columns, and a slanted line through a
    shield shell against the analytic chord of that shell."""
    model = build_layers(
        [1.4, 0.0, -5.0],
        atmosphere=True,
        rock="standard-rock",
        rock_depth_km=1.4 + 0.01,
        shields=LEAD_COPPER,
    )
    earth = model.build_earth()
    s = model.scale
    up = np.array([0.0, 0.0, 1.0])
    for depth in (1.4, 0.0, -5.0):
        r = (R_EARTH_KM - depth) * C.km * s
        column = earth.columnDensity(np.array([0.0, 0.0, r]), up, earth.outerRadius() - r)
        expected = sum(model.column_above_g_cm2(depth).values())
        assert column / G_CM2 == pytest.approx(expected, rel=1e-9), depth
    # Above 1.4 km: its own upper shields and both shields of the detectors
    # at 0 and -5 km, 1.4 km of standard rock less the 25 cm of shields at
    # each end, the atmosphere less the air the upper shields replace.
    parts = model.column_above_g_cm2(1.4)
    assert parts["shield"] == pytest.approx(5 * (20 * 11.35 + 5 * 8.96), rel=1e-9)
    assert parts["rock"] == pytest.approx((1.4e5 - 50) * 2.65, rel=1e-9)
    assert parts["atmosphere"] == pytest.approx(atmosphere_column_g_cm2(), rel=1e-4)
    # A horizontal line tangent to the detector's sphere at 1.4 km: inside
    # the upper shields it crosses the chords of their spheres.
    r_d = R_EARTH_KM - 1.4
    start = np.array([-50.0, 0.0, r_d]) * C.km * s
    L = 100 * C.km * s
    col = earth.columnDensity(start, np.array([1.0, 0.0, 0.0]), L) / G_CM2
    rock = 2.65
    lead, cu = 11.35, 8.96
    km_cm = 1e5
    R_cu, R_pb, R_top = r_d + 5e-5, r_d + 25e-5, R_EARTH_KM

    # Along the 100 km line (|x| <= 50 km) every sphere above r_d is cut.
    def seg(R):
        return min(_chord(R, r_d), 100.0)

    expected = (
        cu * seg(R_cu) + lead * (seg(R_pb) - seg(R_cu)) + rock * (seg(R_top - 0.01) - seg(R_pb))
    ) * km_cm
    # Beyond the rock's top (0.01 km below the ground: the layered crust).
    expected += 2.6 * (seg(R_top) - seg(R_top - 0.01)) * km_cm
    assert col == pytest.approx(expected, rel=1e-6)


# Without scattering (sigma 1e-45 cm^2: about 1e-11 scatterings per
# particle) the density at every depth is the free halo's whatever layers
# lie above. One independent campaign (its own seed) per case, so that the
# sum of squared pulls is chi-square with as many degrees of freedom as
# cases; the test fails below p = 1e-4 (its false-alarm rate).
FREE_CASES = [
    ({"atmosphere": True}, -30.0),
    ({"atmosphere": True}, 0.0),
    ({"atmosphere": True}, 1.4),
    ({"rock": "gran-sasso"}, 1.4),
    ({"rock": {"density_g_cm3": 3.0, "composition": {"Si": 0.5, "O": 0.5}}}, 2.0),
    ({"shields": LEAD_COPPER}, 1.4),
    ({"shields": LEAD_COPPER}, 300.0),
    ({"atmosphere": True, "rock": "norite", "shields": LEAD_COPPER}, 2.07),
    ({"atmosphere": True, "shields": [{"material": "concrete", "thickness_cm": 30.0}]}, 0.0),
]


def test_without_scattering_every_layer_changes_nothing():
    pulls = []
    for i, (earth, depth) in enumerate(FREE_CASES):
        d = campaign(
            run={"depths_km": [depth], "seed": 100 + i},
            earth=earth,
            particle={"sigma_cm2": 1e-45},
        )
        r = run_campaign(load_config(d), threads=2, progress=False)
        n, err = analysis.attenuation(r, 0)
        pulls.append((n - 1) / err)
    chi2 = float(np.sum(np.square(pulls)))
    assert stats.chi2.sf(chi2, len(pulls)) > 1e-4, pulls


def test_events_are_in_physical_units_with_the_atmosphere():
    d = campaign(
        run={"depths_km": [-10.0, 0.0, 1.4], "particles": 300, "events": "all"},
        earth={"atmosphere": True, "shields": LEAD_COPPER[1:]},
        particle={"sigma_cm2": 1e-40},
    )
    r = run_campaign(load_config(d), threads=2, progress=False)
    ev = r.events
    assert len(ev["depth"]) > 0
    for k, depth in enumerate((-10.0, 0.0, 1.4)):
        radius = np.linalg.norm(ev["r"][ev["depth"] == k], axis=1)
        assert radius == pytest.approx(R_EARTH_KM - depth, rel=1e-12)
    # Times: between two crossings of one particle with no scattering in
    # between (the same kinetic energy), distance over time is its speed.
    from velunith_campaign.config import C_KM_S

    same = (np.diff(ev["particle"]) == 0) & (np.diff(ev["T"]) == 0)
    i = np.nonzero(same)[0]
    assert len(i) > 100
    dist = np.linalg.norm(ev["r"][i + 1] - ev["r"][i], axis=1)
    dt = np.abs(ev["t"][i + 1] - ev["t"][i])
    p = np.linalg.norm(ev["p3"][i], axis=1)
    speed = p / (ev["T"][i] + 0.5) * C_KM_S  # mass 0.5 GeV
    assert dist / dt == pytest.approx(speed, rel=1e-9)


def test_layers_are_recorded_and_round_trip():
    d = campaign(earth={"atmosphere": True, "rock": "standard-rock", "shields": LEAD_COPPER})
    cfg = load_config(d)
    assert load_config(cfg.to_toml().encode()) == cfg
    described = layer_model(cfg).describe()
    kinds = [x["kind"] for x in described]
    assert kinds.count("shield") == 3 and "rock" in kinds and kinds[-1] == "atmosphere"
    # Without layers the configuration text is the one it always was.
    assert "atmosphere" not in load_config(campaign()).to_toml()


BAD = [
    ({"shields": [{"material": "gold", "thickness_cm": 1.0}]}, [1.4], "known materials: lead"),
    ({"rock": "granite"}, [1.4], "known rocks: standard-rock"),
    (
        {"rock": {"density_g_cm3": 2.7, "composition": {"Si": 0.5, "O": 0.4}}},
        [1.4],
        "add up to 0.9",
    ),
    (
        {"rock": {"density_g_cm3": 2.7, "composition": {"Xx": 1.0}}},
        [1.4],
        "unknown element 'Xx'",
    ),
    (
        {"shields": [{"material": "lead", "thickness_cm": -2.0}]},
        [1.4],
        "earth.shields[0].thickness_cm: expected a thickness in (0, 10000] cm",
    ),
    (
        {"shields": [{"material": "lead", "thickness_cm": 1e7}]},
        [1.4],
        "earth.shields[0].thickness_cm",
    ),
    (
        {"shields": [{"material": "water", "thickness_cm": 5000.0}]},
        [1.4, 1.42],
        "the recorded depth 1.42 km lies inside the shields",
    ),
    (
        {"shields": [{"material": "lead", "thickness_cm": 300.0}]},
        [0.002],
        "shields thicker than the overburden allows",
    ),
    ({}, [0.0], "run.depths_km[0]: expected a finite number in km, > 0"),
    ({"atmosphere": True}, [-90.0], "below the top of the atmosphere"),
    ({"atmosphere": True, "model": "homogeneous"}, [1.4], "the homogeneous Earth has no shells"),
    ({"atmosphere": "yes"}, [1.4], "earth.atmosphere"),
    ({"rock_depth_km": 1.0}, [1.4], "earth.rock_depth_km: only used with earth.rock"),
]


@pytest.mark.parametrize("earth, depths, message", BAD)
def test_bad_layers_are_refused_naming_the_key(earth, depths, message):
    with pytest.raises(ConfigError) as e:
        load_config(campaign(run={"depths_km": depths}, earth=earth))
    assert message in str(e.value)


SCAN = {
    "run": {"particles": 400, "seed": 7, "chunk_size": 200},
    "particle": {"model": "constant"},
    "earth": {"model": "layered-delta"},
    "scan": {"masses_GeV": [1.0], "sigmas_cm2": [1e-32]},
    "experiment": {
        "lab": "Gran Sasso",
        "target": "Xe",
        "threshold_keV": 1.0,
        "exposure_kg_day": 1e-4,
        "start": "2026-03-01",
        "sidereal_days": 0.25,
        "rock": "lab",
        "shields": LEAD_COPPER,
    },
}


def test_scan_takes_the_labs_rock_and_shields_and_states_them(tmp_path):
    pytest.importorskip("h5py")
    from velunith_campaign import scan as sc
    from velunith_campaign.scan_cli import summary_lines

    s = sc.load_scan_config(copy.deepcopy(SCAN))
    cfg = s.point(0, 0)
    assert cfg.earth.rock == "gran-sasso" and cfg.earth.rock_depth_km == 1.4
    assert len(cfg.earth.shields) == 2
    assert sc.load_scan_config(s.data).to_json() == s.to_json()
    # A custom lab giving its rock; an unknown rock is refused.
    custom = copy.deepcopy(SCAN)
    custom["experiment"]["lab"] = {
        "latitude_deg": 46.5,
        "longitude_deg": -81.2,
        "depth_km": 2.0,
        "rock": "norite",
    }
    assert sc.load_scan_config(custom).point(0, 0).earth.rock == "norite"
    custom["experiment"]["lab"]["rock"] = "basalt"
    with pytest.raises(ConfigError, match="unknown rock 'basalt'"):
        sc.load_scan_config(custom)
    # A surface lab under the atmosphere and a concrete ceiling.
    surface = copy.deepcopy(SCAN)
    surface["experiment"].update(
        lab={"name": "roof", "latitude_deg": 48.1, "longitude_deg": 11.6, "depth_km": 0.0},
        rock="standard-rock",
        atmosphere=True,
        shields=[{"material": "concrete", "thickness_cm": 30.0}],
    )
    del surface["experiment"]["rock"]
    assert sc.load_scan_config(surface).point(0, 0).run.depths_km == (0.0,)
    # Given twice, or a surface lab without the atmosphere: refused.
    twice = copy.deepcopy(SCAN)
    twice["earth"]["shields"] = [{"material": "iron", "thickness_cm": 1.0}]
    with pytest.raises(ConfigError, match="give it in \\[experiment\\] or as earth.shields"):
        sc.load_scan_config(twice)
    del surface["experiment"]["atmosphere"]
    with pytest.raises(ConfigError, match="experiment.lab.depth_km"):
        sc.load_scan_config(surface)
    r = sc.run_scan(s, threads=2, out=str(tmp_path / "s.h5"), progress=False)
    text = "\n".join(summary_lines(r, "s.h5"))
    assert "above 1.4 km: rock gran-sasso" in text and "shields lead 20 cm, copper 5 cm" in text
    back = sc.read_scan(str(tmp_path / "s.h5"))
    assert back.config.point(0, 0).earth.shields == cfg.earth.shields


def test_velunith_run_states_the_layers_above_each_depth(tmp_path):
    import io

    from velunith_campaign import cli

    pytest.importorskip("h5py")
    d = campaign(
        run={"particles": 200, "depths_km": [0.0, 1.4]},
        earth={"atmosphere": True, "rock": "standard-rock", "shields": LEAD_COPPER},
    )
    path = tmp_path / "c.toml"
    path.write_text(load_config(d).to_toml())
    out, err = io.StringIO(), io.StringIO()
    code = cli.main(["run", str(path), "--out", str(tmp_path / "c.h5")], stdout=out, stderr=err)
    assert code == 0, err.getvalue()
    text = out.getvalue()
    assert "above 1.4 km: atmosphere 1036 g/cm^2; rock standard-rock" in text
    assert "shields lead 20 cm, copper 5 cm" in text
    # The result file records the layers (its stored configuration).
    from velunith_campaign import read_result

    assert read_result(str(tmp_path / "c.h5")).config == load_config(d)


def test_helm_model_runs_on_the_layers_through_the_cross_section_table():
    from velunith_campaign.runner import build_models

    d = campaign(
        run={"particles": 300, "depths_km": [0.0, 1.4], "Tcut_GeV": 1e-9},
        particle={"model": "helm", "mass_GeV": 10.0, "sigma_cm2": 1e-31},
        earth={
            "model": "layered",
            "atmosphere": True,
            "rock": "gran-sasso",
            "shields": LEAD_COPPER,
        },
    )
    cfg = load_config(d)
    p, earth = build_models(cfg)
    assert isinstance(earth, velunith.ShellEarth) and earth.usesCrossSectionTable()
    names = {t.name for t in earth.getTargets()}
    assert {"Pb", "Cu", "N", "Ar", "Ca"} <= names
    r = run_campaign(cfg, threads=2, progress=False)
    assert r.n_errors == 0 and r.tally.count[0, -1, 0] > 0
