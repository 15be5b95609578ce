"""Labs on the rotating Earth: the Earth's velocity through the halo, the
labs' directions and angles to the wind, daily curves and recoil rates from
ring tallies, checked against published formulas, analytic geometry and the
wimprates package."""

import argparse
import datetime
import io
import math
from types import SimpleNamespace

import numpy as np
import pytest

pytest.importorskip("astropy")
import astropy.units as u  # noqa: E402
from astropy.time import Time  # noqa: E402

from velunith_campaign import analysis as real_analysis  # noqa: E402
from velunith_campaign import lab, lab_cli  # noqa: E402

#: Sidereal day, 86164.0905 s (IERS conventions), in hours.
SIDEREAL_H = 86164.0905 / 3600.0
#: Galactic coordinates of the north celestial pole of J2000 (l, b), deg.
NCP_L, NCP_B = 122.93192, 27.12825
#: Equatorial (ICRS) to galactic rotation of the Hipparcos catalogue
#: (ESA SP-1200, vol. 1, eq. 1.5.11): rows are the galactic axes.
A_G = np.array(
    [
        [-0.0548755604, -0.8734370902, -0.4838350155],
        [+0.4941094279, -0.4448296300, +0.7469822445],
        [-0.8676661490, -0.1980763734, +0.4559837762],
    ]
)
#: WGS84 flattening.
WGS84_F = 1.0 / 298.257223563
#: hbar c, GeV fm (the library's fm).
HBARC_GEV_FM = 0.1973269804
#: Atomic mass unit, GeV (the library's mu).
AMU_GEV = 0.93149410242


def unit(l_deg, b_deg):
    l, b = math.radians(l_deg), math.radians(b_deg)
    return np.array([math.cos(b) * math.cos(l), math.cos(b) * math.sin(l), math.sin(b)])


def angle_deg(a, b):
    c = np.dot(a, b) / (np.linalg.norm(a) * np.linalg.norm(b))
    return math.degrees(math.acos(max(-1.0, min(1.0, c))))


def geocentric_latitude(lat_deg):
    return math.degrees(math.atan((1 - WGS84_F) ** 2 * math.tan(math.radians(lat_deg))))


# ---------------------------------------------------------------------------
# Stand-in results with ring tallies
# ---------------------------------------------------------------------------


def v_earth_at(date):
    return tuple(float(x) for x in lab.earth_velocity(date))


@pytest.fixture
def rings(monkeypatch):
    """Factory of stand-in results with ring tallies, read through a stand-in
    of the tallies' interface (ring_edges_deg, attenuation, speed_histogram
    with ring=). make(att) gives every ring k the density n/n0 = att(Theta_k)
    at its centre (error 1 %), with the free halo's Earth-frame speed
    distribution scaled to that integral; tilt > 0 also slows the
    distribution (times exp(-v / tilt), renormalised)."""

    def ring_edges_deg(result):
        return result.rings.edges_deg  # AttributeError without tallies, as a real result

    def attenuation(result, depth_index, ring=None):
        r = result.rings
        if ring is None:
            w = np.diff(-np.cos(np.radians(r.edges_deg))) / 2.0
            return float(np.sum(w * r.att)), float(np.sqrt(np.sum((w * r.err) ** 2)))
        return float(r.att[ring]), float(r.err[ring])

    def speed_histogram(result, depth_index, ring=None, bins=None):
        r = result.rings
        assert ring is not None and bins is None
        return SimpleNamespace(
            edges=r.speed_edges, density=r.density[ring], error=0.01 * r.density[ring]
        )

    monkeypatch.setattr(
        lab,
        "analysis",
        SimpleNamespace(
            ring_edges_deg=ring_edges_deg, attenuation=attenuation, speed_histogram=speed_histogram
        ),
    )

    def make(
        att=lambda th: np.ones_like(th),
        tilt=0.0,
        depths=(1.4, 2.07),
        model="constant",
        mass_GeV=100.0,
        sigma_cm2=1e-45,
        v_earth=None,
        n_rings=36,
        speed_step=5.0,
    ):
        v_earth = v_earth_at("2026-03-01T00:00:00") if v_earth is None else tuple(v_earth)
        edges_deg = np.linspace(0.0, 180.0, n_rings + 1)
        centres = 0.5 * (edges_deg[1:] + edges_deg[:-1])
        a = np.asarray(att(centres), dtype=float)
        top = np.linalg.norm(v_earth) + 544.0
        speed_edges = np.arange(0.0, top + speed_step, speed_step)
        shape = real_analysis.free_halo_histogram(speed_edges, v_earth, 544.0, 220.0)
        if tilt > 0:
            mid = 0.5 * (speed_edges[1:] + speed_edges[:-1])
            shape = shape * np.exp(-mid / tilt)
        shape = shape / np.sum(shape * np.diff(speed_edges))
        cfg = SimpleNamespace(
            run=SimpleNamespace(depths_km=tuple(depths)),
            particle=SimpleNamespace(model=model, mass_GeV=mass_GeV, sigma_cm2=sigma_cm2),
            source=SimpleNamespace(
                kind="halo", v_earth_km_s=v_earth, vesc_km_s=544.0, v0_km_s=220.0
            ),
        )
        tallies = SimpleNamespace(
            edges_deg=edges_deg,
            att=a,
            err=0.01 * a,
            speed_edges=speed_edges,
            density=a[:, None] * shape[None, :],
        )
        return SimpleNamespace(config=cfg, rings=tallies)

    return make


