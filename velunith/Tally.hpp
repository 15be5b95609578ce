// Tallies: estimators of the flux at depth accumulated while the particles
// run, so that a run's result does not grow with its number of particles.
//
// For every recorded depth and every ring of the angle Theta between a
// crossing's position and an axis (the Earth's velocity through the halo),
// and for the whole sphere, a tally keeps per bin:
//  - sum_w: the sum over crossings of the flux-to-density weight
//    w = |v_initial| / |v . n| (v the velocity at the crossing, n the
//    outward normal of the sphere there, v_initial the particle's
//    Earth-frame velocity after its initial condition);
//  - sum_w2: the sum over particles of the square of each particle's own
//    sum of w in the bin (a particle's crossings are correlated; particles
//    are not), from which the bin's standard error follows;
//  - count: the number of crossings.
// The quantities binned are: the density (one bin), the speed at the
// crossing (km/s), the kinetic energy (GeV) and the cosine between the
// velocity and the outward normal. Every histogram has an underflow bin
// (index 0) and an overflow bin (index nbins + 1), so that no weight is
// lost. Per run a tally also counts the particles by status, their
// scatterings, and a histogram of the number of scatterings per particle.
//
// With a response R(v) (TallyResponse.hpp: a detector's rate per unit
// density at the exact speed v of a crossing), a tally also keeps per depth
// and ring (and the whole sphere) the sum over crossings of w R(v) and the
// sum over particles of the square of each particle's own sum: an expected
// count with no speed binning in it.
//
// The weighted sums are exact (detail/exact_sum.hpp): tallies of any parts
// of a run, added in any order, give the same bits, so results do not
// depend on the number of threads or on how a run is cut into chunks.
#ifndef VELUNITH_TALLY_HPP
#define VELUNITH_TALLY_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Base.hpp"
#include "Const.hpp"
#include "TallyResponse.hpp"
#include "detail/exact_sum.hpp"

