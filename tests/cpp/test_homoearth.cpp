// Homogeneous Earth: composition, mean free paths, choice of nucleus and
// free flights with the exit rule.
#include <gtest/gtest.h>

#include <gsl/gsl_cdf.h>

#include <array>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "velunith/Base.hpp"
#include "velunith/Const.hpp"
#include "velunith/HomoEarth.hpp"
#include "velunith/SIDM.hpp"

namespace {

using Vec = Eigen::Vector3d;
using SIDM = velunith::SIDM<Vec, double>;
using Earth = velunith::HomoEarth<Vec, double>;
using RN = velunith::RandomNumber<double>;
using velunith::Target;
namespace unit = velunith::unit;
const double R = velunith::constant::rEarth;
const double mu = velunith::constant::mu;

// A particle at position r moving with speed 1e-3 along dir.
SIDM makeParticle(double sigma0, double m, const Vec& r, const Vec& dir) {
  // Scaling the normalised direction fixes the speed at 1e-3 whatever the length of `dir`, so
  // callers may pass plain vectors such as (0.8, 0.6, 0), but never a zero one.
  SIDM p(sigma0, m, 0.0, r, 1e-3 * dir.normalized());
  // Set by hand because no injection step runs here; the flight tests check that this flag stays
  // set or is cleared.
  p.in_earth = true;
  return p;
}

// Chi-square survival probability of observed counts against probabilities.
double chi2Pvalue(const std::vector<long>& count, const std::vector<double>& prob, long n) {
  double chi2 = 0;
  for (size_t i = 0; i < count.size(); ++i) {
    // Every expected count must be above zero, since it divides the squared deviation; `prob`
    // needs at least as many entries as `count`.
    const double e = prob[i] * n;
    chi2 += (count[i] - e) * (count[i] - e) / e;
  }
  // One degree of freedom is lost because the counts must add up to n: 8 nuclei give 7, 20 bins
  // give 19.
  return gsl_cdf_chisq_Q(chi2, static_cast<double>(count.size() - 1));
}

// n_i sigma_i / sum_j n_j sigma_j from the composition table.
std::vector<double> partnerProbabilities(const SIDM& p, const Earth& e) {
  std::vector<double> w(8);
  double sum = 0;
  for (int i = 0; i < 8; ++i) {
    // Uses the public table and cross sections directly, not `cached_prob_array`, so the result
    // can serve as a reference for both the cached and the uncached path.
    w[i] = Earth::target_density_array[i] * p.sigmaEff(e.targets[i]);
    sum += w[i];
  }
  for (double& x : w) x /= sum;
  return w;
}

// A constant-cross-section particle whose cross sections fail.
class FailingDM : public SIDM {
 public:
  using SIDM::SIDM;
  double totalCrossSection(const Target&) const override {
    throw std::runtime_error("no cross section");
  }
};

}  // namespace

TEST(HomoEarthModel, CompositionAndConstants) {
  EXPECT_NEAR(Earth::density, 2.7 * unit::gram / (unit::cm * unit::cm * unit::cm),
              1e-15 * Earth::density);
  EXPECT_NEAR(Earth::radius2, R * R, 1e-15 * Earth::radius2);

  struct Row {
    std::string name;
    int Z, A, Aprime;
    double share;
  };
  // The shares add up to 98.5, not 100, hence the division by 98.5 below. Iron is the one row
  // where A and Aprime differ: 56 sets its nuclear mass, 57 its number density.
  const std::vector<Row> rows = {{"O", 8, 16, 16, 46.6},  {"Si", 14, 28, 28, 27.7},
                                 {"Al", 13, 27, 27, 8.1}, {"Fe", 26, 56, 57, 5.0},
                                 {"Ca", 20, 40, 40, 3.6}, {"K", 19, 39, 39, 2.8},
                                 {"Na", 11, 23, 23, 2.6}, {"Mg", 12, 24, 24, 2.1}};
  Earth e;
  ASSERT_EQ(e.targets.size(), 8u);
  double shares = 0, mass_density = 0;
  for (size_t i = 0; i < 8; ++i) {
    const Row& row = rows[i];
    EXPECT_EQ(e.targets[i].name, row.name);
    EXPECT_EQ(e.targets[i].Z, row.Z);
    EXPECT_EQ(e.targets[i].A, row.A);
    EXPECT_NEAR(e.targets[i].m, row.A * 0.93149410242, 1e-13);
    // For iron this is 5.0 / 98.5 = 0.0508 of the mass density, divided by 57 mu.
    const double n = Earth::density * (row.share / 98.5) / (row.Aprime * mu);
    EXPECT_NEAR(Earth::target_density_array[i], n, 1e-14 * n) << row.name;
    shares += row.share;
    // Aprime has to match the number used in the density table. With A = 56 for iron the sum would
    // fall short by about 9e-4 of the density, far outside the 1e-14 tolerance.
    mass_density += Earth::target_density_array[i] * row.Aprime * mu;
  }
  EXPECT_NEAR(shares, 98.5, 1e-12);
  // The number densities add back up to 2.7 g/cm^3.
  EXPECT_NEAR(mass_density, Earth::density, 1e-14 * Earth::density);

  EXPECT_EQ(e.rfinal, unit::cm);
  EXPECT_FALSE(e.use_cache);
  EXPECT_EQ(e.cached_lambda, 0.0);
  for (double x : e.cached_prob_array) EXPECT_EQ(x, 0.0);
  EXPECT_EQ(Earth(3.5).rfinal, 3.5);
  // Comparing addresses shows that the getter returns the member itself, so later changes to
  // `targets` are seen through it.
  EXPECT_EQ(&e.getTargets(), &e.targets);
}

