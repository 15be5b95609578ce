// An Earth of concentric shells given at run time: each shell has an outer
// radius, a cubic density polynomial in r / radius and one of a list of
// compositions (nuclei with mass fractions). It carries the layered Earth's
// shells plus whatever lies between the sky and a detector (the lab's rock,
// its shields, the atmosphere), each as one more shell, and samples the free
// flights by delta tracking as PREMEarthDelta does.
//
// Along the line of a flight the inverse mean free path mu(r) = rho(r) g
// (GeV; rho the shell's density, g the cross-section factor of its
// composition) is bounded in each shell by the constant mu_max = (largest
// value of the shell's polynomial on its radii) * g. Tentative collisions are
// drawn with this piecewise-constant majorant, the exponential optical depth
// being spent shell by shell, and each is kept with probability mu / mu_max;
// the kept one is distributed exactly as the first collision in the real
// medium. In a shell of constant density every tentative collision is kept.
// A flight that leaves the outermost shell puts the particle rfinal beyond
// the point where its line leaves that sphere (in_earth = false).
//
// The model may be a copy of the physical medium shrunk by a factor `scale`
// (<= 1): every radius multiplied by it and every density divided by it, so
// that the column density of every line, and with it every optical depth and
// every distribution of scatterings, is the physical one, while the whole
// medium (an atmosphere included) fits inside the sphere of constant::rEarth
// on which the ensemble injects particles. Lengths and times of such a model
// are the physical ones times `scale`; directions, energies and speeds are
// unchanged. With scale = 1 the model is the physical medium.
//
// Units: lengths and times in 1/GeV, mass densities in GeV^4, cross
// sections in 1/GeV^2 (natural units of Const.hpp); radii given to the
// add* functions are physical, and the density polynomials are in g/cm^3
// at x = (physical radius) / constant::rEarth.
#ifndef VELUNITH_SHELLEARTH_HPP
#define VELUNITH_SHELLEARTH_HPP

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base.hpp"
#include "Const.hpp"
#include "CrossSectionTable.hpp"
#include "PREMEarth.hpp"
#include "detail/cross_section_path.hpp"

namespace velunith {
namespace detail {

// The layered Earth's tables (PREMEarth's radii, polynomials and
// compositions), read where they are defined.
template <typename Vector3, typename Value>
struct LayeredEarthTables : PREMEarth<Vector3, Value> {
  using Base = PREMEarth<Vector3, Value>;
  using Base::a;
  using Base::b;
  using Base::c;
  using Base::d;
  using Base::elements_core;
  using Base::elements_core_fraction;
  using Base::elements_mantle;
  using Base::elements_mantle_fraction;
  using Base::PREM_Radii;
};

}  // namespace detail

template <typename Vector3, typename Value>
class ShellEarth : public Earth<Vector3, Value> {
 public:
  // Distance beyond the exit point at which a leaving particle is put
  // (1/GeV).
  Value rfinal;
  // When true, every propagate first recomputes the cross-section factors
  // for the particle's current kinetic energy (energy-dependent models off
  // the table path).
  bool cross_section_energy_dependent;

  // t_scale: the factor (0, 1] by which the model shrinks the physical
  // medium (see the file's comment); t_rfinal: distance beyond the exit
  // point at which a leaving particle is put (1/GeV, model units);
  // t_energy_dependent as the member. Throws std::invalid_argument for a
  // scale outside (0, 1].
  ShellEarth(Value t_scale = 1, Value t_rfinal = unit::m, bool t_energy_dependent = false)
      : rfinal(t_rfinal),
        cross_section_energy_dependent(t_energy_dependent),
        scale_(t_scale),
        radius_(t_scale * constant::rEarth) {
    if (!(t_scale > 0 && t_scale <= 1))
      throw std::invalid_argument("ShellEarth: the scale must lie in (0, 1]");
  }
  ~ShellEarth() override {}

  // Adds a composition: nuclei and their mass fractions (each >= 0, summing
  // to 1 within 1e-6; used as given). Returns its index for addShell.
  // Throws std::invalid_argument for lists of different or zero length,
  // fractions outside that rule or nuclei of mass <= 0.
  std::size_t addComposition(const std::vector<Target>& nuclei,
                             const std::vector<Value>& fractions) {
    Value sum = 0;
    for (const Value f : fractions) sum += f;
    if (!(std::abs(sum - 1) <= 1e-6))
      throw std::invalid_argument("ShellEarth::addComposition: mass fractions must add up to 1");
    return pushComposition(nuclei, fractions);
  }

