// Tables of an Earth model's macroscopic cross-sections against the kinetic
// energy, for particle models whose cross-sections depend on it (SIHelmDM).
//
// In a medium made of regions of fixed composition the inverse mean free path
// at a point is the local density times the region's sum
//   g(T) = sum_i w_i sigma_i(T),
// where sigma_i (1/GeV^2) is the particle's total cross-section with nucleus
// i at kinetic energy T (GeV) and w_i the nucleus's weight in the region (a
// mass fraction over the nuclear mass, 1/GeV, or a number density, GeV^3).
// The probability that a scattering in the region is on one of the nuclei
// 0..k is C_k(T) / g(T), with the partial sums C_k = sum_{i<=k} w_i sigma_i
// (C_last = g). A CrossSectionTable holds ln C_k for every region and k as a
// function of x = ln T, so that a flight needs one table look-up instead of
// one cross-section per nucleus.
//
// Interpolation. SIHelmDM's cross-section with a nucleus is a power law of
// the largest momentum transfer between the knots of its forward table
// (linear in ln q^2 and ln I), and q^2_max(T) is smooth: sigma_i(T) is smooth
// between the energies where q^2_max meets a knot, with a kink at each. The
// table's nodes are these energies for every nucleus (and more where needed),
// so that every ln C_k is smooth on each segment between two nodes. On each
// segment ln C_k is the cubic through its values at s = 0, 1/3, 2/3, 1 (s the
// position in the segment); the build halves a segment until, for every
// column, the cubic agrees with the direct computation within 1e-10 (in
// ln C, that is relatively) at the segment's middle. The error of such a
// cubic is f''''(xi) h^4 s (s - 1/3) (s - 2/3) (s - 1) / 24, whose largest
// value on [0, 1] (near s = 0.11 and 0.89) is 1.76 times that at s = 1/2,
// so wherever f'''' varies little within a segment (segments lie between
// two kinks and are at most 0.05 wide in ln T) the table's error is below
// 2e-10. The promised bound is 1e-6 of the direct computation, over the
// whole range, for ln g and the cumulative probabilities; the tests check it
// inside every segment of the tables they build.
//
// Units: kinetic energies in GeV; g and C_k in the units of w times 1/GeV^2.
#ifndef VELUNITH_CROSSSECTIONTABLE_HPP
#define VELUNITH_CROSSSECTIONTABLE_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Base.hpp"
#include "SIHelmDM.hpp"

namespace velunith {

// One region of an Earth model's medium: its nuclei, in the order in which
// the model chooses among them, and the weight of each in the region's sum
// (units of the model's choice, e.g. 1/GeV or GeV^3).
template <typename Value>
struct CrossSectionRegion {
  std::vector<Target> targets;
  std::vector<Value> weights;
};

// Immutable table of ln C_k(T) for every region of a medium (see the file's
// comment), built once for one particle model and shared read-only, for
// example by the per-thread copies of an Earth model. All operations are
// const and touch no mutable state: the table may be read by any number of
// threads at once.
template <typename Value>
class CrossSectionTable {
 public:
  // Position of a kinetic energy in the table: the segment and the relative
  // position s in [0, 1] within it.
  struct Point {
    std::size_t segment = 0;
    Value s = 0;
  };

  // Builds the table of the regions for the particle model p at all kinetic
  // energies for which every nucleus of every region lies within p's
  // forward tables (p's tables are read through a clone; p is unchanged).
  // Throws std::out_of_range "map::at" if p has no table for a nucleus,
  // std::invalid_argument if a region is empty or its weights do not match
  // its nuclei, if the nuclei's tables share no range of kinetic energies,
  // or if a cross-section times weight is negative or not finite (a region
  // whose cross-sections are all zero is accepted), and std::runtime_error
  // if the interpolation does not reach its accuracy, or what p's clone
  // throws.
  template <typename Vector3>
  static std::shared_ptr<const CrossSectionTable> build(
      const SIHelmDM<Vector3, Value>& p,
      const std::vector<CrossSectionRegion<Value>>& regions) {
    std::shared_ptr<CrossSectionTable> table(new CrossSectionTable());
    table->fill(p, regions);
    return table;
  }

