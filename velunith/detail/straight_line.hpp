// Straight-line transport for dark matter much heavier than the Earth's
// nuclei: each scattering turns the particle by at most about m_N / m and
// takes a small fraction of its energy, so the particle is followed along
// its initial straight line and only its energy changes.
//
// Along the chord the line is cut at every shell boundary of the Earth model
// and at every crossing of a recorded depth. On each piece the medium has a
// fixed composition, nucleus i with number density rho(r) w_i, so the
// scatterings form a Poisson process in the column X = integral of rho dl
// with rate g(T) = sum_i w_i sigma_i(T) per unit column. Each scattering
// multiplies T by 1 - E_R / T, E_R drawn from the model's differential
// cross-section on the nucleus hit (form factors included), and the
// transport works with the logarithmic loss y = ln(T_entry / T), which keeps
// its precision for relative losses of 1e-14 per scattering (m = 1e16 GeV).
//
// Energy loss over a piece, in steps of column dX:
//  - the step is chosen so that the expected loss g M1 dX stays below
//    kStepRelative / s, s = |d ln(g M1) / d ln T| (at most 4 e-folds), so
//    that the rates change by at most about 10 % within a step; the rates of
//    the step are those at the step's expected midpoint energy (second
//    order in the step);
//  - the number of scatterings N is Poisson with mean g dX (exact sampler
//    at every mean up to 1e8, a normal count beyond, relative error of the
//    count's distribution below 1e-4 there);
//  - N <= kExplicit: each scattering is drawn as the Monte Carlo draws it
//    (nucleus from the region's shares w_i sigma_i(T) / g(T), tabulated in
//    ln T, E_R from the model's own sampler at the current T);
//  - N > kExplicit: the sum of the N logarithmic losses is drawn from the
//    shifted gamma distribution with its exact first three cumulants
//    N kappa_1..3 (from the moments M1..M3 of one loss); the difference to
//    the exact distribution is of the order of the fourth-cumulant term of
//    the Edgeworth series, about |kappa_4| / (40 kappa_2^2 N) in the
//    distribution function: 2e-3 for N = 17 recoils of a flat spectrum, and
//    falling as 1 / N (the blocks of many scatterings are far beyond 17).
// A particle whose energy falls below Tcut within a gamma block is stopped
// there; its number of scatterings is then the block's N prorated to the
// loss that reached Tcut (the only approximate count).
//
// The column of a piece within one shell is the closed-form integral of the
// shell's cubic density along the chord (StraightLineMedium::chord_column)
// for pieces above 1e-4 of the radius scale, and 16-point Gauss-Legendre
// quadrature for shorter ones, where the difference of antiderivatives would
// lose precision.
// Times along the line use the trapezoidal rule in 1/v over each segment
// between recorded crossings and changes of composition.
// Crossings of the recorded depths go through the recorders as a flight of
// 2 h (h = 1 m, less for chords that graze a sphere) centred on the
// crossing, with the energy there: events and tallies are those the Monte
// Carlo would record for the same state.
#ifndef VELUNITH_DETAIL_STRAIGHT_LINE_HPP
#define VELUNITH_DETAIL_STRAIGHT_LINE_HPP

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../Base.hpp"
#include "../Const.hpp"
#include "../EnsembleTypes.hpp"
#include "../HomoEarth.hpp"
#include "../PREMEarth.hpp"
#include "../ShellEarth.hpp"
#include "ensemble_models.hpp"
#include "ensemble_validate.hpp"

namespace velunith {
namespace detail {

// The medium as the straight-line transport sees it: concentric shells of
// a density polynomial and a region of fixed composition each.
template <typename Value>
struct StraightLineMedium {
  struct Shell {
    Value r_out;                // outer radius, 1/GeV
    std::size_t region;         // index into regions
    std::array<Value, 4> poly;  // density a + b x + c x^2 + d x^3 at x = r / scale
  };
  struct Region {
    std::vector<Target> targets;
    std::vector<Value> weights;  // number density per unit density of the shell
  };
  std::vector<Shell> shells;  // ascending in r_out; the last is the surface
  std::vector<Region> regions;
  Value scale = 1;   // radius scaling x in the density polynomials, 1/GeV
  Value rfinal = 0;  // a leaving particle ends this far beyond the exit point, 1/GeV

