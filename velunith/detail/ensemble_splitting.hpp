// Importance splitting of the ensemble engine: a particle's family of
// copies (split when it goes deeper, Russian roulette when it comes back
// up, a weight window in between) run as one history, each copy with its
// own counter-based stream; the checks of a splitting setting and the
// automatic placement of the importance surfaces.
#ifndef VELUNITH_DETAIL_ENSEMBLE_SPLITTING_HPP
#define VELUNITH_DETAIL_ENSEMBLE_SPLITTING_HPP

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../Base.hpp"
#include "../Const.hpp"
#include "../EnsembleTypes.hpp"
#include "../Simulation.hpp"
#include "ensemble_models.hpp"

namespace velunith {
namespace detail {

// Weight window of the splitting, as a ratio of the weight to the target
// weight of the region of a collision point: split at or above
// kSplitAbove, roulette below kRouletteBelow. With the factor >= 2, one surface crossed downwards gives
// a ratio >= 2 (a split), upwards <= 1/2 (a roulette).
constexpr double kSplitAbove = 1.5;
constexpr double kRouletteBelow = 0.6;
// Automatic surfaces: at most this many, with the factor 2.
constexpr std::size_t kAutoSplitSurfaces = 24;
// Pilot histories of the automatic placement, and the scatterings after
// which a pilot is stopped (its depth so far counts).
constexpr int kAutoSplitPilots = 128;
constexpr std::uint64_t kAutoSplitPilotScatterings = 1000;
// Key of the pilots' streams ("splitmfp" in ASCII): no particle's stream.
constexpr std::uint64_t kAutoSplitProbeKey = 0x73706c69746d6670ULL;

// Checks a splitting setting for the recorded depths (1/GeV). Throws
// std::invalid_argument naming the field: surfaces not finite, outside
// (0, rEarth) or not strictly increasing, more than
// kEnsembleMaxSplitSurfaces of them, a factor not in [2, 100], an
// importance factor^surfaces above kEnsembleMaxImportance, caps max_copies
// below 2 or max_family below 1 or above kEnsembleMaxFamilyCap.
template <typename Value>
void ensemble_validate_splitting(const EnsembleSplitting<Value>& s) {
  auto require = [](bool ok, const std::string& what) {
    if (!ok) throw std::invalid_argument("simulate_ensemble: splitting " + what);
  };
  require(std::isfinite(s.factor) && s.factor >= 2 && s.factor <= kEnsembleMaxSplitFactor,
          "factor must lie in [2, 100], got " + std::to_string(s.factor));
  require(s.surfaces.size() <= kEnsembleMaxSplitSurfaces,
          "surfaces: at most " + std::to_string(kEnsembleMaxSplitSurfaces));
  for (std::size_t k = 0; k < s.surfaces.size(); ++k) {
    const Value d = s.surfaces[k];
    require(std::isfinite(d) && d > 0 && d < constant::rEarth,
            "surfaces must lie inside the Earth (depths in (0, 6371) km)");
    require(k == 0 || d > s.surfaces[k - 1], "surfaces must be strictly increasing");
  }
  require(std::pow(static_cast<double>(s.factor), static_cast<double>(s.surfaces.size())) <=
              kEnsembleMaxImportance,
          "factor^surfaces (the deepest importance) must be at most 2^24");
  require(s.max_copies >= 2, "max_copies must be >= 2");
  require(s.max_family >= 1 && s.max_family <= kEnsembleMaxFamilyCap,
          "max_family must lie in [1, 2^32]");
}

// The automatic placement of the importance surfaces for the depths
// `depths` (1/GeV) and the cut Tcut (GeV): surfaces L ln 2 apart, where
// the flux of particles above Tcut falls by about half (or d / 25 apart
// when that is more, d the deepest depth), strictly above d, with the
// factor 2, so that the importance grows about as the flux falls. L, the
// penetration depth, is measured on copies of the models: the mean of the
// deepest point reached by kAutoSplitPilots analog histories (each stopped
// after kAutoSplitPilotScatterings scatterings) started 1 m below the
// surface, inwards with the directions of a flux through it (cosine law),
// at the source's typical speed (halo: the r.m.s.
// Earth-frame speed sqrt(|v_earth|^2 + 1.5 v0^2) within its speed window;
// else its kinetic energy), with streams of their own. Depends on the
// models, the source, the depths and Tcut only. No surfaces when d is less
// than one spacing. Throws std::invalid_argument when the models fail on
// the pilots.
template <typename Vector3, typename Value, typename PModel, typename EModel>
EnsembleSplitting<Value> ensemble_auto_splitting(const PModel& p, const EModel& earth,
                                                 const EnsembleSource<Vector3, Value>& source,
                                                 const std::vector<Value>& depths, Value Tcut) {
  EnsembleSplitting<Value> s;
  s.factor = 2;
  if (depths.empty()) return s;
  const Value d = *std::max_element(depths.begin(), depths.end());
  std::unique_ptr<PModel> q = ensemble_clone(p);
  std::unique_ptr<EModel> e = ensemble_clone(earth);
  const Vector3 start(0, 0, constant::rEarth - unit::m);
  Value speed = 0;
  if (source.kind == EnsembleSourceKind::halo) {
    const Value ve = vec_norm(source.v_earth);
    speed = std::sqrt(ve * ve + Value(1.5) * source.v0 * source.v0);
    if (source.vmax > 0) speed = std::min(speed, source.vmax);
    speed = std::max(speed, source.vmin);
  }
  Value total = 0;
  try {
    RandomNumber<Value> rn(0);
    for (int k = 0; k < kAutoSplitPilots; ++k) {
      restart_counter_stream(rn, 0, kAutoSplitProbeKey, static_cast<std::uint64_t>(k));
      q->setR(start);
      // Inward directions of a flux through the surface: cos(angle to the
      // inward normal) = sqrt(u), uniform azimuth.
      const Value c = std::sqrt(rn.uniform_xi()), phi = rn.uniform_phi();
      const Value sn = std::sqrt(std::max(Value(0), 1 - c * c));
      const Vector3 dir(sn * std::cos(phi), sn * std::sin(phi), -c);
      if (source.kind == EnsembleSourceKind::halo) {
        q->setV(Vector3(speed * dir));
      } else {
        q->setP(Vector3(std::sqrt(source.T * (source.T + 2 * q->m)) * dir));
      }
      q->in_earth = true;
      Value deepest = 0;
      std::uint64_t scatterings = 0;
      auto nothing = [](Particle<Vector3, Value>&) {};
      auto after = [&deepest](Particle<Vector3, Value>& x) {
        if (x.in_earth) deepest = std::max(deepest, Value(constant::rEarth - vec_norm(x.r)));
      };
      auto counted = [&scatterings](Particle<Vector3, Value>& x) {
        if (++scatterings >= kAutoSplitPilotScatterings) x.in_earth = false;
      };
      run_transport(*q, *e, Tcut, rn, false, nothing, after, counted);
      total += deepest;
    }
  } catch (const std::exception& ex) {
    throw std::invalid_argument(
        std::string("simulate_ensemble: splitting \"auto\": the pilot histories failed: ") +
        ex.what());
  }
  const Value L = total / kAutoSplitPilots;
  const Value spacing = std::max(L * std::log(Value(2)), d / Value(kAutoSplitSurfaces + 1));
  for (std::size_t k = 1; k <= kAutoSplitSurfaces; ++k) {
    const Value at = spacing * static_cast<Value>(k);
    if (!(at < d)) break;
    s.surfaces.push_back(at);
  }
  return s;
}

// The record with its splitting resolved: an automatic one replaced by
// its surfaces for the cut Tcut (GeV) (ensemble_auto_splitting); see there
// for what it throws.
template <typename Vector3, typename Value, typename PModel, typename EModel>
EnsembleRecord<Vector3, Value> ensemble_resolve_splitting(
    const PModel& p, const EModel& earth, const EnsembleSource<Vector3, Value>& source,
    EnsembleRecord<Vector3, Value> record, Value Tcut) {
  if (record.splitting && record.splitting->automatic) {
    EnsembleSplitting<Value> s = ensemble_auto_splitting(p, earth, source, record.depths, Tcut);
    s.max_copies = record.splitting->max_copies;
    s.max_family = record.splitting->max_family;
    record.splitting = s;
  }
  return record;
}

// Placeholder of the splitter where there is none (no splitting, or a
// mode other than depths).
struct EnsembleNoSplitter {};

// What the splitting did in a part of a run (integers: added up exactly).
struct EnsembleSplitStats {
  std::uint64_t families_capped = 0;
  std::uint64_t copies = 0;
  std::uint64_t roulette_kills = 0;
  void merge(const EnsembleSplitStats& o) {
    families_capped += o.families_capped;
    copies += o.copies;
    roulette_kills += o.roulette_kills;
  }
};

// Runs the families of particles: one per worker thread, its buffers
// reused from particle to particle.
template <typename Vector3, typename Value>
class EnsembleSplitter {
 public:
  // `s` must have passed ensemble_validate_splitting (surfaces resolved).
  explicit EnsembleSplitter(const EnsembleSplitting<Value>& s) : s_(s) {
    Value target = 1;
    target_.push_back(target);
    for (const Value d : s.surfaces) {
      radii_.push_back(constant::rEarth - d);
      target /= s.factor;
      target_.push_back(target);
    }
  }