  // Lowest and highest kinetic energy of the table (GeV).
  Value Tmin() const { return T_lo_; }
  Value Tmax() const { return T_hi_; }
  // Mass (GeV) and cross-section per nucleon (1/GeV^2) of the particle model
  // the table was built for.
  Value mass() const { return m_; }
  Value sigma0() const { return sigma0_; }
  // The regions the table was built for.
  const std::vector<CrossSectionRegion<Value>>& regions() const { return regions_; }

  // Whether the table is the one build(p, regions()) would make now: p is an
  // SIHelmDM of the same mass and sigma0 whose forward tables of the
  // regions' nuclei have the knots they had at the build. Compares the
  // knots (a few thousand numbers), so that a holder can reuse its table
  // instead of rebuilding it. Throws nothing.
  template <typename Vector3>
  bool builtFor(const Particle<Vector3, Value>& p) const {
    const auto* helm = dynamic_cast<const SIHelmDM<Vector3, Value>*>(&p);
    if (helm == nullptr || !(helm->m == m_ && helm->sigma0 == sigma0_)) return false;
    try {
      for (std::size_t u = 0; u < unique_.size(); ++u)
        if (helm->forwardKnots(unique_[u]) != knots_[u]) return false;
    } catch (...) {
      return false;
    }
    return true;
  }
  // Number of segments; ln T of the nodes (segments() + 1 values).
  std::size_t segments() const { return inv_h_.size(); }
  const std::vector<Value>& nodes() const { return x_; }

  // The position of the kinetic energy T (GeV) in the table. Throws
  // std::runtime_error unless Tmin() <= T <= Tmax() (also for a T that is
  // not a number).
  Point locate(Value T) const {
    if (!(T >= T_lo_ && T <= T_hi_)) throw outOfRange(T);
    const Value x = std::log(T);
    const Value u = (x - x_.front()) * inv_bucket_;
    std::size_t b = 0;
    if (u > 0) b = std::min(bucket_.size() - 1, static_cast<std::size_t>(u));
    std::size_t j = bucket_[b];
    const std::size_t last = inv_h_.size() - 1;
    while (j < last && x >= x_[j + 1]) ++j;
    while (j > 0 && x < x_[j]) --j;
    Point pt;
    pt.segment = j;
    Value s = (x - x_[j]) * inv_h_[j];
    if (s < 0) s = 0;
    if (s > 1) s = 1;
    pt.s = s;
    return pt;
  }

  // ln g of region r at pt (g in the units of the region's weights times
  // 1/GeV^2; -inf when all its cross-sections are zero). r must be below
  // regions().size(); throws nothing.
  Value lnG(const Point& pt, std::size_t r) const {
    return eval(&gcoef_[4 * (pt.segment * n_regions_ + r)], pt.s);
  }
  // g of region r at pt.
  Value g(const Point& pt, std::size_t r) const { return std::exp(lnG(pt, r)); }

  // ln C_k of region r at pt, k below the region's number of nuclei (the
  // last k gives lnG). Throws nothing.
  Value lnC(const Point& pt, std::size_t r, std::size_t k) const {
    if (k + 1 == regions_[r].targets.size()) return lnG(pt, r);
    return eval(cumulative(pt, r) + 4 * k, pt.s);
  }

  // The index of the first nucleus of region r whose cumulative probability
  // C_k / g at pt exceeds xi (strictly); the region's number of nuclei if
  // none does (xi >= 1, or a region without scattering). For xi in [0, 1)
  // the last nucleus always qualifies. Throws nothing.
  std::size_t choose(const Point& pt, std::size_t r, Value xi) const {
    const std::size_t n = regions_[r].targets.size();
    const Value lng = lnG(pt, r);
    const Value lnxi = std::log(xi);
    const Value* c = cumulative(pt, r);
    for (std::size_t k = 0; k + 1 < n; ++k, c += 4)
      if (eval(c, pt.s) - lng > lnxi) return k;
    return 0 > lnxi ? n - 1 : n;
  }

