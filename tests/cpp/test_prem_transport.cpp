// Free flights through the layered Earth: leg times, closed-form optical
// depths, root finders, bookkeeping of propagate, and flight statistics.
#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "premearth_internals.hpp"
#include "velunith/PREMEarth.hpp"
#include "velunith/SIDM.hpp"
#include "velunith/SIHelmDM.hpp"

using namespace velunith;
using prem_test::expectedShares;
using prem_test::In;
using prem_test::kCore;
using prem_test::kMantle;
using prem_test::opticalDepth;
using prem_test::Prem;
using prem_test::sphereCrossings;
using prem_test::Vec;

namespace {

const double km = unit::km;
const double R_E = constant::rEarth;
const double cm10 = 10 * unit::cm;

// A unit vector at angle acos(cosa) from the unit vector n, in the plane of
// n and the z axis (or the y axis when n lies along z).
Vec turned(const Vec& n, double cosa) {
  Vec helper = std::abs(n.z()) < 0.9 ? Vec(0, 0, 1) : Vec(0, 1, 0);
  const Vec perp = (helper - helper.dot(n) * n).normalized();
  const double sina = std::sqrt(std::max(0.0, 1 - cosa * cosa));
  return cosa * n + sina * perp;
}

// Distance from a point at radius r0 (inside a shell [Rin, Rout]) along a
// direction at cosine cosa to the radius vector, to where the line leaves
// the shell; long double for a reference independent of the library.
double distanceToShellExit(double r0, double cosa, double Rin, double Rout) {
  const long double r = r0, c = cosa, s2 = 1 - c * c;
  long double l = -r * c + std::sqrt((long double)Rout * Rout - r * r * s2);
  if (Rin > 0 && c < 0 && r * r * s2 < (long double)Rin * Rin) {
    const long double lin = -r * c - std::sqrt((long double)Rin * Rin - r * r * s2);
    if (lin > 0 && lin < l) l = lin;
  }
  return static_cast<double>(l);
}

// An Earth whose factors are those of a constant-cross-section particle with
// an optical depth of order one per thousand kilometres.
struct Fixture {
  Prem e;
  SIDM<Vec, double> p{3e-37 * unit::cm * unit::cm, 10.0, 0.0};
  Fixture() { e.setPREM(p); }
  double gc() const { return In::gFactor(e, 0); }
  double gm() const { return In::gFactor(e, 2); }
};

SIDM<Vec, double> particleAt(const Vec& r, const Vec& dir, double speed,
                             double sigma0 = 3e-37 * unit::cm * unit::cm) {
  SIDM<Vec, double> p(sigma0, 10.0, 0.0, r, speed * dir);
  p.in_earth = true;
  return p;
}

}  // namespace

// ---------------------------------------------------------------- tExit ---

// The leg of tExit ends 10 cm beyond the next sphere the straight line meets,
// for starts inside shells and exactly on boundaries, in every direction;
// on the surface heading outward or tangentially it is 1 km.
TEST(PREMEarthTExit, LegEndsTenCentimetresPastTheNextSphere) {
  Fixture f;
  const double v = 1e-3;
  struct Case {
    const char* what;
    double r_km;
    double cosa;
  };
  const std::vector<Case> cases = {
      {"inner core outward", 600, 0.8},
      {"inner core inward", 600, -0.6},
      {"centre", 0, 1},
      {"on 1221.5 km inward", 1221.5, -0.5},
      {"on 1221.5 km outward", 1221.5, 0.5},
      {"on 1221.5 km tangential", 1221.5, 0},
      {"outer core inward hitting the inner core", 2000, -0.95},
      {"outer core inward missing the inner core", 2000, -0.5},
      {"mantle tangential", 4500, 0},
      {"on 3480 km inward, steep", 3480, -0.9},
      {"on 3480 km inward, missing the inner core", 3480, -0.2},
      {"on 6151 km inward, missing 5971 km", 6151, -0.05},
      {"on 6151 km outward", 6151, 0.3},
      {"on 5771 km tangential", 5771, 0},
      {"crust inward", 6360, -0.1},
      {"surface inward, steep", 6371, -0.9},
      {"surface inward, missing 6368 km", 6371, -0.01},
  };
  for (const Case& c : cases) {
    const Vec n(0, 0, 1);  // so that |pos| is exactly the radius
    const Vec pos = c.r_km * km * n;
    const Vec dir = turned(n, c.cosa);
    // Reference: smallest positive crossing of any sphere by the line.
    const std::vector<double> cross = sphereCrossings(f.e, pos, dir, 1e30);
    ASSERT_FALSE(cross.empty()) << c.what;
    const double t = In::tExit(f.e, pos, v * dir);
    EXPECT_NEAR(t * v, cross.front() + cm10, 1e-3 * unit::m) << c.what;
  }
  // Surface heading outward or tangentially: 1 km.
  for (double cosa : {1.0, 0.4, 0.0}) {
    const Vec pos(R_E, 0, 0);
    EXPECT_DOUBLE_EQ(In::tExit(f.e, pos, v * turned(Vec(1, 0, 0), cosa)), km / v) << cosa;
  }
}

