// Core types of the transport simulation: the random source, the nucleus and
// event records, the particle base class with its kinematics, the Earth
// interface, the rotation helper and the two elementary transport steps.
//
// All quantities are in natural units (GeV = 1, see Const.hpp).
#ifndef VELUNITH_BASE_HPP
#define VELUNITH_BASE_HPP

#include <array>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "Const.hpp"

namespace velunith {

#ifndef SWIG
namespace detail {
// The range of particle masses (GeV) the transport runs: from 1e-12 GeV (1
// meV, below which dark matter acts as a wave, not a particle) to 1e20 GeV
// (beyond the Planck mass). Outside it the kinematics in doubles fail:
// momenta squared overflow, or kinetic energies underflow to 0.
constexpr double kMinParticleMass = 1e-12;
constexpr double kMaxParticleMass = 1e20;
}  // namespace detail
#endif  // SWIG

#ifndef SWIG  // the binding wraps only RandomNumber's own operations
namespace detail {

// Philox4x64-10 (Salmon, Moraes, Dror & Shaw, SC'11): a counter-based
// generator. Output block c under key k is a keyed bijection of the 256-bit
// counter c, so a stream needs no state beyond (key, counter): starting or
// restarting one costs a few integer operations, and streams under one key
// with different counters never share a block. The stream here uses the
// counter (block, stream, 0, 0) for block = 0, 1, 2, ... and hands out the
// four 64-bit words of each block in order.
class Philox4x64 {
 public:
  using result_type = std::uint64_t;

  Philox4x64() = default;
  // Stream `stream` under the key (key0, key1), at its first output. Its
  // first block is computed here, so that a caller can start a stream ahead
  // of its use and let the processor work on it in the meantime. `branch`
  // is the counter's third word (block, stream, branch, 0): the streams of
  // the copies a split particle makes (0: the particle's own stream).
  Philox4x64(std::uint64_t key0, std::uint64_t key1, std::uint64_t stream, std::uint64_t branch = 0)
      : key_{{key0, key1}},
        stream_(stream),
        branch_(branch),
        block_(1),
        block_out_(block({{0, stream, branch, 0}}, key_)),
        pos_(0) {}

  std::uint64_t operator()() {
    if (pos_ == 4) {
      block_out_ = block({{block_, stream_, branch_, 0}}, key_);
      ++block_;
      pos_ = 0;
    }
    return block_out_[pos_++];
  }

  // The ten rounds on one counter under one key.
  static std::array<std::uint64_t, 4> block(std::array<std::uint64_t, 4> c,
                                            std::array<std::uint64_t, 2> k) {
    constexpr std::uint64_t M0 = 0xD2E7470EE14C6C93ULL;
    constexpr std::uint64_t M1 = 0xCA5A826395121157ULL;
    constexpr std::uint64_t W0 = 0x9E3779B97F4A7C15ULL;  // golden ratio
    constexpr std::uint64_t W1 = 0xBB67AE8584CAA73BULL;  // sqrt(3) - 1
    for (int round = 0; round < 10; ++round) {
      if (round > 0) {
        k[0] += W0;
        k[1] += W1;
      }
      std::uint64_t hi0, lo0, hi1, lo1;
      mulhilo(M0, c[0], hi0, lo0);
      mulhilo(M1, c[2], hi1, lo1);
      c = {{hi1 ^ c[1] ^ k[0], lo1, hi0 ^ c[3] ^ k[1], lo0}};
    }
    return c;
  }

 private:
  // Full 128-bit product a * b split into its high and low words.
  static void mulhilo(std::uint64_t a, std::uint64_t b, std::uint64_t& hi, std::uint64_t& lo) {
#if defined(__SIZEOF_INT128__)
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    hi = static_cast<std::uint64_t>(p >> 64);
    lo = static_cast<std::uint64_t>(p);
#else
    const std::uint64_t a0 = a & 0xffffffffULL, a1 = a >> 32;
    const std::uint64_t b0 = b & 0xffffffffULL, b1 = b >> 32;
    const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const std::uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffULL) + (p10 & 0xffffffffULL);
    hi = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
    lo = a * b;
#endif
  }

