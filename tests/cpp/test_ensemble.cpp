// Ensemble engine: bit-identical results across thread counts and index
// splits, agreement with the single-particle path (depths, one sphere, full
// tracks), isolated failures, cancellation, argument checks, and the Helm
// model's clone.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velunith/Ensemble.hpp"
#include "velunith/HomoEarth.hpp"
#include "velunith/Initialization.hpp"
#include "velunith/PREMEarth.hpp"
#include "velunith/PREMEarthDelta.hpp"
#include "velunith/SIDM.hpp"
#include "velunith/SIHelmDM.hpp"
#include "velunith/Simulation.hpp"

namespace {

using Vec = Eigen::Vector3d;
using velunith::EnsembleResult;
using velunith::EnsembleStatus;
using Source = velunith::EnsembleSource<Vec, double>;
namespace unit = velunith::unit;
namespace constant = velunith::constant;

const double cm2 = unit::cm * unit::cm;
const Vec kVEarth(0, 232 * unit::km / unit::sec, 0);

std::int8_t code(EnsembleStatus s) { return static_cast<std::int8_t>(s); }

void expect_same(const EnsembleResult<double>& a, const EnsembleResult<double>& b) {
  EXPECT_EQ(a.particle, b.particle);
  EXPECT_EQ(a.depth, b.depth);
  EXPECT_EQ(a.t, b.t);  // exact: the same bits, not just close
  EXPECT_EQ(a.T, b.T);
  EXPECT_EQ(a.r, b.r);
  EXPECT_EQ(a.p3, b.p3);
  EXPECT_EQ(a.n_scatter, b.n_scatter);
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(a.error_particle, b.error_particle);
  EXPECT_EQ(a.error_message, b.error_message);
  EXPECT_EQ(a.cancelled, b.cancelled);
}

// The results of consecutive index ranges, one after the other.
EnsembleResult<double> concat(std::vector<EnsembleResult<double>> parts) {
  EnsembleResult<double> all;
  auto cat = [](auto& a, const auto& b) { a.insert(a.end(), b.begin(), b.end()); };
  for (auto& p : parts) {
    cat(all.particle, p.particle);
    cat(all.depth, p.depth);
    cat(all.t, p.t);
    cat(all.T, p.T);
    cat(all.r, p.r);
    cat(all.p3, p.p3);
    cat(all.n_scatter, p.n_scatter);
    cat(all.status, p.status);
    cat(all.v_initial, p.v_initial);
    cat(all.error_particle, p.error_particle);
    cat(all.error_message, p.error_message);
    all.cancelled = all.cancelled || p.cancelled;
  }
  return all;
}

// SIDM that raises `cancel` at the after-th scattering of all its copies
// (the engine's per-thread copies share the counter and the flag).
template <typename V, typename T>
struct CancellingSIDM : velunith::SIDM<V, T> {
  CancellingSIDM(const velunith::SIDM<V, T>& base, std::atomic<std::uint64_t>* t_count,
                 std::atomic<bool>* t_cancel, std::uint64_t t_after)
      : velunith::SIDM<V, T>(base), count(t_count), cancel(t_cancel), after(t_after) {}
  T scatteringSampleTr(const velunith::Target& t, velunith::RandomNumber<T>& rn) override {
    if (count->fetch_add(1) + 1 == after) cancel->store(true);
    return velunith::SIDM<V, T>::scatteringSampleTr(t, rn);
  }
  std::atomic<std::uint64_t>* count;
  std::atomic<bool>* cancel;
  std::uint64_t after;
};

// A Helm model with tables for every PREM nucleus up to recoils of Trmax.
std::unique_ptr<velunith::SIHelmDM<Vec, double>> helm(double Trmax) {
  auto p = std::make_unique<velunith::SIHelmDM<Vec, double>>(1e-37 * cm2, 10.0);
  const char* names[] = {"O", "Mg", "Si", "Fe", "Ca", "Al", "Na", "Cr", "Ni", "Mn", "S", "C", "P"};
  const int Z[] = {8, 12, 14, 26, 20, 13, 11, 24, 28, 25, 16, 6, 15};
  const int A[] = {16, 24, 28, 56, 40, 27, 23, 52, 58, 55, 32, 12, 31};
  for (int i = 0; i < 13; ++i)
    p->initCrossSectionCDF(1e-12, Trmax,
                           velunith::Target(names[i], Z[i], A[i], A[i] * constant::mu), 300);
  p->initCrossSectionCDF(1e-12, Trmax, velunith::Target("H", 1, 1, constant::mp), 300);
  return p;
}

// Many scatterings per particle, some fall below the cut: m = 0.5 GeV,
// sigma0 = 1e-32 cm^2 in the cached layered Earth.
struct LayeredFixture : ::testing::Test {
  velunith::SIDM<Vec, double> p{1e-32 * cm2, 0.5};
  velunith::PREMEarth<Vec, double> earth;
  std::vector<double> depths{1.4 * unit::km, 100 * unit::km, 1000 * unit::km};
  Source halo = Source::halo(kVEarth);
  double Tcut = 1e-7;  // GeV
  void SetUp() override { earth.setCache(p); }
};

TEST_F(LayeredFixture, BitIdenticalForAnyThreadCountAndSplit) {
  const std::uint64_t seed = 20261218, n = 300;
  for (const auto sampling : {Source::driver_sampling, Source::fast_sampling}) {
    SCOPED_TRACE(static_cast<int>(sampling));
    Source s = halo;
    s.sampling = sampling;
    const auto one = velunith::simulate_ensemble(p, earth, s, 0, n, seed, Tcut, depths, 1);
    // The workload exercises both endings and many crossings.
    int left = 0, cut = 0;
    for (auto st : one.status) {
      left += st == code(EnsembleStatus::left_earth);
      cut += st == code(EnsembleStatus::below_Tcut);
    }
    EXPECT_GT(left, 0);
    EXPECT_GT(cut, 0);
    EXPECT_GT(one.particle.size(), n);

    for (unsigned threads : {2u, 5u, 0u})
      expect_same(one, velunith::simulate_ensemble(p, earth, s, 0, n, seed, Tcut, depths, threads));
    expect_same(
        one,
        concat({velunith::simulate_ensemble(p, earth, s, 0, 1, seed, Tcut, depths, 3),
                velunith::simulate_ensemble(p, earth, s, 1, 170, seed, Tcut, depths, 4),
                velunith::simulate_ensemble(p, earth, s, 171, n - 171, seed, Tcut, depths, 1)}));
    // The caller's models are only read.
    expect_same(one, velunith::simulate_ensemble(p, earth, s, 0, n, seed, Tcut, depths, 1));
    // A different seed gives a different history.
    EXPECT_NE(one.t, velunith::simulate_ensemble(p, earth, s, 0, n, seed + 1, Tcut, depths).t);
  }
  // The two samplings draw differently.
  Source fast = halo;
  fast.sampling = Source::fast_sampling;
  EXPECT_NE(velunith::simulate_ensemble(p, earth, halo, 0, 10, seed, Tcut, depths).v_initial,
            velunith::simulate_ensemble(p, earth, fast, 0, 10, seed, Tcut, depths).v_initial);
}

// Events of simulate_cross_depth flattened like the ensemble's arrays.
template <typename P, typename E>
void single_path(P& q, E& earth, const Source& s, std::uint64_t seed, std::uint64_t i, double Tcut,
                 const std::vector<double>& depths, EnsembleResult<double>& out) {
  auto rn = velunith::ensemble_random_number<double>(seed, i);
  velunith::ensemble_initial_condition(q, s, rn);
  velunith::inject(q);
  const auto events = velunith::simulate_cross_depth(q, earth, Tcut, depths, rn);
  for (std::size_t k = 0; k < events.size(); ++k) {
    for (const auto& e : events[k]) {
      out.particle.push_back(i);
      out.depth.push_back(static_cast<std::uint32_t>(k));
      out.t.push_back(e.t);
      out.T.push_back(e.T);
      for (int c = 0; c < 3; ++c) out.r.push_back(e.r[c]);
      for (int c = 0; c < 3; ++c) out.p3.push_back(e.p3[c]);
    }
  }
}

template <typename P, typename E>
void expect_single_path_agreement(const P& p, const E& earth, const Source& s, double Tcut,
                                  const std::vector<double>& depths) {
  const std::uint64_t seed = 7, first = 1000, n = 40;
  const auto ens = velunith::simulate_ensemble(p, earth, s, first, n, seed, Tcut, depths, 4);
  EnsembleResult<double> ref;
  auto q = velunith::detail::ensemble_clone(p);
  auto e = velunith::detail::ensemble_clone(earth);
  for (std::uint64_t i = first; i < first + n; ++i)
    single_path(*q, *e, s, seed, i, Tcut, depths, ref);
  ASSERT_GT(ref.t.size(), 0u);
  EXPECT_EQ(ens.particle, ref.particle);
  EXPECT_EQ(ens.depth, ref.depth);
  EXPECT_EQ(ens.t, ref.t);
  EXPECT_EQ(ens.T, ref.T);
  EXPECT_EQ(ens.r, ref.r);
  EXPECT_EQ(ens.p3, ref.p3);
  for (auto st : ens.status) EXPECT_NE(st, code(EnsembleStatus::library_error));
}

TEST_F(LayeredFixture, SameEventsAsTheSingleParticlePathForEverySource) {
  expect_single_path_agreement(p, earth, halo, Tcut, depths);
  expect_single_path_agreement(p, earth, Source::direction(1e-6, 0.3, -1.2), Tcut, depths);
  expect_single_path_agreement(p, earth, Source::isotropic(1e-6), Tcut, depths);
}

TEST(Ensemble, SameEventsAsTheSingleParticlePathForHomoEarthAndHelm) {
  velunith::SIDM<Vec, double> p(1e-32 * cm2, 0.5);
  velunith::HomoEarth<Vec, double> homo;  // no cache: cross-sections each flight
  const std::vector<double> depths{1.4 * unit::km, 3000 * unit::km};
  expect_single_path_agreement(p, homo, Source::halo(kVEarth), 0.0, depths);

  // Energy-dependent layered Earth with the Helm model (cloned per thread).
  auto h = helm(1e-4);
  h->sigma0 = 1e-34 * cm2;
  velunith::PREMEarth<Vec, double> prem(constant::rEarth, unit::m, true);
  expect_single_path_agreement(*h, prem, Source::halo(kVEarth), 1e-9, depths);
}

// The engine calls its copies of the models directly, the drivers through
// the interfaces: the same bits also for delta tracking, with constant
// cross-sections and with the Helm model on the cross-section table.
TEST(Ensemble, SameEventsAsTheSingleParticlePathForPREMEarthDelta) {
  const std::vector<double> depths{1.4 * unit::km, 3000 * unit::km};
  velunith::SIDM<Vec, double> p(1e-33 * cm2, 1.0);
  velunith::PREMEarthDelta<Vec, double> delta;
  delta.setCache(p);
  expect_single_path_agreement(p, delta, Source::halo(kVEarth), 1e-9, depths);
  auto h = helm(1e-4);
  h->sigma0 = 1e-34 * cm2;
  velunith::PREMEarthDelta<Vec, double> table;
  table.useCrossSectionTable(*h);
  expect_single_path_agreement(*h, table, Source::halo(kVEarth), 1e-9, depths);
}

// Several runs of the engine at once on the same models (as a campaign's
// chunks side by side do): the engine only reads the caller's models and
// works on its own copies, so each run gives the bits it gives alone, and
// the thread sanitizer sees no race on the shared Helm tables or the table.
TEST(Ensemble, ConcurrentRunsOnSharedModelsGiveTheirOwnResults) {
  const std::vector<double> depths{1.4 * unit::km, 3000 * unit::km};
  auto h = helm(1e-4);
  h->sigma0 = 1e-34 * cm2;
  velunith::PREMEarthDelta<Vec, double> table;
  table.useCrossSectionTable(*h);
  const Source s = Source::halo(kVEarth);
  const std::uint64_t seed = 7, n = 40;
  std::vector<EnsembleResult<double>> alone, together(4);
  for (std::uint64_t k = 0; k < 4; ++k)
    alone.push_back(velunith::simulate_ensemble(*h, table, s, k * n, n, seed, 1e-9, depths, 1));
  std::vector<std::thread> runs;
  for (std::uint64_t k = 0; k < 4; ++k)
    runs.emplace_back([&, k] {
      together[k] = velunith::simulate_ensemble(*h, table, s, k * n, n, seed, 1e-9, depths, 1);
    });
  for (auto& t : runs) t.join();
  for (std::uint64_t k = 0; k < 4; ++k) expect_same(alone[k], together[k]);
}

using Record = velunith::EnsembleRecord<Vec, double>;

// Appends events of particle i with depth index 0, like the ensemble.
void push_events(std::uint64_t i, const std::vector<velunith::Event<Vec, double>>& events,
                 EnsembleResult<double>& out) {
  for (const auto& e : events) {
    out.particle.push_back(i);
    out.depth.push_back(0);
    out.t.push_back(e.t);
    out.T.push_back(e.T);
    for (int c = 0; c < 3; ++c) out.r.push_back(e.r[c]);
    for (int c = 0; c < 3; ++c) out.p3.push_back(e.p3[c]);
  }
}

// The single-particle path of a sphere or a track record: the particle's
// stream, initial condition, inject, then simulate_cross_sphere or
// simulate_track. A particle whose driver throws leaves no events and its
// index goes to error_particle.
template <typename P, typename E>
EnsembleResult<double> single_path_record(P& q, E& earth, const Source& s, const Record& rec,
                                          std::uint64_t seed, std::uint64_t first, std::uint64_t n,
                                          double Tcut) {
  EnsembleResult<double> out;
  for (std::uint64_t i = first; i < first + n; ++i) {
    auto rn = velunith::ensemble_random_number<double>(seed, i);
    velunith::ensemble_initial_condition(q, s, rn);
    velunith::inject(q);
    try {
      if (rec.mode == Record::sphere_mode)
        push_events(i, velunith::simulate_cross_sphere(q, earth, Tcut, rec.r0, rec.R, rn), out);
      else
        push_events(i, velunith::simulate_track(q, earth, Tcut, rn), out);
    } catch (const std::runtime_error&) {
      out.error_particle.push_back(i);
    }
  }
  return out;
}

void expect_same_events(const EnsembleResult<double>& ens, const EnsembleResult<double>& ref) {
  EXPECT_EQ(ens.particle, ref.particle);
  EXPECT_EQ(ens.depth, ref.depth);
  EXPECT_EQ(ens.t, ref.t);  // exact: the same bits
  EXPECT_EQ(ens.T, ref.T);
  EXPECT_EQ(ens.r, ref.r);
  EXPECT_EQ(ens.p3, ref.p3);
}

// The sphere and track records equal the single-particle drivers for 1 and
// 4 threads and for a split of the index range.
template <typename P, typename E>
void expect_record_agreement(const P& p, const E& earth, const Source& s, const Record& rec,
                             double Tcut) {
  const std::uint64_t seed = 31, first = 2000, n = 120;
  auto q = velunith::detail::ensemble_clone(p);
  auto e = velunith::detail::ensemble_clone(earth);
  const auto ref = single_path_record(*q, *e, s, rec, seed, first, n, Tcut);
  ASSERT_GE(ref.t.size(), 10u);  // enough events to compare
  ASSERT_TRUE(ref.error_particle.empty());
  const auto one = velunith::simulate_ensemble(p, earth, s, rec, first, n, seed, Tcut, 1);
  expect_same_events(one, ref);
  for (auto st : one.status)
    EXPECT_TRUE(st == code(EnsembleStatus::left_earth) || st == code(EnsembleStatus::below_Tcut));
  expect_same(one, velunith::simulate_ensemble(p, earth, s, rec, first, n, seed, Tcut, 4));
  expect_same(
      one,
      concat({velunith::simulate_ensemble(p, earth, s, rec, first, 7, seed, Tcut, 4),
              velunith::simulate_ensemble(p, earth, s, rec, first + 7, n - 7, seed, Tcut, 2)}));
}

Record off_centre_sphere() {
  return Record::sphere(Vec(0, 0, 64 * unit::km), constant::rEarth - 60 * unit::km);
}

TEST_F(LayeredFixture, SphereRecordGivesTheEventsOfSimulateCrossSphere) {
  // A sphere off the centre, 4 km above the surface at the +z pole and 124
  // km deep at the -z pole.
  const Record sphere = off_centre_sphere();
  expect_record_agreement(p, earth, halo, sphere, Tcut);
  expect_record_agreement(p, earth, Source::isotropic(1e-6), sphere, Tcut);
  // A sphere around the centre, against the depth record of the same radius.
  const double d = 100 * unit::km;
  const auto at_depth = velunith::simulate_ensemble(p, earth, halo, 0, 60, 5, Tcut, {d}, 3);
  const auto centred = velunith::simulate_ensemble(
      p, earth, halo, Record::sphere(Vec::Zero(), constant::rEarth - d), 0, 60, 5, Tcut, 3);
  ASSERT_GT(at_depth.t.size(), 0u);
  expect_same(at_depth, centred);
}

TEST_F(LayeredFixture, TrackRecordGivesTheEventsOfSimulateTrack) {
  expect_record_agreement(p, earth, halo, Record::track(), Tcut);
  expect_record_agreement(p, earth, Source::direction(1e-6, 0.3, -1.2), Record::track(), Tcut);
  // One event before each flight plus the final state: n_scatter + 2 events
  // for a particle that left (its last flight had no scattering after it),
  // n_scatter + 1 for one that fell below the cut.
  const auto res = velunith::simulate_ensemble(p, earth, halo, Record::track(), 0, 50, 9, Tcut, 2);
  std::vector<std::uint64_t> per(50, 0);
  for (auto i : res.particle) ++per[i];
  int left = 0, cut = 0;
  for (std::size_t i = 0; i < 50; ++i) {
    const bool l = res.status[i] == code(EnsembleStatus::left_earth);
    const bool c = res.status[i] == code(EnsembleStatus::below_Tcut);
    ASSERT_TRUE(l || c) << i;
    left += l;
    cut += c;
    EXPECT_EQ(per[i], res.n_scatter[i] + (l ? 2 : 1)) << i;
  }
  EXPECT_GT(left, 0);
  EXPECT_GT(cut, 0);
}

TEST(Ensemble, SphereAndTrackRecordsOnHomoEarthAndHelm) {
  velunith::SIDM<Vec, double> p(1e-32 * cm2, 0.5);
  velunith::HomoEarth<Vec, double> homo;  // no cache
  expect_record_agreement(p, homo, Source::halo(kVEarth), off_centre_sphere(), 0.0);
  expect_record_agreement(p, homo, Source::halo(kVEarth), Record::track(), 0.0);
  auto h = helm(1e-4);
  h->sigma0 = 1e-34 * cm2;
  velunith::PREMEarth<Vec, double> prem(constant::rEarth, unit::m, true);
  expect_record_agreement(*h, prem, Source::halo(kVEarth), Record::track(), 1e-9);
}

// Makes its own position NaN when it scatters deep inside the Earth.
template <typename V, typename D>
class LostPositionDM : public velunith::SIDM<V, D> {
 public:
  using velunith::SIDM<V, D>::SIDM;
  D scatteringSampleTr(const velunith::Target& t, velunith::RandomNumber<D>& rn) override {
    if (velunith::vec_norm(this->r) < 0.995 * constant::rEarth) this->r = V::Constant(std::nan(""));
    return velunith::SIDM<V, D>::scatteringSampleTr(t, rn);
  }
};

TEST(Ensemble, SphereRecordTurnsANaNPositionIntoALibraryError) {
  LostPositionDM<Vec, double> p(1e-32 * cm2, 0.5);
  velunith::HomoEarth<Vec, double> earth;
  earth.setCache(p);
  const Record sphere = Record::sphere(Vec::Zero(), constant::rEarth - 10 * unit::km);
  const Source s = Source::isotropic(1e-6);
  const std::uint64_t seed = 4, n = 60;
  testing::internal::CaptureStdout();  // the check writes |r|, |v|, |p3| there
  const auto res = velunith::simulate_ensemble(p, earth, s, sphere, 0, n, seed, 0.0, 4);
  auto q = velunith::detail::ensemble_clone(p);
  auto e = velunith::detail::ensemble_clone(earth);
  const auto ref = single_path_record(*q, *e, s, sphere, seed, 0, n, 0.0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("p.r.norm = "), std::string::npos);
  // The same particles fail as in simulate_cross_sphere, the others keep
  // their events.
  ASSERT_GT(ref.error_particle.size(), 0u);
  ASSERT_LT(ref.error_particle.size(), n);
  EXPECT_EQ(res.error_particle, ref.error_particle);
  for (auto i : res.error_particle) EXPECT_EQ(res.status[i], code(EnsembleStatus::library_error));
  EXPECT_EQ(res.error_message,
            std::vector<std::string>(ref.error_particle.size(),
                                     "simulate_ensemble: the particle position is not a number"));
  ASSERT_GT(ref.t.size(), 0u);
  expect_same_events(res, ref);
}

TEST_F(LayeredFixture, BadRecordsAreRefusedBeforeAnyWork) {
  auto refuses = [&](const Record& rec) {
    EXPECT_THROW(velunith::simulate_ensemble(p, earth, halo, rec, 0, 10, 1, Tcut),
                 std::invalid_argument);
  };
  Record unknown = Record::track();
  unknown.mode = static_cast<velunith::EnsembleRecordMode>(3);
  refuses(unknown);
  Record sphere_with_depths = Record::sphere(Vec::Zero(), constant::rEarth / 2);
  sphere_with_depths.depths = depths;
  refuses(sphere_with_depths);
  Record track_with_depths = Record::track();
  track_with_depths.depths = depths;
  refuses(track_with_depths);
  for (double R : {0.0, -1.0, std::nan(""), HUGE_VAL}) refuses(Record::sphere(Vec::Zero(), R));
  refuses(Record::sphere(Vec(0, std::nan(""), 0), constant::rEarth / 2));
  refuses(Record::sphere(Vec(HUGE_VAL, 0, 0), constant::rEarth / 2));
  refuses(Record::at_depths({0.0}));
  EXPECT_NO_THROW(velunith::simulate_ensemble(p, earth, halo, Record::track(), 0, 2, 1, Tcut));
}

// Throws for recoils deep inside the Earth: a model failure that depends
// only on the particle's own history.
template <typename V, typename D>
class DeepFailDM : public velunith::SIDM<V, D> {
 public:
  using velunith::SIDM<V, D>::SIDM;
  D scatteringSampleTr(const velunith::Target& t, velunith::RandomNumber<D>& rn) override {
    if (velunith::vec_norm(this->r) < 0.995 * constant::rEarth)
      throw std::runtime_error("deep failure");
    return velunith::SIDM<V, D>::scatteringSampleTr(t, rn);
  }
};

TEST(Ensemble, FailuresAreRecordedPerParticleAndDoNotStopTheOthers) {
  DeepFailDM<Vec, double> p(1e-32 * cm2, 0.5);
  velunith::HomoEarth<Vec, double> earth;
  earth.setCache(p);
  // A starting disk wider than the Earth: lines beyond its radius miss it.
  const Source wide = Source::isotropic(1e-6, 3 * constant::rEarth, 2 * constant::rEarth);
  const std::uint64_t n = 400;
  const auto res = velunith::simulate_ensemble(p, earth, wide, 0, n, 3, 0.0, {100 * unit::km}, 4);
  ASSERT_EQ(res.status.size(), n);
  int missed = 0, failed = 0, fine = 0;
  std::size_t m = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const auto s = res.status[i];
    if (s == code(EnsembleStatus::library_error)) {
      ASSERT_LT(m, res.error_particle.size());
      EXPECT_EQ(res.error_particle[m], i);
      EXPECT_EQ(res.error_message[m], "deep failure");
      ++m;
    }
    // A miss is an outcome, not a failure: no message.
    missed += s == code(EnsembleStatus::missed_earth);
    failed += s == code(EnsembleStatus::library_error);
    fine += s == code(EnsembleStatus::left_earth);
  }
  EXPECT_EQ(m, res.error_particle.size());
  // A quarter of the disk's area lies in front of the Earth: 100 +- 8.7
  // hits expected; the bounds are more than 5 sigma wide (p < 1e-6).
  EXPECT_GT(n - missed, 55u);
  EXPECT_LT(n - missed, 145u);
  EXPECT_GT(failed, 0);
  EXPECT_GT(fine, 0);
  // Failed particles leave no events; the others are unaffected by them.
  for (auto i : res.particle) EXPECT_EQ(res.status[i], code(EnsembleStatus::left_earth));
  expect_same(res, velunith::simulate_ensemble(p, earth, wide, 0, n, 3, 0.0, {100 * unit::km}, 1));
}

