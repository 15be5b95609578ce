// Ensemble engine: many particles run through one Earth model on several
// threads, each particle with its own random stream derived from (seed,
// index), so that the results do not depend on the number of threads or on
// how the index range is split.
//
// For every particle i of [first, first + n): an initial condition drawn from
// the source (as init_halo, init_Tbl or init_T_isotropic), inject, then the
// loop of the drivers recording, as an EnsembleRecord says, the crossings of
// a list of depths (as simulate_cross_depth), the crossings of one sphere (as
// simulate_cross_sphere) or the full track (as simulate_track). Each thread
// works on its own copies of the particle and Earth models; the caller's
// models are only read: each worker copies them as it starts, one worker at
// a time.
#ifndef VELUNITH_ENSEMBLE_HPP
#define VELUNITH_ENSEMBLE_HPP

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "Analysis.hpp"
#include "Base.hpp"
#include "Const.hpp"
#include "EnsembleMemory.hpp"
#include "Initialization.hpp"
#include "Sampling.hpp"
#include "SIHelmDM.hpp"
#include "Simulation.hpp"

namespace velunith {

// How a particle of the ensemble ended.
enum class EnsembleStatus : std::int8_t {
  not_run = 0,           // not simulated: the run was cancelled first
  left_earth = 1,        // its last flight left the Earth
  below_Tcut = 2,        // its kinetic energy fell below Tcut
  injection_failed = 3,  // initial condition or inject threw, or inject
                         // left it outside the Earth
  library_error = 4      // a model threw during transport
};

// Where the particles come from. All lengths in 1/GeV, speeds in units of c,
// energies in GeV, angles in radians. Build one with halo(), direction() or
// isotropic(); the defaults are those of the matching initial-condition
// functions.
//
// `sampling` says how the initial conditions are drawn:
//  - driver_sampling (default): by the initial-condition function itself,
//    so that particle i's history is what init_halo (init_Tbl,
//    init_T_isotropic), inject and the driver give with
//    ensemble_random_number(seed, i);
//  - fast_sampling: by the samplers of Sampling.hpp, with the same
//    distributions but other draws (no link to the drivers' draws). The
//    histories still depend on (seed, i) only. Worth it when the transport
//    is cheap (few scatterings), where the initial condition is much of a
//    particle's cost.
template <typename Vector3, typename Value>
struct EnsembleSource {
  enum Kind { halo_kind = 0, direction_kind = 1, isotropic_kind = 2 };
  enum Sampling { driver_sampling = 0, fast_sampling = 1 };
  int kind = halo_kind;
  int sampling = driver_sampling;
  Vector3 v_earth = Vector3::Zero();  // Earth's velocity (halo), c
  Value vmin = 0;                     // Earth-frame speed window (halo), c
  Value vmax = -1;                    // <= 0: no upper bound
  Value vesc = constant::vesc;        // halo escape speed, c
  Value v0 = constant::v0;            // halo most probable speed, c
  Value T = 0;                        // kinetic energy (direction, isotropic)
  Value b = 0;                        // galactic latitude (direction)
  Value l = 0;                        // galactic longitude (direction)
  Value R = 1.1 * constant::rEarth;   // distance of the starting disk
  Value radius = constant::rEarth;    // radius of the starting disk

  // Halo velocities seen from the Earth moving with v_earth (as init_halo).
  static EnsembleSource halo(const Vector3& t_v_earth, Value t_vmin = 0,
                             Value t_vmax = -1, Value t_vesc = constant::vesc,
                             Value t_v0 = constant::v0,
                             Value t_R = 1.1 * constant::rEarth,
                             Value t_radius = constant::rEarth) {
    EnsembleSource s;
    s.kind = halo_kind;
    s.v_earth = t_v_earth;
    s.vmin = t_vmin;
    s.vmax = t_vmax;
    s.vesc = t_vesc;
    s.v0 = t_v0;
    s.R = t_R;
    s.radius = t_radius;
    return s;
  }
  // Kinetic energy t_T from the galactic direction (t_b, t_l) (as init_Tbl).
  static EnsembleSource direction(Value t_T, Value t_b, Value t_l,
                                  Value t_R = 1.1 * constant::rEarth,
                                  Value t_radius = constant::rEarth) {
    EnsembleSource s;
    s.kind = direction_kind;
    s.T = t_T;
    s.b = t_b;
    s.l = t_l;
    s.R = t_R;
    s.radius = t_radius;
    return s;
  }
  // Kinetic energy t_T with isotropic directions (as init_T_isotropic).
  static EnsembleSource isotropic(Value t_T, Value t_R = 1.1 * constant::rEarth,
                                  Value t_radius = constant::rEarth) {
    EnsembleSource s;
    s.kind = isotropic_kind;
    s.T = t_T;
    s.R = t_R;
    s.radius = t_radius;
    return s;
  }
};

// What the ensemble records of each particle. Build one with at_depths(),
// sphere() or track().
//  - depths_mode: the crossings of the spheres about the Earth's centre of
//    radius rEarth - depths[k] (depths in 1/GeV, each in (0, rEarth)), as
//    simulate_cross_depth gives them; an event's depth index is k.
//  - sphere_mode: the crossings of the sphere of centre r0 and radius R
//    (1/GeV), as simulate_cross_sphere gives them; depth index 0.
//  - track_mode: the state before every flight and the final state, as
//    simulate_track gives them; depth index 0 (the last event of a particle
//    is its final state).
template <typename Vector3, typename Value>
struct EnsembleRecord {
  enum Mode { depths_mode = 0, sphere_mode = 1, track_mode = 2 };
  int mode = depths_mode;
  std::vector<Value> depths;     // depths_mode only: 1/GeV below the surface
  Vector3 r0 = Vector3::Zero();  // sphere_mode only: centre, 1/GeV
  Value R = 0;                   // sphere_mode only: radius, 1/GeV

