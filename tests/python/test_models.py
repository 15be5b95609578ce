"""The particle models SIDM and SIHelmDM as seen from Python: constructors and
their overload rules, keyword names, virtual dispatch, error translation, the
mass-number argument of the integrand, the form-factor tables against an
independent quadrature, and the cosine clamp warning."""

import copy
import gc
import math

import numpy as np
import pytest
from scipy import integrate, special

import velunith
from velunith import _velunith as flat

cvar = velunith.cvar
MU = 0.93149410242  # atomic mass unit, GeV

SIDM_PROTOTYPES = (
    "Wrong number or type of arguments for overloaded function 'new_SIDM'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    velunith::SIDM< Vector3,double >::SIDM(double,double,double)\n"
    "    velunith::SIDM< Vector3,double >::SIDM(double,double,double,Eigen::Vector3d,Eigen::Vector3d)\n"
    "    velunith::SIDM< Vector3,double >::SIDM(Eigen::Vector3d,Eigen::Vector3d,double,double,double)\n"
)
SIHELMDM_PROTOTYPES = (
    "Wrong number or type of arguments for overloaded function 'new_SIHelmDM'.\n"
    "  Possible C/C++ prototypes are:\n"
    "    velunith::SIHelmDM< Vector3,double >::SIHelmDM(double,double,double)\n"
    "    velunith::SIHelmDM< Vector3,double >::SIHelmDM(double,double,double,Eigen::Vector3d,Eigen::Vector3d)\n"
)


def nucleus(name, Z, A):
    return velunith.Target(name, Z, A, A * MU)


OXYGEN = nucleus("O", 8, 16)
SILICON = nucleus("Si", 14, 28)


def col(v):
    return np.asarray(v, dtype=float).reshape(3, 1)


# ---------------------------------------------------------------------------
# Constructors
# ---------------------------------------------------------------------------


def test_sidm_defaults():
    p = velunith.SIDM()
    assert p.sigma0 == 0.002568189462691132  # 1e-30 cm^2
    assert p.m == 1.0
    assert p.t == 0.0
    assert p.in_earth is False


@pytest.mark.parametrize("cls", [velunith.SIDM, velunith.SIHelmDM])
def test_first_constructor_takes_missing_trailing_arguments_as_defaults(cls):
    for args, expected in [
        ((2.0,), (2.0, 1.0, 0.0)),
        ((2.0, 3.0), (2.0, 3.0, 0.0)),
        ((2, 3, 4), (2.0, 3.0, 4.0)),
    ]:
        p = cls(*args)
        assert (p.sigma0, p.m, p.t) == expected
        assert p.in_earth is False


@pytest.mark.parametrize("cls", [velunith.SIDM, velunith.SIHelmDM])
def test_position_and_velocity_constructor(cls):
    r = np.array([1e20, -2e20, 3e20])
    v = np.array([3e-4, 0.0, -4e-4])  # speed 5e-4, relativistic branch
    p = cls(0.5, 10.0, 7.0, r, v)
    assert (p.sigma0, p.m, p.t, p.in_earth) == (0.5, 10.0, 7.0, False)
    np.testing.assert_array_equal(p.r, col(r))
    np.testing.assert_allclose(p.er, col(r / np.linalg.norm(r)), rtol=1e-15)
    np.testing.assert_array_equal(p.v, col(v))
    gamma = 1.0 / math.sqrt(1.0 - 5e-4**2)
    assert p.T == pytest.approx((gamma - 1.0) * 10.0, rel=1e-9)
    np.testing.assert_allclose(p.p3, col(10.0 * gamma * v), rtol=1e-15)
    np.testing.assert_allclose(p.ep, col(v / 5e-4), rtol=1e-15)


def test_sidm_position_and_momentum_constructor():
    r = np.array([0.0, 0.0, -1e22])
    p3 = np.array([0.0, 0.3, 0.4])  # |p| = 0.5 GeV, m = 2 GeV
    p = velunith.SIDM(r, p3, 0.25, 2.0, 3.0)
    assert (p.sigma0, p.m, p.t, p.in_earth) == (0.25, 2.0, 3.0, False)
    np.testing.assert_array_equal(p.r, col(r))
    np.testing.assert_array_equal(p.er, col([0, 0, -1]))
    np.testing.assert_array_equal(p.p3, col(p3))
    assert p.T == pytest.approx(math.sqrt(0.25 + 4.0) - 2.0, rel=1e-14)
    np.testing.assert_allclose(p.v, col(p3 / (p.T + 2.0)), rtol=1e-15)


ARR = np.zeros(3)