  // The shells of the layered Earth (PREMEarth's radii, density polynomials
  // and core / mantle compositions, the fractions as tabulated there) from
  // the outer radius of the shells so far (0 for none) up to the physical
  // radius `top` (1/GeV), cut at both ends: a medium with other shells in
  // between is the layered Earth wherever these calls put it. The core's and
  // the mantle's compositions are added at the first call (indices
  // layeredCoreComposition / layeredMantleComposition). Throws
  // std::invalid_argument unless top lies above the shells so far and at
  // most at rEarth.
  void addLayeredEarth(Value top) {
    const Value from = shells_.empty() ? Value(0) : shells_.back().physical_outer;
    if (!(top > from && top <= constant::rEarth))
      throw std::invalid_argument(
          "ShellEarth::addLayeredEarth: top must lie above the shells so far and at most at "
          "rEarth");
    const detail::LayeredEarthTables<Vector3, Value> t;
    if (!has_layered_) {
      layered_core_ = pushComposition(
          t.elements_core,
          std::vector<Value>(t.elements_core_fraction.begin(), t.elements_core_fraction.end()));
      layered_mantle_ = pushComposition(
          t.elements_mantle,
          std::vector<Value>(t.elements_mantle_fraction.begin(), t.elements_mantle_fraction.end()));
      has_layered_ = true;
    }
    for (std::size_t i = 0; i < t.PREM_Radii.size(); ++i) {
      if (t.PREM_Radii[i] <= from) continue;
      const Value R = std::min(t.PREM_Radii[i], top);
      addShell(R, t.a[i], t.b[i], t.c[i], t.d[i], i <= 1 ? layered_core_ : layered_mantle_);
      if (R == top) break;
    }
  }
  // Indices of the layered Earth's compositions (after addLayeredEarth;
  // compositionCount() before it).
  std::size_t layeredCoreComposition() const { return layered_core_; }
  std::size_t layeredMantleComposition() const { return layered_mantle_; }

  // Composition k: number of nuclei, nucleus i, its mass fraction. Throw
  // std::out_of_range for indices out of range.
  std::size_t compositionSize(std::size_t k) const { return compositions_.at(k).nuclei.size(); }
  Target compositionNucleus(std::size_t k, std::size_t i) const {
    return compositions_.at(k).nuclei.at(i);
  }
  Value compositionFraction(std::size_t k, std::size_t i) const {
    return compositions_.at(k).fractions.at(i);
  }

 private:
  std::size_t pushComposition(const std::vector<Target>& nuclei,
                              const std::vector<Value>& fractions) {
    if (nuclei.empty() || nuclei.size() != fractions.size())
      throw std::invalid_argument(
          "ShellEarth::addComposition: expected as many mass fractions as nuclei (at least one)");
    for (std::size_t i = 0; i < nuclei.size(); ++i) {
      if (!(fractions[i] >= 0) || !std::isfinite(fractions[i]))
        throw std::invalid_argument(
            "ShellEarth::addComposition: fractions must be finite and >= 0");
      if (!(nuclei[i].m > 0))
        throw std::invalid_argument("ShellEarth::addComposition: nuclear masses must be > 0");
    }
    Composition c;
    c.nuclei = nuclei;
    c.fractions = fractions;
    c.probability.assign(nuclei.size(), 0);
    for (const Target& t : nuclei) checkTarget(t);
    compositions_.push_back(c);
    for (const Target& t : nuclei) addTarget(t);
    path_.off();  // a table of the old compositions no longer fits
    table_g_.assign(compositions_.size(), 0);
    return compositions_.size() - 1;
  }

