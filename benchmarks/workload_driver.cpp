// The three reference workloads of bench_workloads.py run by the engine
// alone, for instruction counts that do not depend on the machine's load:
//
//   valgrind --tool=callgrind build/benchmarks/workload_driver A delta 2000
//
// Arguments: the workload (A: 0.5 GeV, 1e-34 cm^2, constant cross-section;
// B: 10 GeV, 1e-37 cm^2, Helm form factor on the cross-section table; C:
// 0.5 GeV, 1e-50 cm^2, no scattering), the Earth model ("prem" or "delta"),
// the particles per engine call and optionally the number of calls (as a
// campaign's chunks; default 1). Halo source, Earth at 232 km/s, one
// detector at 1.4 km, Tcut = 1e-12 GeV, a tally of 12 rings, 50 speed, 50
// energy and 20 cosine bins, one thread. Prints the scatterings per particle
// and a hash of the bits of every crossing's time, energy and position and
// of every particle's scatterings, so that two builds can be checked to
// give the same results. The per-call cost of the engine is the difference
// of the counts of two runs with 1 particle per call and 1 and 101 calls,
// divided by 100; the per-particle cost, that of two sizes of one call.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velunith/Ensemble.hpp"
#include "velunith/PREMEarth.hpp"
#include "velunith/PREMEarthDelta.hpp"
#include "velunith/SIDM.hpp"
#include "velunith/SIHelmDM.hpp"
#include "velunith/Tally.hpp"

namespace {

using Vec = Eigen::Vector3d;
namespace unit = velunith::unit;

template <class P, class E>
void run(const P& p, const E& earth, std::uint64_t n, std::uint64_t calls) {
  velunith::EnsembleSource<Vec, double> source;
  source.v_earth = Vec(0, 232 * unit::km / unit::sec, 0);
  velunith::TallySpec<Vec, double> spec;
  for (int k = 0; k <= 50; ++k) spec.speed_edges.push_back(16.0 * k);  // km/s
  for (int k = 0; k <= 50; ++k)
    spec.energy_edges.push_back(1e-12 * std::pow(10.0, 0.2 * k));  // GeV
  for (int k = 0; k <= 20; ++k) spec.cos_edges.push_back(-1 + 0.1 * k);
  spec.ring_edges.clear();  // 12 rings of equal area
  for (int k = 0; k <= 12; ++k) spec.ring_edges.push_back(std::acos(1 - k / 6.0));
  spec.ring_edges.front() = 0;
  spec.ring_edges.back() = velunith::kTallyPi;
  spec.axis = source.v_earth;
  const auto record = velunith::EnsembleRecord<Vec, double>::tallied({1.4 * unit::km}, spec, true);
  std::uint64_t hash = 1469598103934665603ull, scatterings = 0;
  auto mix = [&hash](double x) {
    std::uint64_t b = 0;
    std::memcpy(&b, &x, sizeof b);
    hash = (hash ^ b) * 1099511628211ull;
  };
  for (std::uint64_t c = 0; c < calls; ++c) {
    const auto res =
        velunith::simulate_ensemble(p, earth, source, record, c * n, n, 2026, 1e-12, 1);
    for (const double x : res.t) mix(x);
    for (const double x : res.T) mix(x);
    for (const double x : res.r) mix(x);
    for (const std::uint64_t k : res.n_scatter) {
      mix(static_cast<double>(k));
      scatterings += k;
    }
  }
  std::printf("scatterings per particle %.4f, hash %016llx\n",
              static_cast<double>(scatterings) / static_cast<double>(n * calls),
              static_cast<unsigned long long>(hash));
}

template <class E>
void workload(const std::string& w, E& earth, std::uint64_t n, std::uint64_t calls) {
  const double cm2 = unit::cm * unit::cm;
  if (w == "B") {
    velunith::SIHelmDM<Vec, double> p(1e-37 * cm2, 10.0);
    for (const auto& t : earth.getTargets()) p.initCrossSectionCDF(1e-12, 1e-4, t, 200);
    earth.useCrossSectionTable(p);
    run(p, earth, n, calls);
  } else {
    velunith::SIDM<Vec, double> p((w == "A" ? 1e-34 : 1e-50) * cm2, 0.5);
    earth.setCache(p);
    run(p, earth, n, calls);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: workload_driver A|B|C prem|delta particles [calls]\n");
    return 2;
  }
  const std::string w = argv[1], model = argv[2];
  const std::uint64_t n = std::strtoull(argv[3], nullptr, 10);
  const std::uint64_t calls = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1;
  if ((w != "A" && w != "B" && w != "C") || (model != "prem" && model != "delta") || n == 0) {
    std::fprintf(stderr, "usage: workload_driver A|B|C prem|delta particles [calls]\n");
    return 2;
  }
  if (model == "delta") {
    velunith::PREMEarthDelta<Vec, double> earth;
    workload(w, earth, n, calls);
  } else {
    velunith::PREMEarth<Vec, double> earth;
    workload(w, earth, n, calls);
  }
  return 0;
}