@pytest.mark.parametrize(
    "cls, args, message",
    [
        (velunith.SIDM, (1.0, 2.0, 3.0, 4.0), SIDM_PROTOTYPES),
        (velunith.SIDM, (1.0, 2.0, 3.0, [0, 0, 0], [0, 0, 0]), SIDM_PROTOTYPES),
        (velunith.SIDM, (ARR, 1.0, 2.0, 3.0, ARR), SIDM_PROTOTYPES),
        (velunith.SIDM, ("a",), SIDM_PROTOTYPES),
        (
            velunith.SIDM,
            (1.0,) * 6,
            "new_SIDM expected at most 5 arguments, got 6\nAdditional information:\n"
            + SIDM_PROTOTYPES,
        ),
        (velunith.SIHelmDM, (1.0, 2.0, 3.0, 4.0), SIHELMDM_PROTOTYPES),
        # SIHelmDM has no position-and-momentum overload.
        (velunith.SIHelmDM, (ARR, ARR, 1.0, 2.0, 3.0), SIHELMDM_PROTOTYPES),
        (
            velunith.SIHelmDM,
            (1.0,) * 6,
            "new_SIHelmDM expected at most 5 arguments, got 6\nAdditional information:\n"
            + SIHELMDM_PROTOTYPES,
        ),
    ],
)
def test_constructor_overload_errors(cls, args, message):
    with pytest.raises(TypeError) as err:
        cls(*args)
    assert str(err.value) == message


def test_float32_array_passes_dispatch_and_fails_in_the_converter():
    with pytest.raises(ValueError, match=r"^Type mismatch between NumPy and Eigen objects\.$"):
        velunith.SIDM(1.0, 1.0, 0.0, np.zeros(3, dtype=np.float32), np.zeros(3))


def test_copy_shares_the_object_and_deepcopy_is_refused():
    h = velunith.SIHelmDM(0.5, 3.0)
    c = copy.copy(h)
    assert c.this is h.this  # one library object, destroyed once
    with pytest.raises(TypeError):
        copy.deepcopy(h)
    del h
    gc.collect()
    assert (c.sigma0, c.m) == (0.5, 3.0)


# ---------------------------------------------------------------------------
# Methods: keywords, docstrings, dispatch, draws
# ---------------------------------------------------------------------------


def moving_sidm(m=1.0, T=1e-6):
    p = velunith.SIDM(1e-3, m)
    p.T = T
    return p


def test_methods_have_no_docstrings():
    for cls, names in [
        (
            velunith.SIDM,
            [
                "sigmaEff",
                "maximumRecoilT",
                "differentialCrossSection",
                "totalCrossSection",
                "scatteringSampleTr",
                "scatteringCosTheta",
            ],
        ),
        (
            velunith.SIHelmDM,
            [
                "differentialCrossSection",
                "integrand",
                "init_integral_of_ff2",
                "initCrossSectionCDF",
                "ff2Integral",
                "inverseCDF",
                "scatteringSampleTr",
                "totalCrossSection",
            ],
        ),
    ]:
        for name in names:
            assert getattr(cls, name).__doc__ is None, name


def test_sidm_keyword_names():
    p = moving_sidm()
    trmax = p.maximumRecoilT(OXYGEN)
    calls = [
        (flat.SIDM_sigmaEff, (p, OXYGEN), dict(self=p, t=OXYGEN)),
        (flat.SIDM_maximumRecoilT, (p, OXYGEN), dict(self=p, target=OXYGEN)),
        (
            flat.SIDM_differentialCrossSection,
            (p, 0.5 * trmax, OXYGEN),
            dict(self=p, Tr=0.5 * trmax, t=OXYGEN),
        ),
        (flat.SIDM_totalCrossSection, (p, OXYGEN), dict(self=p, t=OXYGEN)),
        (
            flat.SIDM_scatteringCosTheta,
            (p, OXYGEN, 0.5 * trmax),
            dict(self=p, t=OXYGEN, Tr=0.5 * trmax),
        ),
    ]
    for f, args, kwargs in calls:
        assert f(*args) == f(**kwargs)
    a, b = velunith.RandomNumber(5), velunith.RandomNumber(5)
    assert flat.SIDM_scatteringSampleTr(p, OXYGEN, a) == flat.SIDM_scatteringSampleTr(
        self=p, t=OXYGEN, rn=b
    )


def test_scattering_sample_draws_once_from_the_callers_source():
    # The binding passes the caller's RandomNumber by reference, not a copy.
    p = moving_sidm()
    rn, twin = velunith.RandomNumber(17), velunith.RandomNumber(17)
    tr = p.scatteringSampleTr(OXYGEN, rn)
    assert tr == p.maximumRecoilT(OXYGEN) * twin.uniform_xi()
    assert rn.uniform_xi() == twin.uniform_xi()


