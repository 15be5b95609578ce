// The Earth models' table path keeps the distributions of the drivers' path:
// free flights, choices of nucleus and whole histories of the Helm workload
// (10 GeV, 1e-37 cm^2, halo source, crossings of 1.4 km depth).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "cross_section_direct.hpp"
#include "velunith/Analysis.hpp"
#include "velunith/CrossSectionTable.hpp"
#include "velunith/Initialization.hpp"
#include "velunith/PREMEarth.hpp"
#include "velunith/PREMEarthDelta.hpp"
#include "velunith/SIHelmDM.hpp"
#include "velunith/Simulation.hpp"

namespace {

using Vec = Eigen::Vector3d;
using Helm = velunith::SIHelmDM<Vec, double>;
using Table = velunith::CrossSectionTable<double>;
using Prem = velunith::PREMEarth<Vec, double>;
using Delta = velunith::PREMEarthDelta<Vec, double>;
using Rn = velunith::RandomNumber<double>;
namespace unit = velunith::unit;
const double cm2 = unit::cm * unit::cm;
const double km = unit::km;
const double kms = km / unit::sec;

std::unique_ptr<Helm> helm(double sigma0_cm2, const std::vector<velunith::Target>& targets) {
  auto p = std::make_unique<Helm>(sigma0_cm2 * cm2, 10.0);
  for (const auto& t : targets) p->initCrossSectionCDF(1e-10, 1e-4, t, 200);
  return p;
}

// Two-sample Kolmogorov-Smirnov distance.
double ks2(std::vector<double> a, std::vector<double> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::size_t i = 0, j = 0;
  double d = 0;
  while (i < a.size() && j < b.size()) {
    const double x = std::min(a[i], b[j]);
    while (i < a.size() && a[i] <= x) ++i;
    while (j < b.size() && b[j] <= x) ++j;
    d = std::max(d, std::abs(double(i) / a.size() - double(j) / b.size()));
  }
  return d;
}

// Critical two-sample KS distance for samples of n and m at false-alarm
// rate alpha (asymptotic Kolmogorov distribution).
double ks2Critical(double n, double m, double alpha) {
  return std::sqrt(-0.5 * std::log(alpha / 2)) * std::sqrt((n + m) / (n * m));
}

// Upper alpha = 1e-4 quantile of chi^2 with df degrees of freedom
// (Wilson-Hilferty, within 1 % for df >= 3; z = 3.719 is the normal
// quantile).
double chi2Critical1e4(double df) {
  const double a = 2 / (9 * df);
  return df * std::pow(1 - a + 3.719 * std::sqrt(a), 3);
}

// A particle 1 km below the surface moving inward at 300 km/s.
void place(Helm& p) {
  p.setR(Vec(0, 0, velunith::constant::rEarth - 1 * km));
  p.setV(Vec(0.3, 0.2, -1.0).normalized() * (300 * kms));
  p.in_earth = true;
}

// Flight lengths (1/GeV) of n flights from place(), or -1 for a flight that
// leaves the Earth.
template <class E>
std::vector<double> flights(Helm& p, E& earth, Rn& rn, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    place(p);
    const Vec r0 = p.r;
    earth.propagate(p, rn);
    out.push_back(p.in_earth ? (p.r - r0).norm() : -1.0);
  }
  return out;
}

template <class E>
void checkFlights() {
  // 1e-37 cm^2: an optical depth of order one along the chord, so that
  // flights end in every shell or leave the Earth.
  E direct(velunith::constant::rEarth, unit::m, true);
  E table;
  auto p = helm(1e-37, direct.getTargets());
  table.useCrossSectionTable(*p);
  const int n = 20000;

  // Same draws: the same flights, to the precision of the root finders and
  // of the table.
  {
    Rn a(11), b(11);
    const std::vector<double> x = flights(*p, direct, a, n);
    const std::vector<double> y = flights(*p, table, b, n);
    for (int i = 0; i < n; ++i) {
      if (x[i] < 0 || y[i] < 0) {
        ASSERT_EQ(x[i], y[i]) << i;
      } else {
        ASSERT_NEAR(y[i], x[i], 1e-7 * x[i] + 1e-9 * km) << i;
      }
    }
  }
  // Independent draws: two-sample KS at a false-alarm rate of 1e-4.
  Rn a(12), b(13);
  std::vector<double> x = flights(*p, direct, a, n);
  std::vector<double> y = flights(*p, table, b, n);
  const auto left = [](const std::vector<double>& v) {
    return std::count(v.begin(), v.end(), -1.0);
  };
  EXPECT_GT(left(x), 1000);  // both outcomes are frequent
  EXPECT_LT(left(x), n - 1000);
  EXPECT_LT(ks2(x, y), ks2Critical(n, n, 1e-4));
}

}  // namespace

TEST(TablePathDistributions, FlightsThroughPREMEarth) { checkFlights<Prem>(); }
TEST(TablePathDistributions, FlightsThroughPREMEarthDelta) { checkFlights<Delta>(); }

