// Halo velocity samplers and initial conditions against independent
// references: GSL quadrature of the Maxwellian, the Earth-frame speed law
// integrated numerically from the shifted, truncated Maxwellian, Archimedes'
// theorem for isotropy, and replays of the fixed draw order with a second
// generator of the same seed.
//
// Statistical tests use fixed seeds; each Kolmogorov-Smirnov comparison uses
// the asymptotic critical value for a false-alarm rate of 1e-4
// (sqrt(N) * D < 2.2253), so a correct sampler fails one of them with
// probability below 1e-4 per seed.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gsl/gsl_integration.h>
#include <gtest/gtest.h>
#include <Eigen/Dense>

#include "expect_error.hpp"
#include "ks_distance.hpp"
#include "velunith/Initialization.hpp"
#include "velunith/SIDM.hpp"

namespace vu = velunith;
using Vec = Eigen::Vector3d;
using RNG = vu::RandomNumber<double>;
using DM = vu::SIDM<Vec, double>;

using test_support::expect_invalid_argument;
using test_support::expect_runtime_error;

namespace {

const double kKm = vu::unit::km / vu::unit::sec;  // 1 km/s in units of c
const double kKsCritical = 2.2253;                // sqrt(-ln(1e-4 / 2) / 2)

// Adaptive GSL quadrature of f on [a, b].
double integrate(const std::function<double(double)>& f, double a, double b,
                 double epsrel = 1e-10) {
  if (!(b > a)) return 0;
  gsl_integration_workspace* w = gsl_integration_workspace_alloc(1000);
  gsl_function F;
  F.function = [](double x, void* params) {
    return (*static_cast<const std::function<double(double)>*>(params))(x);
  };
  F.params = const_cast<std::function<double(double)>*>(&f);
  double result = 0, abserr = 0;
  gsl_integration_qag(&F, a, b, 0, epsrel, 1000, GSL_INTEG_GAUSS41, w, &result, &abserr);
  gsl_integration_workspace_free(w);
  return result;
}

// sqrt(N) times the Kolmogorov-Smirnov distance between the samples and the
// continuous distribution function cdf.
double ks_statistic(const std::vector<double>& x, const std::function<double(double)>& cdf) {
  return std::sqrt(static_cast<double>(x.size())) * test_support::ks_distance(x, cdf);
}

// Distribution function tabulated on a uniform grid of [a, b] from a density
// (integrated between nodes by GSL), normalised to 1 at b, linear in between.
std::function<double(double)> tabulated_cdf(const std::function<double(double)>& density, double a,
                                            double b, int nodes = 2000) {
  std::vector<double> F(nodes + 1, 0.0);
  const double h = (b - a) / nodes;
  for (int i = 1; i <= nodes; ++i)
    F[i] = F[i - 1] + integrate(density, a + (i - 1) * h, a + i * h, 1e-9);
  for (double& y : F) y /= F[nodes];
  return [F, a, h, nodes](double x) {
    const double s = (x - a) / h;
    if (s <= 0) return 0.0;
    if (s >= nodes) return 1.0;
    const int i = static_cast<int>(s);
    return F[i] + (s - i) * (F[i + 1] - F[i]);
  };
}

// A unit vector perpendicular to the unit vector e (built independently of
// the library's disk basis).
Vec perpendicular(const Vec& e) {
  const Vec a = std::abs(e[0]) < 0.9 ? Vec(1, 0, 0) : Vec(0, 1, 0);
  return e.cross(a).normalized();
}

// Particle fields compared exactly, to show a call changed nothing.
void expect_same_state(const DM& a, const DM& b) {
  EXPECT_EQ(a.t, b.t);
  EXPECT_EQ(a.T, b.T);
  EXPECT_EQ(a.r, b.r);
  EXPECT_EQ(a.v, b.v);
  EXPECT_EQ(a.p3, b.p3);
  EXPECT_EQ(a.ep, b.ep);
  EXPECT_EQ(a.er, b.er);
  EXPECT_EQ(a.in_earth, b.in_earth);
}

}  // namespace

// ---------------------------------------------------------------------------
// Normalisations and density
// ---------------------------------------------------------------------------

TEST(HaloDensity, NormalisationsMatchQuadrature) {
  EXPECT_DOUBLE_EQ(vu::norm_maxwell(), 2.2005474759025296e-9);
  const double v0 = vu::constant::v0;
  auto maxwell_4pi = [v0](double v) { return 4 * M_PI * v * v * std::exp(-v * v / (v0 * v0)); };
  // The ball |v| < vesc, and widths from a fraction of v0 to many v0.
  for (double vesc : {0.3 * v0, v0, vu::constant::vesc, 5 * v0}) {
    EXPECT_NEAR(vu::norm_esc(vesc, v0) / integrate(maxwell_4pi, 0, vesc), 1, 1e-9)
        << "vesc = " << vesc;
  }
  EXPECT_NEAR(vu::norm_esc(), 2.18594e-9, 1e-14);
  EXPECT_NEAR(vu::norm_esc() / vu::norm_maxwell(), 0.99336, 1e-5);
  // Without an escape cut the Maxwellian normalisation is recovered.
  EXPECT_DOUBLE_EQ(vu::norm_esc(30 * v0, v0), vu::norm_maxwell(v0));
  // Scaling: norm_maxwell grows as v0^3.
  EXPECT_DOUBLE_EQ(vu::norm_maxwell(2 * v0), 8 * vu::norm_maxwell(v0));
}

