// Fast samplers of the initial conditions: the same distributions as
// init_halo, init_Tbl and init_T_isotropic (Initialization.hpp), drawn with
// fewer and cheaper operations and in their own order of draws, so that the
// result agrees with those functions in distribution only (not draw for
// draw). The ensemble uses them when its source asks for fast sampling.
//
// - Halo velocities: the Standard Halo Model is a Maxwellian truncated at
//   vesc, i.e. a 3-D Gaussian of standard deviation v0 / sqrt(2) per axis
//   restricted to |u| < vesc. Three normal numbers from a ziggurat, a
//   rejection at vesc and at the Earth-frame speed window; no exponential,
//   arc cosine or sine in the common case.
// - Points uniform on the starting disk and isotropic directions: points
//   uniform in the unit disk by rejection from the square (Marsaglia's
//   method for the sphere), without trigonometric functions.
//
// Units as in Initialization.hpp: speeds in c, lengths in 1/GeV, energies
// in GeV, angles in radians.
#ifndef VELUNITH_SAMPLING_HPP
#define VELUNITH_SAMPLING_HPP

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <Eigen/Dense>

#include "Base.hpp"
#include "Const.hpp"
#include "Initialization.hpp"

namespace velunith {
namespace detail {

// Uniform number in [0, 1) from the top 53 bits of a 64-bit output.
inline double bits_to_unit(std::uint64_t x) { return static_cast<double>(x >> 11) * 0x1p-53; }

// Uniform number in (0, 1] (for logarithms).
inline double bits_to_unit_open0(std::uint64_t x) {
  return static_cast<double>((x >> 11) + 1) * 0x1p-53;
}

// Tables of the ziggurat (Marsaglia & Tsang 2000, in the form of Doornik
// 2005) for the standard normal density f(x) = exp(-x^2 / 2), up to its
// normalisation: 128 layers of equal area v. Layer 0 is the base strip of
// width x[0] = v / f(r), made of the rectangle [0, r] x [0, f(r)] and the
// tail beyond r; layer i >= 1 is the box [0, x[i]] x [f(x[i]), f(x[i+1])],
// with x[1] = r and x[128] = 0. r is found by bisection so that the top
// layer closes exactly at the peak.
struct NormalZiggurat {
  static constexpr int layers = 128;
  double r = 0;               // start of the tail
  double v = 0;               // area of each layer
  double x[layers + 1] = {};  // right edges of the layers
  double ratio[layers] = {};  // x[i + 1] / x[i]: the share inside the curve

  NormalZiggurat() {
    // Area of the base strip for a tail starting at r.
    auto strip = [](double rr) {
      return rr * std::exp(-0.5 * rr * rr) +
             1.2533141373155003 * std::erfc(rr / 1.4142135623730951);
    };
    // Builds the layers for r; returns f(x[127]) + v / x[127] - 1, which is
    // > 0 when the layers reach the peak too early (r too small).
    auto build = [this, &strip](double rr) {
      r = rr;
      v = strip(rr);
      double f = std::exp(-0.5 * rr * rr);
      x[0] = v / f;
      x[1] = rr;
      for (int i = 2; i < layers; ++i) {
        const double y = f + v / x[i - 1];
        if (y >= 1) return 1.0;  // past the peak before the last layer
        x[i] = std::sqrt(-2 * std::log(y));
        f = std::exp(-0.5 * x[i] * x[i]);
      }
      return f + v / x[layers - 1] - 1;
    };
    double lo = 3.0, hi = 4.0;
    for (int it = 0; it < 200 && hi - lo > 1e-15; ++it) {
      const double mid = 0.5 * (lo + hi);
      if (build(mid) > 0) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    build(hi);
    x[layers] = 0;
    for (int i = 0; i < layers; ++i) ratio[i] = x[i + 1] / x[i];
  }
};

// The tables, built once per process on first use (thread-safe).
inline const NormalZiggurat& normal_ziggurat() {
  static const NormalZiggurat z;
  return z;
}

// A number of the standard normal distribution restricted to x > r (r > 0),
// by Marsaglia's (1964) rejection from r + an exponential of rate r. An
// attempt is kept with probability sqrt(2 pi) r exp(r^2 / 2) erfc(r / sqrt 2)
// / 2, 0.92 at the ziggurat's r = 3.44, whatever the caller's parameters:
// more than k attempts happen with probability 0.08^k.
template <typename Value>
double normal_tail(RandomNumber<Value>& rn, double r) {
  for (;;) {
    const double x = -std::log(bits_to_unit_open0(draw_bits(rn))) / r;
    const double y = -std::log(bits_to_unit_open0(draw_bits(rn)));
    if (y + y >= x * x) return r + x;
  }
}

// Standard normal numbers. Each starts from 32 random bits: the low 7 pick
// the layer, the high 25 the abscissa (a grid of 2^-24 of the layer's
// width, as in the original 32-bit ziggurat); in about 98.8 % of the cases
// that is all. A wedge or the tail draws further outputs of rn. An attempt
// returns with probability at least 0.988, independent of any parameter, so
// the loop ends after more than k attempts with probability below 0.012^k.
// Throws nothing.
class NormalSampler {
 public:
  NormalSampler() : z_(&normal_ziggurat()) {}