// The nuclei chosen on the table path follow the direct probabilities
// (chi^2 at a false-alarm rate of 1e-4 per energy and region, nuclei of
// fewer than 20 expected counts pooled), at the ends of the table and
// inside.
TEST(TablePathDistributions, ChoiceOfNucleusInCoreAndMantle) {
  Prem earth;
  auto p = helm(1e-37, earth.getTargets());
  earth.useCrossSectionTable(*p);
  const Table& table = *earth.crossSectionTable();
  const auto regions = earth.crossSectionRegions();
  auto q = p->clone();
  Rn rn(21);
  const int n = 200000;
  const double Tmid = std::sqrt(table.Tmin() * table.Tmax());
  for (const double T : {table.Tmin(), Tmid, 0.5 * 10 * std::pow(600 * kms, 2), table.Tmax()}) {
    const std::vector<double> lnC = direct_ln_cumulative(*q, T, regions);
    std::size_t col = 0;
    for (std::size_t r = 0; r < 2; ++r) {
      const auto& nuclei = regions[r].targets;
      const double lng = lnC[col + nuclei.size() - 1];
      std::vector<double> prob;
      double before = 0;
      for (std::size_t k = 0; k < nuclei.size(); ++k) {
        const double P = std::exp(lnC[col + k] - lng);
        prob.push_back(P - before);
        before = P;
      }
      col += nuclei.size();
      // A particle of energy T in the region (core: 2000 km, mantle: 5000 km).
      p->setR(Vec(0, 0, (r == 0 ? 2000 : 5000) * km));
      p->setP(Vec(std::sqrt(T * (T + 2 * p->m)), 0, 0));
      std::vector<double> counts(nuclei.size(), 0);
      for (int i = 0; i < n; ++i) {
        const velunith::Target t = earth.sampleTarget(*p, rn);
        const auto it = std::find_if(nuclei.begin(), nuclei.end(),
                                     [&](const velunith::Target& u) { return u.name == t.name; });
        ASSERT_NE(it, nuclei.end());
        counts[static_cast<std::size_t>(it - nuclei.begin())] += 1;
      }
      double chi2 = 0, pooled_obs = 0, pooled_exp = 0;
      int bins = 0;
      for (std::size_t k = 0; k < nuclei.size(); ++k) {
        const double e = prob[k] * n;
        if (e < 20) {
          pooled_obs += counts[k];
          pooled_exp += e;
          continue;
        }
        chi2 += (counts[k] - e) * (counts[k] - e) / e;
        ++bins;
      }
      if (pooled_exp >= 20) {
        chi2 += (pooled_obs - pooled_exp) * (pooled_obs - pooled_exp) / pooled_exp;
        ++bins;
      } else {
        EXPECT_LE(pooled_obs, 20 + 10 * std::sqrt(20.0)) << "pooled rare nuclei";
      }
      ASSERT_GE(bins, 4);
      EXPECT_LT(chi2, chi2Critical1e4(bins - 1)) << "T = " << T << " region " << r;
    }
  }
}

namespace {

// What a history of the workload leaves: scatterings, and the speeds (c)
// at the crossings of 1.4 km depth.
struct History {
  std::uint64_t scatterings = 0;
  std::vector<double> speeds;
};

template <class E>
History history(Helm& p, E& earth, std::uint64_t i) {
  Rn rn = Rn::counter_stream(7, 0, i);
  velunith::init_halo(p, 0.0, 0.0, Vec(0, 232 * kms, 0), rn, velunith::constant::rEarth * 1.01);
  velunith::inject(p);
  History h;
  if (!p.in_earth) return h;
  velunith::Event<Vec, double> before;
  std::vector<velunith::Event<Vec, double>> crossings;
  const double R = velunith::constant::rEarth - 1.4 * km;
  using P = velunith::Particle<Vec, double>;
  velunith::detail::run_transport(
      p, earth, 1e-9, rn, true, [&](P& q) { before = q.toEvent(false); },
      [&](P& q) { velunith::sphere_cross(Vec(Vec::Zero()), R, before, q, crossings); },
      [&](P&) { ++h.scatterings; });
  for (const auto& e : crossings) h.speeds.push_back(e.p3.norm() / (e.T + p.m));
  return h;
}

}  // namespace

// The Helm workload, particle by particle with the same random stream on
// both paths: the number of scatterings and the speeds at 1.4 km depth agree
// for all but a handful of particles. A divergence needs a decision (leave
// or scatter, nucleus, crossing) within the paths' difference of about 1e-9
// relative, so its expected number in this run is far below 1e-3 and more
// than 3 divergent particles have a probability below 1e-15 (the false-alarm
// rate), while factors g off by 0.5 % make about 200 of them diverge. The
// fraction never scattering and the number of scatterings can then differ
// only through the divergent particles.
TEST(TablePathDistributions, HelmWorkloadHistoriesAtDepth) {
  Prem direct(velunith::constant::rEarth, unit::m, true);
  Prem table;
  auto p = helm(1e-37, direct.getTargets());
  table.useCrossSectionTable(*p);
  const std::uint64_t n = 40000;
  std::uint64_t divergent = 0, never_direct = 0, never_table = 0;
  std::uint64_t sum_direct = 0, sum_table = 0, crossings = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const History a = history(*p, direct, i);
    const History b = history(*p, table, i);
    never_direct += a.scatterings == 0;
    never_table += b.scatterings == 0;
    sum_direct += a.scatterings;
    sum_table += b.scatterings;
    crossings += a.speeds.size();
    bool same = a.scatterings == b.scatterings && a.speeds.size() == b.speeds.size();
    for (std::size_t k = 0; same && k < a.speeds.size(); ++k)
      same = std::abs(a.speeds[k] - b.speeds[k]) <= 1e-9 * a.speeds[k];
    divergent += !same;
  }
  RecordProperty("scattered", std::to_string(n - never_direct));
  RecordProperty("scatterings", std::to_string(sum_direct));
  EXPECT_GT(n - never_direct, 1000u);  // the run sees scatterings
  EXPECT_GT(crossings, n);
  EXPECT_LE(divergent, 3u);
  // Paired differences are bounded by the divergent particles.
  EXPECT_LE(std::max(never_direct, never_table) - std::min(never_direct, never_table), divergent);
  EXPECT_LE(std::max(sum_direct, sum_table) - std::min(sum_direct, sum_table), 10 * divergent);
}