 public:
  // Adds the next shell outward: from the previous shell's outer radius (0
  // for the first) to outer_radius (1/GeV), density a + b x + c x^2 + d x^3
  // g/cm^3 at x = r / rEarth (r and outer_radius physical), of composition
  // `composition`. Throws
  // std::invalid_argument for a radius not above the previous one (or not
  // finite), an unknown composition, non-finite coefficients or a density
  // that is negative somewhere on the shell.
  void addShell(Value outer_radius, Value a, Value b, Value c, Value d, std::size_t composition) {
    const Value inner = shells_.empty() ? Value(0) : shells_.back().outer;
    const Value physical_outer = outer_radius;
    outer_radius = outer_radius * scale_;
    if (!(outer_radius > inner) || !std::isfinite(outer_radius))
      throw std::invalid_argument(
          "ShellEarth::addShell: the outer radius must be finite and above the previous shell's");
    if (composition >= compositions_.size())
      throw std::invalid_argument("ShellEarth::addShell: unknown composition");
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || !std::isfinite(d))
      throw std::invalid_argument("ShellEarth::addShell: density coefficients must be finite");
    Shell s;
    s.inner = inner;
    s.outer = outer_radius;
    s.physical_outer = physical_outer;
    s.a = a;
    s.b = b;
    s.c = c;
    s.d = d;
    s.composition = composition;
    const Value lo = inner / radius_, hi = outer_radius / radius_;
    if (!(minimumOn(s, lo, hi) >= 0))
      throw std::invalid_argument("ShellEarth::addShell: the density is negative on the shell");
    s.rho_max = maximumOn(s, lo, hi);
    shells_.push_back(s);
  }

  // Number of shells; outer radius of the outermost (1/GeV, model units, 0
  // without shells); the scale.
  std::size_t shellCount() const { return shells_.size(); }
  Value outerRadius() const { return shells_.empty() ? Value(0) : shells_.back().outer; }
  Value getScale() const { return scale_; }
  std::size_t compositionCount() const { return compositions_.size(); }

  // Shell k: its outer radius (1/GeV, model units), its composition index
  // and its density's polynomial coefficient j = 0..3 (g/cm^3 of the
  // physical medium, in x = r / (scale rEarth) with r in model units).
  // Throw std::out_of_range for k >= shellCount() or j > 3.
  Value shellOuterRadius(std::size_t k) const { return shells_.at(k).outer; }
  std::size_t shellComposition(std::size_t k) const { return shells_.at(k).composition; }
  Value shellCoefficient(std::size_t k, std::size_t j) const {
    const Shell& s = shells_.at(k);
    const Value c[4] = {s.a, s.b, s.c, s.d};
    if (j > 3) throw std::out_of_range("ShellEarth::shellCoefficient: j must be 0 to 3");
    return c[j];
  }

  // Index of the shell holding radius r (1/GeV, model units): the number of outer radii
  // strictly below r, so a radius on a boundary belongs to the inner shell;
  // shellCount() outside. Throws nothing.
  std::size_t shellIndex(Value r) const {
    std::size_t k = 0;
    while (k < shells_.size() && shells_[k].outer < r) ++k;
    return k;
  }

  // Mass density at radius r (1/GeV), in GeV^4, both in model units (the
  // physical density divided by the scale); 0 outside. Throws nothing.
  Value massDensity(Value r) const {
    const std::size_t k = shellIndex(r);
    if (k >= shells_.size()) return 0;
    return density(shells_[k], r / radius_) * toNatural();
  }

