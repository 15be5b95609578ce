// The layered Earth: ten concentric shells of the Preliminary Reference Earth
// Model (Dziewonski & Anderson 1981), with a cubic density polynomial in each
// shell, an iron-nickel core composition in the two inner shells and a
// silicate mantle composition in the eight outer ones, and the free flight of
// a particle through them.
//
// Units: lengths in 1/GeV, times in 1/GeV, mass densities in GeV^4, cross
// sections in 1/GeV^2 (natural units of Const.hpp). The density polynomials
// are tabulated in g/cm^3 and converted on evaluation.
//
// The members carry plain comments on purpose: the Python methods of this
// class have no docstrings.
#ifndef VELUNITH_PREMEARTH_HPP
#define VELUNITH_PREMEARTH_HPP

#include <array>
#include <cmath>
#include <cstddef>
#include <ios>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base.hpp"
#include "Const.hpp"
#include "CrossSectionTable.hpp"
#include "detail/cross_section_path.hpp"

namespace velunith {

template <typename Vector3, typename Value>
class PREMEarth : public Earth<Vector3, Value> {
  // Read access to the private path integrals and root finders for the unit
  // tests; not defined by the library.
  template <typename V, typename W>
  friend struct PREMEarthInternals;

 protected:
  // The model's tables, shared with models that sample the same medium in
  // another way (PREMEarthDelta).

  // Radius that scales r in the density polynomials (x = r / radius) and
  // bounds the exit chord (1/GeV).
  Value radius;
  // Outer radius of each layer 0..9, ascending (1/GeV).
  const std::array<Value, 10> PREM_Radii{
      {1221.5 * unit::km, 3480 * unit::km, 5701 * unit::km, 5771 * unit::km, 5971 * unit::km,
       6151 * unit::km, 6346.6 * unit::km, 6356 * unit::km, 6368 * unit::km, 6371 * unit::km}};
  // Density polynomial a + b x + c x^2 + d x^3 of layers 0..10 (g/cm^3);
  // layer 10 is the space outside the Earth.
  const std::array<Value, 11> a{
      {13.0885, 12.5815, 7.9565, 5.3197, 11.2494, 7.1089, 2.691, 2.9, 2.6, 2.6, 0}};
  const std::array<Value, 11> b{
      {0, -1.2638, -6.4761, -1.4836, -8.0298, -3.8045, 0.6924, 0, 0, 0, 0}};
  const std::array<Value, 11> c{{-8.8381, -3.6426, 5.5283, 0, 0, 0, 0, 0, 0, 0, 0}};
  const std::array<Value, 11> d{{0, -5.5281, -3.0807, 0, 0, 0, 0, 0, 0, 0, 0}};
  // Nuclei of the core (layers 0 and 1); masses A * mu in GeV, hydrogen mp.
  const std::vector<Target> elements_core{
      Target("Fe", 26, 56, 56 * constant::mu), Target("Si", 14, 28, 28 * constant::mu),
      Target("Ni", 28, 58, 58 * constant::mu), Target("S", 16, 32, 32 * constant::mu),
      Target("Cr", 24, 52, 52 * constant::mu), Target("Mn", 25, 55, 55 * constant::mu),
      Target("P", 15, 31, 31 * constant::mu),  Target("C", 6, 12, 12 * constant::mu),
      Target("H", 1, 1, constant::mp)};
  // Mass fractions of the core nuclei, as tabulated (they sum to 1.0026).
  static constexpr std::array<Value, 9> elements_core_fraction{
      {0.855, 0.06, 0.052, 0.019, 0.009, 0.003, 0.002, 0.002, 0.0006}};
  // Nuclei of the mantle and crust (layers 2..9).
  const std::vector<Target> elements_mantle{
      Target("O", 8, 16, 16 * constant::mu),   Target("Mg", 12, 24, 24 * constant::mu),
      Target("Si", 14, 28, 28 * constant::mu), Target("Fe", 26, 56, 56 * constant::mu),
      Target("Ca", 20, 40, 40 * constant::mu), Target("Al", 13, 27, 27 * constant::mu),
      Target("Na", 11, 23, 23 * constant::mu), Target("Cr", 24, 52, 52 * constant::mu),
      Target("Ni", 28, 58, 58 * constant::mu), Target("Mn", 25, 55, 55 * constant::mu),
      Target("S", 16, 32, 32 * constant::mu),  Target("C", 6, 12, 12 * constant::mu),
      Target("H", 1, 1, constant::mp),         Target("P", 15, 31, 31 * constant::mu)};
  // Mass fractions of the mantle nuclei, as tabulated (they sum to 0.99829).
  static constexpr std::array<Value, 14> elements_mantle_fraction{
      {0.44, 0.228, 0.21, 0.0626, 0.0253, 0.0235, 0.0027, 0.0026, 0.002, 0.001, 0.0003, 0.0001,
       0.0001, 0.00009}};
  // Share of each nucleus in the inverse mean free path of its region, set
  // by setPREM; zero before it, so that sampleTarget reports "no target".
  std::array<Value, 9> scatter_probability_core{};
  std::array<Value, 14> scatter_probability_mantle{};
  // Sum over the core [0] and mantle [1] nuclei of fraction * sigma / m
  // (GeV^-3), set by setPREM; mass density times this is the inverse mean
  // free path (GeV).
  std::array<Value, 2> g_PREM{{0, 0}};