  // Crossings of the depths t_depths (1/GeV below the surface).
  static EnsembleRecord at_depths(std::vector<Value> t_depths) {
    EnsembleRecord r;
    r.mode = depths_mode;
    r.depths = std::move(t_depths);
    return r;
  }
  // Crossings of the sphere of centre t_r0 and radius t_R (1/GeV).
  static EnsembleRecord sphere(const Vector3& t_r0, Value t_R) {
    EnsembleRecord r;
    r.mode = sphere_mode;
    r.r0 = t_r0;
    r.R = t_R;
    return r;
  }
  // Full tracks.
  static EnsembleRecord track() {
    EnsembleRecord r;
    r.mode = track_mode;
    return r;
  }
};

// Results of an ensemble run. Events are flat arrays of equal length k,
// ordered by particle index, then depth index, then time (the order of
// simulate_cross_depth's lists; for a sphere or a track: by particle, then
// time); r and p3 hold 3 k numbers (x, y, z of each event in turn).
// Per-particle arrays have one entry for each index of [first, first + n).
template <typename Value>
struct EnsembleResult {
  std::vector<std::uint64_t> particle;  // particle index of each event
  std::vector<std::uint32_t> depth;     // depth index of each event (0 for
                                        // a sphere or a track)
  std::vector<Value> t;                 // time, s
  std::vector<Value> T;                 // kinetic energy, GeV
  std::vector<Value> r;                 // position, km (3 per event)
  std::vector<Value> p3;                // momentum, GeV (3 per event)
  std::vector<std::uint64_t> n_scatter;  // scatterings of each particle
  std::vector<std::int8_t> status;       // EnsembleStatus of each particle
  // Earth-frame velocity of each particle right after its initial condition
  // (before inject, which does not change it), km/s (3 per particle); NaN
  // for particles whose initial condition was not drawn.
  std::vector<Value> v_initial;
  std::vector<std::uint64_t> error_particle;  // particles that failed ...
  std::vector<std::string> error_message;     // ... with the exception text
  bool cancelled = false;  // the cancel flag stopped the run early
};

// Second key word of the per-particle streams ("velunith" in ASCII), so
// that they differ from counter streams a user keys with (seed, 0).
constexpr std::uint64_t kEnsembleStreamKey = 0x76656c756e697468ULL;

// The random source of particle `index` in a run with `seed`: the
// counter-based Philox4x64-10 stream `index` under the key (seed,
// kEnsembleStreamKey) (RandomNumber::counter_stream). Each stream depends on
// (seed, index) only, streams of different indices never share a block of
// outputs, and starting one costs nothing like seeding a Mersenne Twister.
// Throws nothing.
template <typename Value>
RandomNumber<Value> ensemble_random_number(std::uint64_t seed,
                                           std::uint64_t index) {
  return RandomNumber<Value>::counter_stream(seed, kEnsembleStreamKey, index);
}

// Draws the source's initial condition for p (time 0) with the initial-
// condition function of its kind. Throws what that function throws and
// std::invalid_argument for an unknown kind.
template <typename Vector3, typename Value>
void ensemble_initial_condition(Particle<Vector3, Value>& p,
                                const EnsembleSource<Vector3, Value>& s,
                                RandomNumber<Value>& rn) {
  using S = EnsembleSource<Vector3, Value>;
  switch (s.kind) {
    case S::halo_kind:
      init_halo(p, Value(0), s.vmin, s.v_earth, rn, s.R, s.vmax, s.vesc, s.v0,
                s.radius);
      return;
    case S::direction_kind:
      init_Tbl(p, s.T, s.b, s.l, rn, Value(0), s.R, s.radius);
      return;
    case S::isotropic_kind:
      init_T_isotropic(p, s.T, rn, Value(0), s.R, s.radius);
      return;
    default:
      throw std::invalid_argument("simulate_ensemble: unknown source kind");
  }
}

namespace detail {

// A copy of a model for one thread: the copy constructor, or clone() for
// the Helm model, whose tables are owned GSL objects.
template <typename Model>
std::unique_ptr<Model> ensemble_clone(const Model& m) {
  return std::unique_ptr<Model>(new Model(m));
}
template <typename Vector3, typename Value>
std::unique_ptr<SIHelmDM<Vector3, Value>> ensemble_clone(
    const SIHelmDM<Vector3, Value>& m) {
  return m.clone();
}

struct EnsembleCancelled {};

// Largest Earth-frame speed (c) the source can give, for the table check.
template <typename Vector3, typename Value>
Value ensemble_max_speed(const EnsembleSource<Vector3, Value>& s) {
  const Value reach = s.vesc + vec_norm(s.v_earth);
  return s.vmax > 0 ? std::min(s.vmax, reach) : reach;
}

// Throws std::invalid_argument(what) unless ok.
inline void ensemble_require(bool ok, const char* what) {
  if (!ok) throw std::invalid_argument(std::string("simulate_ensemble: ") + what);
}

// Checks the arguments of simulate_ensemble; see there.
template <typename Vector3, typename Value, typename PModel, typename EModel>
void ensemble_validate(const PModel& p, const EModel& earth,
                       const EnsembleSource<Vector3, Value>& s,
                       const EnsembleRecord<Vector3, Value>& record,
                       std::uint64_t first, std::uint64_t n, Value Tcut) {
  using S = EnsembleSource<Vector3, Value>;
  using Rec = EnsembleRecord<Vector3, Value>;
  const std::vector<Value>& depths = record.depths;
  ensemble_require(n > 0, "n must be > 0");
  ensemble_require(first <= std::numeric_limits<std::uint64_t>::max() - n,
                   "first + n exceeds the index range");
  ensemble_require(!std::isnan(Tcut), "Tcut is not a number");
  ensemble_require(record.mode == Rec::depths_mode ||
                       record.mode == Rec::sphere_mode ||
                       record.mode == Rec::track_mode,
                   "unknown recording mode");
  ensemble_require(record.mode == Rec::depths_mode || depths.empty(),
                   "depths are recorded only in the depths mode");
  if (record.mode == Rec::sphere_mode) {
    ensemble_require(std::isfinite(record.r0[0]) && std::isfinite(record.r0[1]) &&
                         std::isfinite(record.r0[2]),
                     "the sphere centre r0 must be finite");
    ensemble_require(std::isfinite(record.R) && record.R > 0,
                     "the sphere radius R must be finite and > 0");
  }
  ensemble_require(
      depths.size() <= std::numeric_limits<std::uint32_t>::max(),
      "too many depths");
  for (const Value d : depths)
    ensemble_require(d > 0 && d < constant::rEarth,
                     "depths must lie in (0, rEarth)");
  ensemble_require(s.kind == S::halo_kind || s.kind == S::direction_kind ||
                       s.kind == S::isotropic_kind,
                   "unknown source kind");
  ensemble_require(s.sampling == S::driver_sampling || s.sampling == S::fast_sampling,
                   "unknown sampling");
  ensemble_require(std::isfinite(s.R) && s.R > 0,
                   "the disk distance R must be finite and > 0");
  ensemble_require(std::isfinite(s.radius) && s.radius > 0,
                   "the disk radius must be finite and > 0");
  ensemble_require(std::isfinite(p.m) && p.m > 0,
                   "the particle mass must be finite and > 0");
  if (s.kind == S::halo_kind) {
    ensemble_require(std::isfinite(s.v_earth[0]) && std::isfinite(s.v_earth[1]) &&
                         std::isfinite(s.v_earth[2]),
                     "v_earth must be finite");
    ensemble_require(std::isfinite(s.vesc) && s.vesc > 0 && s.vesc < 1,
                     "vesc must lie in (0, 1)");
    ensemble_require(std::isfinite(s.v0) && s.v0 > 0, "v0 must be finite and > 0");
    ensemble_require(std::isfinite(s.vmin) && s.vmin >= 0,
                     "vmin must be finite and >= 0");
    ensemble_require(!std::isnan(s.vmax), "vmax is not a number");
    ensemble_require(ensemble_max_speed(s) < 1,
                     "Earth-frame speeds must stay below 1");
  } else {
    ensemble_require(std::isfinite(s.T) && s.T > 0,
                     "the kinetic energy T must be finite and > 0");
    if (s.kind == S::direction_kind)
      ensemble_require(std::isfinite(s.b) && std::isfinite(s.l),
                       "b and l must be finite");
  }

  // One initial condition on copies (the speed window of the halo sampler is
  // checked there), then the tables at the largest kinetic energy the
  // source gives: every cross-section the Earth model caches, and one
  // recoil draw on each of its targets.
  std::unique_ptr<PModel> probe = ensemble_clone(p);
  std::unique_ptr<EModel> earth_probe = ensemble_clone(earth);
  RandomNumber<Value> rn(0);
  ensemble_initial_condition(*probe, s, rn);
  if (s.kind == S::halo_kind) {
    probe->setV(Vector3(ensemble_max_speed(s), 0, 0));
  } else {
    probe->setP(Vector3(std::sqrt(s.T * (s.T + 2 * probe->m)), 0, 0));
  }
  try {
    earth_probe->setCache(*probe);
    for (const Target& target : earth_probe->getTargets()) {
      probe->totalCrossSection(target);
      probe->scatteringSampleTr(target, rn);
    }
  } catch (const std::exception& e) {
    throw std::invalid_argument(
        std::string("simulate_ensemble: the particle model does not cover the "
                    "source's largest kinetic energy: ") +
        e.what());
  }
}

// Checks the arguments of simulate_ensemble recording the depths `depths`.
template <typename Vector3, typename Value, typename PModel, typename EModel>
void ensemble_validate(const PModel& p, const EModel& earth,
                       const EnsembleSource<Vector3, Value>& s,
                       std::uint64_t first, std::uint64_t n, Value Tcut,
                       const std::vector<Value>& depths) {
  ensemble_validate<Vector3, Value>(
      p, earth, s, EnsembleRecord<Vector3, Value>::at_depths(depths), first, n,
      Tcut);
}

// Recorders: what ensemble_run_range keeps of one particle. before_flight,
// after_flight and after_scatter are the hooks of run_transport; finish runs
// once the transport has ended normally; emit appends the events of
// particle i to out; clear drops them. warn_T is the long-track warning's
// form (that of the driver the recorder follows).

// Appends the events of particle i with depth index k to out (an
// EnsembleEvents). Throws std::bad_alloc.
template <typename Vector3, typename Value, typename Out>
void ensemble_push_events(std::uint64_t i, std::uint32_t k,
                          const std::vector<Event<Vector3, Value>>& events,
                          Out& out) {
  if (events.empty()) return;
  const std::size_t at = out.events();
  out.grow_for_overwrite(at + events.size());
  std::uint64_t* particle = out.particle.data() + at;
  std::uint32_t* depth = out.depth.data() + at;
  Value* t = out.t.data() + at;
  Value* T = out.T.data() + at;
  Value* r = out.r.data() + 3 * at;
  Value* p3 = out.p3.data() + 3 * at;
  for (const Event<Vector3, Value>& e : events) {
    *particle++ = i;
    *depth++ = k;
    *t++ = e.t;
    *T++ = e.T;
    for (int c = 0; c < 3; ++c) *r++ = e.r[c];
    for (int c = 0; c < 3; ++c) *p3++ = e.p3[c];
  }
}

// Crossings of a list of depths, as simulate_cross_depth.
template <typename Vector3, typename Value>
class EnsembleDepthRecorder {
 public:
  static constexpr bool warn_T = true;
  // Keeps its own copy of the depths, in the memory of the thread that
  // makes the recorder.
  explicit EnsembleDepthRecorder(const std::vector<Value>& depths)
      : depths_(depths), events_(depths.size()) {}
  void before_flight(Particle<Vector3, Value>& q) { prev_ = q.toEvent(false); }
  void after_flight(Particle<Vector3, Value>& q) {
    for (std::size_t k = 0; k < depths_.size(); ++k) {
      sphere_cross(centre_, Value(constant::rEarth - depths_[k]), prev_, q,
                   events_[k]);
    }
  }
  void after_scatter(Particle<Vector3, Value>&) {}
  void finish(Particle<Vector3, Value>&) {}
  void clear() {
    for (auto& list : events_) list.clear();
  }
  template <typename Out>
  void emit(std::uint64_t i, Out& out) const {
    for (std::size_t k = 0; k < events_.size(); ++k)
      ensemble_push_events(i, static_cast<std::uint32_t>(k), events_[k], out);
  }

