// SIModelDM in the library's machinery: copies through SIHelmDM keep the
// model, the Earth models' cross-section table follows its cross-sections,
// and the Lewin-Smith form factor's limits.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "cross_section_direct.hpp"
#include "velunith/CrossSectionTable.hpp"
#include "velunith/FormFactor.hpp"
#include "velunith/HomoEarth.hpp"
#include "velunith/SIModelDM.hpp"

namespace {

using Vec = Eigen::Vector3d;
using Helm = velunith::SIHelmDM<Vec, double>;
using Model = velunith::SIModelDM<Vec, double>;
using Table = velunith::CrossSectionTable<double>;
using velunith::Target;
namespace unit = velunith::unit;
const double cm2 = unit::cm * unit::cm;

std::unique_ptr<Model> lightModel(const std::vector<Target>& targets) {
  auto p = std::make_unique<Model>(1e-28 * cm2, 2.0, "lewin-smith", 0.6, "light", 0.0);
  for (const Target& t : targets) p->initCrossSectionCDF(1e-16, 1e-4, t, 300);
  p->setV(Vec(0, 0, 500 * unit::km / unit::sec));
  return p;
}

TEST(SIModelDM, CopiesThroughSIHelmDMKeepTheModel) {
  // The engine copies a model through the class it was matched as: the
  // copy must sample and weigh as the original (a sliced SIHelmDM would
  // draw recoils from the tables instead of the exact sampler).
  velunith::HomoEarth<Vec, double> earth;
  const std::vector<Target> targets = earth.getTargets();
  const auto p = lightModel(targets);
  const Helm& base = *p;
  const std::unique_ptr<Helm> copy = base.clone();
  ASSERT_NE(dynamic_cast<Model*>(copy.get()), nullptr);
  for (const Target& t : targets) {
    EXPECT_EQ(copy->totalCrossSection(t), p->totalCrossSection(t));
    velunith::RandomNumber<double> a(4), b(4);
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(copy->scatteringSampleTr(t, a), p->scatteringSampleTr(t, b));
  }
}

TEST(SIModelDM, EarthTableFollowsTheModel) {
  // The table of the homogeneous Earth's nuclei built for the model agrees
  // with the direct sums of its cross-sections at energies across the
  // table (promised 1e-6).
  velunith::HomoEarth<Vec, double> earth;
  const std::vector<Target> targets = earth.getTargets();
  const auto p = lightModel(targets);
  velunith::CrossSectionRegion<double> region;
  region.targets = targets;
  region.weights.assign(targets.size(), 1.0);
  const auto table = Table::build(*p, {region});
  auto q = lightModel(targets);
  for (double f : {0.001, 0.1, 0.5, 0.9, 0.999}) {
    const double T = table->Tmin() * std::pow(table->Tmax() / table->Tmin(), f);
    const std::vector<double> direct = direct_ln_cumulative(*q, T, {region});
    const auto pt = table->locate(T);
    EXPECT_NEAR(std::log(table->g(pt, 0)), direct.back(), 1e-6) << T;
  }
  EXPECT_TRUE(table->builtFor(*p));
  // Another coupling gives other tables: the table is not reused for it.
  auto other = std::make_unique<Model>(1e-28 * cm2, 2.0, "lewin-smith", 0.7, "light", 0.0);
  for (const Target& t : targets) other->initCrossSectionCDF(1e-16, 1e-4, t, 300);
  EXPECT_FALSE(table->builtFor(*other));
}

TEST(FormFactor, LewinSmithLimits) {
  // 1 at q = 0; its first zero at q R_n = 4.4934 (tan x = x), R_n from the
  // three parameters; the library's Helm at a real A is ff_Helm at an
  // integer one.
  EXPECT_DOUBLE_EQ(velunith::ff_LewinSmith(0.0, 131.0), 1.0);
  const double pi = 3.14159265358979323846;
  const double c = 1.23 * std::cbrt(131.0) - 0.60;
  const double Rn = std::sqrt(c * c + 7.0 / 3.0 * pi * pi * 0.52 * 0.52 - 5 * 0.81);
  const double q = 4.493409457909064 / (Rn * unit::fm);
  EXPECT_NEAR(velunith::ff_LewinSmith(q * q, 131.0), 0.0, 1e-12);
  EXPECT_EQ(velunith::ff_Helm_real(0.01, 131.0), velunith::ff_Helm(0.01, 131));
  EXPECT_THROW(velunith::ff_LewinSmith(0.01, 0.5), std::runtime_error);
}

}  // namespace