TEST(HaloDensity, IntegratesToOneWithoutCut) {
  auto f = [](double v) { return vu::fv_halo_1d(v); };
  EXPECT_NEAR(integrate(f, 0, vu::constant::vesc), 1, 1e-10);
  EXPECT_EQ(vu::fv_halo_1d(0.0), 0.0);
  // No cut: positive above vesc and even in v.
  EXPECT_GT(vu::fv_halo_1d(2 * vu::constant::vesc), 0.0);
  EXPECT_DOUBLE_EQ(vu::fv_halo_1d(-300 * kKm), vu::fv_halo_1d(300 * kKm));
}

TEST(CheckNonPositive, RejectsZeroAndNegativeOnly) {
  for (double T : {0.0, -0.0, -1.0, -std::numeric_limits<double>::infinity()})
    expect_invalid_argument([T] { vu::check_non_positive(T); }, "parameter <= 0");
  EXPECT_NO_THROW(vu::check_non_positive(std::numeric_limits<double>::denorm_min()));
  EXPECT_NO_THROW(vu::check_non_positive(std::nan("")));
}

// ---------------------------------------------------------------------------
// sample_halo_speed
// ---------------------------------------------------------------------------

TEST(SampleHaloSpeed, FollowsDensityOnInterval) {
  const double v0 = vu::constant::v0, vesc = vu::constant::vesc;
  struct Case {
    double vmin, vmax;
  };
  // The default interval, one above the peak and one below it.
  for (const Case c : {Case{0, vesc}, Case{1.5 * v0, vesc}, Case{0.2 * v0, 0.5 * v0}}) {
    RNG rn(12345);
    const int n = 20000;
    std::vector<double> v(n);
    for (double& x : v) {
      x = vu::sample_halo_speed(rn, c.vmin, c.vmax);
      ASSERT_GE(x, c.vmin);
      ASSERT_LT(x, c.vmax);
    }
    auto f = [](double u) { return vu::fv_halo_1d(u); };
    const double total = integrate(f, c.vmin, c.vmax);
    auto cdf = [&](double u) { return integrate(f, c.vmin, u) / total; };
    EXPECT_LT(ks_statistic(v, cdf), kKsCritical) << "[" << c.vmin << ", " << c.vmax << ")";
  }
  // Defaults are vmin = 0, vmax = vesc: same stream as the explicit call.
  RNG a(7), b(7);
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(vu::sample_halo_speed(a), vu::sample_halo_speed(b, 0.0, vesc));
}

TEST(SampleHaloSpeed, DegenerateIntervalReturnsItsPointInTwoDraws) {
  // At v0 the acceptance test always passes: one attempt of two draws.
  for (double c : {vu::constant::v0, 100 * kKm}) {
    RNG rn(3), replay(3);
    if (c == vu::constant::v0) {
      EXPECT_EQ(vu::sample_halo_speed(rn, c, c), c);
      replay.uniform_ab(c, c);
      replay.uniform_xi();
      EXPECT_TRUE(rn.prng == replay.prng);
    } else {
      for (int i = 0; i < 20; ++i) EXPECT_EQ(vu::sample_halo_speed(rn, c, c), c);
    }
  }
}

TEST(SampleHaloSpeed, HopelessIntervalsThrowBeforeDrawing) {
  const double v0 = vu::constant::v0, vesc = vu::constant::vesc;
  struct Case {
    double vmin, vmax;
    const char* msg;
  };
  const std::string empty =
      "sample_halo_speed: the halo speed density is zero on [vmin, vmax], no "
      "speed can be accepted";
  const Case cases[] = {
      {0, 0, empty.c_str()},                // density zero at its only point
      {100 * v0, 200 * v0, empty.c_str()},  // density underflows to zero
      {2 * v0, v0, "sample_halo_speed: vmin > vmax"},
  };
  for (const Case& c : cases) {
    RNG rn(5);
    expect_invalid_argument([&] { vu::sample_halo_speed(rn, c.vmin, c.vmax, vesc, v0); }, c.msg);
    EXPECT_TRUE(rn.prng == RNG(5).prng) << "a draw was made";
  }
  // Tiny but non-zero acceptance still samples (slowly) inside the interval.
  RNG rn(5);
  const double v = vu::sample_halo_speed(rn, 3.5 * v0, 3.6 * v0, vesc, v0);
  EXPECT_GE(v, 3.5 * v0);
  EXPECT_LT(v, 3.6 * v0);
}