namespace velunith {

// pi, for the ring edges (radians).
constexpr double kTallyPi = 3.14159265358979323846;
// Number of status codes a tally counts (those of EnsembleStatus).
constexpr std::size_t kTallyStatuses = 7;
// Upper limit on the cells of one tally (depths x (rings + 1) x bins of all
// histograms): each cell costs 72 bytes on every worker thread (56 of sums,
// 16 for the particle in flight).
constexpr std::size_t kTallyMaxCells = std::size_t(1) << 18;

// The binning of a tally. All edge lists are strictly increasing.
template <typename Vector3, typename Value>
struct TallySpec {
  std::vector<Value> speed_edges;   // speed at the crossing, km/s, >= 0
  std::vector<Value> energy_edges;  // kinetic energy at the crossing, GeV, >= 0
  std::vector<Value> cos_edges;     // cosine of (v, outward normal), in [-1, 1]
  // Theta edges of the rings (radians) from 0 to pi; {0, pi}: one ring.
  std::vector<Value> ring_edges = {Value(0), Value(kTallyPi)};
  // Direction Theta is measured from (any length > 0).
  Vector3 axis = Vector3(0, 0, 1);
  // Lower edges of the bins of the number of scatterings per particle,
  // starting at 0; the last bin has no upper edge.
  std::vector<std::uint64_t> scatter_edges = {0};
  // A detector's response to tally per crossing (empty: none).
  TallyResponse<Value> response;
};

namespace detail {

inline void tally_require(bool ok, const std::string& what) {
  if (!ok) throw std::invalid_argument("tally: " + what);
}

template <typename Value>
void tally_check_edges(const std::vector<Value>& e, const char* name, Value lo, Value hi) {
  tally_require(e.size() >= 2, std::string(name) + " needs at least 2 edges");
  for (std::size_t k = 0; k < e.size(); ++k) {
    if (!std::isfinite(e[k])) tally_require(false, std::string(name) + " must be finite");
    if (!(e[k] >= lo && e[k] <= hi))
      tally_require(false, std::string(name) + " must lie in [" + std::to_string(lo) + ", " +
                               std::to_string(hi) + "]");
    if (k > 0 && !(e[k] > e[k - 1]))
      tally_require(false, std::string(name) + " must be strictly increasing");
  }
}

// Index of x among the bins of `edges`: 0 below the first edge, k + 1 in
// [edges[k], edges[k + 1]) (the last edge belongs to the last bin), the
// number of edges above the last one or for NaN.
template <typename Value>
std::size_t tally_bin(const std::vector<Value>& edges, Value x) {
  if (!(x <= edges.back())) return edges.size();  // overflow and NaN
  if (x == edges.back()) return edges.size() - 1;
  // The number of edges <= x (std::upper_bound's index) by a bisection
  // whose steps are selects, not branches: the bins of random crossings
  // would mispredict about every other branch.
  const Value* base = edges.data();
  for (std::size_t n = edges.size(); n > 1;) {
    const std::size_t half = n / 2;
    base = base[half] <= x ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - edges.data()) + (*base <= x ? 1 : 0);
}

}  // namespace detail

// Checks a tally's binning for `depths` depths. Throws std::invalid_argument
// ("tally: ...") for edge lists that are too short, not finite, not strictly
// increasing or out of range (speeds and energies >= 0, cosines in [-1, 1],
// ring edges from 0 to pi), scatter edges that do not start at 0 or do not
// increase, an axis that is zero or not finite, or more than
// kTallyMaxCells cells.
template <typename Vector3, typename Value>
void tally_validate(const TallySpec<Vector3, Value>& s, std::size_t depths) {
  using detail::tally_require;
  const Value inf = std::numeric_limits<Value>::max();
  const double per_ring = 1.0 + static_cast<double>(s.speed_edges.size() + 1) +
                          static_cast<double>(s.energy_edges.size() + 1) +
                          static_cast<double>(s.cos_edges.size() + 1);
  const double cells =
      static_cast<double>(depths) * static_cast<double>(s.ring_edges.size()) * per_ring;
  tally_require(cells <= static_cast<double>(kTallyMaxCells),
                "too many cells (" + std::to_string(static_cast<long long>(cells)) +
                    " = depths x (rings + 1) x bins of all histograms; at most " +
                    std::to_string(kTallyMaxCells) + ")");
  detail::tally_check_edges(s.speed_edges, "speed edges", Value(0), inf);
  detail::tally_check_edges(s.energy_edges, "energy edges", Value(0), inf);
  detail::tally_check_edges(s.cos_edges, "cosine edges", Value(-1), Value(1));
  detail::tally_check_edges(s.ring_edges, "ring edges", Value(0), Value(kTallyPi));
  tally_require(s.ring_edges.front() == 0 && s.ring_edges.back() == Value(kTallyPi),
                "ring edges must run from 0 to pi");
  tally_require(std::isfinite(s.axis[0]) && std::isfinite(s.axis[1]) && std::isfinite(s.axis[2]) &&
                    vec_norm(s.axis) > 0,
                "the ring axis must be finite and not zero");
  tally_require(!s.scatter_edges.empty() && s.scatter_edges.front() == 0,
                "scatter edges must start at 0");
  tally_require(s.scatter_edges.size() <= kTallyMaxCells, "too many scatter bins");
  for (std::size_t k = 1; k < s.scatter_edges.size(); ++k)
    if (!(s.scatter_edges[k] > s.scatter_edges[k - 1]))
      tally_require(false, "scatter edges must be strictly increasing");
  tally_response_validate(s.response);
}

// The sums of a tally (see the header comment). Cell (d, g, c) of depth d,
// ring g (g == rings(): the whole sphere) and column c is at index
// (d (rings() + 1) + g) columns() + c; the columns are the density (1),
// then the speed, energy and cosine histograms, each with its underflow
// and overflow bins. sum_w and sum_w2 hold 3 limbs per cell (exact sums);
// count one number per cell. With a response, response_w and response_w2
// hold 3 limbs per (depth, ring) at index d (rings() + 1) + g (else empty).
template <typename Value>
class Tally {
 public:
  Tally() = default;
  // An empty tally for `depths` depths and the binning of s (which must pass
  // tally_validate). Throws std::bad_alloc.
  template <typename Vector3>
  Tally(const TallySpec<Vector3, Value>& s, std::size_t depths)
      : depths_(depths),
        rings_(s.ring_edges.size() - 1),
        speed_bins_(s.speed_edges.size() - 1),
        energy_bins_(s.energy_edges.size() - 1),
        cos_bins_(s.cos_edges.size() - 1) {
    const std::size_t n = cells();
    sum_w.assign(3 * n, 0);
    sum_w2.assign(3 * n, 0);
    count.assign(n, 0);
    scatter_hist.assign(s.scatter_edges.size(), 0);
    if (!s.response.empty()) {
      response_w.assign(3 * depths_ * (rings_ + 1), 0);
      response_w2.assign(3 * depths_ * (rings_ + 1), 0);
    }
  }

