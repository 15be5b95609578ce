// SIHelmDM: tables of the F^2 integral against an independent quadrature,
// cross-sections, inverse-transform sampling, rebuilds, argument checks and
// GSL error handling.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_spline.h>
#include <gtest/gtest.h>

#include "velunith/HomoEarth.hpp"
#include "velunith/Initialization.hpp"
#include "velunith/SIHelmDM.hpp"
#include "velunith/Simulation.hpp"

namespace {

using Vec = Eigen::Vector3d;
using Model = velunith::SIHelmDM<Vec, double>;
using velunith::Target;
namespace unit = velunith::unit;

const double mu = velunith::constant::mu;  // GeV
const double hbarc = 0.1973269804;         // GeV fm

const std::string kRangeMessage =
    "The maximum recoil energy exceeds the interval of interpolation at initialization. "
    "Consider increasing the boundary of interpolation (usually set to the maximal "
    "incident kinetic energy in the simulation).";

const Target kFe("Fe", 26, 56, 56 * mu);
const Target kO("O", 8, 16, 16 * mu);
const Target kH("H", 1, 1, 0.93827208816);

// Squared form factor from the standard library's spherical Bessel function
// (Helm, A > 6) or the dipole with Lambda = 0.77 / 0.41 GeV; q2 in GeV^2.
double F2_reference(double q2, int A) {
  if (A > 6) {
    const double R = 1.2 * std::cbrt(static_cast<double>(A));
    const double r1 = std::sqrt(R * R - 5);  // fm
    const double q = std::sqrt(q2) / hbarc;  // 1/fm
    const double x = q * r1;
    const double core = x == 0 ? 1.0 : 3 * std::sph_bessel(1u, x) / x;
    const double F = core * std::exp(-0.5 * q * q);
    return F * F;
  }
  const double lambda2 = A == 1 ? 0.77 * 0.77 : 0.41 * 0.41;
  const double d = 1 + q2 / lambda2;
  return 1 / (d * d * d * d);
}

// I(q2) = int_0^q2 F^2 dq'^2 by composite Simpson on 20000 intervals: a
// different method from the library's adaptive Gauss-Kronrod. On the q^2
// ranges used here (F^2 varies on scales >= 1e-3 GeV^2) its error is below
// 1e-12 relative.
double I_reference(double q2, int A) {
  const int N = 20000;
  const double h = q2 / N;
  double sum = F2_reference(0, A) + F2_reference(q2, A);
  for (int i = 1; i < N; ++i) sum += (i % 2 ? 4 : 2) * F2_reference(i * h, A);
  return sum * h / 3;
}

template <typename F>
std::string what_of(F f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// Kinetic energy (GeV) at which a particle of mass m reaches the recoil
// maximum TrMax on a nucleus of mass mN: the root of
// TrMax = T (T + 2m) / ((m + mN)^2 / (2 mN) + T).
double T_for_TrMax(double TrMax, double m, double mN) {
  const double c = (m + mN) * (m + mN) / (2 * mN);
  const double b = 2 * m - TrMax;  // T^2 + b T - TrMax c = 0, b > 0 here
  return 2 * TrMax * c / (b + std::sqrt(b * b + 4 * TrMax * c));
}

// Tables for Fe, O and H on one common recoil range.
class Tables : public ::testing::Test {
 protected:
  static constexpr double Trmin = 1e-7;  // GeV
  static constexpr double Trmax = 1e-3;  // GeV
  static constexpr size_t n = 1000;
  Model p{1e-40 * unit::cm * unit::cm, 10.0};

  void SetUp() override {
    for (const Target& t : {kFe, kO, kH}) p.initCrossSectionCDF(Trmin, Trmax, t, n);
  }

  // Grid step in ln q^2. Linear interpolation of ln I in ln q^2 errs by at
  // most step^2 / 8 * max|d^2 ln I / d(ln q^2)^2|; the slope q^2 F^2 / I lies
  // in [0, 1] and its derivative stays below 0.5 on these ranges (Fe, up to
  // beyond the first zero of j1), so step^2 / 8 bounds the relative error.
  static double log_step() { return std::log(2 * Trmax / Trmin) / (n - 1); }
  static double interpolation_tolerance() { return log_step() * log_step() / 8; }

  void set_TrMax(const Target& t, double TrMax) {
    p.T = T_for_TrMax(TrMax, p.m, t.m);
    ASSERT_NEAR(p.maximumRecoilT(t), TrMax, 1e-13 * TrMax);
  }
};

}  // namespace

TEST(SIHelmDMModel, ConstructorsAndCopyRules) {
  static_assert(std::is_copy_constructible<Model>::value, "a copy shares the immutable tables");
  static_assert(std::is_copy_assignable<Model>::value, "a copy shares the immutable tables");
  static_assert(std::is_copy_constructible<velunith::SIDM<Vec, double>>::value,
                "SIDM stays a plain value");
  static_assert(std::is_base_of<velunith::SIDM<Vec, double>, Model>::value, "");

  const Model d;
  EXPECT_DOUBLE_EQ(d.sigma0, 0.002568189462691132);
  EXPECT_EQ(d.m, 1.0);
  EXPECT_EQ(d.t, 0.0);
  EXPECT_FALSE(d.in_earth);

  const Vec r(1e3, 0, 0), v(0, 1e-3, 0);
  const Model q(2.0, 5.0, 7.0, r, v);
  const velunith::SIDM<Vec, double> s(2.0, 5.0, 7.0, r, v);
  EXPECT_EQ(q.sigma0, 2.0);
  EXPECT_EQ(q.m, 5.0);
  EXPECT_EQ(q.t, 7.0);
  EXPECT_EQ(q.r, s.r);
  EXPECT_EQ(q.er, s.er);
  EXPECT_EQ(q.v, s.v);
  EXPECT_EQ(q.p3, s.p3);
  EXPECT_EQ(q.T, s.T);
  EXPECT_FALSE(q.in_earth);
}

TEST(SIHelmDMModel, FreshModelHasNoTables) {
  Model p(1e-40, 10.0);
  p.T = 1e-3;
  velunith::RandomNumber<double> rn(20240611);
  EXPECT_EQ(what_of([&] { p.totalCrossSection(kFe); }), "map::at");
  EXPECT_THROW(p.totalCrossSection(kFe), std::out_of_range);
  EXPECT_THROW(p.ff2Integral(1e-3, kFe), std::out_of_range);
  EXPECT_EQ(what_of([&] { p.inverseCDF(0.5, kFe); }), kRangeMessage);
  EXPECT_EQ(what_of([&] { p.scatteringSampleTr(kFe, rn); }), kRangeMessage);
  p.T = 0;  // TrMax = 0 passes the range check and meets the missing table
  EXPECT_THROW(p.inverseCDF(0.5, kFe), std::out_of_range);
}

TEST(SIHelmDMModel, DifferentialCrossSection) {
  Model p(1e-40, 10.0);
  velunith::SIDM<Vec, double> flat(1e-40, 10.0);
  p.T = flat.T = 0.5;
  for (const Target& t : {kFe, kO, kH}) {
    const double TrMax = p.maximumRecoilT(t);
    for (double frac : {0.0, 1e-4, 0.01, 0.3, 1.0}) {
      const double Tr = frac * TrMax;
      const double expected =
          F2_reference(2 * t.m * Tr, t.A) * flat.differentialCrossSection(Tr, t);
      EXPECT_NEAR(p.differentialCrossSection(Tr, t), expected, 1e-11 * std::abs(expected) + 1e-300)
          << t.name << " Tr = " << Tr;
    }
    EXPECT_EQ(p.differentialCrossSection(-1e-9, t), 0.0);
    EXPECT_EQ(p.differentialCrossSection(TrMax * (1 + 1e-9), t), 0.0);
  }
  // Hydrogen: dipole with Lambda^2 = 0.5929 GeV^2, so F^2 = 1/16 at q^2 = Lambda^2.
  p.T = flat.T = 10;
  const double Tr = 0.5929 / (2 * kH.m);
  ASSERT_LT(Tr, p.maximumRecoilT(kH));
  EXPECT_DOUBLE_EQ(p.differentialCrossSection(Tr, kH), flat.differentialCrossSection(Tr, kH) / 16);
  // No form factor for A = 2: throws even outside the kinematic range.
  const Target D("D", 1, 2, 1.876);
  EXPECT_EQ(what_of([&] { p.differentialCrossSection(-1.0, D); }),
            "dipole form factor A only supports 1 and 4");
}

TEST(SIHelmDMModel, Integrand) {
  int A = 56;
  EXPECT_NEAR(Model::integrand(0.01, &A), 0.56599044 * 0.56599044, 1e-8);
  EXPECT_EQ(Model::integrand(0.0, &A), 1.0);
  A = 1;
  EXPECT_DOUBLE_EQ(Model::integrand(0.5929, &A), 1.0 / 16);
  A = 5;
  EXPECT_EQ(what_of([&] { Model::integrand(0.01, &A); }),
            "dipole form factor A only supports 1 and 4");
  EXPECT_THROW(Model::integrand(0.01, nullptr), std::invalid_argument);
}

TEST_F(Tables, ForwardTableMatchesIndependentQuadrature) {
  for (const Target& t : {kFe, kO, kH}) {
    const std::vector<double> q2 =
        velunith::geomspace(2 * t.m * Trmin, 2 * (2 * t.m * Trmax), static_cast<int>(n));
    // Grid points: only the integration accuracy (1e-12) and the exp/log
    // round trip separate the table from the reference.
    for (size_t i : {size_t(0), size_t(1), size_t(250), size_t(600), size_t(800), n - 1}) {
      const double ref = I_reference(q2[i], t.A);
      EXPECT_NEAR(p.ff2Integral(q2[i], t), ref, 1e-10 * ref) << t.name << " node " << i;
    }
    // Geometric midpoints between grid points, where interpolation errs most.
    for (size_t i : {size_t(0), size_t(300), size_t(700), size_t(850), n - 2}) {
      const double mid = std::sqrt(q2[i] * q2[i + 1]);
      const double ref = I_reference(mid, t.A);
      EXPECT_NEAR(p.ff2Integral(mid, t), ref, interpolation_tolerance() * ref)
          << t.name << " between nodes " << i << " and " << i + 1;
    }
  }
  // The Fe table reaches beyond the first zero of its form factor (q^2 about
  // 0.0489 GeV^2), where the integral flattens but still grows.
  EXPECT_GT(4 * kFe.m * Trmax, 0.0489);
}

TEST_F(Tables, ForwardTableBasicShape) {
  for (const Target& t : {kFe, kO, kH}) {
    const double q2min = 2 * t.m * Trmin;
    const double I0 = p.ff2Integral(q2min, t);
    EXPECT_NEAR(I0, I_reference(q2min, t.A), 1e-10 * I0) << t.name;
    double last = 0;
    for (double f : {1.0, 3.0, 30.0, 300.0, 3000.0, 19999.0}) {
      const double q2 = q2min * f;
      const double I = p.ff2Integral(q2, t);
      EXPECT_LT(I, q2) << t.name;  // F^2 <= 1
      EXPECT_GT(I, last) << t.name;
      last = I;
    }
  }
}

// The model's own evaluation of its tables gives, bit for bit, what GSL's
// linear spline of the same knots gives: the forward table at its knots and
// between them, the inverse table at random draws.
TEST_F(Tables, LookupsEqualGslSplineEvaluation) {
  std::mt19937_64 g(5);
  for (const Target& t : {kFe, kO, kH}) {
    // The model's data of a nucleus: the knots ln q^2, then ln I.
    const std::vector<double> data = p.crossSectionData(t);
    const std::vector<double> x(data.begin(), data.begin() + data.size() / 2);
    const std::vector<double> y(data.begin() + data.size() / 2, data.end());
    std::unique_ptr<gsl_spline, void (*)(gsl_spline*)> s(
        gsl_spline_alloc(gsl_interp_linear, x.size()), gsl_spline_free);
    gsl_spline_init(s.get(), x.data(), y.data(), x.size());
    std::unique_ptr<gsl_interp_accel, void (*)(gsl_interp_accel*)> acc(gsl_interp_accel_alloc(),
                                                                       gsl_interp_accel_free);
    std::vector<double> points(x);
    std::uniform_real_distribution<double> u(x.front(), x.back());
    for (int i = 0; i < 20000; ++i) points.push_back(u(g));
    for (const double lnq2 : points) {
      const double q2 = std::exp(lnq2);
      if (!(std::log(q2) >= x.front() && std::log(q2) <= x.back())) continue;
      ASSERT_EQ(p.ff2Integral(q2, t), std::exp(gsl_spline_eval(s.get(), std::log(q2), acc.get())))
          << t.name << " at ln q2 = " << lnq2;
    }
    // The inverse table has the same knots, swapped.
    std::unique_ptr<gsl_spline, void (*)(gsl_spline*)> inv(
        gsl_spline_alloc(gsl_interp_linear, x.size()), gsl_spline_free);
    gsl_spline_init(inv.get(), y.data(), x.data(), x.size());
    set_TrMax(t, 0.3 * Trmax);
    const double cdf = p.ff2Integral(2 * t.m * p.maximumRecoilT(t), t);
    std::uniform_real_distribution<double> xi(0.001, 1);
    for (int i = 0; i < 20000; ++i) {
      const double z = xi(g);
      const double lnI = std::log(z * cdf);
      if (!(lnI >= y.front())) continue;
      const double Tr = std::exp(gsl_spline_eval(inv.get(), lnI, acc.get())) / (2 * t.m);
      ASSERT_EQ(p.inverseCDF(z, t), Tr) << t.name << " at xi = " << z;
    }
  }
}

TEST_F(Tables, LookupsOutsideTheGridThrowInsteadOfAborting) {
  const double q2min = 2 * kFe.m * Trmin, q2max = 4 * kFe.m * Trmax;
  const std::string domain = gsl_strerror(GSL_EDOM);
  for (double q2 :
       {q2min * 0.99, q2max * 1.01, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    const std::string msg = what_of([&] { p.ff2Integral(q2, kFe); });
    EXPECT_NE(msg.find(domain), std::string::npos) << "q2 = " << q2 << ": " << msg;
  }
  EXPECT_THROW(p.ff2Integral(q2min * 0.99, kFe), std::runtime_error);
  // A particle whose TrMax exceeds twice the range.
  set_TrMax(kFe, 2.5 * Trmax);
  EXPECT_THROW(p.totalCrossSection(kFe), std::runtime_error);
}

// Below the table's floor (a slow particle, or one at rest) the form factor
// is 1 there: the cross-section is sigmaEff I(q2_0) / q2_0, the value at
// the floor, and the recoil spectrum is flat on [0, TrMax].
TEST_F(Tables, BelowTheFloorTheFormFactorIsOne) {
  const double q2min = 2 * kFe.m * Trmin;
  const double floor_value = p.sigmaEff(kFe) * I_reference(q2min, kFe.A) / q2min;
  for (double TrMax : {0.5 * Trmin, 1e-6 * Trmin, 0.0}) {
    set_TrMax(kFe, TrMax);
    EXPECT_NEAR(p.totalCrossSection(kFe), floor_value, 1e-9 * floor_value) << TrMax;
    EXPECT_DOUBLE_EQ(p.inverseCDF(0.25, kFe), 0.25 * TrMax) << TrMax;
  }
  p.T = 0;
  EXPECT_NEAR(p.totalCrossSection(kFe), floor_value, 1e-9 * floor_value);
}

TEST_F(Tables, TotalCrossSectionBelowSigmaEffAndFallingWithEnergy) {
  double previous_ratio = 1;
  for (double TrMax : {2e-7, 1e-6, 1e-5, 1e-4, 3e-4, 1e-3, 1.9e-3}) {
    set_TrMax(kFe, TrMax);
    const double sigma = p.totalCrossSection(kFe);
    const double sigma_eff = p.sigmaEff(kFe);
    const double q2max = 2 * kFe.m * TrMax;
    const double expected = sigma_eff * I_reference(q2max, kFe.A) / q2max;
    EXPECT_NEAR(sigma, expected, 2 * interpolation_tolerance() * expected) << "TrMax " << TrMax;
    const double ratio = sigma / sigma_eff;
    EXPECT_LE(ratio, 1.0) << "TrMax " << TrMax;
    EXPECT_LT(ratio, previous_ratio) << "TrMax " << TrMax;
    previous_ratio = ratio;
  }
  // Small momentum transfer: F^2 = 1 - q^2 (r1^2 / 5 + s^2) + O(q^4), so the
  // ratio is 1 - q2max (r1^2 / 5 + s^2) / 2 up to about 1e-6 here.
  set_TrMax(kFe, 2e-7);
  const double R = 1.2 * std::cbrt(56.0);
  const double b2 = ((R * R - 5) / 5 + 1) / (hbarc * hbarc);  // 1/GeV^2
  EXPECT_NEAR(p.totalCrossSection(kFe) / p.sigmaEff(kFe), 1 - 2 * kFe.m * 2e-7 * b2 / 2, 1e-5);
  EXPECT_LT(previous_ratio, 0.1);  // strongly suppressed near the first zero
}

TEST_F(Tables, InverseCdf) {
  set_TrMax(kFe, 4e-4);
  const double q2max = 2 * kFe.m * 4e-4;
  const double Itot = I_reference(q2max, kFe.A);
  EXPECT_EQ(p.inverseCDF(0.0, kFe), Trmin);
  EXPECT_EQ(p.inverseCDF(-0.5, kFe), Trmin);
  EXPECT_NEAR(p.inverseCDF(1 - 1e-12, kFe), 4e-4, 1e-8 * 4e-4);
  // Below I(2 mN Trmin) / I(2 mN TrMax) the lower end comes out.
  const double xi_min = p.ff2Integral(2 * kFe.m * Trmin, kFe) / p.ff2Integral(q2max, kFe);
  EXPECT_EQ(p.inverseCDF(0.99 * xi_min, kFe), Trmin);
  EXPECT_NEAR(p.inverseCDF(1.01 * xi_min, kFe), Trmin, 0.02 * Trmin);
  // The cumulative distribution of the returned energy gives xi back. The
  // inverse table interpolates ln q^2 in ln I with the same grid step, so the
  // CDF is off by a few interpolation tolerances at most.
  for (double xi : {0.01, 0.1, 0.3, 0.5, 0.7, 0.9, 0.999}) {
    const double Tr = p.inverseCDF(xi, kFe);
    EXPECT_GE(Tr, Trmin);
    EXPECT_LE(Tr, 4e-4);
    EXPECT_NEAR(I_reference(2 * kFe.m * Tr, kFe.A) / Itot, xi, 4 * interpolation_tolerance() * xi)
        << "xi = " << xi;
  }
  // Beyond the range of the last build: thrown before any table look-up.
  set_TrMax(kFe, 1.01 * Trmax);
  EXPECT_EQ(what_of([&] { p.inverseCDF(0.0, kFe); }), kRangeMessage);
}

TEST_F(Tables, SamplingFollowsTheFormFactorWeightedSpectrum) {
  // Fe recoils below the first zero of F^2 (q2max = 0.04 GeV^2 < 0.0489), so
  // the spectrum falls by orders of magnitude over [0, TrMax].
  const double TrMax = 0.04 / (2 * kFe.m);
  set_TrMax(kFe, TrMax);
  const int bins = 20;
  const int N = 200000;
  std::vector<double> edges_cdf(bins + 1);
  const double Itot = I_reference(2 * kFe.m * TrMax, kFe.A);
  for (int b = 0; b <= bins; ++b)
    edges_cdf[b] = I_reference(2 * kFe.m * TrMax * b / bins, kFe.A) / Itot;
  std::vector<int> counts(bins, 0);
  velunith::RandomNumber<double> rn(20240611);
  for (int i = 0; i < N; ++i) {
    velunith::RandomNumber<double> before = rn;
    const double Tr = p.scatteringSampleTr(kFe, rn);
    if (i < 10) {  // exactly one draw per sample
      before.uniform_xi();
      EXPECT_EQ(before.uniform_xi(), velunith::RandomNumber<double>(rn).uniform_xi());
    }
    ASSERT_GE(Tr, Trmin);
    ASSERT_LE(Tr, TrMax);
    ++counts[std::min(bins - 1, static_cast<int>(Tr / TrMax * bins))];
  }
  // Pearson chi-square with 19 degrees of freedom; 50.80 is its 1e-4 upper
  // quantile, so a correct sampler fails with probability 1e-4 (fixed seed).
  // Table interpolation shifts the expected counts by under 3, far below the
  // Poisson spread of the smallest bin.
  double chi2 = 0;
  for (int b = 0; b < bins; ++b) {
    const double expected = N * (edges_cdf[b + 1] - edges_cdf[b]);
    ASSERT_GT(expected, 50) << "bin " << b;
    chi2 += (counts[b] - expected) * (counts[b] - expected) / expected;
  }
  EXPECT_LT(chi2, 50.80);
  // A flat spectrum (the SIDM one) is far off: the test can see the difference.
  double chi2_flat = 0;
  for (int b = 0; b < bins; ++b) {
    const double expected = N / double(bins);
    chi2_flat += (counts[b] - expected) * (counts[b] - expected) / expected;
  }
  EXPECT_GT(chi2_flat, 1000);
}

TEST_F(Tables, RangeIsSharedAndRebuildReplacesTables) {
  set_TrMax(kFe, 5e-4);
  const double before = p.inverseCDF(0.5, kFe);
  // A narrower build for another target narrows the check for Fe too.
  p.initCrossSectionCDF(Trmin, 1e-4, kO, 200);
  EXPECT_EQ(what_of([&] { p.inverseCDF(0.5, kFe); }), kRangeMessage);
  // Rebuild Fe on a wider range: values of the new tables are read.
  p.initCrossSectionCDF(1e-6, 1e-1, kFe, 1000);
  EXPECT_NE(p.inverseCDF(0.5, kFe), before);
  const double q2 = 0.3;  // beyond the old Fe grid (0.21 GeV^2)
  EXPECT_NEAR(p.ff2Integral(q2, kFe), I_reference(q2, kFe.A), 1e-3 * I_reference(q2, kFe.A));
  EXPECT_THROW(p.ff2Integral(2 * kFe.m * 5e-7, kFe), std::runtime_error);  // below the new grid
  EXPECT_EQ(p.inverseCDF(0.0, kFe), 1e-6);
}

// Look-ups by name with many names (more than any small memo of look-ups
// could hold apart), each on its own grid, interleaved with rebuilds: every
// value must come from the current table of its own name, bit for bit as a
// model holding only that table gives it.
TEST(SIHelmDMModel, LookupsReadTheCurrentTableOfTheirName) {
  const double q2 = 2e-3;  // GeV^2, inside every grid below
  const double Trmax = 1e-3;
  auto alone = [&](const Target& t, size_t n) {
    Model r(1e-40, 10.0);
    r.initCrossSectionCDF(1e-7, Trmax, t, n);
    return r.ff2Integral(q2, t);
  };
  Model p(1e-40, 10.0);
  std::vector<Target> ts;
  std::vector<double> expected;
  for (int i = 0; i < 150; ++i) {
    ts.emplace_back("Fe" + std::to_string(i), 26, 56, 56 * mu);
    p.initCrossSectionCDF(1e-7, Trmax, ts.back(), 8 + i);
    expected.push_back(alone(ts.back(), 8 + i));
    EXPECT_EQ(p.ff2Integral(q2, ts.back()), expected.back());
  }
  ASSERT_NE(expected[0], expected[1]);  // the grids give different values
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t k = 0; k < ts.size(); ++k) {
      const size_t i = pass == 1 ? ts.size() - 1 - k : (k * 37) % ts.size();
      const Target copy = ts[i];  // another object with the same name
      ASSERT_EQ(p.ff2Integral(q2, copy), expected[i]) << ts[i].name;
    }
    // Rebuild some names on other grids after their look-ups were made.
    for (size_t i : {size_t(3), size_t(70), size_t(149)}) {
      const size_t n = 300 + 10 * pass + i;
      p.initCrossSectionCDF(1e-7, Trmax, ts[i], n);
      expected[i] = alone(ts[i], n);
      ASSERT_EQ(p.ff2Integral(q2, ts[i]), expected[i]);
    }
  }
  // Cross-sections and sampling of a rebuilt name match a model holding
  // only its current table.
  Model r(1e-40, 10.0);
  r.initCrossSectionCDF(1e-7, Trmax, ts[70], 300 + 20 + 70);
  p.T = r.T = T_for_TrMax(4e-4, 10.0, kFe.m);
  EXPECT_EQ(p.totalCrossSection(ts[70]), r.totalCrossSection(ts[70]));
  for (double xi : {0.0, 0.3, 0.9}) EXPECT_EQ(p.inverseCDF(xi, ts[70]), r.inverseCDF(xi, ts[70]));
  // A name without tables still fails with the map's error.
  EXPECT_EQ(what_of([&] { p.ff2Integral(q2, Target("Fe150", 26, 56, 56 * mu)); }), "map::at");
  EXPECT_EQ(what_of([&] { p.totalCrossSection(Target("Fe", 26, 56, 56 * mu)); }), "map::at");
  // A clone reads its own copies, also once the original is gone.
  std::unique_ptr<Model> c = p.clone();
  for (size_t i = 0; i < ts.size(); i += 7) EXPECT_EQ(c->ff2Integral(q2, ts[i]), expected[i]);
  p.initCrossSectionCDF(1e-7, Trmax, ts[7], 999);
  EXPECT_EQ(c->ff2Integral(q2, ts[7]), expected[7]);
  // A copy assigned over a model with other tables reads the copied ones
  // (its memo of look-ups starts empty), and outlives the original.
  auto q = std::make_unique<Model>(1e-40, 10.0);
  q->initCrossSectionCDF(1e-7, Trmax, ts[7], 20);
  Model d(1e-40, 10.0);
  d.initCrossSectionCDF(1e-7, Trmax, ts[7], 30);
  EXPECT_NE(d.ff2Integral(q2, ts[7]), q->ff2Integral(q2, ts[7]));
  const double from_q = q->ff2Integral(q2, ts[7]);
  d = *q;
  q.reset();
  EXPECT_EQ(d.ff2Integral(q2, ts[7]), from_q);
  EXPECT_EQ(what_of([&] { d.ff2Integral(q2, ts[8]); }), "map::at");
  Model moved(std::move(d));
  EXPECT_EQ(moved.ff2Integral(q2, ts[7]), from_q);
}

