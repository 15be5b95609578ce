// Simulation drivers: run one particle through the Earth, alternating the
// Earth model's free flights with elastic scatterings, until it leaves the
// Earth or its kinetic energy drops below a cut.
#ifndef VELUNITH_SIMULATION_HPP
#define VELUNITH_SIMULATION_HPP

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Analysis.hpp"
#include "Base.hpp"
#include "Const.hpp"

namespace velunith {

namespace detail {

// The loop shared by the drivers. `before_flight(p)` runs before every
// flight, `after_flight(p)` after it (also after the flight that leaves the
// Earth), `after_scatter(p)` after every scattering, before the energy cut.
// The body runs at least once: in_earth is not looked at before the first
// flight. A line goes to std::cerr each time the number of scatterings first
// exceeds a multiple of one million (the run goes on); `warn_T` switches the
// stream to scientific notation and adds the kinetic energy to that line.
//
// With Direct, the models' operations are called as those of the types P
// and E, without virtual dispatch (see scatter_with): for callers whose
// models' dynamic types are P and E, as the engine's own copies. The same
// operations in the same order: the same bits either way.
template <bool Direct, typename P, typename E, typename Value, typename Before, typename After,
          typename AfterScatter>
void run_transport_with(P& p, E& earth, Value Tcut, RandomNumber<Value>& rn, bool warn_T,
                        Before&& before_flight, After&& after_flight,
                        AfterScatter&& after_scatter) {
  using Vector3 = std::decay_t<decltype(p.r)>;
  std::uint64_t scatter_num = 0;
  std::uint64_t long_track = 1000000;
  do {
    before_flight(p);
    if constexpr (Direct) {
      earth.E::propagate(p, rn);
    } else {
      earth.propagate(p, rn);
    }
    after_flight(p);
    if (!p.in_earth) break;
    scatter_with<Direct, P, E, Vector3>(p, earth, rn);
    ++scatter_num;
    if (scatter_num > long_track) {
      const Value depth_km = (constant::rEarth - vec_norm(p.r)) / unit::km;
      const std::lock_guard<std::mutex> diagnostic_lock(diagnostic_mutex());
      if (warn_T) {
        std::cerr << std::scientific << "scatter more than " << long_track << " times;"
                  << " depth = " << depth_km << " km"
                  << " T = " << p.T << " GeV" << std::endl;
      } else {
        std::cerr << "scatter more than " << long_track << " times;"
                  << " depth = " << depth_km << " km" << std::endl;
      }
      long_track += 1000000;
    }
    after_scatter(p);
    if (p.T < Tcut) {
      p.in_earth = false;
      break;
    }
  } while (p.in_earth);
}

// run_transport_with through the models' virtual functions.
template <typename Vector3, typename Value, typename Before, typename After, typename AfterScatter>
void run_transport(Particle<Vector3, Value>& p, Earth<Vector3, Value>& earth, Value Tcut,
                   RandomNumber<Value>& rn, bool warn_T, Before&& before_flight,
                   After&& after_flight, AfterScatter&& after_scatter) {
  run_transport_with<false>(p, earth, Tcut, rn, warn_T, std::forward<Before>(before_flight),
                            std::forward<After>(after_flight),
                            std::forward<AfterScatter>(after_scatter));
}

// When the length of q.r is not a number: writes |r| in km, |v| in km/s and
// |p3| in GeV to std::cout, then throws std::runtime_error(message).
template <typename Vector3, typename Value>
void require_finite_position(const Particle<Vector3, Value>& q, const char* message) {
  if (std::isnan(vec_norm(q.r))) {
    const std::lock_guard<std::mutex> diagnostic_lock(diagnostic_mutex());
    std::cout << "p.r.norm = " << vec_norm(q.r) / unit::km << "\n"
              << "p.v.norm = " << vec_norm(q.v) * unit::sec / unit::km << "\n"
              << "p.p3.norm = " << vec_norm(q.p3) << std::endl;
    throw std::runtime_error(message);
  }
}

// Throws std::invalid_argument, naming the driver `who`, unless the
// particle's mass lies in [kMinParticleMass, kMaxParticleMass] GeV, its
// position and velocity are finite, and Tcut is not NaN: a driver would
// otherwise return a track of NaNs.
template <typename Vector3, typename Value>
void require_transportable(const Particle<Vector3, Value>& p, Value Tcut, const char* who) {
  const std::string where = std::string(who) + ": ";
  if (!(p.m >= Value(kMinParticleMass) && p.m <= Value(kMaxParticleMass))) {
    std::ostringstream what;
    what << where << "the particle mass " << p.m << " GeV lies outside [" << kMinParticleMass
         << ", " << kMaxParticleMass << "] GeV";
    throw std::invalid_argument(what.str());
  }
  for (int k = 0; k < 3; ++k) {
    if (!std::isfinite(p.r[k]) || !std::isfinite(p.v[k]))
      throw std::invalid_argument(where + "the particle's position and velocity must be finite");
  }
  if (std::isnan(Tcut)) throw std::invalid_argument(where + "Tcut is not a number");
}

}  // namespace detail

// Trajectory of the particle from its current state: the state before every
// free flight and the final state (end of the leaving flight, or the state
// after the scattering that took T below Tcut), as events with t in
// seconds, T in GeV, r in km and p3 in GeV. Tcut in GeV. At least one flight
// is made; the particle ends with in_earth false. Throws
// std::invalid_argument first for a mass outside the engine's range, a
// position or velocity not finite or a NaN Tcut. Exceptions of the Earth or
// particle model (e.g. std::runtime_error from scatter) pass through; the
// partial result is then discarded.
///Run a simulation and return the complete trajectory.
template <typename Vector3, typename Value>
std::vector<Event<Vector3, Value>> simulate_track(Particle<Vector3, Value>& p,
                                                  Earth<Vector3, Value>& earth, Value Tcut,
                                                  RandomNumber<Value>& rn) {
  detail::require_transportable(p, Tcut, "simulate_track");
  std::vector<Event<Vector3, Value>> events;
  auto record = [&events](Particle<Vector3, Value>& q) { events.push_back(q.toEvent(true)); };
  auto nothing = [](Particle<Vector3, Value>&) {};
  detail::run_transport(p, earth, Tcut, rn, false, record, nothing, nothing);
  events.push_back(p.toEvent(true));
  return events;
}

// Crossings of the flight segments with the sphere of centre r0 and radius
// R (1/GeV), in the order of flight, as events in seconds, GeV, km and GeV.
// Tcut in GeV. Throws std::invalid_argument first as simulate_track does,
// and std::runtime_error if the particle's position becomes
// NaN after a scattering (after writing its position in km, speed in km/s
// and momentum in GeV to std::cout); exceptions of the models pass through.
///Run a simulation and collect events that cross a sphere.
template <typename Vector3, typename Value>
std::vector<Event<Vector3, Value>> simulate_cross_sphere(Particle<Vector3, Value>& p,
                                                         Earth<Vector3, Value>& earth, Value Tcut,
                                                         const Vector3& r0, Value R,
                                                         RandomNumber<Value>& rn) {
  detail::require_transportable(p, Tcut, "simulate_cross_sphere");
  std::vector<Event<Vector3, Value>> events;
  Event<Vector3, Value> prev_p;
  auto remember = [&prev_p](Particle<Vector3, Value>& q) { prev_p = q.toEvent(false); };
  auto cross = [&](Particle<Vector3, Value>& q) { sphere_cross(r0, R, prev_p, q, events); };
  auto check_position = [](Particle<Vector3, Value>& q) {
    detail::require_finite_position(q,
                                    "simulate_cross_sphere: the particle position is not a number");
  };
  detail::run_transport(p, earth, Tcut, rn, false, remember, cross, check_position);
  return events;
}

// For each entry of `depth` (1/GeV below the surface), the crossings of the
// flight segments with the sphere about the Earth's centre of radius
// constant::rEarth - depth[i]: one event list per depth, in the order of
// `depth`, events in seconds, GeV, km and GeV. Tcut in GeV. An empty `depth`
// still runs the particle and returns an empty vector. Throws
// std::invalid_argument first as simulate_track does; exceptions of the
// models pass through.
///Run a simulation and collect crossing events on several depths.
template <typename Vector3, typename Value>
std::vector<std::vector<Event<Vector3, Value>>> simulate_cross_depth(Particle<Vector3, Value>& p,
                                                                     Earth<Vector3, Value>& earth,
                                                                     Value Tcut,
                                                                     std::vector<Value> depth,
                                                                     RandomNumber<Value>& rn) {
  detail::require_transportable(p, Tcut, "simulate_cross_depth");
  std::vector<std::vector<Event<Vector3, Value>>> events(depth.size());
  Event<Vector3, Value> prev_p;
  const Vector3 centre = Vector3::Zero();
  auto remember = [&prev_p](Particle<Vector3, Value>& q) { prev_p = q.toEvent(false); };
  auto cross = [&](Particle<Vector3, Value>& q) {
    for (std::size_t i = 0; i < depth.size(); ++i) {
      sphere_cross(centre, Value(constant::rEarth - depth[i]), prev_p, q, events[i]);
    }
  };
  auto nothing = [](Particle<Vector3, Value>&) {};
  detail::run_transport(p, earth, Tcut, rn, true, remember, cross, nothing);
  return events;
}

}  // namespace velunith

#endif  // VELUNITH_SIMULATION_HPP
