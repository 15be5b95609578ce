// The layered Earth's profile, composition and choice of nucleus.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "premearth_internals.hpp"
#include "velunith/PREMEarth.hpp"
#include "velunith/SIDM.hpp"

using namespace velunith;
using prem_test::expectedShares;
using prem_test::In;
using prem_test::kCore;
using prem_test::kMantle;
using prem_test::massOf;
using prem_test::Nucleus;
using prem_test::Prem;
using prem_test::Vec;

namespace {

const double km = unit::km;
// Dividing a density by this turns the library's internal units into g/cm^3, the unit of the
// reference table.
const double gcm3 = unit::gram / (unit::cm * unit::cm * unit::cm);

// The composition tests feed the same particle to the library and to expectedShares, so its
// cross-section and mass set the scale of both sides alike. Tests that sample a nucleus place it
// with setR first.
SIDM<Vec, double> someDM() { return SIDM<Vec, double>(1e-36 * unit::cm * unit::cm, 10.0, 0.0); }

}  // namespace

TEST(PREMEarthProfile, ConstructorDefaultsAndLayerRadii) {
  Prem e;
  EXPECT_EQ(In::radius(e), constant::rEarth);
  EXPECT_EQ(e.rfinal, unit::m);
  EXPECT_FALSE(e.cross_section_energy_dependent);
  EXPECT_EQ(In::g(e)[0], 0.0);
  EXPECT_EQ(In::g(e)[1], 0.0);

  // Outer radii of layers 0 to 9, innermost first. Exact equality holds only if the library forms
  // them by the same product of number and unit::km.
  const double km_values[10] = {1221.5, 3480, 5701, 5771, 5971, 6151, 6346.6, 6356, 6368, 6371};
  for (int k = 0; k < 10; ++k) EXPECT_EQ(In::radii(e)[k], km_values[k] * km) << "layer " << k;
  // The last boundary must equal the default radius bit for bit: a rounding difference would put a
  // particle on the surface either outside layer 9 or below its top.
  EXPECT_EQ(In::radii(e)[9], constant::rEarth);
  // Pins the absolute size of the internal length unit, which the loop above cannot notice because
  // both of its sides scale with unit::km.
  EXPECT_DOUBLE_EQ(In::radii(e)[0], 6.190233071645382e21);

  Prem f(2 * constant::rEarth, 3 * unit::km, true);
  EXPECT_EQ(In::radius(f), 2 * constant::rEarth);
  EXPECT_EQ(f.rfinal, 3 * unit::km);
  EXPECT_TRUE(f.cross_section_energy_dependent);
}

// Layer k owns its outer boundary, so the index changes at the very next double above it. At 3480
// km the index is 1, one step up it is 2, one step down still 1.
TEST(PREMEarthProfile, LayerIndexAtAndAroundEveryBoundary) {
  Prem e;
  for (int k = 0; k < 10; ++k) {
    const double R = In::radii(e)[k];
    EXPECT_EQ(e.PREMLayer(R), k) << "on boundary " << k;
    EXPECT_EQ(e.PREMLayer(std::nextafter(R, 1e300)), k + 1) << "above " << k;
    EXPECT_EQ(e.PREMLayer(std::nextafter(R, 0.0)), k) << "below " << k;
  }
  // Radii at or below zero fall into layer 0, and index 10 stands for everything beyond the last
  // boundary.
  EXPECT_EQ(e.PREMLayer(0), 0);
  EXPECT_EQ(e.PREMLayer(-5 * km), 0);
  EXPECT_EQ(e.PREMLayer(1e300), 10);
  // The boundaries do not move with the scaling radius.
  Prem wide(2 * constant::rEarth);
  // Had the boundaries doubled too, the core would reach 6960 km and 3481 km would still give 1,
  // so the second check is the one that tells the two cases apart.
  EXPECT_EQ(wide.PREMLayer(3480 * km), 1);
  EXPECT_EQ(wide.PREMLayer(3481 * km), 2);
}

