// Tables of an Earth model's macroscopic cross-sections against the kinetic
// energy, for particle models whose cross-sections depend on it and that
// hand out a CrossSectionSampler (SIHelmDM and its derived models).
//
// In a medium made of regions of fixed composition the inverse mean free path
// at a point is the local density times the region's sum
//   g(T) = sum_i w_i sigma_i(T),
// where sigma_i (1/GeV^2) is the particle's total cross-section with nucleus
// i at kinetic energy T (GeV) and w_i the nucleus's weight in the region (a
// mass fraction over the nuclear mass, 1/GeV, or a number density, GeV^3).
// The probability that a scattering in the region is on one of the nuclei
// 0..k is C_k(T) / g(T), with the partial sums C_k = sum_{i<=k} w_i sigma_i
// (C_last = g). A CrossSectionTable holds every C_k of every region as a
// function of T, so that a flight needs one table look-up (no logarithm, no
// exponential) instead of one cross-section per nucleus.
//
// Interpolation. The particle model's sampler names, per nucleus, the
// energies between which sigma_i(T) is smooth, with a kink at each (for
// SIHelmDM's power laws of the largest momentum transfer between the knots
// of its forward table, linear in ln q^2 and ln I, the energies where
// q^2_max(T) meets a knot). The table's nodes are these energies for every
// nucleus (and more, so that no
// segment spans more than a factor e^0.05 in T), so that every C_k is smooth
// on each segment between two nodes. On each segment C_k is the cubic in
// t = (T - T_a) / (T_b - T_a) through its values at t = 0, 1/3, 2/3, 1; the
// build halves a segment until, for every column, the cubic agrees with the
// direct computation within a relative 1e-10 at the segment's middle. The
// error of such a cubic is f^(4)(xi) t (t - 1/3) (t - 2/3) (t - 1) / 24 (f as
// a function of t), whose largest value on [0, 1] (near t = 0.11 and 0.89)
// is 1.76 times that at t = 1/2, so wherever f^(4) varies little within a
// segment the table's relative error is below 2e-10. The promised bound is
// 1e-6 of the direct computation, over the whole range, for g and the
// cumulative probabilities; the tests check it inside every segment of the
// tables they build.
//
// Units: kinetic energies in GeV; g and C_k in the units of w times 1/GeV^2.
#ifndef VELUNITH_CROSSSECTIONTABLE_HPP
#define VELUNITH_CROSSSECTIONTABLE_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Base.hpp"

namespace velunith {

// One region of an Earth model's medium: its nuclei, in the order in which
// the model chooses among them, and the weight of each in the region's sum
// (units of the model's choice, e.g. 1/GeV or GeV^3).
template <typename Value>
struct CrossSectionRegion {
  std::vector<Target> targets;
  std::vector<Value> weights;
};

// Immutable table of C_k(T) for every region of a medium (see the file's
// comment), built once for one particle model and shared read-only, for
// example by the per-thread copies of an Earth model. All operations are
// const and touch no mutable state: the table may be read by any number of
// threads at once.
template <typename Value>
class CrossSectionTable {
 public:
  // Position of a kinetic energy in the table: the segment and the relative
  // position t in [0, 1] within it.
  struct Point {
    std::size_t segment = 0;
    Value t = 0;
  };

  // Builds the table of the regions for the particle model p at all kinetic
  // energies up to the highest at which every nucleus of every region lies
  // within p's forward tables, from the lowest at which any does (below
  // that every cross-section is constant; p's cross-sections are read
  // through its crossSectionSampler(); p is unchanged).
  // Throws std::invalid_argument if p's cross-sections cannot be tabulated
  // (no sampler), std::out_of_range "map::at" if p has no table for a
  // nucleus, std::invalid_argument if a region is empty or its weights do
  // not match its nuclei, if the nuclei's tables share no range of kinetic
  // energies, or if a cross-section times weight is negative or not finite
  // (a region whose cross-sections are all zero is accepted), and
  // std::runtime_error if the interpolation does not reach its accuracy, or
  // what p's sampler throws.
  template <typename Vector3>
  static std::shared_ptr<const CrossSectionTable> build(
      const Particle<Vector3, Value>& p, const std::vector<CrossSectionRegion<Value>>& regions) {
    const std::unique_ptr<CrossSectionSampler<Value>> sampler = p.crossSectionSampler();
    if (!sampler)
      throw std::invalid_argument(
          "CrossSectionTable: the particle model's cross-sections cannot be tabulated");
    return build(p, *sampler, regions);
  }