  // One number whose first attempt uses `bits`.
  template <typename Value>
  double operator()(std::uint32_t bits, RandomNumber<Value>& rn) const {
    const NormalZiggurat& z = *z_;
    for (;;) {
      const int i = static_cast<int>(bits & 127);
      const double u = static_cast<double>(bits >> 7) * 0x1p-24 - 1;  // [-1, 1)
      if (std::fabs(u) < z.ratio[i]) return u * z.x[i];
      if (i == 0) return u < 0 ? -tail(rn) : tail(rn);
      // A wedge: accept under the curve.
      const double x = u * z.x[i];
      const double f0 = std::exp(-0.5 * (z.x[i] * z.x[i] - x * x));
      const double f1 = std::exp(-0.5 * (z.x[i + 1] * z.x[i + 1] - x * x));
      if (f1 + bits_to_unit(draw_bits(rn)) * (f0 - f1) < 1) return x;
      bits = static_cast<std::uint32_t>(draw_bits(rn) >> 32);
    }
  }

  // One number from the high half of one output of rn (and more outputs
  // when the first attempt is not accepted).
  template <typename Value>
  double operator()(RandomNumber<Value>& rn) const {
    return (*this)(static_cast<std::uint32_t>(draw_bits(rn) >> 32), rn);
  }

 private:
  template <typename Value>
  double tail(RandomNumber<Value>& rn) const {
    return normal_tail(rn, z_->r);
  }

  const NormalZiggurat* z_;
};

// A point (a, b) uniform in the unit disk, with s = a^2 + b^2 < 1, by
// rejection from the square [-1, 1)^2 (one 64-bit output per attempt, 32
// bits per coordinate; pi / 4 of the attempts are kept, so more than k
// attempts happen with probability 0.215^k, whatever the disk).
template <typename Value>
void unit_disk_point(RandomNumber<Value>& rn, double& a, double& b, double& s) {
  for (;;) {
    const std::uint64_t bits = draw_bits(rn);
    a = static_cast<double>(bits >> 32) * 0x1p-31 - 1;
    b = static_cast<double>(bits & 0xffffffffULL) * 0x1p-31 - 1;
    s = a * a + b * b;
    if (s < 1) return;
  }
}

// Unit vector uniform on the sphere (Marsaglia 1972): from a point of the
// unit disk, (2 a sqrt(1 - s), 2 b sqrt(1 - s), 1 - 2 s).
template <typename Vector3, typename Value>
Vector3 fast_isotropic_direction(RandomNumber<Value>& rn) {
  double a, b, s;
  unit_disk_point(rn, a, b, s);
  const double w = 2 * std::sqrt(1 - s);
  return Vector3(a * w, b * w, 1 - 2 * s);
}

// Point (1/GeV) uniform in area on the disk of radius r_earth at distance R
// from the Earth's centre, on the side the direction vi (any unit, non-zero)
// comes from, facing it: random_incident_position's distribution.
template <typename Vector3, typename Value>
class FastDiskSampler {
 public:
  FastDiskSampler(Value r_earth, Value R) : r_earth_(r_earth), R_(R) {}

