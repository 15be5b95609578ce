// Fast samplers of the initial conditions, against exact distributions:
// the ziggurat's tables and its normal numbers (Kolmogorov-Smirnov and tail
// fractions), points on the disk and on the sphere, the acceptance of the
// halo sampler in its analytic limits. Statistical checks use fixed seeds;
// each fails by chance with probability below 1e-4.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "ks_distance.hpp"
#include "velunith/Initialization.hpp"
#include "velunith/Sampling.hpp"

namespace {

using Vec = Eigen::Vector3d;
using velunith::RandomNumber;
namespace detail = velunith::detail;
namespace constant = velunith::constant;

using test_support::ks_distance;

// Critical KS distance for a false-alarm rate of 1e-4: sqrt(-ln(5e-5) / 2) / sqrt(n).
double ks_critical(std::size_t n) { return 2.2252 / std::sqrt(static_cast<double>(n)); }

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// |k - n p| within 4.5 binomial standard deviations (false alarm 7e-6).
void expect_binomial(std::size_t k, std::size_t n, double p) {
  const double sd = std::sqrt(n * p * (1 - p));
  EXPECT_LT(std::fabs(k - n * p), 4.5 * sd) << k << " of " << n << ", p = " << p;
}

TEST(Ziggurat, LayersHaveEqualAreaAndCloseAtThePeak) {
  const detail::NormalZiggurat& z = detail::normal_ziggurat();
  auto f = [](double x) { return std::exp(-0.5 * x * x); };
  // Base strip: rectangle [0, r] x [0, f(r)] plus the tail beyond r.
  const double tail = std::sqrt(M_PI / 2) * std::erfc(z.r / std::sqrt(2.0));
  EXPECT_NEAR(z.r * f(z.r) + tail, z.v, 1e-15);
  EXPECT_NEAR(z.x[0] * f(z.r), z.v, 1e-15);
  // Every box of layer i >= 1 has the area v, the top one included.
  for (int i = 1; i < detail::NormalZiggurat::layers; ++i) {
    EXPECT_NEAR(z.x[i] * (f(z.x[i + 1]) - f(z.x[i])), z.v, 1e-12 * z.v) << i;
  }
  EXPECT_EQ(z.x[detail::NormalZiggurat::layers], 0.0);
  // The published value for 128 layers (Marsaglia & Tsang 2000).
  EXPECT_NEAR(z.r, 3.442619855899, 1e-11);
}

TEST(NormalSampler, FollowsTheNormalDistributionIntoTheTails) {
  auto rn = RandomNumber<double>::counter_stream(2026, 7, 0);
  const detail::NormalSampler normal;
  const std::size_t n = 2000000;
  std::vector<double> x(n);
  for (auto& v : x) v = normal(rn);
  EXPECT_LT(ks_distance(x, normal_cdf), ks_critical(n));
  // The tail beyond r comes from its own sampler, the wedges from the
  // acceptance test: check the mass of each region.
  const double r = detail::normal_ziggurat().r;
  for (const double cut : {1.0, 2.5, r, 4.5}) {
    const std::size_t k =
        std::count_if(x.begin(), x.end(), [cut](double v) { return std::fabs(v) > cut; });
    expect_binomial(k, n, 2 * normal_cdf(-cut));
  }
  const std::size_t negative = std::count_if(x.begin(), x.end(), [r](double v) { return v < -r; });
  expect_binomial(negative, n, normal_cdf(-r));
}

TEST(NormalSampler, TailSamplerFollowsTheConditionalNormal) {
  auto rn = RandomNumber<double>::counter_stream(3, 1, 4);
  for (const double r : {detail::normal_ziggurat().r, 1.0}) {
    const std::size_t n = 500000;
    std::vector<double> x(n);
    for (auto& v : x) v = detail::normal_tail(rn, r);
    const double above = normal_cdf(-r);
    EXPECT_LT(ks_distance(x, [r, above](double t) { return 1 - normal_cdf(-t) / above; }),
              ks_critical(n))
        << "r = " << r;
  }
}

TEST(FastSamplers, IsotropicDirectionsAreUniformOnTheSphere) {
  auto rn = RandomNumber<double>::counter_stream(5, 5, 5);
  const std::size_t n = 400000;
  std::vector<double> z(n), phi(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Vec d = detail::fast_isotropic_direction<Vec>(rn);
    ASSERT_NEAR(d.norm(), 1, 1e-12);
    z[i] = d[2];
    phi[i] = std::atan2(d[1], d[0]);
  }
  // Archimedes: z uniform on [-1, 1]; the azimuth uniform on (-pi, pi].
  EXPECT_LT(ks_distance(z, [](double t) { return 0.5 * (t + 1); }), ks_critical(n));
  EXPECT_LT(ks_distance(phi, [](double t) { return (t + M_PI) / (2 * M_PI); }), ks_critical(n));
}

TEST(FastSamplers, DiskPointsAreUniformOnTheDiskFacingTheDirection) {
  const double radius = constant::rEarth, R = 1.1 * constant::rEarth;
  // Directions along the axes (the frame's special cases) and an oblique one.
  const Vec directions[] = {Vec(0, 0, 1), Vec(0, 0, -1), Vec(1, 0, 0), Vec(0, -3, 0),
                            Vec(1, 2, -2)};
  auto rn = RandomNumber<double>::counter_stream(9, 9, 9);
  for (const Vec& vi : directions) {
    detail::FastDiskSampler<Vec, double> disk(radius, R);
    disk.set_direction(vi);
    const Vec ez = -vi.normalized();
    const std::size_t n = 100000;
    std::vector<double> area(n), angle(n);
    Vec e1 = Vec::Zero();
    for (std::size_t i = 0; i < n; ++i) {
      const Vec x = disk(rn);
      const Vec in_plane = x - R * ez;
      ASSERT_NEAR(in_plane.dot(ez), 0, 1e-9 * radius);
      ASSERT_LE(in_plane.norm(), radius * (1 + 1e-12));
      if (i == 0) e1 = in_plane.normalized();
      const Vec e2 = ez.cross(e1);
      area[i] = in_plane.squaredNorm() / (radius * radius);
      angle[i] = std::atan2(in_plane.dot(e2), in_plane.dot(e1));
    }
    // Uniform in area: (rho / radius)^2 uniform on [0, 1], the angle on (-pi, pi].
    EXPECT_LT(ks_distance(area, [](double t) { return t; }), ks_critical(n));
    EXPECT_LT(ks_distance(angle, [](double t) { return (t + M_PI) / (2 * M_PI); }), ks_critical(n));
  }
}

// A particle with the momentum p3 at r, its direction set (the state
// inject looks at).
struct Probe : velunith::Particle<Vec, double> {
  Probe() : velunith::Particle<Vec, double>(false) { m = 1; }
  double totalCrossSection(const velunith::Target&) const override { return 0; }
  double scatteringSampleTr(const velunith::Target&, RandomNumber<double>&) override { return 0; }
  double scatteringCosTheta(const velunith::Target&, double) override { return 1; }
};

TEST(FastSamplers, EntryPointsAreWhereInjectTakesTheDiskPoints) {
  const double earth = constant::rEarth;
  // The usual disk, and one twice as wide as the sphere (half its lines miss).
  for (const double radius : {earth, 2 * earth}) {
    const Vec vi(0.3, -1, 0.2);
    detail::FastDiskSampler<Vec, double> disk(radius, 3 * earth);
    disk.set_direction(vi);
    std::size_t missed = 0;
    for (std::uint64_t i = 0; i < 2000; ++i) {
      auto a = RandomNumber<double>::counter_stream(4, 5, i);
      auto b = RandomNumber<double>::counter_stream(4, 5, i);
      Vec point;
      double x = 0, distance = 0;
      const bool hit = disk.entry_point(a, earth, point, x, distance);
      Probe p;
      p.setP(vi);
      p.setR(disk(b));
      if (!hit) {
        ++missed;
        ASSERT_EQ(point, p.r);  // the disk point itself
        EXPECT_THROW(velunith::inject(p), std::runtime_error);
        continue;
      }
      velunith::inject(p);
      ASSERT_TRUE(p.in_earth);
      ASSERT_LT((point - p.r).norm(), 1e-9 * earth) << i;
      ASSERT_NEAR(point.norm(), earth, 1e-12 * earth);
      ASSERT_NEAR(distance, point.norm(), 1e-15 * earth);
      // Put just inside, so that the particle needs no further step.
      if (x > 1e-3 * earth) {
        ASSERT_LE(velunith::vec_norm(point), earth) << i;
      }
      // x is half the chord: the far intersection lies 2 x further on.
      ASSERT_NEAR((point + 2 * x * vi.normalized()).norm(), earth, 1e-9 * earth);
    }
    if (radius == earth) {
      EXPECT_EQ(missed, 0u);
    } else {
      // A quarter of the disk's area lies in front of the sphere: 1500 of
      // 2000 miss on average (sd 19; 6 sd either way).
      EXPECT_NEAR(static_cast<double>(missed), 1500, 120);
    }
  }
}

TEST(FastHaloSampler, AcceptanceMatchesItsAnalyticLimits) {
  const double vesc = constant::vesc, v0 = constant::v0;
  const double z = vesc / v0;
  // No window: the share of the Maxwellian below vesc.
  const double below = std::erf(z) - 2 / std::sqrt(M_PI) * z * std::exp(-z * z);
  for (const double ve : {0.0, 232 * velunith::unit::km / velunith::unit::sec}) {
    EXPECT_NEAR(detail::fast_halo_acceptance(ve, 0.0, ve + vesc, vesc, v0), below, 1e-9);
  }
  // Earth at rest: the Maxwell speed distribution's mass on [a, b].
  auto maxwell_cdf = [v0](double u) {
    const double s = u / v0;
    return std::erf(s) - 2 / std::sqrt(M_PI) * s * std::exp(-s * s);
  };
  const double a = 0.5 * v0, b = 1.7 * v0;
  EXPECT_NEAR(detail::fast_halo_acceptance(0.0, a, b, vesc, v0), maxwell_cdf(b) - maxwell_cdf(a),
              1e-9);
  // A moving Earth and a window: the share of the driver's Earth-frame
  // velocities (no window) inside it, times the share below vesc.
  const double kms = velunith::unit::km / velunith::unit::sec;
  const Vec ve(0, 232 * kms, 0);
  const double lo = 300 * kms, hi = 500 * kms;
  const double p = detail::fast_halo_acceptance(ve.norm(), lo, hi, vesc, v0) / below;
  auto rn = RandomNumber<double>::counter_stream(4, 4, 4);
  const std::size_t n = 1000000;
  std::size_t inside = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double u = velunith::sample_halo_velocity_earth_frame(ve, rn).norm();
    inside += (u >= lo && u <= hi);
  }
  expect_binomial(inside, n, p);
}

