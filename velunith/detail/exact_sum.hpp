// Exact sums of non-negative doubles, for tallies whose totals must not
// depend on the order in which particles, threads or chunks are added.
//
// A sum is a 192-bit unsigned fixed-point number held in three 64-bit
// limbs: limb 0 counts units of 2^-64, limb 1 units of 1, limb 2 units of
// 2^64. Every added value is rounded once to a multiple of 2^-64 (for the
// values the tallies add, which are 0 or >= 1, that rounding is exact to
// far below a double's precision); after that, integer addition is exact
// and associative, so any grouping of the same values gives the same bits.
// Values of 2^128 or more, and totals that reach 2^128, set an overflow
// flag instead of wrapping.
#ifndef VELUNITH_DETAIL_EXACT_SUM_HPP
#define VELUNITH_DETAIL_EXACT_SUM_HPP

#include <cmath>
#include <cstdint>
#include <cstring>

namespace velunith {
namespace detail {

// Adds the exact sum b to a (both three limbs). Returns false (a unchanged)
// when the total would reach 2^128.
inline bool exact_merge(std::uint64_t* a, const std::uint64_t* b) {
  std::uint64_t out[3];
  std::uint64_t carry = 0;
  for (int k = 0; k < 3; ++k) {
    const std::uint64_t s = a[k] + b[k];
    const std::uint64_t c1 = s < a[k];
    out[k] = s + carry;
    carry = c1 | (out[k] < s);
  }
  if (carry != 0) return false;
  for (int k = 0; k < 3; ++k) a[k] = out[k];
  return true;
}

// Adds the non-negative finite double x to the sum in limbs[0..2]. Returns
// false (the sum unchanged) when x is negative, not finite or >= 2^128, or
// when the total would reach 2^128.
inline bool exact_add(std::uint64_t* limbs, double x) {
  if (x == 0) return true;
  if (!(x > 0) || !(x < 0x1p128)) return false;
  // x = m 2^(e - 1075) with m the 53-bit significand (the hidden bit set)
  // and e the biased exponent, read from the bits of x (no frexp, ldexp);
  // in units of 2^-64 that is m shifted left by s = e - 1011 bits.
  std::uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof bits);
  const int e = static_cast<int>(bits >> 52);  // x > 0: no sign bit
  if (e == 0) return true;                     // subnormal: far below a unit
  std::uint64_t m = (bits & ((std::uint64_t(1) << 52) - 1)) | (std::uint64_t(1) << 52);
  int s = e - 1011;
  if (s < 0) {
    // Below 2^-11: round m to the units of 2^-64 (half up, deterministic).
    if (s < -53) return true;  // below half a unit after rounding: nothing
    const std::uint64_t half = std::uint64_t(1) << (-s - 1);
    m = (m + half) >> (-s);
    s = 0;
  }
  // m << s spread over the three limbs (s + 53 <= 192 since x < 2^128),
  // then added with the carries of the three limbs; the selects keep the
  // per-crossing path free of branches on the magnitude.
  const int limb = s / 64, bit = s % 64;
  const std::uint64_t lo = m << bit;
  const std::uint64_t hi = bit > 0 ? m >> (64 - bit) : 0;
  const std::uint64_t add0 = limb == 0 ? lo : 0;
  const std::uint64_t add1 = limb == 0 ? hi : limb == 1 ? lo : 0;
  const std::uint64_t add2 = limb == 1 ? hi : limb == 2 ? lo : 0;
  std::uint64_t o0, o1, o2;
  const bool c0 = __builtin_add_overflow(limbs[0], add0, &o0);
  bool c1 = __builtin_add_overflow(limbs[1], add1, &o1);
  c1 |= __builtin_add_overflow(o1, std::uint64_t(c0), &o1);
  bool c2 = __builtin_add_overflow(limbs[2], add2, &o2);
  c2 |= __builtin_add_overflow(o2, std::uint64_t(c1), &o2);
  if (c2) return false;  // the total would reach 2^128
  limbs[0] = o0;
  limbs[1] = o1;
  limbs[2] = o2;
  return true;
}

// The sum l2 2^64 + l1 + l0 2^-64 as a double (within a few units of the
// last place; deterministic for the same limbs).
inline double exact_value(const std::uint64_t* limbs) {
  const long double hi = std::ldexp(static_cast<long double>(limbs[2]), 64);
  const long double lo = std::ldexp(static_cast<long double>(limbs[0]), -64);
  return static_cast<double>(hi + static_cast<long double>(limbs[1]) + lo);
}

}  // namespace detail
}  // namespace velunith

#endif  // VELUNITH_DETAIL_EXACT_SUM_HPP
