// Refusals and interruption of the SIHelmDM table build: the limit on the
// number of points, checked before any allocation, and the interruption
// check of the calling thread, consulted during the build, which leaves the
// tables as they were.
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "expect_error.hpp"
#include "velunith/SIHelmDM.hpp"
#include "velunith/detail/interruption.hpp"

namespace {

using Vec = Eigen::Vector3d;
using Model = velunith::SIHelmDM<Vec, double>;
using velunith::Target;
namespace detail = velunith::detail;

const Target kFe("Fe", 26, 56, 56 * velunith::constant::mu);
const Target kO("O", 8, 16, 16 * velunith::constant::mu);

TEST(HelmTableBuild, RefusesMoreThanAMillionPointsNamingTheMemory) {
  Model p;
  p.initCrossSectionCDF(1e-7, 1e-3, kFe, 100);
  const double I = p.ff2Integral(1e-3, kFe);
  struct Case {
    std::size_t n;
    const char* msg;
  };
  const Case cases[] = {
      {1000001,
       "initCrossSectionCDF: n = 1000001 exceeds the limit of 1000000 table points "
       "(the build would need at least 0.064 GB)"},
      {1000000000,
       "initCrossSectionCDF: n = 1000000000 exceeds the limit of 1000000 table "
       "points (the build would need at least 64 GB)"},
      {std::size_t(-1),
       "initCrossSectionCDF: n = 18446744073709551615 exceeds the limit of "
       "1000000 table points (the build would need at least 1.18e+12 GB)"},
  };
  for (const Case& c : cases) {
    test_support::expect_invalid_argument([&] { p.initCrossSectionCDF(1e-7, 1e-3, kO, c.n); },
                                          c.msg);
  }
  // Nothing was built or changed.
  EXPECT_THROW(p.ff2Integral(1e-3, kO), std::out_of_range);
  EXPECT_EQ(p.ff2Integral(1e-3, kFe), I);
}

// Stops at its third call; counts its calls.
std::atomic<int> g_calls{0};
bool stop_at_third() { return ++g_calls >= 3; }
bool never_stop() {
  ++g_calls;
  return false;
}

TEST(HelmTableBuild, AnInterruptionCheckStopsTheBuildAndChangesNothing) {
  Model p;
  p.initCrossSectionCDF(1e-7, 1e-3, kFe, 100);
  const double I = p.ff2Integral(1e-3, kFe);
  const double I_low = p.ff2Integral(1e-4, kFe);
  g_calls = 0;
  {
    detail::ScopedInterruptCheck check(&stop_at_third);
    // Consulted before points 0, 16 and 32: stopped at the third.
    test_support::expect_error<detail::Interrupted>(
        [&] { p.initCrossSectionCDF(1e-7, 1e-2, kFe, 1000); }, "initCrossSectionCDF: interrupted");
    EXPECT_EQ(g_calls.load(), 3);
    // A new name gets no tables; the old range and tables stay.
    g_calls = 0;
    EXPECT_THROW(p.initCrossSectionCDF(1e-7, 1e-2, kO, 1000), detail::Interrupted);
  }
  EXPECT_THROW(p.ff2Integral(1e-3, kO), std::out_of_range);
  EXPECT_EQ(p.ff2Integral(1e-3, kFe), I);
  EXPECT_EQ(p.ff2Integral(1e-4, kFe), I_low);
  // Out of the scope nothing is consulted.
  g_calls = 0;
  p.initCrossSectionCDF(1e-7, 1e-2, kO, 1000);
  EXPECT_EQ(g_calls.load(), 0);
}

TEST(HelmTableBuild, TheCheckBelongsToTheThreadAndScopeThatInstalledIt) {
  g_calls = 0;
  detail::ScopedInterruptCheck outer(&never_stop);
  {
    detail::ScopedInterruptCheck inner(&stop_at_third);
    EXPECT_EQ(detail::installed_interrupt_check(), &stop_at_third);
  }
  EXPECT_EQ(detail::installed_interrupt_check(), &never_stop);
  // n = 64 points: consulted before points 0, 16, 32 and 48.
  Model p;
  p.initCrossSectionCDF(1e-7, 1e-3, kFe, 64);
  EXPECT_EQ(g_calls.load(), 4);
  // Another thread has no check installed.
  g_calls = 0;
  bool other_saw_none = false;
  std::thread([&] {
    other_saw_none = detail::installed_interrupt_check() == nullptr;
    Model q;
    q.initCrossSectionCDF(1e-7, 1e-3, kFe, 64);
  }).join();
  EXPECT_TRUE(other_saw_none);
  EXPECT_EQ(g_calls.load(), 0);
}

}  // namespace
