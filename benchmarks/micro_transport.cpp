// Micro-benchmarks of the per-step work: one free flight and one scattering
// for each combination of particle model and Earth model, and one halo
// initial condition with inject (the drivers' functions and the ensemble's
// fast sampling). Each iteration restarts the particle from the same state
// at 1 km depth, so the numbers measure a single step, not a whole track.
#include <benchmark/benchmark.h>

#include <memory>
#include <type_traits>

#include "velunith/Ensemble.hpp"
#include "velunith/HomoEarth.hpp"
#include "velunith/PREMEarth.hpp"
#include "velunith/PREMEarthDelta.hpp"
#include "velunith/SIDM.hpp"
#include "velunith/SIHelmDM.hpp"
#include "velunith/SIModelDM.hpp"

namespace {

using Vec = Eigen::Vector3d;
using velunith::unit::cm;
using velunith::unit::km;

// A halo-like particle 1 km below the surface moving inward at 300 km/s
// (times `scale`).
template <class P>
void place(P& p, double scale = 1) {
  p.setR(Vec(0, 0, velunith::constant::rEarth - 1 * km));
  p.setV(Vec(0.3, 0.2, -1.0).normalized() * (scale * 300 * km / velunith::unit::sec));
  p.in_earth = true;
}

// The workload's particle.
const double kWorkloadMass = 10.0;               // GeV
const double kWorkloadSigma0 = 1e-37 * cm * cm;  // 1/GeV^2

// The Helm model of the workload (10 GeV, 1e-37 cm^2) with tables for the
// targets.
std::unique_ptr<velunith::SIHelmDM<Vec, double>> helm(
    const std::vector<velunith::Target>& targets) {
  auto p = std::make_unique<velunith::SIHelmDM<Vec, double>>(kWorkloadSigma0, kWorkloadMass);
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

// As flight, with the speed alternating between 300 and 300.3 km/s, so
// that every flight has another kinetic energy than the one before (no
// reuse of a table position).
template <class P, class E>
void flight_new_energy(benchmark::State& state, P& p, E& earth) {
  velunith::RandomNumber<double> rn(1);
  int i = 0;
  for (auto _ : state) {
    place(p, (++i & 1) ? 1.0 : 1.001);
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

// The Helm workload side by side: the same particle (10 GeV, 1e-37 cm^2)
// with constant cross-sections (SIDM, cached), with the Helm form factor on
// the drivers' path (cross-sections recomputed before every flight) and with
// the Helm form factor on the table path (useCrossSectionTable, as the
// ensemble uses it). Flights alternate between two energies.

template <class E>
void workload_flight_constant(benchmark::State& s) {
  velunith::SIDM<Vec, double> p(kWorkloadSigma0, kWorkloadMass);
  E e;
  e.setCache(p);
  flight_new_energy(s, p, e);
}
template <class E>
void workload_flight_helm_direct(benchmark::State& s) {
  E e;
  if constexpr (!std::is_same<E, velunith::HomoEarth<Vec, double>>::value)
    e.cross_section_energy_dependent = true;
  auto p = helm(e.getTargets());
  flight_new_energy(s, *p, e);
}
template <class E>
void workload_flight_helm_table(benchmark::State& s) {
  E e;
  auto p = helm(e.getTargets());
  e.useCrossSectionTable(*p);
  flight_new_energy(s, *p, e);
}
template <class E>
void workload_scatter_constant(benchmark::State& s) {
  velunith::SIDM<Vec, double> p(kWorkloadSigma0, kWorkloadMass);
  E e;
  e.setCache(p);
  scattering(s, p, e);
}
// The drivers' path: the choice of nucleus reads the probabilities of the
// flight before (set here once, at the particle's energy).
template <class E>
void workload_scatter_helm_direct(benchmark::State& s) {
  E e;
  auto p = helm(e.getTargets());
  place(*p);
  e.setCache(*p);
  scattering(s, *p, e);
}
template <class E>
void workload_scatter_helm_table(benchmark::State& s) {
  E e;
  auto p = helm(e.getTargets());
  e.useCrossSectionTable(*p);
  scattering(s, *p, e);
}

// The one-off cost of the table path: building the table of an Earth model
// for the workload's Helm model (what useCrossSectionTable does once, before
// the copies for the threads are made), and calling it again on a model that
// holds a table built for the same particle model (the knots compared, the
// table kept).
template <class E>
void workload_table_build(benchmark::State& s) {
  E e;
  auto p = helm(e.getTargets());
  for (auto _ : s) {
    e.dropCrossSectionTable();
    e.useCrossSectionTable(*p);
    benchmark::DoNotOptimize(e.crossSectionTable());
  }
}
template <class E>
void workload_table_reuse(benchmark::State& s) {
  E e;
  auto p = helm(e.getTargets());
  e.useCrossSectionTable(*p);
  for (auto _ : s) {
    e.useCrossSectionTable(*p);
    benchmark::DoNotOptimize(e.crossSectionTable());
  }
}

using PREM = velunith::PREMEarth<Vec, double>;
using PREMDelta = velunith::PREMEarthDelta<Vec, double>;
using Homo = velunith::HomoEarth<Vec, double>;

}  // namespace

BENCHMARK_TEMPLATE(workload_flight_constant, PREM);
BENCHMARK_TEMPLATE(workload_flight_helm_direct, PREM);
BENCHMARK_TEMPLATE(workload_flight_helm_table, PREM);
BENCHMARK_TEMPLATE(workload_flight_constant, PREMDelta);
BENCHMARK_TEMPLATE(workload_flight_helm_direct, PREMDelta);
BENCHMARK_TEMPLATE(workload_flight_helm_table, PREMDelta);
BENCHMARK_TEMPLATE(workload_flight_constant, Homo);
BENCHMARK_TEMPLATE(workload_flight_helm_direct, Homo);
BENCHMARK_TEMPLATE(workload_flight_helm_table, Homo);
BENCHMARK_TEMPLATE(workload_scatter_constant, PREM);
BENCHMARK_TEMPLATE(workload_scatter_helm_direct, PREM);
BENCHMARK_TEMPLATE(workload_scatter_helm_table, PREM);
BENCHMARK_TEMPLATE(workload_scatter_constant, Homo);
BENCHMARK_TEMPLATE(workload_scatter_helm_direct, Homo);
BENCHMARK_TEMPLATE(workload_scatter_helm_table, Homo);
BENCHMARK_TEMPLATE(workload_table_build, PREM)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(workload_table_build, Homo)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(workload_table_reuse, PREM)->Unit(benchmark::kMicrosecond);

// One halo initial condition (Earth at 232 km/s) and inject, with each
// sampling of the ensemble's source.
void halo_initial_condition(benchmark::State& state, velunith::EnsembleSampling sampling) {
  velunith::SIDM<Vec, double> p(1e-40 * cm * cm, 0.5);
  auto source =
      velunith::EnsembleSource<Vec, double>::halo(Vec(0, 232 * km / velunith::unit::sec, 0));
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

// One scattering of the workload's particle on the homogeneous Earth with
// the interaction models' exact recoil samplers (a light mediator, and a
// massive one of 10 MeV), beside the Helm table sampler above.
template <class... Args>
void model_scatter(benchmark::State& s, Args... args) {
  velunith::HomoEarth<Vec, double> e;
  velunith::SIModelDM<Vec, double> p(kWorkloadSigma0, kWorkloadMass, args...);
  for (const auto& t : e.getTargets()) p.initCrossSectionCDF(1e-16, 1e-4, t, 200);
  scattering(s, p, e);
}
void HomoEarth_SIModelDM_light_scatter(benchmark::State& s) {
  model_scatter(s, "helm", 1.0, "light", 0.0);
}
void HomoEarth_SIModelDM_10MeV_scatter(benchmark::State& s) {
  model_scatter(s, "helm", 1.0, "massive", 10 * velunith::unit::MeV);
}

// The copy of the workload's Helm model (tables of the layered Earth's
// nuclei, 1000 points each) that the engine makes for every worker of every
// call.
void SIHelmDM_clone(benchmark::State& s) {
  PREM e;
  auto p = std::make_unique<velunith::SIHelmDM<Vec, double>>(kWorkloadSigma0, kWorkloadMass);
  for (const auto& t : e.getTargets()) p->initCrossSectionCDF(1e-10, 1e-4, t, 1000);
  for (auto _ : s) benchmark::DoNotOptimize(p->clone());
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
BENCHMARK(HomoEarth_SIModelDM_light_scatter);
BENCHMARK(HomoEarth_SIModelDM_10MeV_scatter);
BENCHMARK(SIHelmDM_clone);
BENCHMARK_MAIN();
