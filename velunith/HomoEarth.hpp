// Homogeneous Earth: a sphere of radius constant::rEarth with a uniform mass
// density of 2.7 g/cm^3 and a fixed composition of eight nuclei.
#ifndef VELUNITH_HOMOEARTH_HPP
#define VELUNITH_HOMOEARTH_HPP

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Base.hpp"
#include "Const.hpp"
#include "CrossSectionTable.hpp"
#include "detail/cross_section_path.hpp"

namespace velunith {

// Homogeneous Earth model. Lengths in 1/GeV, number densities in GeV^3,
// cross sections in 1/GeV^2.
//
// The mean free path follows from the particle's total cross sections with
// the eight nuclei, either anew at every call or, after setCache, from the
// stored values (suited to energy-independent cross sections).
//
// Every operation that reads the nucleus tables first checks that `targets`
// still holds (at least) the eight nuclei, and throws std::out_of_range
// before drawing a random number or changing anything when it does not.
//
// (Plain comments on purpose: the Python methods of this class carry no
// docstrings.)
template <typename Vector3, typename Value>
class HomoEarth : public Earth<Vector3, Value> {
 public:
  // Uniform mass density 2.7 g/cm^3 in GeV^4.
  static constexpr Value density = 1.1637352616743142e-17;
  // Squared Earth radius constant::rEarth^2 (1/GeV^2).
  static constexpr Value radius2 = 1.0424188831061597e45;
  // Number density (GeV^3) of each nucleus, in the order of `targets`:
  // density * w / (A * mu) with the mass shares w of O, Si, Al, Fe, Ca, K,
  // Na, Mg = 46.6, 27.7, 8.1, 5.0, 3.6, 2.8, 2.6, 2.1 (of 98.5); the iron
  // entry uses A = 57.
  static constexpr std::array<Value, 8> target_density_array = {
      {3.694058661830655e-19, 1.2547568967836806e-19, 3.805038964975782e-20, 1.112584492682977e-20,
       1.1415116894927343e-20, 9.106076155497596e-21, 1.4337827983966714e-20,
       1.1098030314512696e-20}};

  // Distance (1/GeV) by which a particle leaving the Earth is carried beyond
  // the exit point along its straight flight.
  Value rfinal;
  // Whether propagate and sampleTarget use the two cached fields below.
  bool use_cache;
  // Total mean free path (1/GeV) stored by setCache.
  Value cached_lambda;
  // Probability of each nucleus to be the scattering partner, stored by
  // setCache; all zero until then (sampleTarget then returns the empty
  // Target).
  std::array<Value, 8> cached_prob_array;

  // t_rfinal in 1/GeV (default 1 cm). Throws std::invalid_argument unless
  // it is finite and > 0.
  HomoEarth(Value t_rfinal = unit::cm)
      : rfinal(t_rfinal), use_cache(false), cached_lambda(0), cached_prob_array{} {
    if (!(std::isfinite(t_rfinal) && t_rfinal > 0))
      throw std::invalid_argument("HomoEarth: rfinal must be finite and > 0");
    const Value mu = constant::mu;
    this->targets = {Target("O", 8, 16, 16 * mu),   Target("Si", 14, 28, 28 * mu),
                     Target("Al", 13, 27, 27 * mu), Target("Fe", 26, 56, 56 * mu),
                     Target("Ca", 20, 40, 40 * mu), Target("K", 19, 39, 39 * mu),
                     Target("Na", 11, 23, 23 * mu), Target("Mg", 12, 24, 24 * mu)};
  }

  ~HomoEarth() override {}

  // Mean free path (1/GeV) for scattering off nucleus i alone:
  // 1 / (n_i sigma_i) at the particle's current state.
  // Throws std::out_of_range if i >= 8 or `targets` holds fewer than eight
  // nuclei; exceptions of p.totalCrossSection pass through.
  Value calcLambda(const Particle<Vector3, Value>& p, size_t i) const {
    checkTargets();
    if (i >= kNumTargets) {
      throw std::out_of_range("HomoEarth::calcLambda: nucleus index " + std::to_string(i) +
                              " is out of range (the model has 8 nuclei)");
    }
    return 1 / (target_density_array[i] * p.totalCrossSection(this->targets[i]));
  }