# ---------------------------------------------------------------------------
# The Earth's velocity
# ---------------------------------------------------------------------------


def test_earth_velocity_annual_modulation():
    # With the LSR at 220 km/s and the Sun's peculiar motion the Sun moves at
    # |(11.1, 232.24, 7.25)| = 232.6 km/s towards l = 87.3 deg, b = 1.8 deg;
    # the Earth's orbit (29.8 km/s, its plane inclined ~60 deg to that
    # direction) adds +-14.6 km/s and ~+0.7 km/s at second order: the speed
    # peaks near 2 June and is lowest near 2 December (Lewin & Smith,
    # Astropart. Phys. 6 (1996) 87: v_E = 232 +- 15 km/s, peak June 2).
    t = Time("2026-01-01T00:00:00", scale="utc") + np.arange(0.0, 365.0, 0.25) * u.day
    v = lab.earth_velocity(t)
    assert v.shape == (len(t), 3)
    speed = np.linalg.norm(v, axis=1)
    peak = t[np.argmax(speed)].datetime
    low = t[np.argmin(speed)].datetime
    assert datetime.datetime(2026, 5, 27) <= peak <= datetime.datetime(2026, 6, 8)
    assert datetime.datetime(2026, 11, 27) <= low <= datetime.datetime(2026, 12, 9)
    assert 246.0 <= speed.max() <= 250.0
    assert 217.0 <= speed.min() <= 221.0
    # Towards Cygnus: close to the direction of galactic rotation.
    l = np.degrees(np.arctan2(v[:, 1], v[:, 0]))
    b = np.degrees(np.arcsin(v[:, 2] / speed))
    assert np.all(np.abs(l - 90.0) < 10.0) and np.all(np.abs(b) < 10.0)
    # One time gives one vector; the same time as a datetime or a Time.
    one = lab.earth_velocity("2026-06-01T00:00:00")
    assert one.shape == (3,)
    np.testing.assert_allclose(lab.earth_velocity(datetime.datetime(2026, 6, 1)), one, rtol=1e-12)
    np.testing.assert_allclose(lab.earth_velocity(Time("2026-06-01")), one, rtol=1e-12)


def test_orbital_part_alone_has_the_earths_orbital_speeds():
    # Without the Sun's motion only the orbit is left: 30.29 km/s at
    # perihelion, 29.29 km/s at aphelion, v = 29.78 (1 + e cos M) km/s with
    # e = 0.0167 to first order; perihelion on 4 January 2026. The Moon and
    # the planets move the Earth against the barycentre by ~0.013 km/s,
    # which makes the flat maximum's date ill-defined: the annual harmonic's
    # phase gives it instead.
    days = np.arange(0.0, 365.25, 0.5)
    t = Time("2026-01-01T00:00:00", scale="utc") + days * u.day
    speed = np.linalg.norm(lab.earth_velocity(t, v_lsr_km_s=0.0, v_pec_km_s=(0, 0, 0)), axis=1)
    assert 30.2 < speed.max() < 30.4 and 29.2 < speed.min() < 29.4
    w = 2 * np.pi * days / 365.25
    (mean, c, s), *_ = np.linalg.lstsq(
        np.stack([np.ones_like(w), np.cos(w), np.sin(w)], 1), speed, rcond=None
    )
    assert mean == pytest.approx(29.78, abs=0.03)
    assert math.hypot(c, s) == pytest.approx(0.0167 * 29.78, rel=0.05)
    perihelion_day = (math.degrees(math.atan2(s, c)) % 360.0) / 360.0 * 365.25
    assert perihelion_day == pytest.approx(3.0, abs=3.0)  # 4 January is day 3