// Reference: the PREM density profile of Dziewonski & Anderson (1981),
// Phys. Earth Planet. Inter. 25, 297, tabulated to 5 decimals (g/cm^3). The
// density polynomials have 4-decimal coefficients, so the tabulated values
// are met to 1e-4. The top 3 km use the crustal 2.6 g/cm^3 of the continental
// variant instead of the ocean's 1.02.
TEST(PREMEarthProfile, DensityMatchesPublishedPREMTable) {
  Prem e;
  struct Row {
    double r_km;  // radius
    double rho;   // g/cm^3
    const char* where;
  };
  // Sampling 1 m to each side catches both values of a density jump, such as 9.90349 against
  // 5.56645 at 3480 km. The density changes far less than the 1e-4 tolerance over that metre.
  const double in = -1e-3, out = 1e-3;  // 1 m below / above a boundary
  const std::vector<Row> rows = {
      {0, 13.08848, "centre"},
      {600, 13.01009, "inner core"},
      {1221.5 + in, 12.76360, "inner core top"},
      {1221.5 + out, 12.16634, "outer core bottom"},
      {2100, 11.57119, "outer core"},
      {3480 + in, 9.90349, "outer core top"},
      {3480 + out, 5.56645, "lowermost mantle"},
      {4100, 5.25729, "lower mantle"},
      {5600, 4.44317, "lower mantle"},
      {5701 + in, 4.38071, "lower mantle top"},
      {5701 + out, 3.99214, "670 km, above"},
      {5736, 3.98399, "transition zone"},
      {5771 + in, 3.97584, "600 km, below"},
      {5771 + out, 3.97584, "600 km, above"},
      {5871, 3.84980, "transition zone"},
      {5971 + in, 3.72378, "400 km, below"},
      {5971 + out, 3.54325, "400 km, above"},
      {6061, 3.48951, "low-velocity zone"},
      {6151 + in, 3.43578, "220 km, below"},
      {6151 + out, 3.35950, "220 km, above"},
      {6256, 3.37091, "lid"},
      {6346.6 + in, 3.38076, "Moho, below"},
      {6346.6 + out, 2.90000, "lower crust"},
      {6351, 2.90000, "lower crust"},
      {6356 + in, 2.90000, "lower crust top"},
      {6356 + out, 2.60000, "upper crust"},
      {6362, 2.60000, "upper crust"},
      {6369.5, 2.60000, "top 3 km"},
      {6371, 2.60000, "surface"},
  };
  for (const Row& row : rows)
    EXPECT_NEAR(e.PREM_Mass_Density(row.r_km * km) / gcm3, row.rho, 1e-4)
        << row.where << " at r = " << row.r_km << " km";
  EXPECT_DOUBLE_EQ(e.PREM_Mass_Density(0), 5.641314434231208e-17);
  // The density drops to zero at the first double above the surface, the same place where the
  // layer index becomes 10.
  EXPECT_EQ(e.PREM_Mass_Density(std::nextafter(constant::rEarth, 1e300)), 0);
  EXPECT_EQ(e.PREM_Mass_Density(1e30), 0);
}

TEST(PREMEarthProfile, ScalingRadiusStretchesPolynomialsNotBoundaries) {
  // The polynomials take r divided by the scaling radius: 1000 km of 12742 km is the same argument
  // as 500 km of 6371 km. Both radii also lie below the unscaled 1221.5 km boundary, so the same
  // polynomial applies.
  Prem e, wide(2 * constant::rEarth);
  // Inside layer 0 the density at r with twice the radius is the default one
  // at r / 2.
  EXPECT_DOUBLE_EQ(wide.PREM_Mass_Density(1000 * km), e.PREM_Mass_Density(500 * km));
  // Just above 1221.5 km the outer-core polynomial takes over: it is below
  // the inner-core one continued to that radius.
  EXPECT_LT(wide.PREM_Mass_Density(1222 * km), e.PREM_Mass_Density(611 * km));
  // Constant shells do not depend on the scaling.
  EXPECT_DOUBLE_EQ(wide.PREM_Mass_Density(6360 * km), e.PREM_Mass_Density(6360 * km));
}

TEST(PREMEarthComposition, NucleiAndTargetsFollowThePublishedTables) {
  Prem e;
  // Nuclei are compared index by index, so order counts as well as content. The shares checked in
  // the next test rely on the same order.
  auto check = [](const std::vector<Target>& got, const std::vector<Nucleus>& want,
                  const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].name, want[i].name) << what << " " << i;
      EXPECT_EQ(got[i].Z, want[i].Z) << what << " " << i;
      EXPECT_EQ(got[i].A, want[i].A) << what << " " << i;
      EXPECT_DOUBLE_EQ(got[i].m, massOf(want[i])) << what << " " << i;
    }
  };
  check(In::core(e), kCore, "core");
  check(In::mantle(e), kMantle, "mantle");
  // The public list is the mantle one. As it contains the core nuclei too, a caller that prepares
  // cross-sections for each of these targets covers both regions.
  check(e.getTargets(), kMantle, "getTargets");
  check(e.targets, kMantle, "targets");
  // Every core nucleus is also in the mantle list.
  for (const Nucleus& c : kCore) {
    bool found = false;
    // Wrapping one name in std::string makes this a comparison of text, even if the names are
    // plain C strings.
    for (const Nucleus& m : kMantle) found |= std::string(c.name) == m.name;
    EXPECT_TRUE(found) << c.name;
  }
}

