// Recorders: what the engine keeps of one particle while it runs, as the
// drivers record it (crossings of depths or of a sphere, or the full
// track), to hand to the run's events or tally once the particle ends.
#ifndef VELUNITH_DETAIL_ENSEMBLE_RECORDERS_HPP
#define VELUNITH_DETAIL_ENSEMBLE_RECORDERS_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../Analysis.hpp"
#include "../Base.hpp"
#include "../Const.hpp"
#include "../Simulation.hpp"
#include "../Tally.hpp"

namespace velunith {
namespace detail {

// Recorders: what ensemble_run_range keeps of one particle. before_flight,
// after_flight and after_scatter are the hooks of run_transport; finish runs
// once the transport has ended normally; emit(i, out, end) hands what was
// recorded of particle i to out (its events) and `end` (what became of the
// particle, for a tally); clear drops it. warn_T is the long-track
// warning's form (that of the driver the recorder follows).

// What became of a particle, for the tallies: its status (an EnsembleStatus
// code), its scatterings and its initial speed (c; NaN when not drawn).
template <typename Value>
struct EnsembleParticleEnd {
  int status;
  std::uint64_t n_scatter;
  Value speed0;
};

// Appends the events of particle i with depth index k to out (an
// EnsembleEvents), with their weights when out keeps them (`weights`: one
// per event; null: all 1). Throws std::bad_alloc.
template <typename Vector3, typename Value, typename Out>
void ensemble_push_events(std::uint64_t i, std::uint32_t k,
                          const std::vector<Event<Vector3, Value>>& events, Out& out,
                          const std::vector<Value>* weights = nullptr) {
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
  if (out.weighted) {
    Value* w = out.weight.data() + at;
    for (std::size_t j = 0; j < events.size(); ++j)
      w[j] = weights != nullptr ? (*weights)[j] : Value(1);
  }
}

// Crossings of a list of depths, as simulate_cross_depth: kept as events
// (keep_events), added to a tally (a TallyAccumulator given), or both.
template <typename Vector3, typename Value>
class EnsembleDepthRecorder {
 public:
  static constexpr bool warn_T = true;
  // Keeps its own copy of the depths, in the memory of the thread that
  // makes the recorder. `tally` (may be null) must outlive the recorder; m
  // is the particle's mass (GeV).
  explicit EnsembleDepthRecorder(const std::vector<Value>& depths,
                                 TallyAccumulator<Vector3, Value>* tally = nullptr,
                                 bool keep_events = true, Value m = 0)
      : depths_(depths),
        events_(depths.size()),
        tally_(tally),
        keep_events_(keep_events || tally == nullptr),
        m_(m) {}
  void before_flight(Particle<Vector3, Value>& q) { prev_ = q.toEvent(false); }
  void after_flight(Particle<Vector3, Value>& q) {
    if (!weighted_) {
      for (std::size_t k = 0; k < depths_.size(); ++k) {
        sphere_cross(centre_, Value(constant::rEarth - depths_[k]), prev_, q, events_[k]);
      }
      return;
    }
    for (std::size_t k = 0; k < depths_.size(); ++k) {
      sphere_cross(centre_, Value(constant::rEarth - depths_[k]), prev_, q, events_[k]);
      weights_[k].resize(events_[k].size(), weight_);
    }
  }
  void after_scatter(Particle<Vector3, Value>&) {}
  void finish(Particle<Vector3, Value>&) {}
  void clear() {
    for (auto& list : events_) list.clear();
    for (auto& list : weights_) list.clear();
  }
  // Splitting: from now on every crossing carries a weight, the present
  // one `w` (a member of a split particle's family).
  void use_weights() {
    weighted_ = true;
    weights_.resize(events_.size());
  }
  void set_weight(Value w) { weight_ = w; }
  template <typename Out>
  void emit(std::uint64_t i, Out& out, const EnsembleParticleEnd<Value>& end) {
    if (tally_ != nullptr) {
      for (std::size_t k = 0; k < events_.size(); ++k)
        tally_->add_crossings(k, events_[k], m_, end.speed0, weighted_ ? &weights_[k] : nullptr);
      tally_->end_particle(end.status, end.n_scatter);
    }
    if (!keep_events_) return;
    for (std::size_t k = 0; k < events_.size(); ++k)
      ensemble_push_events(i, static_cast<std::uint32_t>(k), events_[k], out,
                           weighted_ ? &weights_[k] : nullptr);
  }

 private:
  const std::vector<Value> depths_;
  std::vector<std::vector<Event<Vector3, Value>>> events_;
  std::vector<std::vector<Value>> weights_;  // with use_weights: one per event
  Value weight_ = 1;
  bool weighted_ = false;
  Event<Vector3, Value> prev_;
  const Vector3 centre_ = Vector3::Zero();
  TallyAccumulator<Vector3, Value>* const tally_;
  const bool keep_events_;
  const Value m_;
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
  void after_flight(Particle<Vector3, Value>& q) { sphere_cross(r0_, R_, prev_, q, events_); }
  void after_scatter(Particle<Vector3, Value>& q) {
    require_finite_position(q, "simulate_ensemble: the particle position is not a number");
  }
  void finish(Particle<Vector3, Value>&) {}
  void clear() { events_.clear(); }
  template <typename Out>
  void emit(std::uint64_t i, Out& out, const EnsembleParticleEnd<Value>&) const {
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
  void before_flight(Particle<Vector3, Value>& q) { events_.push_back(q.toEvent(true)); }
  void after_flight(Particle<Vector3, Value>&) {}
  void after_scatter(Particle<Vector3, Value>&) {}
  void finish(Particle<Vector3, Value>& q) { events_.push_back(q.toEvent(true)); }
  void clear() { events_.clear(); }
  template <typename Out>
  void emit(std::uint64_t i, Out& out, const EnsembleParticleEnd<Value>&) const {
    ensemble_push_events(i, 0, events_, out);
  }

 private:
  std::vector<Event<Vector3, Value>> events_;
};

}  // namespace detail
}  // namespace velunith

#endif  // VELUNITH_DETAIL_ENSEMBLE_RECORDERS_HPP
