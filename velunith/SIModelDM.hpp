// Spin-independent dark matter with a chosen interaction: the nuclear form
// factor, the ratio of the couplings to neutrons and protons, and the
// mediator (contact, light, or of finite mass).
//
// For a nucleus (Z, A) of mass mN and a recoil of kinetic energy Tr,
// q^2 = 2 mN Tr (GeV^2) and
//   dsigma/dTr = sigmaEff / TrMax * W(q^2),
//   W(q^2) = F_N^2(q^2) * ((Z + (A - Z) fn/fp) / A)^2 * F_DM^2(q^2) * S^2(q^2),
// with sigmaEff = sigma0 A^2 (mu_N / mu_u)^2 as for SIDM, so that sigma0 is
// the cross-section per nucleon (at q_ref for a mediator) and fn/fp = 1
// gives the coherent factor A^2. F_N is the library's Helm form factor
// (R = 1.2 A^(1/3) fm, s = 1 fm) or that of Lewin & Smith (Astropart. Phys.
// 6 (1996) 87); the dipole for A = 1 and 4. The mediator's factor is
//   contact:          F_DM^2 = 1, S = 1;
//   light:            F_DM^2 = (q_ref^2 / q^2)^2;
//   mass m_phi:       F_DM^2 = ((m_phi^2 + q_ref^2) / (m_phi^2 + q^2))^2,
// with q_ref = alpha m_e (the field's reference momentum, 3.73 keV) and, for
// both mediators, the Thomas-Fermi screening of the nuclear charge by the
// atom's electrons, S^2 = (q^2 a^2 / (1 + q^2 a^2))^2 with the screening
// length a = 0.8853 a_0 Z^(-1/3), a_0 = 1 / (alpha m_e) the Bohr radius.
// Screening keeps the light mediator's total cross-section finite.
//
// The tables of SIHelmDM integrate W over q^2, so total cross-sections,
// the Earth models' cross-section tables and the contact model's recoil
// sampler are those of SIHelmDM with W in place of F^2. With a mediator the
// recoil is sampled without the tables: q^2 from the envelope
// (m_phi^2 + q_ref^2)^2 / (q^2 + d)^2, d = m_phi^2 + 1/a^2, in closed form,
// accepted with the ratio of W to it (at most 1, see scatteringSampleTr), so
// that the many small momentum transfers of a light mediator are exact down
// to q = 0.
#ifndef VELUNITH_SIMODELDM_HPP
#define VELUNITH_SIMODELDM_HPP

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "Base.hpp"
#include "Const.hpp"
#include "FormFactor.hpp"
#include "SIHelmDM.hpp"

namespace velunith {

template <typename Vector3, typename Value>
class SIModelDM : public SIHelmDM<Vector3, Value> {
 public:
  // sigma0 = t_sigma0 (cross-section per nucleon, 1/GeV^2; for a mediator
  // at q = q_ref), m = t_m (GeV); form_factor "helm" (the library's) or
  // "lewin-smith"; fn_over_fp the ratio of the couplings to neutrons and
  // protons; mediator "contact", "light" or "massive", the last with
  // mediator_mass > 0 (GeV). No tables (initCrossSectionCDF builds them).
  // Throws std::invalid_argument naming the argument for an unknown
  // form_factor or mediator, an fn_over_fp that is not finite, or a
  // mediator_mass that is not finite and > 0 for "massive" (or not 0 for
  // the others); std::runtime_error as SIHelmDM's constructor.
  SIModelDM(Value t_sigma0, Value t_m, const std::string& form_factor = "helm",
            Value fn_over_fp = 1, const std::string& mediator = "contact", Value mediator_mass = 0)
      : SIHelmDM<Vector3, Value>(t_sigma0, t_m) {
    if (form_factor == "helm") {
      lewin_smith_ = false;
    } else if (form_factor == "lewin-smith") {
      lewin_smith_ = true;
    } else {
      throw std::invalid_argument(
          "SIModelDM: form_factor must be \"helm\" or \"lewin-smith\", got \"" + form_factor +
          "\"");
    }
    if (!std::isfinite(fn_over_fp))
      throw std::invalid_argument("SIModelDM: fn_over_fp must be a finite number");
    fn_over_fp_ = fn_over_fp;
    if (mediator == "contact" || mediator == "light") {
      if (mediator_mass != 0)
        throw std::invalid_argument(
            "SIModelDM: mediator_mass is only used with mediator \"massive\"");
      mediator_ = mediator == "contact" ? kContact : kLight;
      m_phi_ = 0;
    } else if (mediator == "massive") {
      if (!std::isfinite(mediator_mass) || !(mediator_mass > 0))
        throw std::invalid_argument(
            "SIModelDM: mediator_mass must be a finite mass > 0 (GeV) for mediator \"massive\"");
      mediator_ = kMassive;
      m_phi_ = mediator_mass;
    } else {
      throw std::invalid_argument(
          "SIModelDM: mediator must be \"contact\", \"light\" or \"massive\", got \"" + mediator +
          "\"");
    }
  }

#ifndef SWIG
  // An independent copy for another thread (see SIHelmDM::clone), of this
  // class.
  std::unique_ptr<SIHelmDM<Vector3, Value>> clone() const override {
    return std::unique_ptr<SIHelmDM<Vector3, Value>>(new SIModelDM(*this));
  }
#endif  // SWIG