 private:
  const std::vector<Value> depths_;
  std::vector<std::vector<Event<Vector3, Value>>> events_;
  Event<Vector3, Value> prev_;
  const Vector3 centre_ = Vector3::Zero();
};

// Crossings of the sphere of centre r0 and radius R (1/GeV), as
// simulate_cross_sphere, with its check after every scattering: a position
// that is not a number writes |r| (km), |v| (km/s) and |p3| (GeV) to
// std::cout and throws std::runtime_error (a library error for the
// particle).
template <typename Vector3, typename Value>
class EnsembleSphereRecorder {
 public:
  static constexpr bool warn_T = false;
  EnsembleSphereRecorder(const Vector3& r0, Value R) : r0_(r0), R_(R) {}
  void before_flight(Particle<Vector3, Value>& q) { prev_ = q.toEvent(false); }
  void after_flight(Particle<Vector3, Value>& q) {
    sphere_cross(r0_, R_, prev_, q, events_);
  }
  void after_scatter(Particle<Vector3, Value>& q) {
    require_finite_position(
        q, "simulate_ensemble: the particle position is not a number");
  }
  void finish(Particle<Vector3, Value>&) {}
  void clear() { events_.clear(); }
  template <typename Out>
  void emit(std::uint64_t i, Out& out) const {
    ensemble_push_events(i, 0, events_, out);
  }

 private:
  const Vector3 r0_;
  const Value R_;
  std::vector<Event<Vector3, Value>> events_;
  Event<Vector3, Value> prev_;
};

// Full tracks, as simulate_track: the state before every flight and the
// final state, in seconds and kilometres.
template <typename Vector3, typename Value>
class EnsembleTrackRecorder {
 public:
  static constexpr bool warn_T = false;
  void before_flight(Particle<Vector3, Value>& q) {
    events_.push_back(q.toEvent(true));
  }
  void after_flight(Particle<Vector3, Value>&) {}
  void after_scatter(Particle<Vector3, Value>&) {}
  void finish(Particle<Vector3, Value>& q) { events_.push_back(q.toEvent(true)); }
  void clear() { events_.clear(); }
  template <typename Out>
  void emit(std::uint64_t i, Out& out) const {
    ensemble_push_events(i, 0, events_, out);
  }

 private:
  std::vector<Event<Vector3, Value>> events_;
};

// Per-particle outputs of a range of particles: the entries of the first
// particle of the range (v_initial: 3 per particle). The caller fills them
// with the values of a particle that was not run.
template <typename Value>
struct EnsembleParticleSlots {
  std::uint64_t* n_scatter;
  std::int8_t* status;
  Value* v_initial;
};

// The initial conditions of the particles of one worker, made once for all
// its blocks: the source's samplers with their checks and normalisations
// done. Should the checks of the halo sampler fail (the source did not pass
// ensemble_validate), every particle goes through init_halo and records that
// failure.
template <typename Vector3, typename Value>
class EnsembleInitializer {
  using S = EnsembleSource<Vector3, Value>;

