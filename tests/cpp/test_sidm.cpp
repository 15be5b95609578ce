// Constant spin-independent particle model: cross sections, recoil sampling
// and elastic two-body kinematics.
#include <gtest/gtest.h>

#include <gsl/gsl_cdf.h>

#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "velunith/Base.hpp"
#include "velunith/Const.hpp"
#include "velunith/SIDM.hpp"

namespace {

using Vec = Eigen::Vector3d;
using SIDM = velunith::SIDM<Vec, double>;
using RN = velunith::RandomNumber<double>;
using velunith::Target;
const double mu = velunith::constant::mu;

Target nucleus(int A) { return Target("X", A / 2, A, A * mu); }

// Largest laboratory recoil kinetic energy of a nucleus at rest, from
// invariants: the momentum transfer -t = 2 mN Tr is largest for
// back-scattering in the centre-of-mass frame, -t = 4 p*^2, with
// p* = p mN / sqrt(s) and s = m^2 + mN^2 + 2 mN (T + m).
double recoilMaxFromInvariants(double T, double m, double mN) {
  const double psq = T * (T + 2 * m);
  const double s = m * m + mN * mN + 2 * mN * (T + m);
  const double pstar_sq = psq * mN * mN / s;
  return 4 * pstar_sq / (2 * mN);
}

// Cosine of the dark-matter scattering angle from the momentum triangle
// p1 = pf + pN (law of cosines), with the energies of both bodies.
double cosFromTriangle(double T, double m, double mN, double Tr) {
  const double p1sq = T * (T + 2 * m);
  const double Tf = T - Tr;
  const double pfsq = Tf * (Tf + 2 * m);
  const double pNsq = Tr * (Tr + 2 * mN);
  return (p1sq + pfsq - pNsq) / (2 * std::sqrt(p1sq * pfsq));
}

// Restores the format of std::cerr, which the clamp warning changes.
class SIDMClamp : public ::testing::Test {
 protected:
  void SetUp() override {
    flags_ = std::cerr.flags();
    prec_ = std::cerr.precision();
  }
  void TearDown() override {
    std::cerr.flags(flags_);
    std::cerr.precision(prec_);
  }
  std::ios::fmtflags flags_;
  std::streamsize prec_;
};

}  // namespace

TEST(SIDMConstruct, DefaultsAndZeroState) {
  SIDM p;
  EXPECT_DOUBLE_EQ(p.sigma0, 0.002568189462691132);
  EXPECT_EQ(p.sigma0, 1e-30 * velunith::unit::cm * velunith::unit::cm);
  EXPECT_EQ(p.m, 1.0);
  EXPECT_EQ(p.t, 0.0);
  EXPECT_EQ(p.T, 0.0);
  EXPECT_FALSE(p.in_earth);
  for (const Vec* x : {&p.r, &p.v, &p.p3, &p.ep, &p.er}) EXPECT_EQ(*x, Vec::Zero());
  SIDM q(2.0, 5.0);
  EXPECT_EQ(q.sigma0, 2.0);
  EXPECT_EQ(q.m, 5.0);
  EXPECT_EQ(q.t, 0.0);
}

TEST(SIDMConstruct, PositionWithVelocityOrMomentum) {
  const Vec r(3, 0, 4);
  const Vec v(0, 0.6, 0);  // relativistic: gamma = 1.25
  SIDM a(1e-3, 2.0, 7.0, r, v);
  EXPECT_EQ(a.t, 7.0);
  EXPECT_FALSE(a.in_earth);
  EXPECT_LT((a.er - Vec(0.6, 0, 0.8)).norm(), 1e-15);
  EXPECT_NEAR(a.T, 0.25 * 2.0, 1e-14);
  EXPECT_LT((a.p3 - Vec(0, 2.0 * 1.25 * 0.6, 0)).norm(), 1e-14);
  EXPECT_LT((a.ep - Vec(0, 1, 0)).norm(), 1e-15);

  // Position and momentum first in this overload.
  SIDM b(r, a.p3, 1e-3, 2.0, 7.0);
  EXPECT_EQ(b.sigma0, 1e-3);
  EXPECT_EQ(b.m, 2.0);
  EXPECT_EQ(b.t, 7.0);
  EXPECT_NEAR(b.T, a.T, 1e-14);
  EXPECT_LT((b.v - v).norm(), 1e-14);
  EXPECT_LT((b.er - a.er).norm(), 1e-15);

  // Non-relativistic branch below a speed of 1e-4.
  SIDM c(1e-3, 3.0, 0.0, r, Vec(5e-5, 0, 0));
  EXPECT_EQ(c.p3, Vec(3.0 * 5e-5, 0, 0));
  EXPECT_DOUBLE_EQ(c.T, 0.5 * 3.0 * 5e-5 * 5e-5);
}

