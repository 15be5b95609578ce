// Ensemble engine: many particles run through one Earth model on several
// threads, each particle with its own random stream derived from (seed,
// index), so that the results do not depend on the number of threads or on
// how the index range is split.
//
// For every particle i of [first, first + n): an initial condition drawn from
// the source (as init_halo, init_Tbl or init_T_isotropic), inject, then the
// loop of the drivers recording, as an EnsembleRecord says, the crossings of
// a list of depths (as simulate_cross_depth; as events, as a tally of the
// flux at each depth, or both), the crossings of one sphere (as
// simulate_cross_sphere) or the full track (as simulate_track). Each thread
// works on its own copies of the particle and Earth models; the caller's
// models are only read: each worker copies them as it starts, one worker at
// a time.
//
// This header is the engine's public API; the types it takes and gives are
// in EnsembleTypes.hpp and Tally.hpp, its parts in detail/ensemble_*.hpp.
#ifndef VELUNITH_ENSEMBLE_HPP
#define VELUNITH_ENSEMBLE_HPP

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Base.hpp"
#include "EnsembleTypes.hpp"
#include "Tally.hpp"
#include "detail/ensemble_initializer.hpp"
#include "detail/ensemble_schedule.hpp"
#include "detail/ensemble_splitting.hpp"
#include "detail/ensemble_validate.hpp"

