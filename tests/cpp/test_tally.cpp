// Tallies: exact sums independent of the order of addition, agreement with
// the estimators computed from the raw events of the same run, independence
// of threads and splits, and the checks of the binning.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "velunith/Ensemble.hpp"
#include "velunith/PREMEarth.hpp"
#include "velunith/SIDM.hpp"
#include "velunith/Tally.hpp"

namespace {

using Vec = Eigen::Vector3d;
using Source = velunith::EnsembleSource<Vec, double>;
using Record = velunith::EnsembleRecord<Vec, double>;
using Spec = velunith::TallySpec<Vec, double>;
namespace unit = velunith::unit;
namespace constant = velunith::constant;

// Here n counts intervals, so n + 1 edges come back: linspace(0, 800, 40) gives 41 edges, 20
// apart. An n of zero would divide by zero.
std::vector<double> linspace(double a, double b, int n) {
  std::vector<double> out(n + 1);
  for (int k = 0; k <= n; ++k) out[k] = a + (b - a) * k / n;
  return out;
}

TEST(ExactSum, AnyOrderGivesTheSameBitsAndTheTrueSum) {
  // Values over 30 decades, as weights and their squares are.
  std::mt19937_64 gen(7);
  std::vector<double> x(20000);
  // The largest value is about e^69, or 9e29, so 20000 of them stay below 2e34, far under the
  // 2^128 at which the sum would be refused.
  for (double& v : x) v = std::exp(std::uniform_real_distribution<double>(0, 69)(gen));
  // Each sum is three 64-bit limbs, lowest first: limb 0 holds the fraction in units of 2^-64,
  // limbs 1 and 2 the whole part. A sum has to start from all zeros.
  std::uint64_t a[3] = {0, 0, 0}, b[3] = {0, 0, 0}, c[3] = {0, 0, 0}, half[3] = {0, 0, 0};
  long double ref = 0;
  for (double v : x) {
    ASSERT_TRUE(velunith::detail::exact_add(a, v));
    ref += v;
  }
  std::shuffle(x.begin(), x.end(), gen);
  // Odd places go to b and even ones to half, so b equals a only if the merge carries between
  // limbs as exactly as adding single values does.
  for (std::size_t k = 0; k < x.size(); ++k)
    ASSERT_TRUE(velunith::detail::exact_add(k % 2 ? b : half, x[k]));
  ASSERT_TRUE(velunith::detail::exact_merge(b, half));
  std::sort(x.begin(), x.end());
  for (double v : x) ASSERT_TRUE(velunith::detail::exact_add(c, v));
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(a[k], b[k]);
    EXPECT_EQ(a[k], c[k]);
  }
  // The limbs are compared bit for bit above, but the long double reference is itself rounded at
  // every addition, so this check alone needs a tolerance.
  EXPECT_NEAR(velunith::detail::exact_value(a) / static_cast<double>(ref), 1.0, 1e-15);
}

TEST(ExactSum, SmallValuesRoundToUnitsAndOverflowIsFlagged) {
  std::uint64_t s[3] = {0, 0, 0};
  ASSERT_TRUE(velunith::detail::exact_add(s, 1.5));
  ASSERT_TRUE(velunith::detail::exact_add(s, std::ldexp(1.0, -64)));  // one unit
  // 1.5 leaves 1 in limb 1 and half of 2^64, the bit 1 << 63, in limb 0. The second value adds the
  // final 1.
  EXPECT_EQ(s[0], (std::uint64_t(1) << 63) + 1);
  EXPECT_EQ(s[1], 1u);
  // Bad values leave the sum alone.
  for (double bad : {-1.0, double(NAN), double(INFINITY), std::ldexp(1.0, 128)})
    EXPECT_FALSE(velunith::detail::exact_add(s, bad));
  EXPECT_EQ(s[1], 1u);
  std::uint64_t big[3] = {0, 0, 0};
  // In units of 2^-64 this is 2^191, the top bit of the 192. Adding it again would need bit 192,
  // which the three limbs do not have.
  ASSERT_TRUE(velunith::detail::exact_add(big, std::ldexp(1.0, 127)));
  EXPECT_FALSE(velunith::detail::exact_add(big, std::ldexp(1.0, 127)));  // 2^128
}

