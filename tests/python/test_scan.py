"""Scans over mass and cross-section: the configuration's checks, the
expected counts against wimprates and the lab module's own rates, the early
stopping rule, the ceiling against the lab's depth, bit-identical results
across backends and resumed runs, the file and the command line."""

import copy
import io
import math
import os
import pathlib
import re

import numpy as np
import pytest

pytest.importorskip("astropy")
pytest.importorskip("h5py")

from velunith_campaign import ConfigError, analysis, cli, lab, run_campaign  # noqa: E402
from velunith_campaign import scan as sc  # noqa: E402

#: Atomic mass unit, GeV (the library's mu); speed of light, km/s.
AMU_GEV = 0.93149410242
C_KM_S = 299792.458

BASE = {
    "run": {"particles": 2000, "seed": 7, "chunk_size": 250},
    "particle": {"model": "constant"},
    "earth": {"model": "homogeneous"},
    "scan": {"masses_GeV": [10.0], "sigmas_cm2": [1e-34, 1e-32]},
    "experiment": {
        "lab": "Gran Sasso",
        "target": "Xe",
        "threshold_keV": 1.0,
        "exposure_kg_day": 1e-4,
        "start": "2026-03-01",
        "sidereal_days": 0.25,
    },
}


def base(**sections):
    d = copy.deepcopy(BASE)
    for name, changes in sections.items():
        if changes is None:
            del d[name]
        else:
            d.setdefault(name, {}).update(changes)
    return d


def run_cli(*argv):
    out, err = io.StringIO(), io.StringIO()
    code = cli.main(list(argv), stdout=out, stderr=err)
    return code, out.getvalue(), err.getvalue()


# ---------------------------------------------------------------------------
# Configuration
# ---------------------------------------------------------------------------


def test_configuration_defaults_and_round_trip(tmp_path):
    d = base(
        run={"depths_km": [0.5]},
        scan={"masses_GeV": {"min": 1.0, "max": 100.0, "points": 3}, "sigmas_cm2": [1e-30, 1e-34]},
        experiment={"target": {"Ca": 0.1392, "W": 0.6385, "O": 0.2223}, "max_keV": 40.0},
    )
    s = sc.load_scan_config(d)
    assert s.masses_GeV == (1.0, 10.0, 100.0) and s.sigmas_cm2 == (1e-34, 1e-30)
    assert s.masses_GeV[1] == pytest.approx(10.0, rel=1e-12)
    # The lab's depth joins the run's; the halo is that of the window's middle
    # (a quarter of a sidereal day, 5 h 59 min 1.1 s, from midnight).
    cfg = s.point(1, 0)
    assert cfg.run.depths_km == (0.5, 1.4)
    assert cfg.source.date == "2026-03-01T02:59:30"
    np.testing.assert_allclose(
        cfg.source.v_earth_km_s, lab.earth_velocity("2026-03-01T02:59:30"), rtol=1e-12
    )
    assert cfg.particle.mass_GeV == 10.0 and cfg.particle.sigma_cm2 == 1e-34
    assert s.experiment.end_utc == "2026-03-01T05:59:01"
    # The cut: 99 % of the slowest speed giving 1 keV on Ca, W or O (W here).
    mu = lambda m, A: m * A * AMU_GEV / (m + A * AMU_GEV)  # noqa: E731
    v = min(
        math.sqrt(A * AMU_GEV * 1e-6 / 2) / mu(10.0, A) * C_KM_S for A in (40.078, 183.84, 15.999)
    )
    assert cfg.run.Tcut_GeV == pytest.approx(0.5 * 10.0 * (0.99 * v / C_KM_S) ** 2, rel=1e-6)
    assert "Tcut_GeV" not in s.to_dict()["run"]
    # TOML and plain values load back to an equal configuration.
    path = tmp_path / "s.toml"
    path.write_text(s.to_toml())
    assert sc.load_scan_config(str(path)) == s
    assert sc.load_scan_config(s.to_dict()) == s
    assert sc.load_scan_config(base()) != s
    # TOML's own dates (unquoted) are dates too.
    text = s.to_toml().replace('start = "2026-03-01"', "start = 2026-03-01")
    assert "start = 2026-03-01\n" in text and sc.load_scan_config(text.encode()) == s


def test_example_scan_is_valid():
    example = pathlib.Path(__file__).resolve().parents[2] / "examples" / "scan.toml"
    s = sc.load_scan_config(str(example))
    assert s.shape == (4, 15) and s.experiment.lab.name == "Gran Sasso"
    assert dict(s.experiment.target) == pytest.approx({"Ca": 0.1392, "W": 0.6385, "O": 0.2223})


def _drop(section, key):
    d = base()
    del d[section][key]
    return d


