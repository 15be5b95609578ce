// Test-only access to the private parts of PREMEarth (it names this struct as
// a friend), plus a small adaptive quadrature helper on GSL for references.
#ifndef VELUNITH_TESTS_PREMEARTH_INTERNALS_HPP
#define VELUNITH_TESTS_PREMEARTH_INTERNALS_HPP

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <vector>

#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>

#include "velunith/PREMEarth.hpp"

namespace velunith {

template <typename V, typename W>
struct PREMEarthInternals {
  using E = PREMEarth<V, W>;
  static W radius(const E& e) { return e.radius; }
  static const std::array<W, 10>& radii(const E& e) { return e.PREM_Radii; }
  static const std::array<W, 2>& g(const E& e) { return e.g_PREM; }
  static W gFactor(const E& e, int layer) { return e.g_Factor(layer); }
  static const std::array<W, 9>& probCore(const E& e) { return e.scatter_probability_core; }
  static const std::array<W, 14>& probMantle(const E& e) { return e.scatter_probability_mantle; }
  static const std::vector<Target>& core(const E& e) { return e.elements_core; }
  static const std::vector<Target>& mantle(const E& e) { return e.elements_mantle; }
  static W tExit(const E& e, const V& r, const V& v) { return e.tExit(r, v); }
  static W exponent(const E& e, const V& r, const V& v, W L) {
    return e.ProbabilityExponent(r, v, L);
  }
  static W fRoot(const E& e, W L, W lambda, const V& r, const V& v, W xi) {
    return e.fRoot(L, lambda, r, v, xi);
  }
  static W newton(const E& e, const V& r, const V& v, W xi, W lambda, W start, W Lmax) {
    return e.NewtonMethod(r, v, xi, lambda, start, Lmax);
  }
  static W bisection(const E& e, const V& r, const V& v, W xi, W lambda, W start) {
    return e.bisection(r, v, xi, lambda, start);
  }
};

}  // namespace velunith

namespace prem_test {

using Vec = Eigen::Vector3d;
using Prem = velunith::PREMEarth<Vec, double>;
using In = velunith::PREMEarthInternals<Vec, double>;

// Integral of f over [a, b] by GSL's adaptive Gauss-Kronrod rule (61 points)
// to a relative accuracy of 1e-13.
inline double integrate(const std::function<double(double)>& f, double a, double b) {
  if (b <= a) return 0;
  gsl_error_handler_t* old = gsl_set_error_handler_off();
  gsl_integration_workspace* w = gsl_integration_workspace_alloc(2000);
  gsl_function F;
  F.function = [](double x, void* p) {
    return (*static_cast<const std::function<double(double)>*>(p))(x);
  };
  F.params = const_cast<std::function<double(double)>*>(&f);
  double result = 0, err = 0;
  const int status =
      gsl_integration_qag(&F, a, b, 0, 1e-13, 2000, GSL_INTEG_GAUSS61, w, &result, &err);
  gsl_integration_workspace_free(w);
  gsl_set_error_handler(old);
  if (status != GSL_SUCCESS && status != GSL_EROUND)
    throw std::runtime_error("reference quadrature failed");
  return result;
}

// Composition written out from the published tables of the model (name, Z, A,
// mass fraction); masses are A atomic mass units, hydrogen the proton mass.
struct Nucleus {
  const char* name;
  int Z, A;
  double fraction;
};
inline const std::vector<Nucleus> kCore = {
    {"Fe", 26, 56, 0.855}, {"Si", 14, 28, 0.06},  {"Ni", 28, 58, 0.052},
    {"S", 16, 32, 0.019},  {"Cr", 24, 52, 0.009}, {"Mn", 25, 55, 0.003},
    {"P", 15, 31, 0.002},  {"C", 6, 12, 0.002},   {"H", 1, 1, 0.0006}};
inline const std::vector<Nucleus> kMantle = {
    {"O", 8, 16, 0.44},     {"Mg", 12, 24, 0.228},  {"Si", 14, 28, 0.21},   {"Fe", 26, 56, 0.0626},
    {"Ca", 20, 40, 0.0253}, {"Al", 13, 27, 0.0235}, {"Na", 11, 23, 0.0027}, {"Cr", 24, 52, 0.0026},
    {"Ni", 28, 58, 0.002},  {"Mn", 25, 55, 0.001},  {"S", 16, 32, 0.0003},  {"C", 6, 12, 0.0001},
    {"H", 1, 1, 0.0001},    {"P", 15, 31, 0.00009}};

inline double massOf(const Nucleus& n) { return n.A == 1 ? 0.93827208816 : n.A * 0.93149410242; }

// Expected share of each nucleus in the inverse mean free path of a region:
// fraction * sigma / m, normalised.
inline std::vector<double> expectedShares(const std::vector<Nucleus>& list,
                                          const velunith::Particle<Vec, double>& p,
                                          double* g = nullptr) {
  std::vector<double> s;
  double sum = 0;
  for (const Nucleus& n : list) {
    const velunith::Target t(n.name, n.Z, n.A, massOf(n));
    s.push_back(n.fraction * p.totalCrossSection(t) / t.m);
    sum += s.back();
  }
  for (double& x : s) x /= sum;
  if (g) *g = sum;
  return s;
}

// Path lengths in (0, L) (1/GeV) at which the straight line from pos along the
// unit vector dir crosses one of the layer spheres, ascending.
inline std::vector<double> sphereCrossings(const Prem& e, const Vec& pos, const Vec& dir,
                                           double L) {
  std::vector<double> out;
  const double pd = pos.dot(dir), r2 = pos.squaredNorm();
  for (double R : In::radii(e)) {
    const double disc = pd * pd - r2 + R * R;
    if (disc < 0) continue;
    for (double l : {-pd - std::sqrt(disc), -pd + std::sqrt(disc)})
      if (l > 1e-9 * R && l < L) out.push_back(l);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Optical depth of the straight path of length L from pos along the unit
// vector dir: quadrature of mass density times the factor of the local
// region (g_core in layers 0-1, g_mantle in 2-9, GeV^-3), piece by piece
// between sphere crossings.
inline double opticalDepth(Prem& e, const Vec& pos, const Vec& dir, double L, double g_core,
                           double g_mantle) {
  auto f = [&](double l) {
    const double r = (pos + l * dir).norm();
    const int layer = e.PREMLayer(r);
    const double g = layer <= 1 ? g_core : (layer <= 9 ? g_mantle : 0);
    return e.PREM_Mass_Density(r) * g;
  };
  std::vector<double> cuts = sphereCrossings(e, pos, dir, L);
  cuts.insert(cuts.begin(), 0.0);
  cuts.push_back(L);
  double sum = 0;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) sum += integrate(f, cuts[k], cuts[k + 1]);
  return sum;
}

}  // namespace prem_test

#endif
