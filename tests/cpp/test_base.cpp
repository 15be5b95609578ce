// Random source, particle kinematics and the rotation helper.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "velunith/Base.hpp"

using Vec = Eigen::Vector3d;
using velunith::RandomNumber;

namespace {

// Minimal interaction model: the kinematics of the base class need one.
struct PlainParticle : velunith::Particle<Vec, double> {
  explicit PlainParticle(double mass) : Particle(false) { m = mass; }
  double totalCrossSection(const velunith::Target&) const override { return 0; }
  double scatteringSampleTr(const velunith::Target&, RandomNumber<double>&) override { return 0; }
  double scatteringCosTheta(const velunith::Target&, double) override { return 1; }
};

double canonical(std::uint64_t x) {
  double u = static_cast<double>(x) * 0x1p-64;
  return u < 1.0 ? u : std::nextafter(1.0, 0.0);
}

}  // namespace

TEST(RandomNumber, StandardCheckValueOfTheEngine) {
  // The C++ standard fixes the 10000th output of a default-constructed
  // std::mt19937_64; seed 5489 is the default seed.
  RandomNumber<double> rn(5489);
  double last = 0;
  for (int i = 0; i < 10000; ++i) last = rn.uniform_xi();
  EXPECT_EQ(last, canonical(9981545732273789042ULL));
}

TEST(RandomNumber, EachOperationConsumesOneOutput) {
  RandomNumber<double> rn(11);
  std::mt19937_64 ref(11);
  EXPECT_EQ(rn.uniform_xi(), canonical(ref()));
  EXPECT_EQ(rn.uniform_phi(), canonical(ref()) * (2 * M_PI));
  EXPECT_EQ(rn.uniform_costheta(), canonical(ref()) * 2.0 - 1.0);
  EXPECT_EQ(rn.uniform_ab(3, 1), canonical(ref()) * (1.0 - 3.0) + 3.0);
  // A copy continues with the same future draws.
  RandomNumber<double> copy = rn;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(copy.uniform_xi(), rn.uniform_xi());
}

TEST(RandomNumber, RoundingToOneIsMappedBelowOne) {
  EXPECT_EQ(canonical(~0ULL), std::nextafter(1.0, 0.0));
  EXPECT_LT(canonical(~0ULL) * (2 * M_PI), 2 * M_PI);
}

TEST(CounterStream, PhiloxCheckValues) {
  // Philox4x64-10 with counter 0 and key 0 (the published known answer).
  const auto zero = velunith::detail::Philox4x64::block({{0, 0, 0, 0}}, {{0, 0}});
  EXPECT_EQ(zero, (std::array<std::uint64_t, 4>{{0x16554d9eca36314cULL, 0xdb20fe9d672d0fdcULL,
                                                 0xd7e772cee186176bULL, 0x7e68b68aec7ba23bULL}}));
  // Stream 7 under a full key: the outputs of NumPy's Philox bit generator
  // started at the counter (0, 7, 0, 0).
  auto rn = RandomNumber<double>::counter_stream(0x0123456789abcdefULL, 0xfedcba9876543210ULL, 7);
  EXPECT_TRUE(rn.is_counter_stream());
  const std::uint64_t expected[] = {0x6e8ea426bd522856ULL, 0xd017a3b5d1c5375dULL,
                                    0x33df57095658e672ULL, 0x2ad3969372a40767ULL,
                                    0xbe0077c777cbfc20ULL, 0x37821034af232f73ULL};
  for (std::uint64_t x : expected) EXPECT_EQ(rn.uniform_xi(), canonical(x));
}

TEST(CounterStream, DrawsAndCopiesBehaveAsForTheTwister) {
  auto a = RandomNumber<double>::counter_stream(3, 4, 5);
  a.uniform_phi();  // mid-block copies continue the same block
  RandomNumber<double> b = a;
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(a.uniform_costheta(), b.uniform_costheta());
    EXPECT_EQ(a.uniform_ab(2, 5), b.uniform_ab(2, 5));
  }
  // Each operation consumes one output and applies the same three steps.
  auto c = RandomNumber<double>::counter_stream(3, 4, 5);
  auto d = RandomNumber<double>::counter_stream(3, 4, 5);
  const double u = d.uniform_xi();
  EXPECT_EQ(c.uniform_phi(), u * (2 * M_PI));
  // Restarting in place gives the stream from its start, whatever came before.
  RandomNumber<double> e(99);
  e.uniform_xi();
  EXPECT_FALSE(e.is_counter_stream());
  velunith::detail::restart_counter_stream(e, 3, 4, 5);
  auto f = RandomNumber<double>::counter_stream(3, 4, 5);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(e.uniform_xi(), f.uniform_xi());
  // Streams differ in every key word and the stream number.
  const double x = RandomNumber<double>::counter_stream(3, 4, 5).uniform_xi();
  EXPECT_NE(x, RandomNumber<double>::counter_stream(2, 4, 5).uniform_xi());
  EXPECT_NE(x, RandomNumber<double>::counter_stream(3, 5, 5).uniform_xi());
  EXPECT_NE(x, RandomNumber<double>::counter_stream(3, 4, 6).uniform_xi());
}