TEST(PREMEarthTExit, PositionOutsideTheEarthThrowsAfterDiagnostic) {
  Fixture f;
  const Vec pos(0, std::nextafter(R_E, 1e300), 0);
  testing::internal::CaptureStderr();
  try {
    In::tExit(f.e, pos, Vec(0, -1e-3, 0));
    testing::internal::GetCapturedStderr();
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& err) {
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error in tExit(): Position argument lies outside the earth.\n");
    EXPECT_STREQ(err.what(), "Position argument lies outside the earth.");
  }
}

// ------------------------------------------------- ProbabilityExponent ---

// The closed-form optical depth against a quadrature of density times the
// layer factor along the same straight path, for chords inside single
// shells: named cases (radial, nearly radial on both sides of the radial
// threshold, tangential, grazing the inner sphere, from the centre, through
// the centre) and random chords.
TEST(PREMEarthProbabilityExponent, MatchesQuadratureInsideSingleShells) {
  Fixture f;
  const auto& R = In::radii(f.e);
  auto check = [&](const std::string& what, double r0, double cosa, double frac, int layer) {
    const Vec n = Vec(1, 2, 2) / 3;
    const Vec pos = r0 * n;
    const Vec dir = r0 > 0 ? turned(n, cosa) : n;
    const double Rin = layer == 0 ? 0 : R[layer - 1];
    // A radial path in the inner core may run through the centre.
    const double Lexit =
        (layer == 0 && cosa == -1) ? r0 + R[0] : distanceToShellExit(r0, cosa, Rin, R[layer]);
    const double L = frac * Lexit;
    const double ref = opticalDepth(f.e, pos, dir, L, f.gc(), f.gm());
    const double got = In::exponent(f.e, pos, 2e-3 * dir, L);
    EXPECT_NEAR(got, ref, 1e-10 * ref + 1e-13)
        << what << ": r0 = " << r0 / km << " km, cos = " << cosa << ", L = " << L / km << " km";
  };
  struct Case {
    const char* what;
    int layer;
    double r_km, cosa, frac;
  };
  const double b_graze = 3481 * km;  // passes 1 km above the core
  const double c_graze = -std::sqrt(1 - std::pow(b_graze / (4000 * km), 2));
  const std::vector<Case> cases = {
      {"inner core, oblique", 0, 600, 0.3, 0.9},
      {"inner core, radial through the centre", 0, 600, -1, 0.9},
      {"inner core, radial outward", 0, 600, 1, 0.99},
      {"from the centre", 0, 0, 1, 0.99},
      {"outer core, radial inward", 1, 2500, -1, 0.99},
      {"outer core, below the radial threshold", 1, 2500, -1 + 5e-15, 0.99},
      {"outer core, above the radial threshold", 1, 2500, -1 + 5e-14, 0.99},
      {"outer core, nearly radial", 1, 2500, -1 + 1e-9, 0.99},
      {"outer core, nearly radial outward", 1, 2500, 1 - 1e-12, 0.99},
      {"outer core, tangential", 1, 2500, 0, 0.999},
      {"outer core, short step", 1, 2500, 0.4, 1e-4},
      {"lower mantle, grazing the core", 2, 4000, c_graze, 0.999},
      {"transition zone, tangential", 3, 5740, 0, 0.9},
      {"upper mantle, inward", 4, 5900, -0.3, 0.7},
      {"low-velocity zone, outward", 5, 6100, 0.2, 0.6},
      {"lid, radial outward", 6, 6200, 1, 0.99},
      {"lower crust, tangential", 7, 6350, 0, 0.8},
      {"upper crust, inward", 8, 6360, -0.7, 0.95},
      {"top layer, tangential", 9, 6369, 0, 0.9},
  };
  for (const Case& c : cases) check(c.what, c.r_km * km, c.cosa, c.frac, c.layer);

  std::mt19937_64 gen(2024);
  std::uniform_real_distribution<double> u(0, 1);
  for (int k = 0; k < 300; ++k) {
    const int layer = static_cast<int>(u(gen) * 10);
    const double Rin = layer == 0 ? 0 : R[layer - 1];
    const double r0 = Rin + (0.001 + 0.998 * u(gen)) * (R[layer] - Rin);
    check("random chord", r0, 2 * u(gen) - 1, 0.001 + 0.998 * u(gen), layer);
  }
}