TEST(HaloSpeedAcceptance, IsTheMeanDensityOverItsPeak) {
  const double v0 = vu::constant::v0, vesc = vu::constant::vesc;
  // GSL quadrature of fv_halo_1d / fv_halo_1d(v0) over the window, in x =
  // v / v0: wide and narrow windows, the peak inside or far below, a
  // negative lower end (the density is even), the series region near 0.
  struct Case {
    double a, b;
  };
  for (const Case c :
       {Case{0, vesc / v0}, Case{1.5, vesc / v0}, Case{0.2, 0.5}, Case{3.5, 3.6}, Case{-0.5, 2},
        Case{-3, -2}, Case{1e-3, 2e-3}, Case{6, 6.5}, Case{0.999, 1.001}}) {
    auto ratio = [v0](double x) { return vu::fv_halo_1d(x * v0) / vu::fv_halo_1d(v0); };
    const double want = integrate(ratio, c.a, c.b, 1e-12) / (c.b - c.a);
    EXPECT_NEAR(vu::halo_speed_acceptance(c.a * v0, c.b * v0, v0) / want, 1, 1e-9)
        << "[" << c.a << ", " << c.b << "] v0";
  }
  // One speed: the density ratio there; a window narrow against its place.
  EXPECT_DOUBLE_EQ(vu::halo_speed_acceptance(v0, v0, v0), 1);
  EXPECT_NEAR(vu::halo_speed_acceptance(2 * v0, 2 * v0 * (1 + 1e-9), v0),
              vu::fv_halo_1d(2 * v0 * (1 + 5e-10)) / vu::fv_halo_1d(v0), 1e-13);
  // The limit of a window many v0 wide from 0: e (sqrt(pi) / 4) v0 / vmax.
  for (double tiny : {1e-30, 1e-6 * kKm})
    EXPECT_NEAR(vu::halo_speed_acceptance(0.0, vesc, tiny) * vesc /
                    (std::exp(1.0) * std::sqrt(M_PI) / 4 * tiny),
                1, 1e-12);
  // Infinite in units of v0.
  EXPECT_EQ(vu::halo_speed_acceptance(0.0, 1e300, 1e-30), 0);
}

// ---------------------------------------------------------------------------
// random_isotropic_vector
// ---------------------------------------------------------------------------

TEST(RandomIsotropicVector, ProjectionsAreUniform) {
  // Archimedes: the projection of an isotropic unit vector on any fixed axis
  // is uniform on [-1, 1]; the azimuth about z is uniform on [0, 2 pi).
  RNG rn(2024);
  const int n = 20000;
  std::vector<Vec> u(n);
  for (Vec& x : u) {
    x = vu::random_isotropic_vector<Vec>(rn);
    ASSERT_NEAR(x.norm(), 1, 1e-15);
  }
  const Vec axes[] = {Vec(1, 0, 0), Vec(0, 1, 0), Vec(0, 0, 1), Vec(1, -2, 3).normalized()};
  auto uniform11 = [](double x) { return (x + 1) / 2; };
  for (const Vec& a : axes) {
    std::vector<double> proj(n);
    for (int i = 0; i < n; ++i) proj[i] = u[i].dot(a);
    EXPECT_LT(ks_statistic(proj, uniform11), kKsCritical) << a.transpose();
  }
  std::vector<double> phi(n);
  for (int i = 0; i < n; ++i) phi[i] = std::atan2(u[i][1], u[i][0]) + M_PI;
  EXPECT_LT(ks_statistic(phi, [](double x) { return x / (2 * M_PI); }), kKsCritical);
}

TEST(RandomIsotropicVector, LengthAndDrawOrder) {
  RNG rn(9), replay(9);
  const Vec x = vu::random_isotropic_vector<Vec>(rn, 2.5);
  const double c = replay.uniform_costheta();
  const double phi = replay.uniform_phi();
  EXPECT_NEAR(x[2], 2.5 * c, 1e-15);
  EXPECT_NEAR(std::atan2(x[1], x[0]), std::remainder(phi, 2 * M_PI), 1e-12);
  EXPECT_NEAR(x.norm(), 2.5, 1e-15);
  EXPECT_TRUE(rn.prng == replay.prng);  // exactly two draws
  EXPECT_EQ(vu::random_isotropic_vector<Vec>(rn, 0.0), Vec::Zero());
}

// ---------------------------------------------------------------------------
// sample_halo_velocity_earth_frame
// ---------------------------------------------------------------------------

// Density of the relative speed s = |w| for halo velocities u = w + v_earth
// distributed as exp(-|u|^2 / v0^2) on |u| < vesc: s^2 times the integral over
// the cosine c between w and v_earth, |u|^2 = s^2 + ve^2 + 2 s ve c.
double earth_frame_speed_density(double s, double ve, double vesc, double v0) {
  auto integrand = [=](double c) {
    const double u2 = s * s + ve * ve + 2 * s * ve * c;
    return u2 < vesc * vesc ? std::exp(-u2 / (v0 * v0)) : 0.0;
  };
  // The cut makes the integrand jump at c*: integrate up to it.
  double cmax = 1;
  if (s > 0 && ve > 0) cmax = std::min(1.0, (vesc * vesc - s * s - ve * ve) / (2 * s * ve));
  if (cmax <= -1) return 0;
  return s * s * integrate(integrand, -1, cmax, 1e-11);
}

