// A particle model written in this file alone, used by the Earth models of
// the table path: the Earth models learn what they need of a model through
// the particle interface (whether its cross-sections depend on the energy,
// and a sampler of them to tabulate), so that a new model is one header and
// the Earth headers include no particle model and no GSL.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "velunith/HomoEarth.hpp"
#include "velunith/PREMEarth.hpp"
#include "velunith/PREMEarthDelta.hpp"
#include "velunith/ShellEarth.hpp"

#if defined(VELUNITH_SIDM_HPP) || defined(VELUNITH_SIHELMDM_HPP) || \
    defined(VELUNITH_SIMODELDM_HPP) || defined(VELUNITH_FORMFACTOR_HPP)
#error "an Earth header includes a particle model header"
#endif
#if defined(__GSL_TYPES_H__) || defined(__GSL_ERRNO_H__) || defined(__GSL_SPLINE_H__) || \
    defined(__GSL_INTEGRATION_H__)
#error "an Earth header includes a GSL header"
#endif

namespace {

using Vec = Eigen::Vector3d;
using Rn = velunith::RandomNumber<double>;
using velunith::Target;
namespace unit = velunith::unit;

// Coherent cross-sections sigma0 A^2 s(T) with s = 1 up to the knee and
// T / T_knee above it, up to T_top (GeV), above which the model refuses to
// compute; with `constant`, s = 1 at every energy. Scatterings keep the
// direction and take a uniform share of up to half the kinetic energy.
class RampDM : public velunith::Particle<Vec, double> {
 public:
  RampDM(double sigma0, double m, double T_knee, double T_top, bool constant = false)
      : velunith::Particle<Vec, double>(false), knee_(T_knee), top_(T_top), constant_(constant) {
    this->sigma0 = sigma0;
    this->m = m;
  }

  double totalCrossSection(const Target& t) const override {
    if (!(this->T <= top_)) throw std::runtime_error("RampDM: kinetic energy above the model's");
    const double s = constant_ || this->T <= knee_ ? 1 : this->T / knee_;
    return this->sigma0 * t.A * t.A * s;
  }
  double scatteringSampleTr(const Target&, Rn& rn) override {
    return 0.5 * this->T * rn.uniform_xi();
  }
  double scatteringCosTheta(const Target&, double) override { return 1; }

  bool constantCrossSections() const override { return constant_; }
  std::unique_ptr<velunith::CrossSectionSampler<double>> crossSectionSampler() const override;
  std::vector<double> crossSectionData(const Target&) const override { return {knee_, top_}; }

  double knee_, top_;
  bool constant_;
};

// The ramp's sampler: a copy of the model set to each energy asked for.
class RampSampler : public velunith::CrossSectionSampler<double> {
 public:
  explicit RampSampler(const RampDM& p) : q_(p) {}
  std::vector<double> kinks(const Target&) const override { return {q_.knee_, q_.top_}; }
  double totalCrossSection(const Target& t, double T) override {
    q_.T = T;
    return q_.totalCrossSection(t);
  }

 private:
  RampDM q_;
};

std::unique_ptr<velunith::CrossSectionSampler<double>> RampDM::crossSectionSampler() const {
  return std::make_unique<RampSampler>(*this);
}

// A model that can neither be taken as constant nor be tabulated.
class OpaqueDM : public RampDM {
 public:
  using RampDM::RampDM;
  std::unique_ptr<velunith::CrossSectionSampler<double>> crossSectionSampler() const override {
    return nullptr;
  }
  std::vector<double> crossSectionData(const Target&) const override { return {}; }
};

const double kms = unit::km / unit::sec;

// Flight lengths (1/GeV) of n flights of p from 1 km below the surface,
// moving inward at 300 km/s, or -1 for a flight that leaves the Earth.
template <class E>
std::vector<double> flights(RampDM& p, E& earth, Rn& rn, int n) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    p.setR(Vec(0, 0, velunith::constant::rEarth - 1 * unit::km));
    p.setV(Vec(0.3, 0.2, -1.0).normalized() * (300 * kms));
    p.in_earth = true;
    const Vec r0 = p.r;
    earth.propagate(p, rn);
    out.push_back(p.in_earth ? (p.r - r0).norm() : -1.0);
  }
  return out;
}