TEST(PREMEarthProbabilityExponent, ZeroLengthAndBoundaryStarts) {
  Fixture f;
  const auto& R = In::radii(f.e);
  const Vec n(0, 0, 1);
  for (double cosa : {-1.0, -0.5, 0.0, 0.5, 1.0})
    EXPECT_NEAR(In::exponent(f.e, 4000 * km * n, 1e-3 * turned(n, cosa), 0), 0, 1e-15) << cosa;
  // Starting exactly on a boundary, the path runs in the shell on the side
  // it heads to: outward (or tangentially) the outer one, inward the inner.
  for (int k : {0, 1, 2, 5}) {
    const Vec pos(0, 0, R[k]);
    for (double cosa : {0.6, 0.0, -0.6}) {
      const Vec dir = turned(n, cosa);
      const double L =
          0.9 * (cosa >= 0
                     ? distanceToShellExit(R[k], cosa, R[k], R[k + 1])
                     : (k == 0 ? 2 * R[0] * 0.6 : distanceToShellExit(R[k], cosa, R[k - 1], R[k])));
      const double ref = opticalDepth(f.e, pos, dir, L, f.gc(), f.gm());
      EXPECT_NEAR(In::exponent(f.e, pos, 1e-3 * dir, L), ref, 1e-10 * ref)
          << "boundary " << k << ", cos = " << cosa;
    }
  }
}

// ---------------------------------------------------------- root finders ---

