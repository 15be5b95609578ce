// Initial conditions of the ensemble's particles: the initial-condition
// functions (driver sampling) or the faster samplers of Sampling.hpp (fast
// sampling), prepared once per worker thread.
#ifndef VELUNITH_DETAIL_ENSEMBLE_INITIALIZER_HPP
#define VELUNITH_DETAIL_ENSEMBLE_INITIALIZER_HPP

#include <cmath>
#include <memory>
#include <stdexcept>

#include "../Base.hpp"
#include "../Const.hpp"
#include "../EnsembleTypes.hpp"
#include "../Initialization.hpp"
#include "../Sampling.hpp"

namespace velunith {

// Draws the source's initial condition for p (time 0) with the initial-
// condition function of its kind. Throws what that function throws and
// std::invalid_argument for an unknown kind.
template <typename Vector3, typename Value>
void ensemble_initial_condition(Particle<Vector3, Value>& p,
                                const EnsembleSource<Vector3, Value>& s, RandomNumber<Value>& rn) {
  using S = EnsembleSource<Vector3, Value>;
  switch (s.kind) {
    case S::halo_kind:
      init_halo(p, Value(0), s.vmin, s.v_earth, rn, s.R, s.vmax, s.vesc, s.v0, s.radius);
      return;
    case S::direction_kind:
      init_Tbl(p, s.T, s.b, s.l, rn, Value(0), s.R, s.radius);
      return;
    case S::isotropic_kind:
      init_T_isotropic(p, s.T, rn, Value(0), s.R, s.radius);
      return;
    default:
      throw std::invalid_argument("simulate_ensemble: unknown source kind");
  }
}

namespace detail {

// The initial conditions of the particles of one worker, made once for all
// its blocks: the source's samplers with their checks and normalisations
// done. Should the checks of the halo sampler fail (the source did not pass
// ensemble_validate), every particle goes through init_halo and records that
// failure.
template <typename Vector3, typename Value>
class EnsembleInitializer {
  using S = EnsembleSource<Vector3, Value>;

 public:
  explicit EnsembleInitializer(const S& s) : s_(s), disk_(s.radius, s.R) {
    const bool fast = s.sampling == S::fast_sampling;
    if (s.kind == S::halo_kind) {
      try {
        if (fast) {
          fast_halo_.reset(
              new FastHaloSampler<Vector3, Value>(s.v_earth, s.vmin, s.vmax, s.vesc, s.v0));
        } else {
          halo_.reset(
              new EarthFrameHaloSampler<Vector3, Value>(s.v_earth, s.vmin, s.vmax, s.vesc, s.v0));
        }
      } catch (const std::invalid_argument&) {
      }
    } else if (fast && s.T > 0) {
      fast_T_ = true;
      if (s.kind == S::direction_kind) {
        const Vector3 ez(std::cos(s.b) * std::cos(s.l), std::cos(s.b) * std::sin(s.l),
                         std::sin(s.b));
        direction_ = -ez;
        disk_.set_direction(direction_);
      }
    }
  }

  // Draws the initial condition of p (time 0) from rn. With fast sampling
  // the particle is also carried onto the Earth's surface as inject(p)
  // would carry it, and the call returns true; otherwise (and when the line
  // misses the Earth, which inject then reports) it returns false and the
  // particle is still on its starting disk. Throws what the
  // initial-condition functions throw.
  bool operator()(Particle<Vector3, Value>& p, RandomNumber<Value>& rn) {
    if (halo_) {
      init_halo_with(p, Value(0), *halo_, rn, s_.R, s_.radius);
    } else if (fast_halo_) {
      Value speed2;
      const Vector3 v = (*fast_halo_)(rn, speed2);
      const Value speed = std::sqrt(speed2);
      disk_.set_direction(v, speed);
      p.t = 0;
      p.v = v;
      p.updateP3TwithV();
      return place(p, rn);
    } else if (fast_T_) {
      p.t = 0;
      if (s_.kind == S::direction_kind) {
        p.setP(std::sqrt(s_.T * (s_.T + 2 * p.m)) * direction_);
      } else {
        const Value pmag = std::sqrt(s_.T * (s_.T + 2 * p.m));
        const Vector3 dir = fast_isotropic_direction<Vector3>(rn);
        p.T = s_.T;
        p.p3 = pmag * dir;
        p.v = p.p3 * (1 / (s_.T + p.m));
        p.ep = dir;
        disk_.set_direction(p.p3, pmag);
      }
      return place(p, rn);
    } else {
      ensemble_initial_condition(p, s_, rn);
    }
    return false;
  }

 private:
  // Puts p on the Earth's surface where the line from a point of the disk
  // along the direction of flight enters it (as the disk point and inject
  // would); returns false with p on the disk when the disk does not lie
  // outside the Earth or the line misses it.
  bool place(Particle<Vector3, Value>& p, RandomNumber<Value>& rn) {
    const Value earth = constant::rEarth;
    if (!(s_.R > earth)) {
      p.setR(disk_(rn));
      return false;
    }
    Value x = 0, distance = 0;
    Vector3 r;
    if (!disk_.entry_point(rn, earth, r, x, distance)) {
      p.setR(r);
      return false;
    }
    p.r = r;
    const Value rnorm = vec_norm(r);
    if (rnorm <= earth) {
      p.er = r * (1 / distance);
      p.in_earth = true;
    } else {
      inject_settle(p, x, rnorm, earth);  // rounding put it just outside
    }
    return true;
  }

  const S& s_;
  std::unique_ptr<EarthFrameHaloSampler<Vector3, Value>> halo_;
  std::unique_ptr<FastHaloSampler<Vector3, Value>> fast_halo_;
  FastDiskSampler<Vector3, Value> disk_;
  bool fast_T_ = false;
  Vector3 direction_ = Vector3::Zero();  // unit momentum direction (direction kind)
};

}  // namespace detail
}  // namespace velunith

#endif  // VELUNITH_DETAIL_ENSEMBLE_INITIALIZER_HPP