TEST(SIHelmDMModel, InitIntegralOfFf2IsTheSameBuild) {
  Model a(1e-40, 10.0), b(1e-40, 10.0);
  a.initCrossSectionCDF(1e-7, 1e-3, kFe, 300);
  b.init_integral_of_ff2(1e-7, 1e-3, kFe, 300);
  for (double q2 : {1.05e-5, 3e-5, 1e-3, 0.01, 0.05, 0.2})
    EXPECT_EQ(a.ff2Integral(q2, kFe), b.ff2Integral(q2, kFe));
  a.T = b.T = T_for_TrMax(3e-4, 10.0, kFe.m);
  for (double xi : {0.0, 0.2, 0.77}) EXPECT_EQ(a.inverseCDF(xi, kFe), b.inverseCDF(xi, kFe));
  EXPECT_EQ(a.totalCrossSection(kFe), b.totalCrossSection(kFe));
}

TEST_F(Tables, InvalidBuildArgumentsChangeNothing) {
  set_TrMax(kFe, 5e-4);
  const double inv = p.inverseCDF(0.5, kFe);
  const double I = p.ff2Integral(1e-3, kFe);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double Trmin, Trmax;
    Target t;
    size_t n;
  };
  const Case cases[] = {
      {0, 1e-4, kFe, 100},
      {-1e-7, 1e-4, kFe, 100},
      {nan, 1e-4, kFe, 100},
      {1e-7, nan, kFe, 100},
      {1e-7, inf, kFe, 100},
      {inf, inf, kFe, 100},
      {2e-4, 1e-4, kFe, 100},
      {1e-7, 1e-4, kFe, 1},
      {1e-7, 1e-4, kFe, 0},
      {1e-7, 1e-4, kFe, size_t(1) << 40},
      {1e-7, 1e-4, Target("Fe", 26, 56, 0.0), 100},
      {1e-7, 1e-4, Target("Fe", 26, 56, nan), 100},
      {1e-7, 1.5e300, Target("Fe", 26, 56, 1e10), 100},  // q^2 grid overflows
  };
  for (const Case& c : cases) {
    EXPECT_THROW(p.initCrossSectionCDF(c.Trmin, c.Trmax, c.t, c.n), std::invalid_argument)
        << "Trmin " << c.Trmin << " Trmax " << c.Trmax << " A " << c.t.A << " n " << c.n;
  }
  // Same tables and the same range as before (Trmax = 1e-3 still accepted).
  EXPECT_EQ(p.inverseCDF(0.5, kFe), inv);
  EXPECT_EQ(p.ff2Integral(1e-3, kFe), I);
  // A mass number without a form factor: the form factor's own error, before
  // any integration, and still nothing changed.
  for (int A : {2, 6, -1}) {
    EXPECT_THROW(p.initCrossSectionCDF(1e-7, 1e-4, Target("X", 1, A, 1.876), 100),
                 std::runtime_error);
    EXPECT_EQ(what_of([&] { p.initCrossSectionCDF(1e-7, 1e-4, Target("X", 1, A, 1.876), 100); }),
              "dipole form factor A only supports 1 and 4");
  }
  EXPECT_EQ(p.inverseCDF(0.5, kFe), inv);
}

