// Scattering and propagation steps, crossing analysis and simulation drivers.
#include <gtest/gtest.h>

#include <gsl/gsl_cdf.h>

#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "velunith/Analysis.hpp"
#include "velunith/Base.hpp"
#include "velunith/Const.hpp"
#include "velunith/HomoEarth.hpp"
#include "velunith/PREMEarth.hpp"
#include "velunith/SIDM.hpp"
#include "velunith/Simulation.hpp"

namespace {

using Vec = Eigen::Vector3d;
using SIDM = velunith::SIDM<Vec, double>;
using Homo = velunith::HomoEarth<Vec, double>;
using RN = velunith::RandomNumber<double>;
using Ev = velunith::Event<Vec, double>;
using velunith::Target;
namespace unit = velunith::unit;
// In natural units (1/GeV), like the positions given to the models. Events come out in kilometres
// and seconds, so comparisons convert with unit::km and unit::sec.
const double R = velunith::constant::rEarth;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A particle at position r (1/GeV) with kinetic energy T (GeV) along dir.
SIDM makeParticle(double sigma0, double m, const Vec& r, const Vec& dir, double T) {
  SIDM p(sigma0, m);
  p.setR(r);
  p.T = T;
  // pFromT reads the kinetic energy and the mass, so T has to be set before this line. The
  // direction may have any length but zero.
  p.setP(p.pFromT() * dir.normalized());
  p.in_earth = true;
  return p;
}

const double kSigmaThick = 1e-30 * unit::cm * unit::cm;  // free path ~ km
const double kSigmaThin = 1e-60;                         // free path >> R

// The comparison is exact, without tolerance, because it serves runs that must repeat bit for bit.
// The size check returns from this helper before an index could run past the shorter list, but it
// does not end the calling test.
void expectSameEvents(const std::vector<Ev>& a, const std::vector<Ev>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].t, b[i].t) << i;
    EXPECT_EQ(a[i].T, b[i].T) << i;
    EXPECT_EQ(a[i].r, b[i].r) << i;
    EXPECT_EQ(a[i].p3, b[i].p3) << i;
  }
}

// Model with fixed answers and no random draws.
class StubDM : public velunith::Particle<Vec, double> {
 public:
  // By default a scattering neither turns the particle nor takes energy from it, so T stays at 2
  // and never falls below an energy cut of 0. Only the Earth then decides when a run ends.
  double cos = 1, Tr = 0;
  // The order matters: the momentum needs m and T, and the unit direction and the velocity are
  // derived from the momentum. With m = 1 and T = 2 the momentum is sqrt(2 * (2 + 2)), about 2.83,
  // along z.
  StubDM() : velunith::Particle<Vec, double>(true) {
    m = 1;
    T = 2;
    p3 = Vec(0, 0, pFromT());
    updateEp();
    updateVwithP3T();
  }
  double totalCrossSection(const Target&) const override { return 1; }
  double scatteringSampleTr(const Target&, RN&) override { return Tr; }
  double scatteringCosTheta(const Target&, double) override { return cos; }
};

// Earth whose flights only advance the time; the particle leaves after a
// given number of flights. Optionally the flights spoil the position.
class StubEarth : public velunith::Earth<Vec, double> {
 public:
  long flights_left;
  bool spoil_position = false;
  explicit StubEarth(long flights) : flights_left(flights) {}
  const std::vector<Target>& getTargets() override { return targets; }
  void propagate(velunith::Particle<Vec, double>& p, RN&) override {
    p.t += 1;
    if (spoil_position) p.r = Vec(kNaN, 0, 0);
    // The particle leaves on the last flight and is not scattered after it, so N flights mean N -
    // 1 scatterings. The long-track tests choose their counts by this.
    if (--flights_left <= 0) p.in_earth = false;
  }
  Target sampleTarget(const velunith::Particle<Vec, double>&, RN&) const override {
    return Target("X", 1, 1, 1);
  }
};

// Keeps the format of std::cerr (changed by the diagnostics) per test.
class TransportDiagnostics : public ::testing::Test {
 protected:
  void SetUp() override {
    flags_ = std::cerr.flags();
    prec_ = std::cerr.precision();
    // Expected texts are compared character by character, so each test starts from the plain
    // number format with six digits, whatever an earlier diagnostic left behind.
    std::cerr.flags(std::ios::dec | std::ios::skipws);
    std::cerr.precision(6);
  }
  void TearDown() override {
    std::cerr.flags(flags_);
    std::cerr.precision(prec_);
  }
  std::ios::fmtflags flags_;
  std::streamsize prec_;
};

