// The state of an Earth model's table path (the path the ensemble and the
// campaigns select): which particle model it was prepared for, its shared
// CrossSectionTable (none for energy-independent cross-sections) and the
// table position of the last kinetic energy looked up.
#ifndef VELUNITH_DETAIL_CROSS_SECTION_PATH_HPP
#define VELUNITH_DETAIL_CROSS_SECTION_PATH_HPP

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../Base.hpp"
#include "../CrossSectionTable.hpp"

namespace velunith {
namespace detail {

template <typename Vector3, typename Value>
class CrossSectionPath {
 public:
  using Table = CrossSectionTable<Value>;
  using Regions = std::vector<CrossSectionRegion<Value>>;

  // Whether the table path is selected.
  bool on() const { return on_; }
  // The shared table; empty for energy-independent cross-sections.
  const std::shared_ptr<const Table>& table() const { return table_; }

  // Whether p's cross-sections do not depend on the kinetic energy (as p
  // states of itself: an SIDM, not of a derived model).
  static bool constantModel(const Particle<Vector3, Value>& p) { return p.constantCrossSections(); }

  // A new table of the regions for p, a model that hands out a
  // CrossSectionSampler (an SIHelmDM or a derived model). Throws
  // std::invalid_argument (message prefixed by who) for any other model,
  // and what CrossSectionTable::build throws.
  static std::shared_ptr<const Table> build(const Particle<Vector3, Value>& p,
                                            const Regions& regions, const std::string& who) {
    const std::unique_ptr<CrossSectionSampler<Value>> sampler = p.crossSectionSampler();
    if (!sampler)
      throw std::invalid_argument(who + ": the particle model must be an SIDM or an SIHelmDM");
    return Table::build(p, *sampler, regions);
  }

  // Selects the path for the energy-independent model p (no table).
  void useConstant(const Particle<Vector3, Value>& p) {
    table_.reset();
    m_ = p.m;
    sigma0_ = p.sigma0;
    forget();
    on_ = true;
  }

  // Selects the path with the table t, which must have been built for the
  // regions `mine`. Throws std::invalid_argument (message prefixed by who)
  // for an empty t or one of another composition; nothing changes then.
  void useTable(std::shared_ptr<const Table> t, const Regions& mine, const std::string& who) {
    if (!t) throw std::invalid_argument(who + ": no table");
    if (!sameRegions(t->regions(), mine))
      throw std::invalid_argument(who + ": the table was built for another composition");
    m_ = t->mass();
    sigma0_ = t->sigma0();
    table_ = std::move(t);
    forget();
    on_ = true;
  }

  // Selects the path for p, a tabulated model, on the regions `mine`: the table
  // held already if it was built for p, else a new one. Throws what build
  // and useTable throw; nothing changes then.
  void useTableFor(const Particle<Vector3, Value>& p, const Regions& mine, const std::string& who) {
    if (table_ && table_->builtFor(p)) {
      useTable(table_, mine, who);  // still valid
      return;
    }
    useTable(build(p, mine, who), mine, who);
  }

  // Back to the default path.
  void off() {
    on_ = false;
    table_.reset();
    forget();
  }

  // Throws std::invalid_argument unless p has the mass and sigma0 of the
  // model the path was prepared for.
  void check(const Particle<Vector3, Value>& p, const std::string& who) const {
    if (!(p.m == m_ && p.sigma0 == sigma0_))
      throw std::invalid_argument(
          who +
          ": the cross-section table was prepared for another particle model "
          "(mass or sigma0 differ); call useCrossSectionTable again");
  }

  // The table position of the kinetic energy T (GeV), remembered for the
  // next call with the same T. Throws what CrossSectionTable::locate throws.
  typename Table::Point locate(Value T) const {
    if (T == T_) return pt_;
    const typename Table::Point pt = table_->locate(T);
    pt_ = pt;
    T_ = T;
    return pt;
  }

 private:
  static bool sameRegions(const Regions& a, const Regions& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t r = 0; r < a.size(); ++r) {
      if (a[r].targets.size() != b[r].targets.size() || a[r].weights != b[r].weights) return false;
      for (std::size_t i = 0; i < a[r].targets.size(); ++i) {
        const Target& x = a[r].targets[i];
        const Target& y = b[r].targets[i];
        if (x.name != y.name || x.Z != y.Z || x.A != y.A || x.m != y.m) return false;
      }
    }
    return true;
  }

  void forget() { T_ = std::numeric_limits<Value>::quiet_NaN(); }

  bool on_ = false;
  std::shared_ptr<const Table> table_;
  Value m_ = 0;                                                // GeV
  Value sigma0_ = 0;                                           // 1/GeV^2
  mutable Value T_ = std::numeric_limits<Value>::quiet_NaN();  // GeV
  mutable typename Table::Point pt_;
};

}  // namespace detail
}  // namespace velunith

#endif  // VELUNITH_DETAIL_CROSS_SECTION_PATH_HPP