def test_earth_velocity_matches_circular_orbit_formula():
    # The published circular-orbit formula (Lee, Lisanti & Safdi, JCAP 11
    # (2013) 033, as coded in wimprates) with the same LSR speed and peculiar
    # velocity; the true orbit's eccentricity (0.0167) moves the Earth's
    # orbital velocity by up to ~0.5 km/s in speed and ~2 e = 1.9 deg in
    # direction (~1 km/s): within 2 km/s per component.
    wr = pytest.importorskip("wimprates")
    nu = pytest.importorskip("numericalunits")
    kms = nu.km / nu.s
    t = Time("2026-01-01T00:00:00", scale="utc") + np.arange(0.0, 365.0, 7.0) * u.day
    ours = lab.earth_velocity(t, v_lsr_km_s=238.0, v_pec_km_s=(11.1, 12.2, 7.3))
    ref = np.array([wr.earth_velocity(jd - 2451545.0, v_0=238.0 * kms) / kms for jd in t.jd])
    assert np.abs(ours - ref).max() < 2.0


# ---------------------------------------------------------------------------
# Labs: directions and the angle to the wind
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["Gran Sasso", "SUPL", "SNOLAB", "Kamioka"])
def test_lab_direction_matches_sidereal_time_and_hipparcos_rotation(name):
    # Independent reference: the lab at its geocentric latitude and at the
    # right ascension GMST + longitude (GMST from the IAU 1982 expression,
    # Meeus eq. 12.4), turned to galactic axes by the Hipparcos matrix. It
    # has no precession: near J2000 both agree to 0.02 deg, in 2026 to the
    # 26 years of precession (50.3"/yr, 0.36 deg) plus 0.1 deg.
    site = lab.LABS[name]
    for iso, tol in (
        ("2000-01-01T12:00:00", 0.02),
        ("2000-09-17T03:10:00", 0.02),
        ("2026-03-01T00:00:00", 0.46),
        ("2026-07-15T13:30:00", 0.46),
    ):
        t = Time(iso, scale="utc")
        gmst = (280.46061837 + 360.98564736629 * (t.jd - 2451545.0)) % 360.0
        ra = math.radians(gmst + site.longitude_deg)
        phi = math.radians(geocentric_latitude(site.latitude_deg))
        ref = A_G @ np.array(
            [math.cos(phi) * math.cos(ra), math.cos(phi) * math.sin(ra), math.sin(phi)]
        )
        d = lab.lab_direction(name, t)
        assert abs(np.linalg.norm(d) - 1.0) < 1e-12
        assert angle_deg(d, ref) < tol, iso


@pytest.mark.parametrize("name", ["Gran Sasso", "SUPL", "Jinping"])
def test_theta_sweeps_a_sidereal_day_between_the_cone_extremes(name):
    # The lab's direction runs on a cone of half-angle 90 deg - latitude
    # (geocentric) about the Earth's axis, once a sidereal day: Theta ranges
    # from |alpha - c| to alpha + c (folded at 180 deg), alpha being the angle
    # between the axis and v. Tolerance 0.5 deg: the pole of date is
    # 26 years of precession (0.15 deg) from J2000's, plus nutation.
    site = lab.LABS[name]
    v = lab.earth_velocity("2026-03-01T00:00:00")
    t = Time("2026-03-01T00:00:00", scale="utc") + np.arange(0.0, 50.0, 1.0 / 60.0) * u.hour
    th = lab.theta_deg(name, t, v)
    alpha = angle_deg(unit(NCP_L, NCP_B), v)
    c = 90.0 - geocentric_latitude(site.latitude_deg)
    lo, hi = abs(alpha - c), min(alpha + c, 360.0 - alpha - c)
    assert abs(th.min() - lo) < 0.5 and abs(th.max() - hi) < 0.5
    # Minima one sidereal day apart (one-minute sampling), repeated values.
    day = int(round(SIDEREAL_H * 60))
    first = np.argmin(th[:day])
    second = day - 30 + np.argmin(th[day - 30 : day + 30 + first])
    assert abs((second - first) / 60.0 - SIDEREAL_H) <= 2.5 / 60.0
    later = lab.theta_deg(name, t[:200] + SIDEREAL_H * u.hour, v)
    np.testing.assert_allclose(later, th[:200], atol=0.01)
    # Without a velocity Theta is taken about the Earth's velocity at t.
    assert lab.theta_deg(name, "2026-03-01T00:00:00") == pytest.approx(th[0], abs=1e-9)