  // The family of particle `index`, which has had its initial condition
  // and injection (p in the Earth, weight 1, its stream rn): the particle,
  // then its copies, last made first, through run_transport with the
  // recorder's hooks; the recorder keeps the crossings of all of them with
  // their weights. The weight window acts at every collision point (after a
  // flight that stays in the Earth, before the scattering): a split's
  // copies then scatter independently there, each drawing from its own
  // stream, the particle's with the counter's third word its number in the
  // family (1, 2, ... in the order made). Adds the family's scatterings to
  // n_scatter and its members to family_size. Returns left_earth when a
  // member left the Earth, else below_Tcut (members ended by roulette end
  // neither way). A member that reaches max_scatterings scatterings of its
  // own (0: no bound) throws EnsembleScatteringBound for the whole family.
  // What the models throw and EnsembleCancelled pass through.
  template <typename PModel, typename EModel, typename Recorder>
  EnsembleStatus run(PModel& p, EModel& earth, Value Tcut, RandomNumber<Value>& rn,
                     std::uint64_t seed, std::uint64_t index, Recorder& rec,
                     std::uint64_t& n_scatter, std::uint64_t& family_size,
                     const std::atomic<bool>* cancel, std::uint64_t max_scatterings = 0) {
    pending_.clear();
    rec.use_weights();
    std::uint64_t members = 1;
    bool capped = false, left = false;
    Value weight = 1;
    RandomNumber<Value>* stream = &rn;
    auto before = [&rec](Particle<Vector3, Value>& q) { rec.before_flight(q); };
    auto after = [&](Particle<Vector3, Value>& q) {
      rec.after_flight(q);
      if (!q.in_earth) {
        left = true;
        return;
      }
      const Value target = target_[region(q)];
      const Value ratio = weight / target;
      if (ratio >= Value(kSplitAbove)) {
        std::uint64_t n = static_cast<std::uint64_t>(std::llround(ratio));
        if (n > s_.max_copies) {
          n = s_.max_copies;
          capped = true;
        }
        if (n - 1 > s_.max_family - members) {
          n = s_.max_family - members + 1;
          capped = true;
        }
        if (n < 2) return;
        weight /= static_cast<Value>(n);
        rec.set_weight(weight);
        for (std::uint64_t c = 1; c < n; ++c) pending_.push_back(Member{q, weight, members++});
        stats.copies += n - 1;
      } else if (ratio < Value(kRouletteBelow)) {
        if (stream->uniform_xi() < ratio) {
          weight = target;
          rec.set_weight(weight);
        } else {
          ++stats.roulette_kills;
          q.in_earth = false;  // ends the member before its scattering
        }
      }
    };
    std::uint64_t member_scatter = 0;  // scatterings of the member in flight
    auto counted = [&](Particle<Vector3, Value>& q) {
      ++n_scatter;
      rec.after_scatter(q);
      if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw EnsembleCancelled();
      if (++member_scatter == max_scatterings) throw EnsembleScatteringBound();
    };
    rec.set_weight(weight);
    run_transport(p, earth, Tcut, rn, Recorder::warn_T, before, after, counted);
    while (!pending_.empty()) {
      const Member m = pending_.back();
      pending_.pop_back();
      m.restore(p);
      weight = m.weight;
      rec.set_weight(weight);
      restart_counter_stream(copy_rn_, seed, kEnsembleStreamKey, index, m.branch);
      stream = &copy_rn_;
      member_scatter = 0;
      // The copy's scattering at the collision point, then its own flights
      // (as run_transport's loop does after a flight).
      scatter(p, earth, copy_rn_);
      counted(p);
      if (p.T < Tcut) continue;
      run_transport(p, earth, Tcut, copy_rn_, Recorder::warn_T, before, after, counted);
    }
    family_size = members;
    if (capped) ++stats.families_capped;
    return left ? EnsembleStatus::left_earth : EnsembleStatus::below_Tcut;
  }

