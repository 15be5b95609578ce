// The cross-section tables of the Earth models' table path: interpolation
// error against the direct computation over the whole energy range of every
// region, the ends of the range, sharing between copies, and flights and
// choices of nucleus that keep the distributions of the direct path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cross_section_direct.hpp"
#include "expect_error.hpp"
#include "premearth_internals.hpp"
#include "velunith/CrossSectionTable.hpp"
#include "velunith/HomoEarth.hpp"
#include "velunith/Initialization.hpp"
#include "velunith/PREMEarth.hpp"
#include "velunith/PREMEarthDelta.hpp"
#include "velunith/SIDM.hpp"
#include "velunith/SIHelmDM.hpp"
#include "velunith/Simulation.hpp"

namespace {

using Vec = Eigen::Vector3d;
using Helm = velunith::SIHelmDM<Vec, double>;
using Table = velunith::CrossSectionTable<double>;
using Regions = std::vector<velunith::CrossSectionRegion<double>>;
using prem_test::Prem;
using Delta = velunith::PREMEarthDelta<Vec, double>;
using Homo = velunith::HomoEarth<Vec, double>;
using velunith::Target;
namespace unit = velunith::unit;
const double cm2 = unit::cm * unit::cm;
const double km = unit::km;

// A particle model: mass (GeV), sigma0 (cm^2), recoil range of the tables
// (GeV) and number of table points.
struct HelmCase {
  const char* name;
  double m, sigma0_cm2, Trmin, Trmax;
  std::size_t n;
};

// The ensemble's Helm workload (10 GeV, 1e-37 cm^2), a heavy particle for
// which the form factor suppresses strongly, and a light one with a coarse
// table.
const HelmCase kCases[] = {
    {"10GeV", 10.0, 1e-37, 1e-10, 1e-4, 200},
    {"1TeV", 1000.0, 1e-40, 1e-8, 1e-2, 300},
    {"1GeV_coarse", 1.0, 1e-35, 1e-12, 1e-5, 60},
};

std::unique_ptr<Helm> makeHelm(const HelmCase& c, const std::vector<Target>& targets) {
  auto p = std::make_unique<Helm>(c.sigma0_cm2 * cm2, c.m);
  for (const Target& t : targets) p->initCrossSectionCDF(c.Trmin, c.Trmax, t, c.n);
  return p;
}

// ln C_k of every region at kinetic energy T as the drivers' path computes
// them: the layered Earth's setPREM (factors g_PREM and shares of the
// nuclei), the homogeneous Earth's calcLambda.
std::vector<double> driversLnC(Prem& e, Helm& q, double T) {
  q.T = T;
  e.setPREM(q);
  std::vector<double> out;
  const double g_core = prem_test::In::g(e)[0], g_mantle = prem_test::In::g(e)[1];
  double sum = 0;
  for (const double P : prem_test::In::probCore(e)) out.push_back(std::log((sum += P) * g_core));
  sum = 0;
  for (const double P : prem_test::In::probMantle(e))
    out.push_back(std::log((sum += P) * g_mantle));
  return out;
}
std::vector<double> driversLnC(Homo& e, Helm& q, double T) {
  q.T = T;
  const double lambda = e.calcLambda(q);
  std::vector<double> out;
  double sum = 0;
  for (std::size_t i = 0; i < 8; ++i)
    out.push_back(std::log((sum += lambda / e.calcLambda(q, i)) / lambda));
  return out;
}

// Largest |ln C_k(table) - ln C_k(drivers)| over columns at energy T, and
// the largest relative error of the cumulative probabilities C_k / g.
template <class E>
double lnError(const Table& table, E& earth, Helm& q, double T) {
  const std::vector<double> ref = driversLnC(earth, q, T);
  const Regions& regions = table.regions();
  const Table::Point pt = table.locate(T);
  double err = 0;
  std::size_t c = 0;
  for (std::size_t r = 0; r < regions.size(); ++r) {
    const double lng_ref = ref[c + regions[r].targets.size() - 1];
    for (std::size_t k = 0; k < regions[r].targets.size(); ++k, ++c) {
      err = std::max(err, std::abs(std::log(table.C(pt, r, k)) - ref[c]));
      const double P = std::exp(std::log(table.C(pt, r, k)) - std::log(table.g(pt, r)));
      const double P_ref = std::exp(ref[c] - lng_ref);
      err = std::max(err, std::abs(P / P_ref - 1));
    }
  }
  return err;
}

// The worst error of lnError at both ends, at every node and inside every
// segment of the table of `earth`.
template <class E>
double worstError(E& earth, Helm& q) {
  const Table& table = *earth.crossSectionTable();
  const std::vector<double>& T = table.nodes();
  EXPECT_EQ(T.size(), table.segments() + 1);
  EXPECT_EQ(T.front(), table.Tmin());
  EXPECT_EQ(T.back(), table.Tmax());
  double worst = lnError(table, earth, q, table.Tmax());
  for (std::size_t j = 0; j < table.segments(); ++j) {
    EXPECT_LT(T[j + 1], T[j] * 1.052) << j;  // at most e^0.05 wide
    for (const double s : {0.0, 0.05, 0.11, 0.2, 0.37, 0.5, 0.63, 0.8, 0.89, 0.95})
      worst = std::max(worst, lnError(table, earth, q, T[j] + s * (T[j + 1] - T[j])));
  }
  return worst;
}

// A particle of model p 1 km below the surface moving inward at the speed
// v (c).
template <class P>
void place(P& p, double v) {
  p.setR(Vec(0, 0, velunith::constant::rEarth - 1 * km));
  p.setV(Vec(0.3, 0.2, -1.0).normalized() * v);
  p.in_earth = true;
}

}  // namespace