def test_lab_table_and_custom_labs():
    for name in ("Gran Sasso", "SNOLAB", "SURF", "Modane", "Kamioka", "Jinping", "Boulby"):
        site = lab.LABS[name]
        assert site.name == name and 0.5 < site.depth_km < 3.0
    assert lab.get_lab("gran  sasso") is lab.LABS["Gran Sasso"]
    mine = lab.Lab("Pole", 90, 0, 1.5)
    assert lab.get_lab(mine) is mine and mine.latitude_deg == 90.0
    # At the pole the lab lies on the Earth's axis: Theta is constant.
    v = lab.earth_velocity("2026-03-01")
    t = Time("2026-03-01", scale="utc") + np.linspace(0, 24, 13) * u.hour
    th = lab.theta_deg(mine, t, v)
    assert np.ptp(th) < 0.01
    assert th[0] == pytest.approx(angle_deg(unit(NCP_L, NCP_B), v), abs=0.5)


# ---------------------------------------------------------------------------
# Daily curves from ring tallies
# ---------------------------------------------------------------------------


def test_free_halo_daily_curve_is_flat(rings):
    result = rings()
    curve = lab.daily_curve(
        result,
        "Gran Sasso",
        "2026-03-01T00:00:00",
        hours=30.0,
        steps=61,
        target="Xe",
        threshold_keV=2.0,
    )
    assert set(curve) >= {
        "hours",
        "theta_deg",
        "n_over_n0",
        "error",
        "time_utc",
        "ring",
        "rate_above",
    }
    np.testing.assert_allclose(curve["hours"], np.linspace(0, 30, 61))
    assert curve["time_utc"][0] == "2026-03-01T00:00:00"
    assert curve["time_utc"][-1] == "2026-03-02T06:00:00"
    np.testing.assert_allclose(curve["n_over_n0"], 1.0, rtol=1e-12)
    assert np.all((curve["error"] > 0.007) & (curve["error"] <= 0.01 + 1e-12))
    assert np.ptp(curve["theta_deg"]) > 60.0  # the lab does sweep the rings
    np.testing.assert_allclose(curve["rate_above"], curve["rate_above"][0], rtol=1e-9)
    rate, err = lab.rate_above(
        result, "Gran Sasso", "2026-03-01T05:00:00", "Xe", 2.0, with_error=True, interpolate=False
    )
    assert curve["rate_above"][0] == pytest.approx(rate, rel=1e-9)
    # Every bin has a 1 % error: taken as independent, between 1 % / sqrt(bins)
    # (equal shares) and 1 % (one bin) of the rate. Between two rings of
    # equal errors the interpolation's error is 1 / sqrt(2) to 1 times theirs.
    bins = len(result.rings.speed_edges) - 1
    assert 0.01 / math.sqrt(bins) * rate <= err < 0.01 * rate
    assert np.all(
        (curve["rate_error"] >= err / math.sqrt(2) * (1 - 1e-9))
        & (curve["rate_error"] <= err * (1 + 1e-9))
    )


def test_curve_peaks_when_the_lab_faces_the_wind(rings):
    # More flux survives on the side facing the wind (small Theta).
    result = rings(att=lambda th: 0.2 + 0.6 * (1 + np.cos(np.radians(th))) / 2, tilt=300.0)
    a = result.rings.att
    curve = lab.daily_curve(
        result, "SNOLAB", "2026-03-01", hours=24.0, steps=289, target="Ge", threshold_keV=1.0
    )
    th, n = curve["theta_deg"], curve["n_over_n0"]
    assert np.argmax(n) == np.argmin(th) and np.argmin(n) == np.argmax(th)
    assert np.argmax(curve["rate_above"]) == np.argmin(th)
    # Linear in Theta between the centres of the two rings around Theta.
    centres = np.arange(2.5, 180.0, 5.0)
    np.testing.assert_allclose(n, np.interp(th, centres, a), rtol=1e-12)
    # The speed distribution there integrates to the same n/n0.
    h = lab.lab_speed_histogram(result, "SNOLAB", "2026-03-01")
    assert h.theta_deg == pytest.approx(th[0], abs=1e-9) and h.depth_km == 2.07
    assert np.sum(h.density * np.diff(h.edges)) == pytest.approx(n[0], rel=1e-12)
    assert np.all(h.error <= 0.01 * h.density + 1e-300)
    # The ring containing Theta alone: a step function of the ring values.
    steps = lab.daily_curve(
        result, "SNOLAB", "2026-03-01", hours=24.0, steps=289, interpolate=False
    )
    np.testing.assert_array_equal(steps["n_over_n0"], a[steps["ring"]])
    np.testing.assert_array_equal(steps["ring"], np.floor(th / 5.0).astype(int))