  EnsembleSplitStats stats;

 private:
  // A copy waiting for its run: the state at the collision point where it
  // was made (before the scattering), its weight and its number in the
  // family.
  struct Member {
    Member(const Particle<Vector3, Value>& q, Value w, std::uint64_t b)
        : t(q.t), T(q.T), r(q.r), v(q.v), p3(q.p3), ep(q.ep), er(q.er), weight(w), branch(b) {}
    void restore(Particle<Vector3, Value>& q) const {
      q.t = t;
      q.T = T;
      q.r = r;
      q.v = v;
      q.p3 = p3;
      q.ep = ep;
      q.er = er;
      q.in_earth = true;
    }
    Value t, T;
    Vector3 r, v, p3, ep, er;
    Value weight;
    std::uint64_t branch;
  };

  // The region of q's position: the number of surfaces above it.
  std::size_t region(const Particle<Vector3, Value>& q) const {
    const Value rq = vec_norm(q.r);
    std::size_t k = 0;
    while (k < radii_.size() && rq < radii_[k]) ++k;
    return k;
  }

  const EnsembleSplitting<Value> s_;
  std::vector<Value> radii_;   // radii of the surfaces, decreasing, 1/GeV
  std::vector<Value> target_;  // target weight of each region, factor^-k
  std::vector<Member> pending_;
  RandomNumber<Value> copy_rn_{0};
};

}  // namespace detail
}  // namespace velunith

#endif  // VELUNITH_DETAIL_ENSEMBLE_SPLITTING_HPP
