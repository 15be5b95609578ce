// Defines the ensemble engine of one pair of model classes (see
// ensemble_engines.hpp). python/CMakeLists.txt writes the translation units
// that use it: the models' headers, then one VELUNITH_ENSEMBLE_DEFINE_ENGINE
// line per pair of the unit.
#ifndef VELUNITH_PYTHON_ENSEMBLE_ENGINE_DEFINE_HPP
#define VELUNITH_PYTHON_ENSEMBLE_ENGINE_DEFINE_HPP

#include "ensemble_engines.hpp"

namespace velunith_binding {

// velunith::simulate_ensemble_buffers with the models as their own classes
// P and E (the registry has checked the exact types).
template <template <typename, typename> class P, template <typename, typename> class E>
EnsembleBuffers ensemble_run_as(const EnsembleParticle& p, const EnsembleEarth& earth,
                                const EnsembleSource& source, const EnsembleRecord& record,
                                std::uint64_t first, std::uint64_t n, std::uint64_t seed,
                                double Tcut, unsigned threads, const std::atomic<bool>* cancel) {
  return velunith::simulate_ensemble_buffers<EnsembleVector3, double>(
      static_cast<const P<EnsembleVector3, double>&>(p),
      static_cast<const E<EnsembleVector3, double>&>(earth), source, record, first, n, seed, Tcut,
      threads, cancel);
}

}  // namespace velunith_binding

// The engine object ensemble_engine_<P>_<E> the registry lists.
#define VELUNITH_ENSEMBLE_DEFINE_ENGINE(P, E)                                                     \
  namespace velunith_binding {                                                                    \
  extern const EnsembleEngine ensemble_engine_##P##_##E;                                          \
  const EnsembleEngine ensemble_engine_##P##_##E = {                                              \
      typeid(velunith::P<EnsembleVector3, double>), typeid(velunith::E<EnsembleVector3, double>), \
      #P, #E, &ensemble_run_as<velunith::P, velunith::E>};                                        \
  }

#endif  // VELUNITH_PYTHON_ENSEMBLE_ENGINE_DEFINE_HPP
