"""Halo velocity distribution, initial conditions and injection from Python:
values and docstrings, keyword names and defaults, end-to-end runs, the error
texts, the guards of the rejection samplers, and the Earth-frame speed
distribution against an independent integral of the shifted, truncated
Maxwellian."""

import math
import re

import numpy as np
import pytest
from scipy import integrate, stats

import velunith

cvar = velunith.cvar
RE, KM, SEC = cvar.rEarth, cvar.km, cvar.sec
V0, VESC = cvar.v0, cvar.vesc
R_DISK = 3.551516364256898e22  # 1.1 Earth radii, the default disk distance (1/GeV)
V_EARTH = np.array([0.0, 232.0, 0.0]) * KM / SEC


def length(v):
    """Euclidean length in the library's order, sqrt((x^2 + y^2) + z^2)."""
    x, y, z = np.asarray(v, dtype=float).ravel()
    return math.sqrt((x * x + y * y) + z * z)


def state(p):
    return (
        p.t,
        p.T,
        p.in_earth,
        *p.r.ravel(),
        *p.er.ravel(),
        *p.v.ravel(),
        *p.p3.ravel(),
        *p.ep.ravel(),
    )


def new_particle(m=10.0):
    return velunith.SIDM(1e-32 * cvar.cm**2, m)


def incoming_particle():
    """Outside the Earth, moving straight towards its centre."""
    p = new_particle()
    p.setR(np.array([0.0, 0.0, 2 * RE]))
    p.setV(np.array([0.0, 0.0, -1e-3]))
    return p


def test_default_disk_distance_is_one_point_one_earth_radii():
    assert 1.1 * RE == R_DISK


# ---------------------------------------------------------------------------
# Values
# ---------------------------------------------------------------------------


def test_normalisations_and_speed_density():
    assert velunith.norm_maxwell() == pytest.approx(2.2005474759025296e-9, rel=1e-15)
    # Integral of exp(-|v|^2/v0^2) over the ball |v| < vesc, by quadrature.
    ball, _ = integrate.quad(
        lambda x: 4 * math.pi * x * x * math.exp(-x * x), 0.0, VESC / V0, epsabs=0, epsrel=1e-13
    )
    assert velunith.norm_esc() == pytest.approx(ball * V0**3, rel=1e-12)
    assert velunith.norm_esc() == pytest.approx(2.18594e-9, rel=1e-5)
    assert velunith.norm_esc(vesc=20 * V0) == pytest.approx(velunith.norm_maxwell(), rel=1e-15)
    total, _ = integrate.quad(lambda v: velunith.fv_halo_1d(v), 0.0, VESC, epsabs=0, epsrel=1e-12)
    assert total == pytest.approx(1.0, rel=1e-10)
    assert velunith.fv_halo_1d(0.0) == 0.0
    assert velunith.fv_halo_1d(2 * VESC) > 0.0  # no cut at vesc


# ---------------------------------------------------------------------------
# Docstrings
# ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, doc",
    [
        ("norm_maxwell", "The normalization of Maxwell velocity distribution (vesc = +inf)."),
        (
            "norm_esc",
            "\nThe normalization of halo DM velocity distribution with a finite escape\n"
            "velocity.\n",
        ),
        ("fv_halo_1d", "Halo DM 1D speed distribution."),
        (
            "random_isotropic_vector",
            "Sample a random vector isotropicly with length ``len`` (default 1).",
        ),
        (
            "random_incident_position",
            "Sample an incident position according to the given direction.",
        ),
        (
            "init_Tbl",
            "\nSet initial condition of a particle with energy T and direction in galactic\n"
            "coordinate (b, l).\n",
        ),
        ("init_Tbl_vertical", None),
        ("init_T_isotropic", "Set initial condition of a particle isotropically with energy T."),
        ("inject", "Place the particle on the the Earth's surface."),
    ],
)
def test_plain_docstrings(name, doc):
    assert getattr(velunith, name).__doc__ == doc


