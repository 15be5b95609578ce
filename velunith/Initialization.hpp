// Initial conditions of a transport run: the Standard Halo Model (SHM) speed
// distribution and its samplers, the starting point on a disk upstream of the
// Earth, the four initial-condition functions and the injection of a particle
// onto the Earth's surface.
//
// All quantities are in natural units (GeV = 1, see Const.hpp): speeds are
// fractions of c, lengths and times in 1/GeV, energies and momenta in GeV.
// The simulation frame is Earth-centred with the axes of galactic
// coordinates: latitude b and longitude l (radians) give the direction
// (cos b cos l, cos b sin l, sin b). Every random draw comes from the caller's
// RandomNumber, in the fixed order stated at each function.
#ifndef VELUNITH_INITIALIZATION_HPP
#define VELUNITH_INITIALIZATION_HPP

#include <algorithm>
#include <cmath>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "Base.hpp"
#include "Const.hpp"
#include "HaloAcceptance.hpp"

namespace velunith {

// Throws std::invalid_argument("parameter <= 0") for T <= 0. The test is the
// plain comparison, so a NaN passes.
template <typename Value>
void check_non_positive(Value T) {
  if (T <= 0) throw std::invalid_argument("parameter <= 0");
}

// Throws std::invalid_argument, naming the function `who`, unless the
// particle's mass is finite and > 0 and the starting disk lies outside the
// Earth: its distance R (1/GeV) finite and above rEarth, its radius finite
// and > 0. A disk inside the Earth would start particles inside it.
template <typename Vector3, typename Value>
void check_starting_disk(const Particle<Vector3, Value>& p, Value R, Value radius,
                         const char* who) {
  const std::string where = std::string(who) + ": ";
  if (!(std::isfinite(p.m) && p.m > 0))
    throw std::invalid_argument(where + "the particle mass must be finite and > 0");
  if (!(std::isfinite(R) && R > constant::rEarth))
    throw std::invalid_argument(
        where + "the disk distance R must be finite and outside the Earth (> rEarth)");
  if (!(std::isfinite(radius) && radius > 0))
    throw std::invalid_argument(where + "the disk radius must be finite and > 0");
}

// ---------------------------------------------------------------------------
// Halo velocity distribution
// ---------------------------------------------------------------------------

// Integral of exp(-|v|^2 / v0^2) over all velocities: pi^(3/2) v0^3, in c^3.
// v0 is the most probable halo speed (c). Throws nothing.
///The normalization of Maxwell velocity distribution (vesc = +inf).
template <typename Value = double>
Value norm_maxwell(Value v0 = constant::v0) {
  return 5.568327996831707 * (v0 * v0 * v0);  // pi * sqrt(pi) * v0^3
}

// Integral of exp(-|v|^2 / v0^2) over the ball |v| < vesc, in c^3:
// norm_maxwell(v0) * [erf(z) - (2 / sqrt(pi)) z exp(-z^2)] with z = vesc / v0.
// Speeds vesc and v0 in c. Throws nothing; non-positive v0 gives non-finite
// values.
/**
 * The normalization of halo DM velocity distribution with a finite escape
 * velocity.
 */
template <typename Value = double>
Value norm_esc(Value vesc = constant::vesc, Value v0 = constant::v0) {
  const Value z = vesc / v0;
  return norm_maxwell(v0) * (std::erf(z) - 1.1283791670955126 * z * std::exp(-z * z));
}

namespace detail {

// The density fv_halo_1d(v, vesc, v0) (below) with its normalisation
// computed once: operator() gives its value without the erf and the two
// exponentials of norm_esc (1/c; speeds in c).
template <typename Value>
struct HaloDensity {
  Value v0;
  Value K;  // 4 pi / norm_esc(vesc, v0), the left factor of fv_halo_1d
  HaloDensity(Value vesc, Value t_v0) : v0(t_v0), K(12.566370614359172 / norm_esc(vesc, t_v0)) {}
  Value operator()(Value v) const { return K * (v * v) * std::exp(-(v * v) / (v0 * v0)); }
};

}  // namespace detail

// SHM speed density 4 pi v^2 exp(-v^2 / v0^2) / norm_esc(vesc, v0), in 1/c;
// it integrates to 1 over [0, vesc]. No cut is applied: speeds above vesc and
// negative speeds get the same formula's value. Throws nothing.
///Halo DM 1D speed distribution.
template <typename Value = double>
Value fv_halo_1d(Value v, Value vesc = constant::vesc, Value v0 = constant::v0) {
  return detail::HaloDensity<Value>(vesc, v0)(v);
}

namespace detail {

// Whether the acceptance test `xi * fpeak > f` of the speed sampler (xi
// uniform in [0, 1)) fails, i.e. accepts, with non-zero probability. A NaN
// compares false and therefore always accepts.
template <typename Value>
bool halo_accept_possible(Value fpeak, Value f) {
  if (fpeak > 0) return !(f / fpeak <= 0);  // probability min(1, f / fpeak)
  if (fpeak < 0) return !(f <= fpeak);      // probability 1 - f / fpeak
  return !(f < 0);                          // fpeak = 0: accepts iff f >= 0
}

// Whether some speed of [vmin, vmax] (or the single speed vmin = vmax) can be
// accepted by the rejection sampler. The density is even in v and, for
// v >= 0, rises up to |v0| and falls beyond it, so its extremes on the
// interval lie among the end points, 0 and +-v0. Expects vmin <= vmax.
template <typename Value>
bool halo_speed_acceptable(Value vmin, Value vmax, Value vesc, Value v0) {
  const HaloDensity<Value> f(vesc, v0);
  const Value fpeak = f(v0);
  const Value candidates[5] = {vmin, vmax, Value(0), v0, -v0};
  for (const Value v : candidates) {
    if (!(v >= vmin && v <= vmax)) continue;
    if (halo_accept_possible(fpeak, f(v))) return true;
  }
  return false;
}

// The rejection sampler of sample_halo_speed on [vmin, vmax), without the
// argument checks; the density and its peak are computed once.
template <typename Value>
struct HaloSpeedSampler {
  Value vmin, vmax;
  HaloDensity<Value> f;
  Value fpeak;
  HaloSpeedSampler(Value t_vmin, Value t_vmax, Value vesc, Value v0)
      : vmin(t_vmin), vmax(t_vmax), f(vesc, v0), fpeak(f(v0)) {}
  Value operator()(RandomNumber<Value>& rn) const {
    unsigned long long attempts = 0;
    return draw(rn, attempts, "sample_halo_speed");
  }
  // One speed, counting the attempts in `attempts` (shared by the caller's
  // own loop); throws std::runtime_error naming `who` once they pass
  // halo_attempt_limit.
  Value draw(RandomNumber<Value>& rn, unsigned long long& attempts, const char* who) const {
    while (true) {
      if (++attempts > halo_attempt_limit) throw_attempt_limit(who);
      const Value v = rn.uniform_ab(vmin, vmax);
      const Value fv = rn.uniform_xi() * fpeak;
      if (!(fv > f(v))) return v;
    }
  }
  [[noreturn]] static void throw_attempt_limit(const char* who) {
    throw std::runtime_error(std::string(who) + ": gave up after " +
                             std::to_string(halo_attempt_limit) + " halo speed attempts");
  }
};

template <typename Value>
Value sample_halo_speed_unchecked(RandomNumber<Value>& rn, Value vmin, Value vmax, Value vesc,
                                  Value v0) {
  return HaloSpeedSampler<Value>(vmin, vmax, vesc, v0)(rn);
}

// "<who>: <v0 against the window> ...": the refusal of a speed window whose
// acceptance lies below the floor. [lo, hi] is the window of halo speeds,
// `where` says what it is.
template <typename Value>
std::string halo_floor_message(const char* who, Value v0, Value lo, Value hi, const char* where,
                               Value acceptance) {
  const Value near = lo <= 0 && hi >= 0 ? Value(0) : std::min(std::fabs(lo), std::fabs(hi));
  const Value far = std::max(std::fabs(lo), std::fabs(hi));
  std::ostringstream out;
  out << who << ": v0 = " << v0;
  if (v0 < near) {
    out << " is far below ";
  } else if (v0 > far) {
    out << " is far above ";
  } else {
    out << " is far too small for the width of ";
  }
  out << where << " [" << lo << ", " << hi << "]: a halo speed is accepted with probability "
      << acceptance << ", below the floor " << halo_acceptance_floor<Value>();
  return out.str();
}

}  // namespace detail

// Throws what sample_halo_speed(rn, vmin, vmax, vesc, v0) throws for these
// arguments, without drawing: std::invalid_argument for vmin > vmax, for v0
// not finite and > 0, for vesc not > 0 (NaN included; +inf is the Maxwellian
// without a cut), for an interval on which the density is zero (e.g.
// vmin = vmax = 0, or it underflows there), and for an interval on which an
// attempt is accepted with a probability (halo_speed_acceptance) below
// 1e-6, a million attempts per speed: v0 far below the interval (e.g. 1e-30
// c against [0, vesc]), far above it, or tiny against its width. Speeds in c.
///Raise, without drawing, the error sample_halo_speed gives for these arguments.
template <typename Value = double>
void check_halo_speed(Value vmin = 0, Value vmax = constant::vesc, Value vesc = constant::vesc,
                      Value v0 = constant::v0) {
  if (vmin > vmax) {
    throw std::invalid_argument("sample_halo_speed: vmin > vmax");
  }
  if (!(std::isfinite(v0) && v0 > 0)) {
    throw std::invalid_argument("sample_halo_speed: v0 must be finite and > 0");
  }
  if (!(vesc > 0)) throw std::invalid_argument("sample_halo_speed: vesc must be > 0");
  if (!detail::halo_speed_acceptable(vmin, vmax, vesc, v0)) {
    throw std::invalid_argument(
        "sample_halo_speed: the halo speed density is zero on [vmin, vmax], "
        "no speed can be accepted");
  }
  const Value acceptance = halo_speed_acceptance(vmin, vmax, v0);
  if (!(acceptance >= detail::halo_acceptance_floor<Value>())) {
    throw std::invalid_argument(detail::halo_floor_message(
        "sample_halo_speed", v0, vmin, vmax, "the speed window [vmin, vmax] =", acceptance));
  }
}

// Samples the density fv_halo_1d restricted to [vmin, vmax) (speeds in c) by
// rejection: a flat proposal v = rn.uniform_ab(vmin, vmax), then an acceptance
// number rn.uniform_xi() against the envelope fv_halo_1d(v0), the density's
// peak. Each attempt draws exactly these two numbers, the speed first. The
// mean number of attempts is 1 / halo_speed_acceptance(vmin, vmax, v0), at
// most a million (check_halo_speed refuses the rest), and after 1e8
// attempts the call gives up. The escape cut acts only through the
// interval: a vmax above vesc can yield speeds above vesc.
// Throws std::invalid_argument, before any draw, as check_halo_speed says;
// std::runtime_error "sample_halo_speed: gave up after 100000000 halo speed
// attempts" should the limit be reached.
/**
 * Sample 1D halo speed from the isotropic SHM.
 * @param vesc escape speed
 * @param vmax upper bound
 * @param vmin lower bound
 * @param rn random number gen
 * @param v0 most probable speed
 */
template <typename Value>
Value sample_halo_speed(RandomNumber<Value>& rn, Value vmin = 0, Value vmax = constant::vesc,
                        Value vesc = constant::vesc, Value v0 = constant::v0) {
  check_halo_speed(vmin, vmax, vesc, v0);
  return detail::sample_halo_speed_unchecked(rn, vmin, vmax, vesc, v0);
}

// Vector of length len (any unit) in a direction uniform on the sphere:
// cos(theta) = rn.uniform_costheta(), then phi = rn.uniform_phi() (exactly
// these two draws, in this order). Throws nothing.
///Sample a random vector isotropicly with length \c len (default 1).
template <typename Vector3, typename Value>
Vector3 random_isotropic_vector(RandomNumber<Value>& rn, Value len = 1) {
  const Value theta = std::acos(rn.uniform_costheta());
  const Value phi = rn.uniform_phi();
  const Value st = std::sin(theta);
  return len * Vector3(st * std::cos(phi), st * std::sin(phi), std::cos(theta));
}

namespace detail {

// The checks of sample_halo_velocity_earth_frame (see
// check_halo_velocity_earth_frame); returns the window.
template <typename Vector3, typename Value>
HaloWindow<Value> checked_halo_window(const Vector3& v_earth, Value vmin, Value vmax, Value vesc,
                                      Value v0) {
  const char* who = "sample_halo_velocity_earth_frame";
  auto refuse = [who](const std::string& what) {
    throw std::invalid_argument(std::string(who) + ": " + what);
  };
  if (vmin > vmax && vmax > 0) refuse("vmin > vmax");
  const Value ve = vec_norm(v_earth);
  if (!std::isfinite(ve)) refuse("v_earth must be finite");
  if (!(std::isfinite(v0) && v0 > 0)) refuse("v0 must be finite and > 0");
  if (!(vesc > 0)) refuse("vesc must be > 0");
  if (std::isnan(vmin) || std::isnan(vmax)) refuse("vmin and vmax must not be NaN");
  const HaloWindow<Value> w(ve, vmin, vmax, vesc);

  // A halo speed u gives relative speeds on [|u - ve|, u + ve],
  // continuously for ve > 0; over u in [hvmin, hvmax] they cover
  // [dist(ve, [hvmin, hvmax]), hvmax + ve]. The window must overlap that
  // range with positive length (for ve = 0 the relative speed is the halo
  // speed, which the halo interval already keeps in the window).
  bool reachable = !(w.hvmin > w.hvmax);
  if (reachable && ve > 0) {
    Value lo = 0;
    if (ve < w.hvmin) lo = w.hvmin - ve;
    if (ve > w.hvmax) lo = ve - w.hvmax;
    const Value hi = w.hvmax + ve;
    reachable = !(std::max(w.vmin, lo) >= std::min(w.vmax, hi));
  }
  if (!reachable) refuse("no halo velocity below vesc gives an Earth-frame speed in [vmin, vmax]");
  if (!halo_speed_acceptable(w.hvmin, w.hvmax, vesc, v0)) {
    refuse(
        "the halo speed density is zero on the halo speeds that can give an Earth-frame "
        "speed in [vmin, vmax]");
  }

  // The acceptance of one speed attempt: that of the halo speed, then that
  // of its direction.
  const Value floor = halo_acceptance_floor<Value>();
  const Value speed = halo_speed_acceptance(w.hvmin, w.hvmax, v0);
  if (!(speed >= floor)) {
    throw std::invalid_argument(
        halo_floor_message(who, v0, w.hvmin, w.hvmax,
                           "the halo speeds that can reach the Earth-frame window,", speed));
  }
  const Value total = halo_window_acceptance(ve, w.vmin, w.vmax, w.hvmin, w.hvmax, v0);
  if (!(total >= floor)) {
    std::ostringstream out;
    out << "the Earth-frame window [vmin, vmax] = [" << w.vmin << ", " << w.vmax
        << "] holds almost no halo velocities (|v_earth| = " << ve << ", vesc = " << vesc
        << ", v0 = " << v0 << "): a halo speed gives a velocity in it with probability " << total
        << ", below the floor " << floor;
    refuse(out.str());
  }
  return w;
}

// sample_halo_velocity_earth_frame (below) split in two: the constructor checks the
// window and prepares the halo speed sampler (throwing what that function
// throws, before any draw); operator() draws one velocity exactly as that
// function does. Made once for many particles (the ensemble), it saves the
// checks and the normalisation of every call.
template <typename Vector3, typename Value>
class EarthFrameHaloSampler {
 public:
  EarthFrameHaloSampler(const Vector3& t_v_earth, Value t_vmin, Value t_vmax, Value vesc, Value v0)
      : EarthFrameHaloSampler(t_v_earth, checked_halo_window(t_v_earth, t_vmin, t_vmax, vesc, v0),
                              vesc, v0) {}