BAD_SCANS = [
    ("empty masses", base(scan={"masses_GeV": []}), "scan.masses_GeV: expected a non-empty list"),
    (
        "negative mass",
        base(scan={"masses_GeV": [1.0, -2.0]}),
        "scan.masses_GeV[1]: expected a finite number > 0, got -2.0",
    ),
    (
        "zero sigma",
        base(scan={"sigmas_cm2": [0.0]}),
        "scan.sigmas_cm2[0]: expected a finite number > 0, got 0.0",
    ),
    (
        "range min",
        base(scan={"sigmas_cm2": {"min": 0, "max": 1e-30, "points": 3}}),
        "scan.sigmas_cm2.min: expected a finite number > 0, got 0",
    ),
    (
        "range order",
        base(scan={"masses_GeV": {"min": 10.0, "max": 1.0, "points": 3}}),
        "scan.masses_GeV.max: expected a value >= scan.masses_GeV.min (10)",
    ),
    (
        "range points",
        base(scan={"masses_GeV": {"min": 1.0, "max": 10.0, "points": 0}}),
        "scan.masses_GeV.points: expected an integer from 1 to 1000, got 0",
    ),
    (
        "duplicates",
        base(scan={"sigmas_cm2": [1e-30, 1e-31, 1e-30]}),
        "scan.sigmas_cm2: expected distinct values, got 1e-30 more than once",
    ),
    ("missing grid", _drop("scan", "masses_GeV"), "scan.masses_GeV: missing key"),
    ("unknown scan key", base(scan={"mass": 1}), "scan.mass: unknown key"),
    ("stop sigma", base(scan={"stop_sigma": 0}), "scan.stop_sigma: expected a finite number > 0"),
    (
        "exposure",
        base(experiment={"exposure_kg_day": 0.0}),
        "experiment.exposure_kg_day: expected a finite number > 0, got 0.0",
    ),
    (
        "threshold",
        base(experiment={"threshold_keV": -1.0}),
        "experiment.threshold_keV: expected a finite number > 0, got -1.0",
    ),
    (
        "threshold above max",
        base(experiment={"threshold_keV": 10.0, "max_keV": 5.0}),
        "experiment.max_keV: expected an energy above experiment.threshold_keV (10 keV), got 5.0",
    ),
    (
        "unknown target",
        base(experiment={"target": "Xx"}),
        "experiment.target: unknown target 'Xx' (known targets: Xe, Ar",
    ),
    (
        "unknown compound nucleus",
        base(experiment={"target": {"Ca": 0.5, "Qq": 0.5}}),
        "experiment.target.Qq: unknown target 'Qq'",
    ),
    (
        "fractions",
        base(experiment={"target": {"Ca": 0.2, "W": 0.6, "O": 0.1}}),
        "experiment.target: expected mass fractions adding up to 1, got 0.2 + 0.6 + 0.1 = 0.9",
    ),
    (
        "unknown lab",
        base(experiment={"lab": "Gran Saso"}),
        "experiment.lab: unknown lab 'Gran Saso' (known labs: Gran Sasso, SNOLAB",
    ),
    (
        "custom lab",
        base(experiment={"lab": {"latitude_deg": 95.0, "longitude_deg": 0.0, "depth_km": 1.0}}),
        "experiment.lab: latitude_deg: expected degrees north in [-90, 90], got 95.0",
    ),
    (
        "custom lab keys",
        base(experiment={"lab": {"latitude_deg": 45.0, "depth_km": 1.0}}),
        "experiment.lab.longitude_deg: missing key",
    ),
    (
        "both ends",
        base(experiment={"end": "2026-03-02"}),
        "experiment.end: give either experiment.end or experiment.sidereal_days, not both",
    ),
    (
        "no end",
        _drop("experiment", "sidereal_days"),
        "experiment.end, sidereal_days: missing key",
    ),
    (
        "end before start",
        base(experiment={"end": "2026-02-01", "sidereal_days": None}),
        "experiment.end: expected a time after experiment.start (2026-03-01), got '2026-02-01'",
    ),
    (
        "bad date",
        base(experiment={"start": "2026-02-30"}),
        "experiment.start: cannot read '2026-02-30' as a UTC date and time (bad day)",
    ),
    (
        "exclusion count",
        base(experiment={"exclusion_count": -1}),
        "experiment.exclusion_count: expected a finite number > 0, got -1",
    ),
    (
        "mass in particle",
        base(particle={"mass_GeV": 1.0}),
        "particle.mass_GeV: set by the grid of a scan",
    ),
    (
        "not a halo",
        base(source={"kind": "isotropic", "T_GeV": 1.0}),
        "source.kind: a scan needs a halo source",
    ),
    ("events", base(run={"events": "all"}), "run.events: a scan keeps tallies only"),
    ("campaign key", base(run={"particles": 0}), "run.particles: expected an integer >= 1, got 0"),
    ("missing table", base(experiment=None), "[experiment]: missing table"),
    ("unknown table", dict(base(), extra={}), "extra: unknown table"),
]


def _fix_none(d):
    # base(experiment={"sidereal_days": None}) means: without that key.
    for sec in d.values():
        if isinstance(sec, dict):
            for k in [k for k, v in sec.items() if v is None]:
                del sec[k]
    return d


@pytest.mark.parametrize("data, message", [c[1:] for c in BAD_SCANS], ids=[c[0] for c in BAD_SCANS])
def test_bad_scan_configurations_are_named(data, message):
    with pytest.raises(ConfigError) as e:
        sc.load_scan_config(_fix_none(copy.deepcopy(data)))
    assert message in str(e.value)


