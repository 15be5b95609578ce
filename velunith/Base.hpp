// Core types of the transport simulation: the random source, the nucleus and
// event records, the particle base class with its kinematics, the Earth
// interface, the rotation helper and the two elementary transport steps.
//
// All quantities are in natural units (GeV = 1, see Const.hpp).
#ifndef VELUNITH_BASE_HPP
#define VELUNITH_BASE_HPP

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "Const.hpp"

namespace velunith {

// Random number generator.
///
// The single source of randomness: every sampling operation takes one by
// reference. Each draw consumes exactly one 64-bit output x of the engine and
// returns u * (b - a) + a with u = double(x) * 2^-64 (u = 1 replaced by the
// largest double below 1). These steps are written out so that the same seed
// gives the same sequence with every standard library.
template <typename Value>
class RandomNumber {
 public:
  std::uniform_real_distribution<Value> distrphi;
  std::uniform_real_distribution<Value> distrcos;
  std::uniform_real_distribution<Value> distr01;
  std::mt19937_64 prng;

  // A seed >= 0 seeds the engine with that value; a negative seed seeds it
  // with one 32-bit value of std::random_device (not reproducible).
  // Throws what std::random_device throws if no device can be opened.
  RandomNumber(int seed = 1)
      : distrphi(0, 2 * M_PI), distrcos(-1, 1), distr01(0, 1) {
    if (seed >= 0) {
      prng.seed(static_cast<std::mt19937_64::result_type>(seed));
    } else {
      std::random_device rd;
      prng.seed(rd());
    }
  }

  ///Sample uniform distribution on (0, 2π).
  Value uniform_phi() { return draw(distrphi.a(), distrphi.b()); }
  ///Sample uniform distribution on (-1, 1).
  Value uniform_costheta() { return draw(distrcos.a(), distrcos.b()); }
  ///Sample uniform distribution on (0, 1).
  Value uniform_xi() { return draw(distr01.a(), distr01.b()); }
  ///Sample uniform distribution on (a, b).
  Value uniform_ab(Value a, Value b) { return draw(a, b); }

 private:
  Value draw(Value a, Value b) {
    // One engine output mapped to [0, 1) in double precision, then scaled.
    double u = static_cast<double>(prng()) * 0x1p-64;
    if (u >= 1.0) u = 0x1.fffffffffffffp-1;  // largest double below 1
    return static_cast<Value>(u) * (b - a) + a;
  }
};

// A nucleus species the particle can scatter on.
struct Target {
  std::string name;  ///< name string
  int Z;             ///< charge number
  int A;             ///< mass number
  double m;          ///< mass

  Target() : name(), Z(0), A(0), m(0) {}
  Target(const std::string& t_name, int t_Z, int t_A, double t_m)
      : name(t_name), Z(t_Z), A(t_A), m(t_m) {}
  Target(const Target& other) = default;
  Target& operator=(const Target& other) = default;
};

// One sample of a particle's state. Units of `t` and `r` are chosen by the
// writer: natural units, or seconds and kilometres (Particle::toEvent).
template <typename Vector3, typename Value>
class Event {
 public:
  Value t;     ///< time
  Value T;     ///< kinetic energy
  Vector3 r;   ///< position
  Vector3 p3;  ///< 3 momentum

  Event() : t(0), T(0), r(Vector3::Zero()), p3(Vector3::Zero()) {}
  Event(Value t_t, Value t_T, Vector3 t_r, Vector3 t_p3)
      : t(t_t), T(t_T), r(t_r), p3(t_p3) {}
  Event(const Event& other) = default;
  Event& operator=(const Event& other) = default;
};

// Serialises the diagnostic lines the library writes to std::cerr and
// std::cout, together with the format changes that go with them, so that
// models used on several threads at once (the ensemble) neither interleave
// lines nor race on the streams' format flags. Diagnostics are rare; the
// lock costs nothing on the normal path.
inline std::mutex& diagnostic_mutex() {
  static std::mutex m;
  return m;
}

// Euclidean length sqrt((x^2 + y^2) + z^2), in this order of summation.
template <typename Vector3>
inline double vec_norm(const Vector3& x) {
  return std::sqrt((x[0] * x[0] + x[1] * x[1]) + x[2] * x[2]);
}

// State of one dark-matter particle and the interface of its interaction
// model. Lengths and times in 1/GeV, energies, momenta and masses in GeV,
// velocities in units of c.
template <typename Vector3, typename Value>
class Particle {
 public:
  Value m;        ///< mass
  Value sigma0;   ///< cross section
  Value t;        ///< time
  Value T;        ///< kinetic energy
  Vector3 r;      ///< position
  Vector3 v;      ///< velocity
  Vector3 p3;     ///< 3 momentum
  Vector3 ep;     ///< velocity (momentum) direction
  Vector3 er;     ///< position direction
  bool in_earth;  ///< switch indicating whether to continue the simulation