  Value surface() const { return shells.back().r_out; }
  // Shell index of radius r (the innermost with r <= r_out).
  std::size_t shell_of(Value r) const {
    const auto it = std::lower_bound(shells.begin(), shells.end() - 1, r,
                                     [](const Shell& s, Value x) { return s.r_out < x; });
    return static_cast<std::size_t>(it - shells.begin());
  }
  Value density(std::size_t shell, Value r) const {
    const std::array<Value, 4>& c = shells[shell].poly;
    const Value x = r / scale;
    return c[0] + x * (c[1] + x * (c[2] + x * c[3]));
  }
  // A point of a line at the distance sqrt(b2) from the centre (b2 >= 0,
  // 1/GeV^2): u, its signed distance from the point closest to the centre,
  // r = sqrt(b2 + u^2) and A = b2 asinh(u / sqrt(b2)) (1/GeV, 1/GeV,
  // 1/GeV^2), shared by the pieces that meet there.
  struct ChordPoint {
    Value u, r, A;
  };
  static ChordPoint chord_point(Value b2, Value u) {
    const Value sb = std::sqrt(b2);
    return {u, std::sqrt(b2 + u * u), sb > 0 ? b2 * std::asinh(u / sb) : Value(0)};
  }
  // Column (density times length, the densities' unit times 1/GeV) of
  // shell `shell`'s polynomial along the line of b2 from p1 to p2, in closed
  // form: with r^2 = b2 + u^2 the integrals of r^0..r^3 over u are u,
  // (u r + A) / 2, b2 u + u^3 / 3 and u r^3 / 4 + 3 b2 (u r + A) / 8. The
  // difference of antiderivatives loses about 1e-16 of scale / (u2 - u1) in
  // relative precision: for pieces above 1e-4 scale.
  Value chord_column(std::size_t shell, Value b2, const ChordPoint& p1,
                     const ChordPoint& p2) const {
    const std::array<Value, 4>& c = shells[shell].poly;
    auto F = [&](const ChordPoint& q) {
      const Value u = q.u, r = q.r;
      const Value i1 = (u * r + q.A) / 2;
      const Value i2 = b2 * u + u * u * u / 3;
      const Value i3 = u * r * r * r / 4 + Value(0.75) * b2 * i1;
      return c[0] * u + (c[1] * i1 + (c[2] * i2 + c[3] * i3 / scale) / scale) / scale;
    };
    return F(p2) - F(p1);
  }
};

// The homogeneous Earth: one shell of the eight nuclei at their number
// densities (GeV^3). Throws std::out_of_range for a short target list.
template <typename Vector3, typename Value>
StraightLineMedium<Value> straight_line_medium(const HomoEarth<Vector3, Value>& earth) {
  StraightLineMedium<Value> m;
  const auto regions = earth.crossSectionRegions();
  m.regions.push_back({regions[0].targets, regions[0].weights});
  m.shells.push_back({Value(constant::rEarth), 0, {{1, 0, 0, 0}}});
  m.scale = constant::rEarth;
  m.rfinal = earth.rfinal;
  return m;
}

// The layered Earth: its ten shells, the core's and the mantle's nuclei
// weighted by mass fraction / mass (1/GeV), densities in GeV^4.
template <typename Vector3, typename Value>
StraightLineMedium<Value> straight_line_medium(const PREMEarth<Vector3, Value>& earth) {
  StraightLineMedium<Value> m;
  for (const auto& r : earth.crossSectionRegions()) m.regions.push_back({r.targets, r.weights});
  const auto& radii = earth.layerRadii();
  const Value R = earth.getRadius();
  for (std::size_t i = 0; i < radii.size(); ++i) {
    // The cubic's coefficients in x = r / R from its values at x = 0, 1, -1, 2.
    const Value f0 = earth.layerDensity(i, 0), f1 = earth.layerDensity(i, R);
    const Value fm = earth.layerDensity(i, -R), f2 = earth.layerDensity(i, 2 * R);
    const Value c = (f1 + fm) / 2 - f0;
    const Value bd = (f1 - fm) / 2;
    const Value d = (f2 - f0 - 4 * c - 2 * bd) / 6;
    m.shells.push_back({radii[i], i <= 1 ? std::size_t(0) : std::size_t(1), {{f0, bd - d, c, d}}});
  }
  m.scale = earth.getRadius();
  m.rfinal = earth.rfinal;
  return m;
}

// A medium of shells given at run time (the layered Earth with the lab's
// rock, shields and atmosphere): every shell with its own polynomial and
// composition, one region per composition (nuclei weighted by mass
// fraction / mass, 1/GeV), densities in GeV^4 of the model (the physical
// ones divided by its scale, so that columns are the physical ones).
// Throws std::invalid_argument for a model without shells.
template <typename Vector3, typename Value>
StraightLineMedium<Value> straight_line_medium(const ShellEarth<Vector3, Value>& earth) {
  if (earth.shellCount() == 0)
    throw std::invalid_argument("simulate_ensemble: the ShellEarth has no shells");
  StraightLineMedium<Value> m;
  for (const auto& r : earth.crossSectionRegions()) m.regions.push_back({r.targets, r.weights});
  const Value to_natural =
      unit::gram / (unit::cm * unit::cm * unit::cm) / earth.getScale();  // g/cm^3 to GeV^4
  for (std::size_t k = 0; k < earth.shellCount(); ++k) {
    std::array<Value, 4> poly;
    for (std::size_t j = 0; j < 4; ++j) poly[j] = earth.shellCoefficient(k, j) * to_natural;
    m.shells.push_back({earth.shellOuterRadius(k), earth.shellComposition(k), poly});
  }
  m.scale = earth.getScale() * Value(constant::rEarth);
  m.rfinal = earth.rfinal;
  return m;
}

// Other Earth models are not supported.
template <typename Vector3, typename Value>
StraightLineMedium<Value> straight_line_medium(const Earth<Vector3, Value>&) {
  throw std::invalid_argument(
      "simulate_ensemble: straight-line transport needs a HomoEarth, PREMEarth, PREMEarthDelta "
      "or ShellEarth");
}

// Gauss-Legendre nodes and weights on [-1, 1], n = 16.
template <typename Value>
struct GaussLegendre16 {
  static constexpr std::array<double, 8> x{
      {0.0950125098376374, 0.2816035507792589, 0.4580167776572274, 0.6178762444026438,
       0.7554044083550030, 0.8656312023878318, 0.9445750230732326, 0.9894009349916499}};
  static constexpr std::array<double, 8> w{
      {0.1894506104550685, 0.1826034150449236, 0.1691565193950025, 0.1495959888165767,
       0.1246289712555339, 0.0951585116824928, 0.0622535239386479, 0.0271524594117541}};
};

// Per region, against ln T on an even grid: ln g (g = sum_i w_i sigma_i,
// 1/GeV^2 times the weights' unit) and ln M_k, the moments of the
// logarithmic loss y = -ln(1 - E_R / T) of one scattering (k = 1, 2, 3),
// mixed over the nuclei by w_i sigma_i. Built once per run from a copy of
// the particle model; read-only afterwards (shared by the threads).
template <typename Value>
struct StraightLineRates {
  static constexpr int kColumns = 4;  // ln g, ln M1, ln M2, ln M3
  Value lnT_lo = 0, dlnT = 0;
  std::size_t nodes = 0;
  std::vector<std::vector<std::array<Value, kColumns>>> table;  // [region][node]
  // Cumulative shares of the nuclei in g: [region][node * nuclei + i].
  std::vector<std::vector<Value>> shares;

