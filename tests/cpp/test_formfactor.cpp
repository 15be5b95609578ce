// Form factors against independent references: the standard library's
// spherical Bessel function, published check values, the zero of j1 and the
// continuity of the series branches.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "expect_error.hpp"
#include "velunith/FormFactor.hpp"

using velunith::_ff_Helm_core;
using velunith::ff_dipole;
using velunith::ff_Helm;

using test_support::expect_runtime_error;

namespace {

// 3 j1(x) / x from the C++17 special functions, an implementation independent
// of the library's closed form and Taylor branches.
double core_reference(double x) { return 3 * std::sph_bessel(1u, x) / x; }

}  // namespace

TEST(HelmCore, MatchesSphericalBesselOverAllBranches) {
  // Points inside every branch and on both sides of each threshold.
  for (double x :
       {2e-9, 1e-6, 3e-4, 5e-3, 0.02, 0.0999, 0.1, 0.3, 1.0, 2.5, 4.0, 7.7, 15.0, 40.0}) {
    EXPECT_NEAR(_ff_Helm_core(x), core_reference(x), 1e-13) << "x = " << x;
  }
  EXPECT_EQ(_ff_Helm_core(0.0), 1.0);
}

TEST(HelmCore, ContinuousAcrossEachThreshold) {
  for (double x0 : {0.1, 0.01, 1e-4, 1e-8}) {
    const double below = std::nextafter(x0, 0.0);
    EXPECT_NEAR(_ff_Helm_core(x0), _ff_Helm_core(below), 1e-13) << "threshold " << x0;
  }
}

TEST(HelmCore, NegativeAndNanGiveOne) {
  EXPECT_EQ(_ff_Helm_core(-0.5), 1.0);
  EXPECT_EQ(_ff_Helm_core(-1e-3), 1.0);
  EXPECT_EQ(_ff_Helm_core(std::numeric_limits<double>::quiet_NaN()), 1.0);
}

TEST(FormFactor, UnityAtZeroMomentumTransfer) {
  for (int A : {7, 12, 16, 28, 56, 208}) EXPECT_EQ(ff_Helm(0.0, A), 1.0) << "A = " << A;
  EXPECT_EQ(ff_dipole(0.0, 1), 1.0);
  EXPECT_EQ(ff_dipole(0.0, 4), 1.0);
}

TEST(FormFactor, CheckValues) {
  struct Case {
    double q2;  // GeV^2
    int A;
    bool helm;
    double expected;
  };
  const Case cases[] = {
      {0.01, 16, true, 0.78939277}, {0.01, 56, true, 0.56599044}, {0.001, 56, true, 0.94707418},
      {0.5929, 1, false, 0.25},     {0.01, 4, false, 0.89085616},
  };
  for (const Case& c : cases) {
    const double f = c.helm ? ff_Helm(c.q2, c.A) : ff_dipole(c.q2, c.A);
    EXPECT_NEAR(f, c.expected, 5e-9) << "q2 = " << c.q2 << " A = " << c.A;
  }
}

TEST(FormFactor, HelmAgreesWithBesselReference) {
  // F = 3 j1(q r1)/(q r1) exp(-q^2 s^2/2) with r1^2 = (1.2 A^(1/3))^2 - 5 fm^2,
  // s = 1 fm and hbar c = 0.1973269804 GeV fm.
  const double hbarc = 0.1973269804;  // GeV fm
  for (int A : {7, 16, 56, 207}) {
    const double R = 1.2 * std::cbrt(static_cast<double>(A));
    const double r1 = std::sqrt(R * R - 5);
    for (double q2 : {1e-6, 1e-4, 3e-3, 0.02, 0.1, 0.4}) {
      const double q = std::sqrt(q2) / hbarc;  // 1/fm
      const double ref = core_reference(q * r1) * std::exp(-0.5 * q * q);
      EXPECT_NEAR(ff_Helm(q2, A), ref, 1e-12) << "A = " << A << " q2 = " << q2;
    }
  }
}

TEST(FormFactor, HelmPassesThroughFirstZeroOfJ1) {
  const double x0 = 4.493409457909064;  // first positive root of tan x = x
  const double hbarc = 0.1973269804;    // GeV fm
  for (int A : {16, 56}) {
    const double R = 1.2 * std::cbrt(static_cast<double>(A));
    const double r1 = std::sqrt(R * R - 5);  // fm
    const double q0 = x0 / r1 * hbarc;       // GeV
    const double q2 = q0 * q0;
    EXPECT_NEAR(ff_Helm(q2, A), 0.0, 1e-12) << "A = " << A;
    EXPECT_GT(ff_Helm(q2 * 0.99, A), 0.0) << "A = " << A;
    EXPECT_LT(ff_Helm(q2 * 1.01, A), 0.0) << "A = " << A;
    const double f = ff_Helm(q2, A);
    EXPECT_LT(f * f, 1e-24);
  }
}

TEST(FormFactor, NegativeQsquareLeavesGaussianFactorOnly) {
  const double q2 = -0.01;
  const double fm = velunith::unit::fm;
  EXPECT_DOUBLE_EQ(ff_Helm(q2, 16), std::exp(-0.5 * q2 * fm * fm));
}

TEST(FormFactor, UnsupportedMassNumbersThrow) {
  for (int A : {6, 4, 1, 0, -1})
    expect_runtime_error([A] { ff_Helm(0.01, A); }, "Helm form factor A must be greater than 6");
  for (int A : {2, 3, 56, -1, 0})
    expect_runtime_error([A] { ff_dipole(0.01, A); }, "dipole form factor A only supports 1 and 4");
}