TEST(HomoEarthModel, MeanFreePathsAndCache) {
  SIDM p = makeParticle(1e-30 * unit::cm * unit::cm, 50.0, Vec(0, 0, 1e3), Vec(1, 0, 0));
  Earth e;
  double inv = 0;
  // Scattering rates add, so the inverse mean free paths do: two nuclei with a path of 2 each
  // would give a total path of 1.
  for (size_t i = 0; i < 8; ++i) inv += 1 / e.calcLambda(p, i);
  EXPECT_NEAR(e.calcLambda(p), 1 / inv, 1e-14 * e.calcLambda(p));

  e.setCache(p);
  EXPECT_TRUE(e.use_cache);
  EXPECT_EQ(e.cached_lambda, e.calcLambda(p));
  const std::vector<double> expected = partnerProbabilities(p, e);
  double sum = 0;
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_NEAR(e.cached_prob_array[i], expected[i], 1e-14);
    sum += e.cached_prob_array[i];
  }
  EXPECT_NEAR(sum, 1.0, 1e-14);
}

TEST(HomoEarthModel, BadIndexOrShortTargetListThrowsBeforeAnyChange) {
  SIDM p = makeParticle(1e-3, 1.0, Vec(1e20, 0, 0), Vec(0, 1, 0));
  Earth full;
  EXPECT_THROW(full.calcLambda(p, 8), std::out_of_range);
  // A negative index wraps to the largest `size_t`, so the upper bound check has to catch it.
  EXPECT_THROW(full.calcLambda(p, size_t(-1)), std::out_of_range);
  EXPECT_NO_THROW(full.calcLambda(p, 7));

  Earth e;
  // The cache is filled while all 8 nuclei are present and the list is cut afterwards. The cached
  // branch then holds usable numbers and must still refuse the short list.
  e.setCache(p);
  const Earth cached = e;
  e.targets.resize(5);
  const std::vector<std::pair<std::string, std::function<void(RN&)>>> ops = {
      {"calcLambda(p)", [&](RN&) { e.calcLambda(p); }},
      {"calcLambda(p, 0)", [&](RN&) { e.calcLambda(p, 0); }},
      {"setCache", [&](RN&) { e.setCache(p); }},
      {"propagate", [&](RN& rn) { e.propagate(p, rn); }},
      {"sampleTarget", [&](RN& rn) { e.sampleTarget(p, rn); }},
  };
  for (bool use_cache : {true, false}) {
    e.use_cache = use_cache;
    for (const auto& op : ops) {
      RN rn(5);
      const RN before = rn;
      const SIDM p_before = p;
      try {
        op.second(rn);
        ADD_FAILURE() << op.first << " did not throw";
      } catch (const std::out_of_range& err) {
        // A plain `vector::at` would also throw `out_of_range`; the text shows that the error came
        // from the check on the list length.
        EXPECT_NE(std::string(err.what()).find("8 nuclei"), std::string::npos) << err.what();
      }
      // Equal generator states mean that no random number was used up before the throw.
      EXPECT_TRUE(rn.prng == before.prng) << op.first;
      EXPECT_EQ(p.r, p_before.r);
      EXPECT_EQ(p.t, p_before.t);
      EXPECT_EQ(e.cached_lambda, cached.cached_lambda);
      EXPECT_EQ(e.cached_prob_array, cached.cached_prob_array);
    }
  }
}