// The bound on scatterings stops a particle at exactly that many, with its
// own status and message, its events dropped; the particles that scatter
// less keep their histories bit for bit.
TEST_F(LayeredFixture, ScatteringBoundStopsAParticleWithItsOwnStatus) {
  const std::uint64_t n = 120, bound = 5;
  const auto free = velunith::simulate_ensemble(p, earth, halo, 0, n, 7, Tcut, depths, 2);
  Record rec = Record::at_depths(depths);
  rec.max_scatterings = bound;
  const auto res = velunith::simulate_ensemble(p, earth, halo, rec, 0, n, 7, Tcut, 3);
  std::size_t stopped = 0, m = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (free.n_scatter[i] < bound) {
      EXPECT_EQ(res.status[i], free.status[i]) << i;
      EXPECT_EQ(res.n_scatter[i], free.n_scatter[i]) << i;
      continue;
    }
    EXPECT_EQ(res.status[i], code(EnsembleStatus::max_scatterings)) << i;
    EXPECT_EQ(res.n_scatter[i], bound) << i;
    ++stopped;
  }
  for (std::size_t k = 0; k < res.error_particle.size(); ++k) {
    if (res.status[res.error_particle[k]] != code(EnsembleStatus::max_scatterings)) continue;
    EXPECT_EQ(res.error_message[k], "stopped after max_scatterings = 5 scatterings");
    ++m;
  }
  EXPECT_GT(stopped, 0u);
  EXPECT_EQ(m, stopped);
  for (auto i : res.particle) EXPECT_LT(res.n_scatter[i], bound);
  EXPECT_EQ(velunith::ensemble_status_names().size(), velunith::kTallyStatuses);
  EXPECT_EQ(velunith::ensemble_status_names()[code(EnsembleStatus::max_scatterings)],
            "max_scatterings");
}

