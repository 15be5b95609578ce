// Scaling of simulate_ensemble with the number of threads, beside a pure
// arithmetic loop that shows what the machine itself gives on as many
// threads (on a shared or hyper-threaded machine it stays below linear).
// Rates are particles/s (items/s) in real time; parallel efficiency is
// rate(threads) / (threads * rate(1)) of the same benchmark.
//
// Workloads: the halo source with the Earth moving at 232 km/s, crossings of
// 1.4 km depth, Tcut = 1e-10 GeV, SIDM m = 0.5 GeV with sigma0 = 1e-34 cm^2
// (about 7.5 scatterings per particle in the homogeneous Earth, 18 in the
// layered one) or 1e-40 cm^2 (no scattering: the per-particle cost alone).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "velunith/Ensemble.hpp"
#include "velunith/HomoEarth.hpp"
#include "velunith/PREMEarth.hpp"
#include "velunith/SIDM.hpp"

namespace {

using Vec = Eigen::Vector3d;
using velunith::unit::cm;
using velunith::unit::km;
using velunith::unit::sec;

template <class E>
void ensemble(benchmark::State& state, double sigma0_cm2, std::uint64_t per_thread) {
  velunith::SIDM<Vec, double> p(sigma0_cm2 * cm * cm, 0.5);
  E earth;
  earth.setCache(p);
  const auto source = velunith::EnsembleSource<Vec, double>::halo(Vec(0, 232 * km / sec, 0));
  const unsigned threads = static_cast<unsigned>(state.range(0));
  const std::uint64_t n = per_thread * threads;
  std::uint64_t first = 0, scatterings = 0;
  for (auto _ : state) {
    const auto r = velunith::simulate_ensemble(p, earth, source, first, n, 1, 1e-10,
                                               std::vector<double>{1.4 * km}, threads);
    for (auto k : r.n_scatter) scatterings += k;
    first += n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
  state.counters["scatterings/s"] =
      benchmark::Counter(static_cast<double>(scatterings), benchmark::Counter::kIsRate);
}

void HomoEarth_SIDM(benchmark::State& s) {
  ensemble<velunith::HomoEarth<Vec, double>>(s, 1e-34, 20000);
}
void HomoEarth_SIDM_no_scattering(benchmark::State& s) {
  ensemble<velunith::HomoEarth<Vec, double>>(s, 1e-40, 100000);
}
void PREMEarth_SIDM(benchmark::State& s) {
  ensemble<velunith::PREMEarth<Vec, double>>(s, 1e-34, 5000);
}

// The machine's own scaling: independent arithmetic (a square root and a
// logarithm per step) on each thread, nothing shared.
void ComputeBaseline(benchmark::State& state) {
  const unsigned threads = static_cast<unsigned>(state.range(0));
  const long steps = 4000000;
  for (auto _ : state) {
    std::vector<double> sums(8 * threads);
    std::vector<std::thread> pool;
    for (unsigned w = 0; w < threads; ++w)
      pool.emplace_back([&sums, w, steps] {
        double s = 0;
        for (long i = 1; i <= steps; ++i) s += std::log(i * 1.0000001) * std::sqrt(double(i));
        sums[8 * w] = s;
      });
    for (auto& t : pool) t.join();
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * steps * threads));
}

void thread_counts(benchmark::internal::Benchmark* b) {
  const unsigned all = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t : {1u, 2u, 4u, 8u, 16u})
    if (t < all) b->Arg(t);
  b->Arg(all);
  b->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

}  // namespace

BENCHMARK(ComputeBaseline)->Apply(thread_counts);
BENCHMARK(HomoEarth_SIDM_no_scattering)->Apply(thread_counts);
BENCHMARK(HomoEarth_SIDM)->Apply(thread_counts);
BENCHMARK(PREMEarth_SIDM)->Apply(thread_counts);

BENCHMARK_MAIN();