TEST(ExactSum, OneValueIsItsMultipleOfTwoToTheMinus64RoundedHalfUp) {
  // Reference: y = x 2^64 (exact in double), rounded half up to an integer
  // and cut into 64-bit limbs with exact floating-point steps (floor, fmod
  // by powers of two). Significands at random, exponents from 2^-70 (below
  // half a unit) through the unit 2^-64 to 2^127.
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> significand(1.0, 2.0);
  for (int e = -70; e <= 127; ++e) {
    for (int k = 0; k < 50; ++k) {
      // The first value at each exponent is an exact power of two. At e = -65 that is exactly half
      // a unit, the tie that must round up to 1, which random significands would almost surely
      // miss.
      const double x = std::ldexp(k == 0 ? 1.0 : significand(gen), e);
      const double y = std::ldexp(x, 64);
      double whole = std::floor(y);
      // Adding 1 stays exact: a double with a fractional part of one half or more is below 2^52.
      // Larger y are whole already and skip this step.
      if (y - whole >= 0.5) whole += 1;
      std::uint64_t want[3];
      for (int l = 0; l < 3; ++l) {
        // The remainder modulo 2^64 is the lowest limb, and the next line shifts the number down
        // by 64 bits for the following one. Neither step rounds, so the reference shares no error
        // with the code under test.
        want[l] = static_cast<std::uint64_t>(std::fmod(whole, 0x1p64));
        whole = std::floor(std::ldexp(whole, -64));
      }
      std::uint64_t got[3] = {0, 0, 0};
      ASSERT_TRUE(velunith::detail::exact_add(got, x));
      for (int l = 0; l < 3; ++l) ASSERT_EQ(got[l], want[l]) << "x = " << x << ", limb " << l;
    }
  }
  std::uint64_t none[3] = {0, 0, 0};
  ASSERT_TRUE(velunith::detail::exact_add(none, 5e-324));  // the smallest subnormal: nothing
  EXPECT_EQ(none[0] | none[1] | none[2], 0u);
}

// Halo particles through the layered Earth, scattering a few times.
struct TallyFixture : ::testing::Test {
  velunith::SIDM<Vec, double> p{1e-33 * unit::cm * unit::cm, 1.0};
  velunith::PREMEarth<Vec, double> earth;
  std::vector<double> depths{10 * unit::km, 1000 * unit::km};
  Vec v_earth{0, 232 * unit::km / unit::sec, 0};
  Source halo = Source::halo(v_earth);
  Spec spec;
  void SetUp() override {
    earth.setCache(p);
    // Speeds are in km/s. A speed of 800 or more falls in no bin but in the overflow column after
    // the last one, which the raw comparison below reproduces.
    spec.speed_edges = linspace(0, 800, 40);
    spec.energy_edges = {1e-9, 1e-8, 1e-7, 1e-6, 1e-5};
    spec.cos_edges = linspace(-1, 1, 10);
    // The rings are bands of the angle from the axis and have to reach pi; edges that stop short
    // are refused, as the binning test shows.
    spec.ring_edges = linspace(0, velunith::kTallyPi, 6);
    spec.axis = v_earth;
    spec.scatter_edges = {0, 1, 2, 5, 10};
  }
  Record record(bool keep) const { return Record::tallied(depths, spec, keep); }
};

// The estimators of the tally from the run's own events: per cell, the sum
// of w, the sum over particles of the particle's sum squared, the count.
struct Raw {
  // Weights are kept per particle because the square is taken after summing them. A particle that
  // crosses a cell twice with weights 2 and 3 adds 25 to the sum of squares, not 4 + 9 = 13.
  std::map<std::size_t, std::map<std::uint64_t, double>> per_particle;
  std::map<std::size_t, std::uint64_t> count;
};

