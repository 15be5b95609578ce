// The reference of the cross-section table tests: ln C_k(T) of every region
// computed directly from a particle model's total cross-sections.
#ifndef VELUNITH_TESTS_CROSS_SECTION_DIRECT_HPP
#define VELUNITH_TESTS_CROSS_SECTION_DIRECT_HPP

#include <cmath>
#include <cstddef>
#include <vector>

#include "velunith/Base.hpp"
#include "velunith/CrossSectionTable.hpp"

// ln C_k(T) (k = 0..n-1 for each region in turn, C_k the partial sums of
// sigma_i w_i in the order of the region's nuclei) with the particle model
// q set to the kinetic energy T (GeV) first (q is changed). Exceptions of
// q.totalCrossSection pass through.
template <typename Vector3, typename Value>
std::vector<Value> direct_ln_cumulative(
    velunith::Particle<Vector3, Value>& q, Value T,
    const std::vector<velunith::CrossSectionRegion<Value>>& regions) {
  q.T = T;
  std::vector<Value> out;
  for (const velunith::CrossSectionRegion<Value>& region : regions) {
    Value sum = 0;
    for (std::size_t i = 0; i < region.targets.size(); ++i) {
      sum += q.totalCrossSection(region.targets[i]) * region.weights[i];
      out.push_back(std::log(sum));
    }
  }
  return out;
}

#endif  // VELUNITH_TESTS_CROSS_SECTION_DIRECT_HPP
