// Straight-line transport: its samplers against exact distributions (GSL),
// and the medium it reads from the layered Earth and from a shell model
// against the Earth models' own densities and compositions.
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>
#include <gtest/gtest.h>

#include "ks_distance.hpp"
#include "velunith/PREMEarth.hpp"
#include "velunith/ShellEarth.hpp"
#include "velunith/detail/straight_line.hpp"

namespace {

using Vec = Eigen::Vector3d;
using velunith::RandomNumber;
namespace unit = velunith::unit;
namespace detail = velunith::detail;

TEST(StraightLineSamplers, PoissonCountsFollowThePoissonLaw) {
  // Chi-square of the counts against the exact probabilities, for the
  // inversion (3), the transformed rejection (40, 2000) and the normal
  // count (1e9, mean and variance only). Bins with fewer than 20 expected
  // counts are pooled. False-alarm rate 1e-4 per mean.
  for (const double mu : {3.0, 40.0, 2000.0}) {
    RandomNumber<double> rn = RandomNumber<double>::counter_stream(5, 6, 7);
    const int n = 100000;
    std::vector<double> seen(static_cast<std::size_t>(mu * 3 + 50), 0);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t k = detail::straight_line_poisson(mu, rn);
      if (k < seen.size()) seen[k] += 1;
    }
    double chi2 = 0, pool_o = 0, pool_e = 0;
    int dof = -1;
    for (std::size_t k = 0; k < seen.size(); ++k) {
      pool_o += seen[k];
      pool_e += n * gsl_ran_poisson_pdf(static_cast<unsigned>(k), mu);
      if (pool_e >= 20) {
        chi2 += (pool_o - pool_e) * (pool_o - pool_e) / pool_e;
        ++dof;
        pool_o = pool_e = 0;
      }
    }
    EXPECT_LT(chi2, gsl_cdf_chisq_Qinv(1e-4, dof)) << "mu = " << mu;
  }
  RandomNumber<double> rn = RandomNumber<double>::counter_stream(5, 6, 8);
  const double mu = 1e9;
  double s = 0, s2 = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const double k = static_cast<double>(detail::straight_line_poisson(mu, rn));
    s += k - mu;
    s2 += (k - mu) * (k - mu);
  }
  EXPECT_LT(std::fabs(s / n), 4 * std::sqrt(mu / n));
  EXPECT_NEAR(s2 / n / mu, 1, 4 * std::sqrt(2.0 / n));
}

TEST(StraightLineSamplers, GammaVariatesFollowTheGammaLaw) {
  // Kolmogorov-Smirnov distance against GSL's distribution function, below
  // 1.95 / sqrt(n) (false-alarm rate 1e-3 per shape).
  for (const double shape : {0.3, 2.5, 4e4}) {
    RandomNumber<double> rn = RandomNumber<double>::counter_stream(9, 6, 7);
    std::vector<double> x(20000);
    for (double& v : x) v = detail::straight_line_gamma(shape, rn);
    const double d =
        test_support::ks_distance(x, [shape](double v) { return gsl_cdf_gamma_P(v, shape, 1.0); });
    EXPECT_LT(d, 1.95 / std::sqrt(20000.0)) << "shape = " << shape;
  }
}

TEST(StraightLineMedium, LayeredEarthShellsHoldItsDensities) {
  const velunith::PREMEarth<Vec, double> earth;
  const auto m = detail::straight_line_medium(earth);
  ASSERT_EQ(m.shells.size(), 10u);
  EXPECT_EQ(m.surface(), 6371 * unit::km);
  double inner = 0;
  for (std::size_t i = 0; i < m.shells.size(); ++i) {
    for (const double f : {0.01, 0.5, 0.99}) {
      const double r = inner + f * (m.shells[i].r_out - inner);
      const double rho = const_cast<velunith::PREMEarth<Vec, double>&>(earth).PREM_Mass_Density(r);
      EXPECT_NEAR(m.density(m.shell_of(r), r), rho, 1e-12 * rho) << "shell " << i;
    }
    EXPECT_EQ(m.shells[i].region, i <= 1 ? 0u : 1u);
    inner = m.shells[i].r_out;
  }
}