  explicit Particle(bool t_in_earth)
      : m(0), sigma0(0), t(0), T(0), r(Vector3::Zero()), v(Vector3::Zero()),
        p3(Vector3::Zero()), ep(Vector3::Zero()), er(Vector3::Zero()),
        in_earth(t_in_earth) {}
  virtual ~Particle() {}

  Value pFromT() const { return std::sqrt((2 * m + T) * T); }

  Value TFromP3() const {
    const Value p = vec_norm(p3);
    if (p / m < 1e-4) return p * (0.5 * p) / m;
    return std::sqrt(p * p + m * m) - m;
  }

  void updateEr() { er = r / vec_norm(r); }
  void updateEp() { ep = p3 / vec_norm(p3); }
  void updateVwithP3T() { v = p3 / (T + m); }

  void updateP3TwithV() {
    const Value u = vec_norm(v);
    if (u < 1e-4) {
      p3 = v * m;
      T = u * ((0.5 * m) * u);
    } else {
      const Value gamma = 1 / std::sqrt((1 + u) * (1 - u));
      T = (gamma - 1) * m;
      p3 = v * (m * gamma);
    }
    updateEp();
  }

  void setR(Vector3 t_r) {
    r = t_r;
    updateEr();
  }
  void setP(Vector3 t_p) {
    p3 = t_p;
    T = TFromP3();
    updateVwithP3T();
    updateEp();
  }
  void setV(Vector3 t_v) {
    v = t_v;
    updateP3TwithV();
  }

  /**
   * Generate a Event from the current state.
   * @param kmsec if true the quantities \c t and \c r will be in unit of
   * second and kilomiter respecively, otherwise remain natural unit with
   * GeV = 1. Default \c true.
   */
  Event<Vector3, Value> toEvent(bool kmsec = true) {
    if (kmsec) return Event<Vector3, Value>(t / unit::sec, T, r / unit::km, p3);
    return Event<Vector3, Value>(t, T, r, p3);
  }

  /**
   * Total cross section scattering with Target \c t.
   * Use current \c this->T as initial kinetic energy.
   */
  virtual Value totalCrossSection(const Target& t) const = 0;
  ///Sample recoil kinetic energy of the target particle in laboratory frame.
  virtual Value scatteringSampleTr(const Target& t, RandomNumber<Value>& rn) = 0;
  ///Return cosine of scattering angle of DM particle in laboratory frame.
  virtual Value scatteringCosTheta(const Target& t, Value Tr) = 0;
};

// Interface of the Earth models: free flights and the choice of nucleus.
template <typename Vector3, typename Value>
class Earth {
 public:
  std::vector<Target> targets;