  // The model's choices, as given to the constructor.
  std::string formFactorName() const { return lewin_smith_ ? "lewin-smith" : "helm"; }
  Value fnOverFp() const { return fn_over_fp_; }
  std::string mediatorName() const {
    return mediator_ == kContact ? "contact" : mediator_ == kLight ? "light" : "massive";
  }
  Value mediatorMass() const { return m_phi_; }  // GeV; 0 unless "massive"

  // The reference momentum of the mediators' form factor, alpha m_e (GeV).
  static Value referenceMomentum() { return constant::alpha * constant::me; }

  // The Thomas-Fermi screening length 0.8853 a_0 Z^(-1/3) (1/GeV) of a
  // nucleus of charge number Z > 0.
  static Value screeningLength(Value Z) {
    return 0.8853 / (constant::alpha * constant::me) / std::cbrt(Z);
  }

  // W(q2) of the file's comment (dimensionless) for a nucleus of charge
  // number Z and mass number A, which may be real (a natural-abundance
  // mean, as rates use). Throws std::runtime_error for an A without form
  // factor (A <= 6 other than 1 and 4) and std::invalid_argument for
  // Z <= 0 with a mediator (screening needs a charge).
  Value interactionFactor(Value q2, Value Z, Value A) const {
    return couplingFactor(Z, A) * uncoupledFactor(q2, Z, A);
  }

  // W without the coupling factor: F_N^2 F_DM^2 S^2. Throws as
  // interactionFactor.
  Value uncoupledFactor(Value q2, Value Z, Value A) const {
    Value F;
    if (A > 6) {
      F = lewin_smith_ ? ff_LewinSmith(q2, A) : ff_Helm_real(q2, A);
    } else if (A == 1 || A == 4) {
      F = ff_dipole(q2, static_cast<int>(A));
    } else {
      throw std::runtime_error("SIModelDM: no form factor for mass number A = " +
                               std::to_string(A));
    }
    return F * F * mediatorFactor(q2, Z);
  }

  // ((Z + (A - Z) fn/fp) / A)^2: the coherent factor relative to A^2.
  Value couplingFactor(Value Z, Value A) const {
    const Value c = (Z + (A - Z) * fn_over_fp_) / A;
    return c * c;
  }

  // Total cross-section (1/GeV^2) at the current kinetic energy: SIHelmDM's
  // from the tables of W, exactly 0 for a nucleus the couplings decouple
  // (Z + (A - Z) fn/fp = 0, such as every nucleus with Z = A - Z for
  // fn/fp = -1). Throws what SIHelmDM's throws.
  Value totalCrossSection(const Target& t) const override {
    if (couplingFactor(t.Z, t.A) == 0) return 0;
    return SIHelmDM<Vector3, Value>::totalCrossSection(t);
  }

  // F_DM^2 S^2 at q2 (GeV^2) for charge number Z: 1 for a contact
  // interaction. Throws std::invalid_argument for Z <= 0 with a mediator.
  Value mediatorFactor(Value q2, Value Z) const {
    if (mediator_ == kContact) return 1;
    if (!(Z > 0)) throw std::invalid_argument("SIModelDM: screening needs a charge number Z > 0");
    const Value qref = referenceMomentum();
    const Value a = screeningLength(Z);
    const Value b = 1 / (a * a);  // GeV^2
    const Value mm = m_phi_ * m_phi_;
    const Value K = mm + qref * qref;
    // light: (q_ref^2 / q^2) (q^2 / (q^2 + b)), written without 0/0 at q = 0.
    const Value r = mediator_ == kLight ? K / (q2 + b) : K * q2 / ((mm + q2) * (q2 + b));
    return r * r;
  }

  // dsigma/dTr (1/GeV^3) at the recoil energy Tr (GeV) for the current
  // kinetic energy: sigmaEff / TrMax * W(2 mN Tr); 0 outside [0, TrMax].
  // Throws what interactionFactor throws.
  Value differentialCrossSection(Value Tr, const Target& t) const {
    const Value TrMax = this->maximumRecoilT(t);
    if (Tr > TrMax || Tr < 0) return 0;
    return this->sigmaEff(t) / TrMax *
           interactionFactor(2 * t.m * Tr, static_cast<Value>(t.Z), static_cast<Value>(t.A));
  }