  // Column density (GeV^3, mass per area; the physical one whatever the
  // scale) of the straight segment of length L (1/GeV) from `position`
  // along the unit vector `dir` (model units), by Gauss-Legendre
  // quadrature of 8 points on each piece between shell boundaries (exact for
  // the cubic polynomials in r on lines through the centre, and to about
  // 1e-12 relative otherwise). Throws nothing.
  Value columnDensity(const Vector3& position, const Vector3& dir, Value L) const {
    std::vector<Value> cuts{0, L};
    const Value b = position.dot(dir);
    const Value rr2 = position.dot(position);
    for (const Shell& s : shells_) {
      const Value disc = b * b - rr2 + s.outer * s.outer;
      if (disc <= 0) continue;
      for (const Value l : {-b - std::sqrt(disc), -b + std::sqrt(disc)})
        if (l > 0 && l < L) cuts.push_back(l);
    }
    std::sort(cuts.begin(), cuts.end());
    static const Value x[4] = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267,
                               0.9602898564975363};
    static const Value w[4] = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745,
                               0.1012285362903763};
    Value sum = 0;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      const Value mid = (cuts[i] + cuts[i + 1]) / 2, half = (cuts[i + 1] - cuts[i]) / 2;
      for (int j = 0; j < 4; ++j)
        for (const Value sign : {-1.0, 1.0})
          sum += w[j] * half *
                 massDensity(vec_norm(Vector3(position + (mid + sign * half * x[j]) * dir)));
    }
    return sum;
  }

  // The cross-section factors of every composition (sum over its nuclei of
  // fraction * sigma / m, GeV^-3) and the nuclei's shares of them for the
  // particle's current state. Exceptions of p.totalCrossSection pass
  // through, leaving the factors partly rewritten.
  void setFactors(const Particle<Vector3, Value>& p) {
    for (Composition& c : compositions_) {
      c.g = 0;
      for (std::size_t i = 0; i < c.nuclei.size(); ++i) {
        c.probability[i] = p.totalCrossSection(c.nuclei[i]) * (c.fractions[i] / c.nuclei[i].m);
        c.g += c.probability[i];
      }
      for (Value& q : c.probability) q = c.g > 0 ? q / c.g : Value(0);
    }
  }

  // Stores the cross-section factors of the particle: calls setFactors(p).
  void setCache(const Particle<Vector3, Value>& p) override { setFactors(p); }

  // The table path, as PREMEarth's: p an SIHelmDM builds (or keeps, if
  // builtFor(p)) a CrossSectionTable with one region per composition; p an
  // SIDM calls setFactors(p) once. Every later flight and choice of nucleus
  // must be for a particle with p's mass and sigma0. Throws
  // std::invalid_argument for another particle model or a model without
  // compositions, and what CrossSectionTable::build or setFactors throws.
  void useCrossSectionTable(const Particle<Vector3, Value>& p) {
    if (compositions_.empty())
      throw std::invalid_argument("ShellEarth: add the compositions before useCrossSectionTable");
    if (Path::constantModel(p)) {
      setFactors(p);
      path_.useConstant(p);
      return;
    }
    path_.useTableFor(p, crossSectionRegions(), kWho);
  }
  bool usesCrossSectionTable() const { return path_.on(); }
  void dropCrossSectionTable() { path_.off(); }

#ifndef SWIG
  // One region per composition, each nucleus weighted by mass fraction /
  // mass (1/GeV), in the order of addComposition.
  std::vector<CrossSectionRegion<Value>> crossSectionRegions() const {
    std::vector<CrossSectionRegion<Value>> regions(compositions_.size());
    for (std::size_t k = 0; k < compositions_.size(); ++k) {
      regions[k].targets = compositions_[k].nuclei;
      for (std::size_t i = 0; i < compositions_[k].nuclei.size(); ++i)
        regions[k].weights.push_back(compositions_[k].fractions[i] / compositions_[k].nuclei[i].m);
    }
    return regions;
  }