  // The same with p's sampler given (it is used, hence changed, by the
  // build). Throws as above.
  template <typename Vector3>
  static std::shared_ptr<const CrossSectionTable> build(
      const Particle<Vector3, Value>& p, CrossSectionSampler<Value>& sampler,
      const std::vector<CrossSectionRegion<Value>>& regions) {
    std::shared_ptr<CrossSectionTable> table(new CrossSectionTable());
    table->fill(p, sampler, regions);
    return table;
  }

  // Most segments of a table: a build whose nuclei's tables have more knots
  // than this is refused before it allocates.
  static constexpr std::size_t maxSegments() { return kMaxSegments; }

  // Lowest and highest kinetic energy of the table (GeV).
  Value Tmin() const { return T_.front(); }
  Value Tmax() const { return T_.back(); }
  // Mass (GeV) and cross-section per nucleon (1/GeV^2) of the particle model
  // the table was built for.
  Value mass() const { return m_; }
  Value sigma0() const { return sigma0_; }
  // The regions the table was built for.
  const std::vector<CrossSectionRegion<Value>>& regions() const { return regions_; }

  // Whether the table is the one build(p, regions()) would make now: p's
  // cross-sections depend on the energy, p has the same mass and sigma0 and
  // its crossSectionData of the regions' nuclei (for SIHelmDM the knots of
  // its forward tables) are those of the build, and not empty. Compares
  // these (a few thousand numbers), so that a holder can reuse its table
  // instead of rebuilding it. Throws nothing.
  template <typename Vector3>
  bool builtFor(const Particle<Vector3, Value>& p) const {
    if (p.constantCrossSections() || !(p.m == m_ && p.sigma0 == sigma0_)) return false;
    try {
      for (std::size_t u = 0; u < unique_.size(); ++u) {
        const std::vector<double> data = p.crossSectionData(unique_[u]);
        if (data.empty() || data != knots_[u]) return false;
      }
    } catch (...) {
      return false;
    }
    return true;
  }

  // Number of segments; the kinetic energies of the nodes (GeV, segments()
  // + 1 values, the first Tmin(), the last Tmax()).
  std::size_t segments() const { return inv_dT_.size(); }
  const std::vector<Value>& nodes() const { return T_; }

  // The position of the kinetic energy T (GeV) in the table. Below Tmin()
  // (down to T = 0) the position of Tmin(): there the largest momentum
  // transfer lies below every nucleus's table, where the particle model's
  // form factor is 1 and its cross-sections keep their values at Tmin().
  // Throws std::runtime_error unless 0 <= T <= Tmax() (also for a T that is
  // not a number).
  Point locate(Value T) const {
    if (!(T >= T_.front() && T <= T_.back())) {
      if (T >= 0 && T < T_.front()) return Point();
      throw outOfRange(T);
    }
    // Buckets by the bit pattern of T, which grows with T (T > 0).
    const std::size_t b =
        std::min(bucket_.size() - 1, static_cast<std::size_t>((bits(T) - bits_lo_) >> shift_));
    std::size_t j = bucket_[b];
    const std::size_t last = inv_dT_.size() - 1;
    while (j < last && T >= T_[j + 1]) ++j;
    while (j > 0 && T < T_[j]) --j;
    Point pt;
    pt.segment = j;
    Value t = (T - T_[j]) * inv_dT_[j];
    if (t > 1) t = 1;
    pt.t = t;
    return pt;
  }

  // g of region r at pt (in the units of the region's weights times
  // 1/GeV^2). r must be below regions().size(); throws nothing.
  Value g(const Point& pt, std::size_t r) const {
    return eval(&gcoef_[4 * (pt.segment * n_regions_ + r)], pt.t);
  }
  // C_k of region r at pt, k below the region's number of nuclei (the last
  // k gives g). Throws nothing.
  Value C(const Point& pt, std::size_t r, std::size_t k) const {
    if (k + 1 == regions_[r].targets.size()) return g(pt, r);
    return eval(cumulative(pt, r) + 4 * k, pt.t);
  }

