// Acceptance of the halo samplers: the probability that one attempt of
// sample_halo_speed, or of the Earth-frame sampler behind init_halo, gives
// a draw, in closed form for speeds and by quadrature for Earth-frame
// windows, with the floor below which the samplers refuse their parameters
// and the most attempts they make. Speeds in c (see Const.hpp).
#ifndef VELUNITH_HALO_ACCEPTANCE_HPP
#define VELUNITH_HALO_ACCEPTANCE_HPP

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Base.hpp"
#include "Const.hpp"

namespace velunith {

namespace detail {

// Smallest acceptance probability the halo samplers take on: below it one
// draw would need more than a million attempts on average, and the
// parameters are refused before any draw.
template <typename Value>
constexpr Value halo_acceptance_floor() {
  return Value(1e-6);
}

// Largest number of speed attempts one halo draw makes before it gives up
// with std::runtime_error. At the floor an attempt succeeds with probability
// 1e-6, so a draw that is allowed to run reaches the limit with probability
// (1 - 1e-6)^1e8 = e^-100: the limit only stops a loop whose acceptance the
// checks misjudged (rounding of a degenerate window, for example).
#ifndef SWIG
constexpr unsigned long long halo_attempt_limit = 100000000ULL;
#endif  // SWIG

// int_0^x t^2 exp(-t^2) dt, odd in x; its limit for large x is sqrt(pi) / 4.
// A series near 0, where the closed form cancels.
template <typename Value>
Value halo_moment(Value x) {
  if (std::fabs(x) < Value(0.5)) {
    // sum_n (-1)^n x^(2n+3) / (n! (2n+3)); 20 terms reach 1e-30 relative.
    const Value x2 = x * x;
    Value term = x * x2;  // (-1)^n x^(2n+3) / n!
    Value sum = 0;
    for (int n = 0; n < 20; ++n) {
      sum += term / (2 * n + 3);
      term *= -x2 / (n + 1);
    }
    return sum;
  }
  return Value(0.44311346272637900) * std::erf(x) - Value(0.5) * x * std::exp(-x * x);
}

// int_x^inf t^2 exp(-t^2) dt for x >= 0: two positive terms, exact in the
// tail where halo_moment(inf) - halo_moment(x) cancels.
template <typename Value>
Value halo_moment_tail(Value x) {
  return Value(0.44311346272637900) * std::erfc(x) + Value(0.5) * x * std::exp(-x * x);
}

// The speed density over its peak, g(x) = x^2 exp(1 - x^2) with x = v / v0:
// the probability that the speed sampler accepts a proposal at v.
template <typename Value>
Value halo_peak_ratio(Value x) {
  return x * x * std::exp(1 - x * x);
}

// Whether [a, b] is so narrow against its own position that the mean of g
// over it is g at its midpoint (to about 1e-12 relative).
template <typename Value>
bool halo_window_point(Value a, Value b) {
  return !(b - a > Value(1e-6) * std::max({Value(1), std::fabs(a), std::fabs(b)}));
}

}  // namespace detail

// Probability that one attempt of sample_halo_speed(rn, vmin, vmax, vesc,
// v0) is accepted: the mean of fv_halo_1d over [vmin, vmax] divided by its
// peak fv_halo_1d(v0), which does not depend on vesc. In x = v / v0 it is
// e int_a^b x^2 exp(-x^2) dx / (b - a) (a = vmin / v0, b = vmax / v0),
// computed in closed form; for a single speed (vmin = vmax) it is the
// density ratio there. 0 for a window that is infinite in units of v0.
// Speeds in c; expects vmin <= vmax and v0 > 0. Throws nothing.
template <typename Value = double>
Value halo_speed_acceptance(Value vmin, Value vmax, Value v0) {
  const Value a = vmin / v0, b = vmax / v0;
  if (!(std::isfinite(a) && std::isfinite(b))) return 0;
  if (detail::halo_window_point(a, b)) return detail::halo_peak_ratio(Value(0.5) * (a + b));
  Value integral;
  if (a >= 1) {
    integral = detail::halo_moment_tail(a) - detail::halo_moment_tail(b);
  } else if (b <= -1) {
    integral = detail::halo_moment_tail(-b) - detail::halo_moment_tail(-a);
  } else {
    integral = detail::halo_moment(b) - detail::halo_moment(a);
  }
  return Value(2.718281828459045) * integral / (b - a);
}

namespace detail {

// Share of the isotropic directions of a halo speed u that give an
// Earth-frame speed in [vmin, vmax] when the Earth moves with speed ve > 0
// (all in c): over the directions |u - v_earth|^2 is uniform on
// [(u - ve)^2, (u + ve)^2], so the share is a ratio of lengths of squared
// speeds. The widths are formed without subtracting nearly equal speeds, so
// that u far below ve keeps its share.
template <typename Value>
Value halo_direction_share(Value u, Value ve, Value vmin, Value vmax) {
  if (!(u > 0)) return ve >= vmin && ve <= vmax ? 1 : 0;  // one relative speed
  const Value d = std::fabs(u - ve);                      // smallest relative speed
  const bool top = u + ve > vmax;                         // the window cuts the largest ones
  const bool bottom = d < vmin;                           // the window cuts the smallest ones
  Value width;                                            // of the kept relative speeds
  if (!top && !bottom) {
    width = 2 * std::min(u, ve);
  } else if (top && !bottom) {
    width = u < ve ? (vmax - ve) + u : (vmax + ve) - u;
  } else if (!top) {
    width = u + (ve - vmin);
  } else {
    width = vmax - vmin;
  }
  if (!(width > 0)) return 0;
  const Value hi = top ? vmax : u + ve, lo = bottom ? vmin : d;
  return std::min(Value(1), width * (hi + lo) / (4 * u * ve));
}

// Probability that one speed attempt of the Earth-frame sampler ends in a
// returned velocity: the mean over the halo speeds [hvmin, hvmax] of
// g(u / v0) (the speed acceptance) times the direction share of u. Exact
// (the speed acceptance alone) when the window keeps every direction of
// every such speed; otherwise 8-point Gauss-Legendre quadrature in
// x = u / v0 on pieces between the kinks of the share, at most 0.5 wide and
// ending at x = 28, beyond which g < 1e-300. Arguments as in
// EarthFrameHaloSampler, vmax resolved. Throws nothing.
template <typename Value>
Value halo_window_acceptance(Value ve, Value vmin, Value vmax, Value hvmin, Value hvmax, Value v0) {
  const Value speed = halo_speed_acceptance(hvmin, hvmax, v0);
  if (!(ve > 0)) return speed;  // at rest the halo speeds are the window's
  const Value dmin = ve < hvmin ? hvmin - ve : (ve > hvmax ? ve - hvmax : Value(0));
  if (vmin <= dmin && hvmax + ve <= vmax) return speed;

  const Value xa = hvmin / v0, xb = hvmax / v0;
  if (!(std::isfinite(xa) && std::isfinite(xb))) return 0;
  auto integrand = [&](Value x) {
    return halo_peak_ratio(x) * halo_direction_share(x * v0, ve, vmin, vmax);
  };
  if (halo_window_point(xa, xb)) return integrand(Value(0.5) * (xa + xb));

  const Value kinks[] = {vmax - ve, ve - vmin, ve + vmin, ve - vmax, ve + vmax, vmin - ve, ve};
  const Value xend = std::min(xb, Value(28));
  std::vector<Value> edges{xa};
  for (const Value k : kinks) {
    const Value x = k / v0;
    if (x > xa && x < xend) edges.push_back(x);
  }
  if (xend > xa) edges.push_back(xend);
  std::sort(edges.begin(), edges.end());

  static const Value node[4] = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267,
                                0.9602898564975363};
  static const Value weight[4] = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745,
                                  0.1012285362903763};
  Value sum = 0;
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    const Value a = edges[i], b = edges[i + 1];
    const int parts = static_cast<int>(std::ceil((b - a) / Value(0.5)));
    const Value h = (b - a) / parts;
    for (int j = 0; j < parts; ++j) {
      const Value mid = a + (j + Value(0.5)) * h, half = Value(0.5) * h;
      for (int k = 0; k < 4; ++k) {
        const Value dx = half * node[k];
        sum += weight[k] * half * (integrand(mid - dx) + integrand(mid + dx));
      }
    }
  }
  return sum / (xb - xa);
}