def test_every_problem_is_reported_at_once():
    d = base(
        scan={"masses_GeV": [], "sigmas_cm2": [-1.0]},
        experiment={"exposure_kg_day": -1, "target": "Xx", "lab": "Nowhere"},
        run={"seed": -1},
    )
    with pytest.raises(ConfigError) as e:
        sc.load_scan_config(d)
    keys = [p.split(":")[0] for p in e.value.problems]
    assert keys == [
        "scan.masses_GeV",
        "scan.sigmas_cm2[0]",
        "experiment.lab",
        "experiment.target",
        "experiment.exposure_kg_day",
        "run.seed",
    ]


def test_readme_tables_of_scan_keys_are_the_schema():
    readme = pathlib.Path(__file__).resolve().parents[2] / "README.md"
    rows = {}
    for line in readme.read_text().splitlines():
        if re.match(r"\| `(scan|experiment)\.", line):
            keys = re.findall(r"`([A-Za-z_][A-Za-z0-9_.]*)`", line.split("|")[1])
            section = keys[0].split(".")[0]
            for k in keys:
                rows[k if "." in k else section + "." + k] = line.split("|")[2]
    schema = {"scan." + k: f for k, f in sc.SCAN_SCHEMA.items()}
    schema.update({"experiment." + k: f for k, f in sc.EXPERIMENT_SCHEMA.items()})
    assert set(rows) == set(schema)
    assert sc.SCAN_KEYS == {k: f.required for k, f in sc.SCAN_SCHEMA.items()}
    # Each row says which of its keys are required and gives their defaults.
    for key, f in schema.items():
        if f.required:
            assert "required" in rows[key], key
        if f.default is not None:
            shown = str(f.default).lower() if isinstance(f.default, bool) else "%g" % f.default
            assert "default" in rows[key] and shown in rows[key], key


# ---------------------------------------------------------------------------
# Expected counts
# ---------------------------------------------------------------------------


@pytest.fixture
def wimprates_nuclei(monkeypatch):
    """wimprates with the table's nuclei (their atomic weights) and F = 1."""
    wr = pytest.importorskip("wimprates")
    nu = pytest.importorskip("numericalunits")
    from wimprates import elastic_nr

    for sym, nuc in lab.TARGETS.items():
        monkeypatch.setitem(elastic_nr.ATOMIC_WEIGHT, sym, nuc.mass_u)
    monkeypatch.setattr(elastic_nr, "helm_form_factor_squared", lambda erec, anucl: 1.0)
    return wr, nu


def test_count_without_the_earth_matches_wimprates(wimprates_nuclei):
    # CaWO4 by mass fraction, 2 to 30 keV, 25 kg day, rho = 0.4 GeV/cm^3, the
    # halo of wimprates' average day (v0 = 220, vesc = 544 km/s) and F = 1.
    # wimprates 0.5.0's speed distribution integrates to k^2 instead of 1 (its
    # escape-cut normalisation multiplies instead of dividing), so its rate
    # is divided by that integral. Its spectrum is integrated by 20-point
    # Gauss-Legendre on each side of the recoil energy where v_min reaches
    # vesc - |v_earth| (a kink in its slope). Tolerance 0.02 %: the free
    # halo is averaged over 2 km/s bins (second order in the width, ~1e-5)
    # and the quadratures' errors (they agree to 2e-5).
    wr, nu = wimprates_nuclei
    from scipy.integrate import quad

    kms = nu.km / nu.s
    ve = wr.v_earth(None, v_0=220.0 * kms) / kms
    v_dir = lab.earth_velocity("2026-03-01T02:59:30")
    fractions = {"Ca": 0.1392, "W": 0.6385, "O": 0.2223}
    s = sc.load_scan_config(
        base(
            source={"v_earth_km_s": [float(x) for x in v_dir / np.linalg.norm(v_dir) * ve]},
            scan={"masses_GeV": [5.0, 60.0]},
            experiment={
                "target": fractions,
                "threshold_keV": 2.0,
                "max_keV": 30.0,
                "exposure_kg_day": 25.0,
                "rho_GeV_cm3": 0.4,
            },
        )
    )
    halo = wr.StandardHaloModel(
        v_0=220.0 * kms, v_esc=544.0 * kms, rho_dm=0.4 * nu.GeV / nu.c0**2 / nu.cm**3
    )
    norm = quad(
        lambda v: halo.velocity_dist(v * kms, None) * kms,
        0.0,
        544.0 + ve,
        points=[544.0 - ve],
        limit=200,
    )[0]
    per = 1.0 / (nu.kg * nu.day * nu.keV)
    x, w = np.polynomial.legendre.leggauss(20)
    for i, m in enumerate(s.masses_GeV):
        ref = 0.0
        for sym, frac in fractions.items():
            mN = lab.TARGETS[sym].mass_u * AMU_GEV
            mu = m * mN / (m + mN)
            kink = 2 * mu**2 * ((544.0 - ve) / C_KM_S) ** 2 / mN * 1e6
            ends = [2.0] + ([kink] if 2.0 < kink < 30.0 else []) + [30.0]
            for a, b in zip(ends[:-1], ends[1:]):
                for E, wt in zip(0.5 * (a + b) + 0.5 * (b - a) * x, 0.5 * (b - a) * w):
                    r = wr.rate_elastic(
                        E * nu.keV,
                        m * nu.GeV / nu.c0**2,
                        1e-40 * nu.cm**2,
                        halo_model=halo,
                        material=sym,
                    )
                    ref += frac * wt * r / per / norm
        ref *= 25.0 / 1e-40  # per cm^2 of cross-section
        assert sc.free_count_per_cm2(s, i) == pytest.approx(ref, rel=2e-4), m
        # The response the engine tallies per crossing, integrated over the
        # free halo's speeds by quadrature (its kinks: the escape speed's
        # and where each nucleus reaches the threshold and the top).
        cfg = s.point(i, 0)
        resp = lab.count_response(cfg)
        src = cfg.source
        kinks = [544.0 - ve] + [
            math.sqrt(e / n["kinematic"]) for n in resp.nuclei for e in (2.0, 30.0)
        ]

        def integrand(v):
            f = analysis.free_halo_speed_pdf(
                np.array([v]), src.v_earth_km_s, src.vesc_km_s, src.v0_km_s, 0.0, None
            )[0]
            return f * lab.response_value(resp.nuclei, v)[0]

        top = 544.0 + ve
        got = quad(integrand, 0.0, top, points=sorted(k for k in kinks if k < top), limit=400)[0]
        got *= resp.unit * 0.4 * 25.0 / cfg.particle.sigma_cm2
        assert got == pytest.approx(ref, rel=2e-4), m