  // The index of the first nucleus of region r whose cumulative probability
  // C_k / g at pt exceeds xi (strictly: C_k > xi g); the region's number of
  // nuclei if none does (xi >= 1). For xi in [0, 1) the last nucleus always
  // qualifies. Throws nothing.
  std::size_t choose(const Point& pt, std::size_t r, Value xi) const {
    const std::size_t n = regions_[r].targets.size();
    const Value bar = xi * g(pt, r);
    const Value* c = cumulative(pt, r);
    for (std::size_t k = 0; k + 1 < n; ++k, c += 4)
      if (eval(c, pt.t) > bar) return k;
    return xi < 1 ? n - 1 : n;
  }

 private:
  CrossSectionTable() = default;

  static constexpr Value kTolerance = 1e-10;              // relative, at the middle
  static constexpr Value kMaxRatio = 1.0512710963760241;  // e^0.05: widest segment
  static constexpr Value kMinRatio = 1 + 1e-12;           // closer nodes merge
  static constexpr int kMaxHalvings = 24;
  static constexpr std::size_t kMaxSegments = 1000000;

  static std::uint64_t bits(Value T) {
    double d = static_cast<double>(T);
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
  }

  static Value eval(const Value* c, Value t) { return c[0] + t * (c[1] + t * (c[2] + t * c[3])); }

  const Value* cumulative(const Point& pt, std::size_t r) const {
    return &ccoef_[4 * (pt.segment * n_cumulative_ + offset_[r])];
  }

  std::runtime_error outOfRange(Value T) const {
    std::ostringstream what;
    what.precision(17);
    what << "CrossSectionTable: kinetic energy T = " << T
         << " GeV lies outside the range of the table, [0, " << T_.back()
         << "] GeV (the range the particle model's tables cover for every nucleus)";
    return std::runtime_error(what.str());
  }

  // C_k of every column at kinetic energy T (GeV), summed in the order of
  // the nuclei of each region, with each distinct nucleus's cross-section
  // evaluated once. Throws std::invalid_argument for a value that is
  // negative or not finite.
  std::vector<Value> values(CrossSectionSampler<Value>& q, Value T) const {
    std::vector<Value> sigma(unique_.size());
    for (std::size_t u = 0; u < unique_.size(); ++u) sigma[u] = q.totalCrossSection(unique_[u], T);
    std::vector<Value> out;
    out.reserve(column_.size());
    std::size_t c = 0;
    for (const CrossSectionRegion<Value>& region : regions_) {
      Value sum = 0;
      for (std::size_t i = 0; i < region.targets.size(); ++i, ++c) {
        sum += sigma[column_[c]] * region.weights[i];
        if (!(sum >= 0) || !std::isfinite(sum))
          throw std::invalid_argument(
              "CrossSectionTable: a cross-section times weight is negative or not finite");
        out.push_back(sum);
      }
    }
    return out;
  }

