// The ensemble's memory cache: which blocks it keeps and hands out again,
// its limits in size and time, and runs whose results are written to reused
// memory.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "velunith/Ensemble.hpp"
#include "velunith/EnsembleMemory.hpp"
#include "velunith/HomoEarth.hpp"
#include "velunith/SIDM.hpp"

namespace {

using velunith::detail::EnsembleBuffer;
using velunith::detail::EnsembleMemoryCache;
constexpr std::size_t MiB = std::size_t(1) << 20;

// Waits up to `seconds` for the cache to hold nothing; true if it did.
bool empties_within(const EnsembleMemoryCache& cache, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (cache.cached() > 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(EnsembleMemoryCache, KeepsLargeBlocksAndHandsOutTheBestFit) {
  EnsembleMemoryCache cache(60.0);
  // Small blocks are not kept.
  std::size_t small = 1000;
  cache.deallocate(cache.allocate(small), small);
  EXPECT_EQ(small, 1000u);
  EXPECT_EQ(cache.cached(), 0u);

  // Large ones are rounded up to 2 MiB and kept when freed.
  std::size_t a = 9 * MiB + 1, b = 16 * MiB, c = 40 * MiB;
  void* pa = cache.allocate(a);
  void* pb = cache.allocate(b);
  void* pc = cache.allocate(c);
  EXPECT_EQ(a, 10 * MiB);
  EXPECT_EQ(b, 16 * MiB);
  std::memset(pa, 1, a);  // the whole block is usable
  cache.deallocate(pa, a);
  cache.deallocate(pb, b);
  cache.deallocate(pc, c);
  EXPECT_EQ(cache.cached(), 66 * MiB);

  EXPECT_EQ(cache.release(), 66 * MiB);
  EXPECT_EQ(cache.cached(), 0u);
}

TEST(EnsembleMemoryCache, EachRequestGetsTheSmallestFittingBlock) {
  struct Case {
    std::size_t ask;
    int expect;           // index of the kept block expected, -1: a new block
    std::size_t cached;   // kept afterwards
  };
  // Kept: 10, 16 and 40 MiB. A block is handed out when it fits and is at
  // most twice the (rounded) request; a large request that none fits gives
  // the smaller kept blocks back.
  for (const Case& k : {Case{12 * MiB, 1, 50 * MiB}, Case{10 * MiB, 0, 56 * MiB},
                        Case{9 * MiB + 1, 0, 56 * MiB}, Case{8 * MiB, 0, 56 * MiB},
                        Case{20 * MiB, 2, 26 * MiB}, Case{16 * MiB + 1, -1, 40 * MiB},
                        Case{17 * MiB, -1, 40 * MiB}, Case{41 * MiB, -1, 0},
                        Case{100, -1, 66 * MiB}}) {
    EnsembleMemoryCache cache(60.0);
    std::size_t sizes[3] = {10 * MiB, 16 * MiB, 40 * MiB};
    void* blocks[3];
    for (int i = 0; i < 3; ++i) blocks[i] = cache.allocate(sizes[i]);
    for (int i = 0; i < 3; ++i) cache.deallocate(blocks[i], sizes[i]);
    std::size_t got = k.ask;
    void* p = cache.allocate(got);
    if (k.expect >= 0) {
      EXPECT_EQ(p, blocks[k.expect]) << k.ask;
      EXPECT_EQ(got, sizes[k.expect]) << k.ask;
    } else {
      EXPECT_GE(got, k.ask);
    }
    EXPECT_EQ(cache.cached(), k.cached) << k.ask;
    cache.deallocate(p, got);
  }
}

TEST(EnsembleMemoryCache, StaysWithinItsLimitByGivingBackTheOldest) {
  EnsembleMemoryCache cache(60.0, 20 * MiB);
  EXPECT_EQ(cache.limit(), 20 * MiB);
  std::size_t sizes[3] = {10 * MiB, 10 * MiB, 10 * MiB};
  void* blocks[3];
  for (int i = 0; i < 3; ++i) blocks[i] = cache.allocate(sizes[i]);
  for (int i = 0; i < 3; ++i) cache.deallocate(blocks[i], sizes[i]);
  EXPECT_EQ(cache.cached(), 20 * MiB);
  // The first one left; the other two come back (newest fit first is not
  // promised, only that both are kept).
  std::size_t s1 = 10 * MiB, s2 = 10 * MiB, s3 = 10 * MiB;
  void* q1 = cache.allocate(s1);
  void* q2 = cache.allocate(s2);
  EXPECT_EQ(cache.cached(), 0u);
  EXPECT_TRUE((q1 == blocks[1] && q2 == blocks[2]) || (q1 == blocks[2] && q2 == blocks[1]));
  // A block larger than the limit is not kept at all.
  std::size_t big = 30 * MiB;
  cache.deallocate(cache.allocate(big), big);
  EXPECT_EQ(cache.cached(), 0u);
  void* q3 = cache.allocate(s3);
  for (auto [p, s] : {std::pair<void*, std::size_t>{q1, s1}, {q2, s2}, {q3, s3}})
    cache.deallocate(p, s);
  EXPECT_EQ(cache.release(), 20 * MiB);
  EXPECT_EQ(cache.cached(), 0u);
}

TEST(EnsembleMemoryCache, GivesBlocksBackAfterTheDecayTime) {
  EnsembleMemoryCache cache(0.05);
  std::size_t size = 8 * MiB;
  cache.deallocate(cache.allocate(size), size);
  EXPECT_EQ(cache.cached(), 8 * MiB);
  EXPECT_TRUE(empties_within(cache, 5.0));
  // The background thread ended with the cache empty; the next block starts
  // a new one.
  cache.deallocate(cache.allocate(size), size);
  EXPECT_TRUE(empties_within(cache, 5.0));

  // A decay of 0 keeps nothing; setting it gives back what is kept.
  EXPECT_DOUBLE_EQ(cache.set_decay(60.0), 0.05);
  cache.deallocate(cache.allocate(size), size);
  EXPECT_EQ(cache.cached(), 8 * MiB);
  EXPECT_DOUBLE_EQ(cache.set_decay(0.0), 60.0);
  EXPECT_EQ(cache.cached(), 0u);
  cache.deallocate(cache.allocate(size), size);
  EXPECT_EQ(cache.cached(), 0u);
  // A shorter time applies to blocks already kept.
  cache.set_decay(3600.0);
  cache.deallocate(cache.allocate(size), size);
  cache.set_decay(0.01);
  EXPECT_TRUE(empties_within(cache, 5.0));
}

TEST(EnsembleMemoryCache, ManyThreadsAtOnceAndDestructionWithBlocksKept) {
  auto cache = std::make_unique<EnsembleMemoryCache>(0.01);
  std::vector<std::thread> pool;
  for (int w = 0; w < 4; ++w)
    pool.emplace_back([&cache, w] {
      for (int k = 0; k < 50; ++k) {
        std::size_t size = (8 + 2 * ((w + k) % 3)) * MiB;
        auto* p = static_cast<unsigned char*>(cache->allocate(size));
        p[0] = p[size - 1] = static_cast<unsigned char>(k);
        cache->deallocate(p, size);
        if (k % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  for (auto& t : pool) t.join();
  cache->set_decay(3600.0);
  std::size_t size = 8 * MiB;
  cache->deallocate(cache->allocate(size), size);
  cache.reset();  // waits for the background thread, gives the blocks back
}

TEST(EnsembleBuffer, KeepsItsNumbersAcrossGrowthAndGivesItsMemoryToItsCache) {
  EnsembleMemoryCache cache(60.0);
  EnsembleBuffer<std::uint64_t> a(0, &cache);
  for (std::uint64_t i = 0; i < 3 * MiB; ++i) a.push_back(i);  // grows past 8 MiB
  EXPECT_GE(a.capacity(), a.size());
  for (std::uint64_t i = 0; i < a.size(); i += 4099) ASSERT_EQ(a.data()[i], i);
  EXPECT_EQ(a.data()[a.size() - 1], 3 * MiB - 1);
  EXPECT_EQ(cache.cached(), 0u);  // blocks outgrown on the way are not kept
  EnsembleBuffer<std::uint64_t> b(std::move(a));
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.size(), 3 * MiB);
  b = EnsembleBuffer<std::uint64_t>();  // its block goes to the cache
  EXPECT_GE(cache.cached(), 3 * MiB * sizeof(std::uint64_t));
  // A new buffer of the same size gets a kept block back.
  const std::size_t before = cache.cached();
  EnsembleBuffer<std::uint64_t> c(3 * MiB, &cache);
  EXPECT_LT(cache.cached(), before);
  EXPECT_GE(c.capacity(), 3 * MiB);
}

// Runs whose arrays are reused memory give the numbers of runs on fresh
// memory: no number of an earlier result is left in a later one.
TEST(EnsembleMemoryCache, RunsOnReusedMemoryGiveTheSameResults) {
  using Vec = Eigen::Vector3d;
  namespace unit = velunith::unit;
  velunith::SIDM<Vec, double> p(1e-40 * unit::cm * unit::cm, 0.5);
  velunith::HomoEarth<Vec, double> earth;
  earth.setCache(p);
  auto source = velunith::EnsembleSource<Vec, double>::halo(Vec(0, 232 * unit::km / unit::sec, 0));
  source.sampling = velunith::EnsembleSource<Vec, double>::fast_sampling;
  const auto record = velunith::EnsembleRecord<Vec, double>::at_depths({1.4 * unit::km});
  const std::uint64_t n = 400000;  // arrays of 8 MiB and more
  auto run = [&](std::uint64_t seed, EnsembleMemoryCache* memory) {
    return velunith::detail::ensemble_run_parts<Vec, double>(p, earth, source, record, 0, n,
                                                           seed, 1e-10, 2, nullptr, memory);
  };
  auto same = [](const auto& x, const auto& y) {
    return x.size() == y.size() &&
           std::memcmp(x.data(), y.data(), x.size() * sizeof(x.data()[0])) == 0;
  };
  EnsembleMemoryCache cache(60.0);
  { auto first = run(1, &cache); }
  const std::size_t kept = cache.cached();
  EXPECT_GT(kept, 24 * n);
  auto reused = run(2, &cache);
  EXPECT_LT(cache.cached(), kept);  // the second run took kept blocks
  auto fresh = run(2, nullptr);
  EXPECT_TRUE(same(reused.n_scatter, fresh.n_scatter));
  EXPECT_TRUE(same(reused.status, fresh.status));
  EXPECT_TRUE(same(reused.v_initial, fresh.v_initial));
  EXPECT_TRUE(same(reused.events.particle, fresh.events.particle));
  EXPECT_TRUE(same(reused.events.depth, fresh.events.depth));
  EXPECT_TRUE(same(reused.events.t, fresh.events.t));
  EXPECT_TRUE(same(reused.events.T, fresh.events.T));
  EXPECT_TRUE(same(reused.events.r, fresh.events.r));
  EXPECT_TRUE(same(reused.events.p3, fresh.events.p3));
}

}  // namespace