TEST_F(LayeredFixture, CancellationStopsTheRun) {
  std::atomic<bool> cancel{true};
  const auto none = velunith::simulate_ensemble(p, earth, halo, 0, 50, 1, Tcut, depths, 2, &cancel);
  EXPECT_TRUE(none.cancelled);
  EXPECT_EQ(none.status, std::vector<std::int8_t>(50, code(EnsembleStatus::not_run)));
  EXPECT_TRUE(none.particle.empty());

  // The flag is raised from inside the run, at its 2000th scattering (a
  // model hook, so that the moment does not depend on the machine's speed);
  // the run itself would need millions.
  cancel = false;
  std::atomic<std::uint64_t> scatterings{0};
  CancellingSIDM<Vec, double> q(p, &scatterings, &cancel, 2000);
  const std::uint64_t n = 2000000;
  const auto part =
      velunith::simulate_ensemble(q, earth, halo, 0, n, 1, Tcut, std::vector<double>(), 2, &cancel);
  EXPECT_TRUE(part.cancelled);
  ASSERT_EQ(part.status.size(), n);
  EXPECT_EQ(part.status.back(), code(EnsembleStatus::not_run));
  // Particles finished before the flag keep their results.
  const auto done = std::count_if(part.status.begin(), part.status.end(), [](std::int8_t st) {
    return st != code(EnsembleStatus::not_run);
  });
  EXPECT_GT(done, 0);
  // Particles not run, in a block a worker took or in one no worker took,
  // have no scatterings and no initial velocity.
  for (std::size_t i = 0; i < n; ++i) {
    if (part.status[i] != code(EnsembleStatus::not_run)) continue;
    ASSERT_EQ(part.n_scatter[i], 0u) << i;
    ASSERT_TRUE(std::isnan(part.v_initial[3 * i]) && std::isnan(part.v_initial[3 * i + 2])) << i;
  }
  EXPECT_EQ(none.n_scatter, std::vector<std::uint64_t>(50, 0));
  EXPECT_TRUE(std::all_of(none.v_initial.begin(), none.v_initial.end(),
                          [](double v) { return std::isnan(v); }));
}