#endif  // SWIG

  // Every distinct nucleus of the compositions (by name), in order of first
  // appearance: the list the particle's per-nucleus tables are built for.
  const std::vector<Target>& getTargets() override { return this->targets; }

  // One free flight by delta tracking (see the file's comment): two draws
  // per tentative collision. Changes only r, er, t and in_earth (and the
  // factors of setFactors with energy-dependent cross-sections). Throws
  // std::runtime_error for a model without shells or a velocity that is zero
  // or not finite (particle unchanged), and what the preparation of the
  // factors throws (as PREMEarth's).
  void propagate(Particle<Vector3, Value>& p, RandomNumber<Value>& rn) override {
    if (shells_.empty()) throw std::runtime_error("ShellEarth: no shells");
    renewFactors(p);
    const Value v = vec_norm(p.v);
    if (!(v > 0) || !std::isfinite(v))
      throw std::runtime_error("ShellEarth: the particle velocity is zero or not finite");
    const Vector3 dir = p.v / v;
    const std::size_t n = shells_.size();
    const Value R_top = shells_.back().outer;

    const Value r0 = vec_norm(p.r);
    if (r0 > R_top) return leave(p, v);
    // Shell of the start; on a boundary the one the flight enters.
    std::size_t layer = shellIndex(r0);
    const Value c0 = p.r.dot(dir);
    if (r0 == shells_[layer].outer && c0 >= 0) {
      if (layer + 1 == n) return leave(p, v);
      ++layer;
    }

    // Distance along the line from the start (1/GeV), the boundary just
    // crossed (-1: came in through the shell's inner sphere, +1: through its
    // outer sphere, 0: none), the optical depth still to spend.
    Value s = 0;
    int crossed = 0;
    Value tau = -std::log(1 - rn.uniform_xi());
    for (std::uint64_t step = 0;; ++step) {
      if (step > kMaxSteps) throw std::runtime_error("ShellEarth: flight did not end");
      const Shell& sh = shells_[layer];
      const Value mu_max = sh.rho_max * factor(sh.composition) * toNatural();
      // Distance to the end of the line's segment in this shell and the
      // shell it enters there (n: outside).
      const Vector3 r = p.r + s * dir;
      const Value rr2 = r.dot(r);
      const Value b = r.dot(dir);
      Value seg = -b + std::sqrt(std::max(Value(0), b * b - rr2 + sh.outer * sh.outer));
      std::size_t next = layer + 1;
      if (layer > 0 && crossed != -1 && b < 0) {
        const Value disc = b * b - rr2 + sh.inner * sh.inner;
        if (disc >= 0) {
          seg = -b - std::sqrt(disc);
          next = layer - 1;
        }
      }
      if (seg < 0) seg = 0;
      if (mu_max > 0 && tau < mu_max * seg) {
        // A tentative collision in this shell.
        s += tau / mu_max;
        const Vector3 rc = p.r + s * dir;
        const Value rcn = vec_norm(rc);
        const Value rho = density(sh, rcn / radius_);
        if (rn.uniform_xi() * sh.rho_max < rho) {
          p.r = rc;
          p.t = p.t + s / v;
          p.er = rcn > 0 ? Vector3(rc / rcn) : p.ep;
          return;
        }
        tau = -std::log(1 - rn.uniform_xi());
        crossed = 0;
        continue;
      }
      // Through the shell: spend its part of the optical depth.
      tau -= mu_max * seg;
      s += seg;
      if (next >= n) return leave(p, v);
      crossed = next > layer ? -1 : +1;
      layer = next;
    }
  }

  // Samples the nucleus of the next scattering from the composition of the
  // shell at the particle's position; draws exactly one random number.
  // Throws std::runtime_error "no target" outside the shells or when the
  // shares stay at or below the draw (e.g. before any setFactors); on the
  // table path an energy outside the table throws std::runtime_error.
  Target sampleTarget(const Particle<Vector3, Value>& p, RandomNumber<Value>& rn) const override {
    const std::size_t layer = shellIndex(vec_norm(p.r));
    const Value xi = rn.uniform_xi();
    if (layer >= shells_.size()) throw std::runtime_error("no target");
    const std::size_t k = shells_[layer].composition;
    const Composition& c = compositions_[k];
    if (path_.table()) {
      const std::size_t i = path_.table()->choose(path_.locate(p.T), k, xi);
      if (i < c.nuclei.size()) return c.nuclei[i];
      throw std::runtime_error("no target");
    }
    Value sum = 0;
    for (std::size_t i = 0; i < c.nuclei.size(); ++i) {
      sum += c.probability[i];
      if (sum > xi) return c.nuclei[i];
    }
    throw std::runtime_error("no target");
  }

 private:
#ifndef SWIG
  using Path = detail::CrossSectionPath<Vector3, Value>;
  static constexpr const char* kWho = "ShellEarth";
  static constexpr std::uint64_t kMaxSteps = 100000000;

  struct Shell {
    Value inner, outer;    // 1/GeV, model units
    Value physical_outer;  // 1/GeV, as given
    Value a, b, c, d;      // g/cm^3
    Value rho_max;         // g/cm^3, the polynomial's largest value on the shell
    std::size_t composition;
  };
  struct Composition {
    std::vector<Target> nuclei;
    std::vector<Value> fractions;
    std::vector<Value> probability;  // shares of g, set by setFactors
    Value g = 0;                     // GeV^-3
  };

  // g/cm^3 of the polynomials to GeV^4 of the model (divided by the scale).
  Value toNatural() const { return unit::gram / (unit::cm * unit::cm * unit::cm) / scale_; }
  static Value density(const Shell& s, Value x) {
    return s.a + s.b * x + s.c * (x * x) + s.d * (x * x * x);
  }

  // Extremes of the polynomial on [lo, hi] from the end points and the
  // stationary points inside; the maximum raised by a relative 1e-12 so
  // that rounding never lets the density exceed it.
  static std::vector<Value> candidates(const Shell& s, Value lo, Value hi) {
    std::vector<Value> xs{lo, hi};
    const Value A = 3 * s.d, B = 2 * s.c, C = s.b;  // P'(x) = A x^2 + B x + C
    if (A != 0) {
      const Value disc = B * B - 4 * A * C;
      if (disc >= 0) {
        xs.push_back((-B + std::sqrt(disc)) / (2 * A));
        xs.push_back((-B - std::sqrt(disc)) / (2 * A));
      }
    } else if (B != 0) {
      xs.push_back(-C / B);
    }
    std::vector<Value> out;
    for (const Value x : xs)
      if (x >= lo && x <= hi) out.push_back(density(s, x));
    return out;
  }
  static Value maximumOn(const Shell& s, Value lo, Value hi) {
    const std::vector<Value> v = candidates(s, lo, hi);
    const Value m = *std::max_element(v.begin(), v.end());
    return m > 0 ? m * (1 + 1e-12) : Value(0);
  }
  static Value minimumOn(const Shell& s, Value lo, Value hi) {
    const std::vector<Value> v = candidates(s, lo, hi);
    return *std::min_element(v.begin(), v.end());
  }

  // Throws std::invalid_argument when a nucleus of t's name but other Z, A
  // or mass is known (the particle models key their tables by name).
  void checkTarget(const Target& t) const {
    for (const Target& u : this->targets)
      if (u.name == t.name && (u.Z != t.Z || u.A != t.A || u.m != t.m))
        throw std::invalid_argument("ShellEarth::addComposition: two nuclei named " + t.name +
                                    " differ");
  }
  void addTarget(const Target& t) {
    for (const Target& u : this->targets)
      if (u.name == t.name) return;
    this->targets.push_back(t);
  }

  // Cross-section factor of composition k (GeV^-3) for the current flight.
  Value factor(std::size_t k) const { return path_.table() ? table_g_[k] : compositions_[k].g; }

  // Before a flight: the table's checks on the table path, setFactors with
  // energy-dependent cross-sections off it.
  void renewFactors(const Particle<Vector3, Value>& p) {
    if (path_.on()) {
      path_.check(p, kWho);
      if (path_.table()) {
        const auto pt = path_.locate(p.T);  // throws for an energy outside the table
        for (std::size_t k = 0; k < table_g_.size(); ++k) table_g_[k] = path_.table()->g(pt, k);
      }
    } else if (cross_section_energy_dependent) {
      setFactors(p);
    }
  }

  void leave(Particle<Vector3, Value>& p, Value v) const {
    p.in_earth = false;
    const Value R = shells_.back().outer;
    const Value rnorm = vec_norm(p.r);
    Value freep;
    if (rnorm == 0) {
      freep = rfinal + R;
    } else {
      const Value costheta = -(p.r.dot(p.ep)) / rnorm;
      freep = rnorm * costheta + rfinal +
              std::sqrt(std::max(Value(0), (costheta * costheta - 1) * (rnorm * rnorm) + R * R));
    }
    p.r = p.r + freep * p.ep;
    p.t = p.t + freep / v;
    p.er = p.r / vec_norm(p.r);
  }

  Value scale_;
  Value radius_;  // scale * rEarth: the model radius at which x = 1 (1/GeV)
  std::vector<Shell> shells_;
  std::vector<Composition> compositions_;
  std::vector<Value> table_g_;  // GeV^-3, the table's factors for the current flight
  Path path_;
  bool has_layered_ = false;
  std::size_t layered_core_ = 0, layered_mantle_ = 0;
#endif  // SWIG
};

}  // namespace velunith

#endif  // VELUNITH_SHELLEARTH_HPP