TEST(PREMEarthComposition, SetPREMGivesRegionSharesAndFactors) {
  Prem e;
  SIDM<Vec, double> p = someDM();
  e.setPREM(p);
  double g_core = 0, g_mantle = 0;
  const std::vector<double> core = expectedShares(kCore, p, &g_core);
  const std::vector<double> mantle = expectedShares(kMantle, p, &g_mantle);
  // The factors are compared as ratios, which makes 1e-13 a relative tolerance whatever their size
  // in internal units.
  EXPECT_NEAR(In::g(e)[0] / g_core, 1, 1e-13);
  EXPECT_NEAR(In::g(e)[1] / g_mantle, 1, 1e-13);
  double sc = 0, sm = 0;
  for (size_t i = 0; i < core.size(); ++i) {
    EXPECT_NEAR(In::probCore(e)[i], core[i], 1e-14 + 1e-13 * core[i]) << i;
    sc += In::probCore(e)[i];
  }
  for (size_t i = 0; i < mantle.size(); ++i) {
    EXPECT_NEAR(In::probMantle(e)[i], mantle[i], 1e-14 + 1e-13 * mantle[i]) << i;
    sm += In::probMantle(e)[i];
  }
  // Each region is normalised on its own, so the core and mantle shares both sum to one.
  EXPECT_NEAR(sc, 1, 1e-14);
  EXPECT_NEAR(sm, 1, 1e-14);
  // Iron dominates the core.
  EXPECT_GT(In::g(e)[0], In::g(e)[1]);
  for (size_t i = 1; i < core.size(); ++i) EXPECT_GT(In::probCore(e)[0], In::probCore(e)[i]);
  // Layer factors: core, mantle, nothing outside; bounds checked.
  EXPECT_EQ(In::gFactor(e, 0), In::g(e)[0]);
  // Layers 0 and 1, up to 3480 km, share the core factor; layers 2 to 9 take the mantle one. Index
  // 10 is a valid argument because PREMLayer returns it outside the Earth.
  EXPECT_EQ(In::gFactor(e, 1), In::g(e)[0]);
  for (int k = 2; k <= 9; ++k) EXPECT_EQ(In::gFactor(e, k), In::g(e)[1]);
  EXPECT_EQ(In::gFactor(e, 10), 0);
  EXPECT_THROW(In::gFactor(e, 11), std::out_of_range);
  EXPECT_THROW(In::gFactor(e, -1), std::out_of_range);

  // setCache is setPREM.
  Prem f;
  f.setCache(p);
  EXPECT_EQ(In::g(f), In::g(e));
  EXPECT_EQ(In::probMantle(f), In::probMantle(e));
}

TEST(PREMEarthComposition, SampleTargetByRegionWithOneDrawEach) {
  Prem e;
  SIDM<Vec, double> p = someDM();
  e.setPREM(p);
  struct Case {
    double r_km;
    bool core;
  };
  // The pair 3480 and 3480.001 km straddles the core boundary by 1 m: the boundary itself still
  // samples from the core list.
  const std::vector<Case> cases = {{0, true},         {1221.5, true}, {3000, true}, {3480, true},
                                   {3480.001, false}, {6000, false},  {6371, false}};
  for (const Case& c : cases) {
    p.setR(Vec(0, c.r_km * km, 0));
    // Both generators start from one seed and ref advances once per call. If sampleTarget drew
    // more or fewer numbers, the final comparison would find them out of step.
    RandomNumber<double> rn(7), ref(7);
    int mantle_only = 0;  // O, Mg, Ca, ... are not in the core list
    for (int k = 0; k < 2000; ++k) {
      const Target t = e.sampleTarget(p, rn);
      ref.uniform_xi();
      bool in_core = false, in_mantle = false;
      for (const Nucleus& n : kCore) in_core |= t.name == n.name;
      for (const Nucleus& n : kMantle) in_mantle |= t.name == n.name;
      ASSERT_TRUE(in_mantle) << t.name;
      if (c.core) {
        ASSERT_TRUE(in_core) << t.name << " at " << c.r_km;
      }
      mantle_only += !in_core;
    }
    if (!c.core) {
      EXPECT_GT(mantle_only, 0) << "at " << c.r_km;
    }
    EXPECT_EQ(rn.uniform_xi(), ref.uniform_xi()) << "one draw per call";
  }
}