  // The nucleus of region `region` hit at kinetic energy T (GeV) for the
  // uniform number xi in [0, 1): shares interpolated linearly in ln T.
  std::size_t nucleus(std::size_t region, Value T, Value xi) const {
    Value u = (std::log(T) - lnT_lo) / dlnT;
    if (!(u > 0)) u = 0;
    const Value top = Value(nodes - 1);
    if (u > top) u = top;
    std::size_t j = static_cast<std::size_t>(u);
    if (j + 1 >= nodes) j = nodes - 2;
    const Value f = u - Value(j);
    const std::vector<Value>& c = shares[region];
    const std::size_t k = c.size() / nodes;
    const Value* a = c.data() + j * k;
    const Value* b = a + k;
    std::size_t i = 0;
    while (i + 1 < k && !(a[i] + f * (b[i] - a[i]) > xi)) ++i;
    return i;
  }

  struct At {
    Value g, M1, M2, M3;
    Value slope;  // |d ln(g M1) / d ln T| on the segment
  };
  // The rates of region `region` at kinetic energy T (GeV); T outside the
  // grid takes the nearest end (below the grid the recoil spectra are those
  // of vanishing momentum transfer).
  At at(std::size_t region, Value T) const {
    const auto& col = table[region];
    Value u = (std::log(T) - lnT_lo) / dlnT;
    if (!(u > 0)) u = 0;
    const Value top = Value(nodes - 1);
    if (u > top) u = top;
    std::size_t j = static_cast<std::size_t>(u);
    if (j + 1 >= nodes) j = nodes - 2;
    const Value f = u - Value(j);
    const auto& a = col[j];
    const auto& b = col[j + 1];
    At r;
    r.g = std::exp(a[0] + f * (b[0] - a[0]));
    r.M1 = std::exp(a[1] + f * (b[1] - a[1]));
    r.M2 = std::exp(a[2] + f * (b[2] - a[2]));
    r.M3 = std::exp(a[3] + f * (b[3] - a[3]));
    r.slope = std::fabs((b[0] - a[0]) + (b[1] - a[1])) / dlnT;
    return r;
  }
};

// Builds the rates for the model q (a copy, whose T is changed) over
// [T_lo, T_hi] (GeV). The moments integrate q.differentialCrossSection over
// [0, q.maximumRecoilT] with 2 x 16-point Gauss-Legendre (panels split at
// E_max / 4, where form factors fall fastest). Throws std::invalid_argument
// for cross-sections that are not finite or a region without scattering.
template <typename Value, typename PModel>
StraightLineRates<Value> straight_line_rates(PModel& q, const StraightLineMedium<Value>& medium,
                                             Value T_lo, Value T_hi) {
  StraightLineRates<Value> rates;
  rates.dlnT = Value(0.05);
  rates.lnT_lo = std::log(T_lo);
  rates.nodes = std::max<std::size_t>(
      2, static_cast<std::size_t>(std::ceil((std::log(T_hi) - rates.lnT_lo) / rates.dlnT)) + 1);
  rates.table.assign(medium.regions.size(), std::vector<std::array<Value, 4>>(rates.nodes));
  rates.shares.resize(medium.regions.size());
  for (std::size_t reg = 0; reg < medium.regions.size(); ++reg)
    rates.shares[reg].assign(rates.nodes * medium.regions[reg].targets.size(), 0);
  using GL = GaussLegendre16<Value>;
  for (std::size_t j = 0; j < rates.nodes; ++j) {
    q.T = std::exp(rates.lnT_lo + Value(j) * rates.dlnT);
    for (std::size_t reg = 0; reg < medium.regions.size(); ++reg) {
      const auto& region = medium.regions[reg];
      Value g = 0, s1 = 0, s2 = 0, s3 = 0;
      for (std::size_t i = 0; i < region.targets.size(); ++i) {
        const Target& t = region.targets[i];
        const Value sigma = q.totalCrossSection(t);
        const Value Emax = q.maximumRecoilT(t);
        if (!(std::isfinite(sigma) && sigma >= 0))
          throw std::invalid_argument("simulate_ensemble: the cross-section on " + t.name +
                                      " is not finite and >= 0");
        // Moments of y under dsigma / dE_R, normalised by its own integral.
        Value z0 = 0, z1 = 0, z2 = 0, z3 = 0;
        const Value cut = Emax / 4;
        const Value panels[2][2] = {{0, cut}, {cut, Emax}};
        for (const auto& pan : panels) {
          const Value half = (pan[1] - pan[0]) / 2, mid = (pan[1] + pan[0]) / 2;
          for (int k = 0; k < 8; ++k) {
            for (int sgn = -1; sgn <= 1; sgn += 2) {
              const Value E = mid + sgn * half * Value(GL::x[k]);
              const Value wq = half * Value(GL::w[k]) * q.differentialCrossSection(E, t);
              const Value y = -std::log1p(-E / q.T);
              z0 += wq;
              z1 += wq * y;
              z2 += wq * y * y;
              z3 += wq * y * y * y;
            }
          }
        }
        const Value wsig = region.weights[i] * sigma;
        g += wsig;
        rates.shares[reg][j * region.targets.size() + i] = g;
        if (z0 > 0) {
          s1 += wsig * z1 / z0;
          s2 += wsig * z2 / z0;
          s3 += wsig * z3 / z0;
        }
      }
      if (!(g > 0 && s1 > 0))
        throw std::invalid_argument(
            "simulate_ensemble: straight-line transport needs cross-sections > 0");
      for (std::size_t i = 0; i < region.targets.size(); ++i)
        rates.shares[reg][j * region.targets.size() + i] /= g;
      rates.table[reg][j] = {{std::log(g), std::log(s1 / g), std::log(s2 / g), std::log(s3 / g)}};
    }
  }
  return rates;
}

// Samplers on the library's random source (uniform_xi only).
template <typename Value>
Value straight_line_normal(RandomNumber<Value>& rn) {
  // Box-Muller, one of the pair.
  const Value u1 = 1 - rn.uniform_xi();  // (0, 1]
  const Value u2 = rn.uniform_xi();
  return std::sqrt(-2 * std::log(u1)) * std::cos(2 * M_PI * u2);
}

// Poisson count of mean mu >= 0: inversion below 10, the transformed
// rejection with squeeze of Hoermann (1993) up to 1e8 (both exact), a
// rounded normal beyond.
template <typename Value>
std::uint64_t straight_line_poisson(Value mu, RandomNumber<Value>& rn) {
  if (!(mu > 0)) return 0;
  if (mu < 10) {
    const Value limit = std::exp(-mu);
    Value prod = rn.uniform_xi();
    std::uint64_t k = 0;
    while (prod > limit) {
      ++k;
      prod *= rn.uniform_xi();
    }
    return k;
  }
  if (mu > 1e8) {
    const Value k = std::floor(mu + std::sqrt(mu) * straight_line_normal(rn) + 0.5);
    return k > 0 ? static_cast<std::uint64_t>(k) : 0;
  }
  const Value smu = std::sqrt(mu);
  const Value b = 0.931 + 2.53 * smu;
  const Value a = -0.059 + 0.02483 * b;
  const Value inv_alpha = 1.1239 + 1.1328 / (b - 3.4);
  const Value vr = 0.9277 - 3.6224 / (b - 2);
  const Value log_mu = std::log(mu);
  for (;;) {
    const Value U = rn.uniform_xi() - 0.5;
    const Value V = rn.uniform_xi();
    const Value us = 0.5 - std::fabs(U);
    const Value kf = std::floor((2 * a / us + b) * U + mu + 0.43);
    if (us >= 0.07 && V <= vr) return static_cast<std::uint64_t>(kf);
    if (kf < 0 || (us < 0.013 && V > us)) continue;
    if (std::log(V) + std::log(inv_alpha) - std::log(a / (us * us) + b) <=
        -mu + kf * log_mu - std::lgamma(kf + 1))
      return static_cast<std::uint64_t>(kf);
  }
}

// Gamma variate of shape k > 0 and scale 1 (Marsaglia and Tsang 2000; shape
// below 1 through k + 1 and u^(1/k)).
template <typename Value>
Value straight_line_gamma(Value k, RandomNumber<Value>& rn) {
  Value boost = 1;
  if (k < 1) {
    boost = std::pow(1 - rn.uniform_xi(), 1 / k);
    k += 1;
  }
  const Value d = k - Value(1) / 3;
  const Value c = 1 / std::sqrt(9 * d);
  for (;;) {
    const Value x = straight_line_normal(rn);
    Value v = 1 + c * x;
    if (v <= 0) continue;
    v = v * v * v;
    const Value u = 1 - rn.uniform_xi();
    if (u < 1 - 0.0331 * (x * x) * (x * x)) return boost * d * v;
    if (std::log(u) < 0.5 * x * x + d * (1 - v + std::log(v))) return boost * d * v;
  }
}

// What became of a particle in straight-line transport.
struct StraightLineEnd {
  std::uint64_t n_scatter = 0;
  bool left = false;  // left the Earth (otherwise fell below Tcut)
};

// The plan of a run: medium, rates and recorded radii, shared read-only.
template <typename Value>
struct StraightLinePlan {
  static constexpr std::uint64_t kExplicit = 16;
  static constexpr double kStepRelative = 0.1;
  static constexpr double kMaxStep = 4;  // e-folds of energy per step at most
  // Below this kinetic energy (GeV, the smallest normal double) a particle
  // is at rest and stopped as below Tcut, also with Tcut = 0 (its energy
  // would otherwise underflow to 0 and keep it scattering without end).
  static constexpr double kAtRest = std::numeric_limits<double>::min();
  StraightLineMedium<Value> medium;
  StraightLineRates<Value> rates;
  std::vector<Value> recorded;  // radii of the recorded spheres, ascending, 1/GeV