# ---------------------------------------------------------------------------
# Recoil rates
# ---------------------------------------------------------------------------


def helm_F2(E_GeV, A):
    """Helm form factor squared with R = 1.2 A^(1/3) fm and s = 1 fm (the
    library's parameters), from SciPy's spherical Bessel function."""
    from scipy.special import spherical_jn

    q = np.sqrt(2.0 * A * AMU_GEV * np.asarray(E_GeV, dtype=float)) / HBARC_GEV_FM  # 1/fm
    r1 = math.sqrt((1.2 * A ** (1.0 / 3.0)) ** 2 - 5.0)
    x = q * r1
    F = np.where(x > 1e-6, 3.0 * spherical_jn(1, x) / np.where(x > 1e-6, x, 1.0), 1.0)
    return (F * np.exp(-0.5 * q * q)) ** 2


@pytest.fixture
def wimprates_xe(monkeypatch):
    """wimprates (whose xenon is the table's, of atomic weight 131.293) and,
    for model "helm", the library's Helm parameters; F = 1 for "constant"."""
    wr = pytest.importorskip("wimprates")
    nu = pytest.importorskip("numericalunits")
    from wimprates import elastic_nr

    assert elastic_nr.ATOMIC_WEIGHT["Xe"] == lab.TARGETS["Xe"].mass_u

    def use(model):
        if model == "helm":
            fn = lambda erec, anucl: float(helm_F2(erec / nu.GeV, anucl))  # noqa: E731
        else:
            fn = lambda erec, anucl: 1.0  # noqa: E731
        monkeypatch.setattr(elastic_nr, "helm_form_factor_squared", fn)
        return wr, nu

    return use


@pytest.mark.parametrize("model", ["constant", "helm"])
def test_free_halo_rate_matches_wimprates(rings, wimprates_xe, model):
    # Same halo (v0 = 220, vesc = 544 km/s, |v_earth| of wimprates' average
    # day), rho = 0.3 GeV/cm^3, xenon of A = 131.293 and the same form factor.
    # wimprates 0.5.0's observed_speed_dist integrates to k^2 (k = 0.99337,
    # its escape-cut normalisation multiplies instead of dividing), so its
    # rate is divided by that integral. Tolerance 0.1 %: the tally is the
    # free halo averaged over 5 km/s bins, whose error in eta is second order
    # in the bin width (~1e-4 here), and quad's tolerance.
    wr, nu = wimprates_xe(model)
    from scipy.integrate import quad

    kms = nu.km / nu.s
    ve = wr.v_earth(None, v_0=220.0 * kms) / kms
    v_dir = np.array(v_earth_at("2026-03-01T00:00:00"))
    result = rings(
        model=model, mass_GeV=100.0, sigma_cm2=1e-45, v_earth=v_dir / np.linalg.norm(v_dir) * ve
    )
    halo = wr.StandardHaloModel(
        v_0=220.0 * kms, v_esc=544.0 * kms, rho_dm=0.3 * nu.GeV / nu.c0**2 / nu.cm**3
    )
    norm = quad(
        lambda v: halo.velocity_dist(v * kms, None) * kms,
        0.0,
        544.0 + ve,
        points=[544.0 - ve],
        limit=200,
    )[0]
    per = 1.0 / (nu.kg * nu.day * nu.keV)

    def ref(E_keV):
        return (
            wr.rate_elastic(
                E_keV * nu.keV, 100.0 * nu.GeV / nu.c0**2, 1e-45 * nu.cm**2, halo_model=halo
            )
            / per
            / norm
        )

    E = np.array([0.5, 2.0, 8.0, 20.0, 45.0, 80.0])
    ours = lab.recoil_spectrum(result, "Gran Sasso", "2026-03-01T00:00:00", "Xe", E)
    np.testing.assert_allclose(ours, [ref(e) for e in E], rtol=1e-3)
    total = quad(ref, 3.0, 400.0, limit=200)[0]
    assert lab.rate_above(result, "Gran Sasso", "2026-03-01T00:00:00", "Xe", 3.0) == pytest.approx(
        total, rel=1e-3
    )