 public:
  explicit EnsembleInitializer(const S& s) : s_(s), disk_(s.radius, s.R) {
    const bool fast = s.sampling == S::fast_sampling;
    if (s.kind == S::halo_kind) {
      try {
        if (fast) {
          fast_halo_.reset(new FastHaloSampler<Vector3, Value>(s.v_earth, s.vmin, s.vmax,
                                                               s.vesc, s.v0));
        } else {
          halo_.reset(new EarthFrameHaloSampler<Vector3, Value>(s.v_earth, s.vmin,
                                                               s.vmax, s.vesc, s.v0));
        }
      } catch (const std::invalid_argument&) {
      }
    } else if (fast && s.T > 0) {
      fast_T_ = true;
      if (s.kind == S::direction_kind) {
        const Vector3 ez(std::cos(s.b) * std::cos(s.l), std::cos(s.b) * std::sin(s.l),
                         std::sin(s.b));
        direction_ = -ez;
        disk_.set_direction(direction_);
      }
    }
  }

  // Draws the initial condition of p (time 0) from rn. With fast sampling
  // the particle is also carried onto the Earth's surface as inject(p)
  // would carry it, and the call returns true; otherwise (and when the line
  // misses the Earth, which inject then reports) it returns false and the
  // particle is still on its starting disk. Throws what the
  // initial-condition functions throw.
  bool operator()(Particle<Vector3, Value>& p, RandomNumber<Value>& rn) {
    if (halo_) {
      init_halo_with(p, Value(0), *halo_, rn, s_.R, s_.radius);
    } else if (fast_halo_) {
      Value speed2;
      const Vector3 v = (*fast_halo_)(rn, speed2);
      const Value speed = std::sqrt(speed2);
      disk_.set_direction(v, speed);
      p.t = 0;
      set_velocity(p, v, speed);
      return place(p, rn);
    } else if (fast_T_) {
      p.t = 0;
      if (s_.kind == S::direction_kind) {
        p.setP(std::sqrt(s_.T * (s_.T + 2 * p.m)) * direction_);
      } else {
        const Value pmag = std::sqrt(s_.T * (s_.T + 2 * p.m));
        const Vector3 dir = fast_isotropic_direction<Vector3>(rn);
        p.T = s_.T;
        p.p3 = pmag * dir;
        p.v = p.p3 * (1 / (s_.T + p.m));
        p.ep = dir;
        disk_.set_direction(p.p3, pmag);
      }
      return place(p, rn);
    } else {
      ensemble_initial_condition(p, s_, rn);
    }
    return false;
  }

 private:
  // v, p3, T and ep of p for the velocity v of speed |v| (c), as
  // Particle::setV (ep from v itself).
  static void set_velocity(Particle<Vector3, Value>& p, const Vector3& v, Value speed) {
    p.v = v;
    if (speed < 1e-4) {
      p.p3 = v * p.m;
      p.T = speed * ((0.5 * p.m) * speed);
    } else {
      const Value gamma = 1 / std::sqrt((1 + speed) * (1 - speed));
      p.T = (gamma - 1) * p.m;
      p.p3 = v * (p.m * gamma);
    }
    p.ep = v * (1 / speed);
  }

  // Puts p on the Earth's surface where the line from a point of the disk
  // along the direction of flight enters it (as the disk point and inject
  // would); returns false with p on the disk when the disk does not lie
  // outside the Earth or the line misses it.
  bool place(Particle<Vector3, Value>& p, RandomNumber<Value>& rn) {
    const Value earth = constant::rEarth;
    if (!(s_.R > earth)) {
      p.setR(disk_(rn));
      return false;
    }
    Value x = 0, distance = 0;
    Vector3 r;
    if (!disk_.entry_point(rn, earth, r, x, distance)) {
      p.setR(r);
      return false;
    }
    p.r = r;
    const Value rnorm = vec_norm(r);
    if (rnorm <= earth) {
      p.er = r * (1 / distance);
      p.in_earth = true;
    } else {
      inject_settle(p, x, rnorm, earth);  // rounding put it just outside
    }
    return true;
  }

  const S& s_;
  std::unique_ptr<EarthFrameHaloSampler<Vector3, Value>> halo_;
  std::unique_ptr<FastHaloSampler<Vector3, Value>> fast_halo_;
  FastDiskSampler<Vector3, Value> disk_;
  bool fast_T_ = false;
  Vector3 direction_ = Vector3::Zero();  // unit momentum direction (direction kind)
};

// Runs the particles [begin, end) on the models p and earth (owned by the
// calling thread), their initial conditions drawn by `initial` (the
// thread's own), keeping what rec records: appends their events and
// errors to out and writes their per-particle results to slots. Returns
// false when the cancel flag stopped the range (the particles from the one
// in flight on keep the slots' not-run values).
template <typename Vector3, typename Value, typename PModel, typename EModel,
          typename Recorder, typename Out>
bool ensemble_run_range_with(PModel& p, EModel& earth,
                             EnsembleInitializer<Vector3, Value>& initial,
                             Recorder& rec, std::uint64_t begin,
                             std::uint64_t end, std::uint64_t seed, Value Tcut,
                             const std::atomic<bool>* cancel, Out& out,
                             EnsembleParticleSlots<Value> slots) {
  // Particle i draws from the same stream as ensemble_random_number(seed,
  // i), restarted in place. The stream of particle i + 1 is started (its
  // first block computed) before particle i runs: that integer work fills
  // the gaps of the particle's chains of square roots and divisions.
  RandomNumber<Value> rn_a(0), rn_b(0);
  RandomNumber<Value>* ahead = &rn_b;
  if (begin < end) restart_counter_stream(*ahead, seed, kEnsembleStreamKey, begin);
  for (std::uint64_t i = begin; i < end; ++i) {
    if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) return false;
    const std::uint64_t j = i - begin;
    RandomNumber<Value>& rn = *ahead;
    ahead = ahead == &rn_a ? &rn_b : &rn_a;
    if (i + 1 < end) restart_counter_stream(*ahead, seed, kEnsembleStreamKey, i + 1);
    rec.clear();
    std::uint64_t n_scatter = 0;
    EnsembleStatus status = EnsembleStatus::injection_failed;
    Value* v_init = slots.v_initial + 3 * j;
    try {
      const bool on_earth = initial(p, rn);
      const Vector3 v = p.v * (unit::sec / unit::km);
      for (int c = 0; c < 3; ++c) v_init[c] = v[c];
      if (!on_earth) inject(p);
    } catch (const std::exception& e) {
      out.error_particle.push_back(i);
      out.error_message.push_back(e.what());
      slots.n_scatter[j] = 0;
      slots.status[j] = static_cast<std::int8_t>(status);
      continue;
    }
    if (p.in_earth) {
      bool left = false;
      auto before = [&rec](Particle<Vector3, Value>& q) { rec.before_flight(q); };
      auto after = [&rec, &left](Particle<Vector3, Value>& q) {
        rec.after_flight(q);
        if (!q.in_earth) left = true;
      };
      auto counted = [&rec, &n_scatter, cancel](Particle<Vector3, Value>& q) {
        ++n_scatter;
        rec.after_scatter(q);
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed))
          throw EnsembleCancelled();
      };
      try {
        // Diagnostic output is serialised across threads by the library.
        run_transport(p, earth, Tcut, rn, Recorder::warn_T, before, after,
                      counted);
        rec.finish(p);
        status = left ? EnsembleStatus::left_earth : EnsembleStatus::below_Tcut;
      } catch (const EnsembleCancelled&) {
        // Cancelled during this particle: it and the rest are not run.
        const Value nan = std::numeric_limits<Value>::quiet_NaN();
        for (int c = 0; c < 3; ++c) v_init[c] = nan;
        return false;
      } catch (const std::exception& e) {
        status = EnsembleStatus::library_error;
        rec.clear();
        out.error_particle.push_back(i);
        out.error_message.push_back(e.what());
      }
    }
    if (status == EnsembleStatus::injection_failed) {
      out.error_particle.push_back(i);
      out.error_message.push_back("inject left the particle outside the Earth");
    }
    slots.n_scatter[j] = n_scatter;
    slots.status[j] = static_cast<std::int8_t>(status);
    rec.emit(i, out);
  }
  return true;
}