TEST(HomoEarthSampleTarget, FrequenciesFollowPartnerProbabilities) {
  // A heavy particle, so that the cross sections reweight the composition.
  SIDM p = makeParticle(1e-3, 100.0, Vec(1e20, 0, 0), Vec(0, 1, 0));
  for (bool cache : {false, true}) {
    Earth e;
    if (cache) e.setCache(p);
    RN rn(cache ? 11 : 12);
    const long n = 60000;
    std::vector<long> count(8, 0);
    for (long k = 0; k < n; ++k) {
      const Target t = e.sampleTarget(p, rn);
      size_t i = 0;
      while (i < 8 && e.targets[i].name != t.name) ++i;
      // The search ends at 8 for a target with no matching name. Stopping here also keeps the
      // increment below from writing past the 8 counters.
      ASSERT_LT(i, 8u) << "empty target drawn";
      ++count[i];
    }
    // Fixed seeds; a correct sampler fails this bound with probability 1e-4.
    EXPECT_GT(chi2Pvalue(count, partnerProbabilities(p, e), n), 1e-4)
        << (cache ? "with" : "without") << " cache";
  }
}

TEST(HomoEarthSampleTarget, OneDrawDecidesThePartner) {
  SIDM p = makeParticle(1e-3, 1.0, Vec(1e20, 0, 0), Vec(0, 1, 0));
  Earth e;
  e.use_cache = true;
  // Only Al (index 2) and Fe (index 3) can be drawn, and the running sum reaches 0.5 after Al: xi
  // = 0.3 gives Al, 0.7 gives Fe. `cached_lambda` stays 0, which `sampleTarget` does not mind.
  e.cached_prob_array = {0, 0, 0.5, 0.5, 0, 0, 0, 0};
  RN rn(99);
  for (int k = 0; k < 200; ++k) {
    // The copy draws the same number ahead of the call, so the expected nucleus is known and the
    // states must agree afterwards.
    RN copy = rn;
    const double xi = copy.uniform_xi();
    const Target t = e.sampleTarget(p, rn);
    EXPECT_EQ(t.name, xi < 0.5 ? "Al" : "Fe");
    EXPECT_TRUE(copy.prng == rn.prng);
  }
}

TEST(HomoEarthSampleTarget, CacheSwitchedOnWithoutSetCacheGivesEmptyTarget) {
  SIDM p = makeParticle(1e-3, 1.0, Vec(1e20, 0, 0), Vec(0, 1, 0));
  Earth e;
  // The flag alone leaves all cached probabilities at 0, so the draw selects no nucleus, yet it is
  // still used up.
  e.use_cache = true;
  RN rn(3);
  RN copy = rn;
  const Target t = e.sampleTarget(p, rn);
  EXPECT_EQ(t.name, "");
  EXPECT_EQ(t.Z, 0);
  EXPECT_EQ(t.A, 0);
  EXPECT_EQ(t.m, 0.0);
  copy.uniform_xi();
  EXPECT_TRUE(copy.prng == rn.prng);
  // A flight with that cache would have length 0 and never end a track.
  p.in_earth = true;
  EXPECT_THROW(e.propagate(p, rn), std::runtime_error);
  EXPECT_EQ(p.r, Vec(1e20, 0, 0));
  EXPECT_TRUE(copy.prng == rn.prng);  // refused before the draw
}

TEST(HomoEarthPropagate, FreePathsFollowTheExponentialLaw) {
  const Vec start(1e3, -2e3, 5e2);  // near the centre, 1/GeV
  const Vec dir = Vec(0.2, -0.7, 0.4).normalized();
  SIDM p = makeParticle(1e-30 * unit::cm * unit::cm, 10.0, start, dir);
  for (bool cache : {false, true}) {
    Earth e;
    if (cache) e.setCache(p);
    const double lambda = e.calcLambda(p);
    // A flight longer than 50 mean free paths has probability exp(-50), about 2e-22, so from near
    // the centre the exit rule cannot cut the distribution short.
    ASSERT_LT(50 * lambda, R);  // no flight leaves the Earth
    RN rn(cache ? 21 : 22);
    const int n = 40000, bins = 20;
    std::vector<long> count(bins, 0);
    for (int k = 0; k < n; ++k) {
      // Each flight restarts from the same point at time 0, so position and time below measure a
      // single flight.
      p.setR(start);
      p.t = 0;
      const Vec v = p.v, p3 = p.p3, ep = p.ep;
      const double T = p.T;
      RN copy = rn;
      e.propagate(p, rn);
      copy.uniform_xi();
      ASSERT_TRUE(copy.prng == rn.prng);  // one draw per flight
      ASSERT_TRUE(p.in_earth);
      // Only r, er and t change; the flight is straight along ep.
      ASSERT_EQ(p.v, v);
      ASSERT_EQ(p.p3, p3);
      ASSERT_EQ(p.ep, ep);
      ASSERT_EQ(p.T, T);
      const Vec step = p.r - start;
      const double x = step.norm();
      // The projection equals the length only if the step points forward along ep; a backward step
      // would give -x.
      EXPECT_NEAR(step.dot(ep), x, 1e-12 * x);
      EXPECT_NEAR(p.er.norm(), 1.0, 1e-15);
      EXPECT_NEAR(p.t, x / v.norm(), 1e-12 * p.t);
      // The exponential law maps x to a uniform 1 - exp(-x / lambda).
      const int b = static_cast<int>((1 - std::exp(-x / lambda)) * bins);
      // x = lambda gives 0.632 * 20 = 12.6, bin 12. For a very long flight the exponential can
      // round away and give b = 20, which the `min` puts in the last bin.
      ++count[std::min(b, bins - 1)];
    }
    // Fixed seeds; a correct sampler fails this bound with probability 1e-4.
    EXPECT_GT(chi2Pvalue(count, std::vector<double>(bins, 1.0 / bins), n), 1e-4)
        << (cache ? "with" : "without") << " cache";
  }
}