def test_attenuated_halo_is_a_wimprates_halo_model(rings, wimprates_xe):
    # The distribution at the lab, through wimprates' own rate integral,
    # gives our spectrum; its density is normalised and rho_dm carries n/n0.
    wr, nu = wimprates_xe("constant")

    result = rings(att=lambda th: 0.2 + 0.6 * (1 + np.cos(np.radians(th))) / 2, tilt=250.0)
    when = "2026-03-01T07:00:00"
    halo = lab.attenuated_halo(result, "Gran Sasso", when)
    kms = nu.km / nu.s
    edges = halo.edges_km_s
    mid = 0.5 * (edges[1:] + edges[:-1])
    norm = np.sum(halo.velocity_dist(mid * kms, None) * np.diff(edges) * kms)
    assert norm == pytest.approx(1.0, rel=1e-12)
    assert halo.velocity_dist(edges[-1] * kms + kms, None) == 0.0
    n = np.interp(halo.theta_deg, np.arange(2.5, 180.0, 5.0), result.rings.att)
    assert halo.n_over_n0 == pytest.approx(n, rel=1e-12)
    assert halo.rho_dm / (nu.GeV / nu.c0**2 / nu.cm**3) == pytest.approx(0.3 * n, rel=1e-12)
    assert halo.v_esc / kms == pytest.approx(544.0, rel=1e-12)
    per = 1.0 / (nu.kg * nu.day * nu.keV)
    E = np.array([1.0, 10.0, 30.0])
    # quad is told where the tallied distribution steps.
    mN = 131 * AMU_GEV
    v_min = np.sqrt(mN * E * 1e-6 / 2) / (100.0 * mN / (100.0 + mN))
    theirs = [
        wr.rate_elastic(
            e * nu.keV,
            100.0 * nu.GeV / nu.c0**2,
            1e-45 * nu.cm**2,
            halo_model=halo,
            limit=400,
            points=edges[edges > vm * 299792.458] * kms,
        )
        / per
        for e, vm in zip(E, v_min)
    ]
    ours = lab.recoil_spectrum(result, "Gran Sasso", when, "Xe", E)
    np.testing.assert_allclose(ours, theirs, rtol=1e-3)


def test_rates_scale_and_reach_the_kinematic_end(rings):
    result = rings()
    when = "2026-03-01"
    r1 = lab.rate_above(result, "Gran Sasso", when, "Ar", 0.0)
    assert lab.rate_above(result, "Gran Sasso", when, "Ar", 0.0, rho_GeV_cm3=0.6) == pytest.approx(
        2 * r1, rel=1e-12
    )
    # Zero above the largest recoil the fastest tallied speed can give.
    vtop = result.rings.speed_edges[-1] / 299792.458
    mN = 39.948 * AMU_GEV  # argon's standard atomic weight
    mu = 100.0 * mN / (100.0 + mN)
    emax_keV = 2 * mu * mu * vtop * vtop / mN * 1e6
    assert lab.rate_above(result, "Gran Sasso", when, "Ar", emax_keV * 1.001) == 0.0
    spec = lab.recoil_spectrum(
        result, "Gran Sasso", when, "Ar", [emax_keV * 0.999, emax_keV * 1.001]
    )
    assert spec[0] > 0 and spec[1] == 0
    # The Helm form factor only lowers the spectrum, more at higher recoils.
    helm = rings(model="helm")
    E = np.array([1.0, 20.0, 60.0])
    ratio = lab.recoil_spectrum(helm, "Gran Sasso", when, "W", E) / lab.recoil_spectrum(
        result, "Gran Sasso", when, "W", E
    )
    np.testing.assert_allclose(ratio, helm_F2(E * 1e-6, 183.84), rtol=1e-9)


# ---------------------------------------------------------------------------
# Errors
# ---------------------------------------------------------------------------


def _no_rings(rings):
    r = rings()
    del r.rings
    return r


