// The layered Earth of PREMEarth with free flights sampled by delta tracking
// (Woodcock tracking): the same medium, nuclei and compositions, and the same
// distribution of free paths, without root finding.
//
// Along the straight line of a flight the inverse mean free path mu(r) =
// rho(r) g (GeV; rho the shell's density polynomial, g the cross-section
// factor of its region) is bounded in each shell by a constant majorant
// mu_max (the polynomial's largest value on the shell times g). Tentative
// collisions are drawn with the piecewise-constant majorant, one exponential
// optical depth being spent shell by shell, and each is kept with probability
// mu / mu_max; the kept one is distributed exactly as the first collision in
// the real medium. Flights leave as in PREMEarth: the particle is put rfinal
// beyond the point where its line leaves the sphere of `radius`.
//
// The draws differ from PREMEarth's (two per tentative collision instead of
// one per flight), so a history is not the one PREMEarth gives for the same
// random source; it has the same distribution. PREMEarth's flights also
// carry a leg's polynomial 10 cm past each boundary and give a particle on
// the surface heading outward a first leg of 1 km; here the medium is exactly
// the shells'.
//
// Units: lengths and times in 1/GeV, densities in GeV^4 (natural units).
#ifndef VELUNITH_PREMEARTHDELTA_HPP
#define VELUNITH_PREMEARTHDELTA_HPP

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "Base.hpp"
#include "Const.hpp"
#include "PREMEarth.hpp"

namespace velunith {

/**
 * The layered Earth of PREMEarth with free flights sampled by delta
 * tracking: the same medium and nuclei and the same distribution of free
 * paths, with other random draws and no root finding.
 */
template <typename Vector3, typename Value>
class PREMEarthDelta : public PREMEarth<Vector3, Value> {
  using Base = PREMEarth<Vector3, Value>;

 public:
  // As PREMEarth: t_radius scales the density polynomials (1/GeV), t_rfinal
  // is the distance beyond the exit point at which a leaving particle is put
  // (1/GeV), t_energy_dependent recomputes the cross-section factors before
  // every flight. Throws only what std::vector throws.
  PREMEarthDelta(Value t_radius = constant::rEarth, Value t_rfinal = unit::m,
                 bool t_energy_dependent = false)
      : Base(t_radius, t_rfinal, t_energy_dependent) {
    for (std::size_t i = 0; i < 10; ++i) {
      Shell& sh = shells_[i];
      const Value R_out = this->PREM_Radii[i];
      const Value R_in = i == 0 ? Value(0) : this->PREM_Radii[i - 1];
      sh.R_out2 = R_out * R_out;
      sh.R_in2 = R_in * R_in;
      sh.rho_max = shellMaximum(i);
      sh.a = this->a[i];
      sh.b = this->b[i];
      sh.c = this->c[i];
      sh.d = this->d[i];
      sh.region = i <= 1 ? 0 : 1;
    }
  }
  ~PREMEarthDelta() override {}