TEST_F(LayeredFixture, BadArgumentsAreRefusedBeforeAnyWork) {
  auto refuses = [&](const Source& s, std::uint64_t n, std::vector<double> d) {
    EXPECT_THROW(velunith::simulate_ensemble(p, earth, s, 0, n, 1, Tcut, d), std::invalid_argument);
  };
  refuses(halo, 0, depths);
  refuses(halo, 10, {0.0});
  refuses(halo, 10, {constant::rEarth});
  refuses(halo, 10, {-unit::km});
  refuses(halo, 10, {std::nan("")});
  refuses(Source::direction(0, 0, 0), 10, depths);
  refuses(Source::isotropic(-1), 10, depths);
  refuses(Source::isotropic(std::nan("")), 10, depths);
  Source unknown = halo;
  unknown.kind = static_cast<velunith::EnsembleSourceKind>(7);
  refuses(unknown, 10, depths);
  Source unknown_sampling = halo;
  unknown_sampling.sampling = static_cast<velunith::EnsembleSampling>(2);
  refuses(unknown_sampling, 10, depths);
  refuses(Source::halo(kVEarth, 0.9, 0.5), 10, depths);    // vmin > vmax
  refuses(Source::halo(kVEarth, 0, -1, 1.5), 10, depths);  // vesc >= c
  refuses(Source::isotropic(1e-6, 0), 10, depths);
  EXPECT_THROW(velunith::simulate_ensemble(p, earth, halo, UINT64_MAX, 2, 1, Tcut, depths),
               std::invalid_argument);
}