def test_argument_errors_name_the_declared_types():
    p, rn, h = moving_sidm(), velunith.RandomNumber(), velunith.SIHelmDM()
    cases = [
        (
            lambda: flat.SIDM_sigmaEff(p, 1.0),
            TypeError,
            "in method 'SIDM_sigmaEff', argument 2 of type 'velunith::Target const &'",
        ),
        (
            lambda: flat.SIDM_sigmaEff(OXYGEN, OXYGEN),
            TypeError,
            "in method 'SIDM_sigmaEff', argument 1 of type 'velunith::SIDM< Vector3,double > const *'",
        ),
        (
            lambda: flat.SIDM_scatteringSampleTr(OXYGEN, OXYGEN, rn),
            TypeError,
            "in method 'SIDM_scatteringSampleTr', argument 1 of type 'velunith::SIDM< Vector3,double > *'",
        ),
        (
            lambda: flat.SIDM_scatteringSampleTr(p, OXYGEN, OXYGEN),
            TypeError,
            "in method 'SIDM_scatteringSampleTr', argument 3 of type 'velunith::RandomNumber< double > &'",
        ),
        (
            lambda: flat.SIDM_differentialCrossSection(p, "x", OXYGEN),
            TypeError,
            "in method 'SIDM_differentialCrossSection', argument 2 of type 'double'",
        ),
        (
            lambda: flat.SIHelmDM_ff2Integral(p, 1.0, OXYGEN),
            TypeError,
            "in method 'SIHelmDM_ff2Integral', argument 1 of type "
            "'velunith::SIHelmDM< Vector3,double > const *'",
        ),
        (
            lambda: flat.SIHelmDM_totalCrossSection(h, None),
            ValueError,
            "invalid null reference in method 'SIHelmDM_totalCrossSection', argument 2 of type "
            "'velunith::Target const &'",
        ),
    ]
    for call, exc, message in cases:
        with pytest.raises(exc) as err:
            call()
        assert str(err.value) == message


@pytest.mark.parametrize("n, exc", [(2.0, TypeError), (-1, OverflowError)])
def test_table_size_argument_errors_quote_std_size_t(n, exc):
    with pytest.raises(exc) as err:
        velunith.SIHelmDM().initCrossSectionCDF(1e-7, 1e-3, OXYGEN, n)
    assert (
        str(err.value)
        == "in method 'SIHelmDM_initCrossSectionCDF', argument 5 of type 'std::size_t'"
    )


# ---------------------------------------------------------------------------
# The mass number of SIHelmDM.integrand
# ---------------------------------------------------------------------------


def helm_ff(q2, A):
    """Helm form factor from its definition: 3 j1(q r1) / (q r1) exp(-q^2 s^2 / 2),
    r1 = sqrt(R^2 - 5 s^2), R = 1.2 A^(1/3) fm, s = 1 fm; q2 in GeV^2."""
    fm = 1.0 / 0.1973269804  # 1/GeV
    r1 = math.sqrt((1.2 * A ** (1.0 / 3.0)) ** 2 - 5.0) * fm
    x = math.sqrt(q2) * r1
    core = 3.0 * special.spherical_jn(1, x) / x if x > 1e-3 else 1.0 - x * x / 10.0
    return core * math.exp(-q2 * fm * fm / 2.0)


@pytest.mark.parametrize("q2, A", [(0.01, 16), (0.01, 56), (0.001, 56), (0.3, 28)])
def test_integrand_is_helm_squared_for_a_python_int(q2, A):
    expected = helm_ff(q2, A) ** 2
    assert velunith.SIHelmDM.integrand(q2, A) == pytest.approx(expected, rel=1e-12)
    assert flat.SIHelmDM_integrand(q2=q2, t_A=A) == velunith.SIHelmDM.integrand(q2, A)


def test_integrand_uses_the_dipole_for_hydrogen_and_helium():
    assert velunith.SIHelmDM.integrand(0.5929, 1) == pytest.approx(0.0625, rel=1e-15)
    assert velunith.SIHelmDM.integrand(0.01, 4) == pytest.approx(0.89085616**2, rel=1e-8)
    with pytest.raises(RuntimeError, match=r"^dipole form factor A only supports 1 and 4$"):
        velunith.SIHelmDM.integrand(0.01, 3)