  // The disk's frame for the direction vi (made once for a fixed
  // direction): ez = -vi / |vi| and the orthonormal pair of Duff et al.
  // (2017), without a second square root.
  void set_direction(const Vector3& vi) { set_direction(vi, vec_norm(vi)); }
  // The same with |vi| already known. Duff et al.'s pair for ez = w / s
  // (w = -vi, s = |w|), written in w so that one division follows the
  // square root: with d = s + |w_z| and k = 1 / (s d),
  //   ex = (1 - w_x^2 k, -w_x w_y k, -sign w_x / s),
  //   ey = (-sign w_x w_y k, sign (1 - w_y^2 k), -w_y / s),
  // sign being that of w_z; d >= s, so nothing is singular.
  void set_direction(const Vector3& vi, Value norm) {
    const Value wx = -vi[0], wy = -vi[1], wz = -vi[2];
    const Value sign = std::copysign(Value(1), wz);
    const Value d = norm + std::fabs(wz);
    const Value k = 1 / (norm * d);
    const Value inv = d * k;  // 1 / s
    ez_ = Vector3(wx * inv, wy * inv, wz * inv);
    const Value xy = wx * wy * k;
    ex_ = Vector3(1 - wx * wx * k, -xy, -sign * wx * inv);
    ey_ = Vector3(-sign * xy, sign * (1 - wy * wy * k), -wy * inv);
  }

  // A point on the disk of the last direction set.
  Vector3 operator()(RandomNumber<Value>& rn) const {
    double a, b, s;
    unit_disk_point(rn, a, b, s);
    return R_ * ez_ + r_earth_ * (Value(a) * ex_ + Value(b) * ey_);
  }

  // The same point carried along the direction of flight -ez onto the
  // sphere of radius `sphere` (1/GeV, less than R) about the centre, to the
  // nearer intersection, as inject would: there the offset from the axis is
  // the disk point's and the height above the axis' foot is x =
  // sqrt(sphere^2 - offset^2), half the chord. The point is put 1 micron
  // (at most x / 2) further on, so that rounding leaves it inside the
  // sphere except on lines within about 10 km of grazing (inject moves a
  // point rounding left outside by up to 1 mm). Returns false, with the disk
  // point itself in `point`, when the line misses or only touches the
  // sphere (a disk wider than it). `distance` is the point's distance from
  // the centre as the frame's geometry gives it (for er without waiting for
  // the point's own length).
  bool entry_point(RandomNumber<Value>& rn, Value sphere, Vector3& point, Value& x,
                   Value& distance) const {
    double a, b, s;
    unit_disk_point(rn, a, b, s);
    const Vector3 offset = r_earth_ * (Value(a) * ex_ + Value(b) * ey_);
    const Value delta = sphere * sphere - (r_earth_ * r_earth_) * Value(s);
    if (!(delta > 0)) {
      point = R_ * ez_ + offset;
      return false;
    }
    x = std::sqrt(delta);
    const Value height = x - std::min(Value(1e-6 * unit::m), Value(0.5) * x);
    point = offset + height * ez_;
    distance = std::sqrt(height * height + (r_earth_ * r_earth_) * Value(s));
    return true;
  }