TEST(Ensemble, HelmTablesMustCoverTheSource) {
  velunith::PREMEarth<Vec, double> prem(constant::rEarth, unit::m, true);
  velunith::SIHelmDM<Vec, double> bare(1e-37 * cm2, 10.0);
  EXPECT_THROW(velunith::simulate_ensemble(bare, prem, Source::isotropic(1e-6), 0, 5, 1),
               std::invalid_argument);
  // Recoils up to 1e-9 GeV cannot serve a 1e-3 GeV particle on O.
  auto short_tables = helm(1e-9);
  EXPECT_THROW(velunith::simulate_ensemble(*short_tables, prem, Source::isotropic(1e-3), 0, 5, 1),
               std::invalid_argument);
  // Halo speeds reach vesc + |v_earth|: T up to ~ 3.6e-6 m.
  auto ok = helm(1e-4);
  EXPECT_NO_THROW(velunith::simulate_ensemble(*ok, prem, Source::halo(kVEarth), 0, 5, 1));
}

TEST(Ensemble, StreamsDependOnSeedAndIndexOnly) {
  auto a = velunith::ensemble_random_number<double>(5, 9);
  auto b = velunith::ensemble_random_number<double>(5, 9);
  auto c = velunith::ensemble_random_number<double>(5, 10);
  auto d = velunith::ensemble_random_number<double>(6, 9);
  // High halves matter too.
  auto e = velunith::ensemble_random_number<double>(5, 9 + (std::uint64_t(1) << 32));
  const double x = a.uniform_xi();
  EXPECT_EQ(x, b.uniform_xi());
  EXPECT_NE(x, c.uniform_xi());
  EXPECT_NE(x, d.uniform_xi());
  EXPECT_NE(x, e.uniform_xi());
}