  // One free flight by delta tracking (see the file's comment). Draws two
  // numbers per tentative collision. Changes only r, er, t and in_earth
  // (and, with energy-dependent cross-sections or on the table path of
  // PREMEarth::useCrossSectionTable, the factors of setPREM). Throws what
  // PREMEarth's preparation of the factors throws (setPREM, or the table
  // path's errors), and std::runtime_error for a velocity that is zero or
  // not finite (the particle is then unchanged).
  void propagate(Particle<Vector3, Value>& p, RandomNumber<Value>& rn) override {
    this->renewFactors(p);
    const Value v = vec_norm(p.v);
    if (!(v > 0) || !std::isfinite(v))
      throw std::runtime_error("PREMEarthDelta: the particle velocity is zero or not finite");
    const Vector3 dir = p.v / v;
    const Value R9 = this->PREM_Radii[9];

    Value r0 = vec_norm(p.r);
    if (r0 > R9) return this->leave(p, v);
    // Shell of the start; on a boundary the one the flight enters.
    int layer = this->PREMLayer(r0);
    const Value c0 = p.r.dot(dir);
    if (layer < 9 && r0 == this->PREM_Radii[static_cast<std::size_t>(layer)] && c0 >= 0) ++layer;
    if (layer == 9 && r0 == R9 && c0 >= 0) return this->leave(p, v);
    updateMajorants();

    // Distance along the line from the start (1/GeV), the boundary just
    // crossed (-1: came in from outside the shell's inner sphere, +1: from
    // its outer sphere, 0: none), the optical depth still to spend.
    Value s = 0;
    int crossed = 0;
    Value tau = -std::log(1 - rn.uniform_xi());
    for (std::uint64_t step = 0;; ++step) {
      if (step > kMaxSteps) throw std::runtime_error("PREMEarthDelta: flight did not end");
      const std::size_t k = static_cast<std::size_t>(layer);
      const Shell& sh = shells_[k];
      const Value mu_max = sh.mu_max;
      // Distance to the end of the line's segment in this shell, and the
      // shell it enters there (10: outside the Earth).
      const Vector3 r = p.r + s * dir;
      const Value rr2 = r.dot(r);
      const Value b = r.dot(dir);
      const Value bb = b * b - rr2;
      Value seg = -b + std::sqrt(std::max(Value(0), bb + sh.R_out2));
      int next = layer + 1;
      if (k > 0 && crossed != -1 && b < 0) {
        const Value disc = bb + sh.R_in2;
        if (disc >= 0) {
          seg = -b - std::sqrt(disc);
          next = layer - 1;
        }
      }
      if (seg < 0) seg = 0;
      if (mu_max > 0 && tau < mu_max * seg) {
        // A tentative collision in this shell.
        const Value l = tau / mu_max;
        s += l;
        const Vector3 rc = p.r + s * dir;
        const Value rcn = vec_norm(rc);
        const Value x = rcn / this->radius;
        const Value rho = sh.a + sh.b * x + sh.c * (x * x) + sh.d * (x * x * x);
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
      if (next > 9) return this->leave(p, v);
      crossed = next > layer ? -1 : +1;
      layer = next;
    }
  }

 private:
  static constexpr std::uint64_t kMaxSteps = 100000000;

  // Largest value (g/cm^3) of shell i's density polynomial on its radii,
  // from the end points and the stationary points inside, raised by a
  // relative 1e-12 so that rounding never lets the density exceed it.
  Value shellMaximum(std::size_t i) const {
    const Value lo = i == 0 ? Value(0) : this->PREM_Radii[i - 1] / this->radius;
    const Value hi = this->PREM_Radii[i] / this->radius;
    auto P = [this, i](Value x) { return this->densityPolynomial(i, x); };
    Value m = std::max(P(lo), P(hi));
    // P'(x) = b + 2 c x + 3 d x^2.
    const Value A = 3 * this->d[i], B = 2 * this->c[i], C = this->b[i];
    auto consider = [&](Value x) {
      if (x > lo && x < hi) m = std::max(m, P(x));
    };
    if (A != 0) {
      const Value disc = B * B - 4 * A * C;
      if (disc >= 0) {
        consider((-B + std::sqrt(disc)) / (2 * A));
        consider((-B - std::sqrt(disc)) / (2 * A));
      }
    } else if (B != 0) {
      consider(-C / B);
    }
    return m > 0 ? m * (1 + 1e-12) : Value(0);
  }

#ifndef SWIG
  // What a delta-tracking step reads of one shell, in one place: the
  // squares of its radii (1/GeV^2), its density polynomial and majorant
  // density (g/cm^3), its region (0 core, 1 mantle) and the majorant mu_max
  // of the inverse mean free path (GeV) for the factors g_PREM last seen.
  struct Shell {
    Value R_out2 = 0, R_in2 = 0;
    Value rho_max = 0;
    Value a = 0, b = 0, c = 0, d = 0;
    std::size_t region = 0;
    Value mu_max = 0;
  };

  // Brings the shells' mu_max up to date with g_PREM (recomputed only when
  // a factor changed, e.g. with energy-dependent cross-sections): the
  // products rho_max * g * (g/cm^3 in GeV^4), as a step would form them.
  void updateMajorants() {
    const Value g0 = this->g_PREM[0], g1 = this->g_PREM[1];
    if (majorant_valid_ && g0 == majorant_g_[0] && g1 == majorant_g_[1]) return;
    const Value to_natural = unit::gram / (unit::cm * unit::cm * unit::cm);
    for (Shell& sh : shells_) sh.mu_max = sh.rho_max * (sh.region == 0 ? g0 : g1) * to_natural;
    majorant_g_ = {{g0, g1}};
    majorant_valid_ = true;
  }

  std::array<Shell, 10> shells_{};
  std::array<Value, 2> majorant_g_{};  // the g_PREM of the shells' mu_max
  bool majorant_valid_ = false;
#endif  // SWIG
};

}  // namespace velunith

#endif  // VELUNITH_PREMEARTHDELTA_HPP