@pytest.mark.parametrize(
    "t_A, exc",
    [
        (None, TypeError),
        (16.0, TypeError),
        ("16", TypeError),
        (OXYGEN, TypeError),
        (velunith.SIDM(), TypeError),
        (2**40, OverflowError),
    ],
)
def test_integrand_refuses_everything_but_an_int_mass_number(t_A, exc):
    with pytest.raises(exc) as err:
        velunith.SIHelmDM.integrand(0.01, t_A)
    assert str(err.value).startswith("in method 'SIHelmDM_integrand', argument 2 of type 'void *'")


# ---------------------------------------------------------------------------
# Missing tables and virtual dispatch
# ---------------------------------------------------------------------------


def test_fresh_model_reports_missing_tables_as_runtime_error():
    h = velunith.SIHelmDM()
    h.T = 0.0  # TrMax = 0 is not above the (empty) range
    rn = velunith.RandomNumber()
    for call in [
        lambda: h.totalCrossSection(OXYGEN),
        lambda: velunith.Particle.totalCrossSection(h, OXYGEN),
        lambda: h.ff2Integral(1e-3, OXYGEN),
        lambda: h.inverseCDF(0.5, OXYGEN),
        lambda: h.scatteringSampleTr(OXYGEN, rn),
    ]:
        with pytest.raises(RuntimeError, match=r"^map::at$"):
            call()
    h.T = 1e-6
    with pytest.raises(
        RuntimeError,
        match=r"^The maximum recoil energy exceeds the interval of "
        r"interpolation at initialization\. Consider increasing the boundary of "
        r"interpolation \(usually set to the maximal incident kinetic energy in "
        r"the simulation\)\.$",
    ):
        h.inverseCDF(0.0, OXYGEN)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(Trmin=0.0, Trmax=1e-3),
        dict(Trmin=1e-2, Trmax=1e-3),
        dict(Trmin=math.nan, Trmax=1e-3),
        dict(Trmin=1e-7, Trmax=1e-3, n=1),
    ],
)
def test_invalid_table_builds_raise_runtime_error(kwargs):
    h = velunith.SIHelmDM()
    args = dict(t=OXYGEN, n=20)
    args.update(kwargs)
    with pytest.raises(RuntimeError, match="initCrossSectionCDF"):
        h.initCrossSectionCDF(**args)
    with pytest.raises(RuntimeError, match=r"^map::at$"):
        h.ff2Integral(1e-4, OXYGEN)


TRMIN, TRMAX, NGRID = 1e-7, 1e-2, 400  # GeV, GeV, grid points


@pytest.fixture(scope="module")
def helm_oxygen():
    h = velunith.SIHelmDM(1e-3, 1.0)
    h.initCrossSectionCDF(Trmin=TRMIN, Trmax=TRMAX, t=OXYGEN, n=NGRID)
    return h


def test_virtual_operations_dispatch_to_the_helm_model(helm_oxygen):
    h = helm_oxygen
    h.T = 0.02  # TrMax ~ 4.7e-3 GeV, q^2 ~ 0.14 GeV^2: strong suppression
    sigma = h.totalCrossSection(OXYGEN)
    assert velunith.Particle.totalCrossSection(h, OXYGEN) == sigma
    assert velunith.SIDM.totalCrossSection(h, OXYGEN) == sigma
    # The non-virtual SIDM operations keep the constant-model values.
    plain = velunith.SIDM(1e-3, 1.0)
    plain.T = 0.02
    assert velunith.SIDM.sigmaEff(h, OXYGEN) == plain.sigmaEff(OXYGEN)
    assert 0 < sigma < 0.5 * plain.sigmaEff(OXYGEN)
    tr = 0.5 * h.maximumRecoilT(OXYGEN)
    assert velunith.SIDM.differentialCrossSection(h, tr, OXYGEN) == plain.differentialCrossSection(
        tr, OXYGEN
    )
    assert h.differentialCrossSection(tr, OXYGEN) == pytest.approx(
        helm_ff(2 * OXYGEN.m * tr, 16) ** 2 * plain.differentialCrossSection(tr, OXYGEN), rel=1e-12
    )
    # Recoil sampling through the base class runs the table inversion.
    for base in (velunith.Particle, velunith.SIDM):
        a, b = velunith.RandomNumber(4), velunith.RandomNumber(4)
        assert base.scatteringSampleTr(h, OXYGEN, a) == h.scatteringSampleTr(OXYGEN, b)
        assert a.uniform_xi() == b.uniform_xi()