// Pearson's test against equal bins: each expects n / bins entries, 2000 for 32000 draws in 16
// bins. One degree of freedom is lost because the counts must add up to n. A small result means a
// poor fit.
double chi2UniformPvalue(const std::vector<long>& count, long n) {
  const double e = double(n) / count.size();
  double chi2 = 0;
  for (long c : count) chi2 += (c - e) * (c - e) / e;
  return gsl_cdf_chisq_Q(chi2, count.size() - 1.0);
}

}  // namespace

// ---------------------------------------------------------------- steps

TEST(TransportSteps, ParticleOutsideIsLeftAlone) {
  // The position is only about 20 km from the centre, well inside the Earth. It is therefore the
  // flag in_earth, cleared below, and not the radius that makes both steps do nothing.
  SIDM p = makeParticle(kSigmaThick, 1.0, Vec(1e20, 0, 0), Vec(0, 1, 0), 1e-6);
  p.in_earth = false;
  const SIDM before = p;
  Homo earth;
  RN rn(8);
  const RN rn_before = rn;
  EXPECT_FALSE(velunith::scatter(p, earth, rn));
  EXPECT_FALSE(velunith::propagate(p, earth, rn));
  // Equal generator states show that no random number was drawn, so a call on a particle that has
  // left cannot shift the draws of later ones.
  EXPECT_TRUE(rn.prng == rn_before.prng);
  EXPECT_EQ(p.r, before.r);
  EXPECT_EQ(p.p3, before.p3);
  EXPECT_EQ(p.T, before.T);
  EXPECT_EQ(p.t, before.t);
  EXPECT_FALSE(p.in_earth);
}

TEST(TransportSteps, PropagateReportsAFlightEvenWhenTheParticleLeaves) {
  SIDM p = makeParticle(kSigmaThin, 1.0, Vec(1e20, 0, 0), Vec(0, 1, 0), 1e-6);
  Homo earth;
  RN rn(8);
  // The return value says that a flight was made, not that the particle is still inside; callers
  // have to look at in_earth for that. With a free path far longer than R this flight surely
  // leaves.
  EXPECT_TRUE(velunith::propagate(p, earth, rn));
  EXPECT_FALSE(p.in_earth);
  EXPECT_GT(p.r.norm(), R);
}

TEST(TransportSteps, ScatterTurnsByTheModelCosineAndLowersT) {
  RN dirs(77);
  // Axes and diagonals come first because a perpendicular built from components can vanish for
  // special directions: (z, z, -x - y) is zero for (1, -1, 0). The 40 random directions that
  // follow cover the general case.
  std::vector<Vec> directions = {Vec(0, 0, 1), Vec(1, 0, 0), Vec(0, 0, -1),
                                 Vec(1, -1, 0) / std::sqrt(2.0), Vec(-1, 1, 0) / std::sqrt(2.0)};
  for (int k = 0; k < 40; ++k) {
    const double c = dirs.uniform_costheta(), phi = dirs.uniform_phi();
    const double s = std::sqrt(1 - c * c);
    directions.push_back(Vec(s * std::cos(phi), s * std::sin(phi), c));
  }
  Homo earth;
  RN rn(123);
  for (double m : {0.5, 20.0, 1000.0}) {
    for (const Vec& dir : directions) {
      // T grows with the mass, so T / m is 1e-6 and the speed is the same for the three masses,
      // about 1.4e-3 of the speed of light.
      SIDM p = makeParticle(kSigmaThick, m, Vec(1e20, -3e20, 2e19), dir, 1e-6 * m);
      p.t = 42.0;
      const SIDM before = p;
      // The same draws, in the documented order, on a copy of the source.
      RN copy = rn;
      const Target target = earth.sampleTarget(before, copy);
      SIDM model = before;
      const double Tr = model.scatteringSampleTr(target, copy);
      const double cos = model.scatteringCosTheta(target, Tr);
      // The azimuth itself is not needed. The draw only moves the copy as far as scatter moves its
      // own source, so that the two states can be compared.
      copy.uniform_phi();

      ASSERT_TRUE(velunith::scatter(p, earth, rn));
      EXPECT_TRUE(copy.prng == rn.prng);
      EXPECT_NEAR(p.ep.dot(before.ep), cos, 1e-12) << "m=" << m << " dir=" << dir.transpose();
      // Exact equality holds because the new energy is the old one minus the recoil in a single
      // subtraction. Deriving T from the rotated momentum instead would bring in rounding.
      EXPECT_EQ(p.T, before.T - Tr);
      EXPECT_NEAR(p.ep.norm(), 1.0, 1e-15);
      const double pf = std::sqrt(p.T * (p.T + 2 * m));
      EXPECT_NEAR(p.p3.norm(), pf, 1e-14 * pf);
      // Momentum, direction and velocity are stored separately, so a scattering has to refresh all
      // three. This line and the two checks before it would expose one left at its old value.
      EXPECT_LT((p.v - p.p3 / (p.T + m)).norm(), 1e-15 * p.v.norm());
      EXPECT_EQ(p.r, before.r);
      EXPECT_EQ(p.er, before.er);
      EXPECT_EQ(p.t, 42.0);
      EXPECT_TRUE(p.in_earth);
    }
  }
}

