// Spin-independent dark matter with a constant cross section per nucleon.
#ifndef VELUNITH_SIDM_HPP
#define VELUNITH_SIDM_HPP

#include <cmath>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <typeinfo>

#include "Base.hpp"
#include "Const.hpp"

namespace velunith {

// Dark-matter particle whose spin-independent cross section per nucleon,
// sigma0 (1/GeV^2), does not depend on energy. Scattering off a nucleus is
// coherent: sigma0 * A^2 * (reduced-mass ratio)^2. The recoil energy of the
// nucleus is uniform on [0, TrMax]; the scattering angle follows from elastic
// two-body kinematics. Masses and energies in GeV.
//
// (Plain comments on purpose: the Python methods of this class carry no
// docstrings.)
template <typename Vector3, typename Value>
class SIDM : public Particle<Vector3, Value> {
 public:
  // sigma0 = t_sigma0 (1/GeV^2, default 1e-30 cm^2), m = t_m (GeV), time
  // t = t_t (1/GeV). T, r, v, p3, ep and er start at zero and must be set
  // before use (setters or an initial-condition function); in_earth is false.
  SIDM(Value t_sigma0 = 1e-30 * unit::cm * unit::cm, Value t_m = 1, Value t_t = 0)
      : Particle<Vector3, Value>(false) {
    this->sigma0 = t_sigma0;
    this->m = t_m;
    this->t = t_t;
  }

  // As above, then position t_r (1/GeV) and velocity t_v (units of c):
  // er, p3, T and ep follow as setR and setV compute them.
  SIDM(Value t_sigma0, Value t_m, Value t_t, Vector3 t_r, Vector3 t_v) : SIDM(t_sigma0, t_m, t_t) {
    this->setR(t_r);
    this->setV(t_v);
  }

  // As the first, then position t_r (1/GeV) and momentum t_p (GeV):
  // er, T, v and ep follow as setR and setP compute them.
  SIDM(Vector3 t_r, Vector3 t_p, Value t_sigma0, Value t_m, Value t_t) : SIDM(t_sigma0, t_m, t_t) {
    this->setR(t_r);
    this->setP(t_p);
  }

  ~SIDM() override {}

  // Effective cross section with the nucleus t (1/GeV^2):
  // sigma0 * A^2 * rho^2 with rho = mu_{chi N} / mu_{chi u}, the reduced mass
  // with the nucleus over that with one atomic mass unit. A = -1 marks a
  // pseudo-target that returns sigma0 unchanged.
  Value sigmaEff(const Target& t) const {
    if (t.A == -1) return this->sigma0;
    const Value mu = constant::mu;
    const Value rho = (t.m / mu) * (mu + this->m) / (t.m + this->m);
    return this->sigma0 * t.A * t.A * (rho * rho);
  }

  // Largest recoil kinetic energy (GeV) of a nucleus at rest hit by the
  // particle with its current kinetic energy T:
  // T (T + 2m) / ((m + mN)^2 / (2 mN) + T). Equals T for m = mN.
  Value maximumRecoilT(const Target& target) const {
    const Value T = this->T;
    const Value m = this->m;
    const Value mN = target.m;
    return T * (T + 2 * m) / ((m + mN) * (m + mN) / (2 * mN) + T);
  }

  // dsigma/dTr (1/GeV^3) at the recoil energy Tr (GeV): flat,
  // sigmaEff / TrMax on [0, TrMax], zero outside.
  Value differentialCrossSection(Value Tr, const Target& t) const {
    const Value TrMax = maximumRecoilT(t);
    if (Tr > TrMax || Tr < 0) return 0;
    return sigmaEff(t) / TrMax;
  }

  // Total cross section with the nucleus t (1/GeV^2); independent of T.
  Value totalCrossSection(const Target& t) const override { return sigmaEff(t); }

#ifndef SWIG
  // True for this model only: a derived model computes its cross-sections
  // in its own way, and states of itself whether they depend on T.
  bool constantCrossSections() const override { return typeid(*this) == typeid(SIDM); }
#endif  // SWIG

  // Recoil kinetic energy of the nucleus in the laboratory frame (GeV),
  // uniform on [0, TrMax) for the current T. Exactly one draw from rn.
  Value scatteringSampleTr(const Target& t, RandomNumber<Value>& rn) override {
    return maximumRecoilT(t) * rn.uniform_xi();
  }

  // Cosine of the particle's laboratory scattering angle when the nucleus t
  // recoils with kinetic energy Tr (GeV), the current T being the energy
  // before the collision. Values beyond +-1 (rounding) are clamped to +-1;
  // beyond 1e-15 outside the range a warning goes to std::cerr (which is
  // left in scientific notation with precision 18). A particle at rest gives
  // NaN, returned unchanged. Draws nothing and throws nothing.
  Value scatteringCosTheta(const Target& t, Value Tr) override {
    const Value T = this->T;
    const Value m = this->m;
    const Value mN = t.m;
    const Value p12 = T * (T + 2 * m);  // squared momentum before
    const Value Tf = T - Tr;            // kinetic energy after
    const Value numerator = p12 - (T + m + mN) * Tr;
    // numerator / (|p1| |pf|), with the sign of the numerator (0 gives -0).
    Value costheta = std::sqrt(numerator * numerator / p12 / ((2 * m + Tf) * Tf));
    if (!(numerator > 0)) costheta = -costheta;

    if (costheta > 1) {
      if (costheta > 1.000000000000001) warnClamp(costheta, Tr, Tf, "1");
      return 1;
    }
    if (costheta < -1) {
      if (costheta < -1.000000000000001) warnClamp(costheta, Tr, Tf, "-1");
      return -1;
    }
    return costheta;
  }

 private:
  void warnClamp(Value costheta, Value Tr, Value Tf, const char* to) const {
    const std::lock_guard<std::mutex> diagnostic_lock(diagnostic_mutex());
    std::cerr << std::scientific << std::setprecision(18);
    std::cerr << "!!!Warning!!! costheta = " << costheta << " mchi = " << this->m
              << " T = " << this->T << " Tr = " << Tr << " Tf = " << Tf << std::endl;
    std::cerr << "set costheta = " << to << "\n";
  }
};

}  // namespace velunith

#endif  // VELUNITH_SIDM_HPP