TEST(FastHaloSampler, NarrowWindowsFallBackToTheDriverSampler) {
  const Vec ve(0, 232 * velunith::unit::km / velunith::unit::sec, 0);
  const double kms = velunith::unit::km / velunith::unit::sec;
  EXPECT_FALSE((detail::FastHaloSampler<Vec, double>(ve, 0, -1, constant::vesc, constant::v0)
                    .uses_driver_sampler()));
  // Earth-frame speeds of 720-776 km/s: far in the tail.
  const detail::FastHaloSampler<Vec, double> tail(ve, 720 * kms, -1, constant::vesc, constant::v0);
  EXPECT_TRUE(tail.uses_driver_sampler());
  auto rn = RandomNumber<double>::counter_stream(1, 2, 3);
  for (int i = 0; i < 1000; ++i) {
    const double u = tail(rn).norm();
    ASSERT_GE(u, 720 * kms);
    ASSERT_LE(u, ve.norm() + constant::vesc);
  }
  // The window checks are those of the driver's sampler.
  EXPECT_THROW(
      (detail::FastHaloSampler<Vec, double>(ve, 900 * kms, -1, constant::vesc, constant::v0)),
      std::invalid_argument);
  // A v0 that would leave the driver's sampler almost no acceptance too.
  EXPECT_THROW((detail::FastHaloSampler<Vec, double>(ve, 0, -1, constant::vesc, 1e-30)),
               std::invalid_argument);
}

}  // namespace