TEST(HomoEarthPropagate, ExitPutsTheParticleRfinalBeyondTheSurface) {
  struct Case {
    std::string name;
    Vec r, dir;
    double sigma0;
    double path;  // expected length of the flight, or < 0 if not known
  };
  const double a = 0.3;  // angle of the inward direction to the centre
  const double rf = 10 * unit::km;
  // The tiny or zero cross sections make a scatter inside the Earth practically impossible, so
  // each flight ends by the exit rule. Starting on the surface, the outward track covers only
  // rfinal; the inward one first crosses the chord 2 R cos(0.3), about 1.91 R.
  const std::vector<Case> cases = {
      {"from inside", Vec(0.3, 0.2, -0.1) * R, Vec(-1, 2, 0.5), 1e-60, -1},
      {"zero cross section", Vec(-0.5, 0.1, 0.2) * R, Vec(0.3, -1, 1), 0.0, -1},
      {"surface outward", Vec(R, 0, 0), Vec(0.8, 0.6, 0), 1e-60, rf},
      {"surface inward", Vec(R, 0, 0), Vec(-std::cos(a), std::sin(a), 0), 1e-60,
       2 * R * std::cos(a) + rf},
  };
  for (const auto& c : cases) {
    SIDM p = makeParticle(c.sigma0, 1.0, c.r, c.dir);
    // A start time other than 0 shows that the flight time is added to the clock and does not
    // replace it.
    p.t = 5.0;
    const Vec rnow = p.r, ep = p.ep, v = p.v;
    Earth e(rf);
    RN rn(1);
    e.propagate(p, rn);
    EXPECT_FALSE(p.in_earth) << c.name;
    const Vec flown = p.r - rnow;
    const double len = flown.norm();
    EXPECT_NEAR(flown.dot(ep), len, 1e-12 * len) << c.name;  // on the line
    // rfinal back along the line lies on the sphere.
    EXPECT_NEAR((p.r - rf * ep).norm(), R, 1e-12 * R) << c.name;
    EXPECT_NEAR(p.er.norm(), 1.0, 1e-15);
    EXPECT_EQ(p.v, v);
    EXPECT_NEAR(p.t - 5.0, len / v.norm(), 1e-12 * len / v.norm()) << c.name;
    if (c.path >= 0) {
      EXPECT_NEAR(p.t - 5.0, c.path / v.norm(), 1e-9 * c.path / v.norm()) << c.name;
    }
  }
}

TEST(HomoEarthPropagate, FailingCrossSectionLeavesParticleUnchanged) {
  FailingDM p(1e-3, 1.0, 2.0, Vec(1e20, 0, 0), Vec(0, 1e-3, 0));
  p.in_earth = true;
  Earth e;
  RN rn(4);
  const RN before = rn;
  EXPECT_THROW(e.propagate(p, rn), std::runtime_error);
  EXPECT_EQ(p.r, Vec(1e20, 0, 0));
  EXPECT_EQ(p.t, 2.0);
  EXPECT_TRUE(p.in_earth);
  // Unlike the refusals above, this failure comes after the draw: the particle is unchanged, but
  // the generator has moved on, so a retry would see a different number.
  EXPECT_FALSE(rn.prng == before.prng);  // the draw came first
  EXPECT_THROW(e.setCache(p), std::runtime_error);
  // The flag may be set only once all values are computed. Set earlier, a failed call would leave
  // an empty cache switched on, which gives empty targets and makes `propagate` throw.
  EXPECT_FALSE(e.use_cache);
  EXPECT_EQ(e.cached_lambda, 0.0);
}
