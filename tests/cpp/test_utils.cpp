// Grid and rotation helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "velunith/Base.hpp"
#include "velunith/Utils.hpp"

using velunith::geomspace;
using Vec = Eigen::Vector3d;

TEST(Geomspace, DecadeGrids) {
  struct Case {
    double a, b;
    int n;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {1, 100, 3, {1, 10, 100}},
      {1e-3, 1e3, 7, {1e-3, 1e-2, 1e-1, 1, 1e1, 1e2, 1e3}},
      {100, 1, 3, {100, 10, 1}},               // decreasing grid
      {-1, -1000, 4, {-1, -10, -100, -1000}},  // both negative
      {2.5, 7, 1, {2.5}},                      // n = 1: only a
      {2.5, 7, 0, {}},
  };
  for (const auto& c : cases) {
    const std::vector<double> g = geomspace(c.a, c.b, c.n);
    // ASSERT, not EXPECT: the loop below indexes c.expected by positions in g, so a longer g would
    // read past its end.
    ASSERT_EQ(g.size(), c.expected.size()) << "a=" << c.a << " n=" << c.n;
    if (!g.empty()) {
      EXPECT_EQ(g.front(), c.a);  // the first element is exact
    }
    for (size_t i = 0; i < g.size(); ++i) {
      // The bound is relative: 1e-17 at 1e-3 but 1e-11 at 1e3. Without abs it would be negative
      // for the grid from -1 to -1000, and no value could pass.
      EXPECT_NEAR(g[i], c.expected[i], 1e-14 * std::abs(c.expected[i]))
          << "a=" << c.a << " n=" << c.n << " i=" << i;
    }
  }
}

TEST(Geomspace, NegativeCountIsALengthError) {
  EXPECT_THROW(geomspace(1.0, 10.0, -1), std::length_error);
}

TEST(Geomspace, ZeroStartGivesNonFiniteWithoutError) {
  const std::vector<double> g = geomspace(0.0, 1.0, 3);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0], 0.0);
  // Infinity and NaN both pass here; only a finite value fails.
  EXPECT_FALSE(std::isfinite(g[1]));
  EXPECT_FALSE(std::isfinite(g[2]));
}

TEST(RotationAxisAngle, RightHandedQuarterTurn) {
  Vec v(1, 0, 0);
  // n x v = (0, 1, 0) and v.n = 0, so the result is (cos, sin, 0). A left-handed turn would give y
  // = -1. cos(M_PI / 2) is about 6e-17 in doubles, hence a tolerance on x.
  velunith::rotation_axis_angle(v, Vec(0, 0, 1), M_PI / 2);
  EXPECT_NEAR(v[0], 0, 1e-15);
  EXPECT_NEAR(v[1], 1, 1e-15);
  EXPECT_NEAR(v[2], 0, 1e-15);
}

TEST(RotationAxisAngle, IdentitiesAndNonUnitAxis) {
  const Vec v0(0.3, -1.2, 2.0);
  const Vec axis = Vec(1, 2, -2) / 3.0;  // unit axis
  Vec v = v0;
  velunith::rotation_axis_angle(v, axis, 0.0);
  EXPECT_LT((v - v0).norm(), 1e-15);
  v = v0;
  velunith::rotation_axis_angle(v, axis, 2 * M_PI);
  EXPECT_LT((v - v0).norm(), 1e-14);
  for (double theta : {0.1, 1.0, 3.0, -2.0}) {
    Vec par = 2.5 * axis;  // parallel to the axis: unchanged
    velunith::rotation_axis_angle(par, axis, theta);
    EXPECT_LT((par - 2.5 * axis).norm(), 1e-14);
    Vec w = v0;  // length and angle to the axis are kept
    velunith::rotation_axis_angle(w, axis, theta);
    // These two checks hold for either sense of rotation; the quarter-turn test fixes the sign.
    EXPECT_NEAR(w.norm(), v0.norm(), 1e-14);
    EXPECT_NEAR(w.dot(axis), v0.dot(axis), 1e-14);
  }
  // The axis is used literally: |n|^2 v at zero angle.
  v = v0;
  // Here v.n = -2.4, so the parallel part is (0, -4.8, 0) and the perpendicular part (1.2, 0, 8):
  // together 4 * v0.
  velunith::rotation_axis_angle(v, Vec(0, 2, 0), 0.0);
  EXPECT_LT((v - 4 * v0).norm(), 1e-14);
}