def test_unbinned_count_is_the_limit_of_fine_speed_bins():
    # One point that scatters (10 GeV on xenon under Gran Sasso's rock): the
    # count read from speed histograms, with the same particles, approaches
    # the count tallied per crossing as the bins get finer (the binning's
    # error is first order in the width where the rate has its threshold).
    def scan(bins):
        d = base(
            run={"particles": 1500, "chunk_size": 500},
            scan={"sigmas_cm2": [3e-33], "early_stop": False},
            tally={"speed_bins": bins},
        )
        r = sc.run_scan(d, threads=2, progress=False)
        point = r.point(0, 0)
        coef = sc.count_coefficients(point.config, r.config.experiment)
        binned = sc.expected_count(point.tally, point.config, r.window, coef)[0]
        return r.points["count"][0, 0], binned

    exact, _ = scan(50)
    gaps = []
    for bins in (10, 100, 2000):
        unbinned, binned = scan(bins)
        assert unbinned == exact  # the bins do not enter the unbinned count
        gaps.append(abs(binned / exact - 1))
    assert gaps[0] > gaps[1] > gaps[2] and gaps[2] < 2e-3 and gaps[0] > 1e-2


@pytest.fixture(scope="module")
def stopping():
    """One mass at three cross-sections without any scattering (sigma of
    6e-48 to 6e-42 cm^2: mean free paths far beyond the Earth), whose counts
    without the Earth are 1/1000, 1 and 1000 times the exclusion count."""
    d = base(experiment={"exposure_kg_day": 1000.0}, run={"particles": 3000, "chunk_size": 300})
    free = sc.free_count_per_cm2(sc.load_scan_config(d), 0)
    near = 2.3 / free
    sigmas = [near / 1000, near, near * 1000]
    assert 1e-49 < sigmas[0] and sigmas[-1] < 1e-41
    d["scan"]["sigmas_cm2"] = sigmas
    return d, sc.run_scan(d, threads=2, progress=False), free


def test_early_stopping_stops_decided_points_only(stopping):
    d, r, free = stopping
    p = r.points
    n, chunk = 3000, 300
    # Far below and far above: decided after the fourth chunk; at the
    # exclusion count: all ten chunks.
    assert list(p["stopped"][0]) == [True, False, True]
    assert list(p["particles"][0]) == [sc.MIN_CHUNKS * chunk, n, sc.MIN_CHUNKS * chunk]
    assert list(p["chunks"][0]) == [sc.MIN_CHUNKS, 10, sc.MIN_CHUNKS]
    C = 2.3
    for j in range(3):
        assert sc.decided(
            p["count"][0, j], p["error"][0, j], p["crossings"][0, j], p["chunks"][0, j], C, 5.0
        ) == bool(p["stopped"][0, j])
        assert p["crossings"][0, j] >= sc.MIN_CROSSINGS
    # Nothing scatters: the count (tallied per crossing, no speed bins) is
    # the free halo's within 5 standard errors (false alarm ~1e-6 for
    # Gaussian errors; the seed is fixed).
    for j, s in enumerate(r.config.sigmas_cm2):
        ref = free * s
        assert abs(p["count"][0, j] - ref) < 5 * p["error"][0, j]
        assert 0.005 < p["error"][0, j] / p["count"][0, j] < 0.2
    assert r.tally(0, 0).scatterings == 0
    # A stopped point's tallies are those of its complete chunks.
    cfg = r.config.point(0, 2).replace("run", particles=sc.MIN_CHUNKS * chunk)
    assert run_campaign(cfg, threads=3, progress=False).tally.same(r.tally(0, 2))
    # Without early stopping every point runs in full; the undecided one
    # is the same.
    full = sc.run_scan(dict(d, scan=dict(d["scan"], early_stop=False)), progress=False)
    assert list(full.points["particles"][0]) == [n, n, n]
    assert full.tally(0, 1).same(r.tally(0, 1))
    assert full.points["count"][0, 1] == p["count"][0, 1]