 public:
  // Distance beyond the exit point at which a leaving particle is put
  // (1/GeV).
  Value rfinal;
  // When true, every propagate first calls setPREM for the particle's
  // current kinetic energy (for energy-dependent cross sections).
  bool cross_section_energy_dependent;

  // t_radius: radius scaling the density polynomials (1/GeV); t_rfinal:
  // distance beyond the exit point at which a leaving particle is put
  // (1/GeV); t_energy_dependent: recompute the cross-section factors before
  // every flight. Throws std::invalid_argument unless t_radius and t_rfinal
  // are finite and > 0.
  PREMEarth(Value t_radius = constant::rEarth, Value t_rfinal = unit::m,
            bool t_energy_dependent = false)
      : radius(t_radius), rfinal(t_rfinal), cross_section_energy_dependent(t_energy_dependent) {
    if (!(std::isfinite(t_radius) && t_radius > 0))
      throw std::invalid_argument("PREMEarth: radius must be finite and > 0");
    if (!(std::isfinite(t_rfinal) && t_rfinal > 0))
      throw std::invalid_argument("PREMEarth: rfinal must be finite and > 0");
    this->targets = elements_mantle;
  }
  ~PREMEarth() override {}

  // The radius that scales the density polynomials (1/GeV).
  Value getRadius() const { return radius; }
  // Outer radius of each layer 0..9, ascending (1/GeV). Throws nothing.
  const std::array<Value, 10>& layerRadii() const { return PREM_Radii; }
  // Mass density (GeV^4) of layer i's polynomial at radius r (1/GeV), also
  // outside the layer. Throws nothing; i must be at most 10.
  Value layerDensity(std::size_t i, Value r) const {
    return densityPolynomial(i, r / radius) * unit::gram * inv_cm3();
  }

  // Layer index 0..10 of radius r (1/GeV): the number of layer radii strictly
  // below r. A radius on a boundary belongs to the inner layer; 10 is outside
  // the Earth. Throws nothing.
  int PREMLayer(Value r) const {
    int layer = 0;
    for (const Value R : PREM_Radii)
      if (R < r) ++layer;
    return layer;
  }

  // Mass density at radius r (1/GeV), in GeV^4; 0 outside the Earth. Throws
  // nothing. (Not const, as in the Python interface.)
  Value PREM_Mass_Density(Value r) {
    const std::size_t i = static_cast<std::size_t>(PREMLayer(r));
    return densityPolynomial(i, r / radius) * unit::gram * inv_cm3();
  }

  // Fill the scattering probabilities of the core and mantle nuclei and the
  // factors g_PREM for the particle's current state (23 cross-section
  // evaluations). Exceptions of p.totalCrossSection pass through, leaving
  // the arrays partly rewritten.
  void setPREM(const Particle<Vector3, Value>& p) {
    fillRegion(p, elements_core, elements_core_fraction, scatter_probability_core, g_PREM[0]);
    fillRegion(p, elements_mantle, elements_mantle_fraction, scatter_probability_mantle, g_PREM[1]);
    accumulate(scatter_probability_core, cumulative_core_);
    accumulate(scatter_probability_mantle, cumulative_mantle_);
  }