  // A recoil energy (GeV) of the nucleus in the laboratory frame,
  // distributed as dsigma/dTr on [0, TrMax]. Contact interaction: SIHelmDM's
  // table sampler (one draw). With a mediator, by rejection: with
  // u = q^2 = 2 mN Tr (up to U), b = 1/a^2 and c = m_phi^2, W / (coupling
  // factor) = F_N^2 (K u / ((u + c)(u + b)))^2, and
  //  - since (u + c)(u + b) >= u (u + b + c), it lies below the envelope
  //    (K / (u + d))^2, d = b + c, whose inverse cumulative on [0, U] is
  //    closed form; the acceptance (u (u + d) / ((u + c)(u + b)))^2 F_N^2
  //    is F_N^2 for a light mediator;
  //  - for a massive mediator, since (u + c)(u + b) >= b c, also below
  //    (K u / (b c))^2 (u = U xi^(1/3)), the better envelope when U is
  //    small against b and c (slow particles), acceptance
  //    (b c / ((u + c)(u + b)))^2 F_N^2;
  // the envelope of the smaller integral over [0, U] is used. Two draws
  // per attempt. Where that envelope would accept less than one attempt in
  // ten (a heavy mediator and momentum transfers that resolve the nucleus)
  // the tables' sampler is used instead, when they cover TrMax. Throws what
  // SIHelmDM's sampler throws, and std::runtime_error after 10^6 rejected
  // attempts.
  Value scatteringSampleTr(const Target& t, RandomNumber<Value>& rn) override {
    if (mediator_ == kContact) return SIHelmDM<Vector3, Value>::scatteringSampleTr(t, rn);
    const Value mN = t.m;
    const Value U = 2 * mN * this->maximumRecoilT(t);
    const Value a = screeningLength(t.Z);
    const Value b = 1 / (a * a);
    const Value c = m_phi_ * m_phi_;
    const Value d = b + c;
    // The envelopes' integrals over [0, U] without K^2: U / (d (U + d)) and
    // U^3 / (3 b^2 c^2).
    const Value E1 = U / (d * (U + d));
    const Value E2 = mediator_ == kMassive ? U * U * U / (3 * (b * c) * (b * c)) : E1;
    const bool cubic = E2 < E1;
    if (mediator_ == kMassive && tablesPreferred(t, U, cubic ? E2 : E1)) {
      return SIHelmDM<Vector3, Value>::scatteringSampleTr(t, rn);
    }
    for (int attempt = 0; attempt < 1000000; ++attempt) {
      const Value xi = rn.uniform_xi();
      Value u, r;
      if (cubic) {
        u = U * std::cbrt(xi);
        r = b * c / ((u + c) * (u + b));
      } else {
        // Inverse of int_0^u (u' + d)^-2 du' = u / (d (u + d)) at xi times
        // its value at U.
        u = xi * U * d / (U * (1 - xi) + d);
        r = mediator_ == kMassive ? u * (u + d) / ((u + c) * (u + b)) : 1;
      }
      const Value accept = nuclearFormFactorSq(u, t) * (r * r);
      if (rn.uniform_xi() < accept) return u / (2 * mN);
    }
    throw std::runtime_error("SIModelDM: the recoil sampler rejected 10^6 attempts");
  }

 protected:
  // W(q2) for the nucleus t: what the tables integrate; for a decoupled
  // nucleus (coupling factor 0, see totalCrossSection) W with the factor 1
  // (its tables serve the recoil sampler and mark the model's knots).
  Value squaredFormFactor(Value q2, const Target& t) const override {
    const Value Z = t.Z, A = t.A;
    const Value c = couplingFactor(Z, A);
    return (c == 0 ? 1 : c) * uncoupledFactor(q2, Z, A);
  }

 private:
  enum Mediator { kContact, kLight, kMassive };

  // F_N^2 at q2 (GeV^2) for the nucleus t.
  Value nuclearFormFactorSq(Value q2, const Target& t) const {
    Value F;
    if (t.A > 6) {
      F = lewin_smith_ ? ff_LewinSmith(q2, static_cast<Value>(t.A)) : ff_Helm(q2, t.A);
    } else {
      F = ff_dipole(q2, t.A);
    }
    return F * F;
  }

  // Whether the envelope's expected acceptance, the tables' integral of W
  // over [0, U] against the envelope's, `envelope` times K^2 and the
  // coupling factor, is below 1/10 and the tables cover U.
  bool tablesPreferred(const Target& t, Value U, Value envelope) const {
    Value I;
    try {
      I = this->ff2Integral(U, t);
    } catch (const std::exception&) {
      return false;
    }
    const Value A = t.A, Z = t.Z;
    const Value cf = (Z + (A - Z) * fn_over_fp_) / A;
    const Value qref = referenceMomentum();
    const Value K = m_phi_ * m_phi_ + qref * qref;
    return I < 0.1 * cf * cf * K * K * envelope && U <= 2 * t.m * this->tableRecoilMax();
  }

  bool lewin_smith_ = false;
  Value fn_over_fp_ = 1;
  Mediator mediator_ = kContact;
  Value m_phi_ = 0;  // GeV
};

}  // namespace velunith

#endif  // VELUNITH_SIMODELDM_HPP
