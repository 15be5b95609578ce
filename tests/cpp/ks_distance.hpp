// One-sample Kolmogorov-Smirnov distance, shared by the statistical tests.
#ifndef VELUNITH_TESTS_KS_DISTANCE_HPP
#define VELUNITH_TESTS_KS_DISTANCE_HPP

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

namespace test_support {

// sup |F_n - F| of the samples x against the continuous distribution
// function F.
inline double ks_distance(std::vector<double> x, const std::function<double(double)>& F) {
  std::sort(x.begin(), x.end());
  const double n = static_cast<double>(x.size());
  double d = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double f = F(x[i]);
    d = std::max({d, f - i / n, (i + 1) / n - f});
  }
  return d;
}

}  // namespace test_support

#endif  // VELUNITH_TESTS_KS_DISTANCE_HPP
