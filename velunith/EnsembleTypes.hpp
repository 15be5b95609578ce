// What the ensemble engine takes and gives: the status of a particle, the
// source of the particles, what is recorded of them, the result of a run and
// each particle's random stream.
#ifndef VELUNITH_ENSEMBLE_TYPES_HPP
#define VELUNITH_ENSEMBLE_TYPES_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Base.hpp"
#include "Const.hpp"
#include "Tally.hpp"

namespace velunith {

// How a particle of the ensemble ended.
enum class EnsembleStatus : std::int8_t {
  not_run = 0,           // not simulated: the run was cancelled first
  left_earth = 1,        // its last flight left the Earth
  below_Tcut = 2,        // its kinetic energy fell below Tcut
  injection_failed = 3,  // initial condition or inject threw, or inject
                         // left it outside the Earth
  library_error = 4,     // a model threw during transport
  max_scatterings = 5,   // stopped after EnsembleRecord::max_scatterings scatterings
  missed_earth = 6       // its line from the starting disk missed the Earth
};

// The names of the EnsembleStatus values, in the order of their codes.
inline std::vector<std::string> ensemble_status_names() {
  return {"not_run",       "left_earth",      "below_Tcut",  "injection_failed",
          "library_error", "max_scatterings", "missed_earth"};
}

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
enum class EnsembleSourceKind : int { halo = 0, direction = 1, isotropic = 2 };
enum class EnsembleSampling : int { driver = 0, fast = 1 };

template <typename Vector3, typename Value>
struct EnsembleSource {
  using Kind = EnsembleSourceKind;
  using Sampling = EnsembleSampling;
  static constexpr Kind halo_kind = Kind::halo;
  static constexpr Kind direction_kind = Kind::direction;
  static constexpr Kind isotropic_kind = Kind::isotropic;
  static constexpr Sampling driver_sampling = Sampling::driver;
  static constexpr Sampling fast_sampling = Sampling::fast;
  Kind kind = halo_kind;
  Sampling sampling = driver_sampling;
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
  static EnsembleSource halo(const Vector3& t_v_earth, Value t_vmin = 0, Value t_vmax = -1,
                             Value t_vesc = constant::vesc, Value t_v0 = constant::v0,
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
enum class EnsembleRecordMode : int { depths = 0, sphere = 1, track = 2 };

// Limits of importance splitting (see EnsembleSplitting).
constexpr std::size_t kEnsembleMaxSplitSurfaces = 64;  // importance surfaces
constexpr double kEnsembleMaxSplitFactor = 100;        // importance ratio of neighbours
// Importance of the deepest region, factor^surfaces: at most 2^24, so that
// the weights (>= 2^-24) and their squares stay far above the resolution of
// the tallies' exact sums (2^-64).
constexpr double kEnsembleMaxImportance = 16777216.0;
constexpr std::uint64_t kEnsembleMaxFamilyCap = std::uint64_t(1) << 32;
// Default caps: copies made by one split, members of one family.
constexpr std::uint64_t kEnsembleSplitMaxCopies = 64;
constexpr std::uint64_t kEnsembleSplitMaxFamily = 100000;

// Geometric importance splitting of the depths mode. The importance
// surfaces are the spheres at depths surfaces[0] < surfaces[1] < ... (1/GeV
// below the surface, each in (0, rEarth)); region k, below k of them, has
// importance factor^k. At every collision point (after a flight that ends
// in the Earth, before the scattering) a particle of weight w in region k, whose target weight is factor^-k, is split into
// n = round(w factor^k) copies of weight w / n when that ratio is at least
// 1.5 (it went deeper), or plays Russian roulette when it is below 0.6 (it
// came back up): it survives with probability w factor^k and weight
// factor^-k. Both keep the expected weight, so the estimates stay unbiased;
// between the two bounds the weight is left alone (the weight window). The
// copies of particle i draw from streams of their own, derived from (seed,
// i, their place in the family), and the whole family is one history of
// the tallies. A split makes at most max_copies copies and a family at most
// max_family members; splitting that a cap holds back is not done (which
// keeps the estimate unbiased, with a larger error) and the family is
// counted in the result's families_capped.
template <typename Value>
struct EnsembleSplitting {
  std::vector<Value> surfaces;  // depths, 1/GeV, strictly increasing
  Value factor = 2;             // importance ratio of neighbouring regions, [2, 100]
  std::uint64_t max_copies = kEnsembleSplitMaxCopies;
  std::uint64_t max_family = kEnsembleSplitMaxFamily;
  // Surfaces and factor chosen by the engine from the particle's mean free
  // path and the depths (surfaces and factor are then ignored; the result
  // gives those used).
  bool automatic = false;
};

// How particles move through the Earth: the Monte Carlo of flights and
// scatterings, or, for masses far above the nuclei's, along their initial
// straight line with the energy lost to the scatterings on it
// (detail/straight_line.hpp; depths_mode only).
enum class EnsembleTransport : int { monte_carlo = 0, straight_line = 1 };

template <typename Vector3, typename Value>
struct EnsembleRecord {
  using Mode = EnsembleRecordMode;
  static constexpr Mode depths_mode = Mode::depths;
  static constexpr Mode sphere_mode = Mode::sphere;
  static constexpr Mode track_mode = Mode::track;
  Mode mode = depths_mode;
  std::vector<Value> depths;     // depths_mode only: 1/GeV below the surface
  Vector3 r0 = Vector3::Zero();  // sphere_mode only: centre, 1/GeV
  Value R = 0;                   // sphere_mode only: radius, 1/GeV
  // depths_mode only: tallies of the crossings (see Tally.hpp), and whether
  // the events themselves are kept as well (without a tally they always
  // are).
  std::optional<TallySpec<Vector3, Value>> tally;
  bool keep_events = true;
  // depths_mode only: importance splitting (none: the analog run).
  std::optional<EnsembleSplitting<Value>> splitting;
  // Every mode: a particle is stopped after this many scatterings with
  // status max_scatterings (its events and tally dropped, as for an error),
  // so that no particle runs without end; 0: no bound.
  std::uint64_t max_scatterings = 0;
  EnsembleTransport transport = EnsembleTransport::monte_carlo;

  // Crossings of the depths t_depths (1/GeV below the surface).
  static EnsembleRecord at_depths(std::vector<Value> t_depths) {
    EnsembleRecord r;
    r.mode = depths_mode;
    r.depths = std::move(t_depths);
    return r;
  }
  // Tallies of the crossings of the depths t_depths (1/GeV below the
  // surface) with the binning t_tally; t_keep_events: the events as well.
  static EnsembleRecord tallied(std::vector<Value> t_depths, TallySpec<Vector3, Value> t_tally,
                                bool t_keep_events = false) {
    EnsembleRecord r = at_depths(std::move(t_depths));
    r.tally = std::move(t_tally);
    r.keep_events = t_keep_events;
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
  std::vector<std::uint64_t> particle;   // particle index of each event
  std::vector<std::uint32_t> depth;      // depth index of each event (0 for
                                         // a sphere or a track)
  std::vector<Value> t;                  // time, s
  std::vector<Value> T;                  // kinetic energy, GeV
  std::vector<Value> r;                  // position, km (3 per event)
  std::vector<Value> p3;                 // momentum, GeV (3 per event)
  std::vector<std::uint64_t> n_scatter;  // scatterings of each particle
  std::vector<std::int8_t> status;       // EnsembleStatus of each particle
  // Earth-frame velocity of each particle right after its initial condition
  // (before inject, which does not change it), km/s (3 per particle); NaN
  // for particles whose initial condition was not drawn.
  std::vector<Value> v_initial;
  std::vector<std::uint64_t> error_particle;  // particles that failed ...
  std::vector<std::string> error_message;     // ... with the exception text
  bool cancelled = false;                     // the cancel flag stopped the run early
  // The run's tally when the record asked for one (else empty).
  std::optional<Tally<Value>> tally;
  // With splitting only (else empty / 0): the weight of each event (a copy
  // carries a share of its particle's weight; without splitting every
  // weight is 1), the members of each particle's family (1: never split),
  // the families a cap held back, the copies made and the members ended by
  // Russian roulette.
  std::vector<Value> weight;
  std::vector<std::uint64_t> family_size;
  std::uint64_t families_capped = 0;
  std::uint64_t split_copies = 0;
  std::uint64_t roulette_kills = 0;
  // The importance surfaces used (depths, km) and the factor (0: no
  // splitting).
  std::vector<Value> split_surfaces_km;
  Value split_factor = 0;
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
RandomNumber<Value> ensemble_random_number(std::uint64_t seed, std::uint64_t index) {
  return RandomNumber<Value>::counter_stream(seed, kEnsembleStreamKey, index);
}

// Upper limit on the number of worker threads of one run.
constexpr unsigned kEnsembleMaxThreads = 256;

}  // namespace velunith

#endif  // VELUNITH_ENSEMBLE_TYPES_HPP
