// The checks simulate_ensemble makes before any work: index range, source,
// recording mode, tally binning, and one probe of the models at the largest
// kinetic energy the source gives (on copies: the caller's models are only
// read).
#ifndef VELUNITH_DETAIL_ENSEMBLE_VALIDATE_HPP
#define VELUNITH_DETAIL_ENSEMBLE_VALIDATE_HPP

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <unistd.h>

#include "../Base.hpp"
#include "../Const.hpp"
#include "../EnsembleTypes.hpp"
#include "../Tally.hpp"
#include "ensemble_initializer.hpp"
#include "ensemble_models.hpp"
#include "ensemble_splitting.hpp"

namespace velunith {
namespace detail {

// The range of particle masses (GeV) the engine runs (see Base.hpp).
constexpr double kEnsembleMinMass = kMinParticleMass;
constexpr double kEnsembleMaxMass = kMaxParticleMass;
// The smallest depth (1/GeV) the engine records: 1 m. Injection leaves a
// particle up to 1 mm inside the surface (rounding), so a sphere closer to
// the surface than that would be missed by some particles; at 1 m that
// offset is a thousandth of the depth.
inline const double kEnsembleMinDepth = unit::m;
// Memory of the per-particle results of one run: bytes per particle.
constexpr double kEnsembleBytesPerParticle = 8 + 1 + 24;

// The Earth model's `rfinal` and getRadius() (1/GeV), when it has them.
template <typename E, typename = void>
struct has_rfinal : std::false_type {};
template <typename E>
struct has_rfinal<E, std::void_t<decltype(std::declval<const E&>().rfinal)>> : std::true_type {};
template <typename E, typename = void>
struct has_radius : std::false_type {};
template <typename E>
struct has_radius<E, std::void_t<decltype(std::declval<const E&>().getRadius())>> : std::true_type {
};

// Physical memory of this machine in bytes (0 if unknown).
inline double ensemble_physical_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) return static_cast<double>(pages) * static_cast<double>(page);
#endif
  return 0;
}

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
                       const EnsembleRecord<Vector3, Value>& record, std::uint64_t first,
                       std::uint64_t n, Value Tcut) {
  using S = EnsembleSource<Vector3, Value>;
  using Rec = EnsembleRecord<Vector3, Value>;
  const std::vector<Value>& depths = record.depths;
  ensemble_require(n > 0, "n must be > 0");
  const double memory = ensemble_physical_memory();
  if (memory > 0 && static_cast<double>(n) * kEnsembleBytesPerParticle > memory) {
    throw std::invalid_argument(
        "simulate_ensemble: n = " + std::to_string(n) + " particles need " +
        std::to_string(static_cast<double>(n) * kEnsembleBytesPerParticle / 1e9) +
        " GB for their per-particle results, more than this machine's " +
        std::to_string(memory / 1e9) + " GB; run them in parts (first, n)");
  }
  ensemble_require(first <= std::numeric_limits<std::uint64_t>::max() - n,
                   "first + n exceeds the index range");
  ensemble_require(!std::isnan(Tcut), "Tcut is not a number");
  ensemble_require(record.mode == Rec::depths_mode || record.mode == Rec::sphere_mode ||
                       record.mode == Rec::track_mode,
                   "unknown recording mode");
  ensemble_require(record.mode == Rec::depths_mode || depths.empty(),
                   "depths are recorded only in the depths mode");
  if (record.mode == Rec::sphere_mode) {
    ensemble_require(
        std::isfinite(record.r0[0]) && std::isfinite(record.r0[1]) && std::isfinite(record.r0[2]),
        "the sphere centre r0 must be finite");
    ensemble_require(std::isfinite(record.R) && record.R > 0,
                     "the sphere radius R must be finite and > 0");
    // A sphere inside the Earth whose surface comes closer to the Earth's
    // than 1 m cannot be resolved, as a depth below 1 m (see above).
    const Value reach = vec_norm(record.r0) + record.R;
    ensemble_require(!(reach < constant::rEarth && constant::rEarth - reach < kEnsembleMinDepth),
                     "a sphere inside the Earth must stay at least 1 m below its surface");
  }
  ensemble_require(depths.size() <= std::numeric_limits<std::uint32_t>::max(), "too many depths");
  for (const Value d : depths) {
    ensemble_require(d > 0 && d < constant::rEarth, "depths must lie in (0, rEarth)");
    ensemble_require(d >= Value(kEnsembleMinDepth),
                     "depths below 1 m cannot be resolved (injection leaves particles up to "
                     "1 mm inside the surface); use depths of at least 1 m");
  }
  ensemble_require(!record.tally || record.mode == Rec::depths_mode,
                   "tallies are kept only in the depths mode");
  if (record.tally) {
    ensemble_require(!depths.empty(), "a tally needs at least one depth");
    try {
      tally_validate(*record.tally, depths.size());
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument(std::string("simulate_ensemble: ") + e.what());
    }
  }
  if (record.splitting) {
    ensemble_require(record.mode == Rec::depths_mode && !depths.empty(),
                     "splitting needs the depths mode and at least one depth");
    ensemble_validate_splitting(*record.splitting);
  }
  ensemble_require(
      s.kind == S::halo_kind || s.kind == S::direction_kind || s.kind == S::isotropic_kind,
      "unknown source kind");
  ensemble_require(s.sampling == S::driver_sampling || s.sampling == S::fast_sampling,
                   "unknown sampling");
  ensemble_require(std::isfinite(s.R) && s.R > 0, "the disk distance R must be finite and > 0");
  ensemble_require(std::isfinite(s.radius) && s.radius > 0,
                   "the disk radius must be finite and > 0");
  ensemble_require(std::isfinite(p.m) && p.m > 0, "the particle mass must be finite and > 0");
  ensemble_require(p.m >= Value(kEnsembleMinMass) && p.m <= Value(kEnsembleMaxMass),
                   "the particle mass must lie in [1e-12, 1e20] GeV");
  ensemble_require(s.R > constant::rEarth,
                   "the disk distance R must lie outside the Earth (> rEarth)");
  if constexpr (has_rfinal<EModel>::value)
    ensemble_require(std::isfinite(earth.rfinal) && earth.rfinal > 0,
                     "the Earth model's rfinal must be finite and > 0");
  if constexpr (has_radius<EModel>::value)
    ensemble_require(std::isfinite(earth.getRadius()) && earth.getRadius() > 0,
                     "the Earth model's radius must be finite and > 0");
  if (s.kind == S::halo_kind) {
    ensemble_require(
        std::isfinite(s.v_earth[0]) && std::isfinite(s.v_earth[1]) && std::isfinite(s.v_earth[2]),
        "v_earth must be finite");
    ensemble_require(std::isfinite(s.vesc) && s.vesc > 0 && s.vesc < 1, "vesc must lie in (0, 1)");
    ensemble_require(std::isfinite(s.v0) && s.v0 > 0, "v0 must be finite and > 0");
    ensemble_require(std::isfinite(s.vmin) && s.vmin >= 0, "vmin must be finite and >= 0");
    ensemble_require(!std::isnan(s.vmax), "vmax is not a number");
    ensemble_require(ensemble_max_speed(s) < 1, "Earth-frame speeds must stay below 1");
  } else {
    ensemble_require(std::isfinite(s.T) && s.T > 0, "the kinetic energy T must be finite and > 0");
    if (s.kind == S::direction_kind)
      ensemble_require(std::isfinite(s.b) && std::isfinite(s.l), "b and l must be finite");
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
      const Value sigma = probe->totalCrossSection(target);
      if (!(std::isfinite(sigma) && sigma >= 0))
        throw std::invalid_argument("simulate_ensemble: the particle model's cross-section on " +
                                    target.name + " is " + std::to_string(sigma) +
                                    ": cross-sections must be finite and >= 0");
      probe->scatteringSampleTr(target, rn);
    }
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const std::exception& e) {
    throw std::invalid_argument(
        std::string("simulate_ensemble: the particle model does not cover the "
                    "source's largest kinetic energy: ") +
        e.what());
  }
}

}  // namespace detail
}  // namespace velunith

#endif  // VELUNITH_DETAIL_ENSEMBLE_VALIDATE_HPP