TEST_F(TallyFixture, EqualsTheEstimatorsOfTheRawEvents) {
  const std::uint64_t n = 400;
  const auto res = velunith::simulate_ensemble(p, earth, halo, record(true), 0, n, 99, 1e-9, 3);
  ASSERT_TRUE(res.tally.has_value());
  const velunith::Tally<double>& t = *res.tally;
  // With more events than particles, at least one particle has several crossings, so squares of
  // sums and sums of squares can differ.
  ASSERT_GT(res.t.size(), n);

  Raw raw;
  const double km_s = unit::sec / unit::km;
  for (std::size_t e = 0; e < res.t.size(); ++e) {
    const std::uint64_t i = res.particle[e];
    const Vec r(res.r[3 * e], res.r[3 * e + 1], res.r[3 * e + 2]);
    const Vec p3(res.p3[3 * e], res.p3[3 * e + 1], res.p3[3 * e + 2]);
    // Positions and momenta are stored per event, but initial velocities per particle, hence the
    // index i here and not e. They are already in km/s and are not converted below.
    const Vec v0(res.v_initial[3 * i], res.v_initial[3 * i + 1], res.v_initial[3 * i + 2]);
    const double E = res.T[e] + p.m;
    const double vn = std::fabs(p3.dot(r.normalized())) / E * km_s;  // km/s
    // The weight is the initial speed over the radial speed at the crossing, so grazing crossings
    // count more: 300 km/s at the start and 150 km/s radially give w = 2.
    const double w = v0.norm() / vn;
    const double theta = std::acos(r.normalized().dot(v_earth.normalized()));
    // An angle equal to the last edge makes upper_bound return the end, and the index would be one
    // past the last ring. The minimum puts it back into that ring.
    const std::size_t ring = std::min<std::size_t>(
        std::upper_bound(spec.ring_edges.begin(), spec.ring_edges.end(), theta) -
            spec.ring_edges.begin() - 1,
        t.rings() - 1);
    const double speed = p3.norm() / E * km_s;
    // Column 0 of the speed part is for speeds below the first edge, 1 to 40 are the bins, and 41,
    // the number of edges, is the overflow.
    const std::size_t vbin =
        speed >= spec.speed_edges.back()
            ? spec.speed_edges.size()
            : std::upper_bound(spec.speed_edges.begin(), spec.speed_edges.end(), speed) -
                  spec.speed_edges.begin();
    // Each event fills four cells: its own ring and the extra index t.rings() for all rings
    // together, each once in column 0 for all speeds and once in its speed column.
    for (std::size_t g : {ring, t.rings()}) {
      for (std::size_t c : {std::size_t(0), t.speed_column() + vbin}) {
        const std::size_t cell = t.cell(res.depth[e], g, c);
        raw.per_particle[cell][i] += w;
        ++raw.count[cell];
      }
    }
  }
  for (const auto& kv : raw.per_particle) {
    double s1 = 0, s2 = 0;
    for (const auto& pi : kv.second) {
      s1 += pi.second;
      s2 += pi.second * pi.second;
    }
    const std::size_t c = kv.first;
    // A cell's sum takes three limbs, hence the offset 3 * c. The weights are recomputed here from
    // stored events, so they agree only to rounding, while the counts must match exactly.
    EXPECT_NEAR(velunith::detail::exact_value(&t.sum_w[3 * c]) / s1, 1, 1e-9) << c;
    EXPECT_NEAR(velunith::detail::exact_value(&t.sum_w2[3 * c]) / s2, 1, 1e-9) << c;
    EXPECT_EQ(t.count[c], raw.count[c]) << c;
  }
  // Per-run counts.
  std::uint64_t by_status[5] = {0, 0, 0, 0, 0}, scatterings = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ++by_status[res.status[i]];
    scatterings += res.n_scatter[i];
  }
  for (int k = 0; k < 5; ++k) EXPECT_EQ(t.status[k], by_status[k]);
  EXPECT_EQ(t.scatterings, scatterings);
  EXPECT_GT(scatterings, 0u);
  std::uint64_t hist_total = 0;
  for (auto h : t.scatter_hist) hist_total += h;
  EXPECT_EQ(hist_total, n);
}