@pytest.mark.parametrize(
    "count, error, crossings, chunks, stop",
    [
        (100.0, 10.0, 500, 4, True),  # 9.8 errors above
        (100.0, 10.0, 500, 3, False),  # ... after 3 chunks only
        (2.3 + 50.0, 10.0, 500, 4, True),  # exactly 5 errors
        (2.3 + 49.0, 10.0, 500, 4, False),  # 4.9 errors
        (0.1, 0.4, 500, 8, True),  # 5.5 errors below
        (0.1, 0.01, 24, 8, False),  # far below on 24 crossings only
        (0.0, 0.0, 0, 10, False),  # nothing seen is not evidence of nothing
    ],
)
def test_stopping_rule(count, error, crossings, chunks, stop):
    assert sc.decided(count, error, crossings, chunks, 2.3, 5.0) is stop


def test_time_average_is_the_mean_of_the_labs_rates():
    # A point that scatters (rings differ): the count is exposure times the
    # mean of lab.rate_above at the window's sample times, for a compound
    # the fractions' sum; 6 h from midnight in steps of at most 30 min: 12
    # samples at the centres of 12 equal parts. The scan's counts are
    # tallied per crossing; lab.rate_above reads the same sums for the
    # campaign of a point of one nucleus, and the speed histogram otherwise
    # (the scan's binned count, expected_count without the experiment).
    def scan(target):
        d = base(
            scan={"masses_GeV": [10.0], "sigmas_cm2": [3e-33]},
            experiment={"target": target, "exposure_kg_day": 2.0, "end": "2026-03-01T06:00:00"},
        )
        del d["experiment"]["sidereal_days"]
        return sc.run_scan(dict(d, scan=dict(d["scan"], early_stop=False)), progress=False)

    r = scan({"Ge": 0.3, "Si": 0.7})
    w = r.window
    assert w.samples == 12
    assert list(w.times_utc[:2]) == ["2026-03-01T00:15:00", "2026-03-01T00:45:00"]
    assert w.ring_weight.sum() == pytest.approx(1.0, rel=1e-12)
    point = r.point(0, 0)
    rates = [
        0.3 * lab.rate_above(point, "Gran Sasso", t, "Ge", 1.0)
        + 0.7 * lab.rate_above(point, "Gran Sasso", t, "Si", 1.0)
        for t in w.times_utc
    ]
    assert np.ptp(rates) > 0.02 * np.mean(rates)  # the lab does see the rings differ
    cfg = point.config
    binned = sc.expected_count(
        point.tally, cfg, w, sc.count_coefficients(cfg, r.config.experiment)
    )[0]
    assert binned == pytest.approx(2.0 * np.mean(rates), rel=1e-6)
    # The unbinned count differs from the 50 bins' by far less than its error.
    assert abs(r.points["count"][0, 0] - binned) < 0.1 * r.points["error"][0, 0]
    ge = scan("Ge")
    point = ge.point(0, 0)
    rates = [lab.rate_above(point, "Gran Sasso", t, "Ge", 1.0) for t in ge.window.times_utc]
    assert ge.points["count"][0, 0] == pytest.approx(2.0 * np.mean(rates), rel=1e-9)


# ---------------------------------------------------------------------------
# Ceiling and floor
# ---------------------------------------------------------------------------


def test_ceiling_status_band_and_floor():
    # One mass per row: counts and errors over sigma = 1e-32 .. 1e-29, the
    # expected status, ceiling and band (None: NaN).
    C, nan = 2.3, math.nan
    sig = np.array([1e-32, 1e-31, 1e-30, 1e-29])
    power = 1e4 * (sig / 1e-32) ** -2  # a power law: log-log interpolation is exact
    at = 1e-32 * (1e4 / C) ** 0.5
    cases = [
        # counts, errors, status, ceiling, lo, hi
        (power, 0.1 * power, "resolved", at, at * 0.9**0.5, at * 1.1**0.5),
        # the next count is zero: at least the last excluded point
        ([50, 30, 0, 0], [5, 3, 0, 0], "lower_bound", 1e-31, 1e-31, nan),
        # the next count is not zero but carried by about one particle
        ([50, 30, 1.0, 0], [5, 3, 0.9, 0], "lower_bound", 1e-31, 1e-31, nan),
        # the last count above C is itself unresolved: the bound is the one before
        ([50, 3.0, 0, 0], [5, 2.9, 0, 0], "lower_bound", 1e-32, 1e-32, nan),
        ([10, 20, 30, 40], [1, 1, 1, 1], "beyond_grid", nan, nan, nan),
        ([1, 2, 1, 0.5], [0.1] * 4, "not_reached", nan, nan, nan),
        # resolved, but the counts moved up cross towards an unresolved one
        ([100, 2.0, 0.5, 0], [1, 0.5, 0.5, 0], "resolved", None, None, nan),
    ]
    s = sc.load_scan_config(
        base(scan={"masses_GeV": [1.0 + i for i in range(len(cases))], "sigmas_cm2": list(sig)})
    )
    counts = np.array([np.asarray(c[0], float) for c in cases])
    errors = np.array([np.asarray(c[1], float) for c in cases])
    free = [1e35, 0.0, 1e33, 1e30, 1e33, 1e30, 1e35]
    lim = sc.limits(s, counts, errors, free_per_cm2=free)
    for i, (_, _, status, x, lo, hi) in enumerate(cases):
        assert lim["ceiling_status"][i] == status, i
        for key, want in (("ceiling_cm2", x), ("ceiling_lo_cm2", lo), ("ceiling_hi_cm2", hi)):
            if want is not None:
                np.testing.assert_allclose(
                    lim[key][i], want, rtol=1e-12, err_msg="%d %s" % (i, key)
                )
    last = len(cases) - 1
    assert 1e-32 < lim["ceiling_lo_cm2"][last] < lim["ceiling_cm2"][last] < 1e-31
    np.testing.assert_allclose(lim["floor_cm2"], [C / f if f else nan for f in free])
    # Row 3: a lower bound below its floor excludes nothing.
    assert list(lim["excluded"]) == [True, True, True, False, True, False, True]