TEST(StraightLineMedium, ChordColumnsAreTheIntegralsOfTheDensity) {
  // The closed form against 64 panels of 16-point Gauss-Legendre along
  // chords through the centre, at mid radius and grazing, over a whole
  // shell and over short pieces, for every cubic of the layered Earth.
  const velunith::PREMEarth<Vec, double> earth;
  const auto m = detail::straight_line_medium(earth);
  using GL = detail::GaussLegendre16<double>;
  const double R = m.surface();
  for (std::size_t k = 0; k < m.shells.size(); ++k) {
    const double r_out = m.shells[k].r_out;
    for (const double b : {0.0, 0.5 * r_out, 0.999 * r_out}) {
      const double u_top = std::sqrt(r_out * r_out - b * b);
      for (const auto& piece : {std::array<double, 2>{{-u_top, u_top}},
                                std::array<double, 2>{{0.3 * u_top, 0.3 * u_top + 1e-3 * R}}}) {
        double want = 0;
        const double h = (piece[1] - piece[0]) / 64;
        for (int p = 0; p < 64; ++p)
          for (int i = 0; i < 8; ++i)
            for (const double sg : {-1.0, 1.0}) {
              const double u = piece[0] + h * (p + 0.5 + sg * GL::x[i] / 2);
              want += h / 2 * GL::w[i] * m.density(k, std::sqrt(b * b + u * u));
            }
        const double got = m.chord_column(k, b * b, m.chord_point(b * b, piece[0]),
                                          m.chord_point(b * b, piece[1]));
        EXPECT_NEAR(got, want, 1e-11 * std::fabs(want)) << "shell " << k << " b " << b / R;
      }
    }
  }
}

TEST(StraightLineMedium, ShellModelShellsHoldItsDensitiesAndCompositions) {
  // The layered Earth to 1 km below the ground, rock of a rising density
  // above it and an air shell, in a model shrunk by 0.99: densities of the
  // model (the physical ones / scale) and one region per composition.
  const double R = 6371 * unit::km;
  velunith::ShellEarth<Vec, double> earth(0.99);
  earth.addLayeredEarth(R - unit::km);
  const std::size_t rock = earth.addComposition(
      {velunith::Target("O16", 8, 16, 16 * 0.9315), velunith::Target("Si28", 14, 28, 28 * 0.9315)},
      {0.5, 0.5});
  earth.addShell(R - 10 * unit::m, 2.0, 0.5, 0, 0, rock);
  const std::size_t air =
      earth.addComposition({velunith::Target("N14", 7, 14, 14 * 0.9315)}, {1.0});
  earth.addShell(R, 1.2e-3, 0, 0, 0, air);
  const auto m = detail::straight_line_medium(earth);
  ASSERT_EQ(m.shells.size(), earth.shellCount());
  ASSERT_EQ(m.regions.size(), earth.compositionCount());
  EXPECT_EQ(m.surface(), earth.outerRadius());
  double inner = 0;
  for (std::size_t i = 0; i < m.shells.size(); ++i) {
    for (const double f : {0.01, 0.5, 0.99}) {
      const double r = inner + f * (m.shells[i].r_out - inner);
      const double rho = earth.massDensity(r);
      EXPECT_NEAR(m.density(m.shell_of(r), r), rho, 1e-12 * rho) << "shell " << i;
    }
    EXPECT_EQ(m.shells[i].region, earth.shellComposition(i));
    inner = m.shells[i].r_out;
  }
  EXPECT_EQ(m.shells.back().region, air);
  EXPECT_EQ(m.regions[rock].targets.size(), 2u);
  EXPECT_NEAR(m.regions[rock].weights[1], 0.5 / earth.compositionNucleus(rock, 1).m, 1e-15);
  const velunith::ShellEarth<Vec, double> empty;
  EXPECT_THROW(detail::straight_line_medium(empty), std::invalid_argument);
}

}  // namespace