  virtual ~Earth() {}
  virtual void setCache(const Particle<Vector3, Value>&) {}
  virtual const std::vector<Target>& getTargets() = 0;
  /**
   * Propagate a particle.
   * Sample a free path and propagate the particle and determine whether
   * the particle in Earth or not.
   * Set \c particle.in_earth to false if the simulation should stop.
   */
  virtual void propagate(Particle<Vector3, Value>& particle,
                         RandomNumber<Value>& rn) = 0;
  ///Sample a target before scattering.
  virtual Target sampleTarget(const Particle<Vector3, Value>& particle,
                              RandomNumber<Value>& rn) const = 0;
};

// Rotate `v` in place by `theta` (radians) about the axis `n` (Rodrigues'
// formula). The axis is used as given and must be a unit vector.
template <typename Vector3, typename Value>
void rotation_axis_angle(Vector3& v, Vector3 n, Value theta) {
  const Value c = std::cos(theta);
  const Value s = std::sin(theta);
  const Vector3 w = n.cross(v);
  const Value d = v.dot(n);
  v = c * w.cross(n) + d * n + s * w;
}

// One elastic scattering (units as for Particle: energies in GeV).
// Draw order: whatever earth.sampleTarget draws, whatever
// p.scatteringSampleTr draws, then one azimuth (uniform_phi).
// Returns false, drawing nothing, when p.in_earth is false; true after a
// scattering. Throws std::runtime_error when the scattering cosine is not a
// number or outside [-1, 1] (after writing the diagnostic lines to
// std::cerr, which is left in scientific notation with precision 20);
// exceptions of the Earth and particle models pass through. In every such
// case the particle is unchanged (the random source has advanced).
/**
 * Basic interface for Particle scattering in the Earth.
 *
 * Update \c T, \c p3, \c v, \c ep of the \c particle after a scattering.
 * Use \c Earth.sampleTarget, \c Particle.scatteringSampleTr and
 * \c Particle.scatteringCosTheta.
 */
template <typename Vector3, typename Value>
bool scatter(Particle<Vector3, Value>& p, Earth<Vector3, Value>& earth,
             RandomNumber<Value>& rn) {
  if (!p.in_earth) return false;
  const Target target = earth.sampleTarget(p, rn);

  // Unit vector perpendicular to the old direction ep = (x, y, z):
  // (z, z, -x - y), normalised. It vanishes for ep = +-(1, -1, 0)/sqrt(2);
  // there ep x (0, 0, 1) = (y, -x, 0) is used instead.
  const Vector3 ep = p.ep;
  Vector3 en = ep;
  en[0] = ep[2];
  en[1] = ep[2];
  en[2] = -ep[0] - ep[1];
  Value len = vec_norm(en);
  if (!(len > 0)) {
    en[0] = ep[1];
    en[1] = -ep[0];
    en[2] = 0;
    len = vec_norm(en);
  }
  if (len > 0) en = en / len;

  const Value Tr = p.scatteringSampleTr(target, rn);
  const Value costheta = p.scatteringCosTheta(target, Tr);
  if (costheta * costheta > 1 || std::isnan(costheta)) {
    const std::lock_guard<std::mutex> diagnostic_lock(diagnostic_mutex());
    std::cerr << std::scientific;
    std::cerr.precision(20);
    std::cerr << "costheta = " << costheta << "\n"
              << " p.T = " << p.T << "\n"
              << " p.p3 = " << p.p3 << "\n"
              << " Tr = " << Tr << std::endl;
    throw std::runtime_error(
        "scatter: the scattering cosine is not a number or outside [-1, 1]");
  }
  const Value sintheta = std::sqrt(1 - costheta * costheta);
  const Vector3 n = costheta * ep + sintheta * en;

  p.T = p.T - Tr;
  p.p3 = p.pFromT() * n;
  const Value phi = rn.uniform_phi();
  // Spread the new direction uniformly in azimuth about the old one.
  rotation_axis_angle(p.p3, ep, phi);
  p.updateEp();
  p.updateVwithP3T();
  return true;
}

// One free flight: if p.in_earth, calls earth.propagate(p, rn) and returns
// true, whatever the flight did to in_earth (read p.in_earth to learn that
// the particle has left); otherwise returns false and draws nothing.
// Exceptions of the Earth model pass through.
/**
 * Basic interface for Particle propagating the in Earth.
 *
 * Simply wrap Earth.propagate.
 */
template <typename Vector3, typename Value>
bool propagate(Particle<Vector3, Value>& p, Earth<Vector3, Value>& earth,
               RandomNumber<Value>& rn) {
  if (!p.in_earth) return false;
  earth.propagate(p, rn);
  return true;
}

}  // namespace velunith

#endif  // VELUNITH_BASE_HPP