  // Store the cross-section factors of the particle: calls setPREM(p).
  void setCache(const Particle<Vector3, Value>& p) override { setPREM(p); }

  // The table path: the path the ensemble and the campaigns use, selected
  // only by these calls (off by default, so the single-particle drivers keep
  // the path set by cross_section_energy_dependent).
  //
  // useCrossSectionTable(p) prepares the model for the particle model p and
  // selects the path; every later flight and choice of nucleus must be for a
  // particle with p's mass and sigma0:
  //  - p an SIHelmDM: builds a CrossSectionTable of the core and the mantle
  //    for p (about 1e5 cross-section evaluations, tens of ms) that copies
  //    of this model share read-only; if the model already holds a table
  //    that is builtFor(p), it is kept (a comparison of the knots of p's
  //    tables, some microseconds). Each flight then takes the two regions'
  //    factors g_PREM from the table at the particle's kinetic energy
  //    (relative error below 1e-6 of setPREM's) and finds the scattering
  //    point by Newton's method, as with energy-independent cross-sections;
  //    each choice of nucleus uses the table's cumulative probabilities at
  //    that energy (scatter_probability_* are not updated).
  //  - p an SIDM (energy-independent): calls setPREM(p) once, and flights
  //    and choices are those of cross_section_energy_dependent = false after
  //    setCache(p), bit for bit.
  // cross_section_energy_dependent is not read while the path is selected.
  // Throws std::invalid_argument for another particle model, and what
  // CrossSectionTable::build or setPREM throws (the path is then unchanged).
  void useCrossSectionTable(const Particle<Vector3, Value>& p) {
    if (Path::constantModel(p)) {
      setPREM(p);
      path_.useConstant(p);
      return;
    }
    path_.useTableFor(p, crossSectionRegions(), kWho);
  }

  // Whether the table path is selected.
  bool usesCrossSectionTable() const { return path_.on(); }
  // Back to the default path (releases this model's share of the table).
  void dropCrossSectionTable() { path_.off(); }

#ifndef SWIG
  // Selects the table path with a table built for this composition (for
  // example crossSectionTable() of another PREMEarth): no rebuild. Throws
  // std::invalid_argument for an empty table or one of another composition.
  void useCrossSectionTable(std::shared_ptr<const CrossSectionTable<Value>> table) {
    path_.useTable(std::move(table), crossSectionRegions(), kWho);
  }

  // The shared table of the table path (empty without one).
  std::shared_ptr<const CrossSectionTable<Value>> crossSectionTable() const {
    return path_.table();
  }
  // The two regions of the medium as the table sees them: the core (layers
  // 0, 1) and the mantle (2..9), each nucleus weighted by mass fraction /
  // mass (1/GeV), in the order of setPREM.
  std::vector<CrossSectionRegion<Value>> crossSectionRegions() const {
    std::vector<CrossSectionRegion<Value>> regions(2);
    regions[0].targets = elements_core;
    regions[1].targets = elements_mantle;
    for (std::size_t i = 0; i < elements_core.size(); ++i)
      regions[0].weights.push_back(elements_core_fraction[i] / elements_core[i].m);
    for (std::size_t i = 0; i < elements_mantle.size(); ++i)
      regions[1].weights.push_back(elements_mantle_fraction[i] / elements_mantle[i].m);
    return regions;
  }
#endif  // SWIG

  // The 14 mantle nuclei (or whatever list was assigned to targets).
  const std::vector<Target>& getTargets() override { return this->targets; }