// The table path of each Earth model with the ramp model (T = 5e-6 GeV for
// 10 GeV at 300 km/s, on the ramp) gives the flights of the default path
// that evaluates the cross-sections at every flight, to the table's
// precision; with the constant model the flights of the cached path, bit
// for bit, and no table.
template <class E>
void checkTablePath(E direct, E cached) {
  const int n = 3000;
  // An optical depth of order one along the chord: flights end in every
  // shell or leave the Earth.
  const double sigma0 = 2e-37 * unit::cm * unit::cm;
  RampDM ramp(sigma0, 10.0, 1e-6, 1e-4);
  E table;
  table.useCrossSectionTable(ramp);
  ASSERT_NE(table.crossSectionTable(), nullptr);
  Rn a(21), b(21);
  const std::vector<double> x = flights(ramp, direct, a, n);
  const std::vector<double> y = flights(ramp, table, b, n);
  int left = 0;
  for (int i = 0; i < n; ++i) {
    left += x[i] < 0;
    if (x[i] < 0 || y[i] < 0) {
      ASSERT_EQ(x[i], y[i]) << i;
    } else {
      ASSERT_NEAR(y[i], x[i], 1e-7 * x[i] + 1e-9 * unit::km) << i;
    }
  }
  EXPECT_GT(left, 100);  // both outcomes occur
  EXPECT_LT(left, n - 100);

  RampDM flat(5 * sigma0, 10.0, 1e-6, 1e-4, true);
  E constant;
  constant.useCrossSectionTable(flat);
  EXPECT_EQ(constant.crossSectionTable(), nullptr);
  cached.setCache(flat);
  Rn c(22), d(22);
  EXPECT_EQ(flights(flat, cached, c, n), flights(flat, constant, d, n));
}

TEST(ModelTraits, NewModelOnTheTablePathOfEveryEarthModel) {
  using Prem = velunith::PREMEarth<Vec, double>;
  using Delta = velunith::PREMEarthDelta<Vec, double>;
  using Homo = velunith::HomoEarth<Vec, double>;
  checkTablePath(Prem(velunith::constant::rEarth, unit::m, true), Prem());
  checkTablePath(Delta(velunith::constant::rEarth, unit::m, true), Delta());
  checkTablePath(Homo(), Homo());
}

// A table is kept while the model's data are those of its build and
// rebuilt when they change; a model that is neither constant nor
// tabulable is refused, leaving the path as it was.
TEST(ModelTraits, TableKeptForTheSameDataAndModelsWithoutSamplerRefused) {
  velunith::PREMEarth<Vec, double> prem;
  const double sigma0 = 1e-39 * unit::cm * unit::cm;
  RampDM ramp(sigma0, 10.0, 1e-6, 1e-4);
  prem.useCrossSectionTable(ramp);
  const auto first = prem.crossSectionTable();
  EXPECT_DOUBLE_EQ(first->Tmin(), 1e-6);
  EXPECT_DOUBLE_EQ(first->Tmax(), 1e-4);
  prem.useCrossSectionTable(RampDM(ramp));
  EXPECT_EQ(prem.crossSectionTable(), first);
  prem.useCrossSectionTable(RampDM(sigma0, 10.0, 2e-6, 1e-4));
  EXPECT_NE(prem.crossSectionTable(), first);
  EXPECT_FALSE(first->builtFor(RampDM(sigma0, 10.0, 1e-6, 1e-4, true)));
  EXPECT_FALSE(first->builtFor(OpaqueDM(sigma0, 10.0, 1e-6, 1e-4)));
  const auto second = prem.crossSectionTable();
  EXPECT_THROW(prem.useCrossSectionTable(OpaqueDM(sigma0, 10.0, 3e-6, 1e-4)),
               std::invalid_argument);
  EXPECT_EQ(prem.crossSectionTable(), second);
}

}  // namespace