TEST(Particle, NonRelativisticAndRelativisticBranchesOfSetV) {
  PlainParticle p(2.0);
  p.setV(Vec(5e-5, 0, 0));
  EXPECT_EQ(p.p3, Vec(1e-4, 0, 0));
  EXPECT_DOUBLE_EQ(p.T, 0.5 * 2.0 * 5e-5 * 5e-5);
  p.setV(Vec(0, 0.5, 0));
  const double gamma = 1 / std::sqrt(0.75);
  EXPECT_NEAR(p.T, (gamma - 1) * 2.0, 1e-15);
  EXPECT_NEAR(p.p3[1], 0.5 * 2.0 * gamma, 1e-15);
  EXPECT_NEAR(p.ep.norm(), 1.0, 1e-15);
}

TEST(Particle, MomentumRoundTripAndStrictThreshold) {
  PlainParticle p(3.0);
  for (double ratio : {1e-7, 5e-5, 9.99e-5, 1e-4, 1e-3, 0.3, 10.0}) {
    const Vec mom = Vec(1, -2, 2) / 3.0 * (ratio * p.m);
    p.setP(mom);
    // Below the threshold T is p^2/2m (relative error p^2/4m^2 <= 2.5e-9 in T,
    // half of it in p); above it sqrt(p^2 + m^2) - m cancels digits ~ eps/ratio^2.
    const double tol = ratio < 1e-4 ? 1.25e-9 : 1e-15 + 4e-16 / (ratio * ratio);
    EXPECT_NEAR(p.pFromT() / (ratio * p.m), 1.0, tol) << ratio;
    EXPECT_NEAR((p.v - mom / (p.T + p.m)).norm(), 0.0, 1e-15 * p.v.norm() + 1e-300);
    EXPECT_NEAR(p.ep.norm(), 1.0, 1e-15);
  }
  // A ratio of exactly 1e-4 takes the relativistic branch.
  p.p3 = Vec(1e-4 * 3.0, 0, 0);
  EXPECT_EQ(p.TFromP3(), std::sqrt(p.p3[0] * p.p3[0] + 9.0) - 3.0);
}

TEST(Particle, DegenerateVectorsGiveNaNWithoutThrowing) {
  PlainParticle p(1.0);
  p.setV(Vec::Zero());
  EXPECT_EQ(p.T, 0.0);
  EXPECT_EQ(p.p3, Vec::Zero());
  EXPECT_TRUE(std::isnan(p.ep[0]));
  p.setR(Vec::Zero());
  EXPECT_TRUE(std::isnan(p.er[2]));
}

TEST(Particle, EventsInSecondsAndKilometres) {
  PlainParticle p(1.0);
  p.t = 3 * velunith::unit::sec;
  p.setR(Vec(0, 0, 2 * velunith::unit::km));
  p.setP(Vec(0.1, 0, 0));
  auto e = p.toEvent();
  EXPECT_DOUBLE_EQ(e.t, 3.0);
  EXPECT_DOUBLE_EQ(e.r[2], 2.0);
  EXPECT_EQ(e.T, p.T);
  EXPECT_EQ(e.p3, p.p3);
  auto n = p.toEvent(false);
  EXPECT_EQ(n.t, p.t);
  EXPECT_EQ(n.r, p.r);
}

TEST(Rotation, RodriguesFormula) {
  Vec v(1, 0, 0);
  velunith::rotation_axis_angle(v, Vec(0, 0, 1), M_PI / 2);
  EXPECT_NEAR((v - Vec(0, 1, 0)).norm(), 0, 1e-15);

  const Vec axis = Vec(1, 2, -2) / 3.0;
  const Vec start(0.3, -0.7, 1.1);
  for (double theta : {0.0, 0.4, 2.0, 2 * M_PI}) {
    Vec w = start;
    velunith::rotation_axis_angle(w, axis, theta);
    EXPECT_NEAR(w.norm(), start.norm(), 1e-14);
    EXPECT_NEAR(w.dot(axis), start.dot(axis), 1e-14);  // rotation keeps the axial part
    // Angle between the perpendicular parts is theta (reference: Eigen's AngleAxis).
    const Vec ref = Eigen::AngleAxisd(theta, axis) * start;
    EXPECT_NEAR((w - ref).norm(), 0, 1e-14) << theta;
  }
  Vec parallel = 2.5 * axis;
  velunith::rotation_axis_angle(parallel, axis, 1.234);
  EXPECT_NEAR((parallel - 2.5 * axis).norm(), 0, 1e-14);
  // The axis is used as given: a length-2 axis at zero angle scales by |n|^2.
  Vec scaled = start;
  velunith::rotation_axis_angle(scaled, Vec(0, 2, 0), 0.0);
  EXPECT_NEAR((scaled - 4 * start).norm(), 0, 1e-14);
}
