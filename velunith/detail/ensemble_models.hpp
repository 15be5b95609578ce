// The engine's copies of the caller's models: one per worker thread, made
// through the model's clone() when it has one, else its copy constructor.
#ifndef VELUNITH_DETAIL_ENSEMBLE_MODELS_HPP
#define VELUNITH_DETAIL_ENSEMBLE_MODELS_HPP

#include <memory>
#include <type_traits>
#include <utility>

namespace velunith {
namespace detail {

// A copy of a model for one worker thread: the model's own clone() when it
// has one (models that own resources, such as the Helm model's GSL tables),
// else its copy constructor. The engine knows models by their types only.
template <typename Model, typename = void>
struct has_clone : std::false_type {};
template <typename Model>
struct has_clone<Model, std::void_t<decltype(std::declval<const Model&>().clone())>>
    : std::true_type {};

template <typename Model>
std::unique_ptr<Model> ensemble_clone(const Model& m) {
  if constexpr (has_clone<Model>::value) {
    // A derived model's clone() may return a pointer to a base; the clone
    // has m's dynamic type, a Model or a class derived from it.
    return std::unique_ptr<Model>(static_cast<Model*>(m.clone().release()));
  } else {
    return std::unique_ptr<Model>(new Model(m));
  }
}

// Thrown inside a particle's transport when the run is cancelled.
struct EnsembleCancelled {};
// Thrown by the scattering hook when a particle reaches its bound on
// scatterings (EnsembleRecord::max_scatterings).
struct EnsembleScatteringBound {};

}  // namespace detail
}  // namespace velunith

#endif  // VELUNITH_DETAIL_ENSEMBLE_MODELS_HPP