  std::size_t depths() const { return depths_; }
  std::size_t rings() const { return rings_; }
  // Columns of one (depth, ring): density, speed, energy, cosine bins.
  std::size_t columns() const {
    return 1 + (speed_bins_ + 2) + (energy_bins_ + 2) + (cos_bins_ + 2);
  }
  std::size_t cells() const { return depths_ * (rings_ + 1) * columns(); }
  // First column of each histogram.
  std::size_t speed_column() const { return 1; }
  std::size_t energy_column() const { return 1 + speed_bins_ + 2; }
  std::size_t cos_column() const { return 1 + speed_bins_ + 2 + energy_bins_ + 2; }
  std::size_t cell(std::size_t d, std::size_t g, std::size_t c) const {
    return (d * (rings_ + 1) + g) * columns() + c;
  }
  bool has_response() const { return !response_w.empty(); }

  // Adds the tally o (of the same binning) to this one. Throws
  // std::invalid_argument for another binning.
  void merge(const Tally& o) {
    if (o.depths_ != depths_ || o.rings_ != rings_ || o.speed_bins_ != speed_bins_ ||
        o.energy_bins_ != energy_bins_ || o.cos_bins_ != cos_bins_ ||
        o.scatter_hist.size() != scatter_hist.size() || o.response_w.size() != response_w.size())
      throw std::invalid_argument("tally: merge of tallies of other binnings");
    for (std::size_t k = 0; k < count.size(); ++k) {
      // Most cells of a chunk's tally saw no crossing: nothing to add.
      const std::uint64_t* w = &o.sum_w[3 * k];
      const std::uint64_t* w2 = &o.sum_w2[3 * k];
      if ((o.count[k] | w[0] | w[1] | w[2] | w2[0] | w2[1] | w2[2]) == 0) continue;
      overflow |= !detail::exact_merge(&sum_w[3 * k], &o.sum_w[3 * k]);
      overflow |= !detail::exact_merge(&sum_w2[3 * k], &o.sum_w2[3 * k]);
      count[k] += o.count[k];
    }
    for (std::size_t k = 0; k < response_w.size(); k += 3) {
      overflow |= !detail::exact_merge(&response_w[k], &o.response_w[k]);
      overflow |= !detail::exact_merge(&response_w2[k], &o.response_w2[k]);
    }
    for (std::size_t k = 0; k < kTallyStatuses; ++k) status[k] += o.status[k];
    for (std::size_t k = 0; k < scatter_hist.size(); ++k) scatter_hist[k] += o.scatter_hist[k];
    scatterings = saturating_add(scatterings, o.scatterings);
    overflow |= o.overflow;
  }

  std::vector<std::uint64_t> sum_w, sum_w2, count;
  std::vector<std::uint64_t> response_w, response_w2;  // empty without a response
  std::uint64_t status[kTallyStatuses] = {};           // particles by status
  // Scatterings of all particles; stays at 2^64 - 1 once it gets there
  // (superheavy dark matter scatters up to 1e16 times a particle).
  std::uint64_t scatterings = 0;
  static std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > ~std::uint64_t(0) - a ? ~std::uint64_t(0) : a + b;
  }
  std::vector<std::uint64_t> scatter_hist;  // particles by number of scatterings
  bool overflow = false;                    // a sum reached 2^128 (see exact_sum)

 private:
  std::size_t depths_ = 0, rings_ = 0, speed_bins_ = 0, energy_bins_ = 0, cos_bins_ = 0;
};

// Adds particles to a tally one at a time: their crossings of the depths
// (in seconds, GeV, km and GeV, as the depth drivers give them), then what
// became of them. One per thread.
template <typename Vector3, typename Value>
class TallyAccumulator {
 public:
  // Adds to `tally` (which must have the binning of s and outlive this).
  TallyAccumulator(const TallySpec<Vector3, Value>& s, Tally<Value>& tally)
      : spec_(s),
        tally_(tally),
        axis_(s.axis / vec_norm(s.axis)),
        pending_cell_(tally.count.size() + tally.response_w.size() / 3) {}

