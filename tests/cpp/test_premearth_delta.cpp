// Delta tracking through the layered Earth: the optical depth of the point
// where a flight stops is exponentially distributed (checked against GSL
// quadratures of the density along the line), flights leave as PREMEarth's,
// and the bookkeeping of a flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "ks_distance.hpp"
#include "premearth_internals.hpp"
#include "velunith/PREMEarthDelta.hpp"
#include "velunith/SIDM.hpp"

using namespace velunith;
using prem_test::In;
using prem_test::opticalDepth;
using prem_test::Vec;

namespace {

using Delta = PREMEarthDelta<Vec, double>;
const double km = unit::km;
const double R_E = constant::rEarth;

// Kolmogorov's asymptotic p-value of the one-sample statistic D for n
// samples (with Stephens' small-sample correction).
double ksPValue(double D, std::size_t n) {
  const double sn = std::sqrt(static_cast<double>(n));
  const double lambda = (sn + 0.12 + 0.11 / sn) * D;
  double p = 0;
  for (int k = 1; k <= 100; ++k)
    p += 2 * ((k % 2) ? 1 : -1) * std::exp(-2.0 * k * k * lambda * lambda);
  return std::min(1.0, std::max(0.0, p));
}

// p-value of the hypothesis that u is uniform on (0, 1).
double uniformPValue(const std::vector<double>& u) {
  return ksPValue(test_support::ks_distance(u, [](double x) { return x; }), u.size());
}

// Distance along the line from pos in direction dir (unit) to the surface.
double toSurface(const Vec& pos, const Vec& dir) {
  const double b = pos.dot(dir);
  return -b + std::sqrt(b * b - pos.squaredNorm() + R_E * R_E);
}

struct Start {
  const char* name;
  Vec r;
  Vec dir;
};

}  // namespace

// For each start, the flights that stop have optical depths tau (by
// quadrature) with 1 - exp(-tau) uniform on (0, 1 - exp(-tau_exit)), and the
// share that leaves is exp(-tau_exit). False-alarm rate per check below 1e-4.
TEST(PREMEarthDelta, StoppingDepthsAreExponentialAndEscapesMatch) {
  const std::vector<Start> starts = {
      {"1 km deep, inward", Vec(0, 0, R_E - 1 * km), Vec(0.3, 0.2, -1).normalized()},
      {"1 km deep, grazing", Vec(0, 0, R_E - 1 * km), Vec(1, 0, -0.01).normalized()},
      {"upper mantle", Vec(0, 4000 * km, 3000 * km), Vec(0.6, -0.8, 0).normalized()},
      {"core, outward", Vec(0, 0, 1000 * km), Vec(0, 0.6, 0.8)},
      {"centre", Vec(0, 0, 0), Vec(0, 0, 1)},
      {"on the core-mantle boundary, inward", Vec(0, 0, 3480 * km), Vec(0.1, 0, -1).normalized()},
      {"on the core-mantle boundary, outward", Vec(0, 0, 3480 * km), Vec(0.1, 0, 1).normalized()},
  };
  for (bool energy_dependent : {false, true}) {
    Delta e(R_E, unit::m, energy_dependent);
    SIDM<Vec, double> model(1e-34 * unit::cm * unit::cm, 0.5);
    e.setPREM(model);
    const double gc = In::gFactor(e, 0), gm = In::gFactor(e, 2);
    RandomNumber<double> rn(2024);
    for (const Start& s : starts) {
      const double L_exit = toSurface(s.r, s.dir);
      const double tau_exit = opticalDepth(e, s.r, s.dir, L_exit, gc, gm);
      const double stop_share = 1 - std::exp(-tau_exit);
      const int n = 3000;
      int left = 0;
      std::vector<double> u;
      for (int k = 0; k < n; ++k) {
        SIDM<Vec, double> p(1e-34 * unit::cm * unit::cm, 0.5, 0.0, s.r,
                            (300 * km / unit::sec) * s.dir);
        p.in_earth = true;
        e.propagate(p, rn);
        if (!p.in_earth) {
          ++left;
          continue;
        }
        const double flown = (p.r - s.r).norm();
        ASSERT_LE(flown, L_exit * (1 + 1e-12)) << s.name;
        u.push_back((1 - std::exp(-opticalDepth(e, s.r, s.dir, flown, gc, gm))) / stop_share);
      }
      const double q = std::exp(-tau_exit);
      EXPECT_LE(std::abs(left - n * q), 4.0 * std::sqrt(n * q * (1 - q)) + 1)
          << s.name << ": " << left << " left, expected " << n * q;
      if (u.size() > 50) {
        EXPECT_GT(uniformPValue(u), 1e-4) << s.name;
      }
    }
  }
}