class CrossSectionTableCase : public ::testing::TestWithParam<HelmCase> {};

// Every column of every region (the layered Earth's core and mantle, the
// homogeneous Earth) against the drivers' computation (setPREM, calcLambda),
// in ln C and in the cumulative probabilities, at every node, inside every
// segment and at both ends of the range.
TEST_P(CrossSectionTableCase, InterpolationErrorBelowBoundOverTheWholeRange) {
  const HelmCase& c = GetParam();
  Prem prem;
  Homo homo;
  std::vector<Target> all = prem.getTargets();
  for (const Target& t : homo.getTargets()) all.push_back(t);
  auto p = makeHelm(c, all);
  prem.useCrossSectionTable(*p);
  homo.useCrossSectionTable(*p);
  auto q = p->clone();
  const double worst_prem = worstError(prem, *q);
  const double worst_homo = worstError(homo, *q);
  // The promised bound is 1e-6; the build's relative tolerance of 1e-10 at
  // the middle of each segment gives at most 2e-10 (1.8e-10 seen here), so
  // the test holds the table to 1e-9.
  EXPECT_LT(worst_prem, 1e-9) << c.name << ": layered Earth";
  EXPECT_LT(worst_homo, 1e-9) << c.name << ": homogeneous Earth";
  std::ostringstream text;
  text << worst_prem << " over " << prem.crossSectionTable()->segments() << " segments, "
       << worst_homo << " over " << homo.crossSectionTable()->segments();
  RecordProperty(std::string("worst_") + c.name, text.str());
}

