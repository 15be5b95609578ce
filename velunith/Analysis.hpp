// Crossing analysis: where a straight flight segment crosses a sphere.
#ifndef VELUNITH_ANALYSIS_HPP
#define VELUNITH_ANALYSIS_HPP

#include <cmath>
#include <vector>

#include "Base.hpp"
#include "Const.hpp"

namespace velunith {

// Append the state at the fraction l of the segment from p1 (state before a
// free flight, natural units) to p2 (the particle after it), if
// 0 <= l <= 1 (a NaN l appends nothing). t and r are interpolated linearly
// and converted to seconds and kilometres; T and p3 are those of p1, since
// energy and momentum do not change during a free flight.
template <typename Vector3, typename Value>
void _push_back_event(const Event<Vector3, Value>& p1, const Particle<Vector3, Value>& p2, Value l,
                      std::vector<Event<Vector3, Value>>& events) {
  if (!(l >= 0 && l <= 1)) return;
  const Value t = (p1.t + l * (p2.t - p1.t)) / unit::sec;
  const Vector3 r = (p1.r + l * (p2.r - p1.r)) / unit::km;
  events.push_back(Event<Vector3, Value>(t, p1.T, r, p1.p3));
}

// Append the crossings of the segment from p1.r to p2.r with the sphere of
// centre r0 and radius R (natural units, 1/GeV) to `events`, in the order
// of flight (entry before exit): 0, 1 or 2 events, in seconds and
// kilometres. An end point counts as inside when R > its distance to r0, so
// a point exactly on the sphere is outside and a segment starting (l = 0) or
// ending (l = 1) on it is recorded. A tangent segment gives one event. A
// negative R acts like the sphere of radius |R| seen from outside.
template <typename Vector3, typename Value>
void sphere_cross(const Vector3& r0, Value R, const Event<Vector3, Value>& p1,
                  const Particle<Vector3, Value>& p2, std::vector<Event<Vector3, Value>>& events) {
  const Value d1 = vec_norm(Vector3(p1.r - r0));
  const Value d2 = vec_norm(Vector3(p2.r - r0));
  const bool in1 = R > d1;
  const bool in2 = R > d2;
  if (in1 && in2) return;

  // |r10 + l r21|^2 = R^2  <=>  a l^2 + b l + c = 0.
  const Vector3 r21 = p2.r - p1.r;
  const Vector3 r10 = p1.r - r0;
  const Value a = r21.dot(r21);
  const Value b = 2 * r10.dot(r21);
  const Value c = r10.dot(r10) - R * R;
  const Value Delta = b * b - 4 * a * c;

  if (in1 != in2) {
    // Leaving the sphere takes the larger root, entering the smaller.
    const Value l = in1 ? (-b + std::sqrt(Delta)) / (2 * a) : (-b - std::sqrt(Delta)) / (2 * a);
    _push_back_event(p1, p2, l, events);
    return;
  }
  if (Delta > 0) {
    const Value sq = std::sqrt(Delta);
    _push_back_event(p1, p2, Value((-b - sq) / (2 * a)), events);
    _push_back_event(p1, p2, Value((-b + sq) / (2 * a)), events);
  } else if (Delta == 0) {
    _push_back_event(p1, p2, Value(-b / (2 * a)), events);
  }
}

}  // namespace velunith

#endif  // VELUNITH_ANALYSIS_HPP