TEST(PREMEarthDelta, LeavingFlightsLandAsPREMEarthsAndBookkeeping) {
  // Without factors (no setPREM) every flight leaves, where PREMEarth's does.
  Delta delta;
  PREMEarth<Vec, double> exact;
  RandomNumber<double> rn(5);
  for (const Vec& dir : {Vec(0.3, 0.2, -1).normalized(), Vec(1, 0, 0), Vec(0, 0, 1)}) {
    SIDM<Vec, double> a(1e-34 * unit::cm * unit::cm, 0.5, 0.0, Vec(0, 0, R_E - 2 * km),
                        (300 * km / unit::sec) * dir);
    a.in_earth = true;
    SIDM<Vec, double> b = a;
    delta.propagate(a, rn);
    exact.propagate(b, rn);
    EXPECT_FALSE(a.in_earth);
    EXPECT_EQ(a.r, b.r);
    EXPECT_EQ(a.t, b.t);
    EXPECT_EQ(a.er, b.er);
  }
  // A stopping flight changes only r, er and t, along the line.
  SIDM<Vec, double> model(1e-30 * unit::cm * unit::cm, 0.5);
  delta.setCache(model);
  SIDM<Vec, double> p(1e-30 * unit::cm * unit::cm, 0.5, 0.0, Vec(0, 0, 5000 * km),
                      (300 * km / unit::sec) * Vec(0, 0.6, -0.8));
  p.in_earth = true;
  p.t = 7;
  const SIDM<Vec, double> before = p;
  delta.propagate(p, rn);
  ASSERT_TRUE(p.in_earth);
  EXPECT_EQ(p.v, before.v);
  EXPECT_EQ(p.p3, before.p3);
  EXPECT_EQ(p.T, before.T);
  const Vec d = p.r - before.r;
  EXPECT_LT((d - d.norm() * before.ep).norm(), 1e-12 * R_E);
  // |d| carries the rounding of positions of 5000 km.
  EXPECT_NEAR(p.t - before.t, d.norm() / before.v.norm(),
              1e-12 * before.r.norm() / before.v.norm());
  EXPECT_LT((p.er - p.r / p.r.norm()).norm(), 1e-15);
  // A zero velocity is refused before anything changes.
  SIDM<Vec, double> still(1e-30 * unit::cm * unit::cm, 0.5, 0.0, Vec(0, 0, 5000 * km), Vec::Zero());
  still.in_earth = true;
  const Vec r_still = still.r;
  EXPECT_THROW(delta.propagate(still, rn), std::runtime_error);
  EXPECT_EQ(still.r, r_still);
  EXPECT_TRUE(still.in_earth);
}

namespace {

// A model whose factors change (setCache for another cross-section, as
// energy-dependent flights do) flies and chooses nuclei as a fresh model
// set up for the new cross-section alone: nothing of the old factors stays
// in the shells' majorants or in the running sums of the nuclei's shares.
TEST(PREMEarthDelta, NewFactorsReplaceEveryDerivedTable) {
  const double cm2 = unit::cm * unit::cm;
  SIDM<Vec, double> before(1e-34 * cm2, 0.5), after(3e-33 * cm2, 5.0);
  Delta reused, fresh;
  reused.setCache(before);
  RandomNumber<double> warm(3);
  for (int i = 0; i < 20; ++i) {
    SIDM<Vec, double> q(1e-34 * cm2, 0.5, 0.0, Vec(0, 0, R_E - 2 * km),
                        (300 * km / unit::sec) * Vec(0.3, 0.2, -1).normalized());
    q.in_earth = true;
    reused.propagate(q, warm);
    if (q.in_earth) reused.chooseTarget(q, warm);
  }
  reused.setCache(after);
  fresh.setCache(after);
  RandomNumber<double> r1(11), r2(11);
  int scattered = 0;
  for (int i = 0; i < 200; ++i) {
    const double z = R_E - (1 + 30 * i) * km;
    SIDM<Vec, double> a(3e-33 * cm2, 5.0, 0.0, Vec(0, 0, z),
                        (300 * km / unit::sec) * Vec(0.3, 0.2, -1).normalized());
    a.in_earth = true;
    SIDM<Vec, double> b = a;
    reused.propagate(a, r1);
    fresh.propagate(b, r2);
    ASSERT_EQ(a.r, b.r) << i;
    ASSERT_EQ(a.in_earth, b.in_earth) << i;
    if (!a.in_earth) continue;
    ++scattered;
    EXPECT_EQ(reused.chooseTarget(a, r1).name, fresh.chooseTarget(b, r2).name) << i;
  }
  EXPECT_GT(scattered, 100);
}

}  // namespace