// The table covers exactly the energies at which every nucleus's table can
// be evaluated: at its ends both work, a little above both refuse; below
// the table (down to T = 0) every nucleus lies below its own table, where
// its form factor is 1: both keep the values at the table's lower end.
TEST_P(CrossSectionTableCase, EndsOfTheRangeAndEnergiesOutside) {
  const HelmCase& c = GetParam();
  Prem prem;
  auto p = makeHelm(c, prem.getTargets());
  prem.useCrossSectionTable(*p);
  const Table& table = *prem.crossSectionTable();
  const Regions regions = prem.crossSectionRegions();
  auto q = p->clone();
  EXPECT_NO_THROW(direct_ln_cumulative(*q, table.Tmin(), regions));
  EXPECT_NO_THROW(direct_ln_cumulative(*q, table.Tmax(), regions));
  const double T_hi = table.Tmax() * (1 + 1e-9);
  EXPECT_THROW(direct_ln_cumulative(*q, T_hi, regions), std::runtime_error);
  EXPECT_THROW(table.locate(T_hi), std::runtime_error);
  EXPECT_THROW(table.locate(std::nan("")), std::runtime_error);
  EXPECT_THROW(table.locate(-1e-30), std::runtime_error);
  const std::vector<double> at_floor = direct_ln_cumulative(*q, table.Tmin(), regions);
  for (const double T : {table.Tmin() * (1 - 1e-9), 1e-3 * table.Tmin(), 0.0}) {
    const auto pt = table.locate(T);
    EXPECT_EQ(pt.segment, 0u) << T;
    EXPECT_EQ(pt.t, 0.0) << T;
    const std::vector<double> below = direct_ln_cumulative(*q, T, regions);
    ASSERT_EQ(below.size(), at_floor.size());
    for (std::size_t k = 0; k < below.size(); ++k)
      EXPECT_NEAR(below[k], at_floor[k], 1e-12) << T << " column " << k;  // ln C_k
    for (std::size_t r = 0; r < regions.size(); ++r)
      EXPECT_NEAR(std::log(table.g(pt, r)), std::log(table.g(table.locate(table.Tmin()), r)),
                  1e-12);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, CrossSectionTableCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HelmCase>& info) {
                           return std::string(info.param.name);
                         });

// The message names the energy and the range; a flight on the table path
// at such an energy throws before drawing and leaves the particle as it was.
TEST(CrossSectionTablePath, EnergyOutsideTheTableIsAClearError) {
  Prem prem;
  auto p = makeHelm(kCases[0], prem.getTargets());
  prem.useCrossSectionTable(*p);
  const Table& table = *prem.crossSectionTable();
  try {
    table.locate(2 * table.Tmax());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("CrossSectionTable: kinetic energy T = "),
              std::string::npos);
    EXPECT_NE(std::string(e.what()).find("lies outside the range of the table"), std::string::npos);
  }
  place(*p, 0.5);  // far above the tables' energies
  const Vec r = p->r;
  velunith::RandomNumber<double> rn(3), rn_ref(3);
  EXPECT_THROW(prem.propagate(*p, rn), std::runtime_error);
  EXPECT_EQ(p->r, r);
  EXPECT_EQ(rn.uniform_xi(), rn_ref.uniform_xi());
}

// Copies share the table; a table of another composition or a particle of
// another model is refused; the path is off by default and can be left.
TEST(CrossSectionTablePath, SharedByCopiesAndCheckedOnUse) {
  Prem prem;
  Homo homo;
  EXPECT_FALSE(prem.usesCrossSectionTable());
  EXPECT_FALSE(homo.usesCrossSectionTable());
  auto p = makeHelm(kCases[0], prem.getTargets());
  for (const Target& t : homo.getTargets()) p->initCrossSectionCDF(1e-10, 1e-4, t, 200);
  prem.useCrossSectionTable(*p);
  ASSERT_TRUE(prem.usesCrossSectionTable());
  const Table* shared = prem.crossSectionTable().get();

  Prem copy(prem);
  Delta delta;
  delta.useCrossSectionTable(prem.crossSectionTable());
  Delta delta_copy(delta);
  EXPECT_EQ(copy.crossSectionTable().get(), shared);
  EXPECT_EQ(delta.crossSectionTable().get(), shared);
  EXPECT_EQ(delta_copy.crossSectionTable().get(), shared);
  EXPECT_EQ(prem.crossSectionTable().use_count(), 5);  // 4 models and this one

  homo.useCrossSectionTable(*p);
  test_support::expect_invalid_argument(
      [&] { prem.useCrossSectionTable(homo.crossSectionTable()); },
      "PREMEarth: the table was built for another composition");
  test_support::expect_invalid_argument([&] { prem.useCrossSectionTable(nullptr); },
                                        "PREMEarth: no table");
  EXPECT_EQ(prem.crossSectionTable().get(), shared);  // unchanged by the refusals

  // A clone of the model is accepted; another sigma0 is not.
  auto clone = p->clone();
  place(*clone, 300 * km / unit::sec);
  velunith::RandomNumber<double> rn(1);
  EXPECT_NO_THROW(copy.propagate(*clone, rn));
  Helm other(2e-37 * cm2, 10.0);
  place(other, 300 * km / unit::sec);
  EXPECT_THROW(copy.propagate(other, rn), std::invalid_argument);
  EXPECT_THROW(homo.propagate(other, rn), std::invalid_argument);

  copy.dropCrossSectionTable();
  EXPECT_FALSE(copy.usesCrossSectionTable());
  EXPECT_EQ(copy.crossSectionTable(), nullptr);
  EXPECT_EQ(prem.crossSectionTable().use_count(), 4);

  // Only SIDM and SIHelmDM have a table path.
  struct Other : velunith::SIDM<Vec, double> {};
  Other o;
  test_support::expect_invalid_argument(
      [&] { prem.useCrossSectionTable(o); },
      "PREMEarth: the particle model must be an SIDM or an SIHelmDM");
}

