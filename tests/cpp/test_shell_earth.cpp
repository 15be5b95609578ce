// The Earth of concentric shells: the layered Earth it carries is
// PREMEarth's medium, the column density of a shell is the analytic chord's,
// flights stop at exponentially distributed optical depths (checked against
// the column density) and leave in the share exp(-tau), the same in a model
// shrunk by a scale, and bad shells or compositions are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "velunith/PREMEarth.hpp"
#include "velunith/SIDM.hpp"
#include "velunith/ShellEarth.hpp"

using namespace velunith;

namespace {

using Vec = Eigen::Vector3d;
using Shells = ShellEarth<Vec, double>;
const double km = unit::km;
const double R_E = constant::rEarth;
const double g_cm3 = unit::gram / (unit::cm * unit::cm * unit::cm);

std::vector<Target> lead() { return {Target("Pb", 82, 207, 207 * constant::mu)}; }

}  // namespace

TEST(ShellEarth, LayeredEarthIsPREMEarthsMedium) {
  Shells e;
  e.addLayeredEarth(R_E);
  PREMEarth<Vec, double> prem;
  EXPECT_EQ(e.shellCount(), 10u);
  for (double r_km = 0; r_km <= 6371; r_km += 7.3)
    EXPECT_NEAR(e.massDensity(r_km * km), prem.PREM_Mass_Density(r_km * km),
                1e-13 * prem.PREM_Mass_Density(0))
        << r_km;
  EXPECT_EQ(e.massDensity(R_E + 1 * km), 0);
  // The layered Earth resumed above a lead shell inside the mantle.
  Shells cut;
  cut.addLayeredEarth(5000 * km);
  const std::size_t pb = cut.addComposition(lead(), {1.0});
  cut.addShell(5000.5 * km, 11.35, 0, 0, 0, pb);
  cut.addLayeredEarth(R_E);
  EXPECT_EQ(cut.compositionCount(), 3u);
  for (double r_km : {100.0, 3000.0, 4999.9, 5000.7, 5800.0, 6370.0})
    EXPECT_NEAR(cut.massDensity(r_km * km), prem.PREM_Mass_Density(r_km * km),
                1e-13 * prem.PREM_Mass_Density(0))
        << r_km;
  EXPECT_NEAR(cut.massDensity(5000.2 * km), 11.35 * g_cm3, 1e-13 * g_cm3);
  // The same nuclei, by name.
  const std::vector<Target>& a = e.getTargets();
  std::vector<std::string> names;
  for (const Target& t : a) names.push_back(t.name);
  for (const Target& t : prem.getTargets())
    EXPECT_NE(std::find(names.begin(), names.end(), t.name), names.end()) << t.name;
}

// The column density of a uniform shell along chords of several impact
// parameters against 2 rho (sqrt(R2^2 - b^2) - sqrt(R1^2 - b^2)) (the
// inner term absent when the chord misses the inner sphere), in the
// physical and in a shrunk model.
TEST(ShellEarth, ColumnDensityOfAShellIsTheAnalyticChord) {
  const double R1 = 6000 * km, R2 = 6371 * km, rho = 2.65;
  for (const double scale : {1.0, 0.98}) {
    Shells e(scale);
    const std::size_t k = e.addComposition(lead(), {1.0});
    e.addShell(R1, 0, 0, 0, 0, k);
    e.addShell(R2, rho, 0, 0, 0, k);
    for (const double b_km : {0.0, 3000.0, 5999.0, 6001.0, 6300.0}) {
      const double b = b_km * km;
      double chord = 2 * std::sqrt(R2 * R2 - b * b);
      if (b < R1) chord -= 2 * std::sqrt(R1 * R1 - b * b);
      const Vec start(b * scale, 0, -2 * R2 * scale);
      const double column = e.columnDensity(start, Vec(0, 0, 1), 4 * R2 * scale);
      EXPECT_NEAR(column / (rho * g_cm3 * chord), 1.0, 1e-12) << b_km << " km, scale " << scale;
    }
  }
}