// Newton's method reaches the root of a leg to |fRoot| <= 1e-10 of the
// optical depth, verified by quadrature; from a start outside the leg (or not
// a number) it falls back to the bisection and still lands in the leg.
TEST(PREMEarthRootFinders, NewtonAndBisectionAccuracy) {
  Fixture f;
  struct Case {
    double r_km, cosa, share;  // share of the leg's optical depth to reach
  };
  const std::vector<Case> cases = {
      {600, 0.3, 0.5},       {2500, -0.2, 0.37}, {2500, -1, 0.9},  {4000, 0.0, 1e-6},
      {5000, 0.7, 0.999999}, {6200, -0.4, 0.25}, {6360, 0.1, 0.8}, {0, 1, 0.6}};
  const double lambda_before = 0.2;  // optical depth of earlier legs
  for (const Case& c : cases) {
    const Vec n = Vec(2, -1, 2) / 3;
    const Vec pos = c.r_km * km * n;
    const Vec dir = c.r_km > 0 ? turned(n, c.cosa) : n;
    const Vec vel = 1e-3 * dir;
    const double Lmax = In::tExit(f.e, pos, vel) * 1e-3;
    const double Lambda_l = In::exponent(f.e, pos, vel, Lmax);
    const double tau = lambda_before + c.share * Lambda_l;
    const double xi = std::exp(-tau);
    const double target = -std::log(xi) - lambda_before;

    const double start = (tau - lambda_before) / Lambda_l * Lmax;
    const double bad_starts[] = {start, 0.0, -Lmax, 10 * Lmax, NAN};
    for (double s : bad_starts) {
      const double l = In::newton(f.e, pos, vel, xi, lambda_before, s, Lmax);
      ASSERT_GE(l, 0);
      ASSERT_LE(l, Lmax);
      const double depth = opticalDepth(f.e, pos, dir, l, f.gc(), f.gm());
      // Newton's tolerance, or the bisection's bracket of 1e-12 of the leg.
      const double tol = 1e-10 + 2e-12 * Lambda_l + 1e-12 * target;
      EXPECT_NEAR(depth, target, tol)
          << "r0 = " << c.r_km << " km, start = " << s / Lmax << " Lmax";
    }
    // Bisection: the lower end of a bracket narrower than 1e-12 of the leg.
    const double l = In::bisection(f.e, pos, vel, xi, lambda_before, Lmax);
    EXPECT_LE(In::fRoot(f.e, l, lambda_before, pos, vel, xi), 0);
    EXPECT_GT(In::fRoot(f.e, l + 1e-12 * Lmax, lambda_before, pos, vel, xi), 0);
    const double depth = opticalDepth(f.e, pos, dir, l, f.gc(), f.gm());
    EXPECT_LE(depth, target + 1e-13 * target + 1e-15);
    EXPECT_GE(depth, target - 2e-12 * Lambda_l - 1e-13 * target);
  }
}

