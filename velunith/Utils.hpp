// Grid helpers.
#ifndef VELUNITH_UTILS_HPP
#define VELUNITH_UTILS_HPP

#include <cmath>
#include <vector>

namespace velunith {

// Geometric grid of n points starting at a with the constant ratio
// q = (b / a)^(1 / (n - 1)): element i is a * q^i. The first element is
// exactly a; the last equals b only up to rounding (it is not forced to b).
// n = 1 gives {a}, n = 0 an empty vector. Units are those of a and b.
// Throws std::length_error (from std::vector) for a negative n. a = 0, or a
// and b of different signs, give non-finite elements without an error.
template <typename Value>
std::vector<Value> geomspace(Value a, Value b, int n) {
  // A negative n converts to a huge size, which std::vector refuses.
  std::vector<Value> res(
      static_cast<typename std::vector<Value>::size_type>(static_cast<long long>(n)));
  const Value q = std::pow(b / a, Value(1) / Value(n - 1));
  for (int i = 0; i < n; ++i) {
    res[i] = a * std::pow(q, static_cast<Value>(i));
  }
  return res;
}

}  // namespace velunith

#endif  // VELUNITH_UTILS_HPP