// A medium of one composition (lead nuclei) in a polynomial core, a uniform
// mantle and a dense outer shell: flights from several starts stop at
// optical depths tau = g * column (g = sigma_Pb / m_Pb, the column from
// columnDensity, checked above) with 1 - exp(-tau) uniform on
// (0, 1 - exp(-tau_exit)), and the share exp(-tau_exit) leaves; the same in
// a shrunk model. Each check at 4 sigma (false alarm 6e-5 per check, 24
// checks).
TEST(ShellEarth, FlightsStopAtExponentialOpticalDepths) {
  SIDM<Vec, double> model(2e-36 * unit::cm * unit::cm, 0.5);
  const Target pb = lead()[0];
  const double g = model.totalCrossSection(pb) / pb.m;
  for (const double scale : {1.0, 0.985}) {
    Shells e(scale);
    const std::size_t k = e.addComposition(lead(), {1.0});
    e.addShell(6000 * km, 5, -2, 0.5, -0.3, k);
    e.addShell(6369 * km, 3, 0, 0, 0, k);
    e.addShell(6371 * km, 11.35, 0, 0, 0, k);
    e.setCache(model);
    RandomNumber<double> rn(77);
    const std::vector<std::pair<Vec, Vec>> starts = {
        {Vec(0, 0, 6370 * km), Vec(0.2, 0.1, -1).normalized()},
        {Vec(0, 0, 6370 * km), Vec(1, 0, -0.05).normalized()},
        {Vec(0, 3000 * km, 0), Vec(0, -0.6, 0.8)},
        {Vec(0, 0, 0), Vec(0, 0, 1)},
        {Vec(0, 0, 6000 * km), Vec(0.1, 0, -1).normalized()},
        {Vec(0, 0, 6369 * km), Vec(0, 0.1, 1).normalized()},
    };
    for (const auto& sd : starts) {
      const Vec start = scale * sd.first;
      const Vec dir = sd.second;
      const double b = start.dot(dir);
      const double R = e.outerRadius();
      const double L = -b + std::sqrt(b * b - start.squaredNorm() + R * R);
      const double tau_exit = g * e.columnDensity(start, dir, L);
      const double stop_share = 1 - std::exp(-tau_exit);
      const int n = 4000;
      int left = 0;
      double sum_u = 0;
      int stopped = 0;
      for (int i = 0; i < n; ++i) {
        SIDM<Vec, double> p(2e-36 * unit::cm * unit::cm, 0.5, 0.0, start,
                            (300 * km / unit::sec) * dir);
        p.in_earth = true;
        e.propagate(p, rn);
        if (!p.in_earth) {
          ++left;
          continue;
        }
        const double flown = (p.r - start).norm();
        ASSERT_LE(flown, L * (1 + 1e-12));
        ++stopped;
        sum_u += (1 - std::exp(-g * e.columnDensity(start, dir, flown))) / stop_share;
      }
      const double q = std::exp(-tau_exit);
      EXPECT_LE(std::abs(left - n * q), 4.0 * std::sqrt(n * q * (1 - q)) + 1)
          << "scale " << scale << ", tau_exit " << tau_exit;
      if (stopped > 50) {
        EXPECT_LE(std::abs(sum_u / stopped - 0.5), 4.0 / std::sqrt(12.0 * stopped))
            << "scale " << scale << ", tau_exit " << tau_exit;
      }
    }
  }
}

TEST(ShellEarth, RefusesBadShellsAndCompositions) {
  Shells e;
  EXPECT_THROW(e.addComposition(lead(), {0.9}), std::invalid_argument);
  EXPECT_THROW(e.addComposition(lead(), {0.5, 0.5}), std::invalid_argument);
  EXPECT_THROW(e.addComposition({Target("Pb", 82, 208, 208 * constant::mu)}, {-1.0}),
               std::invalid_argument);
  const std::size_t k = e.addComposition(lead(), {1.0});
  EXPECT_THROW(e.addComposition({Target("Pb", 82, 208, 208 * constant::mu)}, {1.0}),
               std::invalid_argument);  // another nucleus of the same name
  EXPECT_THROW(e.addShell(1 * km, 1, 0, 0, 0, k + 1), std::invalid_argument);
  EXPECT_THROW(e.addShell(R_E, 1, -2, 0, 0, k), std::invalid_argument);  // negative at x = 1
  e.addShell(R_E, 1, 0, 0, 0, k);
  EXPECT_THROW(e.addShell(R_E, 1, 0, 0, 0, k), std::invalid_argument);
  EXPECT_THROW(e.addLayeredEarth(R_E), std::invalid_argument);
  EXPECT_THROW(Shells(0.0), std::invalid_argument);
  EXPECT_THROW(Shells(1.5), std::invalid_argument);
  RandomNumber<double> rn(1);
  Shells empty;
  SIDM<Vec, double> p(1e-33 * unit::cm * unit::cm, 0.5, 0.0, Vec(0, 0, 1 * km),
                      (300 * km / unit::sec) * Vec(0, 0, 1));
  p.in_earth = true;
  EXPECT_THROW(empty.propagate(p, rn), std::runtime_error);
}