namespace {

// The events of simulate_track for n particles from init_T_isotropic, one
// random source for all.
template <class P, class E>
std::vector<velunith::Event<Vec, double>> tracks(P& p, E& earth, int n, double T, unsigned seed) {
  velunith::RandomNumber<double> rn(seed);
  std::vector<velunith::Event<Vec, double>> all;
  for (int i = 0; i < n; ++i) {
    velunith::init_T_isotropic(p, T, rn);
    velunith::inject(p);
    if (!p.in_earth) continue;
    auto ev = velunith::simulate_track(p, earth, 1e-9, rn);
    all.insert(all.end(), ev.begin(), ev.end());
  }
  return all;
}

void expectSameEvents(const std::vector<velunith::Event<Vec, double>>& a,
                      const std::vector<velunith::Event<Vec, double>>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].t, b[i].t) << i;
    ASSERT_EQ(a[i].T, b[i].T) << i;
    ASSERT_EQ(a[i].r, b[i].r) << i;
    ASSERT_EQ(a[i].p3, b[i].p3) << i;
  }
}

}  // namespace

// With an energy-independent model the table path is the cached path, bit
// for bit; with the Helm model it is deterministic and the same for copies.
TEST(CrossSectionTablePath, ConstantModelBitForBitAndHelmDeterministic) {
  velunith::SIDM<Vec, double> dm(1e-33 * cm2, 10.0);
  const double T = 0.5 * 10.0 * std::pow(300 * km / unit::sec, 2);
  {
    Prem cached, fast;
    cached.setCache(dm);
    fast.useCrossSectionTable(dm);
    EXPECT_EQ(fast.crossSectionTable(), nullptr);
    expectSameEvents(tracks(dm, cached, 40, T, 5), tracks(dm, fast, 40, T, 5));
  }
  {
    Delta cached, fast;
    cached.setCache(dm);
    fast.useCrossSectionTable(dm);
    expectSameEvents(tracks(dm, cached, 40, T, 6), tracks(dm, fast, 40, T, 6));
  }
  {
    Homo cached, fast;
    cached.setCache(dm);
    fast.useCrossSectionTable(dm);
    expectSameEvents(tracks(dm, cached, 40, T, 7), tracks(dm, fast, 40, T, 7));
  }
  Prem prem;
  auto p = makeHelm(kCases[0], prem.getTargets());
  p->sigma0 = 1e-33 * cm2;  // many scatterings
  prem.useCrossSectionTable(*p);
  Prem copy(prem);
  auto q = p->clone();
  const auto a = tracks(*p, prem, 30, T, 8);
  expectSameEvents(a, tracks(*q, copy, 30, T, 8));
  expectSameEvents(a, tracks(*p, prem, 30, T, 8));
  EXPECT_GT(a.size(), 30u * 3);
}

