// The registry of the binding's ensemble engines: one per pair of the model
// lists in python/CMakeLists.txt, which writes ensemble_engine_list.inc (one
// VELUNITH_ENSEMBLE_ENGINE(Particle, Earth) line per pair).
#include "ensemble_engines.hpp"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

namespace velunith_binding {

#define VELUNITH_ENSEMBLE_ENGINE(P, E) extern const EnsembleEngine ensemble_engine_##P##_##E;
#include "ensemble_engine_list.inc"
#undef VELUNITH_ENSEMBLE_ENGINE

namespace {

#define VELUNITH_ENSEMBLE_ENGINE(P, E) &ensemble_engine_##P##_##E,
const EnsembleEngine* const kEngines[] = {
#include "ensemble_engine_list.inc"
};
#undef VELUNITH_ENSEMBLE_ENGINE

// The distinct names `name` gives for the engines, in list order: "A, B, C".
template <class Name>
std::string names(Name name) {
  std::vector<std::string> seen;
  std::string out;
  for (const EnsembleEngine* e : kEngines) {
    const std::string x = name(*e);
    if (std::find(seen.begin(), seen.end(), x) != seen.end()) continue;
    out += (seen.empty() ? "" : ", ") + x;
    seen.push_back(x);
  }
  return out;
}

}  // namespace

std::vector<const EnsembleEngine*> ensemble_engines() {
  return std::vector<const EnsembleEngine*>(std::begin(kEngines), std::end(kEngines));
}

const EnsembleEngine& find_ensemble_engine(const EnsembleParticle& p, const EnsembleEarth& earth) {
  const std::type_index tp(typeid(p)), te(typeid(earth));
  bool particle_known = false;
  for (const EnsembleEngine* e : kEngines) {
    if (std::type_index(e->particle) != tp) continue;
    particle_known = true;
    if (std::type_index(e->earth) == te) return *e;
  }
  if (!particle_known)
    throw std::invalid_argument("simulate_ensemble: p must be one of " +
                                names([](const EnsembleEngine& e) { return e.particle_name; }));
  throw std::invalid_argument("simulate_ensemble: earth must be one of " +
                              names([](const EnsembleEngine& e) { return e.earth_name; }));
}

}  // namespace velunith_binding
