// Whole runs of the ensemble through the layered Earth with its two flight
// samplers, PREMEarth (root finding) and PREMEarthDelta (delta tracking):
// independent runs of the same workload give the same distributions of
// scatterings per particle, of the fraction never scattered, of the density
// per ring of Theta at two depths and of the speed at those depths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "velunith/Ensemble.hpp"
#include "velunith/PREMEarth.hpp"
#include "velunith/PREMEarthDelta.hpp"
#include "velunith/SIDM.hpp"
#include "velunith/Tally.hpp"

namespace {

using Vec = Eigen::Vector3d;
using Source = velunith::EnsembleSource<Vec, double>;
using Record = velunith::EnsembleRecord<Vec, double>;
using Spec = velunith::TallySpec<Vec, double>;
using Result = velunith::EnsembleResult<double>;
namespace unit = velunith::unit;

// Sanitizer builds run the same checks on fewer particles (they look for
// races and memory errors, not for small shifts).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t kParticles = 100000;
constexpr bool kFullSize = false;
#else
constexpr std::uint64_t kParticles = 6000000;
constexpr bool kFullSize = true;
#endif

// A mean per particle and the variance of that mean.
struct Mean {
  double value, var;
};

// Mean of a per-particle quantity from its sum and its sum of squares over
// n particles.
Mean mean_of(double s1, double s2, double n) {
  const double m = s1 / n;
  return {m, std::max(0.0, s2 / n - m * m) / n};
}

double z_of(const Mean& a, const Mean& b) {
  const double var = a.var + b.var;
  return var > 0 ? (a.value - b.value) / std::sqrt(var) : 0.0;
}

// Sum of w per particle in cell c, as a Mean over n particles.
Mean cell_mean(const velunith::Tally<double>& t, std::size_t c, double n) {
  return mean_of(velunith::detail::exact_value(&t.sum_w[3 * c]),
                 velunith::detail::exact_value(&t.sum_w2[3 * c]), n);
}

Mean scatterings(const Result& r) {
  double s1 = 0, s2 = 0;
  for (const std::uint64_t k : r.n_scatter) {
    s1 += static_cast<double>(k);
    s2 += static_cast<double>(k) * static_cast<double>(k);
  }
  return mean_of(s1, s2, static_cast<double>(r.n_scatter.size()));
}

Mean never_scattered(const Result& r) {
  double k = 0;
  for (const std::uint64_t s : r.n_scatter) k += s == 0;
  const double n = static_cast<double>(r.n_scatter.size());
  return mean_of(k, k, n);
}

}  // namespace

// 1 GeV with 3e-36 cm^2 (about 1.2 scatterings per particle, 45 % of the
// particles never scattered), halo source, detectors at 1.4 km and 1000 km,
// 6 rings. Every flight, scattering or not, runs through the shells whose
// density polynomials vary, where delta tracking rejects tentative
// collisions. Each quantity is compared by the z-score of the difference of
// the two runs' means, with the variances of the means from the
// per-particle sums (the tally's sums of squares). Every |z| must stay below
// 4.75 (two-sided 2.0e-6 each): with at most 60 comparisons the false-alarm
// rate of the test is below 1.2e-4. With 6e6 particles per run a shift of
// 0.5 % is 5.7 standard errors of the difference for the scatterings per
// particle, 7.9 for the fraction never scattered and 5.0 for the density on
// the whole 1.4 km sphere (checked below to be at least 4.75, so that such a
// shift fails the test with probability above one half); per ring and per
// speed bin the errors are larger (a ring of the 1.4 km sphere sees shifts
// of about 1.2 %).
TEST(DeltaTrackingDistributions, WholeRunsAgreeWithRootFinding) {
  velunith::SIDM<Vec, double> p(3e-36 * unit::cm * unit::cm, 1.0);
  velunith::PREMEarth<Vec, double> prem;
  velunith::PREMEarthDelta<Vec, double> delta;
  prem.setCache(p);
  delta.setCache(p);
  const Vec v_earth(0, 232 * unit::km / unit::sec, 0);
  Source halo = Source::halo(v_earth);
  halo.sampling = Source::fast_sampling;
  Spec spec;
  for (int k = 0; k <= 16; ++k) spec.speed_edges.push_back(50.0 * k);  // km/s
  spec.energy_edges = {1e-12, 1e-9, 1e-6};
  spec.cos_edges = {-1, 0, 1};
  spec.ring_edges.clear();  // 6 rings of equal area
  for (int k = 0; k <= 6; ++k) spec.ring_edges.push_back(std::acos(1 - k / 3.0));
  spec.ring_edges.front() = 0;
  spec.ring_edges.back() = velunith::kTallyPi;
  spec.axis = v_earth;
  const std::vector<double> depths{1.4 * unit::km, 1000 * unit::km};
  const Record record = Record::tallied(depths, spec, false);
  const double Tcut = 1e-12;
  const Result a = velunith::simulate_ensemble(p, prem, halo, record, 0, kParticles, 1, Tcut, 4);
  const Result b = velunith::simulate_ensemble(p, delta, halo, record, 0, kParticles, 2, Tcut, 4);
  const double n = static_cast<double>(kParticles);
  const velunith::Tally<double>& ta = *a.tally;
  const velunith::Tally<double>& tb = *b.tally;
  ASSERT_EQ(ta.rings(), 6u);

  int comparisons = 0;
  auto compare = [&](const Mean& x, const Mean& y, const std::string& what) {
    ++comparisons;
    EXPECT_LT(std::fabs(z_of(x, y)), 4.75)
        << what << ": " << x.value << " +- " << std::sqrt(x.var) << " (PREMEarth) against "
        << y.value << " +- " << std::sqrt(y.var) << " (PREMEarthDelta)";
  };
  // A 0.5 % shift of the quantity is at least 4.75 standard errors of the
  // difference: it exceeds the bound with probability above one half.
  auto sensitive = [&](const Mean& x, const Mean& y, const std::string& what) {
    if (kFullSize) {
      EXPECT_GE(0.005 * x.value / std::sqrt(x.var + y.var), 4.75) << what;
    }
  };

  const Mean sa = scatterings(a), sb = scatterings(b);
  EXPECT_GT(sa.value, 0.5);
  compare(sa, sb, "scatterings per particle");
  sensitive(sa, sb, "scatterings per particle");
  const Mean na = never_scattered(a), nb = never_scattered(b);
  EXPECT_GT(na.value, 0.05);
  compare(na, nb, "fraction never scattered");
  sensitive(na, nb, "fraction never scattered");

  for (std::size_t d = 0; d < depths.size(); ++d) {
    const std::string at = " at depth " + std::to_string(d);
    for (std::size_t g = 0; g <= ta.rings(); ++g) {
      const std::size_t c = ta.cell(d, g, 0);
      const std::string what = "n/n0 of ring " + std::to_string(g) + at;
      const Mean x = cell_mean(ta, c, n), y = cell_mean(tb, c, n);
      ASSERT_GT(ta.count[c], 1000u) << what;
      compare(x, y, what);
      if (d == 0 && g == ta.rings()) sensitive(x, y, what);
    }
    // Speed bins of the whole sphere holding at least 1000 crossings.
    for (std::size_t k = 0; k < spec.speed_edges.size() + 1; ++k) {
      const std::size_t c = ta.cell(d, ta.rings(), ta.speed_column() + k);
      if (ta.count[c] < 1000) continue;
      compare(cell_mean(ta, c, n), cell_mean(tb, c, n), "speed bin " + std::to_string(k) + at);
    }
  }
  EXPECT_LE(comparisons, 60);
  EXPECT_GE(comparisons, 30);
}