  // values(q, T) in out; false if the particle model throws (only used to
  // find the ends of the range).
  bool tryValues(CrossSectionSampler<Value>& q, Value T, std::vector<Value>& out) const {
    try {
      out = values(q, T);
    } catch (const std::invalid_argument&) {
      throw;
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  static bool sameNucleus(const Target& a, const Target& b) {
    return a.name == b.name && a.Z == b.Z && a.A == b.A && a.m == b.m;
  }

  // Cubic coefficients in t of the values f at t = 0, 1/3, 2/3, 1, appended
  // to out. Throws std::invalid_argument for a column that is zero at some
  // samples only (a cross-section that vanishes at some energies).
  static void fit(Value f0, Value f1, Value f2, Value f3, std::vector<Value>& out) {
    const int zeros = (f0 == 0) + (f1 == 0) + (f2 == 0) + (f3 == 0);
    if (zeros > 0 && zeros < 4)
      throw std::invalid_argument(
          "CrossSectionTable: a cross-section vanishes at some energies only");
    out.push_back(f0);
    out.push_back((-11 * f0 + 18 * f1 - 9 * f2 + 2 * f3) / 2);
    out.push_back(9 * (2 * f0 - 5 * f1 + 4 * f2 - f3) / 2);
    out.push_back(9 * (-f0 + 3 * f1 - 3 * f2 + f3) / 2);
  }

  template <typename Vector3>
  void fill(const Particle<Vector3, Value>& p, CrossSectionSampler<Value>& q,
            const std::vector<CrossSectionRegion<Value>>& regions) {
    if (regions.empty()) throw std::invalid_argument("CrossSectionTable: no region");
    for (const auto& region : regions) {
      if (region.targets.empty() || region.targets.size() != region.weights.size())
        throw std::invalid_argument(
            "CrossSectionTable: every region needs nuclei and one weight per nucleus");
    }
    regions_ = regions;
    m_ = p.m;
    sigma0_ = p.sigma0;
    n_regions_ = regions.size();
    n_cumulative_ = 0;
    for (const auto& region : regions) {
      offset_.push_back(n_cumulative_);
      n_cumulative_ += region.targets.size() - 1;
    }

    // The distinct nuclei, the one of each column, and their tables' knots.
    for (const auto& region : regions) {
      for (const Target& t : region.targets) {
        std::size_t u = 0;
        while (u < unique_.size() && !sameNucleus(unique_[u], t)) ++u;
        if (u == unique_.size()) {
          unique_.push_back(t);
          knots_.push_back(p.crossSectionData(t));
        }
        column_.push_back(u);
      }
    }

    // Kinks of every nucleus's cross-section, and the range they all cover:
    // up to the lowest upper end, down to the lowest lower end (below its
    // own, a nucleus's cross-section is constant: its form factor is 1
    // there), so that below the table every cross-section is constant.
    std::vector<Value> kinks;
    Value T_lo = std::numeric_limits<Value>::infinity();
    Value T_hi = std::numeric_limits<Value>::infinity();
    for (const Target& t : unique_) {
      const std::vector<Value> k = q.kinks(t);
      T_lo = std::min(T_lo, k.front());
      T_hi = std::min(T_hi, k.back());
      kinks.insert(kinks.end(), k.begin(), k.end());
    }
    if (kinks.size() > kMaxSegments) {
      // Each segment holds 4 coefficients of every column (32 bytes each).
      const double columns = static_cast<double>(n_regions_ + n_cumulative_);
      std::ostringstream what;
      what.precision(3);
      what << "CrossSectionTable: the nuclei's tables have " << kinks.size()
           << " knots in all, more than the limit of " << kMaxSegments
           << " segments (the table would need at least "
           << static_cast<double>(kinks.size()) * columns * 32 / 1e9
           << " GB); build the particle model's tables with fewer points";
      throw std::invalid_argument(what.str());
    }
    const char* no_range =
        "CrossSectionTable: the nuclei's tables share no range of kinetic energies";
    if (!(T_lo < T_hi)) throw std::invalid_argument(no_range);

    // The ends, moved inward by rounding steps until every nucleus's table
    // accepts them, so that the table never covers an energy the direct
    // computation refuses.
    std::vector<Value> v_lo, v_hi;
    T_lo = inwardEnd(q, T_lo, T_hi, v_lo);
    T_hi = inwardEnd(q, T_hi, T_lo, v_hi);
    if (!(T_hi > T_lo * kMinRatio)) throw std::invalid_argument(no_range);

    // Nodes: the ends, every kink inside, and more so that no segment spans
    // more than kMaxRatio.
    std::vector<Value> cuts{T_lo};
    std::sort(kinks.begin(), kinks.end());
    for (const Value T : kinks)
      if (T > cuts.back() * kMinRatio && T_hi > T * kMinRatio) cuts.push_back(T);
    cuts.push_back(T_hi);
    std::vector<Value> nodes{T_lo};
    for (std::size_t i = 1; i < cuts.size(); ++i) {
      const Value a = cuts[i - 1], b = cuts[i];
      const Value span = std::log(b / a);
      const std::size_t parts = static_cast<std::size_t>(std::ceil(span / std::log(kMaxRatio)));
      for (std::size_t j = 1; j < parts; ++j)
        nodes.push_back(a * std::exp(span * static_cast<Value>(j) / static_cast<Value>(parts)));
      nodes.push_back(b);
    }

    // Segments, halved where the cubic misses the accuracy.
    std::vector<Value> f0 = v_lo;
    T_.push_back(T_lo);
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      const std::vector<Value> f3 = i + 1 == nodes.size() ? v_hi : values(q, nodes[i]);
      addSegment(q, T_.back(), nodes[i], f0, f3, 0);
      f0 = f3;
    }

    // Buckets of the segments by the bit pattern of T: about four per
    // segment.
    bits_lo_ = bits(T_.front());
    const std::uint64_t span = bits(T_.back()) - bits_lo_;
    shift_ = 0;
    while ((span >> shift_) > 4 * static_cast<std::uint64_t>(inv_dT_.size())) ++shift_;
    bucket_.resize(static_cast<std::size_t>(span >> shift_) + 1);
    std::size_t j = 0;
    for (std::size_t b = 0; b < bucket_.size(); ++b) {
      const std::uint64_t u = bits_lo_ + (static_cast<std::uint64_t>(b) << shift_);
      double Tb;
      std::memcpy(&Tb, &u, sizeof Tb);
      while (j + 1 < inv_dT_.size() && static_cast<Value>(Tb) >= T_[j + 1]) ++j;
      bucket_[b] = j;
    }
  }

  // The end `from` moved toward `toward` until the direct computation works
  // there; its values in v. Throws std::invalid_argument if it never does.
  Value inwardEnd(CrossSectionSampler<Value>& q, Value from, Value toward,
                  std::vector<Value>& v) const {
    Value T = from;
    Value step = std::abs(from) * 1e-15;
    for (int i = 0; i < 60; ++i) {
      if (tryValues(q, T, v)) return T;
      T = toward > from ? T + step : T - step;
      step *= 2;
    }
    throw std::invalid_argument(
        "CrossSectionTable: the particle model's cross-sections cannot be evaluated at "
        "the ends of its tables");
  }

  // Adds the segment [a, b] (GeV) with the direct values fa, fb at its ends,
  // halving it while the cubic misses the accuracy.
  void addSegment(CrossSectionSampler<Value>& q, Value a, Value b, const std::vector<Value>& fa,
                  const std::vector<Value>& fb, int depth) {
    const Value h = b - a;
    const std::vector<Value> f1 = values(q, a + h / 3);
    const std::vector<Value> f2 = values(q, a + 2 * h / 3);
    const std::size_t n = fa.size();
    std::vector<Value> coef;
    coef.reserve(4 * n);
    for (std::size_t c = 0; c < n; ++c) fit(fa[c], f1[c], f2[c], fb[c], coef);
    bool ok = true;
    {
      const std::vector<Value> ref = values(q, a + h / 2);
      for (std::size_t c = 0; c < n && ok; ++c) {
        const Value y = eval(&coef[4 * c], Value(0.5));
        if (!(std::abs(y - ref[c]) <= kTolerance * ref[c])) ok = false;
      }
    }
    if (!ok) {
      if (depth >= kMaxHalvings || inv_dT_.size() > kMaxSegments)
        throw std::runtime_error(
            "CrossSectionTable: the interpolation does not reach its accuracy");
      const Value mid = a + h / 2;
      const std::vector<Value> fm = values(q, mid);
      addSegment(q, a, mid, fa, fm, depth + 1);
      addSegment(q, mid, b, fm, fb, depth + 1);
      return;
    }
    // Columns: first g of every region, then the partial sums k < n - 1.
    for (std::size_t r = 0, col = 0; r < n_regions_; ++r) {
      col += regions_[r].targets.size();
      gcoef_.insert(gcoef_.end(), coef.begin() + 4 * (col - 1), coef.begin() + 4 * col);
    }
    for (std::size_t r = 0, col = 0; r < n_regions_; ++r) {
      const std::size_t nr = regions_[r].targets.size();
      ccoef_.insert(ccoef_.end(), coef.begin() + 4 * col, coef.begin() + 4 * (col + nr - 1));
      col += nr;
    }
    T_.push_back(b);
    inv_dT_.push_back(1 / h);
  }

  std::vector<CrossSectionRegion<Value>> regions_;
  std::vector<Target> unique_;              // the distinct nuclei of the regions
  std::vector<std::size_t> column_;         // the nucleus (in unique_) of each column
  std::vector<std::vector<double>> knots_;  // crossSectionData of unique_
  Value m_ = 0, sigma0_ = 0;
  std::size_t n_regions_ = 0;
  std::size_t n_cumulative_ = 0;     // partial-sum columns of all regions
  std::vector<std::size_t> offset_;  // first partial-sum column of each region
  std::vector<Value> T_;             // the nodes (GeV)
  std::vector<Value> inv_dT_;        // 1 / width of each segment (1/GeV)
  std::vector<Value> gcoef_;         // [segment][region][4]: g
  std::vector<Value> ccoef_;         // [segment][column][4]: C_k, k < n - 1
  std::vector<std::size_t> bucket_;  // first segment of each bucket
  std::uint64_t bits_lo_ = 0;        // bit pattern of Tmin()
  unsigned shift_ = 0;               // bucket = (bits(T) - bits_lo_) >> shift_
};

}  // namespace velunith

#endif  // VELUNITH_CROSSSECTIONTABLE_HPP