TEST(PREMEarthRootFinders, UnbracketedBisectionThrowsAfterDiagnostic) {
  Fixture f;
  const Vec pos(0, 3000 * km, 0);
  const Vec vel(0, 0, 1e-3);
  const double Lmax = In::tExit(f.e, pos, vel) * 1e-3;
  // A stream left in scientific notation by an earlier warning: the
  // diagnostic is still written in the default format, and the stream's
  // format is restored afterwards.
  std::cerr << std::scientific << std::setprecision(18);
  const auto flags = std::cerr.flags();
  testing::internal::CaptureStderr();
  try {
    In::bisection(f.e, pos, vel, 1.0, 0.0, Lmax);  // tau = 0: root at 0
    testing::internal::GetCapturedStderr();
    FAIL() << "expected an exception";
  } catch (const std::runtime_error& err) {
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("f = 0 fmid = ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_STREQ(err.what(), "Root must be bracketed for bisection.");
  }
  EXPECT_EQ(std::cerr.flags(), flags);
  EXPECT_EQ(std::cerr.precision(), 18);
  std::cerr << std::defaultfloat << std::setprecision(6);
}

// ------------------------------------------------------------- propagate ---

// Without any setPREM the factors are zero: every flight leaves, ending
// rfinal beyond the point where the line of flight crosses the surface, with
// the time of the whole path; also from the centre.
TEST(PREMEarthPropagate, WithoutFactorsEveryFlightLeaves) {
  Prem e;
  struct Case {
    const char* what;
    Vec r;
    double cosa;
  };
  const std::vector<Case> cases = {
      {"centre", Vec(0, 0, 0), 1},
      {"inner core", Vec(0, 500 * km, 0), 0.2},
      {"mantle", Vec(4000 * km, 0, 0), -0.7},
      {"surface inward", Vec(0, 0, R_E), -0.5},
      {"surface outward", Vec(0, 0, R_E), 0.5},
  };
  for (const Case& c : cases) {
    const Vec n = c.r.norm() > 0 ? Vec(c.r.normalized()) : Vec(1, 0, 0);
    const Vec dir = turned(n, c.cosa);
    SIDM<Vec, double> p = particleAt(c.r, dir, 1e-3);
    p.t = 5;
    RandomNumber<double> rn(1);
    e.propagate(p, rn);
    EXPECT_FALSE(p.in_earth) << c.what;
    const double pd = c.r.dot(dir);
    const double exit = -pd + std::sqrt(pd * pd - c.r.squaredNorm() + R_E * R_E);
    const Vec want = c.r + (exit + e.rfinal) * dir;
    EXPECT_LT((p.r - want).norm(), 1e-9 * R_E) << c.what;
    EXPECT_NEAR(p.t, 5 + (exit + e.rfinal) / 1e-3, 1e-12 * R_E / 1e-3) << c.what;
    EXPECT_NEAR(p.er.norm(), 1, 1e-15) << c.what;
  }
}

// On the surface heading outward the first leg is 1 km; whatever happens in
// it, the particle leaves and ends rfinal from its start along its direction.
TEST(PREMEarthPropagate, SurfaceOutwardLeavesAtOnce) {
  for (double sigma : {1e-40, 1e-28}) {  // cm^2: nearly no / certain scatter
    Prem e;
    SIDM<Vec, double> p =
        particleAt(Vec(0, R_E, 0), turned(Vec(0, 1, 0), 0.3), 1e-3, sigma * unit::cm * unit::cm);
    e.setCache(p);
    const Vec r0 = p.r;
    RandomNumber<double> rn(4);
    e.propagate(p, rn);
    EXPECT_FALSE(p.in_earth);
    EXPECT_LT((p.r - (r0 + e.rfinal * p.ep)).norm(), 1e-6 * e.rfinal);
    EXPECT_NEAR(p.t, e.rfinal / 1e-3, 1e-6 * e.rfinal / 1e-3);
  }
}

// Bookkeeping over many flights from random starts: one draw per flight, the
// kinematics untouched bit for bit, the position on the line of flight, the
// time grown by the length flown over |v|, |er| = 1; and the optical depth
// flown (quadrature along the path) equals tau = -ln(1 - u) of the flight's
// draw: to 1e-10 for flights inside one shell, and for flights across
// boundaries up to the 10 cm overshoots, which each leg evaluates with the
// density of the shell it starts in.
TEST(PREMEarthPropagate, BookkeepingAndOpticalDepthOfFlights) {
  for (bool energy_dependent : {false, true}) {
    Prem e(R_E, unit::m, energy_dependent);
    SIDM<Vec, double> model(3e-37 * unit::cm * unit::cm, 10.0, 0.0);
    e.setPREM(model);
    const double gc = In::gFactor(e, 0), gm = In::gFactor(e, 2);
    const double max_rho_g = e.PREM_Mass_Density(0) * std::max(gc, gm);

    std::mt19937_64 gen(77);
    std::uniform_real_distribution<double> u(0, 1);
    RandomNumber<double> rn(31);
    int inside = 0, one_shell = 0;
    for (int k = 0; k < 400; ++k) {
      const double r0 = R_E * std::cbrt(u(gen));
      const Vec n = turned(Vec(0, 0, 1), 2 * u(gen) - 1);
      const Vec dir = turned(n, 2 * u(gen) - 1);
      SIDM<Vec, double> p = particleAt(r0 * n, dir, 1e-3 * (0.5 + u(gen)));
      p.t = 100;
      const SIDM<Vec, double> before = p;

      RandomNumber<double> replay = rn;
      const double tau = -std::log(1 - replay.uniform_xi());
      e.propagate(p, rn);
      ASSERT_EQ(rn.uniform_xi(), RandomNumber<double>(replay).uniform_xi())
          << "one draw per flight";
      rn = replay;

      EXPECT_EQ(p.v, before.v);
      EXPECT_EQ(p.p3, before.p3);
      EXPECT_EQ(p.ep, before.ep);
      EXPECT_EQ(p.T, before.T);
      EXPECT_NEAR(p.er.norm(), 1, 1e-15);
      const Vec d = p.r - before.r;
      const double flown = d.norm();
      EXPECT_LT((d - flown * before.ep).norm(), 1e-12 * R_E);
      EXPECT_NEAR(p.t - before.t, flown / before.v.norm(), 1e-12 * (p.t - before.t) + 1e-3);
      if (!p.in_earth) continue;
      ++inside;
      EXPECT_LE(p.r.norm(), R_E);
      EXPECT_LT((p.er - p.r / p.r.norm()).norm(), 1e-15);
      const std::vector<double> cuts = sphereCrossings(e, before.r, before.ep, flown);
      const double depth = opticalDepth(e, before.r, before.ep, flown, gc, gm);
      const double overshoot_bound = cuts.size() * 2 * max_rho_g * cm10;
      // Newton stops at |f| <= 1e-10; the bisection leaves the root from
      // below within the optical depth of 1e-12 of the leg (< 1e-9 here).
      const double tol = (energy_dependent ? 1e-9 : 1e-10) + 1e-12 * tau;
      EXPECT_NEAR(depth, tau, tol + overshoot_bound)
          << "flight " << k << " across " << cuts.size() << " spheres";
      if (cuts.empty()) {
        ++one_shell;
        if (energy_dependent) {
          EXPECT_LE(depth, tau + 1e-12 * tau);
        }
      }
    }
    EXPECT_GT(inside, 100);
    EXPECT_GT(one_shell, 20);
  }
}

TEST(PREMEarthPropagate, SameSeedSameFlights) {
  Fixture f;
  auto run = [&](int seed) {
    SIDM<Vec, double> p = particleAt(Vec(0, 6000 * km, 0), turned(Vec(0, 1, 0), -0.8), 1e-3);
    RandomNumber<double> rn(seed);
    std::vector<Vec> out;
    p.in_earth = true;
    for (int k = 0; k < 20 && p.in_earth; ++k) {
      f.e.propagate(p, rn);
      out.push_back(p.r);
    }
    return out;
  };
  EXPECT_EQ(run(5), run(5));
  EXPECT_NE(run(5), run(6));
}

// A particle exactly at the centre flies radially: no NaN, and its optical
// depth is that of the radial path.
TEST(PREMEarthPropagate, FlightFromTheCentreIsRadial) {
  Fixture f;
  for (bool energy_dependent : {false, true}) {
    f.e.cross_section_energy_dependent = energy_dependent;
    RandomNumber<double> rn(8);
    for (int k = 0; k < 50; ++k) {
      const Vec dir = turned(Vec(0, 0, 1), std::cos(0.3 * k));
      SIDM<Vec, double> p = particleAt(Vec(0, 0, 0), dir, 1e-3);
      RandomNumber<double> replay = rn;
      const double tau = -std::log(1 - replay.uniform_xi());
      f.e.propagate(p, rn);
      ASSERT_TRUE(p.r.allFinite());
      ASSERT_TRUE(p.er.allFinite());
      EXPECT_NEAR(p.er.norm(), 1, 1e-15);
      EXPECT_LT((p.r.normalized() - dir).norm(), 1e-12);
      if (p.in_earth) {
        const double flown = p.r.norm();
        const size_t n_cuts = sphereCrossings(f.e, Vec(0, 0, 0), dir, flown).size();
        const double depth = opticalDepth(f.e, Vec(0, 0, 0), dir, flown, f.gc(), f.gm());
        const double bound = n_cuts * 2 * f.e.PREM_Mass_Density(0) * f.gc() * cm10;
        EXPECT_NEAR(depth, tau, 1e-9 + 1e-12 * tau + bound);
      } else {
        EXPECT_NEAR(p.r.norm(), R_E + f.e.rfinal, 1e-9 * R_E);
      }
    }
  }
}

// Degenerate input (a particle at rest) gives a clear error, not a position
// that is not a number; the particle is unchanged.
TEST(PREMEarthPropagate, ZeroVelocityIsAClearError) {
  Fixture f;
  for (bool energy_dependent : {false, true}) {
    f.e.cross_section_energy_dependent = energy_dependent;
    SIDM<Vec, double> p = particleAt(Vec(0, 3000 * km, 0), Vec(0, 1, 0), 0.0);
    p.in_earth = true;
    p.t = 2;
    RandomNumber<double> rn(3);
    testing::internal::CaptureStderr();
    EXPECT_THROW(f.e.propagate(p, rn), std::runtime_error);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.r, Vec(0, 3000 * km, 0));
    EXPECT_EQ(p.t, 2);
    EXPECT_TRUE(p.in_earth);
  }
}