  // One free flight through the shells: draws one random number for the
  // optical depth tau, follows the straight line from boundary to boundary
  // and stops where the accumulated optical depth reaches tau, or carries
  // the particle rfinal beyond the point where its line leaves the sphere
  // of `radius` (then in_earth = false). Changes only r, er, t and in_earth.
  // Throws std::runtime_error "Root must be bracketed for bisection." when
  // the root of a leg cannot be bracketed (tau = 0, or degenerate input such
  // as a zero velocity); the particle is then unchanged. On the table path
  // (useCrossSectionTable) it first throws, before the draw and with the
  // particle unchanged, std::invalid_argument for a particle of another
  // mass or sigma0 than the table's and std::runtime_error for a kinetic
  // energy outside the table.
  void propagate(Particle<Vector3, Value>& p, RandomNumber<Value>& rn) override {
    renewFactors(p);
    const Value v = vec_norm(p.v);
    const Value xi = 1 - rn.uniform_xi();  // in (0, 1]
    const Value logxi = std::log(xi);
    const Value tau = -logxi;
    // Flight time of the 10 cm overshoot past each boundary (1/GeV).
    const Value overshoot = 10 * unit::cm / v;

    Vector3 r = p.r;
    Value rleg = vec_norm(r);
    Value t_tot = 0;
    Value Lambda = 0;
    if (rleg <= PREM_Radii[9]) {
      for (;;) {
        // Start of the leg, shared by the exit time, the leg's optical depth
        // and the root finders.
        const Value rv = r.dot(p.v);
        const int layer = PREMLayer(rleg);
        const Value t = tExit(rleg, v, rv, layer, overshoot);
        const Value L = v * t;
        const PathStart s = pathStart(rleg, rv, v, layer);
        const Value Lambda_l = exponent(s, L);
        const Value LambdaNew = Lambda + Lambda_l;
        if (LambdaNew < tau) {
          // The particle crosses the whole leg.
          Lambda = LambdaNew;
          t_tot = t_tot + t;
          r = r + t * p.v;
          rleg = vec_norm(r);
          if (rleg > PREM_Radii[9]) break;
          continue;
        }
        // The scattering point lies in this leg.
        Value l;
        if (cross_section_energy_dependent && !path_.on()) {
          l = bisection(s, logxi, Lambda, L);
        } else {
          const Value NewtonStart = (tau - Lambda) / Lambda_l * L;
          l = NewtonMethod(s, logxi, Lambda, NewtonStart, L);
        }
        t_tot = t_tot + l / v;
        r = r + (l / v) * p.v;
        const Value rend = vec_norm(r);
        if (rend > constant::rEarth) break;  // root in the overshoot
        p.r = r;
        p.t = p.t + t_tot;
        p.er = r / rend;
        if (!(rend > 0)) p.er = p.ep;  // at the centre: any unit vector
        return;
      }
    }
    leave(p, v);
  }

  // Sample the nucleus of the next scattering from the composition of the
  // region (core for layers 0 and 1, mantle for 2..9) at the particle's
  // position; draws exactly one random number. Throws std::runtime_error
  // "no target" outside the Earth or when the cumulative probabilities stay
  // at or below the draw (e.g. before any setPREM). On the table path with a
  // table the probabilities are the table's at the particle's kinetic
  // energy, and an energy outside the table throws std::runtime_error (after
  // the draw).
  Target sampleTarget(const Particle<Vector3, Value>& p, RandomNumber<Value>& rn) const override {
    return chooseTarget(p, rn);
  }

#ifndef SWIG
  // sampleTarget without the copy of the nucleus: the same draw, choice and
  // errors, the nucleus returned as the entry of the model's own lists
  // (valid while the model lives). The engine's scatterings use it.
  const Target& chooseTarget(const Particle<Vector3, Value>& p, RandomNumber<Value>& rn) const {
    const int layer = PREMLayer(vec_norm(p.r));
    const Value xi = rn.uniform_xi();
    if (path_.table()) {
      if (layer <= 9) {
        const std::size_t region = layer <= 1 ? 0 : 1;
        const std::vector<Target>& elements = region == 0 ? elements_core : elements_mantle;
        const std::size_t k = path_.table()->choose(path_.locate(p.T), region, xi);
        if (k < elements.size()) return elements[k];
      }
      throw std::runtime_error("no target");
    }
    // The first nucleus whose running sum of probabilities exceeds xi.
    if (layer >= 2 && layer <= 9) {
      for (std::size_t i = 0; i < cumulative_mantle_.size(); ++i)
        if (cumulative_mantle_[i] > xi) return elements_mantle[i];
    } else if (layer == 0 || layer == 1) {
      for (std::size_t i = 0; i < cumulative_core_.size(); ++i)
        if (cumulative_core_[i] > xi) return elements_core[i];
    }
    throw std::runtime_error("no target");
  }
#endif  // SWIG

