// Importance splitting: the same flux at depth as the analog run within
// the combined errors, errors that are right (pulls over seeds), results
// bit-identical for any thread count and index split, copies' weights on
// their events, caps counted, bad settings refused before any work.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "expect_error.hpp"
#include "velunith/Ensemble.hpp"
#include "velunith/HomoEarth.hpp"
#include "velunith/SIDM.hpp"
#include "velunith/SIHelmDM.hpp"

namespace {

using Vec = Eigen::Vector3d;
using Source = velunith::EnsembleSource<Vec, double>;
using Record = velunith::EnsembleRecord<Vec, double>;
using Spec = velunith::TallySpec<Vec, double>;
using Splitting = velunith::EnsembleSplitting<double>;
using velunith::EnsembleResult;
namespace unit = velunith::unit;
namespace constant = velunith::constant;

const double cm2 = unit::cm * unit::cm;
const Vec kVEarth(0, 232 * unit::km / unit::sec, 0);
const Source kHalo = Source::halo(kVEarth);

// Kinetic energy (GeV) of mass m (GeV) at speed v (km/s): the cut below
// which particles are no longer followed, standing for a detector's
// threshold.
double T_at(double m, double v_km_s) {
  const double v = v_km_s * unit::km / unit::sec;
  return 0.5 * m * v * v;
}

Spec coarse_spec() {
  Spec s;
  s.speed_edges = {0, 1000};
  s.energy_edges = {0, 1};
  s.cos_edges = {-1, 1};
  return s;
}

Record tallied(const std::vector<double>& depths_km, bool keep_events = false) {
  std::vector<double> depths;
  for (double d : depths_km) depths.push_back(d * unit::km);
  return Record::tallied(depths, coarse_spec(), keep_events);
}

Record with_splitting(Record r, const Splitting& s) {
  r.splitting = s;
  return r;
}

Splitting automatic() {
  Splitting s;
  s.automatic = true;
  return s;
}

// The density at depth k relative to the free halo and its standard error
// from the per-history sums: n/n0 = R_d^2 / (4 N r^2) sum w.
struct Estimate {
  double value, error;
};
Estimate density(const EnsembleResult<double>& res, std::size_t k, double depth_km,
                 std::uint64_t n) {
  const velunith::Tally<double>& t = *res.tally;
  const std::size_t c = t.cell(k, t.rings(), 0);
  const double S = velunith::detail::exact_value(&t.sum_w[3 * c]);
  const double S2 = velunith::detail::exact_value(&t.sum_w2[3 * c]);
  const double r = constant::rEarth - depth_km * unit::km;
  const double norm = kHalo.radius * kHalo.radius / (4.0 * static_cast<double>(n) * r * r);
  const double N = static_cast<double>(n);
  const double var = std::max(0.0, S2 - S * S / N) * N / (N - 1);
  return {S * norm, std::sqrt(var) * norm};
}

std::unique_ptr<velunith::SIHelmDM<Vec, double>> helm(double sigma, double m, double Trmax) {
  auto p = std::make_unique<velunith::SIHelmDM<Vec, double>>(sigma, m);
  // The nuclei of HomoEarth.
  const char* names[] = {"O", "Si", "Al", "Fe", "Ca", "K", "Na", "Mg"};
  const int Z[] = {8, 14, 13, 26, 20, 19, 11, 12};
  const int A[] = {16, 28, 27, 56, 40, 39, 23, 24};
  for (int i = 0; i < 8; ++i)
    p->initCrossSectionCDF(1e-12, Trmax,
                           velunith::Target(names[i], Z[i], A[i], A[i] * constant::mu), 200);
  return p;
}

// A case of the unbiasedness table: model, mass (GeV), cross-section (cm^2),
// depths (km), cut speed (km/s), particles of the analog and the split run.
struct Case {
  bool helm;
  double m, sigma;
  std::vector<double> depths_km;
  double v_cut;
  std::uint64_t n_analog, n_split;
};

// Splitting and the analog run agree within the combined errors, at
// densities from about 1e-1 down to 1e-3 of the free halo, where the analog
// estimate has converged (tens to hundreds of particles arrive). |z| < 4
// for each of the 12 comparisons: a false alarm rate of 12 x 6.3e-5 <
// 1e-3 for the table (fixed seeds: the outcome is the same at every run).
TEST(Splitting, AgreesWithTheAnalogRunWithinTheCombinedErrors) {
  const std::vector<Case> cases = {
      {false, 0.5, 1e-30, {1.4}, 150, 40000, 8000},
      {false, 0.5, 1.5e-30, {1.4}, 150, 100000, 8000},
      {false, 0.5, 1e-30, {0.5, 1.0, 1.4}, 150, 40000, 8000},
      {false, 10, 2e-32, {1.4}, 45, 40000, 8000},
      {false, 10, 2.5e-32, {0.5, 1.0, 1.4}, 45, 100000, 8000},
      {true, 0.5, 1e-30, {1.4}, 150, 40000, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.helm ? "helm" : "contact") + " m = " + std::to_string(c.m) +
                 " sigma = " + std::to_string(c.sigma * 1e30) + "e-30");
    velunith::SIDM<Vec, double> contact(c.sigma * cm2, c.m);
    auto h = c.helm ? helm(c.sigma * cm2, c.m, 1e-5) : nullptr;
    velunith::HomoEarth<Vec, double> earth;
    if (!c.helm) earth.setCache(contact);
    const double Tcut = T_at(c.m, c.v_cut);
    const Record rec = tallied(c.depths_km);
    auto run = [&](const Record& r, std::uint64_t n) {
      return c.helm ? velunith::simulate_ensemble(*h, earth, kHalo, r, 0, n, 11, Tcut, 0)
                    : velunith::simulate_ensemble(contact, earth, kHalo, r, 0, n, 11, Tcut, 0);
    };
    const auto analog = run(rec, c.n_analog);
    const auto split = run(with_splitting(rec, automatic()), c.n_split);
    EXPECT_FALSE(split.split_surfaces_km.empty());
    EXPECT_GT(split.split_copies, 0u);
    for (std::size_t k = 0; k < c.depths_km.size(); ++k) {
      const Estimate a = density(analog, k, c.depths_km[k], c.n_analog);
      const Estimate s = density(split, k, c.depths_km[k], c.n_split);
      const double z = (a.value - s.value) / std::hypot(a.error, s.error);
      EXPECT_LT(std::fabs(z), 4) << "depth " << c.depths_km[k] << " km: analog " << a.value
                                 << " +- " << a.error << ", split " << s.value << " +- " << s.error;
    }
    // The deepest depth is in the range of the table, and the analog run
    // resolves it.
    const Estimate deep = density(analog, c.depths_km.size() - 1, c.depths_km.back(), c.n_analog);
    EXPECT_GT(deep.value, 5e-4);
    EXPECT_LT(deep.value, 0.2);
    EXPECT_LT(deep.error, 0.3 * deep.value);
  }
}