  // Adds the crossings `events` of depth d of a particle of mass m (GeV)
  // whose initial speed was speed0 (c); `weights` (one per event, may be
  // null: all 1) are the weights of split particles' copies, which multiply
  // the flux weights. A crossing with no normal velocity (a tangent one)
  // carries no weight and is left out.
  void add_crossings(std::size_t d, const std::vector<Event<Vector3, Value>>& events, Value m,
                     Value speed0, const std::vector<Value>* weights = nullptr) {
    const Value km_s = unit::sec / unit::km;
    const std::size_t whole = tally_.rings();
    for (std::size_t j = 0; j < events.size(); ++j) {
      const Event<Vector3, Value>& e = events[j];
      const Value E = e.T + m;
      const Value rnorm = vec_norm(e.r);
      const Value pnorm = vec_norm(e.p3);
      const Value pn = e.p3.dot(e.r) / rnorm;  // momentum along the outward normal
      if (!(std::fabs(pn) > 0)) continue;
      const Value w = speed0 * E / std::fabs(pn) * (weights != nullptr ? (*weights)[j] : Value(1));
      const Value c_ring = std::max(Value(-1), std::min(Value(1), e.r.dot(axis_) / rnorm));
      const std::size_t g = detail::tally_bin(spec_.ring_edges, std::acos(c_ring)) - 1;
      const std::size_t ring = std::min(g, whole - 1);
      const Value v = pnorm / E * km_s;
      const std::size_t vbin = detail::tally_bin(spec_.speed_edges, v);
      const std::size_t ebin = detail::tally_bin(spec_.energy_edges, e.T);
      const std::size_t cbin = detail::tally_bin(spec_.cos_edges, Value(pn / pnorm));
      for (const std::size_t r : {ring, whole}) {
        push(tally_.cell(d, r, 0), w);
        push(tally_.cell(d, r, tally_.speed_column() + vbin), w);
        push(tally_.cell(d, r, tally_.energy_column() + ebin), w);
        push(tally_.cell(d, r, tally_.cos_column() + cbin), w);
      }
      if (tally_.has_response()) {
        // Past the cells: the response of (d, ring), then of (d, whole).
        const Value wr = w * spec_.response(v);
        if (wr > 0)
          for (const std::size_t r : {ring, whole}) push(tally_.cells() + d * (whole + 1) + r, wr);
      }
    }
  }

  // Ends the particle: its sums go to the tally, with its status (an
  // EnsembleStatus code) and number of scatterings.
  void end_particle(int status, std::uint64_t n_scatter) {
    // Each touched cell's sum was added up in the order of the crossings
    // (push), so a particle's sum in a cell is always the same; the cells
    // are independent, so the order in which they go to the tally does not
    // matter.
    for (const std::size_t c : pending_) {
      const Value s = pending_cell_[c].sum;
      if (c >= tally_.cells()) {
        // A response cell (see add_crossings).
        const std::size_t at = 3 * (c - tally_.cells());
        bool ok = detail::exact_add(&tally_.response_w[at], s);
        ok = detail::exact_add(&tally_.response_w2[at], s * s) && ok;
        tally_.overflow |= !ok;
        pending_cell_[c] = Pending();
        continue;
      }
      bool ok = detail::exact_add(&tally_.sum_w[3 * c], s);
      ok = detail::exact_add(&tally_.sum_w2[3 * c], s * s) && ok;
      tally_.overflow |= !ok;
      tally_.count[c] += pending_cell_[c].n;
      pending_cell_[c] = Pending();
    }
    pending_.clear();
    if (status >= 0 && static_cast<std::size_t>(status) < kTallyStatuses) ++tally_.status[status];
    tally_.scatterings = Tally<Value>::saturating_add(tally_.scatterings, n_scatter);
    const auto& e = spec_.scatter_edges;
    const std::size_t b =
        static_cast<std::size_t>(std::upper_bound(e.begin(), e.end(), n_scatter) - e.begin()) - 1;
    ++tally_.scatter_hist[b];
  }

  // Drops the crossings of the particle in flight.
  void drop_particle() {
    for (const std::size_t c : pending_) pending_cell_[c] = Pending();
    pending_.clear();
  }

 private:
  // Adds w to the particle's own sum of cell c (starting from 0, in the
  // order of the crossings); the first weight of a cell lists the cell.
  void push(std::size_t c, Value w) {
    Pending& e = pending_cell_[c];
    if (e.n == 0) pending_.push_back(c);
    e.sum += w;
    ++e.n;
  }

  // The particle in flight's sum of w and number of crossings in one cell.
  struct Pending {
    Value sum = 0;
    std::uint64_t n = 0;
  };

  const TallySpec<Vector3, Value>& spec_;
  Tally<Value>& tally_;
  const Vector3 axis_;
  std::vector<std::size_t> pending_;   // cells the particle in flight has touched
  std::vector<Pending> pending_cell_;  // its sums per cell (zero where untouched)
};

}  // namespace velunith

#endif  // VELUNITH_TALLY_HPP