// Runs the particles [begin, end) on the models p and earth (owned by the
// calling thread), recording as `record` says (a mode ensemble_validate
// accepts); see ensemble_run_range_with. Throws std::invalid_argument for an
// unknown mode.
template <typename Vector3, typename Value, typename PModel, typename EModel,
          typename Out>
bool ensemble_run_range(PModel& p, EModel& earth,
                        EnsembleInitializer<Vector3, Value>& initial,
                        const EnsembleRecord<Vector3, Value>& record,
                        std::uint64_t begin, std::uint64_t end,
                        std::uint64_t seed, Value Tcut,
                        const std::atomic<bool>* cancel, Out& out,
                        EnsembleParticleSlots<Value> slots) {
  using Rec = EnsembleRecord<Vector3, Value>;
  switch (record.mode) {
    case Rec::depths_mode: {
      EnsembleDepthRecorder<Vector3, Value> rec(record.depths);
      return ensemble_run_range_with<Vector3, Value>(p, earth, initial, rec, begin, end,
                                                     seed, Tcut, cancel, out, slots);
    }
    case Rec::sphere_mode: {
      EnsembleSphereRecorder<Vector3, Value> rec(record.r0, record.R);
      return ensemble_run_range_with<Vector3, Value>(p, earth, initial, rec, begin, end,
                                                     seed, Tcut, cancel, out, slots);
    }
    case Rec::track_mode: {
      EnsembleTrackRecorder<Vector3, Value> rec;
      return ensemble_run_range_with<Vector3, Value>(p, earth, initial, rec, begin, end,
                                                     seed, Tcut, cancel, out, slots);
    }
    default:
      throw std::invalid_argument("simulate_ensemble: unknown recording mode");
  }
}

// Asks the kernel to back the untouched capacity of v with huge pages (on
// Linux, for capacities of 8 MiB and more; a hint, without effect on the
// contents). The ensemble's big arrays are written once, in order; with 4 KiB
// pages the kernel's page faults are a large part of a run of cheap
// particles and scale badly with the number of threads.
inline void ensemble_advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr std::size_t huge = std::size_t(1) << 21;  // 2 MiB
  if (bytes < 4 * huge) return;
  const std::uintptr_t lo = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (lo + huge - 1) & ~(huge - 1);
  const std::uintptr_t end = (lo + bytes) & ~(huge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}
template <typename T, typename A>
void ensemble_advise_huge_pages(std::vector<T, A>& v) {
  ensemble_advise_huge_pages(v.data(), v.capacity() * sizeof(T));
}

// A growable array of numbers (push_back, reserve) whose memory is left
// untouched until written; capacities of 8 MiB and more are hinted to huge
// pages. Unlike std::vector it never writes elements it was not given (a
// std::vector would write every element once, on one thread, before the
// workers start), so the ensemble can hand out room in it to be filled
// later, by any thread. Its memory comes from an EnsembleMemoryCache when it
// is given one (which must outlive the buffer), else from operator new; a
// block from a cache may be larger than asked for and holds unspecified
// numbers beyond the size. A block the buffer outgrows goes back at once;
// the cache may keep the last one for reuse. Movable, not copyable.
template <typename T>
class EnsembleBuffer {
  static_assert(std::is_trivially_copyable<T>::value, "numbers only");