 protected:
#ifndef SWIG
  // Before a flight: the factors g_PREM for the particle's kinetic energy,
  // from the table on the table path, by setPREM with
  // cross_section_energy_dependent, otherwise unchanged. Throws
  // std::invalid_argument on the table path for a particle of another mass
  // or sigma0, std::runtime_error for an energy outside the table, and what
  // setPREM throws; g_PREM is unchanged by a throw on the table path.
  void renewFactors(const Particle<Vector3, Value>& p) {
    if (path_.on()) {
      path_.check(p, kWho);
      if (path_.table()) {
        const auto pt = path_.locate(p.T);
        const CrossSectionTable<Value>& table = *path_.table();
        g_PREM[0] = table.g(pt, 0);
        g_PREM[1] = table.g(pt, 1);
      }
    } else if (cross_section_energy_dependent) {
      setPREM(p);
    }
  }
#endif  // SWIG

  // Density polynomial a + b x + c x^2 + d x^3 of layer i (g/cm^3) at
  // x = r / radius. Throws nothing; i must be at most 10.
  Value densityPolynomial(std::size_t i, Value x) const {
    return a[i] + b[i] * x + c[i] * (x * x) + d[i] * (x * x * x);
  }

  // The end of a flight that leaves the Earth: in_earth = false and the
  // particle put rfinal beyond the point where the straight line from its
  // position leaves the sphere of `radius`; v is its speed (c). Throws
  // nothing.
  void leave(Particle<Vector3, Value>& p, Value v) const {
    p.in_earth = false;
    const Value rnorm = vec_norm(p.r);
    Value freep;
    if (rnorm == 0) {
      freep = rfinal + radius;  // from the centre the chord is one radius
    } else {
      const Value costheta = -(p.er.dot(p.ep));
      freep = rnorm * costheta + rfinal +
              std::sqrt((costheta * costheta - 1) * (rnorm * rnorm) + radius * radius);
    }
    p.r = p.r + freep * p.ep;
    p.t = p.t + freep / v;
    p.er = p.r / vec_norm(p.r);
  }

 private:
#ifndef SWIG
  using Path = detail::CrossSectionPath<Vector3, Value>;
  static constexpr const char* kWho = "PREMEarth";
  Path path_;  // the table path; off by default
#endif         // SWIG
  // Running sums of scatter_probability_core and _mantle, set by setPREM
  // (zero before it): chooseTarget's cumulative distributions.
  std::array<Value, 9> cumulative_core_{};
  std::array<Value, 14> cumulative_mantle_{};

  // 1/cm^3 in natural units (GeV^3), 7.683505569453849e-42.
  static Value inv_cm3() { return 1 / (unit::cm * unit::cm * unit::cm); }

  // Largest number of Newton steps before the bisection takes over.
  static constexpr int kNewtonMaxIterations = 100;

  // Running sums of the probabilities prob, added in their order (the sums
  // a linear search over prob would form). Throws nothing.
  template <std::size_t N>
  static void accumulate(const std::array<Value, N>& prob, std::array<Value, N>& cumulative) {
    Value sum = 0;
    for (std::size_t i = 0; i < N; ++i) {
      sum += prob[i];
      cumulative[i] = sum;
    }
  }

  template <std::size_t N>
  static void fillRegion(const Particle<Vector3, Value>& p, const std::vector<Target>& elements,
                         const std::array<Value, N>& fraction, std::array<Value, N>& prob,
                         Value& g) {
    if (elements.size() != N) throw std::out_of_range("PREMEarth: composition table size mismatch");
    g = 0;
    for (std::size_t i = 0; i < N; ++i) {
      const Value w = fraction[i] / elements[i].m;
      prob[i] = p.totalCrossSection(elements[i]) * w;
      g += prob[i];
    }
    for (std::size_t i = 0; i < N; ++i) prob[i] /= g;
  }

  // Cross-section factor of a layer (GeV^-3): g_PREM[0] in the core,
  // g_PREM[1] in the mantle, 0 outside. Throws std::out_of_range for a layer
  // outside 0..10.
  Value g_Factor(int layer) const {
    if (layer < 0 || layer > 10) throw std::out_of_range("PREMEarth::g_Factor: layer out of range");
    if (layer <= 1) return g_PREM[0];
    if (layer == 10) return 0;
    return g_PREM[1];
  }