// The Earth-frame window [vmin, vmax] of sample_halo_velocity_earth_frame
// with vmax resolved (vmax <= 0 means ve + vesc), and the halo speeds
// [hvmin, hvmax] that can give a relative speed in it (triangle
// inequality); ve = |v_earth|. Speeds in c.
template <typename Value>
struct HaloWindow {
  Value ve, vmin, vmax, hvmin, hvmax;
  HaloWindow(Value t_ve, Value t_vmin, Value t_vmax, Value vesc)
      : ve(t_ve),
        vmin(t_vmin),
        vmax(t_vmax > 0 ? t_vmax : t_ve + vesc),
        hvmin(std::max(Value(0), t_vmin - t_ve)),
        hvmax(std::min(vesc, t_ve + vmax)) {}
};

}  // namespace detail

// Probability that one speed attempt of sample_halo_velocity_earth_frame
// (two draws) ends in a returned velocity: the speed acceptance
// (halo_speed_acceptance) times the share of isotropic directions that give
// an Earth-frame speed in [vmin, vmax], averaged over the halo speeds that
// can reach the window; 0 when none can. Speeds in c; vmax <= 0 means
// |v_earth| + vesc; expects v0 > 0. Throws nothing.
template <typename Vector3, typename Value = double>
Value halo_velocity_acceptance(const Vector3& v_earth, Value vmin = 0, Value vmax = -1,
                               Value vesc = constant::vesc, Value v0 = constant::v0) {
  const detail::HaloWindow<Value> w(vec_norm(v_earth), vmin, vmax, vesc);
  if (!(w.hvmin <= w.hvmax)) return 0;
  return detail::halo_window_acceptance(w.ve, w.vmin, w.vmax, w.hvmin, w.hvmax, v0);
}

}  // namespace velunith

#endif  // VELUNITH_HALO_ACCEPTANCE_HPP