  // ln C_k(T) (k = 0..n-1 for each region in turn) computed directly from
  // the particle model q, set to kinetic energy T first (q is changed).
  // Exceptions of q.totalCrossSection pass through. The reference against
  // which the table is built and tested.
  template <typename Vector3>
  static std::vector<Value> direct(Particle<Vector3, Value>& q, Value T,
                                   const std::vector<CrossSectionRegion<Value>>& regions) {
    q.T = T;
    std::vector<Value> out;
    for (const CrossSectionRegion<Value>& region : regions) {
      Value sum = 0;
      for (std::size_t i = 0; i < region.targets.size(); ++i) {
        sum += q.totalCrossSection(region.targets[i]) * region.weights[i];
        out.push_back(std::log(sum));
      }
    }
    return out;
  }

 private:
  CrossSectionTable() = default;

  static constexpr Value kTolerance = 1e-10;   // in ln C at the check points
  static constexpr Value kMaxWidth = 0.05;     // largest segment, in ln T
  static constexpr Value kMinWidth = 1e-12;    // narrower node gaps merge
  static constexpr int kMaxHalvings = 24;
  static constexpr std::size_t kMaxSegments = 1000000;

  static Value eval(const Value* c, Value s) {
    return c[0] + s * (c[1] + s * (c[2] + s * c[3]));
  }

  const Value* cumulative(const Point& pt, std::size_t r) const {
    return &ccoef_[4 * (pt.segment * n_cumulative_ + offset_[r])];
  }

  std::runtime_error outOfRange(Value T) const {
    std::ostringstream what;
    what.precision(17);
    what << "CrossSectionTable: kinetic energy T = " << T
         << " GeV lies outside the range of the table, [" << T_lo_ << ", " << T_hi_
         << "] GeV (the range the particle model's tables cover for every nucleus)";
    return std::runtime_error(what.str());
  }

  // ln C_k of every column at kinetic energy T (GeV), as direct() computes
  // them, with each distinct nucleus's cross-section evaluated once.
  template <typename Vector3>
  std::vector<Value> values(SIHelmDM<Vector3, Value>& q, Value T) const {
    q.T = T;
    std::vector<Value> sigma(unique_.size());
    for (std::size_t u = 0; u < unique_.size(); ++u) sigma[u] = q.totalCrossSection(unique_[u]);
    std::vector<Value> out;
    out.reserve(column_.size());
    std::size_t c = 0;
    for (const CrossSectionRegion<Value>& region : regions_) {
      Value sum = 0;
      for (std::size_t i = 0; i < region.targets.size(); ++i, ++c) {
        sum += sigma[column_[c]] * region.weights[i];
        out.push_back(std::log(sum));
      }
    }
    return out;
  }

  // values(q, T) in out; false if an evaluation throws (only used to find
  // the ends of the range).
  template <typename Vector3>
  bool tryValues(SIHelmDM<Vector3, Value>& q, Value T, std::vector<Value>& out) const {
    try {
      out = values(q, T);
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }

  static bool sameNucleus(const Target& a, const Target& b) {
    return a.name == b.name && a.Z == b.Z && a.A == b.A && a.m == b.m;
  }

  // Cubic coefficients of the values f at s = 0, 1/3, 2/3, 1, appended to
  // out; a column that is -inf at all four (no scattering) gives the constant
  // -inf.
  // Throws std::invalid_argument for a column that is -inf at some samples
  // only (a cross-section that vanishes at some energies).
  static void fit(Value f0, Value f1, Value f2, Value f3, std::vector<Value>& out) {
    const int zeros = std::isinf(f0) + std::isinf(f1) + std::isinf(f2) + std::isinf(f3);
    if (zeros == 4) {
      out.insert(out.end(), {f0, 0, 0, 0});
      return;
    }
    if (zeros > 0)
      throw std::invalid_argument(
          "CrossSectionTable: a cross-section vanishes at some energies only");
    out.push_back(f0);
    out.push_back((-11 * f0 + 18 * f1 - 9 * f2 + 2 * f3) / 2);
    out.push_back(9 * (2 * f0 - 5 * f1 + 4 * f2 - f3) / 2);
    out.push_back(9 * (-f0 + 3 * f1 - 3 * f2 + f3) / 2);
  }

  // Checks that a column of direct values is usable: finite, or -inf at
  // every sample of the column.
  void checkValues(const std::vector<Value>& v) const {
    for (const Value y : v)
      if (std::isnan(y) || y == std::numeric_limits<Value>::infinity())
        throw std::invalid_argument(
            "CrossSectionTable: a cross-section times weight is negative or not finite");
  }

  template <typename Vector3>
  void fill(const SIHelmDM<Vector3, Value>& p,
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
          knots_.push_back(p.forwardKnots(t));
        }
        column_.push_back(u);
      }
    }