// ------------------------------------------------------ flight statistics ---

namespace {

// Fires N particles along one chord from the surface (impact parameter b)
// and classifies them: scattered in the first half, in the second half, or
// crossed unscattered. Compares with the probabilities from the optical
// depth of the chord integrated by quadrature (with the factors g_core,
// g_mantle computed from the published composition): chi-square with 2
// degrees of freedom against 23.03, a false-alarm rate of 1e-5.
void checkChordStatistics(Prem& e, Particle<Vec, double>& p, double b, int N, int seed,
                          double g_core, double g_mantle) {
  const double c = std::sqrt(R_E * R_E - b * b);  // half chord
  const Vec start(R_E, 0, 0);
  const Vec dir(-c / R_E, b / R_E, 0);
  const double tau_half = opticalDepth(e, start, dir, c, g_core, g_mantle);
  const double tau = opticalDepth(e, start, dir, 2 * c, g_core, g_mantle);
  ASSERT_GT(tau, 0.3);
  ASSERT_LT(tau, 3.0);
  ASSERT_GE(sphereCrossings(e, start, dir, 2 * c).size(), 8u);

  RandomNumber<double> rn(seed);
  int count[3] = {0, 0, 0};
  for (int k = 0; k < N; ++k) {
    p.setR(start);
    p.t = 0;
    p.in_earth = true;
    e.propagate(p, rn);
    if (!p.in_earth)
      ++count[2];
    else
      ++count[(p.r - start).norm() < c ? 0 : 1];
  }
  const double prob[3] = {1 - std::exp(-tau_half), std::exp(-tau_half) - std::exp(-tau),
                          std::exp(-tau)};
  double chi2 = 0;
  for (int i = 0; i < 3; ++i) {
    const double m = N * prob[i];
    chi2 += (count[i] - m) * (count[i] - m) / m;
  }
  EXPECT_LT(chi2, 23.03) << "counts " << count[0] << " " << count[1] << " " << count[2]
                         << ", expected " << N * prob[0] << " " << N * prob[1] << " "
                         << N * prob[2];
}

}  // namespace