  // Runs the particle p (on the surface after inject, in_earth) along its
  // straight line with the cut Tcut (GeV), calling before(p) and after(p)
  // around each recorded crossing; see the file's comment. p ends with
  // in_earth false, its T, p3, v at the last state, at the exit point plus
  // rfinal (left) or where its energy fell below Tcut. Exceptions of the
  // particle model pass through.
  template <typename Vector3, typename PModel, typename Before, typename After>
  StraightLineEnd run(PModel& p, Value Tcut, RandomNumber<Value>& rn, Before&& before,
                      After&& after) const {
    StraightLineEnd end;
    const Vector3 r0 = p.r;
    const Vector3 e = p.ep;
    const Value rr = vec_norm(r0);
    const Value bb = r0.dot(e);
    const Value R_s = medium.surface();
    const Value disc_s = bb * bb - (rr * rr - R_s * R_s);
    // Squared distance of the line from the centre, 1/GeV^2.
    const Value b2 = std::max(Value(0), rr * rr - bb * bb);
    const Value s_exit = disc_s > 0 ? std::max(Value(0), -bb + std::sqrt(disc_s)) : Value(0);
    // Break points along the line: shell boundaries and recorded crossings.
    static constexpr std::size_t kSameShell = std::numeric_limits<std::size_t>::max();
    struct Point {
      Value s;
      Value h;           // half-width of the recording flight; 0: a shell boundary
      std::size_t next;  // the shell the line is in after a boundary; kSameShell
    };
    // The thread's buffers, reused: no allocation per particle.
    struct Buffers {
      std::vector<Point> points, shell_points, recorded_points;
    };
    thread_local Buffers buffers;
    std::vector<Point>& points = buffers.points;
    std::vector<Point>& shell_points = buffers.shell_points;
    std::vector<Point>& recorded_points = buffers.recorded_points;
    points.clear();
    shell_points.clear();
    recorded_points.clear();
    // The crossings of spheres of ascending radii radius(0..n-1), in
    // ascending s without sorting: inward from the largest sphere the line
    // reaches down to the smallest, then outward (s = -bb -+ sq, sq falling
    // with the radius). Shell boundaries note the shell beyond them: k
    // inward through the outer sphere of shell k, k + 1 outward.
    auto add_spheres = [&](std::size_t n, auto radius, bool recorded_sphere,
                           std::vector<Point>& out) {
      std::size_t lowest = n;  // the smallest sphere the line crosses
      for (std::size_t k = n; k-- > 0;) {
        const Value R = radius(k);
        const Value disc = bb * bb - (rr * rr - R * R);
        if (!(disc > 0)) break;
        lowest = k;
        const Value s = -bb - std::sqrt(disc);
        const Value h = recorded_sphere ? std::min<Value>(unit::m, std::sqrt(disc) / 2) : Value(0);
        if (s > 0 && s < s_exit) out.push_back({s, h, recorded_sphere ? kSameShell : k});
      }
      for (std::size_t k = lowest; k < n; ++k) {
        const Value R = radius(k);
        const Value disc = bb * bb - (rr * rr - R * R);
        const Value s = -bb + std::sqrt(disc);
        const Value h = recorded_sphere ? std::min<Value>(unit::m, std::sqrt(disc) / 2) : Value(0);
        if (s > 0 && s < s_exit) out.push_back({s, h, recorded_sphere ? kSameShell : k + 1});
      }
    };
    // Shell boundaries, and for a start outside the medium (a shell model
    // below the sphere of injection) the surface: vacuum up to the point
    // where the line enters it.
    const std::size_t n_bounds = medium.shells.size() - (rr > R_s ? 0 : 1);
    add_spheres(
        n_bounds, [&](std::size_t k) { return medium.shells[k].r_out; }, false, shell_points);
    add_spheres(recorded.size(), [&](std::size_t k) { return recorded[k]; }, true, recorded_points);
    std::merge(shell_points.begin(), shell_points.end(), recorded_points.begin(),
               recorded_points.end(), std::back_inserter(points),
               [](const Point& a, const Point& b) { return a.s < b.s; });
    points.push_back({s_exit, 0, kSameShell});
    // A recording flight holds no other recorded crossing (it records every
    // sphere it crosses; shell boundaries within it do no harm): its
    // half-width stays below a quarter of the gaps to the recorded
    // neighbours, and of recorded points at one place (spheres of one
    // radius) the first records them all.
    {
      std::size_t last = points.size();  // the previous recorded point
      for (std::size_t i = 0; i < points.size(); ++i) {
        if (!(points[i].h > 0)) continue;
        if (last < points.size()) {
          const Value gap = points[i].s - points[last].s;
          if (gap == 0) {
            points[i].h = 0;  // recorded by the flight of points[last]
            continue;
          }
          points[i].h = std::min(points[i].h, gap / 4);
          points[last].h = std::min(points[last].h, gap / 4);
        }
        last = i;
      }
    }

    const Value T_entry = p.T;
    const Value m = p.m;
    const Value t0 = p.t;
    Value y = 0;  // ln(T_entry / T)
    Value T = T_entry;
    // Speed at kinetic energy TT, scaled to be the particle's own at entry.
    auto rel_speed = [m](Value TT) { return std::sqrt(TT * (TT + 2 * m)) / (TT + m); };
    const Value speed_scale = vec_norm(p.v) / rel_speed(T_entry);
    auto speed = [&](Value TT) { return rel_speed(TT) * speed_scale; };
    Value inv_v = 1 / speed(T);
    Value t = t0;
    Value s_prev = 0;
    // The last point of the line computed for chord_column and where it is.
    typename StraightLineMedium<Value>::ChordPoint chord_prev{0, 0, 0};
    Value chord_at = -1;
    // As in the Monte Carlo, the cut is looked at after scatterings only.
    bool alive = true;
    const Vector3 p3_entry = p.p3;
    const Vector3 v_entry = p.v;
    const Value p_entry = p.pFromT();
    auto set_state = [&](Value s) {
      // Until the first loss the momentum and velocity of the entry, exactly.
      p.T = T;
      if (T == T_entry) {
        p.p3 = p3_entry;
        p.v = v_entry;
      } else {
        p.p3 = p3_entry * (p.pFromT() / p_entry);
        p.updateVwithP3T();
      }
      p.setR(Vector3(r0 + s * e));
      p.t = t;
    };
    // Consecutive pieces of one region are lost over at once (the process
    // depends on the column only); a recorded crossing, a change of region
    // and the exit end such a segment.
    Value X_acc = 0, s_seg = 0;
    std::size_t region_acc = 0;
    auto flush = [&](Value s_end) {
      if (X_acc > 0) {
        const Value inv_v_a = inv_v;
        lose(p, region_acc, X_acc, T_entry, Tcut, y, T, alive, end.n_scatter, rn);
        inv_v = 1 / speed(T);
        t += (s_end - s_seg) * (inv_v_a + inv_v) / 2;
      } else {
        t += (s_end - s_seg) * inv_v;
      }
      X_acc = 0;
      s_seg = s_end;
    };
    // The shell of the current piece: outside the medium (n_shells) for a
    // start beyond it, else from the first piece's midpoint; then the one
    // each boundary crossed notes.
    const std::size_t n_shells = medium.shells.size();
    std::size_t shell = rr > R_s ? n_shells : kSameShell;
    for (const Point& pt : points) {
      if (!alive) break;
      const Value len = pt.s - s_prev;
      if (len > 0) {
        const Value mid_s = (pt.s + s_prev) / 2, half = len / 2;
        if (shell == kSameShell)
          shell = medium.shell_of(std::sqrt(rr * rr + mid_s * (2 * bb + mid_s)));
        const bool outside = shell >= n_shells;
        const std::size_t region = outside ? region_acc : medium.shells[shell].region;
        if (region != region_acc) {
          flush(s_prev);
          region_acc = region;
        }
        Value X = 0;
        const auto& poly = medium.shells[outside ? n_shells - 1 : shell].poly;
        if (outside) {
          X = 0;  // vacuum
        } else if (poly[1] == 0 && poly[2] == 0 && poly[3] == 0) {
          X = poly[0] * len;  // a shell of constant density
        } else if (len > Value(1e-4) * medium.scale) {
          // The start's point is that of the previous piece's end when it
          // was computed there.
          if (!(chord_at == s_prev)) chord_prev = medium.chord_point(b2, s_prev + bb);
          const auto chord_end = medium.chord_point(b2, pt.s + bb);
          X = medium.chord_column(shell, b2, chord_prev, chord_end);
          chord_prev = chord_end;
          chord_at = pt.s;
        } else {
          for (int k = 0; k < 8; ++k)
            for (int sgn = -1; sgn <= 1; sgn += 2) {
              const Value s = mid_s + sgn * half * Value(GaussLegendre16<Value>::x[k]);
              X += half * Value(GaussLegendre16<Value>::w[k]) *
                   medium.density(shell, std::sqrt(rr * rr + s * (2 * bb + s)));
            }
        }
        X_acc += X;
      }
      s_prev = pt.s;
      if (pt.next != kSameShell) shell = pt.next;
      if (pt.h > 0 || pt.s == s_exit) flush(pt.s);
      if (alive && pt.h > 0) {
        set_state(pt.s - pt.h);
        p.t = t - pt.h * inv_v;
        before(p);
        p.setR(Vector3(r0 + (pt.s + pt.h) * e));
        p.t = t + pt.h * inv_v;
        after(p);
      }
    }
    if (alive) {
      // Leaves: rfinal beyond the exit point, as the Earth models put it.
      set_state(s_exit + medium.rfinal);
      p.t = t + medium.rfinal * inv_v;
      end.left = true;
    } else {
      set_state(s_prev);
    }
    p.in_earth = false;
    return end;
  }

