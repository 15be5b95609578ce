// Micro-benchmarks of the per-step work: one free flight and one scattering
// for each combination of particle model and Earth model, and one halo
// initial condition with inject (the drivers' functions and the ensemble's
// fast sampling). Each iteration restarts the particle from the same state
// at 1 km depth, so the numbers measure a single step, not a whole track.
#include <benchmark/benchmark.h>

#include <memory>

#include "velunith/Ensemble.hpp"
#include "velunith/HomoEarth.hpp"
#include "velunith/PREMEarth.hpp"
#include "velunith/PREMEarthDelta.hpp"
#include "velunith/SIDM.hpp"
#include "velunith/SIHelmDM.hpp"

namespace {

using Vec = Eigen::Vector3d;
using velunith::unit::cm;
using velunith::unit::km;

// A halo-like particle 1 km below the surface moving inward at 300 km/s.
template <class P>
void place(P& p) {
  p.setR(Vec(0, 0, velunith::constant::rEarth - 1 * km));
  p.setV(Vec(0.3, 0.2, -1.0).normalized() * (300 * km / velunith::unit::sec));
  p.in_earth = true;
}

std::unique_ptr<velunith::SIHelmDM<Vec, double>> helm(const std::vector<velunith::Target>& targets) {
  auto p = std::make_unique<velunith::SIHelmDM<Vec, double>>(1e-37 * cm * cm, 10.0);
  for (const auto& t : targets) p->initCrossSectionCDF(1e-10, 1e-4, t, 200);
  return p;
}

template <class P, class E>
void flight(benchmark::State& state, P& p, E& earth) {
  velunith::RandomNumber<double> rn(1);
  for (auto _ : state) {
    place(p);
    earth.propagate(p, rn);
    benchmark::DoNotOptimize(p.r);
  }
}

template <class P, class E>
void scattering(benchmark::State& state, P& p, E& earth) {
  velunith::RandomNumber<double> rn(1);
  for (auto _ : state) {
    place(p);
    velunith::scatter(p, earth, rn);
    benchmark::DoNotOptimize(p.p3);
  }
}

void HomoEarth_SIDM_cached_flight(benchmark::State& s) {
  velunith::SIDM<Vec, double> p(1e-34 * cm * cm, 0.5);
  velunith::HomoEarth<Vec, double> e;
  e.setCache(p);
  flight(s, p, e);
}
void HomoEarth_SIDM_cached_scatter(benchmark::State& s) {
  velunith::SIDM<Vec, double> p(1e-34 * cm * cm, 0.5);
  velunith::HomoEarth<Vec, double> e;
  e.setCache(p);
  scattering(s, p, e);
}
void HomoEarth_SIDM_uncached_scatter(benchmark::State& s) {
  velunith::SIDM<Vec, double> p(1e-34 * cm * cm, 0.5);
  velunith::HomoEarth<Vec, double> e;
  scattering(s, p, e);
}
void PREMEarth_SIDM_cached_flight(benchmark::State& s) {
  velunith::SIDM<Vec, double> p(1e-34 * cm * cm, 0.5);
  velunith::PREMEarth<Vec, double> e;
  e.setCache(p);
  flight(s, p, e);
}
void PREMEarthDelta_SIDM_cached_flight(benchmark::State& s) {
  velunith::SIDM<Vec, double> p(1e-34 * cm * cm, 0.5);
  velunith::PREMEarthDelta<Vec, double> e;
  e.setCache(p);
  flight(s, p, e);
}
void PREMEarth_SIDM_cached_scatter(benchmark::State& s) {
  velunith::SIDM<Vec, double> p(1e-34 * cm * cm, 0.5);
  velunith::PREMEarth<Vec, double> e;
  e.setCache(p);
  scattering(s, p, e);
}
// Energy-dependent mode with a constant cross-section: the factors are
// renewed before the flight and the scattering point is found by bisection.
void PREMEarth_SIDM_energy_dependent_flight(benchmark::State& s) {
  velunith::SIDM<Vec, double> p(1e-34 * cm * cm, 0.5);
  velunith::PREMEarth<Vec, double> e(velunith::constant::rEarth, velunith::unit::m, true);
  flight(s, p, e);
}
void PREMEarth_SIHelmDM_energy_dependent_flight(benchmark::State& s) {
  velunith::PREMEarth<Vec, double> e(velunith::constant::rEarth, velunith::unit::m, true);
  auto p = helm(e.getTargets());
  flight(s, *p, e);
}
void PREMEarth_SIHelmDM_energy_dependent_scatter(benchmark::State& s) {
  velunith::PREMEarth<Vec, double> e(velunith::constant::rEarth, velunith::unit::m, true);
  auto p = helm(e.getTargets());
  place(*p);  // the cross-sections depend on the energy: set one first
  e.setCache(*p);
  scattering(s, *p, e);
}
void HomoEarth_SIHelmDM_flight(benchmark::State& s) {
  velunith::HomoEarth<Vec, double> e;
  auto p = helm(e.getTargets());
  flight(s, *p, e);
}
void HomoEarth_SIHelmDM_scatter(benchmark::State& s) {
  velunith::HomoEarth<Vec, double> e;
  auto p = helm(e.getTargets());
  scattering(s, *p, e);
}

}  // namespace

// One halo initial condition (Earth at 232 km/s) and inject, with each
// sampling of the ensemble's source.
void halo_initial_condition(benchmark::State& state, int sampling) {
  velunith::SIDM<Vec, double> p(1e-40 * cm * cm, 0.5);
  auto source = velunith::EnsembleSource<Vec, double>::halo(
      Vec(0, 232 * km / velunith::unit::sec, 0));
  source.sampling = sampling;
  velunith::detail::EnsembleInitializer<Vec, double> initial(source);
  auto rn = velunith::RandomNumber<double>::counter_stream(1, 2, 3);
  for (auto _ : state) {
    if (!initial(p, rn)) velunith::inject(p);  // fast sampling injects itself
    benchmark::DoNotOptimize(p.r);
  }
}
void halo_initial_condition_driver(benchmark::State& s) {
  halo_initial_condition(s, velunith::EnsembleSource<Vec, double>::driver_sampling);
}
void halo_initial_condition_fast(benchmark::State& s) {
  halo_initial_condition(s, velunith::EnsembleSource<Vec, double>::fast_sampling);
}

BENCHMARK(halo_initial_condition_driver);
BENCHMARK(halo_initial_condition_fast);
BENCHMARK(HomoEarth_SIDM_cached_flight);
BENCHMARK(HomoEarth_SIDM_cached_scatter);
BENCHMARK(HomoEarth_SIDM_uncached_scatter);
BENCHMARK(PREMEarth_SIDM_cached_flight);
BENCHMARK(PREMEarthDelta_SIDM_cached_flight);
BENCHMARK(PREMEarth_SIDM_cached_scatter);
BENCHMARK(PREMEarth_SIDM_energy_dependent_flight);
BENCHMARK(PREMEarth_SIHelmDM_energy_dependent_flight);
BENCHMARK(PREMEarth_SIHelmDM_energy_dependent_scatter);
BENCHMARK(HomoEarth_SIHelmDM_flight);
BENCHMARK(HomoEarth_SIHelmDM_scatter);
BENCHMARK_MAIN();