TEST(TransportSteps, AzimuthAboutTheOldDirectionIsUniform) {
  // A generic direction and the one where (z, z, -x - y) vanishes.
  for (const Vec& dir : {Vec(0.3, -0.5, 0.81), Vec(1, -1, 0)}) {
    Homo earth;
    RN rn(dir[2] == 0 ? 31 : 32);
    const SIDM start = makeParticle(kSigmaThick, 1.0, Vec(1e20, 0, 0), dir, 1e-6);
    const Vec e0 = start.ep;
    // e1 and e2 span the plane perpendicular to the old direction. Where the azimuth starts in
    // that plane is arbitrary, which does not matter for a uniform distribution.
    const Vec e1 = e0.unitOrthogonal();
    const Vec e2 = e0.cross(e1);
    const long n = 32000;
    const int bins = 16;
    std::vector<long> count(bins, 0);
    for (long k = 0; k < n; ++k) {
      // Each trial starts again from the same state, so the azimuths are independent and refer to
      // one fixed frame.
      SIDM p = start;
      velunith::scatter(p, earth, rn);
      const double az = std::atan2(p.ep.dot(e2), p.ep.dot(e1)) + M_PI;
      // atan2 can return exactly pi, which after the shift gives 2 pi and index 16. The minimum
      // puts that value into the last bin, 15.
      ++count[std::min(bins - 1, static_cast<int>(az / (2 * M_PI) * bins))];
    }
    // Fixed seeds; a uniform azimuth fails this bound with probability 1e-4.
    EXPECT_GT(chi2UniformPvalue(count, n), 1e-4) << dir.transpose();
  }
}

TEST_F(TransportDiagnostics, ScatterRefusesABadCosineBeforeChangingTheParticle) {
  struct Case {
    std::string name;
    double cos;
  };
  // The value just below -1 shows that a cosine outside the range by as little as 1e-7 is refused
  // and not clamped. NaN is a case of its own because every ordering comparison with it is false.
  for (const Case& c :
       std::vector<Case>{{"nan", kNaN}, {"above 1", 1.5}, {"below -1", -1.0000001}}) {
    StubDM p;
    p.cos = c.cos;
    p.Tr = 0.25;
    p.p3 = Vec(1, 2, 3);  // shown in the diagnostic
    const StubDM before = p;
    StubEarth earth(10);
    RN rn(1);
    testing::internal::CaptureStderr();
    try {
      velunith::scatter(p, earth, rn);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::runtime_error& err) {
      EXPECT_NE(std::string(err.what()).find("cosine is not a number or outside [-1, 1]"),
                std::string::npos);
    }
    const std::string out = testing::internal::GetCapturedStderr();
    std::ostringstream expected;
    // The diagnostic prints in scientific notation with 20 digits, so the expected text is built
    // by a stream set the same way, with the vector written by Eigen's own operator.
    expected << std::scientific;
    expected.precision(20);
    expected << "costheta = " << c.cos << "\n p.T = " << 2.0 << "\n p.p3 = " << Vec(1, 2, 3)
             << "\n Tr = " << 0.25 << "\n";
    EXPECT_EQ(out, expected.str()) << c.name;
    // The stub would have taken 0.25 from T. Finding the energy and all directions unchanged shows
    // that the cosine is checked before anything is written to the particle.
    EXPECT_EQ(p.T, before.T);
    EXPECT_EQ(p.p3, before.p3);
    EXPECT_EQ(p.ep, before.ep);
    EXPECT_EQ(p.v, before.v);
  }
}