 private:
  // Energy loss over the column X of region `region`; see the file's
  // comment. Updates y, T, alive and n.
  template <typename PModel>
  void lose(PModel& p, std::size_t region, Value X, Value T_entry, Value Tcut, Value& y, Value& T,
            bool& alive, std::uint64_t& n, RandomNumber<Value>& rn) const {
    const auto& reg = medium.regions[region];
    Value X_left = X;
    while (X_left > 0 && alive) {
      const auto a = rates.at(region, T);
      const Value dy_max =
          std::min<Value>(kMaxStep, Value(kStepRelative) / std::max<Value>(a.slope, 1e-9));
      Value dX = std::min(X_left, dy_max / (a.g * a.M1));
      if (X_left - dX < 1e-9 * X) dX = X_left;
      // Rates at the step's expected midpoint energy, unless they are the
      // same (within 1e-4) as at its start.
      const Value dy = a.g * a.M1 * dX;
      const auto b = a.slope * dy < 1e-4 ? a : rates.at(region, T * std::exp(-0.5 * dy));
      X_left -= dX;
      const std::uint64_t N = straight_line_poisson(b.g * dX, rn);
      if (N <= kExplicit) {
        for (std::uint64_t c = 0; c < N; ++c) {
          p.T = T;
          const std::size_t i = rates.nucleus(region, T, rn.uniform_xi());
          const Value Tr = p.scatteringSampleTr(reg.targets[i], rn);
          y += -std::log1p(-Tr / T);
          T = T_entry * std::exp(-y);
          ++n;
          if (T < Tcut || T < kAtRest) {
            alive = false;
            break;
          }
        }
        continue;
      }
      // Sum of N losses: shifted gamma with the exact first three cumulants.
      const Value Nf = Value(N);
      const Value k1 = b.M1, k2 = std::max<Value>(b.M2 - b.M1 * b.M1, 0),
                  k3 = b.M3 - 3 * b.M1 * b.M2 + 2 * b.M1 * b.M1 * b.M1;
      const Value mean = Nf * k1, sd = std::sqrt(Nf * k2);
      const Value skew = sd > 0 ? Nf * k3 / (sd * sd * sd) : 0;
      Value S;
      if (!(skew > 2e-4)) {
        S = mean + sd * straight_line_normal(rn);
      } else {
        const Value shape = 4 / (skew * skew), theta = sd * skew / 2;
        S = mean - shape * theta + theta * straight_line_gamma(shape, rn);
      }
      if (S < 0) S = 0;
      const Value y_cut = std::log(T_entry / std::max(Tcut, kAtRest));
      if (y + S > y_cut) {
        n += static_cast<std::uint64_t>(std::ceil(Nf * (y_cut - y) / S));
        y = y + S;
        T = T_entry * std::exp(-y);
        alive = false;
        break;
      }
      n += N;
      y += S;
      T = T_entry * std::exp(-y);
    }
  }
};

// The largest kinetic energy (GeV) the source gives the particle model p.
template <typename Vector3, typename Value, typename P>
Value ensemble_source_max_T(const P& p, const EnsembleSource<Vector3, Value>& s) {
  if (s.kind != EnsembleSourceKind::halo) return s.T;
  std::unique_ptr<P> q = ensemble_clone(p);
  q->setV(Vector3(ensemble_max_speed(s), 0, 0));
  return q->T;
}

// The plan for a run of p through earth up to the source's largest kinetic
// energy and with the recorded depths (1/GeV); null for Monte Carlo
// transport. Throws std::invalid_argument for a recording mode other than
// depths, an Earth model it does not know, or cross-sections that vanish.
template <typename Vector3, typename Value, typename P, typename E>
std::shared_ptr<const StraightLinePlan<Value>> straight_line_prepare(
    const P& p, const E& earth, const EnsembleRecord<Vector3, Value>& record,
    const EnsembleSource<Vector3, Value>& source, Value Tcut) {
  if (record.transport != EnsembleTransport::straight_line) return nullptr;
  const Value T_hi = ensemble_source_max_T<Vector3, Value>(p, source);
  if (record.mode != EnsembleRecordMode::depths)
    throw std::invalid_argument(
        "simulate_ensemble: straight-line transport records only the crossings of depths");
  std::shared_ptr<StraightLinePlan<Value>> plan(new StraightLinePlan<Value>());
  plan->medium = straight_line_medium(earth);
  std::unique_ptr<P> q = ensemble_clone(p);
  const Value T_top = T_hi * Value(1.01);
  const Value T_lo = std::max(Tcut, T_top * Value(1e-12)) * Value(0.99);
  plan->rates = straight_line_rates<Value>(*q, plan->medium, T_lo, T_top);
  for (const Value d : record.depths) plan->recorded.push_back(Value(constant::rEarth) - d);
  std::sort(plan->recorded.begin(), plan->recorded.end());
  return plan;
}

}  // namespace detail
}  // namespace velunith

#endif  // VELUNITH_DETAIL_STRAIGHT_LINE_HPP