ERROR_CASES = [
    ("latitude", lambda rings: lab.Lab("X", 91.0, 0.0, 1.0), r"latitude_deg: expected .*-90, 90"),
    ("latitude nan", lambda rings: lab.Lab("X", float("nan"), 0.0, 1.0), r"latitude_deg"),
    ("depth", lambda rings: lab.Lab("X", 10.0, 0.0, -0.1), r"depth_km"),
    ("longitude", lambda rings: lab.Lab("X", 10.0, 400.0, 1.0), r"longitude_deg"),
    (
        "lab name",
        lambda rings: lab.get_lab("Gran Saso"),
        r"unknown lab 'Gran Saso' \(known labs: Gran Sasso, SNOLAB, SURF, Modane, Kamioka, "
        r"Jinping, Boulby",
    ),
    (
        "depth not in run",
        lambda rings: lab.daily_curve(rings(depths=(0.5, 100.0)), "Modane", "2026-03-01"),
        r"lab Modane is 1.7 km deep, but the run's depths are 0.5, 100 km",
    ),
    (
        "date",
        lambda rings: lab.daily_curve(rings(), "Gran Sasso", "yesterday"),
        r"cannot read 'yesterday' as a UTC date",
    ),
    ("day of month", lambda rings: lab.earth_velocity("2026-02-30"), r"\(bad day\)"),
    (
        "target",
        lambda rings: lab.rate_above(rings(), "Gran Sasso", "2026-03-01", "Xx", 1.0),
        r"unknown target 'Xx' \(known targets: Xe, Ar, Ge, Si, Ca, W, O, Na, I",
    ),
    (
        "threshold",
        lambda rings: lab.rate_above(rings(), "Gran Sasso", "2026-03-01", "Xe", -1.0),
        r"threshold_keV: expected a finite energy >= 0",
    ),
    (
        "energies",
        lambda rings: lab.recoil_spectrum(rings(), "Gran Sasso", "2026-03-01", "Xe", [1.0, 0.0]),
        r"E_keV",
    ),
    (
        "no rings",
        lambda rings: lab.daily_curve(_no_rings(rings), "Gran Sasso", "2026-03-01"),
        r"no ring tallies",
    ),
    (
        "steps",
        lambda rings: lab.daily_curve(rings(), "Gran Sasso", "2026-03-01", steps=1),
        r"steps: expected an integer >= 2",
    ),
    (
        "hours",
        lambda rings: lab.daily_curve(rings(), "Gran Sasso", "2026-03-01", hours=0.0),
        r"hours: expected a finite number > 0",
    ),
]


@pytest.mark.parametrize(
    "make_error, message", [c[1:] for c in ERROR_CASES], ids=[c[0] for c in ERROR_CASES]
)
def test_bad_input_is_a_clear_value_error(rings, make_error, message):
    with pytest.raises(ValueError, match=message):
        make_error(rings)


def test_tallies_without_ring_support_are_a_value_error(monkeypatch, rings):
    result = rings()
    monkeypatch.setattr(lab, "analysis", SimpleNamespace())  # no ring_edges_deg at all
    with pytest.raises(ValueError, match="no ring tallies"):
        lab.rate_above(result, "Gran Sasso", "2026-03-01", "Xe", 1.0)


def test_run_velocity_far_from_the_dates_is_warned(rings):
    result = rings(v_earth=(0.0, 0.0, 232.0))
    with pytest.warns(UserWarning, match="points .* degrees away from the Earth's velocity"):
        lab.daily_curve(result, "Gran Sasso", "2026-03-01", steps=3)


def test_a_span_over_which_the_wind_turns_away_is_warned(rings):
    # The run's velocity is the Earth's at the start: a day keeps it within
    # the stated angle, 200 days turn the wind by more.
    import warnings

    v = tuple(float(x) for x in lab.earth_velocity("2026-03-01"))
    result = rings(v_earth=v)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lab.daily_curve(result, "Gran Sasso", "2026-03-01", hours=24.0, steps=3)
    with pytest.warns(UserWarning, match=r"degrees away .* \(more than 10 degrees\)"):
        lab.daily_curve(result, "Gran Sasso", "2026-03-01", hours=200 * 24.0, steps=3)


# ---------------------------------------------------------------------------
# Command line
# ---------------------------------------------------------------------------


def _parser():
    p = argparse.ArgumentParser(prog="velunith")
    sub = p.add_subparsers(dest="command")
    lab_cli.add_parser(sub)
    return p