TEST_F(TallyFixture, SameBitsForAnyThreadsAndSplitAndNoEventsKept) {
  const std::uint64_t n = 600, seed = 5;
  const auto whole =
      velunith::simulate_ensemble(p, earth, halo, record(false), 0, n, seed, 1e-9, 1);
  EXPECT_TRUE(whole.t.empty());  // tallies only
  for (unsigned threads : {4u, 0u}) {
    const auto other =
        velunith::simulate_ensemble(p, earth, halo, record(false), 0, n, seed, 1e-9, threads);
    EXPECT_EQ(whole.tally->sum_w, other.tally->sum_w);
    EXPECT_EQ(whole.tally->sum_w2, other.tally->sum_w2);
    EXPECT_EQ(whole.tally->count, other.tally->count);
  }
  // Particles 0 to 136 and 137 to 599 are run apart with the same seed. The bits can match only if
  // a particle's draws depend on its index and not on where its run began. The second part also
  // keeps its events, which must not alter the tally.
  velunith::Tally<double> parts =
      *velunith::simulate_ensemble(p, earth, halo, record(false), 0, 137, seed, 1e-9, 2).tally;
  parts.merge(
      *velunith::simulate_ensemble(p, earth, halo, record(true), 137, n - 137, seed, 1e-9, 3)
           .tally);
  EXPECT_EQ(whole.tally->sum_w, parts.sum_w);
  EXPECT_EQ(whole.tally->sum_w2, parts.sum_w2);
  EXPECT_EQ(whole.tally->count, parts.count);
  EXPECT_EQ(whole.tally->scatter_hist, parts.scatter_hist);
}

TEST_F(TallyFixture, BadBinningIsRefusedBeforeWork) {
  struct Case {
    const char* what;
    void (*change)(Spec&);
  };
  // Lambdas without captures convert to the plain function pointer in Case. Each one spoils a
  // single property of a fresh copy of the valid spec, so a refusal can have no other cause.
  const Case cases[] = {
      {"empty speed edges", [](Spec& s) { s.speed_edges.clear(); }},
      {"one energy edge", [](Spec& s) { s.energy_edges = {1.0}; }},
      {"non-increasing", [](Spec& s) { s.speed_edges = {0, 10, 10, 20}; }},
      {"negative speed", [](Spec& s) { s.speed_edges = {-1, 10}; }},
      {"negative energy", [](Spec& s) { s.energy_edges = {-1e-9, 1}; }},
      {"cosine beyond 1", [](Spec& s) { s.cos_edges = {-1, 1.5}; }},
      {"NaN edge", [](Spec& s) { s.cos_edges = {-1, NAN, 1}; }},
      {"rings not to pi", [](Spec& s) { s.ring_edges = {0, 1}; }},
      {"zero axis", [](Spec& s) { s.axis = Vec::Zero(); }},
      {"scatter edges from 1", [](Spec& s) { s.scatter_edges = {1, 2}; }},
      {"too many cells", [](Spec& s) { s.speed_edges = linspace(0, 800, 200000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spec bad = spec;
    c.change(bad);
    EXPECT_THROW(
        velunith::simulate_ensemble(p, earth, halo, Record::tallied(depths, bad), 0, 10, 1, 0.0, 1),
        std::invalid_argument);
  }
  // The binning itself is valid here. What is refused is a tally attached to a record made for one
  // sphere and not for a list of depths.
  Record sphere = Record::sphere(Vec::Zero(), constant::rEarth);
  sphere.tally = spec;
  EXPECT_THROW(velunith::simulate_ensemble(p, earth, halo, sphere, 0, 10, 1, 0.0, 1),
               std::invalid_argument);
}

}  // namespace