 public:
  EnsembleBuffer() = default;
  // n numbers, not written, in memory from `memory` (null: operator new).
  // Throws std::bad_alloc.
  explicit EnsembleBuffer(std::size_t n, EnsembleMemoryCache* memory = nullptr)
      : memory_(memory) {
    resize_for_overwrite(n);
  }
  EnsembleBuffer(EnsembleBuffer&& other) noexcept { swap(other); }
  EnsembleBuffer& operator=(EnsembleBuffer&& other) noexcept {
    EnsembleBuffer gone(std::move(*this));
    swap(other);
    return *this;
  }
  EnsembleBuffer(const EnsembleBuffer&) = delete;
  EnsembleBuffer& operator=(const EnsembleBuffer&) = delete;
  ~EnsembleBuffer() { give_back(data_, bytes_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }

  // Where the memory of later growth comes from (null: operator new); for a
  // buffer that holds no memory yet.
  void use_memory(EnsembleMemoryCache* memory) {
    if (data_ == nullptr) memory_ = memory;
  }

  // Room for c numbers, keeping the present ones. Throws std::bad_alloc.
  void reserve(std::size_t c) {
    if (c <= capacity_) return;
    if (c > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    std::size_t bytes = c * sizeof(T);
    T* bigger = static_cast<T*>(memory_ != nullptr ? memory_->allocate(bytes)
                                                   : ::operator new(bytes));
    ensemble_advise_huge_pages(bigger, bytes);
    if (size_ > 0) std::copy(data_, data_ + size_, bigger);
    give_back(data_, bytes_, false);
    data_ = bigger;
    bytes_ = bytes;
    capacity_ = bytes / sizeof(T);
  }
  void push_back(T x) {
    if (size_ == capacity_) reserve(std::max<std::size_t>(256, 2 * capacity_));
    data_[size_++] = x;
  }
  // Makes the size n, growing as reserve does; new elements are not written.
  void resize_for_overwrite(std::size_t n) {
    reserve(n);
    size_ = n;
  }

 private:
  void swap(EnsembleBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(bytes_, other.bytes_);
    std::swap(memory_, other.memory_);
  }
  // Returns a block to where it came from; `keep`: the cache may keep it
  // for reuse (not for a block the buffer has outgrown).
  void give_back(T* data, std::size_t bytes, bool keep = true) noexcept {
    if (data == nullptr) return;
    if (memory_ != nullptr) {
      if (keep) {
        memory_->deallocate(data, bytes);
      } else {
        memory_->discard(data, bytes);
      }
    } else {
      ::operator delete(data);
    }
  }

  T* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
  std::size_t bytes_ = 0;  // size of the block data_ points to
  EnsembleMemoryCache* memory_ = nullptr;
};

// Room to make for the events of a run of n particles, once its first
// `particles` particles have given `events` events: the same rate with a
// quarter more, so that the arrays seldom grow (and copy) again.
inline std::size_t ensemble_expected_events(std::size_t events, std::uint64_t particles,
                                            std::uint64_t n) {
  const double per_particle = static_cast<double>(events) / static_cast<double>(particles);
  return static_cast<std::size_t>(1.25 * per_particle * static_cast<double>(n)) + 64;
}

// Events and failures of a part of a run, in the layout of EnsembleResult's
// fields of the same names, in EnsembleBuffers.
template <typename Value>
struct EnsembleEvents {
  EnsembleBuffer<std::uint64_t> particle;
  EnsembleBuffer<std::uint32_t> depth;
  EnsembleBuffer<Value> t, T;
  EnsembleBuffer<Value> r, p3;  // 3 per event
  std::vector<std::uint64_t> error_particle;
  std::vector<std::string> error_message;

  std::size_t events() const { return t.size(); }
  // Calls f(array, numbers per event) for each event array.
  template <typename F>
  void each(F&& f) {
    f(particle, 1);
    f(depth, 1);
    f(t, 1);
    f(T, 1);
    f(r, 3);
    f(p3, 3);
  }
  // The number of events all arrays have room for.
  std::size_t capacity() const {
    return std::min({particle.capacity(), depth.capacity(), t.capacity(), T.capacity(),
                     r.capacity() / 3, p3.capacity() / 3});
  }
  void clear() {
    each([](auto& a, std::size_t) { a.clear(); });
    error_particle.clear();
    error_message.clear();
  }
  // Where the event arrays' memory comes from (see EnsembleBuffer::use_memory).
  void use_memory(EnsembleMemoryCache* memory) {
    each([memory](auto& a, std::size_t) { a.use_memory(memory); });
  }
  // Room for k events. Throws std::bad_alloc.
  void reserve(std::size_t k) {
    each([k](auto& a, std::size_t width) { a.reserve(width * k); });
  }
  // Makes the number of events k (growing as reserve does); the new events
  // are not written.
  void resize_for_overwrite(std::size_t k) {
    each([k](auto& a, std::size_t width) { a.resize_for_overwrite(width * k); });
  }
  // The same, doubling the room when it runs out (for appending).
  void grow_for_overwrite(std::size_t k) {
    const std::size_t room = capacity();
    if (k > room) reserve(std::max({k, 2 * room, std::size_t(256)}));
    resize_for_overwrite(k);
  }
  // Copies the events of src to the events [at, at + src.events()).
  void write(std::size_t at, const EnsembleEvents& src) {
    auto put = [](const auto& from, auto& to, std::size_t offset) {
      std::copy(from.data(), from.data() + from.size(), to.data() + offset);
    };
    put(src.particle, particle, at);
    put(src.depth, depth, at);
    put(src.t, t, at);
    put(src.T, T, at);
    put(src.r, r, 3 * at);
    put(src.p3, p3, 3 * at);
  }
};

// Appends src to dst.
template <typename Value>
void ensemble_append(EnsembleResult<Value>& dst, EnsembleResult<Value>& src) {
  auto cat = [](auto& a, auto& b) { a.insert(a.end(), b.begin(), b.end()); };
  cat(dst.particle, src.particle);
  cat(dst.depth, src.depth);
  cat(dst.t, src.t);
  cat(dst.T, src.T);
  cat(dst.r, src.r);
  cat(dst.p3, src.p3);
  cat(dst.n_scatter, src.n_scatter);
  cat(dst.status, src.status);
  cat(dst.v_initial, src.v_initial);
  cat(dst.error_particle, src.error_particle);
  cat(dst.error_message, src.error_message);
  dst.cancelled = dst.cancelled || src.cancelled;
}

}  // namespace detail

// Upper limit on the number of worker threads of one run.
constexpr unsigned kEnsembleMaxThreads = 256;

namespace detail {

// A run before its merge: the per-particle results (as in EnsembleResult)
// and the events and failures of all particles, in index order.
template <typename Value>
struct EnsembleParts {
  EnsembleBuffer<std::uint64_t> n_scatter;
  EnsembleBuffer<std::int8_t> status;
  EnsembleBuffer<Value> v_initial;  // 3 per particle
  bool cancelled = false;
  EnsembleEvents<Value> events;
};

// Gives the particles of slots [0, count) the results of particles that
// were not run.
template <typename Value>
void ensemble_mark_not_run(const EnsembleParticleSlots<Value>& slots, std::uint64_t count) {
  std::fill(slots.n_scatter, slots.n_scatter + count, std::uint64_t(0));
  std::fill(slots.status, slots.status + count,
            static_cast<std::int8_t>(EnsembleStatus::not_run));
  std::fill(slots.v_initial, slots.v_initial + 3 * count,
            std::numeric_limits<Value>::quiet_NaN());
}

// The events of the blocks of a run put in index order while the workers
// run. A worker keeps the events of each block in a buffer of its own and
// hands in their number when the block ends. Blocks are handed out in index
// order but end in any order: once a block and all before it are handed
// in, it gets its place in the result (under a mutex), and its worker
// copies it there, without the mutex and in parallel with the others; until
// then the worker keeps the buffer and goes on with a new block. Buffers
// stay with their worker and are reused, so that a block's events are
// written and read by one core. The result's arrays grow (rarely: room for
// the expected total is made when the first block gets its place) only while
// no copy is under way.
template <typename Value>
class EnsembleCollector {
  using Buffer = EnsembleEvents<Value>;

 public:
  // A worker's buffers: those of its blocks that wait for their place, and
  // spare ones.
  struct Local {
    std::vector<std::pair<std::uint64_t, std::unique_ptr<Buffer>>> waiting;
    std::vector<std::unique_ptr<Buffer>> spare;
    // An empty buffer for the next block.
    std::unique_ptr<Buffer> take() {
      if (spare.empty()) return std::unique_ptr<Buffer>(new Buffer());
      std::unique_ptr<Buffer> b = std::move(spare.back());
      spare.pop_back();
      return b;
    }
  };

  EnsembleCollector(EnsembleEvents<Value>& out, std::uint64_t n_blocks, std::uint64_t n,
                    std::uint64_t block)
      : out_(out), count_(n_blocks, kNone), place_(n_blocks, kNone), errors_(n_blocks),
        n_(n), block_(block) {}

  // Hands in block b, whose events and failures are in buf (buf is then
  // replaced by an empty buffer), and copies those of the worker's blocks
  // that have their place. Throws std::bad_alloc (the run then fails).
  void hand_in(std::uint64_t b, std::unique_ptr<Buffer>& buf, Local& local) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      count_[b] = buf->events();
      if (!buf->error_particle.empty()) {
        errors_[b].reset(new Buffer());
        errors_[b]->error_particle = std::move(buf->error_particle);
        errors_[b]->error_message = std::move(buf->error_message);
      }
      // The blocks that get their place now and the events they bring;
      // room for them is made before any of them is placed, so that a
      // failed allocation leaves no place outside the arrays.
      std::uint64_t last = next_;
      std::size_t size = size_;
      while (last < count_.size() && count_[last] != kNone) size += count_[last++];
      if (last != next_) {
        if (next_ == 0)
          expected_ = ensemble_expected_events(count_[0], std::min(block_, n_), n_);
        make_room(size);
        while (next_ < last) place_next();
        placed_.notify_all();
      }
    }
    local.waiting.emplace_back(b, std::move(buf));
    buf = local.take();
    copy_placed(local);
  }