def test_lab_command_prints_the_table_and_draws_the_curve(rings, monkeypatch, tmp_path):
    result = rings(att=lambda th: 0.2 + 0.6 * (1 + np.cos(np.radians(th))) / 2)
    import velunith_campaign.io as vio

    monkeypatch.setattr(vio, "read_result", lambda path: result)
    png = tmp_path / "out" / "gs.png"
    args = _parser().parse_args(
        [
            "lab",
            "run.h5",
            "--lab",
            "Gran Sasso",
            "--date",
            "2026-03-01",
            "--hours",
            "6",
            "--target",
            "Xe",
            "--threshold-keV",
            "1",
            "--out",
            str(png),
        ]
    )
    out = io.StringIO()
    assert args.handler(args, out, io.StringIO()) == 0
    lines = out.getvalue().splitlines()
    assert lines[0].startswith("lab Gran Sasso: latitude 42.45 deg")
    assert "rate > 1 keV" in lines[1]
    rows = lines[2 : 2 + 13]  # one every half hour over 6 h
    assert (
        rows[0].split()[0] == "2026-03-01T00:00:00" and rows[-1].split()[0] == "2026-03-01T06:00:00"
    )
    assert all(len(r.split()) == 7 for r in rows)
    curve = lab.daily_curve(result, "Gran Sasso", "2026-03-01", hours=6.0, steps=13)
    np.testing.assert_allclose([float(r.split()[3]) for r in rows], curve["n_over_n0"], atol=1e-5)
    assert lines[-1] == "wrote %s" % png
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_lab_command_custom_lab_and_bad_options(rings, monkeypatch):
    result = rings(depths=(1.0,))
    import velunith_campaign.io as vio

    monkeypatch.setattr(vio, "read_result", lambda path: result)
    args = _parser().parse_args(
        ["lab", "r.h5", "--lab=-33.9,18.4,1.0", "--date", "2026-03-01", "--steps", "3"]
    )
    out = io.StringIO()
    args.handler(args, out, io.StringIO())
    assert out.getvalue().startswith("lab custom (-33.9,18.4,1.0): latitude -33.9 deg")
    assert len(out.getvalue().splitlines()) == 2 + 3
    args = _parser().parse_args(
        ["lab", "r.h5", "--lab", "SNOLAB", "--date", "2026-03-01", "--threshold-keV", "2"]
    )
    with pytest.raises(ValueError, match="--threshold-keV needs --target"):
        args.handler(args, io.StringIO(), io.StringIO())
    args = _parser().parse_args(["lab", "r.h5", "--lab", "SNOLAB", "--date", "2026-03-01"])
    with pytest.raises(ValueError, match="run's depths are 1 km"):
        args.handler(args, io.StringIO(), io.StringIO())
    args = _parser().parse_args(
        [
            "lab",
            "r.h5",
            "--lab",
            "Kamioka",
            "--date",
            "2026-03-01",
            "--steps",
            "2",
            "--depth-tol-km",
            "0.1",
        ]
    )
    args.handler(args, io.StringIO(), io.StringIO())  # 1.0 km: within the default too
    args = _parser().parse_args(
        [
            "lab",
            "r.h5",
            "--lab",
            "Boulby",
            "--date",
            "2026-03-01",
            "--steps",
            "2",
            "--depth-tol-km",
            "0.1",
        ]
    )
    out = io.StringIO()
    args.handler(args, out, io.StringIO())  # 1.1 km deep, the run's 1 km within 0.1 km
    assert "1.1 km deep (run depth 1 km)" in out.getvalue()


# ---------------------------------------------------------------------------
# With the campaign's own ring tallies
# ---------------------------------------------------------------------------


@pytest.mark.skipif(
    not hasattr(real_analysis, "ring_edges_deg"), reason="the campaign keeps no ring tallies yet"
)
def test_campaign_without_scattering_gives_a_flat_curve():
    # A cross-section too small to scatter at all: every ring holds the free
    # halo. 5 standard errors (false alarm ~1e-6 per point for Gaussian
    # errors; the weights' heavy tail makes it larger, the seed is fixed).
    from velunith_campaign import load_config, run_campaign

    v = [round(x, 3) for x in lab.earth_velocity("2026-03-01T00:00:00")]
    cfg = load_config(
        {
            "run": {"particles": 100000, "seed": 11, "depths_km": [1.4]},
            "particle": {"model": "constant", "mass_GeV": 100.0, "sigma_cm2": 1e-50},
            "earth": {"model": "homogeneous"},
            "source": {"kind": "halo", "v_earth_km_s": v},
        }
    )
    result = run_campaign(cfg, threads=4, progress=False)
    curve = lab.daily_curve(result, "Gran Sasso", "2026-03-01T00:00:00", steps=25)
    assert np.all(np.abs(curve["n_over_n0"] - 1.0) < 5 * curve["error"])