TEST(PREMEarthStatistics, ChordCrossingWithConstantCrossSectionCached) {
  Prem e;
  SIDM<Vec, double> p(5e-38 * unit::cm * unit::cm, 10.0, 0.0, Vec(R_E, 0, 0), Vec(-1e-3, 0, 0));
  e.setCache(p);
  double gc = 0, gm = 0;
  expectedShares(kCore, p, &gc);
  expectedShares(kMantle, p, &gm);
  p.setV(1e-3 * Vec(-std::sqrt(1 - std::pow(2000 * km / R_E, 2)), 2000 * km / R_E, 0));
  checkChordStatistics(e, p, 2000 * km, 100000, 101, gc, gm);
}

TEST(PREMEarthStatistics, ChordCrossingWithHelmModelEnergyDependent) {
  Prem e(R_E, unit::m, true);
  SIHelmDM<Vec, double> p(1e-38 * unit::cm * unit::cm, 100.0, 0.0);
  for (const Target& t : e.getTargets()) p.initCrossSectionCDF(1e-10, 1e-3, t, 400);
  const double b = 2000 * km;
  p.setR(Vec(R_E, 0, 0));
  p.setV(2e-3 * Vec(-std::sqrt(1 - std::pow(b / R_E, 2)), b / R_E, 0));
  // The form factor makes the cross-sections depend on the energy: the
  // factors follow the particle's current T.
  double gc = 0, gm = 0;
  expectedShares(kCore, p, &gc);
  expectedShares(kMantle, p, &gm);
  SIDM<Vec, double> flat(1e-38 * unit::cm * unit::cm, 100.0, 0.0);
  flat.setV(p.v);
  double gc_flat = 0;
  expectedShares(kCore, flat, &gc_flat);
  EXPECT_LT(gc, 0.99 * gc_flat);
  checkChordStatistics(e, p, b, 20000, 202, gc, gm);
  EXPECT_EQ(In::gFactor(e, 0), In::g(e)[0]);
  EXPECT_NEAR(In::g(e)[0] / gc, 1, 1e-12);
}