// The spread of the estimates over 40 seeds matches their errors: the pull
// (estimate - mean over the seeds) / error has a standard deviation within
// [0.8, 1.25], with splitting (where a family's correlated copies must be
// one history of the sums) and for the analog run. For 40 pulls the
// standard deviation's own spread is about 0.11, so the band is 2 sigma
// wide on each side: a false alarm rate of about 5 % per run type, met
// once and for all by the fixed seeds.
TEST(Splitting, ErrorsMatchTheSpreadOverSeeds) {
  velunith::SIDM<Vec, double> p(1e-30 * cm2, 0.5);
  velunith::HomoEarth<Vec, double> earth;
  earth.setCache(p);
  const double Tcut = T_at(0.5, 150);
  const Record rec = tallied({1.4});
  for (const bool split : {true, false}) {
    SCOPED_TRACE(split ? "splitting" : "analog");
    const Record r = split ? with_splitting(rec, automatic()) : rec;
    const std::uint64_t n = split ? 1000 : 4000;
    std::vector<Estimate> est;
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
      est.push_back(
          density(velunith::simulate_ensemble(p, earth, kHalo, r, 0, n, seed, Tcut, 0), 0, 1.4, n));
    }
    double mean = 0;
    for (const Estimate& e : est) mean += e.value / est.size();
    double pull2 = 0;
    for (const Estimate& e : est) pull2 += std::pow((e.value - mean) / e.error, 2);
    const double spread = std::sqrt(pull2 / (est.size() - 1));
    EXPECT_GT(spread, 0.8);
    EXPECT_LT(spread, 1.25);
  }
}