TEST(SIDMCrossSection, CoherentEnhancement) {
  const double s0 = 1e-5;
  for (double m : {0.1, 1.0, 100.0}) {
    SIDM p(s0, m);
    // A = -1 marks a pseudo-target: sigma0 whatever its mass.
    for (double mN : {0.0, 1.0, 1e3}) {
      EXPECT_EQ(p.sigmaEff(Target("n", 0, -1, mN)), s0);
      EXPECT_EQ(p.totalCrossSection(Target("n", 0, -1, mN)), s0);
    }
    // One atomic mass unit: reduced-mass ratio 1.
    EXPECT_NEAR(p.sigmaEff(Target("u", 1, 1, mu)), s0, 1e-15 * s0);
    // Reduced masses from their definition m mN / (m + mN).
    for (int A : {4, 16, 56, 207}) {
      const double mN = A * mu;
      const double ratio = (m * mN / (m + mN)) / (m * mu / (m + mu));
      EXPECT_NEAR(p.sigmaEff(nucleus(A)), s0 * A * A * ratio * ratio,
                  1e-13 * s0 * A * A * ratio * ratio);
      EXPECT_EQ(p.totalCrossSection(nucleus(A)), p.sigmaEff(nucleus(A)));
    }
  }
  // Equal masses (A = 16): 256 sigma0 ((mu + m) / (2 mu))^2.
  SIDM q(s0, 16 * mu);
  const double f = (mu + q.m) / (2 * mu);
  EXPECT_NEAR(q.sigmaEff(nucleus(16)), 256 * s0 * f * f, 1e-12 * 256 * s0 * f * f);
}

TEST(SIDMKinematics, MaximumRecoilAgainstInvariants) {
  for (double m : {0.05, 1.0, 16 * mu, 1e3}) {
    for (double T : {1e-9, 1e-6, 1e-2, 1.0, 50.0}) {
      for (int A : {1, 16, 56}) {
        SIDM p(1e-3, m);
        p.T = T;
        const double mN = A * mu;
        const double got = p.maximumRecoilT(nucleus(A));
        EXPECT_NEAR(got, recoilMaxFromInvariants(T, m, mN), 1e-12 * got)
            << "m=" << m << " T=" << T << " A=" << A;
        if (std::abs(m - mN) > 1e-9 * m) {
          EXPECT_LT(got, T);
        }
      }
    }
  }
  SIDM eq(1e-3, 16 * mu);
  eq.T = 0.37;
  EXPECT_NEAR(eq.maximumRecoilT(nucleus(16)), 0.37, 1e-15);
}

TEST(SIDMKinematics, FlatDifferentialCrossSection) {
  SIDM p(1e-3, 5.0);
  p.T = 1e-5;
  const Target t = nucleus(28);
  const double TrMax = p.maximumRecoilT(t);
  const double flat = p.sigmaEff(t) / TrMax;
  EXPECT_EQ(p.differentialCrossSection(-1e-30, t), 0.0);
  EXPECT_EQ(p.differentialCrossSection(std::nextafter(TrMax, 1.0), t), 0.0);
  EXPECT_EQ(p.differentialCrossSection(0.0, t), flat);
  EXPECT_EQ(p.differentialCrossSection(TrMax, t), flat);
  EXPECT_EQ(p.differentialCrossSection(0.3 * TrMax, t), flat);
}

TEST(SIDMKinematics, CosineAgainstMomentumTriangle) {
  for (double m : {0.1, 1.0, 100.0}) {
    for (double T : {1e-6, 1e-3, 2.0}) {
      for (int A : {16, 56}) {
        SIDM p(1e-3, m);
        p.T = T;
        const Target t = nucleus(A);
        const double TrMax = p.maximumRecoilT(t);
        for (double f : {0.05, 0.3, 0.5, 0.8, 0.97}) {
          const double Tr = f * TrMax;
          EXPECT_NEAR(p.scatteringCosTheta(t, Tr), cosFromTriangle(T, m, A * mu, Tr), 1e-8)
              << "m=" << m << " T=" << T << " A=" << A << " f=" << f;
        }
        EXPECT_EQ(p.T, T);  // no change to the particle
      }
    }
  }
}