TEST(SampleHaloVelocityEarthFrame, SpeedFollowsShiftedTruncatedMaxwellian) {
  const double v0 = vu::constant::v0, vesc = vu::constant::vesc;
  const Vec v_earth = Vec(11.1, 232.0 + 12.2, 7.3) * kKm;
  const double ve = v_earth.norm();
  struct Case {
    double vmin, vmax, lo, hi;
  };
  // The full range (vmax <= 0 means ve + vesc) and a window inside it.
  for (const Case c :
       {Case{0, -1, 0, ve + vesc}, Case{300 * kKm, 500 * kKm, 300 * kKm, 500 * kKm}}) {
    RNG rn(777);
    const int n = 40000;
    std::vector<double> s(n);
    Vec mean = Vec::Zero();
    for (double& x : s) {
      const Vec w = vu::sample_halo_velocity_earth_frame(v_earth, rn, c.vmin, c.vmax, vesc, v0);
      x = w.norm();
      ASSERT_GE(x, c.lo);
      ASSERT_LE(x, c.hi);
      mean += w / n;
    }
    auto density = [&](double u) { return earth_frame_speed_density(u, ve, vesc, v0); };
    EXPECT_LT(ks_statistic(s, tabulated_cdf(density, c.lo, c.hi)), kKsCritical)
        << "window [" << c.lo / kKm << ", " << c.hi / kKm << "] km/s";
    if (c.vmax < 0) {
      // The halo frame is isotropic, so the mean Earth-frame velocity is
      // -v_earth; the per-component spread is below v0, tolerance 6 sigma.
      EXPECT_LT((mean + v_earth).norm(), 6 * v0 / std::sqrt(n));
    }
  }
}

TEST(SampleHaloVelocityEarthFrame, DefaultsAndUpperLimit) {
  const double vesc = vu::constant::vesc;
  // At rest in the halo the speeds are halo speeds, below vesc.
  RNG rn(11);
  for (int i = 0; i < 2000; ++i)
    ASSERT_LT(vu::sample_halo_velocity_earth_frame(Vec(Vec::Zero()), rn).norm(), vesc);
  // vmax = 0 and vmax < 0 both mean |v_earth| + vesc: identical streams.
  const Vec v_earth(0, 0, 230 * kKm);
  RNG a(4), b(4), c(4);
  for (int i = 0; i < 200; ++i) {
    const Vec x = vu::sample_halo_velocity_earth_frame(v_earth, a, 0.0, 0.0);
    ASSERT_EQ(x, vu::sample_halo_velocity_earth_frame(v_earth, b, 0.0, -5.0));
    ASSERT_EQ(x, vu::sample_halo_velocity_earth_frame(v_earth, c, 0.0, v_earth.norm() + vesc));
  }
}

TEST(SampleHaloVelocityEarthFrame, UnreachableWindowsThrowBeforeDrawing) {
  const double vesc = vu::constant::vesc;
  const Vec v_earth(0, 230 * kKm, 0);
  const double ve = v_earth.norm();
  const std::string unreachable =
      "sample_halo_velocity_earth_frame: no halo velocity below vesc gives an "
      "Earth-frame speed in [vmin, vmax]";
  struct Case {
    double vmin, vmax;
    std::string msg;
  };
  const Case cases[] = {
      {ve + vesc + 10 * kKm, -1, unreachable},  // above every relative speed
      {ve + vesc, -1, unreachable},             // reached only by one exact direction
      {300 * kKm, 300 * kKm, unreachable},      // a single speed, probability 0
      {400 * kKm, 300 * kKm, "sample_halo_velocity_earth_frame: vmin > vmax"},
  };
  for (const Case& c : cases) {
    RNG rn(8);
    expect_invalid_argument(
        [&] { vu::sample_halo_velocity_earth_frame(v_earth, rn, c.vmin, c.vmax); }, c.msg);
    EXPECT_TRUE(rn.prng == RNG(8).prng) << "a draw was made";
  }
  // Just below the largest relative speed the window is thin but reachable.
  RNG rn(8);
  const double s = vu::sample_halo_velocity_earth_frame(v_earth, rn, ve + vesc - 60 * kKm).norm();
  EXPECT_GE(s, ve + vesc - 60 * kKm);
  EXPECT_LE(s, ve + vesc);
}

TEST(HaloVelocityAcceptance, IsTheWindowsShareOverTheEnvelope) {
  // A speed attempt proposes a halo speed uniform on [hvmin, hvmax] and
  // keeps it with the density over its peak, then keeps its direction if
  // the Earth-frame speed lies in the window: its success probability is
  // P(window) / (fv_halo_1d(v0) (hvmax - hvmin)), P(window) being the
  // window's share of the Earth-frame speed density (integrated
  // numerically from the shifted, truncated Maxwellian).
  const double v0 = vu::constant::v0, vesc = vu::constant::vesc;
  const Vec v_earth(11.1 * kKm, 244.2 * kKm, 7.3 * kKm);
  const double ve = v_earth.norm();
  auto density = [&](double s) { return earth_frame_speed_density(s, ve, vesc, v0); };
  const double total = integrate(density, 0, ve + vesc);
  struct Case {
    double vmin, vmax;
  };
  for (const Case c :
       {Case{300 * kKm, 500 * kKm}, Case{720 * kKm, -1}, Case{ve + vesc - 60 * kKm, -1},
        Case{400 * kKm, 401 * kKm}, Case{0, 100 * kKm}, Case{0, -1}}) {
    const double vmax = c.vmax > 0 ? c.vmax : ve + vesc;
    const double hvmin = std::max(0.0, c.vmin - ve), hvmax = std::min(vesc, ve + vmax);
    const double share = integrate(density, c.vmin, vmax) / total;
    const double want = share / (vu::fv_halo_1d(v0) * (hvmax - hvmin));
    EXPECT_NEAR(vu::halo_velocity_acceptance(v_earth, c.vmin, c.vmax) / want, 1, 1e-7)
        << "window [" << c.vmin / kKm << ", " << vmax / kKm << "] km/s";
  }
  // At rest the window is the halo speeds'.
  EXPECT_DOUBLE_EQ(vu::halo_velocity_acceptance(Vec(Vec::Zero()), 100 * kKm, 300 * kKm),
                   vu::halo_speed_acceptance(100 * kKm, 300 * kKm, v0));
  // No halo speed reaches the window.
  EXPECT_EQ(vu::halo_velocity_acceptance(v_earth, ve + vesc + kKm), 0);
}