  // Start of a straight path: radius r0 (1/GeV), cosine of the angle between
  // the position and the direction of flight, and the layer whose polynomial
  // describes the path. From the centre every direction is radially outward
  // (cosine 1). On an inner boundary with the flight pointing outward or
  // tangentially the path runs in the outer shell, so that shell is used.
  // The remaining fields are the factors of the path integrals that do not
  // depend on the path length, each computed with the operations (and in the
  // order) in which the integrals use them, so that an evaluation from a
  // PathStart gives the same bits as one from the position.
  struct PathStart {
    Value r0;
    Value cosa;
    std::size_t layer;
    Value r02, r04;       // r0^2, r0^4 (1/GeV^2, 1/GeV^4)
    Value twor0;          // 2 r0
    Value r0ca;           // r0 cosa
    Value r02ca;          // r0^2 cosa
    Value wr02;           // (1 - cosa^2) r0^2
    Value den;            // (1 + cosa) r0
    Value c3r04ww;        // 3 r0^4 (1 - cosa^2)^2
    Value k5p;            // 5 + cosa^2
    Value k5m;            // 5 - 3 cosa^2
    Value r03ca;          // r0^3 cosa
    Value r04ca;          // r0^4 cosa
    Value c3r0ca;         // 3 r0 cosa
    Value aRR, bR, c, d;  // a R^2, b R, c, d of the layer (g/cm^3 scaled)
    Value g;              // cross-section factor of the layer (GeV^-3)
  };

  // PathStart from the radius r0 = |position| (1/GeV), rv = position . vel,
  // v = |vel| and the layer of r0.
  PathStart pathStart(Value r0, Value rv, Value v, int layer) const {
    PathStart s;
    s.r0 = r0;
    if (s.r0 == 0) {
      s.cosa = 1;
    } else {
      s.cosa = rv / s.r0 / v;
      if (s.cosa > 1) s.cosa = 1;
      if (s.cosa < -1) s.cosa = -1;
    }
    if (layer < 9 && s.r0 == PREM_Radii[static_cast<std::size_t>(layer)] && s.cosa >= 0) ++layer;
    s.layer = static_cast<std::size_t>(layer);

    const Value ca = s.cosa;
    const Value ca2 = ca * ca;
    const Value w = 1 - ca2;
    s.r02 = r0 * r0;
    const Value r03 = s.r02 * r0;
    s.r04 = s.r02 * s.r02;
    s.twor0 = 2 * r0;
    s.r0ca = r0 * ca;
    s.r02ca = s.r02 * ca;
    s.wr02 = w * s.r02;
    s.den = (1 + ca) * r0;
    s.c3r04ww = 3 * s.r04 * w * w;
    s.k5p = 5 + ca2;
    s.k5m = 5 - 3 * ca2;
    s.r03ca = r03 * ca;
    s.r04ca = s.r04 * ca;
    s.c3r0ca = 3 * r0 * ca;
    const Value R = radius;
    s.aRR = a[s.layer] * R * R;
    s.bR = b[s.layer] * R;
    s.c = c[s.layer];
    s.d = d[s.layer];
    s.g = g_Factor(static_cast<int>(s.layer));
    return s;
  }

  PathStart pathStart(const Vector3& position, const Vector3& vel) const {
    const Value r0 = vec_norm(position);
    return pathStart(r0, position.dot(vel), vec_norm(vel), PREMLayer(r0));
  }

  // Time (1/GeV) until the straight flight from `position` (1/GeV) at
  // velocity `vel` (units of c) leaves its current shell, plus the time for
  // 10 cm more; on the surface heading outward or tangentially, the time for
  // 1 km. A position on a boundary looks for the next boundary beyond it.
  // Throws std::runtime_error (after a diagnostic line on the standard error
  // stream) for a position outside the Earth.
  Value tExit(const Vector3& position, const Vector3& vel) const {
    const Value r = vec_norm(position);
    const Value v = vec_norm(vel);
    const Value rv = position.dot(vel);
    return tExit(r, v, rv, PREMLayer(r), 10 * unit::cm / v);
  }