  // Waits until every block of the worker has its place and copies it.
  // Returns at once after abort().
  void finish(Local& local) {
    while (!local.waiting.empty()) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        placed_.wait(lock, [&] { return aborted_ || place_[local.waiting.front().first] != kNone; });
        if (aborted_) return;
      }
      copy_placed(local);
    }
  }

  // Releases the workers waiting in finish (a worker failed: some blocks
  // will never be handed in).
  void abort() {
    const std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    placed_.notify_all();
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Gives block next_ its place (the index of its first event); its
  // failures go to the result. Called with mutex_ held.
  void place_next() {
    const std::uint64_t b = next_;
    place_[b] = size_;
    size_ += count_[b];
    if (errors_[b]) {
      Buffer& e = *errors_[b];
      out_.error_particle.insert(out_.error_particle.end(), e.error_particle.begin(),
                                 e.error_particle.end());
      for (auto& m : e.error_message) out_.error_message.push_back(std::move(m));
      errors_[b].reset();
    }
    ++next_;
  }

  // Makes the result's arrays hold `size` events, growing them (with no
  // copy under way) if needed. Called with mutex_ held. Throws
  // std::bad_alloc.
  void make_room(std::size_t size) {
    if (size > out_.capacity()) {
      const std::unique_lock<std::shared_mutex> lock(growing_);
      out_.reserve(std::max({size, expected_, 2 * out_.capacity()}));
    }
    out_.resize_for_overwrite(size);
  }

  // Copies the worker's blocks that have their place (in the order they
  // were run) and keeps their buffers as spares.
  void copy_placed(Local& local) {
    std::size_t ready = 0;
    std::vector<std::size_t> at;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (aborted_) return;  // the run has failed: nothing more is copied
      while (ready < local.waiting.size() && place_[local.waiting[ready].first] != kNone) {
        at.push_back(place_[local.waiting[ready].first]);
        ++ready;
      }
    }
    if (ready == 0) return;
    {
      const std::shared_lock<std::shared_mutex> copying(growing_);
      for (std::size_t k = 0; k < ready; ++k) out_.write(at[k], *local.waiting[k].second);
    }
    for (std::size_t k = 0; k < ready; ++k) {
      local.waiting[k].second->clear();
      local.spare.push_back(std::move(local.waiting[k].second));
    }
    local.waiting.erase(local.waiting.begin(),
                        local.waiting.begin() + static_cast<std::ptrdiff_t>(ready));
  }

  EnsembleEvents<Value>& out_;
  std::mutex mutex_;
  std::condition_variable placed_;
  std::shared_mutex growing_;
  std::vector<std::size_t> count_;  // events of each handed-in block
  std::vector<std::size_t> place_;  // index of each placed block's first event
  std::vector<std::unique_ptr<Buffer>> errors_;  // failures of blocks not yet placed
  std::uint64_t next_ = 0;  // the next block to get a place
  std::size_t size_ = 0;    // events placed so far
  std::size_t expected_ = 0;
  bool aborted_ = false;
  const std::uint64_t n_, block_;
};

// The run of simulate_ensemble without its checks and its merge: the
// per-particle results in their arrays, the events and failures in index
// order (see EnsembleParts), in memory from `memory` when one is given (it
// must outlive the result). The arguments must have passed
// ensemble_validate. Throws std::runtime_error if a thread cannot be
// started, and what a worker threw outside a particle (std::bad_alloc).
template <typename Vector3, typename Value, typename P, typename E>
EnsembleParts<Value> ensemble_run_parts(
    const P& p, const E& earth, const EnsembleSource<Vector3, Value>& source,
    const EnsembleRecord<Vector3, Value>& record, std::uint64_t first,
    std::uint64_t n, std::uint64_t seed, Value Tcut, unsigned threads,
    const std::atomic<bool>* cancel, EnsembleMemoryCache* memory = nullptr) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min(threads, kEnsembleMaxThreads);
  if (static_cast<std::uint64_t>(threads) > n) threads = static_cast<unsigned>(n);

  // Blocks of consecutive indices, handed out in order. Per-particle
  // results go straight to their place in the arrays; the events and
  // failures of a block go to its worker's buffer, then to the collector,
  // which puts them in index order whatever thread ran them. A single
  // worker writes straight into the result.
  const std::uint64_t block =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(4096, n / (64 * threads)));
  const std::uint64_t n_blocks = (n + block - 1) / block;
  EnsembleParts<Value> parts;
  // The per-particle arrays are first written by the worker that takes a
  // block (in parallel: for cheap particles a serial fill of them was a
  // large part of a run).
  parts.n_scatter = EnsembleBuffer<std::uint64_t>(n, memory);
  parts.status = EnsembleBuffer<std::int8_t>(n, memory);
  parts.v_initial = EnsembleBuffer<Value>(3 * n, memory);
  parts.events.use_memory(memory);
  EnsembleCollector<Value> collector(parts.events, n_blocks, n, block);

  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> stopped{false};
  std::vector<std::exception_ptr> failures(threads);
  // Each worker copies the models itself, one worker at a time (the Helm
  // model's copy switches GSL's process-wide error handler), and keeps its
  // copies and its event buffer in its own memory: the particle's state and
  // the buffers' ends are written at every step, and objects of different
  // threads side by side in one allocation would share cache lines (false
  // sharing halved the speed on 15 threads).
  std::mutex clone_mutex;
  auto work = [&](unsigned w) {
    try {
      std::unique_ptr<P> my_p;
      std::unique_ptr<E> my_earth;
      {
        const std::lock_guard<std::mutex> lock(clone_mutex);
        my_p = ensemble_clone(p);
        my_earth = ensemble_clone(earth);
      }
      // The source's samplers, prepared once for all of this worker's blocks.
      EnsembleInitializer<Vector3, Value> initial(source);
      typename EnsembleCollector<Value>::Local local;
      std::unique_ptr<EnsembleEvents<Value>> buf = local.take();
      bool reserved = false;
      for (;;) {
        const std::uint64_t b = next.fetch_add(1);
        if (b >= n_blocks) break;
        const std::uint64_t offset = b * block;
        const std::uint64_t begin = first + offset;
        const std::uint64_t end = std::min(first + n, begin + block);
        // Particles not run (cancelled) keep these values. Every block is
        // taken by a worker, also after a cancellation (its range then ends
        // at once), so every entry of the arrays is written.
        const EnsembleParticleSlots<Value> slots{parts.n_scatter.data() + offset,
                                                 parts.status.data() + offset,
                                                 parts.v_initial.data() + 3 * offset};
        ensemble_mark_not_run(slots, end - begin);
        EnsembleEvents<Value>& out = threads == 1 ? parts.events : *buf;
        const bool complete = ensemble_run_range<Vector3, Value>(
            *my_p, *my_earth, initial, record, begin, end, seed, Tcut, cancel, out, slots);
        if (!complete) stopped.store(true);
        if (threads == 1) {
          if (!reserved) {
            // After the first block: room for the expected events.
            reserved = true;
            out.reserve(ensemble_expected_events(out.events(), end - begin, n));
          }
        } else {
          collector.hand_in(b, buf, local);
        }
      }
      collector.finish(local);
    } catch (...) {
      failures[w] = std::current_exception();  // e.g. std::bad_alloc
      next.store(n_blocks);  // the others stop after their current block
      collector.abort();     // and do not wait for blocks that never come
    }
  };

  if (threads == 1) {
    work(0);
  } else {
    std::vector<std::thread> pool;
    try {
      for (unsigned w = 0; w < threads; ++w) pool.emplace_back(work, w);
    } catch (const std::system_error& e) {
      next.store(n_blocks);  // let the started workers finish quickly
      collector.abort();
      for (auto& th : pool) th.join();
      throw std::runtime_error(std::string("simulate_ensemble: cannot start a thread: ") +
                               e.what());
    }
    for (auto& th : pool) th.join();
  }
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);

  parts.cancelled = stopped.load();
  return parts;
}