TEST(HaloSamplers, RefuseVanishingAcceptanceBeforeDrawing) {
  // Parameters whose mean number of attempts would be astronomically large
  // (or that are not numbers) are refused by every halo sampler before any
  // draw, with a message that starts with the parameter.
  const double v0 = vu::constant::v0, vesc = vu::constant::vesc;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Vec v_earth(0, 232 * kKm, 0);
  const double top = v_earth.norm() + vesc;
  struct Case {
    double vmin, vmax, vesc, v0;
    const char* what;
  };
  const Case speed_cases[] = {
      {0, vesc, vesc, 1e-30, "v0 = 1e-30 is far too small for the width of the speed window"},
      {0, vesc, vesc, 1e-6 * kKm, "v0 = 3.33564e-12 is far too small for the width"},
      {0, vesc, vesc, 1e30, "v0 = 1e+30 is far above the speed window"},
      {10 * v0, 10.1 * v0, vesc, v0, "v0 = 0.000733841 is far below the speed window"},
      {0, vesc, vesc, 0, "v0 must be finite and > 0"},
      {0, vesc, vesc, -v0, "v0 must be finite and > 0"},
      {0, vesc, vesc, nan, "v0 must be finite and > 0"},
      {0, vesc, vesc, inf, "v0 must be finite and > 0"},
      {0, vesc, nan, v0, "vesc must be > 0"},
      {0, vesc, 0, v0, "vesc must be > 0"},
  };
  for (const Case& c : speed_cases) {
    RNG rn(5);
    try {
      vu::sample_halo_speed(rn, c.vmin, c.vmax, c.vesc, c.v0);
      ADD_FAILURE() << "accepted: " << c.what;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(std::string("sample_halo_speed: ") + c.what, 0), 0u)
          << e.what();
    }
    EXPECT_TRUE(rn.prng == RNG(5).prng) << "a draw was made: " << c.what;
  }
  expect_invalid_argument(
      [&] { vu::check_halo_speed(0.0, vesc, vesc, 1e-30); },
      "sample_halo_speed: v0 = 1e-30 is far too small for the width of the speed window "
      "[vmin, vmax] = [0, 0.00181459]: a halo speed is accepted with probability "
      "6.63791e-28, below the floor 1e-06");

  struct FrameCase {
    Vec v_earth;
    double vmin, vmax, vesc, v0;
    const char* what;
  };
  const FrameCase frame_cases[] = {
      {v_earth, 0, -1, vesc, 1e-30, "v0 = 1e-30 is far too small for the width of the halo speeds"},
      {v_earth, 0, -1, vesc, 1e-6 * kKm, "v0 = 3.33564e-12 is far too small"},
      {v_earth, 0, -1, vesc, 1e30, "v0 = 1e+30 is far above the halo speeds"},
      {v_earth, top - 0.01 * kKm, -1, vesc, v0, "the Earth-frame window [vmin, vmax] = ["},
      {v_earth, 0, -1, vesc, nan, "v0 must be finite and > 0"},
      {v_earth, 0, -1, nan, v0, "vesc must be > 0"},
      {v_earth, nan, -1, vesc, v0, "vmin and vmax must not be NaN"},
      {v_earth, 0, nan, vesc, v0, "vmin and vmax must not be NaN"},
      {Vec(0, inf, 0), 0, -1, vesc, v0, "v_earth must be finite"},
      {Vec(0, nan, 0), 0, -1, vesc, v0, "v_earth must be finite"},
  };
  for (const FrameCase& c : frame_cases) {
    const std::string want = std::string("sample_halo_velocity_earth_frame: ") + c.what;
    auto starts_with_want = [&](const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()).rfind(want, 0), 0u) << e.what();
    };
    RNG rn(6);
    DM p;
    const DM before;
    try {
      vu::sample_halo_velocity_earth_frame(c.v_earth, rn, c.vmin, c.vmax, c.vesc, c.v0);
      ADD_FAILURE() << "accepted: " << want;
    } catch (const std::invalid_argument& e) {
      starts_with_want(e);
    }
    try {
      vu::init_halo(p, 0.0, c.vmin, c.v_earth, rn, 1.1 * vu::constant::rEarth, c.vmax, c.vesc,
                    c.v0);
      ADD_FAILURE() << "init_halo accepted: " << want;
    } catch (const std::invalid_argument& e) {
      starts_with_want(e);
    }
    EXPECT_TRUE(rn.prng == RNG(6).prng) << "a draw was made: " << want;
    expect_same_state(p, before);
    EXPECT_THROW(vu::check_halo_velocity_earth_frame(c.v_earth, c.vmin, c.vmax, c.vesc, c.v0),
                 std::invalid_argument);
  }
  EXPECT_NO_THROW(vu::check_halo_velocity_earth_frame(v_earth));

  // Just above the floor (an acceptance of 3.4e-6) the window is kept and
  // sampled, with a few hundred thousand attempts.
  EXPECT_GT(vu::halo_speed_acceptance(4.0 * v0, 4.1 * v0, v0), 1e-6);
  RNG rn(5);
  const double v = vu::sample_halo_speed(rn, 4.0 * v0, 4.1 * v0, vesc, v0);
  EXPECT_GE(v, 4.0 * v0);
  EXPECT_LT(v, 4.1 * v0);
}