  // Total mean free path (1/GeV): 1 / sum_i n_i sigma_i, summed in index
  // order. Throws std::out_of_range if `targets` holds fewer than eight
  // nuclei; exceptions of p.totalCrossSection pass through.
  Value calcLambda(const Particle<Vector3, Value>& p) const {
    checkTargets();
    Value inv = 0;
    for (size_t i = 0; i < kNumTargets; ++i) {
      inv += target_density_array[i] * p.totalCrossSection(this->targets[i]);
    }
    return 1 / inv;
  }

  // Store the total mean free path and the eight partner probabilities
  // n_i sigma_i / sum_j n_j sigma_j for the particle's current state, and
  // switch use_cache on. Nothing is changed if an exception leaves it
  // (std::out_of_range for a short `targets`, or one of the particle's).
  void setCache(const Particle<Vector3, Value>& p) override {
    checkTargets();
    const Value lambda = calcLambda(p);
    std::array<Value, 8> prob{};
    for (size_t i = 0; i < kNumTargets; ++i) prob[i] = lambda / calcLambda(p, i);
    cached_lambda = lambda;
    cached_prob_array = prob;
    use_cache = true;
  }

  const std::vector<Target>& getTargets() override { return this->targets; }

  // The table path: the path the ensemble and the campaigns use, selected
  // only by these calls (off by default; the single-particle drivers keep
  // the paths of use_cache).
  //
  // useCrossSectionTable(p) prepares the model for the particle model p and
  // selects the path; every later flight and choice of nucleus must be for a
  // particle with p's mass and sigma0:
  //  - p an SIHelmDM: builds a CrossSectionTable of the eight nuclei for p
  //    that copies of this model share read-only (kept instead if the model
  //    already holds a table that is builtFor(p)). Flights take the
  //    mean free path 1 / sum_i n_i sigma_i from the table at the particle's
  //    kinetic energy (relative error below 1e-6) and choices of nucleus the
  //    table's cumulative probabilities, whatever use_cache says.
  //  - p an SIDM (energy-independent): calls setCache(p), and flights and
  //    choices are those of the cache, bit for bit.
  // The table holds the nuclei of `targets` at the time of the call: call
  // again after changing them. Throws std::out_of_range for a short
  // `targets`, std::invalid_argument for another particle model, and what
  // CrossSectionTable::build or setCache throws (the path is then
  // unchanged).
  void useCrossSectionTable(const Particle<Vector3, Value>& p) {
    checkTargets();
    if (Path::constantModel(p)) {
      setCache(p);
      path_.useConstant(p);
      return;
    }
    path_.useTableFor(p, crossSectionRegions(), kWho);
  }

  // Whether the table path is selected.
  bool usesCrossSectionTable() const { return path_.on(); }
  // Back to the default path (the cache of an SIDM stays in force).
  void dropCrossSectionTable() { path_.off(); }

#ifndef SWIG
  // Selects the table path with a table built for this composition (for
  // example crossSectionTable() of another HomoEarth): no rebuild. Throws
  // std::invalid_argument for an empty table or one of another composition.
  void useCrossSectionTable(std::shared_ptr<const CrossSectionTable<Value>> table) {
    checkTargets();
    path_.useTable(std::move(table), crossSectionRegions(), kWho);
  }

  // The shared table of the table path (empty without one).
  std::shared_ptr<const CrossSectionTable<Value>> crossSectionTable() const {
    return path_.table();
  }
  // The medium as the table sees it: one region of the eight nuclei, each
  // weighted by its number density (GeV^3), in the order of `targets`.
  // Throws std::out_of_range for a short `targets`.
  std::vector<CrossSectionRegion<Value>> crossSectionRegions() const {
    checkTargets();
    std::vector<CrossSectionRegion<Value>> regions(1);
    regions[0].targets.assign(this->targets.begin(), this->targets.begin() + kNumTargets);
    regions[0].weights.assign(target_density_array.begin(), target_density_array.end());
    return regions;
  }
#endif  // SWIG