// The collector alone: blocks of very different sizes (the first empty, so
// that the result's arrays must grow many times) handed in by four threads
// in a shuffled order come out in index order, failures included; abort
// releases a worker that waits for a block that never comes.
TEST(EnsembleCollector, PutsBlocksInIndexOrderWhateverOrderTheyEnd) {
  using Events = velunith::detail::EnsembleEvents<double>;
  using Collector = velunith::detail::EnsembleCollector<double>;
  const std::uint64_t n_blocks = 300, block = 10;
  auto events_of = [](std::uint64_t b) { return b == 0 ? 0 : (b * 7919) % 23; };
  Events out;
  Collector collector(out, n_blocks, n_blocks * block, block);
  std::atomic<std::uint64_t> next{0};
  auto work = [&](unsigned w) {
    Collector::Local local;
    std::unique_ptr<Events> buf = local.take();
    for (std::uint64_t b; (b = next.fetch_add(1)) < n_blocks;) {
      if ((b + w) % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      for (std::uint64_t k = 0; k < events_of(b); ++k) {
        buf->particle.push_back(b);
        buf->depth.push_back(static_cast<std::uint32_t>(k));
        buf->t.push_back(b + 0.001 * k);
        buf->T.push_back(-1.0 * b);
        for (int c = 0; c < 3; ++c) buf->r.push_back(b * 10.0 + c);
        for (int c = 0; c < 3; ++c) buf->p3.push_back(-(b * 10.0 + c));
      }
      if (b % 17 == 3) {
        buf->error_particle.push_back(b);
        buf->error_message.push_back("block " + std::to_string(b));
      }
      collector.hand_in(b, buf, local);
      ASSERT_EQ(buf->events(), 0u);
    }
    collector.finish(local);
  };
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < 4; ++w) pool.emplace_back(work, w);
  for (auto& th : pool) th.join();

  std::size_t at = 0;
  std::vector<std::uint64_t> failed;
  for (std::uint64_t b = 0; b < n_blocks; ++b) {
    for (std::uint64_t k = 0; k < events_of(b); ++k, ++at) {
      ASSERT_LT(at, out.events());
      EXPECT_EQ(out.particle.data()[at], b);
      EXPECT_EQ(out.depth.data()[at], k);
      EXPECT_EQ(out.t.data()[at], b + 0.001 * k);
      EXPECT_EQ(out.T.data()[at], -1.0 * b);
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(out.r.data()[3 * at + c], b * 10.0 + c);
        EXPECT_EQ(out.p3.data()[3 * at + c], -(b * 10.0 + c));
      }
    }
    if (b % 17 == 3) failed.push_back(b);
  }
  EXPECT_EQ(out.events(), at);
  EXPECT_EQ(out.r.size(), 3 * at);
  EXPECT_EQ(out.error_particle, failed);
  ASSERT_EQ(out.error_message.size(), failed.size());
  EXPECT_EQ(out.error_message.back(), "block " + std::to_string(failed.back()));

  // Block 0 never comes: the worker that handed in block 1 waits until abort.
  Events out2;
  Collector stalled(out2, 2, 20, 10);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    Collector::Local local;
    std::unique_ptr<Events> buf = local.take();
    buf->t.push_back(1.0);
    stalled.hand_in(1, buf, local);
    stalled.finish(local);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  stalled.abort();
  waiter.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(out2.events(), 0u);
}

