// The ensemble engine of the Python binding, compiled apart from the SWIG
// wrapper: one translation unit per (particle model, Earth model) pair
// (ensemble_engine.cpp, built once per pair listed in python/CMakeLists.txt),
// so that the engine's instantiations compile in parallel. The wrapper
// (ensemble.i) includes only this header and converts Python values.
#ifndef VELUNITH_PYTHON_ENSEMBLE_ENGINES_HPP
#define VELUNITH_PYTHON_ENSEMBLE_ENGINES_HPP

#include <Eigen/Dense>
#include <atomic>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

#include "velunith/Base.hpp"
#include "velunith/Ensemble.hpp"

namespace velunith_binding {

using EnsembleVector3 = Eigen::Vector3d;
using EnsembleParticle = velunith::Particle<EnsembleVector3, double>;
using EnsembleEarth = velunith::Earth<EnsembleVector3, double>;
using EnsembleSource = velunith::EnsembleSource<EnsembleVector3, double>;
using EnsembleRecord = velunith::EnsembleRecord<EnsembleVector3, double>;
using EnsembleBuffers = velunith::EnsembleBuffers<double>;

// velunith::simulate_ensemble_buffers for p and earth of the pair's exact
// types (the caller has checked them by typeid); arguments, units and what
// it throws as there.
using EnsembleRunFn = EnsembleBuffers (*)(const EnsembleParticle& p, const EnsembleEarth& earth,
                                          const EnsembleSource& source,
                                          const EnsembleRecord& record, std::uint64_t first,
                                          std::uint64_t n, std::uint64_t seed, double Tcut,
                                          unsigned threads, const std::atomic<bool>* cancel);

// The engine of one pair of model classes, named as in Python.
struct EnsembleEngine {
  const std::type_info& particle;
  const std::type_info& earth;
  const char* particle_name;
  const char* earth_name;
  EnsembleRunFn run;
};

// Every engine, in the order of the model lists.
std::vector<const EnsembleEngine*> ensemble_engines();

// The engine for the exact dynamic types of p and earth (a model derived
// from a listed one is not run as its base). Throws std::invalid_argument
// naming the models that can be run when there is none.
const EnsembleEngine& find_ensemble_engine(const EnsembleParticle& p, const EnsembleEarth& earth);

}  // namespace velunith_binding

#endif  // VELUNITH_PYTHON_ENSEMBLE_ENGINES_HPP