void expect_same_tally(const velunith::Tally<double>& a, const velunith::Tally<double>& b) {
  EXPECT_EQ(a.sum_w, b.sum_w);
  EXPECT_EQ(a.sum_w2, b.sum_w2);
  EXPECT_EQ(a.count, b.count);
  EXPECT_EQ(a.scatterings, b.scatterings);
  for (std::size_t k = 0; k < velunith::kTallyStatuses; ++k) EXPECT_EQ(a.status[k], b.status[k]);
}

// With splitting the tally, the events with their weights and the family
// sizes are the same bits on 1 thread and on many, and for the run cut
// into two index ranges (whose tallies add up exactly).
TEST(Splitting, BitIdenticalForAnyThreadCountAndSplit) {
  velunith::SIDM<Vec, double> p(1.5e-30 * cm2, 0.5);
  velunith::HomoEarth<Vec, double> earth;
  earth.setCache(p);
  const double Tcut = T_at(0.5, 150);
  const Record rec = with_splitting(tallied({0.7, 1.4}, true), automatic());
  const std::uint64_t n = 600;
  const auto one = velunith::simulate_ensemble(p, earth, kHalo, rec, 0, n, 5, Tcut, 1);
  const auto many = velunith::simulate_ensemble(p, earth, kHalo, rec, 0, n, 5, Tcut, 7);
  ASSERT_GT(one.split_copies, 0u);
  ASSERT_EQ(one.weight.size(), one.t.size());
  EXPECT_EQ(one.weight, many.weight);
  EXPECT_EQ(one.t, many.t);
  EXPECT_EQ(one.particle, many.particle);
  EXPECT_EQ(one.family_size, many.family_size);
  EXPECT_EQ(one.n_scatter, many.n_scatter);
  EXPECT_EQ(one.split_copies, many.split_copies);
  expect_same_tally(*one.tally, *many.tally);

  const auto a = velunith::simulate_ensemble(p, earth, kHalo, rec, 0, 250, 5, Tcut, 3);
  const auto b = velunith::simulate_ensemble(p, earth, kHalo, rec, 250, n - 250, 5, Tcut, 2);
  velunith::Tally<double> sum = *a.tally;
  sum.merge(*b.tally);
  expect_same_tally(*one.tally, sum);
  std::vector<double> w = a.weight;
  w.insert(w.end(), b.weight.begin(), b.weight.end());
  EXPECT_EQ(one.weight, w);
  EXPECT_EQ(one.split_copies, a.split_copies + b.split_copies);
}

// Events carry their copy's weight, within the weight window. Without splitting there are no
// weights, and the run is the analog one bit for bit (splitting "off" costs
// nothing). Splitting with no surfaces is the analog run with weights 1.
TEST(Splitting, EventsCarryTheirWeightsAndNoSplittingIsTheAnalogRun) {
  velunith::SIDM<Vec, double> p(1e-30 * cm2, 0.5);
  velunith::HomoEarth<Vec, double> earth;
  earth.setCache(p);
  const double Tcut = T_at(0.5, 150);
  const Record rec = tallied({1.4}, true);
  Splitting given;
  given.surfaces = {0.3 * unit::km, 0.6 * unit::km, 0.9 * unit::km, 1.2 * unit::km};
  given.factor = 2;
  const auto split =
      velunith::simulate_ensemble(p, earth, kHalo, with_splitting(rec, given), 0, 2000, 3, Tcut, 0);
  ASSERT_FALSE(split.weight.empty());
  EXPECT_EQ(split.split_surfaces_km.size(), 4u);
  EXPECT_DOUBLE_EQ(split.split_factor, 2.0);
  // The weight window: from 0.6 of the deepest region's target 1/16 to
  // 1.5 of the surface's 1.
  for (double w : split.weight) {
    EXPECT_GE(w, 1.0 / 16 * velunith::detail::kRouletteBelow);
    EXPECT_LT(w, velunith::detail::kSplitAbove);
  }
  EXPECT_LT(*std::min_element(split.weight.begin(), split.weight.end()), 0.1);
  EXPECT_GT(*std::max_element(split.family_size.begin(), split.family_size.end()), 1u);

  const auto analog = velunith::simulate_ensemble(p, earth, kHalo, rec, 0, 2000, 3, Tcut, 0);
  EXPECT_TRUE(analog.weight.empty());
  EXPECT_TRUE(analog.family_size.empty());
  EXPECT_EQ(analog.split_factor, 0.0);
  Splitting none;
  const auto flat =
      velunith::simulate_ensemble(p, earth, kHalo, with_splitting(rec, none), 0, 2000, 3, Tcut, 0);
  EXPECT_EQ(flat.t, analog.t);
  EXPECT_EQ(flat.r, analog.r);
  expect_same_tally(*flat.tally, *analog.tally);
  EXPECT_EQ(flat.weight, std::vector<double>(analog.t.size(), 1.0));
  EXPECT_EQ(flat.family_size, std::vector<std::uint64_t>(2000, 1));
}