  std::array<std::uint64_t, 2> key_{{0, 0}};
  std::uint64_t stream_ = 0;
  std::uint64_t branch_ = 0;
  std::uint64_t block_ = 0;
  std::array<std::uint64_t, 4> block_out_{{0, 0, 0, 0}};
  int pos_ = 4;  // 4: the next output starts a new block
};

}  // namespace detail

template <typename Value>
class RandomNumber;

namespace detail {

// Restarts rn as the counter-based stream `stream` under the key
// (key0, key1) without touching its Mersenne Twister; used by the ensemble
// to give every particle its own stream at no seeding cost. `branch`: the
// counter's third word (see Philox4x64), the stream of a particle's copy.
template <typename Value>
void restart_counter_stream(RandomNumber<Value>& rn, std::uint64_t key0, std::uint64_t key1,
                            std::uint64_t stream, std::uint64_t branch = 0);

// The next 64-bit output of rn's engine, as one draw consumes it (the
// ensemble's fast samplers take several random numbers from one output).
template <typename Value>
std::uint64_t draw_bits(RandomNumber<Value>& rn);

}  // namespace detail
#endif  // SWIG

// Random number generator.
///
// The single source of randomness: every sampling operation takes one by
// reference. Each draw consumes exactly one 64-bit output x of the engine and
// returns u * (b - a) + a with u = double(x) * 2^-64 (u = 1 replaced by the
// largest double below 1). These steps are written out so that the same seed
// gives the same sequence with every standard library.
//
// The engine is the Mersenne Twister `prng`, except for the sources made by
// counter_stream(): those draw their 64-bit outputs from a Philox4x64-10
// stream (the per-particle sources of the ensemble), with the same steps.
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
  RandomNumber(int seed = 1) : distrphi(0, 2 * M_PI), distrcos(-1, 1), distr01(0, 1) {
    if (seed >= 0) {
      prng.seed(static_cast<std::mt19937_64::result_type>(seed));
    } else {
      std::random_device rd;
      prng.seed(rd());
    }
  }

  // A source whose outputs are the Philox4x64-10 stream `stream` under the
  // key (key0, key1): output j is word j % 4 of the block for the counter
  // (j / 4, stream, 0, 0). Independent of the Mersenne Twister. Throws
  // nothing.
  static RandomNumber counter_stream(std::uint64_t key0, std::uint64_t key1, std::uint64_t stream) {
    RandomNumber rn(0);
    detail::restart_counter_stream(rn, key0, key1, stream);
    return rn;
  }

  // True for a source made by counter_stream().
  bool is_counter_stream() const { return counter_; }

  ///Sample uniform distribution on (0, 2π).
  Value uniform_phi() { return draw(distrphi.a(), distrphi.b()); }
  ///Sample uniform distribution on (-1, 1).
  Value uniform_costheta() { return draw(distrcos.a(), distrcos.b()); }
  ///Sample uniform distribution on (0, 1).
  Value uniform_xi() { return draw(distr01.a(), distr01.b()); }
  ///Sample uniform distribution on (a, b).
  Value uniform_ab(Value a, Value b) { return draw(a, b); }

 private:
#ifndef SWIG
  template <typename V>
  friend void detail::restart_counter_stream(RandomNumber<V>&, std::uint64_t, std::uint64_t,
                                             std::uint64_t, std::uint64_t);
  template <typename V>
  friend std::uint64_t detail::draw_bits(RandomNumber<V>&);
#endif

  std::uint64_t bits() { return counter_ ? stream_() : prng(); }

  Value draw(Value a, Value b) {
    // One engine output mapped to [0, 1) in double precision, then scaled.
    const std::uint64_t x = bits();
    double u = static_cast<double>(x) * 0x1p-64;
    if (u >= 1.0) u = 0x1.fffffffffffffp-1;  // largest double below 1
    return static_cast<Value>(u) * (b - a) + a;
  }