@pytest.mark.parametrize(
    "name, paragraphs, params",
    [
        (
            "sample_halo_speed",
            ["Sample 1D halo speed from the isotropic SHM."],
            [
                ("vesc", "escape speed"),
                ("vmax", "upper bound"),
                ("vmin", "lower bound"),
                ("rn", "random number gen"),
                ("v0", "most probable speed"),
            ],
        ),
        (
            "sample_halo_velocity_earth_frame",
            [
                "Sample 3D halo velocity in the Earth frame from the SHM.",
                "The sampling range can be set to (``vmin``, ``vmax)``. If ``vmax`` <= 0, it\n"
                "will be set to ``v_earth.norm()`` + ``vesc``.",
            ],
            [
                ("vesc", "halo escape speed"),
                ("vmax", "speed upper bound"),
                ("vmin", "speed lower bound"),
                ("rn", "random number generator"),
                ("v_earth", "earth velocity"),
                ("v0", "halo most probable speed"),
            ],
        ),
        (
            "init_halo",
            [
                "Set halo DM random initial condition.\n"
                "``vmin`` and ``vmax`` are in the Earth frame."
            ],
            [
                ("v0", "halo most probable speed"),
                ("vesc", "halo escape velocity"),
                ("vmax", "speed upper bound"),
                ("R", "initial disk distance"),
                ("rn", "random number generator"),
                ("v_earth", "velocity of the Earth"),
                ("vmin", "speed lower bound"),
                ("t", "initial time"),
            ],
        ),
    ],
)
def test_docstrings_with_parameter_notes(name, paragraphs, params):
    doc = getattr(velunith, name).__doc__
    head = doc[: doc.index(":type")].strip("\n")
    assert head.split("\n\n") == paragraphs
    assert re.findall(r"^:param (\w+): (.*)$", doc, flags=re.M) == params
    # Every parameter note is paired with its type line.
    assert [n for n in re.findall(r"^:type (\w+):", doc, flags=re.M)] == [n for n, _ in params]


# ---------------------------------------------------------------------------
# Keyword names and defaults
# ---------------------------------------------------------------------------

# Name, required arguments (built from a particle and a random source) in
# order, and the optional ones with their documented defaults.
SIGNATURES = [
    ("norm_maxwell", lambda p, rn: {}, dict(v0=V0)),
    ("norm_esc", lambda p, rn: {}, dict(vesc=VESC, v0=V0)),
    ("fv_halo_1d", lambda p, rn: dict(v=3e-4), dict(vesc=VESC, v0=V0)),
    ("sample_halo_speed", lambda p, rn: dict(rn=rn), dict(vmin=0.0, vmax=VESC, vesc=VESC, v0=V0)),
    ("random_isotropic_vector", lambda p, rn: dict(rn=rn), dict(len=1.0)),
    (
        "sample_halo_velocity_earth_frame",
        lambda p, rn: dict(v_earth=V_EARTH, rn=rn),
        dict(vmin=0.0, vmax=-1.0, vesc=VESC, v0=V0),
    ),
    (
        "random_incident_position",
        lambda p, rn: dict(rn=rn, vi=np.array([0.3, -0.2, 0.9])),
        dict(r_earth=RE, R=R_DISK),
    ),
    (
        "init_halo",
        lambda p, rn: dict(p=p, t=2.0, vmin=1e-4, v_earth=V_EARTH, rn=rn, R=R_DISK),
        dict(vmax=-1.0, vesc=VESC, v0=V0, radius=RE),
    ),
    (
        "init_Tbl",
        lambda p, rn: dict(p=p, T=1e-6, b=0.3, l=1.2, rn=rn),
        dict(t=0.0, R=R_DISK, radius=RE),
    ),
    ("init_Tbl_vertical", lambda p, rn: dict(p=p, T=1e-6, b=0.3, l=1.2), dict(t=0.0, R=RE)),
    ("init_T_isotropic", lambda p, rn: dict(p=p, T=1e-6, rn=rn), dict(t=0.0, R=R_DISK, radius=RE)),
    ("inject", lambda p, rn: dict(p=p), dict(radius=RE)),
]


def plain(result):
    return tuple(result.ravel()) if isinstance(result, np.ndarray) else result


@pytest.mark.parametrize("name, required, optional", SIGNATURES, ids=[s[0] for s in SIGNATURES])
def test_keyword_names_and_defaults(name, required, optional):
    f = getattr(velunith, name)

    def outcome(by_keyword, explicit):
        p, rn = incoming_particle(), velunith.RandomNumber(11)
        args = required(p, rn)
        result = f(**args, **explicit) if by_keyword else f(*args.values(), *explicit.values())
        return plain(result), state(p), rn.uniform_xi()

    reference = outcome(False, {})
    assert outcome(True, {}) == reference
    assert outcome(True, optional) == reference
    assert outcome(False, optional) == reference
    with pytest.raises(TypeError):
        outcome(True, dict(no_such_keyword=1.0))


# ---------------------------------------------------------------------------
# Initial conditions, injection and a complete run
# ---------------------------------------------------------------------------

INITIAL_CONDITIONS = [
    ("init_halo", lambda p, rn: velunith.init_halo(p, 0.0, 0.0, V_EARTH, rn, R_DISK)),
    ("init_Tbl", lambda p, rn: velunith.init_Tbl(p, 1e-6, -0.4, 2.0, rn)),
    ("init_Tbl_x_axis", lambda p, rn: velunith.init_Tbl(p, 1e-6, 0.0, 0.0, rn)),
    ("init_T_isotropic", lambda p, rn: velunith.init_T_isotropic(p, 1e-6, rn)),
]