    // Kinks of every nucleus's cross-section, and the range they all cover.
    std::vector<Value> kinks;
    Value T_lo = 0, T_hi = std::numeric_limits<Value>::infinity();
    for (const Target& t : unique_) {
      const std::vector<Value> k = p.crossSectionKnots(t);
      T_lo = std::max(T_lo, k.front());
      T_hi = std::min(T_hi, k.back());
      kinks.insert(kinks.end(), k.begin(), k.end());
    }
    if (!(T_lo < T_hi))
      throw std::invalid_argument(
          "CrossSectionTable: the nuclei's tables share no range of kinetic energies");

    std::unique_ptr<SIHelmDM<Vector3, Value>> q = p.clone();
    // The ends, moved inward by rounding steps until every nucleus's table
    // accepts them, so that the table never covers an energy the direct
    // computation refuses.
    std::vector<Value> v_lo, v_hi;
    T_lo = inwardEnd(*q, T_lo, T_hi, v_lo);
    T_hi = inwardEnd(*q, T_hi, T_lo, v_hi);
    if (!(std::log(T_hi) - std::log(T_lo) > kMinWidth))
      throw std::invalid_argument(
          "CrossSectionTable: the nuclei's tables share no range of kinetic energies");
    T_lo_ = T_lo;
    T_hi_ = T_hi;

    // Nodes: the ends, every kink inside, and more so that no segment is
    // wider than kMaxWidth.
    const Value x_lo = std::log(T_lo), x_hi = std::log(T_hi);
    std::vector<Value> cuts{x_lo};
    std::sort(kinks.begin(), kinks.end());
    for (const Value T : kinks) {
      const Value x = std::log(T);
      if (x - cuts.back() > kMinWidth && x_hi - x > kMinWidth) cuts.push_back(x);
    }
    cuts.push_back(x_hi);
    std::vector<Value> nodes{x_lo};
    for (std::size_t i = 1; i < cuts.size(); ++i) {
      const Value a = cuts[i - 1], b = cuts[i];
      const std::size_t parts =
          static_cast<std::size_t>(std::ceil((b - a) / kMaxWidth));
      for (std::size_t j = 1; j < parts; ++j)
        nodes.push_back(a + (b - a) * static_cast<Value>(j) / static_cast<Value>(parts));
      nodes.push_back(b);
    }