TEST(SIHelmDMClone, GivesTheSameValuesAndOutlivesTheOriginal) {
  auto orig = helm(1e-4);
  orig->setV(Vec(7e-4, 0, 0));
  const velunith::Target fe("Fe", 26, 56, 56 * constant::mu);
  const velunith::Target o("O", 8, 16, 16 * constant::mu);
  std::vector<double> expected;
  for (double xi : {1e-9, 0.1, 0.5, 0.999}) expected.push_back(orig->inverseCDF(xi, fe));
  const double sigma_o = orig->totalCrossSection(o);

  auto copy = orig->clone();
  orig.reset();  // the clone owns its own tables
  EXPECT_EQ(copy->m, 10.0);
  const velunith::SIHelmDM<Vec, double> same_state(1e-37 * cm2, 10.0, 0, Vec::Zero(),
                                                   Vec(7e-4, 0, 0));
  EXPECT_EQ(copy->T, same_state.T);
  EXPECT_EQ(copy->p3, same_state.p3);
  EXPECT_EQ(copy->totalCrossSection(o), sigma_o);
  std::vector<double> got;
  for (double xi : {1e-9, 0.1, 0.5, 0.999}) got.push_back(copy->inverseCDF(xi, fe));
  EXPECT_EQ(got, expected);

  // A clone without tables behaves like the original without tables.
  velunith::SIHelmDM<Vec, double> bare;
  auto bare_copy = bare.clone();
  EXPECT_THROW(bare_copy->totalCrossSection(o), std::out_of_range);
}

}  // namespace