@pytest.mark.parametrize("name, init", INITIAL_CONDITIONS, ids=[c[0] for c in INITIAL_CONDITIONS])
def test_initial_condition_then_inject_lands_on_the_track(name, init):
    rn = velunith.RandomNumber(31)
    for _ in range(20):
        p = new_particle()
        init(p, rn)
        start, ep = p.r.ravel().copy(), p.ep.ravel()
        # On the disk of radius RE facing the particle, R_DISK upstream.
        assert -(start @ ep) == pytest.approx(R_DISK, rel=1e-12)
        assert np.linalg.norm(start + R_DISK * ep) <= RE * (1 + 1e-12)
        assert p.in_earth is False
        velunith.inject(p)
        assert p.in_earth is True
        # On the surface, or at most 1 mm inside after the rounding nudge.
        assert RE - 1.001 * cvar.mm <= length(p.r) <= RE
        moved = p.r.ravel() - start
        assert np.linalg.norm(np.cross(moved, ep)) <= 1e-9 * np.linalg.norm(moved)
        assert moved @ ep > 0


def test_halo_particle_end_to_end():
    p, rn = new_particle(m=1.0), velunith.RandomNumber(8)
    velunith.init_halo(p, 0.0, 0.0, V_EARTH, rn, R_DISK)
    speed = np.linalg.norm(p.v)
    assert 0.0 < speed <= np.linalg.norm(V_EARTH) + VESC
    velunith.inject(p)
    events = velunith.simulate_track(p, velunith.HomoEarth(), 1e-3 * p.T, rn)
    assert isinstance(events, velunith.VectorEvent) and len(events) >= 2
    assert 6371.0 - 1.001e-6 <= np.linalg.norm(events[0].r) <= 6371.0
    assert p.in_earth is False


def test_vertical_incidence_at_the_pole_starts_on_the_surface():
    p = new_particle()
    velunith.init_Tbl_vertical(p, 1e-6, math.pi / 2, 0.7)
    np.testing.assert_allclose(p.r.ravel(), [0.0, 0.0, RE], atol=1e-9 * RE)
    np.testing.assert_allclose(p.ep.ravel(), [0.0, 0.0, -1.0], atol=1e-15)
    assert p.T == pytest.approx(1e-6, rel=1e-9)
    velunith.inject(p)
    assert p.in_earth is True
    np.testing.assert_allclose(p.r.ravel(), [0.0, 0.0, RE], atol=1e-9 * RE)


@pytest.mark.parametrize(
    "call",
    [
        lambda p, rn: velunith.init_Tbl(p, 0.0, 0.1, 0.2, rn),
        lambda p, rn: velunith.init_Tbl(p, -1.0, 0.1, 0.2, rn),
        lambda p, rn: velunith.init_Tbl_vertical(p, 0.0, 0.1, 0.2),
        lambda p, rn: velunith.init_T_isotropic(p, -1e-9, rn),
    ],
)
def test_non_positive_energy(call):
    p, rn, twin = incoming_particle(), velunith.RandomNumber(2), velunith.RandomNumber(2)
    before = state(p)
    with pytest.raises(RuntimeError) as err:
        call(p, rn)
    assert str(err.value) == "parameter <= 0"
    assert state(p) == before
    assert rn.uniform_xi() == twin.uniform_xi()


def test_inject_inside_only_sets_the_flag():
    p = new_particle()
    p.setR(np.array([0.0, 0.0, 0.5 * RE]))
    p.setV(np.array([1e-3, 0.0, 0.0]))
    before = state(p)
    velunith.inject(p)
    assert p.in_earth is True
    assert state(p)[3:] == before[3:]


@pytest.mark.parametrize(
    "r, v, message",
    [
        ((0.0, 0.0, 2.0), (0.0, 0.0, 1e-3), "Particle did not point to the Earth."),  # moving away
        ((0.0, 0.0, 2.0), (1e-3, 0.0, 0.0), "Particle did not point to the Earth."),  # tangential
        ((0.0, 3.0, 2.0), (0.0, 0.0, -1e-3), "Particle missed the Earth."),  # passes outside
        ((0.0, 1.0, 2.0), (0.0, 0.0, -1e-3), "Particle missed the Earth."),  # only touches
    ],
)
def test_inject_refusals(r, v, message):
    p = new_particle()
    p.setR(np.array(r))
    p.setV(np.array(v))
    before = state(p)
    with pytest.raises(RuntimeError) as err:
        velunith.inject(p, radius=1.0)  # exact arithmetic for the tangent
    assert str(err.value) == message
    assert state(p) == before