def _ceiling_scan(lab_name, **experiment):
    # 10 GeV on xenon: between the floor (6e-38 cm^2 for this exposure and 2.3) and
    # the overburden's ceiling the counts rise and then fall by decades.
    # The analog run (no splitting): above the ceiling its counts fall to
    # zero, which these tests of the ceiling statuses and skipping rely on.
    d = base(
        run={"particles": 3000, "chunk_size": 500, "splitting": "off"},
        scan={"sigmas_cm2": {"min": 1e-33, "max": 1e-30, "points": 10}},
        experiment=dict(lab=lab_name, **experiment),
    )
    return sc.run_scan(d, threads=2, progress=False)


def test_deeper_lab_has_a_lower_ceiling():
    # Kamioka lies under 1.0 km of rock, Jinping under 2.4 km: the particles
    # cross more than twice the rock to reach Jinping, so its counts fall at
    # lower cross-sections, below the whole 1-sigma band of Kamioka's.
    # Both scans see the same particles (the same seed), and the floor, which
    # does not know about the Earth, is the same. 3000 particles resolve
    # counts down to about 1e3 here: an exclusion count of 2e4 keeps both
    # ceilings resolved.
    shallow = _ceiling_scan("Kamioka", exclusion_count=2e4)
    deep = _ceiling_scan("Jinping", exclusion_count=2e4)
    for r in (shallow, deep):
        assert r.limits["ceiling_status"][0] == "resolved"
        assert r.limits["floor_cm2"][0] < 1e-33  # 6e-38 cm^2 times 2e4 / 2.3
        assert r.points["count"][0, 0] > 2e4
    assert deep.limits["ceiling_cm2"][0] < shallow.limits["ceiling_lo_cm2"][0]
    assert deep.limits["floor_cm2"][0] == shallow.limits["floor_cm2"][0]
    # The counts of every cross-section are lower deeper down.
    n_s, n_d = shallow.points["count"][0], deep.points["count"][0]
    seen = n_s > 0
    assert np.all(n_d[seen] < n_s[seen])