TEST(PREMEarthComposition, NoTargetOutsideOrBeforeSetPREM) {
  Prem e;
  SIDM<Vec, double> p = someDM();
  p.setR(Vec(0, 3000 * km, 0));
  RandomNumber<double> rn(5), ref(5);
  // Before any setPREM the probabilities are zero: "no target".
  try {
    e.sampleTarget(p, rn);
    FAIL() << "expected no target";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "no target");
  }
  // The failed call must still have used its draw, so ref advances once before the two streams are
  // compared.
  ref.uniform_xi();
  EXPECT_EQ(rn.uniform_xi(), ref.uniform_xi());

  e.setPREM(p);
  // With the shares now set, only the position can cause the failure: the next double above the
  // surface belongs to no region.
  p.setR(Vec(0, std::nextafter(constant::rEarth, 1e300), 0));
  RandomNumber<double> rn2(5), ref2(5);
  try {
    e.sampleTarget(p, rn2);
    FAIL() << "expected no target";
  } catch (const std::runtime_error& err) {
    EXPECT_STREQ(err.what(), "no target");
  }
  ref2.uniform_xi();
  EXPECT_EQ(rn2.uniform_xi(), ref2.uniform_xi()) << "one draw also on failure";
}

// Frequencies of the sampled nuclei against the shares fraction * sigma / m
// computed from the published composition. Each of the 23 binomial checks
// has a two-sided false-alarm rate of 5.7e-7 (5 sigma): about 1.3e-5 in all.
TEST(PREMEarthComposition, SampledFrequenciesMatchShares) {
  Prem e;
  SIDM<Vec, double> p = someDM();
  e.setPREM(p);
  const int N = 200000;
  for (bool core : {true, false}) {
    const std::vector<Nucleus>& list = core ? kCore : kMantle;
    const std::vector<double> share = expectedShares(list, p);
    p.setR(Vec(core ? 2000 * km : 5000 * km, 0, 0));
    // Fixed seeds make the counts repeatable, so the outcome changes only when the code or the
    // generator does.
    RandomNumber<double> rn(core ? 11 : 12);
    std::vector<int> count(list.size(), 0);
    for (int k = 0; k < N; ++k) {
      const std::string name = e.sampleTarget(p, rn).name;
      for (size_t i = 0; i < list.size(); ++i)
        if (name == list[i].name) ++count[i];
    }
    for (size_t i = 0; i < list.size(); ++i) {
      const double mean = N * share[i];
      const double sd = std::sqrt(N * share[i] * (1 - share[i]));
      // The extra count keeps the limit usable for rare nuclei: a share of 1e-6 gives a mean of
      // 0.2 and a deviation of about 0.45, hence a margin of about 3.2.
      EXPECT_NEAR(count[i], mean, 5 * sd + 1) << list[i].name;
    }
  }
}

TEST(PREMEarthComposition, CopiesAreIndependentModels) {
  Prem e;
  SIDM<Vec, double> p = someDM();
  e.setPREM(p);
  Prem copy(e);
  p.setR(Vec(0, 0, 4000 * km));
  // Equal seeds give both models the same draws, so equal names show that the copy carries the
  // shares set before it was made.
  RandomNumber<double> r1(9), r2(9);
  for (int k = 0; k < 100; ++k)
    EXPECT_EQ(e.sampleTarget(p, r1).name, copy.sampleTarget(p, r2).name);
  SIDM<Vec, double> heavy(1e-30 * unit::cm * unit::cm, 1000.0, 0.0);
  copy.setPREM(heavy);
  EXPECT_NE(In::g(copy)[1], In::g(e)[1]);
  // After the copy was given another particle, the original must still match the reference for its
  // own; shared storage would have overwritten it.
  double g_mantle = 0;
  expectedShares(kMantle, p, &g_mantle);
  EXPECT_NEAR(In::g(e)[1] / g_mantle, 1, 1e-13);
}