  // The mean number of speed attempts of a draw is 1 / (the acceptance
  // checked by the constructor), at most a million; after 1e8 attempts the
  // draw gives up with std::runtime_error.
  Vector3 operator()(RandomNumber<Value>& rn) const {
    unsigned long long attempts = 0;
    while (true) {
      const Value vi = speed_.draw(rn, attempts, "sample_halo_velocity_earth_frame");
      const Vector3 velocity = random_isotropic_vector<Vector3>(rn, vi) - v_earth_;
      const Value u = vec_norm(velocity);
      if (!(u < vmin_ || u > vmax_)) return velocity;
    }
  }

 private:
  EarthFrameHaloSampler(const Vector3& t_v_earth, const HaloWindow<Value>& w, Value vesc, Value v0)
      : v_earth_(t_v_earth), vmin_(w.vmin), vmax_(w.vmax), speed_(w.hvmin, w.hvmax, vesc, v0) {}

  Vector3 v_earth_;
  Value vmin_, vmax_;  // the Earth-frame window, vmax resolved
  HaloSpeedSampler<Value> speed_;
};

}  // namespace detail

// Throws what sample_halo_velocity_earth_frame(v_earth, rn, vmin, vmax,
// vesc, v0) throws for these arguments, without drawing: std::invalid_argument
// when vmin > vmax (vmax > 0), v_earth is not finite, v0 is not finite and
// > 0, vesc is not > 0, vmin or vmax is NaN, no halo velocity gives a
// relative speed inside the window with non-zero probability (e.g.
// vmin >= |v_earth| + vesc, or vmin = vmax for a moving Earth), and when a
// speed attempt gives a velocity with a probability
// (halo_velocity_acceptance) below 1e-6: v0 far below or above the halo
// speeds that reach the window (e.g. v0 = 1e-30 c), or a window that holds
// almost none of the distribution. The message names the parameter. Speeds
// in c; vmax <= 0 means |v_earth| + vesc.
/**
 * Raise, without drawing, the error sample_halo_velocity_earth_frame (and
 * init_halo) gives for these arguments.
 */
template <typename Vector3, typename Value = double>
void check_halo_velocity_earth_frame(const Vector3& v_earth, Value vmin = 0, Value vmax = -1,
                                     Value vesc = constant::vesc, Value v0 = constant::v0) {
  detail::checked_halo_window(v_earth, vmin, vmax, vesc, v0);
}

// Velocity (c) of a halo particle relative to the Earth, which moves with
// v_earth (c) through the halo: a halo speed from sample_halo_speed on
// [max(0, vmin - |v_earth|), min(vesc, |v_earth| + vmax)), an isotropic
// direction (speed draws, then cosine and azimuth), minus v_earth; repeated
// until the relative speed lies in [vmin, vmax]. vmax <= 0 means
// |v_earth| + vesc, the largest relative speed. The result follows the SHM
// (a Maxwellian truncated at vesc in the halo frame) shifted by -v_earth and
// restricted to relative speeds in [vmin, vmax]. The mean number of speed
// attempts is 1 / halo_velocity_acceptance(v_earth, vmin, vmax, vesc, v0),
// at most a million (check_halo_velocity_earth_frame refuses the rest), and
// after 1e8 attempts the call gives up.
// Throws std::invalid_argument, before any draw, as
// check_halo_velocity_earth_frame says (e.g. vmin > vmax, v0 = 1e-30, or no
// halo velocity gives a relative speed inside the window with non-zero
// probability); std::runtime_error "sample_halo_velocity_earth_frame: gave
// up after 100000000 halo speed attempts" should the limit be reached.
/**
 * Sample 3D halo velocity in the Earth frame from the SHM.
 *
 * The sampling range can be set to (\c vmin, \c vmax). If \c vmax <= 0, it
 * will be set to \c v_earth.norm() + \c vesc.
 *
 * @param vesc halo escape speed
 * @param vmax speed upper bound
 * @param vmin speed lower bound
 * @param rn random number generator
 * @param v_earth earth velocity
 * @param v0 halo most probable speed
 */
template <typename Vector3, typename Value>
Vector3 sample_halo_velocity_earth_frame(Vector3 v_earth, RandomNumber<Value>& rn, Value vmin = 0,
                                         Value vmax = -1, Value vesc = constant::vesc,
                                         Value v0 = constant::v0) {
  return detail::EarthFrameHaloSampler<Vector3, Value>(v_earth, vmin, vmax, vesc, v0)(rn);
}

// ---------------------------------------------------------------------------
// Particle injection and initial conditions
// ---------------------------------------------------------------------------

// Point (1/GeV) uniform in area on the disk of radius r_earth (1/GeV) whose
// centre lies at distance R (1/GeV) from the Earth's centre on the side the
// particle comes from, the disk facing the incoming direction vi (velocity or
// momentum, any unit). Draws the azimuth rn.uniform_phi(), then the radius
// number rn.uniform_xi(). For vi parallel to the x axis the disk basis is
// (0, 1, 0) and ez x (0, 1, 0). Throws nothing; a zero vi gives a non-finite
// point.
///Sample an incident position according to the given direction.
template <typename Vector3, typename Value>
Vector3 random_incident_position(RandomNumber<Value>& rn, const Vector3& vi,
                                 Value r_earth = constant::rEarth,
                                 Value R = 1.1 * constant::rEarth) {
  // Unit vector towards where the particle comes from (a zero vi stays zero).
  const Value vnorm = vec_norm(vi);
  const Vector3 ez = vnorm > 0 ? Vector3(-vi / vnorm) : Vector3(-vi);
  // Orthonormal pair spanning the disk.
  const Value n = std::sqrt(ez[1] * ez[1] + ez[2] * ez[2]);
  Vector3 ex;
  if (n == 0 && ez[0] != 0) {
    ex = Vector3(0, 1, 0);  // ez = (+-1, 0, 0)
  } else {
    ex = Vector3(0, ez[2] / n, -ez[1] / n);
  }
  const Vector3 ey = ez.cross(ex);

  const Value phi = rn.uniform_phi();
  const Value xi = rn.uniform_xi();
  return R * ez + r_earth * std::sqrt(xi) * (std::cos(phi) * ex + std::sin(phi) * ey);
}

namespace detail {

// init_halo (below) with a prepared velocity sampler: the same draws and the
// same particle state as init_halo with the sampler's arguments. Throws the
// sampler's std::runtime_error (its attempt limit), nothing else.
template <typename Vector3, typename Value>
void init_halo_with(Particle<Vector3, Value>& p, Value t,
                    const EarthFrameHaloSampler<Vector3, Value>& sampler, RandomNumber<Value>& rn,
                    Value R, Value radius) {
  const Vector3 vinit = sampler(rn);
  const Vector3 xinit = random_incident_position(rn, vinit, radius, R);
  p.t = t;
  p.setV(vinit);
  p.setR(xinit);
}

}  // namespace detail

// Halo dark matter: velocity (c) from sample_halo_velocity_earth_frame with
// vmin, vmax in the Earth frame, starting point from
// random_incident_position on the disk of radius `radius` at distance R
// (1/GeV); then p.t = t (1/GeV), p.setV, p.setR. in_earth is not changed.
// Throws std::invalid_argument (check_starting_disk) for a disk inside the
// Earth, a NaN distance or radius or a bad mass, and std::invalid_argument
// from sample_halo_velocity_earth_frame
// (check_halo_velocity_earth_frame) for a refused speed window or v0, before
// anything is changed or drawn, and its std::runtime_error.
/**
 * Set halo DM random initial condition.
 * \c vmin and \c vmax are in the Earth frame.
 * @param v0 halo most probable speed
 * @param vesc halo escape velocity
 * @param vmax speed upper bound
 * @param R initial disk distance
 * @param rn random number generator
 * @param v_earth velocity of the Earth
 * @param vmin speed lower bound
 * @param t initial time
 */
template <typename Vector3, typename Value>
void init_halo(Particle<Vector3, Value>& p, Value t, Value vmin, const Vector3& v_earth,
               RandomNumber<Value>& rn, Value R, Value vmax = -1, Value vesc = constant::vesc,
               Value v0 = constant::v0, Value radius = constant::rEarth) {
  check_starting_disk(p, R, radius, "init_halo");
  detail::init_halo_with(
      p, t, detail::EarthFrameHaloSampler<Vector3, Value>(v_earth, vmin, vmax, vesc, v0), rn, R,
      radius);
}

// Kinetic energy T (GeV), coming from the galactic direction (b, l)
// (radians): momentum sqrt(T (T + 2 m)) towards -(cos b cos l, cos b sin l,
// sin b), starting point from random_incident_position (disk of radius
// `radius` at distance R, 1/GeV), time t (1/GeV). p.T afterwards is T up to
// the momentum-to-energy conversion of setP. Throws std::invalid_argument
// ("parameter <= 0") for T <= 0 before anything is changed or drawn.
/**
 * Set initial condition of a particle with energy T and direction in galactic
 * coordinate (b, l).
 */
template <typename Vector3, typename Value>
void init_Tbl(Particle<Vector3, Value>& p, Value T, Value b, Value l, RandomNumber<Value>& rn,
              Value t = 0, Value R = 1.1 * constant::rEarth, Value radius = constant::rEarth) {
  check_non_positive(T);
  check_starting_disk(p, R, radius, "init_Tbl");
  const Value pmag = std::sqrt(T * (T + 2 * p.m));
  const Vector3 ez(std::cos(b) * std::cos(l), std::cos(b) * std::sin(l), std::sin(b));
  const Vector3 pinit = -pmag * ez;
  const Vector3 xinit = random_incident_position(rn, pinit, radius, R);
  p.t = t;
  p.setP(pinit);
  p.setR(xinit);
}

// As init_Tbl but without a random draw: the particle starts at distance R
// (1/GeV, default the Earth's radius) in the direction (b, l) and moves
// straight towards the centre. Throws std::invalid_argument
// ("parameter <= 0") for T <= 0 before anything is changed.
template <typename Vector3, typename Value>
void init_Tbl_vertical(Particle<Vector3, Value>& p, Value T, Value b, Value l, Value t = 0,
                       Value R = constant::rEarth) {
  check_non_positive(T);
  const Value pmag = std::sqrt(T * (T + 2 * p.m));
  const Vector3 er(std::cos(b) * std::cos(l), std::cos(b) * std::sin(l), std::sin(b));
  p.setP(-pmag * er);
  p.t = t;
  p.setR(R * er);
}

// Kinetic energy T (GeV) with an isotropic direction: the momentum from
// random_isotropic_vector (cosine, then azimuth), then the starting point
// from random_incident_position (azimuth, then radius number) on the disk of
// radius `radius` at distance R (1/GeV); time t (1/GeV). Throws
// std::invalid_argument ("parameter <= 0") for T <= 0 before anything is
// changed or drawn.
///Set initial condition of a particle isotropically with energy T.
template <typename Vector3, typename Value>
void init_T_isotropic(Particle<Vector3, Value>& p, Value T, RandomNumber<Value>& rn, Value t = 0,
                      Value R = 1.1 * constant::rEarth, Value radius = constant::rEarth) {
  check_non_positive(T);
  check_starting_disk(p, R, radius, "init_T_isotropic");
  const Value pmag = std::sqrt(T * (T + 2 * p.m));
  const Vector3 pinit = random_isotropic_vector<Vector3>(rn, pmag);
  const Vector3 xinit = random_incident_position(rn, pinit, radius, R);
  p.t = t;
  p.setP(pinit);
  p.setR(xinit);
}

namespace detail {

// The end of inject: p.r has just been moved along ep onto the sphere of
// radius `radius` (1/GeV), rnorm = |p.r| and x is half the chord there.
// If rounding left the point outside, it is moved on by at most 1 mm (and
// at most x); then er and in_earth are set as inject says.
template <typename Vector3, typename Value>
void inject_settle(Particle<Vector3, Value>& p, Value x, Value rnorm, Value radius) {
  // |r| is computed once for each position (er = r / |r| as updateEr).
  if (rnorm > radius) {
    p.r += std::min(x, Value(unit::mm)) * p.ep;
    rnorm = vec_norm(p.r);
  }
  if (rnorm <= radius) {
    p.er = p.r / rnorm;
    p.in_earth = true;
  } else {
    const std::lock_guard<std::mutex> diagnostic_lock(diagnostic_mutex());
    std::cerr << "Warning!! particle injection failed." << std::endl;
    p.in_earth = false;
    p.updateEr();
  }
}

}  // namespace detail

// What inject throws for a particle whose line misses the Earth: an outcome
// of a starting disk wider than the Earth's shadow, not a failure.
#ifndef SWIG
struct MissedEarth : std::runtime_error {
  using std::runtime_error::runtime_error;
};
#endif  // SWIG

// Moves the particle along its direction ep (a unit vector) onto the sphere
// of radius `radius` (1/GeV) about the origin, to the nearer intersection,
// and sets in_earth; p.t is not changed. A particle already within `radius`
// only gets in_earth = true. If rounding leaves the point outside, it is
// moved on by at most 1 mm (and at most half the chord); should it still be
// outside, "Warning!! particle injection failed." is written to stderr and
// in_earth is set to false.
// Throws std::runtime_error("Particle did not point to the Earth.") when the
// particle moves away or tangentially, and MissedEarth (a std::runtime_error,
// "Particle missed the Earth.") when its line misses or only touches the
// sphere; the particle is unchanged then.
///Place the particle on the the Earth's surface.
template <typename Vector3, typename Value>
void inject(Particle<Vector3, Value>& p, Value radius = constant::rEarth) {
  const Value r = vec_norm(p.r);
  if (r <= radius) {
    p.in_earth = true;
    return;
  }
  const Value rep = p.r.dot(p.ep);
  if (rep >= 0) throw std::runtime_error("Particle did not point to the Earth.");
  const Value r2 = (p.r[0] * p.r[0] + p.r[1] * p.r[1]) + p.r[2] * p.r[2];
  const Value delta = rep * rep - r2 + radius * radius;
  if (delta <= 0) throw MissedEarth("Particle missed the Earth.");

  const Value x = std::sqrt(delta);
  p.r += (-rep - x) * p.ep;
  detail::inject_settle(p, x, vec_norm(p.r), radius);
}

}  // namespace velunith

#endif  // VELUNITH_INITIALIZATION_HPP