@pytest.mark.parametrize(
    "call",
    [
        lambda p, rn: velunith.sample_halo_speed(rn, 0.0, 0.0),
        lambda p, rn: velunith.sample_halo_speed(rn, vmin=2e-4, vmax=1e-4),
        lambda p, rn: velunith.sample_halo_velocity_earth_frame(
            V_EARTH, rn, vmin=np.linalg.norm(V_EARTH) + VESC + 1e-6
        ),
        lambda p, rn: velunith.sample_halo_velocity_earth_frame(V_EARTH, rn, vmin=1e-3, vmax=5e-4),
        lambda p, rn: velunith.init_halo(p, 0.0, 1.0, V_EARTH, rn, R_DISK),
    ],
    ids=[
        "speed-zero-interval",
        "speed-reversed",
        "earth-frame-unreachable",
        "earth-frame-reversed",
        "init_halo-unreachable",
    ],
)
def test_hopeless_sampling_windows_raise_before_any_draw(call):
    p, rn, twin = incoming_particle(), velunith.RandomNumber(6), velunith.RandomNumber(6)
    before = state(p)
    with pytest.raises(RuntimeError):
        call(p, rn)
    assert state(p) == before
    assert rn.uniform_xi() == twin.uniform_xi()


# ---------------------------------------------------------------------------
# Earth-frame speed distribution
# ---------------------------------------------------------------------------


def earth_frame_speed_cdf(u_grid, v_earth, vesc=VESC, v0=V0):
    """P(|w - v_earth| <= u) for halo velocities w isotropic with speed density
    proportional to w^2 exp(-w^2/v0^2) on [0, vesc], by quadrature over w. For
    a fixed halo speed w, |w - v_earth|^2 = w^2 + ve^2 - 2 w ve cos(a) with
    cos(a) uniform, so P(speed <= u | w) = (u^2 - (w - ve)^2) / (4 w ve)
    clipped to [0, 1]. Speeds are scaled by v0 for the quadrature."""
    xe, xesc = np.linalg.norm(v_earth) / v0, vesc / v0

    def weight(x):
        return x * x * math.exp(-x * x)

    def conditional(x, y):
        return (
            min(1.0, max(0.0, (y * y - (x - xe) ** 2) / (4 * x * xe))) if x > 0 else float(y >= xe)
        )

    norm, _ = integrate.quad(weight, 0.0, xesc, epsabs=0, epsrel=1e-12)
    out = []
    for u in u_grid:
        y = u / v0
        kinks = [k for k in (abs(xe - y), xe + y) if 0 < k < xesc]
        value, _ = integrate.quad(
            lambda x: weight(x) * conditional(x, y),
            0.0,
            xesc,
            points=kinks or None,
            epsabs=1e-13,
            epsrel=1e-10,
            limit=200,
        )
        out.append(value / norm)
    return np.array(out)


@pytest.mark.parametrize("vmin_kms, vmax_kms", [(0.0, -1.0), (300.0, 550.0)])
def test_earth_frame_speeds_follow_the_shifted_truncated_maxwellian(vmin_kms, vmax_kms):
    vmin, vmax = vmin_kms * KM / SEC, vmax_kms * KM / SEC
    rn = velunith.RandomNumber(20240611)
    speeds = np.array(
        [
            np.linalg.norm(velunith.sample_halo_velocity_earth_frame(V_EARTH, rn, vmin, vmax))
            for _ in range(4000)
        ]
    )
    top = vmax if vmax > 0 else np.linalg.norm(V_EARTH) + VESC
    assert speeds.min() >= vmin and speeds.max() <= top
    # Reference CDF tabulated finely and interpolated (interpolation error
    # ~1e-7, far below the KS resolution of ~1e-2 for 4000 samples).
    grid = np.linspace(vmin, top, 801)
    cdf = earth_frame_speed_cdf(grid, V_EARTH)
    cdf = (cdf - cdf[0]) / (cdf[-1] - cdf[0])  # restricted to [vmin, vmax]
    result = stats.kstest(speeds, lambda u: np.interp(u, grid, cdf))
    # Fixed seed; a correct sampler fails this with probability 1e-4.
    assert result.pvalue > 1e-4
    # A distribution without the Earth's motion is clearly rejected.
    still = earth_frame_speed_cdf(grid, 1e-3 * V_EARTH)
    still = (still - still[0]) / (still[-1] - still[0])
    assert stats.kstest(speeds, lambda u: np.interp(u, grid, still)).pvalue < 1e-6