TEST_F(TransportDiagnostics, ScatterAtRestIsRefused) {
  // T = 0 makes the constant model's cosine 0/0.
  SIDM p = makeParticle(kSigmaThick, 1.0, Vec(1e20, 0, 0), Vec(0, 1, 0), 1e-6);
  // Only T is cleared; the momentum keeps its earlier value, so the particle is not consistent
  // here. The refusal follows from the energy alone.
  p.T = 0;
  Homo earth;
  RN rn(2);
  testing::internal::CaptureStderr();
  EXPECT_THROW(velunith::scatter(p, earth, rn), std::runtime_error);
  const std::string out = testing::internal::GetCapturedStderr();
  // A search backwards from position 0 can match only at the very start, so this tests the prefix.
  // The cosine's own text is left out because a NaN may print with or without a sign.
  EXPECT_EQ(out.rfind("costheta = ", 0), 0u) << out;
  EXPECT_NE(out.find("\n p.T = 0.00000000000000000000e+00\n p.p3 = "), std::string::npos) << out;
  EXPECT_EQ(p.T, 0.0);
}

// ---------------------------------------------------------------- analysis

TEST(SphereCross, CasesOfOneSegment) {
  struct Case {
    std::string name;
    Vec r1, r2;
    double radius;
    // A fraction l of 0 is the start of the flight and 1 its end. From x = -4 to 4 with radius 2
    // the sphere is met at x = -2 and 2, which is l = 2 / 8 = 0.25 and 6 / 8 = 0.75. A tangent
    // counts once.
    std::vector<double> l;  // fractions of the recorded crossings, in order
  };
  const std::vector<Case> cases = {
      {"leaves, ends on sphere (l = 1)", Vec(0, 0, 0), Vec(2, 0, 0), 2, {1}},
      {"starts on sphere, enters (l = 0)", Vec(2, 0, 0), Vec(0, 0, 0), 2, {0}},
      {"leaves mid-way", Vec(0, 0, 0), Vec(4, 0, 0), 2, {0.5}},
      {"enters mid-way", Vec(0, 4, 0), Vec(0, 0, 0), 2, {0.5}},
      {"passes through: entry first", Vec(-4, 0, 0), Vec(4, 0, 0), 2, {0.25, 0.75}},
      {"tangent", Vec(-1, 1, 0), Vec(1, 1, 0), 1, {0.5}},
      {"misses", Vec(-4, 3, 0), Vec(4, 3, 0), 2, {}},
      {"both inside", Vec(0.5, 0, 0), Vec(-1, 0, 0), 2, {}},
      {"sphere ahead of the segment", Vec(-8, 0, 0), Vec(-4, 0, 0), 2, {}},
      {"negative radius acts as |R| from outside", Vec(0, 0, 0), Vec(4, 0, 0), -2, {0.5}},
  };
  const Vec r0(10, -20, 30);  // the centre is shifted with the segment
  for (const Case& c : cases) {
    const Ev p1(3.0 * unit::sec, 1.5, r0 + c.r1, Vec(0.1, 0.2, 0.3));
    SIDM p2(1e-3, 1.0);
    p2.r = r0 + c.r2;
    p2.t = 7.0 * unit::sec;
    p2.T = 99;  // energy is taken from the state before the flight
    std::vector<Ev> events;
    velunith::sphere_cross(r0, c.radius, p1, p2, events);
    // The size is asserted first because the loop indexes events by the expected list, which may
    // be longer.
    ASSERT_EQ(events.size(), c.l.size()) << c.name;
    for (size_t i = 0; i < c.l.size(); ++i) {
      const double l = c.l[i];
      // Times are interpolated along the flight from 3 s to 7 s, so a crossing at l = 0.25 falls
      // at 4 s. The event is in seconds although p1 and p2 are in natural units.
      EXPECT_NEAR(events[i].t, 3.0 + 4.0 * l, 1e-12) << c.name;
      const Vec r_km = (r0 + c.r1 + l * (c.r2 - c.r1)) / unit::km;
      EXPECT_LT((events[i].r - r_km).norm(), 1e-12 * r_km.norm()) << c.name;
      EXPECT_EQ(events[i].T, 1.5);
      EXPECT_EQ(events[i].p3, Vec(0.1, 0.2, 0.3));
    }
  }
}

