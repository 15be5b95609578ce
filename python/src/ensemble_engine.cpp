// The ensemble engine for one pair of model classes. Built once per pair,
// with VELUNITH_ENSEMBLE_PARTICLE / VELUNITH_ENSEMBLE_EARTH naming the
// classes and *_HEADER their headers (python/CMakeLists.txt).
#include "ensemble_engines.hpp"

#include VELUNITH_ENSEMBLE_PARTICLE_HEADER
#include VELUNITH_ENSEMBLE_EARTH_HEADER

// Compiles simulate_ensemble_buffers for the one pair of classes the build macros name, and
// exports it as a constant record holding the pair's typeids, names and a pointer to run.
#define VELUNITH_ENSEMBLE_CAT2(a, b, c) a##_##b##_##c
// The extra level expands the arguments before ## pastes them, giving for example
// ensemble_engine_SIDM_PREMEarth rather than the macros' own names.
#define VELUNITH_ENSEMBLE_CAT(a, b, c) VELUNITH_ENSEMBLE_CAT2(a, b, c)
#define VELUNITH_ENSEMBLE_STRING2(a) #a
#define VELUNITH_ENSEMBLE_STRING(a) VELUNITH_ENSEMBLE_STRING2(a)

namespace velunith_binding {
namespace {

using P = velunith::VELUNITH_ENSEMBLE_PARTICLE<EnsembleVector3, double>;
using E = velunith::VELUNITH_ENSEMBLE_EARTH<EnsembleVector3, double>;

EnsembleBuffers run(const EnsembleParticle& p, const EnsembleEarth& earth,
                    const EnsembleSource& source, const EnsembleRecord& record, std::uint64_t first,
                    std::uint64_t n, std::uint64_t seed, double Tcut, unsigned threads,
                    const std::atomic<bool>* cancel) {
  // The casts are unchecked: p and earth must really be a P and an E, which find_ensemble_engine
  // ensures by comparing typeids.
  return velunith::simulate_ensemble_buffers<EnsembleVector3, double>(
      static_cast<const P&>(p), static_cast<const E&>(earth), source, record, first, n, seed, Tcut,
      threads, cancel);
}

}  // namespace

// Declared by the registry (ensemble_engines.cpp).
extern const EnsembleEngine VELUNITH_ENSEMBLE_CAT(ensemble_engine, VELUNITH_ENSEMBLE_PARTICLE,
                                                  VELUNITH_ENSEMBLE_EARTH);
// A namespace-scope const has internal linkage by default; the extern declaration before it lets
// the registry link to this object.
const EnsembleEngine VELUNITH_ENSEMBLE_CAT(ensemble_engine, VELUNITH_ENSEMBLE_PARTICLE,
                                           VELUNITH_ENSEMBLE_EARTH) = {
    typeid(P), typeid(E), VELUNITH_ENSEMBLE_STRING(VELUNITH_ENSEMBLE_PARTICLE),
    VELUNITH_ENSEMBLE_STRING(VELUNITH_ENSEMBLE_EARTH), &run};

}  // namespace velunith_binding