TEST(HaloSamplers, AHopelessLoopGivesUpAtTheAttemptLimit) {
  // Without the checks (the sampler alone) the single speed 0, whose
  // density is zero, is never accepted: the loop stops at 1e8 attempts
  // (counted from 1e8 - 1000 here, to keep the test short).
  const vu::detail::HaloSpeedSampler<double> never(0, 0, vu::constant::vesc, vu::constant::v0);
  RNG rn(1);
  unsigned long long attempts = vu::detail::halo_attempt_limit - 1000;
  expect_runtime_error([&] { never.draw(rn, attempts, "sample_halo_velocity_earth_frame"); },
                       "sample_halo_velocity_earth_frame: gave up after 100000000 halo speed "
                       "attempts");
  EXPECT_EQ(attempts, vu::detail::halo_attempt_limit + 1);
}

// ---------------------------------------------------------------------------
// random_incident_position
// ---------------------------------------------------------------------------

TEST(RandomIncidentPosition, UniformOnUpstreamDisk) {
  const double r_earth = vu::constant::rEarth, R = 1.1 * vu::constant::rEarth;
  // Generic directions, the z axis, and both directions along the x axis,
  // where the disk needs its fallback basis.
  const Vec dirs[] = {Vec(1, 2, -3), Vec(0, 0, -1), Vec(-1, 0, 0), Vec(4.5, 0, 0)};
  for (const Vec& vi : dirs) {
    const Vec ez = -vi.normalized();
    const Vec e1 = perpendicular(ez), e2 = ez.cross(e1);
    RNG rn(31);
    const int n = 20000;
    std::vector<double> area(n), phi(n);
    for (int i = 0; i < n; ++i) {
      const Vec x = vu::random_incident_position(rn, vi);  // default r, R
      ASSERT_TRUE(x.allFinite()) << vi.transpose();
      const Vec d = x - R * ez;
      ASSERT_NEAR(d.dot(ez), 0, 1e-15 * R);  // in the plane of the disk
      ASSERT_LE(d.norm(), r_earth * (1 + 1e-15));
      ASSERT_LT(x.dot(vi), 0);  // on the side it comes from
      area[i] = d.squaredNorm() / (r_earth * r_earth);
      phi[i] = std::atan2(d.dot(e2), d.dot(e1)) + M_PI;
    }
    EXPECT_LT(ks_statistic(area, [](double a) { return a; }), kKsCritical) << vi.transpose();
    EXPECT_LT(ks_statistic(phi, [](double a) { return a / (2 * M_PI); }), kKsCritical)
        << vi.transpose();
  }
}

TEST(RandomIncidentPosition, AzimuthThenRadius) {
  RNG rn(13), replay(13);
  const double r_earth = 2.0, R = 10.0;
  const Vec vi(0.3, -0.2, 0.9);
  const Vec x = vu::random_incident_position(rn, vi, r_earth, R);
  replay.uniform_phi();
  const double xi = replay.uniform_xi();
  EXPECT_NEAR((x + R * vi.normalized()).norm(), r_earth * std::sqrt(xi), 1e-14);
  EXPECT_TRUE(rn.prng == replay.prng);
}

// ---------------------------------------------------------------------------
// Initial conditions
// ---------------------------------------------------------------------------

TEST(InitialConditions, NonPositiveEnergyChangesNothing) {
  for (double T : {0.0, -1.0}) {
    DM p(1e-30 * vu::unit::cm * vu::unit::cm, 10.0);
    p.setR(Vec(1, 2, 3));
    p.setV(Vec(1e-3, 0, 0));
    const DM before = p;
    RNG rn(17);
    expect_invalid_argument([&] { vu::init_Tbl(p, T, 0.3, 0.4, rn); }, "parameter <= 0");
    expect_invalid_argument([&] { vu::init_Tbl_vertical(p, T, 0.3, 0.4); }, "parameter <= 0");
    expect_invalid_argument([&] { vu::init_T_isotropic(p, T, rn); }, "parameter <= 0");
    expect_same_state(p, before);
    EXPECT_TRUE(rn.prng == RNG(17).prng);
  }
}

