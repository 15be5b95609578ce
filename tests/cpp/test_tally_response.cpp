// A detector's response tallied per crossing: its value at a speed against
// closed forms, its sums against those of the run's raw events, the same
// bits for any threads and split, and the checks of its tables.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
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
using Response = velunith::TallyResponse<double>;
using Nucleus = velunith::TallyResponseNucleus<double>;
namespace unit = velunith::unit;

std::vector<double> linspace(double a, double b, int n) {
  std::vector<double> out(n + 1);
  for (int k = 0; k <= n; ++k) out[k] = a + (b - a) * k / n;
  return out;
}

// A nucleus whose cumulative integral is G(E) = g(E) - g(E0) on `points`
// energies from E0 to top (keV).
template <class G>
Nucleus nucleus(double scale, double kinematic, double E0, double top, int points, G g) {
  Nucleus n;
  n.scale = scale;
  n.kinematic = kinematic;
  n.energies = linspace(E0, top, points - 1);
  for (double E : n.energies) n.cumulative.push_back(g(E) - g(E0));
  n.cumulative.front() = 0;
  return n;
}

TEST(TallyResponse, ExactEndPointAndInterpolatedIntegral) {
  // Constant form factor: G is linear in E, so its interpolation is exact
  // on any table; the end point k v^2 is exact in v.
  const double k = 2e-4, E0 = 2.0, top = 30.0;  // keV / (km/s)^2, keV
  Response r;
  r.nuclei.push_back(nucleus(3.0, k, E0, top, 3, [](double E) { return E; }));
  for (double v : {0.0, 50.0, 99.0, 100.0, 101.0, 250.0, 387.0, 388.0, 700.0}) {
    const double e = std::min(k * v * v, top);
    const double want = e > E0 ? 3.0 * (e - E0) / v : 0.0;
    EXPECT_NEAR(r(v), want, 1e-12 * (1 + want)) << v;
  }
  // A curved G on a fine table: second order in the step; two nuclei add.
  Response two = r;
  two.nuclei.push_back(nucleus(1.0, 2 * k, 1.0, 50.0, 2001, [](double E) { return E * E; }));
  for (double v : {80.0, 200.0, 400.0}) {
    const double e = std::min(2 * k * v * v, 50.0);
    const double want = 3.0 * (std::min(k * v * v, top) - E0) / v * (k * v * v > E0) +
                        (e > 1.0 ? (e * e - 1.0) / v : 0.0);
    EXPECT_NEAR(two(v) / want, 1.0, 1e-4) << v;  // h^2 / 4 of E^2 at most, h = 0.0245 keV
  }
}

// Halo particles through the layered Earth, scattering a few times.
struct ResponseFixture : ::testing::Test {
  velunith::SIDM<Vec, double> p{1e-33 * unit::cm * unit::cm, 1.0};
  velunith::PREMEarth<Vec, double> earth;
  std::vector<double> depths{10 * unit::km, 1000 * unit::km};
  Vec v_earth{0, 232 * unit::km / unit::sec, 0};
  Source halo = Source::halo(v_earth);
  Spec spec;
  void SetUp() override {
    earth.setCache(p);
    spec.speed_edges = linspace(0, 800, 8);
    spec.energy_edges = {1e-9, 1e-5};
    spec.cos_edges = {-1, 1};
    spec.ring_edges = linspace(0, velunith::kTallyPi, 4);
    spec.axis = v_earth;
    // A 1 GeV particle on oxygen: recoils above 0.5 keV from about 330 km/s.
    spec.response.nuclei.push_back(
        nucleus(1e6, 4.6e-6, 0.5, 3.0, 400, [](double E) { return E - 0.05 * E * E; }));
  }
  Record record(bool keep) const { return Record::tallied(depths, spec, keep); }
};