TEST_F(SIDMClamp, CosineLimitsAreSilent) {
  SIDM light(1e-3, 1.0);
  light.T = 1e-6;
  SIDM heavy(1e-3, 1000.0);
  heavy.T = 1e-6;
  const Target O = nucleus(16);
  testing::internal::CaptureStderr();
  EXPECT_EQ(light.scatteringCosTheta(O, 0.0), 1.0);
  // Light particle: back-scattering at the largest recoil.
  EXPECT_EQ(light.scatteringCosTheta(O, light.maximumRecoilT(O)), -1.0);
  EXPECT_LT(light.scatteringCosTheta(O, 0.999 * light.maximumRecoilT(O)), -0.99);
  // Heavy particle: hardly deflected at any recoil.
  EXPECT_GT(heavy.scatteringCosTheta(O, 0.999 * heavy.maximumRecoilT(O)), 0.9999);
  // Rounding above 1 by less than 1e-15 (here about 7e-16): clamped silently.
  const double p12 = light.T * (light.T + 2 * light.m);
  EXPECT_EQ(light.scatteringCosTheta(O, -5e-16 * p12 / O.m), 1.0);
  // A particle at rest gives 0/0: NaN, returned without output.
  SIDM rest(1e-3, 1.0);
  EXPECT_TRUE(std::isnan(rest.scatteringCosTheta(O, 0.0)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SIDMClamp, CosineBeyondToleranceWarns) {
  SIDM p(1e-3, 1.0);
  p.T = 1e-6;
  const Target O = nucleus(16);
  const double p12 = p.T * (p.T + 2 * p.m);
  struct Case {
    double Tr;
    double ret;
    std::string head, last;
  };
  const std::vector<Case> cases = {
      // Unphysical negative recoil: cosine about 1 + 1e-12.
      {-1e-12 * p12 / O.m, 1.0, "!!!Warning!!! costheta = 1.0000000000009", "set costheta = 1\n"},
      // Recoil beyond the maximum: cosine about -1 - 2.3e-12.
      {p.maximumRecoilT(O) * (1 + 1e-12), -1.0, "!!!Warning!!! costheta = -1.000000000002",
       "set costheta = -1\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(p.scatteringCosTheta(O, c.Tr), c.ret);
    const std::string out = testing::internal::GetCapturedStderr();
    std::ostringstream tail;
    tail << std::scientific << std::setprecision(18) << " mchi = " << p.m << " T = " << p.T
         << " Tr = " << c.Tr << " Tf = " << p.T - c.Tr << "\n"
         << c.last;
    EXPECT_EQ(out.rfind(c.head, 0), 0u) << out;
    // The unclamped cosine is written with 18 digits after the point.
    const size_t at = out.find(" mchi = ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(at, std::string("!!!Warning!!! costheta = ").size() + (c.ret < 0 ? 1 : 0) +
                      std::string("1.").size() + 18 + 4);
    EXPECT_EQ(out.substr(at), tail.str());
  }
  // The stream keeps the format afterwards.
  EXPECT_TRUE(std::cerr.flags() & std::ios::scientific);
  EXPECT_EQ(std::cerr.precision(), 18);
}

TEST(SIDMSampling, RecoilIsUniformAndDrawsOnce) {
  SIDM p(1e-3, 10.0);
  p.T = 1e-6;
  const Target t = nucleus(28);
  const double TrMax = p.maximumRecoilT(t);
  RN rn(2024);
  const int n = 100000, bins = 20;
  std::vector<int> count(bins, 0);
  for (int i = 0; i < n; ++i) {
    RN before = rn;
    const double Tr = p.scatteringSampleTr(t, rn);
    ASSERT_GE(Tr, 0.0);
    ASSERT_LT(Tr, TrMax);
    before.uniform_xi();  // exactly one draw
    ASSERT_TRUE(before.prng == rn.prng);
    ++count[static_cast<int>(Tr / TrMax * bins)];
  }
  EXPECT_EQ(p.T, 1e-6);
  double chi2 = 0;
  const double expect = double(n) / bins;
  for (int c : count) chi2 += (c - expect) * (c - expect) / expect;
  // Fixed seed; the bound is passed by a true uniform law with p > 1e-4.
  EXPECT_GT(gsl_cdf_chisq_Q(chi2, bins - 1), 1e-4) << "chi2 = " << chi2;
}