namespace velunith {
namespace detail {

// The result of a run in std::vectors (each array copied once). Throws
// std::bad_alloc, and std::overflow_error when a tally overflowed.
template <typename Value>
EnsembleResult<Value> ensemble_merge(EnsembleParts<Value>&& parts) {
  if (parts.tally && parts.tally->overflow)
    throw std::overflow_error("simulate_ensemble: a tally sum reached 2^128");
  EnsembleResult<Value> result;
  auto take = [](auto& dst, auto& src) {
    dst.assign(src.data(), src.data() + src.size());
    src = std::decay_t<decltype(src)>();  // frees the run's copy
  };
  EnsembleEvents<Value>& e = parts.events;
  take(result.particle, e.particle);
  take(result.depth, e.depth);
  take(result.t, e.t);
  take(result.T, e.T);
  take(result.r, e.r);
  take(result.p3, e.p3);
  take(result.n_scatter, parts.n_scatter);
  take(result.status, parts.status);
  take(result.v_initial, parts.v_initial);
  result.error_particle = std::move(e.error_particle);
  result.error_message = std::move(e.error_message);
  result.cancelled = parts.cancelled;
  result.tally = std::move(parts.tally);
  take(result.weight, e.weight);
  take(result.family_size, parts.family_size);
  result.families_capped = parts.split_stats.families_capped;
  result.split_copies = parts.split_stats.copies;
  result.roulette_kills = parts.split_stats.roulette_kills;
  result.split_surfaces_km = std::move(parts.split_surfaces_km);
  result.split_factor = parts.split_factor;
  return result;
}

}  // namespace detail

// The per-particle arrays, events, failures, tally and splitting counts of a
// run in the buffers the workers wrote them into (see detail::EnsembleParts):
// movable, never copied, for callers that hand the arrays on (the Python
// binding adopts them as NumPy arrays). simulate_ensemble gives the same
// values in std::vectors.
template <typename Value>
using EnsembleBuffers = detail::EnsembleParts<Value>;

// Checks the arguments of simulate_ensemble (see there) without running
// anything. Throws std::invalid_argument for each fault listed there.
template <typename Vector3, typename Value, template <typename, typename> class PModel,
          template <typename, typename> class EModel>
void ensemble_validate(const PModel<Vector3, Value>& p, const EModel<Vector3, Value>& earth,
                       const EnsembleSource<Vector3, Value>& source,
                       const EnsembleRecord<Vector3, Value>& record, std::uint64_t first,
                       std::uint64_t n, Value Tcut = 0) {
  detail::ensemble_validate<Vector3, Value>(p, earth, source, record, first, n, Tcut);
}

// simulate_ensemble (see there, for the arguments, units and what it
// throws) with its result in movable buffers instead of std::vectors. A
// tally that overflowed is not an error here: the buffers' tally has its
// overflow flag set (simulate_ensemble throws std::overflow_error).
template <typename Vector3, typename Value, template <typename, typename> class PModel,
          template <typename, typename> class EModel>
EnsembleBuffers<Value> simulate_ensemble_buffers(
    const PModel<Vector3, Value>& p, const EModel<Vector3, Value>& earth,
    const EnsembleSource<Vector3, Value>& source, const EnsembleRecord<Vector3, Value>& record,
    std::uint64_t first, std::uint64_t n, std::uint64_t seed, Value Tcut = 0, unsigned threads = 0,
    const std::atomic<bool>* cancel = nullptr) {
  detail::ensemble_validate<Vector3, Value>(p, earth, source, record, first, n, Tcut);
  if (!record.splitting)
    return detail::ensemble_run_parts<Vector3, Value>(p, earth, source, record, first, n, seed,
                                                      Tcut, threads, cancel);
  const EnsembleRecord<Vector3, Value> resolved =
      detail::ensemble_resolve_splitting(p, earth, source, record, Tcut);
  return detail::ensemble_run_parts<Vector3, Value>(p, earth, source, resolved, first, n, seed,
                                                    Tcut, threads, cancel);
}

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
// range, with either sampling. With a tally in the record, the crossings of
// the depths are added to it (and kept as events only if the record says
// so); tallies of parts of a run add up exactly to the tally of the whole.
// With record.splitting (depths mode) every particle runs as a family of
// copies (see EnsembleSplitting; an automatic one gets its surfaces first,
// from pilot histories on copies of the models), still bit-identical for
// any threads and split; the result then has weight, family_size and the
// splitting's counts and surfaces.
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
// short), a tally binning that tally_validate refuses, and a splitting
// setting that ensemble_validate_splitting refuses. Throws
// std::overflow_error when a tally's sum reaches 2^128. Throws std::runtime_error if a model cannot be copied or a thread
// cannot be started.
template <typename Vector3, typename Value, template <typename, typename> class PModel,
          template <typename, typename> class EModel>
EnsembleResult<Value> simulate_ensemble(const PModel<Vector3, Value>& p,
                                        const EModel<Vector3, Value>& earth,
                                        const EnsembleSource<Vector3, Value>& source,
                                        const EnsembleRecord<Vector3, Value>& record,
                                        std::uint64_t first, std::uint64_t n, std::uint64_t seed,
                                        Value Tcut = 0, unsigned threads = 0,
                                        const std::atomic<bool>* cancel = nullptr) {
  return detail::ensemble_merge(simulate_ensemble_buffers<Vector3, Value>(
      p, earth, source, record, first, n, seed, Tcut, threads, cancel));
}

// simulate_ensemble recording the crossings of the depths `depths` (1/GeV
// below the surface), as simulate_cross_depth; see above.
template <typename Vector3, typename Value, template <typename, typename> class PModel,
          template <typename, typename> class EModel>
EnsembleResult<Value> simulate_ensemble(
    const PModel<Vector3, Value>& p, const EModel<Vector3, Value>& earth,
    const EnsembleSource<Vector3, Value>& source, std::uint64_t first, std::uint64_t n,
    std::uint64_t seed, Value Tcut = 0, const std::vector<Value>& depths = std::vector<Value>(),
    unsigned threads = 0, const std::atomic<bool>* cancel = nullptr) {
  return simulate_ensemble(p, earth, source, EnsembleRecord<Vector3, Value>::at_depths(depths),
                           first, n, seed, Tcut, threads, cancel);
}

}  // namespace velunith

#endif  // VELUNITH_ENSEMBLE_HPP