 private:
  Value r_earth_, R_;
  Vector3 ez_ = Vector3::Zero(), ex_ = Vector3::Zero(), ey_ = Vector3::Zero();
};

// Probability that a velocity of the untruncated Maxwellian exp(-|u|^2 /
// v0^2) (halo frame) has |u| < vesc and an Earth-frame speed |u - v_earth|
// in [vmin, vmax]: the acceptance of FastHaloSampler. For a halo speed u the
// squared relative speed is uniform on [(u - ve)^2, (u + ve)^2] over
// isotropic directions, so the window's share is a length ratio; the
// integral over u is Simpson's rule on 2048 intervals. vmax resolved (> 0).
template <typename Value>
Value fast_halo_acceptance(Value ve, Value vmin, Value vmax, Value vesc, Value v0) {
  const int intervals = 2048;
  // For an Earth at rest the window bounds the halo speed itself: the
  // integrand is smooth on the window's part of [0, vesc] and zero outside.
  const Value lo = ve > 0 ? Value(0) : std::min(vmin, vesc);
  const Value hi = ve > 0 ? vesc : std::min(vmax, vesc);
  if (!(hi > lo)) return 0;
  const Value h = (hi - lo) / intervals;
  const Value lo2 = vmin * vmin, hi2 = vmax * vmax;
  auto integrand = [&](Value u) {
    Value share = 1;
    if (ve > 0 && u > 0) {
      const Value a = (u - ve) * (u - ve), b = (u + ve) * (u + ve);
      share = std::max(Value(0), std::min(b, hi2) - std::max(a, lo2)) / (b - a);
    } else if (ve > 0) {
      share = (ve >= vmin && ve <= vmax) ? 1 : 0;  // u = 0: relative speed ve
    }
    // Maxwell speed density 4 pi u^2 exp(-u^2 / v0^2) / norm_maxwell(v0).
    return share * 12.566370614359172 * u * u * std::exp(-(u * u) / (v0 * v0)) / norm_maxwell(v0);
  };
  Value sum = integrand(lo) + integrand(hi);
  for (int k = 1; k < intervals; ++k) sum += (k % 2 ? 4 : 2) * integrand(lo + k * h);
  return sum * h / 3;
}

// Earth-frame halo velocities (c) with the distribution of
// sample_halo_velocity_earth_frame(v_earth, rn, vmin, vmax, vesc, v0): a
// halo velocity of the 3-D Gaussian of standard deviation v0 / sqrt(2) per
// axis, kept if |u| < vesc and if |u - v_earth| lies in [vmin, vmax]. When
// the window keeps less than a tenth of the Gaussian's draws (a narrow
// window far in the tail), it draws with the driver's sampler instead,
// which restricts the halo speeds first. Throws what
// sample_halo_velocity_earth_frame throws for its arguments, on
// construction (check_halo_velocity_earth_frame: v0 = 1e-30, for example);
// a draw gives up with std::runtime_error after 1e8 attempts (at an
// acceptance of 0.1 or more that limit is out of reach).
template <typename Vector3, typename Value>
class FastHaloSampler {
 public:
  FastHaloSampler(const Vector3& v_earth, Value vmin, Value vmax, Value vesc, Value v0)
      : exact_(v_earth, vmin, vmax, vesc, v0),
        v_earth_(v_earth),
        sigma_(v0 / std::sqrt(Value(2))),
        vesc2_(vesc * vesc),
        vmin2_(vmin * vmin) {
    const Value ve = vec_norm(v_earth);
    const Value top = vmax > 0 ? vmax : ve + vesc;
    vmax2_ = top * top;
    use_exact_ = !(fast_halo_acceptance(ve, vmin, top, vesc, v0) >= Value(0.1));
  }

  // Whether the driver's sampler draws (the window is too narrow).
  bool uses_driver_sampler() const { return use_exact_; }

  Vector3 operator()(RandomNumber<Value>& rn) const {
    Value speed2;
    return (*this)(rn, speed2);
  }

  // The same, with the squared speed |v|^2 (c^2) of the result in speed2.
  Vector3 operator()(RandomNumber<Value>& rn, Value& speed2) const {
    if (use_exact_) {
      const Vector3 v = exact_(rn);
      speed2 = v.squaredNorm();
      return v;
    }
    for (unsigned long long attempts = 1;; ++attempts) {
      if (attempts > halo_attempt_limit) {
        throw std::runtime_error("fast halo sampling: gave up after " +
                                 std::to_string(halo_attempt_limit) + " attempts");
      }
      // Three normal numbers from the halves of two outputs, drawn one
      // after the other (the order of a constructor's arguments is not
      // fixed by the language); with the disk point and the first free
      // path, a particle without scattering mostly needs one Philox block.
      const std::uint64_t pair = draw_bits(rn);
      const Value ux = sigma_ * normal_(static_cast<std::uint32_t>(pair >> 32), rn);
      const Value uy = sigma_ * normal_(static_cast<std::uint32_t>(pair), rn);
      const Value uz = sigma_ * normal_(rn);
      const Vector3 u(ux, uy, uz);
      if (!(u.squaredNorm() < vesc2_)) continue;
      const Vector3 v = u - v_earth_;
      const Value s2 = v.squaredNorm();
      if (s2 >= vmin2_ && s2 <= vmax2_) {
        speed2 = s2;
        return v;
      }
    }
  }

 private:
  EarthFrameHaloSampler<Vector3, Value> exact_;
  NormalSampler normal_;
  Vector3 v_earth_;
  Value sigma_, vesc2_, vmin2_, vmax2_ = 0;
  bool use_exact_ = false;
};

}  // namespace detail
}  // namespace velunith

#endif  // VELUNITH_SAMPLING_HPP