#ifndef SWIG
  detail::Philox4x64 stream_;
#endif
  bool counter_ = false;
};

#ifndef SWIG
namespace detail {
template <typename Value>
void restart_counter_stream(RandomNumber<Value>& rn, std::uint64_t key0, std::uint64_t key1,
                            std::uint64_t stream, std::uint64_t branch) {
  rn.stream_ = Philox4x64(key0, key1, stream, branch);
  rn.counter_ = true;
}
template <typename Value>
std::uint64_t draw_bits(RandomNumber<Value>& rn) {
  return rn.bits();
}
}  // namespace detail
#endif  // SWIG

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
  Event(Value t_t, Value t_T, Vector3 t_r, Vector3 t_p3) : t(t_t), T(t_T), r(t_r), p3(t_p3) {}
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

#ifndef SWIG
namespace detail {
// Whether the lines written just before a failure is thrown (scatter's
// scattering cosine, PREMEarth's unbracketed root) are left out on this
// thread. The ensemble records such failures per particle (their messages
// in error_message) and mutes the lines while its threads run particles;
// every other caller sees them. Throws nothing.
inline bool& failure_lines_muted() {
  thread_local bool muted = false;
  return muted;
}

// Mutes the failure lines on this thread for the object's lifetime (and
// restores the previous state afterwards).
class MuteFailureLines {
 public:
  MuteFailureLines() : previous_(failure_lines_muted()) { failure_lines_muted() = true; }
  ~MuteFailureLines() { failure_lines_muted() = previous_; }
  MuteFailureLines(const MuteFailureLines&) = delete;
  MuteFailureLines& operator=(const MuteFailureLines&) = delete;

 private:
  bool previous_;
};
}  // namespace detail
#endif  // SWIG

// Euclidean length sqrt((x^2 + y^2) + z^2), in this order of summation.
template <typename Vector3>
inline double vec_norm(const Vector3& x) {
  return std::sqrt((x[0] * x[0] + x[1] * x[1]) + x[2] * x[2]);
}

#ifndef SWIG
// A particle model's total cross-section with one nucleus as a function of
// the kinetic energy, as a table builder samples it (Particle::
// crossSectionSampler). It holds its own copy of the model: sampling changes
// neither the model it came from nor any other sampler.
template <typename Value>
class CrossSectionSampler {
 public:
  virtual ~CrossSectionSampler() {}

  // The kinetic energies (GeV, increasing) between which the cross-section
  // with t is smooth, with a kink at each: below the first it is constant,
  // the last bounds the energies at which it can be evaluated. Throws
  // std::out_of_range if the model has nothing for t.
  virtual std::vector<Value> kinks(const Target& t) const = 0;

  // The total cross-section (1/GeV^2) with t at the kinetic energy T (GeV).
  // Throws what the model throws (for example std::runtime_error outside
  // the energies of its tables).
  virtual Value totalCrossSection(const Target& t, Value T) = 0;
};
#endif  // SWIG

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
      : m(0),
        sigma0(0),
        t(0),
        T(0),
        r(Vector3::Zero()),
        v(Vector3::Zero()),
        p3(Vector3::Zero()),
        ep(Vector3::Zero()),
        er(Vector3::Zero()),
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

#ifndef SWIG
  // What the Earth models need to know of the model to choose how they
  // compute its cross-sections. A model states these of itself; the Earth
  // models never ask for a model by name.

  // Whether totalCrossSection is the same at every kinetic energy, so that
  // an Earth model may compute it once per nucleus. Default: false. Throws
  // nothing.
  virtual bool constantCrossSections() const { return false; }

  // A sampler of the model's total cross-sections at given kinetic energies,
  // for an Earth model that tabulates them (CrossSectionTable); independent
  // of this object, which is only read. Null (the default) if the model's
  // cross-sections cannot be tabulated. Throws what copying the model
  // throws.
  virtual std::unique_ptr<CrossSectionSampler<Value>> crossSectionSampler() const {
    return nullptr;
  }

  // The numbers the model's cross-section with the nucleus t is computed
  // from (for example the knots of its tables): a holder of a table built
  // earlier compares them to learn whether the table still fits the model.
  // Empty (the default) for a model that cannot be tabulated. Throws
  // std::out_of_range if the model has nothing for t.
  virtual std::vector<double> crossSectionData(const Target&) const { return {}; }
