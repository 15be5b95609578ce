// Test-only access to the private parts of PREMEarth (it names this struct as
// a friend), plus a small adaptive quadrature helper on GSL for references.
#ifndef VELUNITH_TESTS_PREMEARTH_INTERNALS_HPP
#define VELUNITH_TESTS_PREMEARTH_INTERNALS_HPP

#include <array>
#include <cstddef>
#include <functional>
#include <stdexcept>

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
  static const std::array<W, 9>& probCore(const E& e) {
    return e.scatter_probability_core;
  }
  static const std::array<W, 14>& probMantle(const E& e) {
    return e.scatter_probability_mantle;
  }
  static const std::vector<Target>& core(const E& e) { return e.elements_core; }
  static const std::vector<Target>& mantle(const E& e) {
    return e.elements_mantle;
  }
  static W tExit(const E& e, const V& r, const V& v) { return e.tExit(r, v); }
  static W exponent(const E& e, const V& r, const V& v, W L) {
    return e.ProbabilityExponent(r, v, L);
  }
  static W fRoot(const E& e, W L, W lambda, const V& r, const V& v, W xi) {
    return e.fRoot(L, lambda, r, v, xi);
  }
  static W newton(const E& e, const V& r, const V& v, W xi, W lambda, W start,
                  W Lmax) {
    return e.NewtonMethod(r, v, xi, lambda, start, Lmax);
  }
  static W bisection(const E& e, const V& r, const V& v, W xi, W lambda,
                     W start) {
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
inline double integrate(const std::function<double(double)>& f, double a,
                        double b) {
  if (b <= a) return 0;
  gsl_error_handler_t* old = gsl_set_error_handler_off();
  gsl_integration_workspace* w = gsl_integration_workspace_alloc(2000);
  gsl_function F;
  F.function = [](double x, void* p) {
    return (*static_cast<const std::function<double(double)>*>(p))(x);
  };
  F.params = const_cast<std::function<double(double)>*>(&f);
  double result = 0, err = 0;
  const int status = gsl_integration_qag(&F, a, b, 0, 1e-13, 2000,
                                         GSL_INTEG_GAUSS61, w, &result, &err);
  gsl_integration_workspace_free(w);
  gsl_set_error_handler(old);
  if (status != GSL_SUCCESS && status != GSL_EROUND)
    throw std::runtime_error("reference quadrature failed");
  return result;
}

}  // namespace prem_test

#endif