    // Segments, halved where the cubic misses the accuracy.
    std::vector<Value> f0 = v_lo;
    x_.push_back(x_lo);
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      const bool last = i + 1 == nodes.size();
      std::vector<Value> f3;
      if (last) {
        f3 = v_hi;
      } else {
        f3 = values(*q, std::exp(nodes[i]));
        checkValues(f3);
      }
      addSegment(*q, x_.back(), nodes[i], f0, f3, 0);
      f0 = f3;
    }

    // Bucket index of the segments on a uniform grid in ln T.
    const std::size_t nb = 4 * inv_h_.size();
    inv_bucket_ = static_cast<Value>(nb) / (x_hi - x_lo);
    bucket_.resize(nb);
    std::size_t j = 0;
    for (std::size_t b = 0; b < nb; ++b) {
      const Value xb = x_lo + static_cast<Value>(b) / inv_bucket_;
      while (j + 1 < inv_h_.size() && xb >= x_[j + 1]) ++j;
      bucket_[b] = j;
    }
  }

  // The end `from` moved toward `toward` until the direct computation works
  // there; its values in v. Throws std::invalid_argument if it never does.
  template <typename Vector3>
  Value inwardEnd(SIHelmDM<Vector3, Value>& q, Value from, Value toward,
                  std::vector<Value>& v) const {
    Value T = from;
    Value step = std::abs(from) * 1e-15;
    for (int i = 0; i < 60; ++i) {
      if (tryValues(q, T, v)) {
        checkValues(v);
        return T;
      }
      T = toward > from ? T + step : T - step;
      step *= 2;
    }
    throw std::invalid_argument(
        "CrossSectionTable: the particle model's cross-sections cannot be evaluated at "
        "the ends of its tables");
  }

  // Adds the segment [a, b] (ln T) with the direct values fa, fb at its ends,
  // halving it while the cubic misses the accuracy.
  template <typename Vector3>
  void addSegment(SIHelmDM<Vector3, Value>& q, Value a, Value b,
                  const std::vector<Value>& fa, const std::vector<Value>& fb, int depth) {
    const Value h = b - a;
    const std::vector<Value> f1 = values(q, std::exp(a + h / 3));
    const std::vector<Value> f2 = values(q, std::exp(a + 2 * h / 3));
    checkValues(f1);
    checkValues(f2);
    const std::size_t n = fa.size();
    std::vector<Value> coef;
    coef.reserve(4 * n);
    for (std::size_t c = 0; c < n; ++c) fit(fa[c], f1[c], f2[c], fb[c], coef);
    bool ok = true;
    {
      const std::vector<Value> ref = values(q, std::exp(a + h / 2));
      for (std::size_t c = 0; c < n && ok; ++c) {
        const Value y = eval(&coef[4 * c], Value(0.5));
        if (std::isinf(ref[c]) ? y != ref[c] : !(std::abs(y - ref[c]) <= kTolerance))
          ok = false;
      }
    }
    if (!ok) {
      if (depth >= kMaxHalvings || inv_h_.size() > kMaxSegments)
        throw std::runtime_error(
            "CrossSectionTable: the interpolation does not reach its accuracy");
      const Value mid = a + h / 2;
      const std::vector<Value> fm = values(q, std::exp(mid));
      checkValues(fm);
      addSegment(q, a, mid, fa, fm, depth + 1);
      addSegment(q, mid, b, fm, fb, depth + 1);
      return;
    }
    // Columns: first ln g of every region, then the partial sums k < n - 1.
    for (std::size_t r = 0, col = 0; r < n_regions_; ++r) {
      col += regions_[r].targets.size();
      gcoef_.insert(gcoef_.end(), coef.begin() + 4 * (col - 1), coef.begin() + 4 * col);
    }
    for (std::size_t r = 0, col = 0; r < n_regions_; ++r) {
      const std::size_t nr = regions_[r].targets.size();
      ccoef_.insert(ccoef_.end(), coef.begin() + 4 * col, coef.begin() + 4 * (col + nr - 1));
      col += nr;
    }
    x_.push_back(b);
    inv_h_.push_back(1 / h);
  }

  std::vector<CrossSectionRegion<Value>> regions_;
  std::vector<Target> unique_;         // the distinct nuclei of the regions
  std::vector<std::size_t> column_;    // the nucleus (in unique_) of each column
  std::vector<std::pair<std::vector<double>, std::vector<double>>> knots_;  // of unique_
  Value m_ = 0, sigma0_ = 0;
  Value T_lo_ = 0, T_hi_ = 0;
  std::size_t n_regions_ = 0;
  std::size_t n_cumulative_ = 0;     // partial-sum columns of all regions
  std::vector<std::size_t> offset_;  // first partial-sum column of each region
  std::vector<Value> x_;             // ln T of the nodes
  std::vector<Value> inv_h_;         // 1 / width of each segment
  std::vector<Value> gcoef_;         // [segment][region][4]: ln g
  std::vector<Value> ccoef_;         // [segment][column][4]: ln C_k, k < n - 1
  std::vector<std::size_t> bucket_;  // first segment of each bucket
  Value inv_bucket_ = 0;             // buckets per unit of ln T
};

}  // namespace velunith

#endif  // VELUNITH_CROSSSECTIONTABLE_HPP