namespace {
int g_handler_calls = 0;
void counting_handler(const char*, const char*, int, int) { ++g_handler_calls; }

// Hydrogen on q^2 near 1e78 GeV^2: F^2 ~ 1e-316 is subnormal there, so the
// adaptive integration cannot reach its relative tolerance and GSL reports a
// round-off failure.
const double kHugeTr = 1e78;  // GeV
}  // namespace

TEST_F(Tables, GslFailureThrowsKeepsTablesAndRestoresHandler) {
  g_handler_calls = 0;
  gsl_error_handler_t* original = gsl_set_error_handler(&counting_handler);
  set_TrMax(kH, 5e-4);
  const double inv = p.inverseCDF(0.5, kH);

  const std::string msg = what_of([&] { p.initCrossSectionCDF(kHugeTr, kHugeTr, kH, 2); });
  EXPECT_NE(msg.find("integration of F^2"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("<no exception>"), std::string::npos);
  EXPECT_THROW(p.initCrossSectionCDF(kHugeTr, kHugeTr, kH, 2), std::runtime_error);
  // A build whose integral no longer grows (F^2 underflows to 0 beyond q^2
  // ~ 30 GeV^2 for Pb) cannot make a table of two points.
  const Target Pb("Pb", 82, 208, 208 * mu);
  EXPECT_THROW(p.initCrossSectionCDF(0.1, 1.0, Pb, 10), std::runtime_error);
  EXPECT_THROW(p.ff2Integral(1e-3, Pb), std::out_of_range);

  // The old hydrogen tables and the old range are still in force.
  EXPECT_EQ(p.inverseCDF(0.5, kH), inv);
  set_TrMax(kH, 0.9 * Trmax);
  EXPECT_NO_THROW(p.inverseCDF(0.5, kH));

  // Our handler was never called and is the one installed afterwards.
  EXPECT_EQ(g_handler_calls, 0);
  EXPECT_EQ(gsl_set_error_handler(original), &counting_handler);
}

TEST(SIHelmDMModel, RebuildAndDestroyLoop) {
  // Run under LeakSanitizer or valgrind: every replaced table and every
  // destroyed model must release its GSL objects, also on failed builds.
  for (int round = 0; round < 20; ++round) {
    std::unique_ptr<velunith::Particle<Vec, double>> owner(new Model(1e-40, 10.0));
    Model& p = static_cast<Model&>(*owner);
    for (int rebuild = 0; rebuild < 5; ++rebuild) {
      const double Trmax = 1e-3 * (1 + rebuild);
      for (const Target& t : {kFe, kO, kH}) p.initCrossSectionCDF(1e-7, Trmax, t, 50);
      EXPECT_THROW(p.initCrossSectionCDF(0, Trmax, kFe, 50), std::invalid_argument);
      EXPECT_THROW(p.initCrossSectionCDF(kHugeTr, kHugeTr, kH, 2), std::runtime_error);
    }
    p.T = T_for_TrMax(1e-3, p.m, kO.m);
    EXPECT_GT(owner->totalCrossSection(kO), 0);
  }
}

TEST(SIHelmDMModel, TrackThroughTheHomogeneousEarth) {
  // Tables for every nucleus of the Earth model, up to the starting energy
  // (TrMax never exceeds T), then a full track.
  const double T0 = 0.05, Tcut = 1e-4;  // GeV
  Model p(1e-31 * unit::cm * unit::cm, 10.0);
  velunith::HomoEarth<Vec, double> earth;
  for (const Target& t : earth.getTargets()) p.initCrossSectionCDF(1e-9, T0, t, 1000);
  velunith::RandomNumber<double> rn(7);
  velunith::init_Tbl_vertical(p, T0, 0.3, 1.2);
  velunith::inject(p);
  ASSERT_TRUE(p.in_earth);
  const std::vector<velunith::Event<Vec, double>> track =
      velunith::simulate_track(p, earth, Tcut, rn);
  ASSERT_GE(track.size(), 3u);
  EXPECT_NEAR(track.front().T, T0, 1e-12 * T0);
  for (size_t i = 1; i < track.size(); ++i) {
    EXPECT_LE(track[i].T, track[i - 1].T) << "event " << i;
    EXPECT_GT(track[i].T, 0) << "event " << i;
  }
  const double rEarth_km = velunith::constant::rEarth / unit::km;
  EXPECT_TRUE(track.back().T < Tcut || track.back().r.norm() > rEarth_km);
  EXPECT_FALSE(p.in_earth);
}