// A family that reaches a cap is counted, and stays unbiased: the splitting
// it would have done is left out.
TEST(Splitting, CappedFamiliesAreCountedAndStayUnbiased) {
  velunith::SIDM<Vec, double> p(1e-30 * cm2, 0.5);
  velunith::HomoEarth<Vec, double> earth;
  earth.setCache(p);
  const double Tcut = T_at(0.5, 150);
  const Record rec = tallied({1.4});
  Splitting capped = automatic();
  capped.max_family = 3;
  const auto res = velunith::simulate_ensemble(p, earth, kHalo, with_splitting(rec, capped), 0,
                                               8000, 21, Tcut, 0);
  EXPECT_GT(res.families_capped, 0u);
  EXPECT_LE(*std::max_element(res.family_size.begin(), res.family_size.end()), 3u);
  const auto analog = velunith::simulate_ensemble(p, earth, kHalo, rec, 0, 40000, 21, Tcut, 0);
  const Estimate a = density(analog, 0, 1.4, 40000), s = density(res, 0, 1.4, 8000);
  EXPECT_LT(std::fabs(a.value - s.value) / std::hypot(a.error, s.error), 4);  // as above
}

TEST(Splitting, BadSettingsAreRefusedBeforeAnyWork) {
  velunith::SIDM<Vec, double> p(1e-30 * cm2, 0.5);
  velunith::HomoEarth<Vec, double> earth;
  earth.setCache(p);
  const Record rec = tallied({1.4});
  auto refuse = [&](Splitting s, const std::string& msg) {
    test_support::expect_invalid_argument(
        [&] { velunith::simulate_ensemble(p, earth, kHalo, with_splitting(rec, s), 0, 10, 1); },
        "simulate_ensemble: splitting " + msg);
  };
  const std::string inside = "surfaces must lie inside the Earth (depths in (0, 6371) km)";
  Splitting s;
  s.surfaces = {-1 * unit::km};
  refuse(s, inside);
  s.surfaces = {7000 * unit::km};
  refuse(s, inside);
  s.surfaces = {double(NAN)};
  refuse(s, inside);
  s.surfaces = {1 * unit::km, 0.5 * unit::km};
  refuse(s, "surfaces must be strictly increasing");
  s.surfaces = {1 * unit::km, 1 * unit::km};
  refuse(s, "surfaces must be strictly increasing");
  s = Splitting();
  s.factor = 1.5;
  refuse(s, "factor must lie in [2, 100], got 1.500000");
  s.factor = 1000;
  refuse(s, "factor must lie in [2, 100], got 1000.000000");
  s.factor = 10;
  for (int k = 1; k <= 8; ++k) s.surfaces.push_back(0.1 * k * unit::km);
  refuse(s, "factor^surfaces (the deepest importance) must be at most 2^24");
  s = Splitting();
  s.max_copies = 1;
  refuse(s, "max_copies must be >= 2");
  s = Splitting();
  s.max_family = 0;
  refuse(s, "max_family must lie in [1, 2^32]");
  // Only the depths mode splits.
  Record sphere = Record::sphere(Vec::Zero(), constant::rEarth - unit::km);
  sphere.splitting = Splitting();
  test_support::expect_invalid_argument(
      [&] { velunith::simulate_ensemble(p, earth, kHalo, sphere, 0, 10, 1); },
      "simulate_ensemble: splitting needs the depths mode and at least one depth");
}

}  // namespace