TEST_F(ResponseFixture, SumsOfTheRawEventsAtTheirExactSpeeds) {
  const std::uint64_t n = 400;
  const auto res = velunith::simulate_ensemble(p, earth, halo, record(true), 0, n, 31, 1e-9, 3);
  const velunith::Tally<double>& t = *res.tally;
  ASSERT_TRUE(t.has_response());
  const double km_s = unit::sec / unit::km;
  std::map<std::size_t, std::map<std::uint64_t, double>> per_particle;
  std::size_t seen = 0;
  for (std::size_t e = 0; e < res.t.size(); ++e) {
    const std::uint64_t i = res.particle[e];
    const Vec r(res.r[3 * e], res.r[3 * e + 1], res.r[3 * e + 2]);
    const Vec p3(res.p3[3 * e], res.p3[3 * e + 1], res.p3[3 * e + 2]);
    const Vec v0(res.v_initial[3 * i], res.v_initial[3 * i + 1], res.v_initial[3 * i + 2]);
    const double E = res.T[e] + p.m;
    const double w = v0.norm() / (std::fabs(p3.dot(r.normalized())) / E * km_s);
    const double R = spec.response(p3.norm() / E * km_s);
    if (!(R > 0)) continue;
    ++seen;
    const double theta = std::acos(r.normalized().dot(v_earth.normalized()));
    const std::size_t ring = std::min<std::size_t>(
        std::upper_bound(spec.ring_edges.begin(), spec.ring_edges.end(), theta) -
            spec.ring_edges.begin() - 1,
        t.rings() - 1);
    for (std::size_t g : {ring, t.rings()})
      per_particle[res.depth[e] * (t.rings() + 1) + g][i] += w * R;
  }
  ASSERT_GT(seen, 50u);
  for (std::size_t c = 0; c < t.depths() * (t.rings() + 1); ++c) {
    double s1 = 0, s2 = 0;
    for (const auto& pi : per_particle[c]) {
      s1 += pi.second;
      s2 += pi.second * pi.second;
    }
    const double got = velunith::detail::exact_value(&t.response_w[3 * c]);
    const double got2 = velunith::detail::exact_value(&t.response_w2[3 * c]);
    if (s1 == 0) {
      EXPECT_EQ(got, 0) << c;
      continue;
    }
    EXPECT_NEAR(got / s1, 1, 1e-9) << c;
    EXPECT_NEAR(got2 / s2, 1, 1e-9) << c;
  }
}

TEST_F(ResponseFixture, SameBitsForAnyThreadsAndSplit) {
  const std::uint64_t n = 500, seed = 5;
  const auto whole =
      velunith::simulate_ensemble(p, earth, halo, record(false), 0, n, seed, 1e-9, 1);
  for (unsigned threads : {4u, 0u}) {
    const auto other =
        velunith::simulate_ensemble(p, earth, halo, record(false), 0, n, seed, 1e-9, threads);
    EXPECT_EQ(whole.tally->response_w, other.tally->response_w);
    EXPECT_EQ(whole.tally->response_w2, other.tally->response_w2);
  }
  velunith::Tally<double> parts =
      *velunith::simulate_ensemble(p, earth, halo, record(false), 0, 211, seed, 1e-9, 2).tally;
  parts.merge(
      *velunith::simulate_ensemble(p, earth, halo, record(false), 211, n - 211, seed, 1e-9, 3)
           .tally);
  EXPECT_EQ(whole.tally->response_w, parts.response_w);
  EXPECT_EQ(whole.tally->response_w2, parts.response_w2);
  // A tally without a response does not merge with one that has it.
  Spec plain = spec;
  plain.response = Response();
  velunith::Tally<double> without(plain, depths.size());
  EXPECT_FALSE(without.has_response());
  EXPECT_THROW(without.merge(parts), std::invalid_argument);
}

TEST_F(ResponseFixture, BadTablesAreRefusedBeforeWork) {
  struct Case {
    const char* what;
    void (*change)(Nucleus&);
  };
  const Case cases[] = {
      {"zero scale", [](Nucleus& n) { n.scale = 0; }},
      {"NaN kinematic factor", [](Nucleus& n) { n.kinematic = NAN; }},
      {"one energy", [](Nucleus& n) { n.energies.resize(1), n.cumulative.resize(1); }},
      {"lengths differ", [](Nucleus& n) { n.cumulative.pop_back(); }},
      {"energies not increasing", [](Nucleus& n) { n.energies[2] = n.energies[1]; }},
      {"negative energy", [](Nucleus& n) { n.energies[0] = -1; }},
      {"cumulative not from 0", [](Nucleus& n) { n.cumulative[0] = 1e-3; }},
      {"cumulative decreasing", [](Nucleus& n) { n.cumulative[5] = -1; }},
      {"infinite cumulative", [](Nucleus& n) { n.cumulative.back() = INFINITY; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spec bad = spec;
    c.change(bad.response.nuclei[0]);
    EXPECT_THROW(
        velunith::simulate_ensemble(p, earth, halo, Record::tallied(depths, bad), 0, 10, 1, 0.0, 1),
        std::invalid_argument);
  }
}

}  // namespace