TEST(InitialConditions, TblComesFromGalacticDirection) {
  const double m = 10.0, T = 1e-6;
  const double pmag = std::sqrt(T * (T + 2 * m));
  struct Case {
    double b, l;
  };
  // Generic, the galactic pole, and the galactic centre (along the x axis).
  for (const Case c : {Case{0.3, -1.2}, Case{M_PI / 2, 0.0}, Case{0.0, 0.0}}) {
    DM p(1e-30 * vu::unit::cm * vu::unit::cm, m);
    RNG rn(19);
    const double t0 = 5 * vu::unit::sec;
    vu::init_Tbl(p, T, c.b, c.l, rn, t0);
    const Vec from(std::cos(c.b) * std::cos(c.l), std::cos(c.b) * std::sin(c.l), std::sin(c.b));
    EXPECT_EQ(p.t, t0);
    EXPECT_LT((p.p3 + pmag * from).norm(), 1e-14 * pmag);
    EXPECT_NEAR(p.T / T, 1, 1e-7);
    ASSERT_TRUE(p.r.allFinite());
    const Vec d = p.r - 1.1 * vu::constant::rEarth * from;
    EXPECT_NEAR(d.dot(from), 0, 1e-15 * vu::constant::rEarth);
    EXPECT_LE(d.norm(), vu::constant::rEarth);
    vu::inject(p);
    EXPECT_TRUE(p.in_earth);
    EXPECT_LE(p.r.norm(), vu::constant::rEarth);
  }
}

TEST(InitialConditions, VerticalAtPoleStartsOnSurface) {
  const double m = 1.0, T = 1e-6, R = vu::constant::rEarth;
  DM p(1e-30 * vu::unit::cm * vu::unit::cm, m);
  vu::init_Tbl_vertical(p, T, M_PI / 2, 0.7, 2.0);
  EXPECT_EQ(p.t, 2.0);
  EXPECT_EQ(p.r[2], R);
  EXPECT_LT(std::hypot(p.r[0], p.r[1]), 1e-15 * R);
  EXPECT_DOUBLE_EQ(p.p3[2], -std::sqrt(T * (T + 2 * m)));
  EXPECT_NEAR(p.ep[2], -1, 1e-15);
  const Vec r0 = p.r;
  vu::inject(p);
  EXPECT_TRUE(p.in_earth);
  EXPECT_LT((p.r - r0).norm(), 1e-12 * R);
  // A custom distance is honoured.
  vu::init_Tbl_vertical(p, T, M_PI / 2, 0.0, 0.0, 2 * R);
  EXPECT_EQ(p.r[2], 2 * R);
}

TEST(InitialConditions, IsotropicDrawOrder) {
  // Cosine and azimuth of the direction, then azimuth and radius of the disk
  // point: four draws.
  // The disk lies outside the Earth (init_T_isotropic refuses one inside).
  const double m = 5.0, T = 2e-6, r_earth = vu::constant::rEarth, R = 7.0 / 3 * r_earth;
  DM p(1e-30 * vu::unit::cm * vu::unit::cm, m);
  RNG rn(23), replay(23);
  vu::init_T_isotropic(p, T, rn, 1.5, R, r_earth);
  const double pmag = std::sqrt(T * (T + 2 * m));
  const double c = replay.uniform_costheta();
  const double phi = replay.uniform_phi();
  replay.uniform_phi();
  const double xi = replay.uniform_xi();
  const double s = std::sqrt(1 - c * c);
  const Vec expected_p = pmag * Vec(s * std::cos(phi), s * std::sin(phi), c);
  EXPECT_LT((p.p3 - expected_p).norm(), 1e-14 * pmag);
  EXPECT_NEAR((p.r + R * p.ep).norm(), r_earth * std::sqrt(xi), 1e-13 * R);
  EXPECT_EQ(p.t, 1.5);
  EXPECT_TRUE(rn.prng == replay.prng);
}

// A starting disk inside the Earth, a NaN distance or radius, and a NaN
// mass are refused before anything is drawn or changed.
TEST(InitialConditions, StartingDiskInsideTheEarthIsRefused) {
  const double rE = vu::constant::rEarth, nan = std::nan("");
  DM p(1e-30 * vu::unit::cm * vu::unit::cm, 5.0);
  const Vec ve(0, 232 * vu::unit::km / vu::unit::sec, 0);
  for (const auto& geometry :
       {std::pair<double, double>{0.5 * rE, rE}, {nan, rE}, {1.1 * rE, nan}, {1.1 * rE, -1.0}}) {
    RNG rn(5), untouched(5);
    const Vec r = p.r;
    EXPECT_THROW(vu::init_halo(p, 0.0, 0.0, ve, rn, geometry.first, -1.0, vu::constant::vesc,
                               vu::constant::v0, geometry.second),
                 std::invalid_argument);
    EXPECT_THROW(vu::init_T_isotropic(p, 1e-6, rn, 0.0, geometry.first, geometry.second),
                 std::invalid_argument);
    EXPECT_THROW(vu::init_Tbl(p, 1e-6, 0.1, 0.2, rn, 0.0, geometry.first, geometry.second),
                 std::invalid_argument);
    EXPECT_TRUE(rn.prng == untouched.prng);
    EXPECT_EQ(p.r, r);
  }
  p.m = nan;
  RNG rn(5);
  EXPECT_THROW(vu::init_halo(p, 0.0, 0.0, ve, rn, 1.1 * rE), std::invalid_argument);
}