#endif  // SWIG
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
  virtual void propagate(Particle<Vector3, Value>& particle, RandomNumber<Value>& rn) = 0;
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

#ifndef SWIG
namespace detail {

// Whether the Earth model E has chooseTarget (sampleTarget without the copy
// of the nucleus).
template <typename E, typename Vector3, typename Value, typename = void>
struct has_choose_target : std::false_type {};
template <typename E, typename Vector3, typename Value>
struct has_choose_target<
    E, Vector3, Value,
    std::void_t<decltype(std::declval<const E&>().chooseTarget(
        std::declval<const Particle<Vector3, Value>&>(), std::declval<RandomNumber<Value>&>()))>>
    : std::true_type {};

// The scattering of scatter() on the models p and earth. With Direct, the
// models' operations are called as those of the types P and E (no virtual
// dispatch, so the compiler may inline them) and the nucleus is not copied
// when E has chooseTarget: the caller guarantees that P and E are the
// models' dynamic types (the engine's own copies of its models are). The
// same operations in the same order: the same bits either way.
template <bool Direct, typename P, typename E, typename Vector3, typename Value>
bool scatter_with(P& p, E& earth, RandomNumber<Value>& rn) {
  static_assert(!Direct || (!std::is_abstract<P>::value && !std::is_abstract<E>::value),
                "direct calls need the models' complete types");
  if (!p.in_earth) return false;
  auto sample_target = [&]() -> decltype(auto) {
    if constexpr (Direct && has_choose_target<E, Vector3, Value>::value) {
      return earth.E::chooseTarget(p, rn);  // a reference to the model's nucleus
    } else if constexpr (Direct) {
      return earth.E::sampleTarget(p, rn);
    } else {
      return earth.sampleTarget(p, rn);
    }
  };
  const Target& target = sample_target();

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

  Value Tr, costheta;
  if constexpr (Direct) {
    Tr = p.P::scatteringSampleTr(target, rn);
    costheta = p.P::scatteringCosTheta(target, Tr);
  } else {
    Tr = p.scatteringSampleTr(target, rn);
    costheta = p.scatteringCosTheta(target, Tr);
  }
  if (costheta * costheta > 1 || std::isnan(costheta)) {
    const char* what = "scatter: the scattering cosine is not a number or outside [-1, 1]";
    if (failure_lines_muted()) throw std::runtime_error(what);
    const std::lock_guard<std::mutex> diagnostic_lock(diagnostic_mutex());
    std::cerr << std::scientific;
    std::cerr.precision(20);
    std::cerr << "costheta = " << costheta << "\n"
              << " p.T = " << p.T << "\n"
              << " p.p3 = " << p.p3 << "\n"
              << " Tr = " << Tr << std::endl;
    throw std::runtime_error(what);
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

}  // namespace detail
#endif  // SWIG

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
bool scatter(Particle<Vector3, Value>& p, Earth<Vector3, Value>& earth, RandomNumber<Value>& rn) {
  return detail::scatter_with<false, Particle<Vector3, Value>, Earth<Vector3, Value>, Vector3>(
      p, earth, rn);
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
bool propagate(Particle<Vector3, Value>& p, Earth<Vector3, Value>& earth, RandomNumber<Value>& rn) {
  if (!p.in_earth) return false;
  earth.propagate(p, rn);
  return true;
}

}  // namespace velunith

#endif  // VELUNITH_BASE_HPP