  // One free flight: draws one number xi, samples the free path
  // -ln(1 - xi) * lambda and moves the particle along ep. If the flight
  // leaves the sphere of radius constant::rEarth, in_earth is cleared and the
  // particle is put rfinal beyond the exit point on its line of flight.
  // Updates r, er and t (by path length / |v|) only. The position before the
  // flight must lie inside the sphere or on it.
  // Throws std::out_of_range (before the draw) if `targets` holds fewer than
  // eight nuclei; an exception of particle.totalCrossSection leaves it
  // unchanged (the random source has advanced by one draw).
  // Throws std::runtime_error (before the draw) if use_cache is set while no
  // cache is stored (cached_lambda not > 0). On the table path
  // (useCrossSectionTable) it throws std::invalid_argument (before the draw)
  // for a particle of another mass or sigma0 than the table's, and
  // std::runtime_error (after the draw, the particle unchanged) for a
  // kinetic energy outside the table.
  void propagate(Particle<Vector3, Value>& particle, RandomNumber<Value>& rn) override {
    checkTargets();
    if (path_.on()) path_.check(particle, kWho);
    const bool table = static_cast<bool>(path_.table());
    // use_cache switched on without a stored cache would give flights of
    // length 0 for ever: a driver would never end.
    if (!table && use_cache && !(cached_lambda > 0))
      throw std::runtime_error(
          "HomoEarth.propagate: use_cache is set but no mean free path is cached (call setCache)");
    const Value xi = rn.uniform_xi();
    const Value lambda = table       ? 1 / path_.table()->g(path_.locate(particle.T), 0)
                         : use_cache ? cached_lambda
                                     : calcLambda(particle);
    Value freep = -std::log(1 - xi) * lambda;
    const Vector3 rnow = particle.r;
    particle.r = rnow + freep * particle.ep;
    Value rnext = vec_norm(particle.r);
    if (rnext > constant::rEarth) {
      particle.in_earth = false;
      const Value rnorm = vec_norm(rnow);
      // Cosine between the flight direction and the inward radial direction.
      const Value costheta = -(particle.er.dot(particle.ep));
      // Distance from rnow to the sphere along ep, plus rfinal.
      freep = rnorm * costheta + rfinal +
              std::sqrt((costheta * costheta - 1) * (rnorm * rnorm) + radius2);
      particle.r = rnow + freep * particle.ep;
      rnext = vec_norm(particle.r);
    }
    particle.er = particle.r / rnext;
    particle.t = particle.t + freep / vec_norm(particle.v);
  }

  // The nucleus of the next scattering, chosen with the probabilities
  // n_i sigma_i / sum_j n_j sigma_j (cached ones if use_cache, the table's at
  // the particle's kinetic energy on the table path, where an energy outside
  // the table throws std::runtime_error after the draw). Exactly one draw.
  // Returns the empty Target ("", 0, 0, 0) when the draw is not below the
  // accumulated probability (rounding, or a cache not summing to 1).
  // Throws std::out_of_range (before the draw) if `targets` holds fewer than
  // eight nuclei; exceptions of particle.totalCrossSection pass through.
  Target sampleTarget(const Particle<Vector3, Value>& particle,
                      RandomNumber<Value>& rn) const override {
    checkTargets();
    const Value xi = rn.uniform_xi();
    if (path_.table()) {
      const std::size_t k = path_.table()->choose(path_.locate(particle.T), 0, xi);
      return k < kNumTargets ? this->targets[k] : Target("", 0, 0, 0);
    }
    Value prob = 0;
    if (use_cache) {
      for (size_t i = 0; i < kNumTargets; ++i) {
        prob += cached_prob_array[i];
        if (xi < prob) return this->targets[i];
      }
    } else {
      // The total mean free path is the same for every nucleus: once.
      const Value lambda = calcLambda(particle);
      for (size_t i = 0; i < kNumTargets; ++i) {
        prob += lambda / calcLambda(particle, i);
        if (xi < prob) return this->targets[i];
      }
    }
    return Target("", 0, 0, 0);
  }

 private:
  static constexpr size_t kNumTargets = 8;
#ifndef SWIG
  using Path = detail::CrossSectionPath<Vector3, Value>;
  static constexpr const char* kWho = "HomoEarth";
  Path path_;  // the table path; off by default
#endif         // SWIG

  void checkTargets() const {
    if (this->targets.size() < kNumTargets) {
      throw std::out_of_range(
          "HomoEarth: the target list holds " + std::to_string(this->targets.size()) +
          " nuclei; the model needs its 8 nuclei (O, Si, Al, Fe, Ca, K, Na, Mg)");
    }
  }
};

}  // namespace velunith

#endif  // VELUNITH_HOMOEARTH_HPP
