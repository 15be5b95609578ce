// Scheduling and threads: the particles of a run cut into blocks of
// consecutive indices, handed out in order to worker threads, each with its
// own copies of the models; per-particle results go straight to their
// place, events through the ordered collector, tallies into one tally per
// worker, added up exactly at the end.
#ifndef VELUNITH_DETAIL_ENSEMBLE_SCHEDULE_HPP
#define VELUNITH_DETAIL_ENSEMBLE_SCHEDULE_HPP

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "../Base.hpp"
#include "../Const.hpp"
#include "../EnsembleTypes.hpp"
#include "../Simulation.hpp"
#include "../Tally.hpp"
#include "ensemble_buffer.hpp"
#include "ensemble_collector.hpp"
#include "ensemble_initializer.hpp"
#include "ensemble_models.hpp"
#include "ensemble_recorders.hpp"
#include "ensemble_splitting.hpp"
#include "straight_line.hpp"

namespace velunith {
namespace detail {

// Per-particle outputs of a range of particles: the entries of the first
// particle of the range (v_initial: 3 per particle). The caller fills them
// with the values of a particle that was not run.
template <typename Value>
struct EnsembleParticleSlots {
  std::uint64_t* n_scatter;
  std::int8_t* status;
  Value* v_initial;
  std::uint64_t* family_size = nullptr;  // with splitting only
};

// Runs the particles [begin, end) on the models p and earth (owned by the
// calling thread), their initial conditions drawn by `initial` (the
// thread's own), keeping what rec records: appends their events and
// errors to out and writes their per-particle results to slots. Returns
// false when the cancel flag stopped the range (the particles from the one
// in flight on keep the slots' not-run values).
// With a splitter (an EnsembleSplitter, never null), each particle runs as
// a family (see EnsembleSplitter::run).
template <typename Vector3, typename Value, typename PModel, typename EModel, typename Recorder,
          typename Out, typename Splitter = EnsembleNoSplitter>
bool ensemble_run_range_with(PModel& p, EModel& earth, EnsembleInitializer<Vector3, Value>& initial,
                             Recorder& rec, std::uint64_t begin, std::uint64_t end,
                             std::uint64_t seed, Value Tcut, const std::atomic<bool>* cancel,
                             Out& out, EnsembleParticleSlots<Value> slots,
                             std::uint64_t max_scatterings = 0, Splitter* splitter = nullptr,
                             const StraightLinePlan<Value>* straight = nullptr) {
  // Particle i draws from the same stream as ensemble_random_number(seed,
  // i), restarted in place. The stream of particle i + 1 is started (its
  // first block computed) before particle i runs: that integer work fills
  // the gaps of the particle's chains of square roots and divisions.
  RandomNumber<Value> rn_a(0), rn_b(0);
  // A particle's failure is recorded with its message (error_message): the
  // lines the single-particle functions write before throwing are left out.
  const MuteFailureLines mute_failure_lines;
  RandomNumber<Value>* ahead = &rn_b;
  if (begin < end) restart_counter_stream(*ahead, seed, kEnsembleStreamKey, begin);
  // Direct (non-virtual) calls of the models' functions are right only when
  // the copies are of exactly the types they are called as; a model derived
  // from them (another particle or Earth model) goes through its virtual
  // functions. Both paths give the same bits for the same model.
  const bool direct = typeid(p) == typeid(PModel) && typeid(earth) == typeid(EModel);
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
    } catch (const MissedEarth&) {
      // Not a failure: the particle stands for flux that passes the Earth.
      slots.n_scatter[j] = 0;
      slots.status[j] = static_cast<std::int8_t>(EnsembleStatus::missed_earth);
      rec.clear();
      rec.emit(i, out,
               EnsembleParticleEnd<Value>{static_cast<int>(EnsembleStatus::missed_earth), 0,
                                          vec_norm(p.v)});
      continue;
    } catch (const std::exception& e) {
      out.error_particle.push_back(i);
      out.error_message.push_back(e.what());
      slots.n_scatter[j] = 0;
      slots.status[j] = static_cast<std::int8_t>(status);
      rec.clear();
      rec.emit(i, out,
               EnsembleParticleEnd<Value>{static_cast<int>(status), 0,
                                          std::numeric_limits<Value>::quiet_NaN()});
      continue;
    }
    const Value speed0 = vec_norm(p.v);
    if (p.in_earth) {
      bool left = false;
      auto before = [&rec](Particle<Vector3, Value>& q) { rec.before_flight(q); };
      auto after = [&rec, &left](Particle<Vector3, Value>& q) {
        rec.after_flight(q);
        if (!q.in_earth) left = true;
      };
      auto counted = [&rec, &n_scatter, cancel, max_scatterings](Particle<Vector3, Value>& q) {
        ++n_scatter;
        rec.after_scatter(q);
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw EnsembleCancelled();
        if (n_scatter == max_scatterings) throw EnsembleScatteringBound();
      };
      try {
        if constexpr (std::is_same<Splitter, EnsembleNoSplitter>::value) {
          // Diagnostic output is serialised across threads by the library.
          // The engine's copies of the models' own types are called directly.
          if (straight != nullptr) {
            const StraightLineEnd e = straight->template run<Vector3>(p, Tcut, rn, before, after);
            n_scatter = e.n_scatter;
            left = e.left;
          } else if (direct)
            run_transport_with<true>(p, earth, Tcut, rn, Recorder::warn_T, before, after, counted);
          else
            run_transport(p, earth, Tcut, rn, Recorder::warn_T, before, after, counted);
          rec.finish(p);
          status = left ? EnsembleStatus::left_earth : EnsembleStatus::below_Tcut;
        } else {
          status = splitter->run(p, earth, Tcut, rn, seed, i, rec, n_scatter, slots.family_size[j],
                                 cancel, max_scatterings);
          rec.finish(p);
        }
      } catch (const EnsembleScatteringBound&) {
        status = EnsembleStatus::max_scatterings;
        rec.clear();
        out.error_particle.push_back(i);
        out.error_message.push_back(
            "stopped after max_scatterings = " + std::to_string(max_scatterings) + " scatterings");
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
    rec.emit(i, out, EnsembleParticleEnd<Value>{static_cast<int>(status), n_scatter, speed0});
  }
  return true;
}

// Runs the particles [begin, end) on the models p and earth (owned by the
// calling thread), recording as `record` says (a mode ensemble_validate
// accepts), the tallies into `tally` (the thread's own; null without a
// tally); see ensemble_run_range_with. Throws std::invalid_argument for an
// unknown mode.
template <typename Vector3, typename Value, typename PModel, typename EModel, typename Out>
bool ensemble_run_range(PModel& p, EModel& earth, EnsembleInitializer<Vector3, Value>& initial,
                        const EnsembleRecord<Vector3, Value>& record, std::uint64_t begin,
                        std::uint64_t end, std::uint64_t seed, Value Tcut,
                        const std::atomic<bool>* cancel, Out& out,
                        EnsembleParticleSlots<Value> slots,
                        TallyAccumulator<Vector3, Value>* tally = nullptr,
                        EnsembleSplitter<Vector3, Value>* splitter = nullptr,
                        const StraightLinePlan<Value>* straight = nullptr) {
  using Rec = EnsembleRecord<Vector3, Value>;
  switch (record.mode) {
    case Rec::depths_mode: {
      EnsembleDepthRecorder<Vector3, Value> rec(record.depths, tally, record.keep_events, p.m);
      if (splitter != nullptr)
        return ensemble_run_range_with<Vector3, Value>(p, earth, initial, rec, begin, end, seed,
                                                       Tcut, cancel, out, slots,
                                                       record.max_scatterings, splitter);
      return ensemble_run_range_with<Vector3, Value>(
          p, earth, initial, rec, begin, end, seed, Tcut, cancel, out, slots,
          record.max_scatterings, static_cast<EnsembleNoSplitter*>(nullptr), straight);
    }
    case Rec::sphere_mode: {
      EnsembleSphereRecorder<Vector3, Value> rec(record.r0, record.R);
      return ensemble_run_range_with<Vector3, Value>(p, earth, initial, rec, begin, end, seed, Tcut,
                                                     cancel, out, slots, record.max_scatterings);
    }
    case Rec::track_mode: {
      EnsembleTrackRecorder<Vector3, Value> rec;
      return ensemble_run_range_with<Vector3, Value>(p, earth, initial, rec, begin, end, seed, Tcut,
                                                     cancel, out, slots, record.max_scatterings);
    }
    default:
      throw std::invalid_argument("simulate_ensemble: unknown recording mode");
  }
}

// A run before its merge: the per-particle results (as in EnsembleResult)
// and the events and failures of all particles, in index order.
template <typename Value>
struct EnsembleParts {
  EnsembleBuffer<std::uint64_t> n_scatter;
  EnsembleBuffer<std::int8_t> status;
  EnsembleBuffer<Value> v_initial;  // 3 per particle
  bool cancelled = false;
  EnsembleEvents<Value> events;
  std::optional<Tally<Value>> tally;          // when the record asked for one
  EnsembleBuffer<std::uint64_t> family_size;  // with splitting only
  EnsembleSplitStats split_stats;
  std::vector<Value> split_surfaces_km;  // the surfaces used (depths, km)
  Value split_factor = 0;                // 0: no splitting
};

// Gives the particles of slots [0, count) the results of particles that
// were not run.
template <typename Value>
void ensemble_mark_not_run(const EnsembleParticleSlots<Value>& slots, std::uint64_t count) {
  std::fill(slots.n_scatter, slots.n_scatter + count, std::uint64_t(0));
  std::fill(slots.status, slots.status + count, static_cast<std::int8_t>(EnsembleStatus::not_run));
  std::fill(slots.v_initial, slots.v_initial + 3 * count, std::numeric_limits<Value>::quiet_NaN());
  if (slots.family_size != nullptr)
    std::fill(slots.family_size, slots.family_size + count, std::uint64_t(0));
}

// The run of simulate_ensemble without its checks and its merge: the
// per-particle results in their arrays, the events and failures in index
// order and the tally (see EnsembleParts). The arguments must have passed
// ensemble_validate. Throws std::runtime_error if a thread cannot be
// started, and what a worker threw outside a particle (std::bad_alloc).
template <typename Vector3, typename Value, typename P, typename E>
EnsembleParts<Value> ensemble_run_parts(const P& p, const E& earth,
                                        const EnsembleSource<Vector3, Value>& source,
                                        const EnsembleRecord<Vector3, Value>& record,
                                        std::uint64_t first, std::uint64_t n, std::uint64_t seed,
                                        Value Tcut, unsigned threads,
                                        const std::atomic<bool>* cancel) {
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
  parts.n_scatter = EnsembleBuffer<std::uint64_t>(n);
  parts.status = EnsembleBuffer<std::int8_t>(n);
  parts.v_initial = EnsembleBuffer<Value>(3 * n);
  if (record.tally) parts.tally.emplace(*record.tally, record.depths.size());
  const bool split = record.splitting.has_value();
  if (split) {
    parts.family_size = EnsembleBuffer<std::uint64_t>(n);
    parts.events.weighted = true;
    for (const Value d : record.splitting->surfaces)
      parts.split_surfaces_km.push_back(d / unit::km);
    parts.split_factor = record.splitting->factor;
  }
  const auto straight = straight_line_prepare<Vector3, Value>(p, earth, record, source, Tcut);
  // Splitting acts at collision points, which the straight line has none of.
  if (split && straight)
    throw std::invalid_argument(
        "simulate_ensemble: importance splitting cannot be used with the straight-line transport");
  std::mutex tally_mutex;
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
      // The worker's own tally, added to the run's when the worker ends
      // (exact sums: the order of the workers does not matter).
      std::unique_ptr<Tally<Value>> my_tally;
      std::unique_ptr<TallyAccumulator<Vector3, Value>> accumulate;
      if (record.tally) {
        my_tally.reset(new Tally<Value>(*record.tally, record.depths.size()));
        accumulate.reset(new TallyAccumulator<Vector3, Value>(*record.tally, *my_tally));
      }
      std::unique_ptr<EnsembleSplitter<Vector3, Value>> splitter;
      if (split) splitter.reset(new EnsembleSplitter<Vector3, Value>(*record.splitting));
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
        const EnsembleParticleSlots<Value> slots{
            parts.n_scatter.data() + offset, parts.status.data() + offset,
            parts.v_initial.data() + 3 * offset,
            split ? parts.family_size.data() + offset : nullptr};
        ensemble_mark_not_run(slots, end - begin);
        EnsembleEvents<Value>& out = threads == 1 ? parts.events : *buf;
        out.weighted = split;
        const bool complete = ensemble_run_range<Vector3, Value>(
            *my_p, *my_earth, initial, record, begin, end, seed, Tcut, cancel, out, slots,
            accumulate.get(), splitter.get(), straight.get());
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
      if (my_tally) {
        const std::lock_guard<std::mutex> lock(tally_mutex);
        parts.tally->merge(*my_tally);
      }
      if (splitter) {
        const std::lock_guard<std::mutex> lock(tally_mutex);
        parts.split_stats.merge(splitter->stats);
      }
    } catch (...) {
      failures[w] = std::current_exception();  // e.g. std::bad_alloc
      next.store(n_blocks);                    // the others stop after their current block
      collector.abort();                       // and do not wait for blocks that never come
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
  if (parts.tally) {
    // Particles that did not end (cancelled) are counted as not run.
    std::uint64_t ended = 0;
    for (std::size_t k = 0; k < kTallyStatuses; ++k) ended += parts.tally->status[k];
    parts.tally->status[static_cast<int>(EnsembleStatus::not_run)] += n - ended;
  }
  return parts;
}

}  // namespace detail
}  // namespace velunith

#endif  // VELUNITH_DETAIL_ENSEMBLE_SCHEDULE_HPP