TEST(SphereCross, PushBackKeepsOnlyTheSegment) {
  const Ev p1(0, 1, Vec(0, 0, 0), Vec(1, 0, 0));
  SIDM p2(1e-3, 1.0);
  p2.r = Vec(unit::km, 0, 0);
  p2.t = unit::sec;
  std::vector<Ev> events;
  // The segment is closed and has no margin: a rounding error beyond either end is enough to drop
  // the crossing. NaN must be dropped as well, since it lies in no interval.
  for (double l : {-1e-16, 1 + 1e-15, kNaN}) velunith::_push_back_event(p1, p2, l, events);
  EXPECT_TRUE(events.empty());
  velunith::_push_back_event(p1, p2, 0.25, events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NEAR(events[0].t, 0.25, 1e-15);
  EXPECT_NEAR(events[0].r[0], 0.25, 1e-15);
}

// ---------------------------------------------------------------- drivers

TEST(SimulateTrack, FirstFlightExitGivesStartAndEnd) {
  SIDM p = makeParticle(kSigmaThin, 1.0, Vec(0.1, 0.2, 0.3) * R, Vec(1, 1, 0), 1e-6);
  // Taken before the run because the driver moves p itself. The argument true gives kilometres and
  // seconds, the units of the track.
  const Ev start = p.toEvent(true);
  // The argument sets how far beyond the surface a leaving particle is placed, here 2 km, which
  // the check on the last event below relies on.
  Homo earth(2 * unit::km);
  RN rn(5);
  const std::vector<Ev> track = velunith::simulate_track(p, earth, 0.0, rn);
  ASSERT_EQ(track.size(), 2u);
  EXPECT_EQ(track[0].t, start.t);
  EXPECT_EQ(track[0].r, start.r);
  EXPECT_EQ(track[0].T, start.T);
  EXPECT_EQ(track[0].p3, start.p3);
  EXPECT_FALSE(p.in_earth);
  // Kilometres: the end lies 2 km beyond the surface on the line of flight.
  const Vec ep = start.p3.normalized();
  // Stepping back 2 km along the flight must land on the surface. The end is not at radius 6373
  // km, because the flight does not leave radially.
  EXPECT_NEAR((track[1].r - 2 * ep).norm(), 6371.0, 1e-9);
  EXPECT_EQ(track[1].T, start.T);
  // Seconds: path length over speed.
  const double speed = p.v.norm() * unit::sec / unit::km;  // km/s
  EXPECT_NEAR(track[1].t - start.t, (track[1].r - start.r).norm() / speed, 1e-12 * track[1].t);
}

// The drivers refuse, before any draw, what would give a track of NaNs: a
// mass outside the engine's range or NaN, a position not finite, a NaN
// Tcut; the Earth models refuse a NaN or non-positive rfinal or radius.
TEST(SimulateTrack, DriversRefuseWhatWouldGiveNaNTracks) {
  const double nan = std::nan("");
  Homo earth;
  const Vec r0 = Vec(0.1, 0.2, 0.3) * R;
  std::vector<std::function<void(SIDM&)>> spoil = {
      [](SIDM& q) { q.m = 1e-300; }, [nan](SIDM& q) { q.m = nan; }, [](SIDM& q) { q.m = 1e30; },
      [nan](SIDM& q) { q.r[1] = nan; }};
  // The loop makes one pass more than there are spoilers: the last pass leaves the particle valid
  // and makes Tcut NaN instead.
  for (std::size_t k = 0; k <= spoil.size(); ++k) {
    SIDM p = makeParticle(kSigmaThin, 1.0, r0, Vec(1, 1, 0), 1e-6);
    const double Tcut = k == spoil.size() ? nan : 0.0;
    if (k < spoil.size()) spoil[k](p);
    // Two generators with one seed stay equal only if none of the three drivers draws before
    // refusing.
    RN rn(5), untouched(5);
    EXPECT_THROW(velunith::simulate_track(p, earth, Tcut, rn), std::invalid_argument) << k;
    EXPECT_THROW(velunith::simulate_cross_sphere(p, earth, Tcut, Vec(0, 0, 0), R / 2, rn),
                 std::invalid_argument)
        << k;
    EXPECT_THROW(velunith::simulate_cross_depth(p, earth, Tcut, {unit::km}, rn),
                 std::invalid_argument)
        << k;
    EXPECT_TRUE(rn.prng == untouched.prng) << k;
  }
  EXPECT_THROW(Homo{nan}, std::invalid_argument);
  EXPECT_THROW(Homo{0.0}, std::invalid_argument);
  using Prem = velunith::PREMEarth<Vec, double>;
  EXPECT_THROW(Prem{nan}, std::invalid_argument);
  EXPECT_THROW(Prem(R, nan), std::invalid_argument);
}

TEST(SimulateTrack, StepwiseReplayEnergyBookkeepingAndReproducibility) {
  const SIDM start =
      makeParticle(kSigmaThick, 1.0, Vec(0.2, -0.4, 0.3) * R, Vec(0.3, 0.1, -1), 1e-6);
  const double Tcut = 1e-8;
  Homo earth;
  RN rn(2027);
  SIDM p = start;
  RN rn_run = rn;
  const std::vector<Ev> track = velunith::simulate_track(p, earth, Tcut, rn_run);
  ASSERT_GT(track.size(), 10u);
  EXPECT_FALSE(p.in_earth);

  // The same run through the two steps, event by event.
  SIDM q = start;
  std::vector<Ev> replay;
  // An event is the state at the start of a flight, so it is stored before the particle moves.
  // Leaving ends the loop before a scattering, and the final state is added once after it, whether
  // the run ended by leaving or by the cut.
  do {
    replay.push_back(q.toEvent(true));
    velunith::propagate(q, earth, rn);
    if (!q.in_earth) break;
    velunith::scatter(q, earth, rn);
    if (q.T < Tcut) q.in_earth = false;
  } while (q.in_earth);
  replay.push_back(q.toEvent(true));
  expectSameEvents(track, replay);
  EXPECT_TRUE(rn.prng == rn_run.prng);

  // Same seed, same bits; another seed, another track.
  SIDM p2 = start;
  RN rn2(2027);
  expectSameEvents(velunith::simulate_track(p2, earth, Tcut, rn2), track);
  SIDM p3 = start;
  RN rn3(2028);
  // The first event is the common start, so the tracks can differ from the second one on.
  EXPECT_NE(velunith::simulate_track(p3, earth, Tcut, rn3)[1].r, track[1].r);

  // Physics of every step: straight flights at constant speed, and each
  // scattering lowers T by a recoil between 0 and the kinematic maximum.
  const double km_per_sec = unit::sec / unit::km;
  for (size_t k = 0; k + 1 < track.size(); ++k) {
    const Ev& a = track[k];
    const Ev& b = track[k + 1];
    const double pa = std::sqrt(a.T * (a.T + 2 * start.m));
    EXPECT_NEAR(a.p3.norm(), pa, 1e-9 * pa);
    const Vec flown = b.r - a.r;
    // The projection on the momentum equals the length only if the flight goes straight along it
    // and forwards. The absolute term of 1e-9 km allows for rounding in very short flights.
    EXPECT_NEAR(flown.dot(a.p3.normalized()), flown.norm(), 1e-9 * flown.norm() + 1e-9);
    const double speed = a.p3.norm() / (a.T + start.m) * km_per_sec;
    EXPECT_NEAR(b.t - a.t, flown.norm() / speed, 1e-9 * (b.t - a.t) + 1e-15);
    SIDM at = start;
    at.T = a.T;
    double trmax = 0;
    // An event does not tell which nucleus was hit, so the bound is the largest recoil over the
    // targets, taken at the energy before the scattering. A flight keeps that energy, so a.T is
    // the right one.
    for (const Target& t : earth.targets) trmax = std::max(trmax, at.maximumRecoilT(t));
    EXPECT_LE(b.T, a.T);
    EXPECT_LE(a.T - b.T, trmax * (1 + 1e-12));
  }
  // The run ends outside the Earth or below the cut.
  const Ev& last = track.back();
  EXPECT_TRUE(last.r.norm() > 6371.0 || last.T < Tcut);
}

// The cut is compared with T only after a scattering. Even with T = 1e-6 far below a cut of 1, one
// flight and one scattering take place before the run stops.
TEST(SimulateTrack, TcutAboveStartStopsAfterTheFirstScattering) {
  SIDM p = makeParticle(kSigmaThick, 1.0, Vec(0.1, 0, 0) * R, Vec(0, 0, 1), 1e-6);
  Homo earth;
  RN rn(6);
  const std::vector<Ev> track = velunith::simulate_track(p, earth, 1.0, rn);
  ASSERT_EQ(track.size(), 2u);
  EXPECT_LT(track[1].T, track[0].T);
  EXPECT_LT(track[1].r.norm(), 6371.0);
  EXPECT_FALSE(p.in_earth);
}

TEST(SimulateTrack, SecondCallStillMakesOneFlight) {
  SIDM p = makeParticle(kSigmaThick, 1.0, Vec(0.1, 0, 0) * R, Vec(0, 0, 1), 1e-6);
  // With the flag down the driver still flies once but then ends without scattering, so the track
  // holds the start and the end of that flight with the same T.
  p.in_earth = false;  // as after an earlier run
  Homo earth;
  RN rn(6);
  const std::vector<Ev> track = velunith::simulate_track(p, earth, 0.0, rn);
  ASSERT_EQ(track.size(), 2u);
  EXPECT_NE(track[1].r, track[0].r);
  EXPECT_EQ(track[1].T, track[0].T);  // no scattering
}

TEST(SimulateCrossSphere, OneFlightThroughAnOffCentreSphere) {
  const Vec dir = Vec(1, 0.5, -0.2).normalized();
  const SIDM start = makeParticle(kSigmaThin, 1.0, Vec(-0.3, 0.1, 0.2) * R, dir, 1e-6);
  // The centre lies at most 0.1 R off the line of flight and at least 0.4 R from the start. With a
  // radius of 0.3 R the particle therefore starts outside and passes right through, which gives
  // exactly two crossings.
  const Vec centre = start.r + 0.5 * R * dir + Vec(0, 0, 0.1 * R);
  const double radius = 0.3 * R;
  Homo earth;
  SIDM p = start;
  RN rn(9);
  const std::vector<Ev> ev = velunith::simulate_cross_sphere(p, earth, 0.0, centre, radius, rn);
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_FALSE(p.in_earth);
  for (const Ev& e : ev) {
    EXPECT_NEAR((e.r * unit::km - centre).norm(), radius, 1e-9 * radius);
    EXPECT_EQ(e.T, start.T);
  }
  // Entry first: nearer to the start and earlier.
  EXPECT_LT(ev[0].t, ev[1].t);
  EXPECT_LT((ev[0].r * unit::km - start.r).norm(), (ev[1].r * unit::km - start.r).norm());
}

TEST(SimulateCrossSphere, CrossingsLieOnTheTrack) {
  // Free paths of about 65 m, 1 km below the surface.
  const SIDM start =
      makeParticle(kSigmaThick, 1.0, Vec(0, 0, R - unit::km), Vec(0.1, 0.2, -1), 1e-6);
  const double Tcut = 1e-9;
  Homo earth;
  // The sphere 1.05 km below the surface: the diffusing particle starts
  // outside it and enters and leaves it several times.
  const double radius = R - 1.05 * unit::km;
  SIDM p = start;
  RN rn(404);
  const std::vector<Ev> ev =
      velunith::simulate_cross_sphere(p, earth, Tcut, Vec::Zero().eval(), radius, rn);
  SIDM q = start;
  RN rn2(404);
  const std::vector<Ev> track = velunith::simulate_track(q, earth, Tcut, rn2);
  // Looking for crossings must not use random numbers; otherwise the track computed from the same
  // seed would not be the one the crossings came from.
  EXPECT_TRUE(rn.prng == rn2.prng);  // the same draws
  ASSERT_GE(ev.size(), 2u);
  for (const Ev& e : ev) {
    EXPECT_NEAR(e.r.norm(), radius / unit::km, 1e-9 * radius / unit::km);
    // The flight of the crossing is the one that started with its energy.
    size_t k = 0;
    while (k + 1 < track.size() && track[k].T != e.T) ++k;
    ASSERT_LT(k + 1, track.size());
    const Vec ab = track[k + 1].r - track[k].r;
    // Projecting the crossing on its flight gives the fraction l. The checks then ask that l lies
    // within the flight, that the point is within 1e-6 km of the line, and that the time belongs
    // to the same l.
    const double l = (e.r - track[k].r).dot(ab) / ab.squaredNorm();
    EXPECT_GE(l, -1e-9);
    EXPECT_LE(l, 1 + 1e-9);
    EXPECT_LT((track[k].r + l * ab - e.r).norm(), 1e-6);
    EXPECT_NEAR(e.t, track[k].t + l * (track[k + 1].t - track[k].t), 1e-9 * e.t);
  }
}

TEST_F(TransportDiagnostics, CrossSphereRefusesANaNPosition) {
  StubDM p;
  StubEarth earth(10);
  // Every flight now sets x to NaN, while the stub's cosine and energy stay valid. The scattering
  // itself is accepted, and the check of the position has to end the run.
  earth.spoil_position = true;
  RN rn(1);
  testing::internal::CaptureStdout();
  try {
    velunith::simulate_cross_sphere(p, earth, 0.0, Vec::Zero().eval(), R, rn);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& err) {
    EXPECT_NE(std::string(err.what()).find("position is not a number"), std::string::npos);
  }
  // Unlike the scattering diagnostics, this one goes to standard output. The driver works on p
  // itself, so its state after the exception is the state that was printed.
  const std::string out = testing::internal::GetCapturedStdout();
  std::ostringstream expected;
  expected << "p.r.norm = " << velunith::vec_norm(p.r) / unit::km << "\n"
           << "p.v.norm = " << p.v.norm() * unit::sec / unit::km << "\n"
           << "p.p3.norm = " << p.p3.norm() << "\n";
  EXPECT_EQ(out, expected.str());
  EXPECT_EQ(earth.flights_left, 9);  // stopped after the first scattering
}

TEST(SimulateCrossDepth, OneListPerDepthInOrder) {
  const SIDM start =
      makeParticle(kSigmaThin, 1.0, Vec(100, -50, 20) * unit::km, Vec(0.2, 1, 0.4), 1e-6);
  Homo earth;
  // The start is about 114 km from the centre, inside all four spheres, so one straight flight out
  // crosses each exactly once. The depths are unsorted on purpose of the order check: lists follow
  // the argument, not the radius. A radius of -1000 km acts as 1000 km.
  const std::vector<double> depth = {100 * unit::km, 0.0, 3000 * unit::km,
                                     R + 1000 * unit::km};  // radius -1000 km
  const std::vector<double> radius_km = {6271, 6371, 3371, 1000};
  SIDM p = start;
  RN rn(3);
  const auto lists = velunith::simulate_cross_depth(p, earth, 0.0, depth, rn);
  ASSERT_EQ(lists.size(), depth.size());
  for (size_t i = 0; i < depth.size(); ++i) {
    ASSERT_EQ(lists[i].size(), 1u) << i;
    EXPECT_NEAR(lists[i][0].r.norm(), radius_km[i], 1e-9 * radius_km[i]) << i;
  }
  EXPECT_FALSE(p.in_earth);

  SIDM q = start;
  RN rn2(3);
  // With no depths there is nothing to record, yet the particle is still carried to its end, and
  // the same seed brings it to the same place.
  EXPECT_TRUE(velunith::simulate_cross_depth(q, earth, 0.0, std::vector<double>{}, rn2).empty());
  EXPECT_FALSE(q.in_earth);
  EXPECT_EQ(q.r, p.r);  // the whole run was made
}

TEST(SimulateCrossDepth, AgreesWithTheSphereDriver) {
  const SIDM start =
      makeParticle(kSigmaThick, 1.0, Vec(0, R - unit::km, 0), Vec(0.3, -1, 0.2), 1e-6);
  const double d = 1.05 * unit::km;
  Homo earth;
  SIDM p = start, q = start;
  RN rn(77), rn2(77);
  const auto lists = velunith::simulate_cross_depth(p, earth, 1e-9, std::vector<double>{d}, rn);
  // A depth d means the sphere of radius R - d about the centre. Both drivers get the same seed
  // and radius, so their events must agree bit for bit.
  const auto ev = velunith::simulate_cross_sphere(q, earth, 1e-9, Vec::Zero().eval(), R - d, rn2);
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_GE(ev.size(), 2u);
  expectSameEvents(lists[0], ev);
}

TEST_F(TransportDiagnostics, LongTrackWarningEveryMillionScatterings) {
  {  // 2000001 scatterings: warnings past one and two million.
    StubDM p;
    // The last flight leaves, so 2000002 flights give 2000001 scatterings, just past both limits.
    // The stub never moves the particle from the centre, hence a depth of 6371 km in each message.
    StubEarth earth(2000002);
    RN rn(1);
    testing::internal::CaptureStderr();
    velunith::simulate_cross_sphere(p, earth, 0.0, Vec::Zero().eval(), R, rn);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "scatter more than 1000000 times; depth = 6371 km\n"
              "scatter more than 2000000 times; depth = 6371 km\n");
    EXPECT_FALSE(p.in_earth);
  }
  {  // Exactly one million: no warning.
    StubDM p;
    // This gives 1000000 scatterings. The warning needs more than a million, so reaching the limit
    // exactly stays silent.
    StubEarth earth(1000001);
    RN rn(1);
    testing::internal::CaptureStderr();
    velunith::simulate_cross_depth(p, earth, 0.0, std::vector<double>{0.0}, rn);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  {  // The depth driver writes in scientific notation and adds T.
    StubDM p;
    // One flight more than in the block before makes 1000001 scatterings and so exactly one
    // warning. The stub loses no energy, which is why T is still its initial 2 GeV.
    StubEarth earth(1000002);
    RN rn(1);
    testing::internal::CaptureStderr();
    velunith::simulate_cross_depth(p, earth, 0.0, std::vector<double>{0.0}, rn);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "scatter more than 1000000 times; depth = 6.371000e+03 km T = 2.000000e+00 GeV\n");
  }
}