  // tExit from r = |position|, v = |vel|, rv = position . vel, the layer of
  // r and the overshoot time 10 cm / v.
  Value tExit(Value r, Value v, Value rv, int layer, Value overshoot) const {
    if (r > PREM_Radii[9]) {
      const std::lock_guard<std::mutex> diagnostic_lock(diagnostic_mutex());
      std::cerr << "Error in tExit(): "
                << "Position argument lies outside the earth." << '\n';
      throw std::runtime_error("Position argument lies outside the earth.");
    }
    if (r == PREM_Radii[9] && rv / r / v >= 0) return unit::km / v;

    const Value v2 = v * v;
    const Value f = rv * rv - (r * v) * (r * v);
    if (r < PREM_Radii[0]) {
      const Value R_out = PREM_Radii[0];
      return (std::sqrt(f + (R_out * v) * (R_out * v)) - rv) / v2 + overshoot;
    }
    Value R_in, R_out;
    bool on_inner_boundary = false;  // on PREM_Radii[1..8]
    if (r == PREM_Radii[0]) {
      R_in = PREM_Radii[0];
      R_out = PREM_Radii[1];
    } else {
      const std::size_t k = static_cast<std::size_t>(layer);
      R_in = PREM_Radii.at(k - 1);
      R_out = PREM_Radii.at(k);
      if (r == R_out && layer < 9) {
        R_out = PREM_Radii.at(k + 1);
        on_inner_boundary = true;
      }
    }
    Value texit = (std::sqrt(f + (R_out * v) * (R_out * v)) - rv) / v2;
    const Value radic = f + (R_in * v) * (R_in * v);
    if (radic >= 0) {
      const Value t1 = (-rv - std::sqrt(radic)) / v2;
      const Value t2 = (std::sqrt(radic) - rv) / v2;
      if (t1 > 0 && t1 < texit) texit = t1;
      if (t2 > 0 && t2 < texit) texit = t2;
    }
    if (on_inner_boundary && rv < 0) {
      // Heading inward on a chord that may miss the inner sphere: it meets
      // the sphere it starts on again after this time.
      const Value t_back = -2 * rv / v2;
      if (t_back > 0 && t_back < texit) texit = t_back;
    }
    return texit + overshoot;
  }

  // Optical depth (dimensionless) of the straight path of length L (1/GeV)
  // from `position` in the direction of `vel`, with the density polynomial
  // and cross-section factor of the layer the path starts in (closed-form
  // integrals of r, r^2 and r^3 along the chord). Throws nothing.
  Value ProbabilityExponent(const Vector3& position, const Vector3& vel, Value L) const {
    return exponent(pathStart(position, vel), L);
  }

  // ProbabilityExponent of the path of length L (1/GeV) from the start s.
  Value exponent(const PathStart& s, Value L) const {
    const Value r0 = s.r0;
    const Value ca = s.cosa;
    const Value r02 = s.r02;
    const Value r04 = s.r04;
    const Value R = radius;
    const Value I2 = (L * L / 3 + L * r0 * ca + r02) * L;
    Value I1, I3;
    if (r0 == 0) {
      I1 = L * L / 2;
      I3 = (L * L) * (L * L) / 4;
    } else if (std::abs(ca + 1) <= 1e-14) {
      // Straight toward the centre: r(l) = |r0 - l|.
      if (L <= r0) {
        const Value q = r0 - L;
        I1 = L * (2 * r0 - L) / 2;
        I3 = (r04 - (q * q) * (q * q)) / 4;
      } else {
        const Value q = L - r0;
        I1 = (r02 + q * q) / 2;
        I3 = (r04 + (q * q) * (q * q)) / 4;
      }
    } else {
      const Value gL = std::sqrt(r02 + s.twor0 * L * ca + L * L);
      const Value lnM = std::log((L + gL + s.r0ca) / s.den);
      I1 = ((s.r0ca + L) * gL - s.r02ca + s.wr02 * lnM) / 2;
      I3 = (s.c3r04ww * lnM + r02 * L * gL * s.k5p + s.k5m * (s.r03ca * gL - s.r04ca) +
            2 * L * L * gL * (s.c3r0ca + L)) /
           8;
    }
    return (s.aRR * L + s.bR * I1 + s.c * I2 + s.d * I3 / R) * s.g / R / R * unit::gram * inv_cm3();
  }

  // ProbabilityExponent(position, vel, L) + lambda_total + ln xi: negative
  // at L = 0 while lambda_total < -ln xi, increasing in L (1/GeV).
  Value fRoot(Value L, Value lambda_total, const Vector3& position, const Vector3& vel,
              Value xi) const {
    return ProbabilityExponent(position, vel, L) + lambda_total + std::log(xi);
  }