// The result of a run in std::vectors: each array copied once, the arrays
// side by side on up to `threads` threads (the copy, and the first touch of
// the vectors' memory, is a large part of a run of cheap particles). Throws
// std::bad_alloc.
template <typename Value>
EnsembleResult<Value> ensemble_merge(EnsembleParts<Value>&& parts, unsigned threads = 1) {
  EnsembleResult<Value> result;
  EnsembleEvents<Value>& e = parts.events;
  auto take = [](auto& dst, auto& src) {
    dst.reserve(src.size());
    ensemble_advise_huge_pages(dst);
    dst.assign(src.data(), src.data() + src.size());
    src = std::decay_t<decltype(src)>();  // frees the run's copy
  };
  // Largest first, so that the threads finish together.
  std::vector<std::function<void()>> copies = {
      [&] { take(result.r, e.r); },         [&] { take(result.p3, e.p3); },
      [&] { take(result.v_initial, parts.v_initial); },
      [&] { take(result.particle, e.particle); }, [&] { take(result.t, e.t); },
      [&] { take(result.T, e.T); },         [&] { take(result.n_scatter, parts.n_scatter); },
      [&] { take(result.depth, e.depth); }, [&] { take(result.status, parts.status); }};
  const std::size_t workers = std::max<std::size_t>(1, std::min<std::size_t>(threads, copies.size()));
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> failures(workers);
  auto work = [&](std::size_t w) {
    try {
      for (std::size_t k; (k = next.fetch_add(1)) < copies.size();) copies[k]();
    } catch (...) {
      failures[w] = std::current_exception();
      next.store(copies.size());
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t w = 1; w < workers; ++w) {
    try {
      pool.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;  // the calling thread copies what is left
    }
  }
  work(0);
  for (auto& th : pool) th.join();
  for (auto& f : failures)
    if (f) std::rethrow_exception(f);
  result.error_particle = std::move(e.error_particle);
  result.error_message = std::move(e.error_message);
  result.cancelled = parts.cancelled;
  return result;
}

}  // namespace detail


// Runs the particles with indices [first, first + n) through the Earth
// model: for each, its random source ensemble_random_number(seed, index),
// the source's initial condition at time 0, inject, then the loop of the
// drivers with Tcut (GeV), recording as `record` says: the crossings of the
// spheres of radius rEarth - depths[k] (as simulate_cross_depth), the
// crossings of the sphere of centre r0 and radius R (as
// simulate_cross_sphere), or the full track (as simulate_track). Events are
// in seconds, GeV, km and GeV, exactly as that driver gives them for the
// same random source (with the source's fast_sampling, the initial
// conditions come from other draws of the same distributions). The work is shared by `threads` workers (0: all
// hardware threads; at most kEnsembleMaxThreads and at most n), each with
// its own copies of p and earth; p and earth are only read (the models are
// used as prepared: tables, cache). Results are merged in index order and
// are bit-identical for any number of threads and any split of the index
// range, with either sampling.
//
// A particle whose initial condition or injection throws, or that inject
// leaves outside the Earth, gets EnsembleStatus::injection_failed; one whose
// transport throws (for a sphere also: its position became NaN after a
// scattering) gets library_error (its events are dropped); the index and
// the exception text go to error_particle and error_message, and the other
// particles go on. `cancel`, if given, is read between particles and after
// every scattering: once true, the particle in flight and all later ones
// get not_run, and the result has cancelled set.
//
// Throws std::invalid_argument, before any work, for n == 0, an index range
// beyond 2^64, a NaN Tcut, an unknown recording mode, depths outside
// (0, rEarth) or given in another mode than depths_mode, a non-finite
// sphere centre or a sphere radius that is not finite and > 0, an unknown
// source kind or sampling, non-finite or non-positive disk distance or radius, energy
// or mass, an impossible halo speed window, or a particle model that cannot
// give cross-sections and recoils at the source's largest kinetic energy on
// the Earth model's targets (e.g. Helm tables that are missing or too
// short). Throws std::runtime_error if a model cannot be copied or a thread
// cannot be started.
template <typename Vector3, typename Value,
          template <typename, typename> class PModel,
          template <typename, typename> class EModel>
EnsembleResult<Value> simulate_ensemble(
    const PModel<Vector3, Value>& p, const EModel<Vector3, Value>& earth,
    const EnsembleSource<Vector3, Value>& source,
    const EnsembleRecord<Vector3, Value>& record, std::uint64_t first,
    std::uint64_t n, std::uint64_t seed, Value Tcut = 0, unsigned threads = 0,
    const std::atomic<bool>* cancel = nullptr) {
  detail::ensemble_validate<Vector3, Value>(p, earth, source, record, first,
                                            n, Tcut);
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  return detail::ensemble_merge(detail::ensemble_run_parts<Vector3, Value>(
                                    p, earth, source, record, first, n, seed, Tcut,
                                    threads, cancel),
                                threads);
}

// simulate_ensemble recording the crossings of the depths `depths` (1/GeV
// below the surface), as simulate_cross_depth; see above.
template <typename Vector3, typename Value,
          template <typename, typename> class PModel,
          template <typename, typename> class EModel>
EnsembleResult<Value> simulate_ensemble(
    const PModel<Vector3, Value>& p, const EModel<Vector3, Value>& earth,
    const EnsembleSource<Vector3, Value>& source, std::uint64_t first,
    std::uint64_t n, std::uint64_t seed, Value Tcut = 0,
    const std::vector<Value>& depths = std::vector<Value>(),
    unsigned threads = 0, const std::atomic<bool>* cancel = nullptr) {
  return simulate_ensemble(p, earth, source,
                           EnsembleRecord<Vector3, Value>::at_depths(depths),
                           first, n, seed, Tcut, threads, cancel);
}

}  // namespace velunith

#endif  // VELUNITH_ENSEMBLE_HPP