def test_missing_table_of_another_nucleus_is_map_at(helm_oxygen):
    h = helm_oxygen
    h.T = 1e-3
    rn = velunith.RandomNumber()
    for call in [
        lambda: h.totalCrossSection(SILICON),
        lambda: h.ff2Integral(1e-3, SILICON),
        lambda: h.inverseCDF(0.5, SILICON),
        lambda: h.scatteringSampleTr(SILICON, rn),
        # through the Earth model, which asks for all eight nuclei
        lambda: velunith.HomoEarth().calcLambda(h),
    ]:
        with pytest.raises(RuntimeError, match=r"^map::at$"):
            call()


def reference_ff2_integral(q2, A=16):
    value, _ = integrate.quad(
        lambda x: helm_ff(x, A) ** 2, 0.0, q2, epsabs=0.0, epsrel=1e-11, limit=500
    )
    return value


def test_tables_follow_an_independent_quadrature_of_helm_squared(helm_oxygen):
    h = helm_oxygen
    lo, hi = 2 * OXYGEN.m * TRMIN, 4 * OXYGEN.m * TRMAX
    x = np.linspace(math.log(lo), math.log(hi), NGRID)  # ln q^2 of the grid
    step = x[1] - x[0]
    # Linear interpolation of y(x) = ln I(e^x) between nodes errs by at most
    # step^2 / 8 * max|y''|; y' = q^2 F^2 / I, its derivative estimated on a
    # fine grid from the reference itself.
    xf = np.linspace(x[0], x[-1], 2001)
    yprime = [
        math.exp(u) * helm_ff(math.exp(u), 16) ** 2 / reference_ff2_integral(math.exp(u))
        for u in xf[::20]
    ]
    curvature = np.max(np.abs(np.diff(yprime) / (xf[20] - xf[0])))
    tol_between = math.expm1(1.5 * step * step / 8 * curvature) + 1e-9
    assert tol_between < 2e-3  # the grid is fine enough for a meaningful check
    for i in range(0, NGRID - 1, 37):
        node = math.exp(x[i])
        assert h.ff2Integral(node, OXYGEN) == pytest.approx(reference_ff2_integral(node), rel=1e-8)
        mid = math.exp(x[i] + 0.5 * step)
        assert h.ff2Integral(mid, OXYGEN) == pytest.approx(
            reference_ff2_integral(mid), rel=tol_between
        )
    # Total cross section sigmaEff / q2max * I(q2max), q2max = 2 mN TrMax.
    for T in (1e-4, 3e-3, 0.02):
        h.T = T
        q2max = 2 * OXYGEN.m * h.maximumRecoilT(OXYGEN)
        expected = h.sigmaEff(OXYGEN) * reference_ff2_integral(q2max) / q2max
        assert h.totalCrossSection(OXYGEN) == pytest.approx(expected, rel=tol_between)


# ---------------------------------------------------------------------------
# Cosine clamp warning
# ---------------------------------------------------------------------------


def unclamped_cosine(T, m, mN, Tr):
    p12 = T * (T + 2 * m)
    Tf = T - Tr
    num = p12 - (T + m + mN) * Tr
    c = math.sqrt(num * num / p12 / ((2 * m + Tf) * Tf))
    return c if num > 0 else -c


def test_cosine_within_range_or_tolerance_is_returned_silently(capfd):
    p = moving_sidm(m=1.0, T=1e-6)
    assert p.scatteringCosTheta(OXYGEN, 0.0) == 1.0
    trmax = p.maximumRecoilT(OXYGEN)
    assert -1.0 <= p.scatteringCosTheta(OXYGEN, trmax) < -1.0 + 1e-9  # back-scattering
    heavy = moving_sidm(m=1000.0, T=1e-3)
    assert 1.0 - 1e-3 < heavy.scatteringCosTheta(OXYGEN, heavy.maximumRecoilT(OXYGEN)) <= 1.0
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize("shift, clamped", [(-1e-12, 1.0), (None, -1.0)])
def test_cosine_beyond_tolerance_warns_with_the_exact_text(capfd, shift, clamped):
    p = moving_sidm(m=1.0, T=1e-6)
    # A negative recoil pushes the cosine above 1, one just beyond TrMax below -1.
    Tr = shift if shift is not None else p.maximumRecoilT(OXYGEN) + 1e-16
    c = unclamped_cosine(p.T, p.m, OXYGEN.m, Tr)
    assert abs(c) > 1.000000000000001
    capfd.readouterr()
    assert p.scatteringCosTheta(OXYGEN, Tr) == clamped
    expected = (
        f"!!!Warning!!! costheta = {c:.18e} mchi = {p.m:.18e} T = {p.T:.18e}"
        f" Tr = {Tr:.18e} Tf = {p.T - Tr:.18e}\n"
        f"set costheta = {int(clamped)}\n"
    )
    out = capfd.readouterr()
    assert out.err == expected
    assert out.out == ""