  // fRoot from the path start s, with logxi = ln xi.
  Value fRoot(const PathStart& s, Value L, Value lambda_total, Value logxi) const {
    return exponent(s, L) + lambda_total + logxi;
  }

  // Root in L (1/GeV) of fRoot on the leg [0, Lmax] by Newton's method from
  // NewtonStart, to |fRoot| <= 1e-10. After kNewtonMaxIterations steps, or
  // when an iterate leaves the leg or fRoot is not a number, falls back to
  // bisection on [0, Lmax] (and throws what it throws).
  Value NewtonMethod(const Vector3& position, const Vector3& vel, Value xi, Value Lambda_Total,
                     Value NewtonStart, Value Lmax) const {
    return NewtonMethod(pathStart(position, vel), std::log(xi), Lambda_Total, NewtonStart, Lmax);
  }

  // NewtonMethod from the path start s, with logxi = ln xi.
  Value NewtonMethod(const PathStart& s, Value logxi, Value Lambda_Total, Value NewtonStart,
                     Value Lmax) const {
    const std::size_t i = s.layer;
    const Value R = radius;
    const Value R2 = R * R;
    const Value R3 = R * R * R;
    const Value g = s.g;
    const Value cm3 = unit::cm * unit::cm * unit::cm;
    Value L = NewtonStart;
    if (L > Lmax) L = Lmax;  // rounding of the linear interpolation
    if (L < 0) L = 0;
    for (int it = 0; it < kNewtonMaxIterations; ++it) {
      if (!(L >= 0 && L <= Lmax)) break;  // left the leg (or NaN)
      const Value f = fRoot(s, L, Lambda_Total, logxi);
      if (std::abs(f) <= 1e-10) return L;
      if (std::isnan(f)) break;
      const Value Lt = std::sqrt(2 * L * s.r0 * s.cosa + L * L + s.r02);
      // d fRoot / dL: the density polynomial at the radius Lt times g.
      const Value dfdL =
          (a[i] + b[i] * Lt / R + c[i] * (Lt * Lt) / R2 + d[i] * (Lt * Lt * Lt) / R3) * g *
          unit::gram / cm3;
      L = L - f / dfdL;
    }
    return bisection(s, logxi, Lambda_Total, Lmax);
  }

  // Root in L (1/GeV) of fRoot in [0, start] by bisection to a bracket of
  // 1e-12 * start; returns the lower end (fRoot <= 0 there). Throws
  // std::runtime_error "Root must be bracketed for bisection." (after the
  // line "f = <f(0)> fmid = <f(start)>" on the standard error stream) unless
  // fRoot(0) < 0 < fRoot(start).
  Value bisection(const Vector3& position, const Vector3& vel, Value xi, Value lambda_total,
                  Value start) const {
    return bisection(pathStart(position, vel), std::log(xi), lambda_total, start);
  }

  // bisection from the path start s, with logxi = ln xi.
  Value bisection(const PathStart& s, Value logxi, Value lambda_total, Value start) const {
    const Value delta = 1e-12 * start;
    const Value f = fRoot(s, 0, lambda_total, logxi);
    Value fmid = fRoot(s, start, lambda_total, logxi);
    if (!(f < 0) || !(fmid > 0)) {
      const char* what = "Root must be bracketed for bisection.";
      if (detail::failure_lines_muted()) throw std::runtime_error(what);
      const std::lock_guard<std::mutex> diagnostic_lock(diagnostic_mutex());
      const std::ios_base::fmtflags flags = std::cerr.flags();
      const std::streamsize precision = std::cerr.precision();
      std::cerr.flags(std::ios_base::fmtflags());
      std::cerr.precision(6);
      std::cerr << "f = " << f << " fmid = " << fmid << '\n';
      std::cerr.flags(flags);
      std::cerr.precision(precision);
      throw std::runtime_error(what);
    }
    Value L = 0;
    Value dL = start;
    while (dL >= delta && fmid != 0) {
      dL = dL / 2;
      const Value xmid = L + dL;
      fmid = fRoot(s, xmid, lambda_total, logxi);
      if (fmid <= 0) L = xmid;
    }
    return L;
  }
};

}  // namespace velunith

#endif  // VELUNITH_PREMEARTH_HPP