def test_more_particles_keep_a_resolved_ceiling_in_its_band_and_raise_a_bound():
    # The same scan with 10 times the particles (the first ones the same:
    # a particle's history depends on the seed and its index). With an
    # exclusion count of 2e4 the ceiling is resolved and stays inside its
    # band widened to 3 times its half-width in log sigma (false alarm about
    # 0.3 % for Gaussian errors);
    # with 2.3 the next count is zero: a lower bound, which more particles
    # can only raise.
    def scan(n):
        return sc.run_scan(
            base(
                run={"particles": n, "chunk_size": n // 4, "splitting": "off"},
                scan={"sigmas_cm2": [1e-32, 2.15e-32, 4.64e-32], "early_stop": False},
                experiment={"lab": "Kamioka"},
            ),
            threads=2,
            progress=False,
        )

    few, many = scan(3000), scan(30000)

    def ceiling(r, exclusion):
        d = r.config.to_dict()
        d["experiment"]["exclusion_count"] = exclusion
        lim = sc.limits(sc.load_scan_config(d), r.points["count"], r.points["error"])
        return str(lim["ceiling_status"][0]), lim["ceiling_cm2"][0], lim

    st, x, lim = ceiling(few, 2e4)
    assert st == "resolved"
    half = max(math.log(x / lim["ceiling_lo_cm2"][0]), math.log(lim["ceiling_hi_cm2"][0] / x))
    st_many, x_many, _ = ceiling(many, 2e4)
    assert st_many == "resolved"
    assert abs(math.log(x_many / x)) <= 3.0 * half
    st, bound, _ = ceiling(few, 2.3)
    assert st == "lower_bound" and bound == 2.15e-32
    st_many, x_many, _ = ceiling(many, 2.3)
    if st_many == "beyond_grid":  # as here: 30000 particles see counts where 3000 saw none
        x_many = many.config.sigmas_cm2[-1]
    assert st_many != "not_reached" and x_many > bound


def test_points_beyond_a_resolved_ceiling_are_skipped_the_same_on_any_threads():
    # Kamioka with an exclusion count of 2e4: the counts fall from 4.6e4
    # (resolved, above) to 7.2e3 (resolved, 5 errors below) and then to zero
    # with a resolution F/N of about 600 (a true count of 2e4 would have
    # shown dozens of particles): the cross-sections above are settled and
    # skipped. Which points run at the same time does not change the result.
    runs = [_ceiling_scan("Kamioka", exclusion_count=2e4) for _ in range(2)]
    d = runs[0].config.to_dict()
    runs.append(sc.run_scan(d, threads=1, progress=False))
    runs.append(sc.run_scan(d, threads=5, progress=False))
    r = runs[0]
    p = r.points
    assert list(np.nonzero(p["skipped"][0])[0]) == [6, 7, 8, 9]
    assert np.isnan(p["count"][0, 6:]).all() and (p["particles"][0, 6:] == 0).all()
    assert p["count"][0, 5] == 0 and p["count"][0, 4] + 5 * p["error"][0, 4] < 2e4
    assert r.limits["ceiling_status"][0] == "resolved"
    for other in runs[1:]:
        assert other.same_data(r)
    # Without early stopping nothing is skipped.
    full = sc.run_scan(dict(d, scan=dict(d["scan"], early_stop=False)), progress=False)
    assert not full.points["skipped"].any() and (full.points["particles"] == 3000).all()


def test_settled_below():
    C, z = 2.3, 5.0
    # count, error, particles, F per cm^2, sigma: a zero whose resolution is
    # C / 5 or less, a count 5 errors below C, and their near misses.
    cases = [
        (0.0, 0.0, 1000, 0.45e3, 1.0, True),
        (0.0, 0.0, 1000, 0.47e3, 1.0, False),
        (0.5, 0.26, 1000, 1e6, 1.0, False),  # 6.9 errors below, but not resolved
        (1.0, 0.25, 1000, 1e6, 1.0, True),
        (2.0, 0.1, 1000, 1e6, 1.0, False),  # 3 errors below
        (0.0, 0.0, 0, 1.0, 1.0, False),  # not run
    ]
    for count, err, n, f, s, want in cases:
        assert sc.settled_below(count, err, n, f, s, C, z) is want, (count, err, n, f)


# ---------------------------------------------------------------------------
# Backends, the file, resuming
# ---------------------------------------------------------------------------

GRID = base(scan={"masses_GeV": [6.0, 20.0], "sigmas_cm2": [1e-34, 1e-32, 1e-31]})


@pytest.fixture(scope="module")
def whole(tmp_path_factory):
    """GRID run locally in one go into a file, and the number of chunks run."""
    from velunith_campaign import runner

    path = tmp_path_factory.mktemp("whole") / "whole.h5"
    calls = []
    real = runner.run_chunk

    def counting(*args, **kw):
        calls.append(args[1])
        return real(*args, **kw)

    sc.run.run_chunk = counting
    try:
        r = sc.run_scan(GRID, threads=2, progress=False, out=path)
    finally:
        sc.run.run_chunk = real
    return path, r, len(calls)


def test_file_holds_every_point_and_reads_back(whole):
    path, r, _ = whole
    back = sc.read_scan(path)
    assert back.same_data(r) and back.config == r.config
    assert back.points["complete"].all() and back.points["stopped"].any()
    import h5py

    with h5py.File(path, "r") as f:
        assert f.attrs["format"] == "velunith-scan" and f.attrs["complete"]
        assert int(f.attrs["time_samples"]) == 12
        assert f["points/count"].attrs["units"] == "1"
        assert f.attrs["format_version"] == 2
        assert set(f["limits/ceiling_status"].asstr()[()]) <= set(sc.CEILING_STATUS)
        assert sc.load_scan_config(f.attrs["scan_toml"].encode()) == r.config
    # Each point reads back as a campaign result for the lab module.
    point = back.point(1, 1)
    assert point.config.particle.mass_GeV == 20.0 and point.tally.same(r.tally(1, 1))
    assert r.tallies is None and r.path == str(path)  # read from the file on demand
    lab.rate_above(point, "Gran Sasso", "2026-03-01T01:00:00", "Xe", 1.0)
    assert sc.is_scan_file(path) and not sc.is_scan_file(path.parent / "missing.h5")


def test_version_1_file_reads_with_its_limits_worked_out_again(whole, tmp_path):
    import shutil

    import h5py

    path, r, _ = whole
    old = tmp_path / "v1.h5"
    shutil.copy(path, old)
    with h5py.File(old, "r+") as f:
        f.attrs["format_version"] = 1
        del f["limits/ceiling_status"]
        f["limits/ceiling_status"] = np.zeros(2, np.int64)  # "crossed", whatever it was
        f["limits/ceiling_status"].attrs["names"] = "crossed,above the grid,not excluded"
    back = sc.read_scan(old)
    for k, v in r.limits.items():
        np.testing.assert_array_equal(back.limits[k], v)
    with h5py.File(old, "r+") as f:
        f.attrs["format_version"] = 3
    with pytest.raises(ValueError, match="scan file format 3; this version reads formats 1, 2"):
        sc.read_scan(old)


def test_resume_after_ctrl_c_gives_the_uninterrupted_scan(whole, tmp_path, monkeypatch):
    path, r, _ = whole
    real, calls = sc.run_chunk, []

    def key(args):  # a chunk: its point and its first particle
        cfg = args[0]
        return (cfg.particle.mass_GeV, cfg.particle.sigma_cm2, args[1])

    def interrupted(*args, **kw):
        calls.append(key(args))
        if len(calls) == 7:  # the first point stopped after 4 chunks
            raise KeyboardInterrupt
        return real(*args, **kw)

    out = tmp_path / "part.h5"
    part = tmp_path / ".part.h5.journal"
    monkeypatch.setattr(sc.run, "run_chunk", interrupted)
    with pytest.raises(KeyboardInterrupt):
        sc.run_scan(GRID, threads=1, progress=False, out=out)  # one point at a time
    assert not out.exists() and part.exists()
    # A new scan into the same file would lose the complete point: refused.
    with pytest.raises(ValueError, match="an interrupted run into .* left this journal"):
        sc.run_scan(GRID, progress=False, out=out)
    # Another configuration is refused and leaves the work file alone.
    with pytest.raises(ValueError, match="another configuration"):
        sc.run_scan(base(run={"seed": 8}), progress=False, out=out, resume=True)
    assert part.exists()
    complete, calls[:] = set(calls[:6]), []
    monkeypatch.setattr(sc.run, "run_chunk", lambda *a, **k: calls.append(key(a)) or real(*a, **k))
    again = sc.run_scan(GRID, threads=3, progress=False, out=out, resume=True)
    # The six complete chunks are not run again; on three threads the chunks
    # run side by side, and a few started ahead of a point's stop are dropped.
    assert len(complete) == 6 and not complete & set(calls)
    assert again.same_data(r) and sc.read_scan(out).same_data(r)
    assert sorted(os.listdir(tmp_path)) == ["part.h5"]
    with pytest.raises(ValueError, match="is complete: nothing to resume"):
        sc.run_scan(GRID, progress=False, out=out, resume=True)


def test_dask_gives_the_local_scan(whole):
    distributed = pytest.importorskip(
        "dask.distributed", reason="dask[distributed] is not installed"
    )
    _, r, _ = whole
    with (
        distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        distributed.Client(cluster) as client,
    ):
        d = sc.run_scan(GRID, client=client, progress=False)
    assert d.backend == "dask" and d.same_data(r)


# ---------------------------------------------------------------------------
# Command line
# ---------------------------------------------------------------------------


def test_cli_scan_summary_plot_and_interruption(tmp_path, monkeypatch):
    config = tmp_path / "s.toml"
    config.write_text(sc.load_scan_config(GRID).to_toml())
    out = tmp_path / "res" / "s.h5"
    real = sc.run_chunk
    calls = []

    def interrupted(*args, **kw):
        calls.append(1)
        if len(calls) == 6:
            raise KeyboardInterrupt
        return real(*args, **kw)

    monkeypatch.setattr(sc.run, "run_chunk", interrupted)
    # One thread: the sixth chunk run is the sixth taken (on more threads
    # chunks run side by side and a chunk started ahead may be dropped).
    code, _, err = run_cli("scan", str(config), "--out", str(out), "--workers", "1")
    assert code == 130
    assert err.splitlines()[-1] == (
        "velunith: interrupted; no result written (5 complete chunks are kept in %s: continue "
        "with 'velunith scan %s --out %s --resume')" % (out.parent / ".s.h5.journal", config, out)
    )
    monkeypatch.setattr(sc.run, "run_chunk", real)
    code, stdout, err = run_cli("scan", str(config), "--out", str(out), "--resume")
    assert code == 0, err
    lines = stdout.splitlines()
    assert lines[0].startswith("wrote %s: 2 masses x 3 cross-sections, 6 points (" % out)
    assert (
        "Gran Sasso, 1.4 km deep (run depth 1.4 km); target Xe; recoils 1 keV to the kinematic maximum"
        in lines[1]
    )
    assert ", 12 time samples; excluded: expected count >= 2.3" in lines[2]
    # What the scan assumes of the halo over its window, with the numbers.
    assert lines[3].startswith("  halo: one Earth velocity for the whole window, ")
    assert "which the counts do not follow" in lines[3]
    assert lines[4].startswith("  m = 6 GeV: floor ") and "; ceiling " in lines[4]
    assert len(lines) == 4 + 2 + 1 + 3 + 1
    # One bar for the whole scan: the points left after the interruption.
    assert err.splitlines()[-1].startswith("[########################] ")
    assert "particles, 6/6 points (100%)" in err.splitlines()[-1]
    png = tmp_path / "s.png"
    code, stdout, err = run_cli("plot", str(out), "--out", str(png))
    assert code == 0, err
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_cli_bad_scan_leaves_existing_files_alone(tmp_path):
    bad = tmp_path / "bad.toml"
    bad.write_text(
        sc.load_scan_config(GRID)
        .to_toml()
        .replace("exposure_kg_day = 0.0001", "exposure_kg_day = 0")
    )
    out = tmp_path / "s.h5"
    out.write_bytes(b"an earlier result")
    code, _, err = run_cli("scan", str(bad), "--out", str(out))
    assert code == 1 and err.count("\n") == 1
    assert "experiment.exposure_kg_day: expected a finite number > 0, got 0" in err
    assert out.read_bytes() == b"an earlier result"
    assert sorted(os.listdir(tmp_path)) == ["bad.toml", "s.h5"]
    code, _, err = run_cli("scan", str(bad), "--out", str(bad))
    assert code == 1 and "is the input" in err