TEST(InitialConditions, HaloThenInjectLandsOnSurfaceAlongTrack) {
  const double radius = vu::constant::rEarth, R = 1.1 * radius;
  const Vec v_earth(0, 232 * kKm, 0);
  RNG rn(29), replay(29);
  DM p(1e-30 * vu::unit::cm * vu::unit::cm, 1.0);
  for (int i = 0; i < 500; ++i) {
    vu::init_halo(p, 3.0, 0.0, v_earth, rn, R);
    // Same draws as the two samplers in sequence.
    const Vec v = vu::sample_halo_velocity_earth_frame(v_earth, replay);
    const Vec x0 = vu::random_incident_position(replay, v, radius, R);
    ASSERT_EQ(p.v, v);
    ASSERT_EQ(p.r, x0);
    ASSERT_EQ(p.t, 3.0);
    vu::inject(p);
    ASSERT_TRUE(p.in_earth);
    ASSERT_LE(p.r.norm(), radius);
    // Rounding may have moved it on by up to 1 mm.
    ASSERT_GT(p.r.norm(), radius - 1.001 * vu::unit::mm);
    // On the straight line through the disk point along ep, moved forward.
    ASSERT_LT((p.r - x0).cross(p.ep).norm(), 1e-12 * radius);
    ASSERT_GT((p.r - x0).dot(p.ep), 0);
    ASSERT_LT((p.er - p.r / p.r.norm()).norm(), 1e-15);
    ASSERT_EQ(p.t, 3.0);
  }
}

// ---------------------------------------------------------------------------
// inject
// ---------------------------------------------------------------------------

TEST(Inject, InsideOnlySetsFlag) {
  // Strictly inside and exactly on the sphere.
  for (const Vec& r : {Vec(1, 2, 3), Vec(0, 0, 1024)}) {
    DM p;
    p.r = r;  // er deliberately left stale
    p.ep = Vec(0, 0, 1);
    vu::inject(p, 1024.0);
    EXPECT_TRUE(p.in_earth);
    EXPECT_EQ(p.r, r);
    EXPECT_EQ(p.er, Vec::Zero());
  }
}

TEST(Inject, RefusesTracksThatDoNotEnter) {
  // Squares of these coordinates are exact, so the tangent case gives
  // delta = 0 exactly.
  const double radius = 1024;
  struct Case {
    Vec r, ep;
    std::string msg;
  };
  const Case cases[] = {
      {Vec(0, 0, 2048), Vec(0, 0, 1), "Particle did not point to the Earth."},
      {Vec(0, 0, 2048), Vec(1, 0, 0), "Particle did not point to the Earth."},
      {Vec(0, 1536, -3072), Vec(0, 0, 1), "Particle missed the Earth."},
      {Vec(0, 1024, -3072), Vec(0, 0, 1), "Particle missed the Earth."},
  };
  for (const Case& c : cases) {
    DM p;
    p.setR(c.r);
    p.ep = c.ep;
    const DM before = p;
    expect_runtime_error([&] { vu::inject(p, radius); }, c.msg);
    expect_same_state(p, before);
  }
}

TEST(Inject, MovesToNearerIntersection) {
  const double radius = vu::constant::rEarth;
  DM p;
  p.t = 4.0;
  p.setR(Vec(0.3 * radius, -0.4 * radius, -3 * radius));
  p.setP(Vec(0, 0, 1e-3));
  vu::inject(p);
  EXPECT_TRUE(p.in_earth);
  EXPECT_EQ(p.t, 4.0);
  EXPECT_DOUBLE_EQ(p.r[0], 0.3 * radius);
  EXPECT_DOUBLE_EQ(p.r[1], -0.4 * radius);
  // The intersection, or up to 1 mm beyond it where rounding left the point
  // outside.
  const double z = -std::sqrt(1 - 0.25) * radius;
  EXPECT_GE(p.r[2], z - 1e-15 * radius);
  EXPECT_LE(p.r[2], z + 1.001 * vu::unit::mm);
  EXPECT_LE(p.r.norm(), radius);
  EXPECT_LT((p.er - p.r.normalized()).norm(), 1e-15);
}

TEST(Inject, GrazingTrackLeftOutsideWarns) {
  // A line 3e-16 of a radius inside the surface: the chord is far below
  // 1 mm and rounding leaves the landing point outside.
  const double radius = vu::constant::rEarth;
  DM p;
  p.setR(Vec(radius * (1 - 3e-16), -2 * radius, 0));
  p.ep = Vec(0, 1, 0);
  testing::internal::CaptureStderr();
  vu::inject(p);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Warning!! particle injection failed.\n");
  EXPECT_FALSE(p.in_earth);
  EXPECT_GT(p.r.norm(), radius);
  EXPECT_LT(p.r.norm(), radius * (1 + 1e-15));
  EXPECT_LT((p.er - p.r.normalized()).norm(), 1e-15);
}