// Copies for threads share one table and give, side by side, the histories
// one thread gives.
TEST(CrossSectionTablePath, ThreadsShareTheTableAndKeepTheResults) {
  Delta earth;
  auto p = makeHelm(kCases[0], earth.getTargets());
  p->sigma0 = 1e-33 * cm2;
  earth.useCrossSectionTable(*p);
  const double T = 0.5 * 10.0 * std::pow(300 * km / unit::sec, 2);
  const int kThreads = 4;
  std::vector<std::vector<velunith::Event<Vec, double>>> serial, parallel(kThreads);
  for (int w = 0; w < kThreads; ++w) {
    Delta copy(earth);
    serial.push_back(tracks(*p, copy, 20, T, 100 + w));
  }
  std::vector<std::unique_ptr<Helm>> models;
  std::vector<std::unique_ptr<Delta>> earths;
  for (int w = 0; w < kThreads; ++w) {
    models.push_back(p->clone());
    earths.push_back(std::make_unique<Delta>(earth));
  }
  std::vector<std::thread> pool;
  for (int w = 0; w < kThreads; ++w)
    pool.emplace_back([&, w] { parallel[w] = tracks(*models[w], *earths[w], 20, T, 100 + w); });
  for (auto& th : pool) th.join();
  for (int w = 0; w < kThreads; ++w) {
    EXPECT_EQ(earths[w]->crossSectionTable(), earth.crossSectionTable());
    expectSameEvents(serial[w], parallel[w]);
  }
}

// A model that holds a table built for the particle model keeps it; a
// rebuilt Helm table, another sigma0 or another model make a new one.
TEST(CrossSectionTablePath, TableKeptOnlyWhileBuiltForTheModel) {
  Prem prem;
  auto p = makeHelm(kCases[0], prem.getTargets());
  prem.useCrossSectionTable(*p);
  const auto first = prem.crossSectionTable();
  EXPECT_TRUE(first->builtFor(*p));
  EXPECT_TRUE(first->builtFor(*p->clone()));
  prem.useCrossSectionTable(*p->clone());
  EXPECT_EQ(prem.crossSectionTable(), first);

  velunith::SIDM<Vec, double> constant(p->sigma0, p->m);
  EXPECT_FALSE(first->builtFor(constant));
  auto other = p->clone();
  other->sigma0 *= 2;
  EXPECT_FALSE(first->builtFor(*other));
  p->initCrossSectionCDF(1e-10, 1e-4, prem.getTargets()[3], 201);  // Fe, one more point
  EXPECT_FALSE(first->builtFor(*p));
  prem.useCrossSectionTable(*p);
  EXPECT_NE(prem.crossSectionTable(), first);
  EXPECT_TRUE(prem.crossSectionTable()->builtFor(*p));
}

// A nucleus without table is refused, and the model keeps its path; tables
// whose floors differ build down to the lowest floor (below its own floor a
// nucleus's cross-section is constant).
TEST(CrossSectionTablePath, RefusedBuildsLeaveThePath) {
  Homo homo;
  const std::vector<Target> targets = homo.getTargets();
  Helm p(1e-37 * cm2, 10.0);
  for (std::size_t i = 1; i < targets.size(); ++i)
    p.initCrossSectionCDF(1e-10, 1e-8, targets[i], 50);
  test_support::expect_error<std::out_of_range>([&] { homo.useCrossSectionTable(p); }, "map::at");
  EXPECT_FALSE(homo.usesCrossSectionTable());
  p.initCrossSectionCDF(1e-5, 1e-4, targets[0], 50);  // recoils far above the others'
  homo.useCrossSectionTable(p);
  const std::vector<double> floors = p.crossSectionKnots(targets[1]);
  EXPECT_LE(homo.crossSectionTable()->Tmin(), floors.front() * (1 + 1e-12));
}
