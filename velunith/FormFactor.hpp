// Nuclear form factors: amplitudes F(q^2) that suppress coherent scattering
// off a nucleus once the momentum transfer resolves its extent.
//
// The squared momentum transfer q^2 is in GeV^2 (natural units); nuclear
// lengths are written in femtometres and converted with unit::fm.
#ifndef VELUNITH_FORMFACTOR_HPP
#define VELUNITH_FORMFACTOR_HPP

#include <cmath>
#include <stdexcept>

#include "Const.hpp"

namespace velunith {

/// 3 j1(x) / x with j1 the spherical Bessel function of order one; 1 at
/// x = 0. Below x = 0.1 truncations of the Taylor series
/// 1 - x^2/10 + x^4/280 - x^6/15120 + x^8/1330560 avoid the cancellation in
/// sin x - x cos x; neighbouring branches agree to better than 1e-13.
/// A negative argument or NaN gives 1. Dimensionless; throws nothing.
template <typename Value>
inline Value _ff_Helm_core(Value x) {
  if (x >= 0.1) {
    const Value s = std::sin(x);
    const Value c = std::cos(x);
    return (s - x * c) * 3 / (x * x * x);
  }
  if (x > 0.01) {
    const Value x2 = x * x;
    return 1 + x2 * (x2 * (x2 * (x2 * 7.515632515632515e-07 - 6.613756613756614e-05) +
                           0.0035714285714285713) -
                     0.1);
  }
  if (x > 1e-4) {
    const Value x2 = x * x;
    return 1 + x2 * (x2 * 0.0035714285714285713 - 0.1);
  }
  if (x > 1e-8) return 1 - 0.1 * x * x;
  return 1;
}

/// Helm form factor (an amplitude: it changes sign beyond the first zero of
/// j1) for a nucleus of mass number A > 6, with radius parameter
/// R = 1.2 A^(1/3) fm and skin thickness s = 1 fm:
/// F = 3 j1(q r1) / (q r1) * exp(-q^2 s^2 / 2), r1 = sqrt(R^2 - 5 s^2).
/// @param qsquare squared momentum transfer (GeV^2)
/// @param A mass number
/// Throws std::runtime_error "Helm form factor A must be greater than 6" for
/// A < 7 (r1 would be imaginary). A negative qsquare is not rejected.
template <typename Value>
inline Value ff_Helm(Value qsquare, int A) {
  if (A < 7) throw std::runtime_error("Helm form factor A must be greater than 6");
  const Value q = std::sqrt(qsquare);
  const Value R = 1.2 * std::pow(static_cast<Value>(A), 1.0 / 3.0);  // fm
  const Value r1 = std::sqrt(R * R - 5);                             // fm
  const Value qr1 = r1 * q * unit::fm;
  return _ff_Helm_core(qr1) * std::exp(qsquare * (-0.5) * unit::fm * unit::fm);
}

/// The Helm form factor of ff_Helm (R = 1.2 A^(1/3) fm, s = 1 fm) at a real
/// mass number A > 6, such as a natural-abundance mean; for an integer A the
/// same value as ff_Helm.
/// @param qsquare squared momentum transfer (GeV^2)
/// @param A mass number
/// Throws std::runtime_error "Helm form factor A must be greater than 6" for
/// A <= 6 or NaN.
template <typename Value>
inline Value ff_Helm_real(Value qsquare, Value A) {
  if (!(A > 6)) throw std::runtime_error("Helm form factor A must be greater than 6");
  const Value q = std::sqrt(qsquare);
  const Value R = 1.2 * std::pow(A, 1.0 / 3.0);  // fm
  const Value r1 = std::sqrt(R * R - 5);         // fm
  const Value qr1 = r1 * q * unit::fm;
  return _ff_Helm_core(qr1) * std::exp(qsquare * (-0.5) * unit::fm * unit::fm);
}

/// Helm form factor with the parameters of Lewin & Smith, Astropart. Phys.
/// 6 (1996) 87, the convention of direct-detection rates: radius
/// R_n = sqrt(c^2 + (7/3) pi^2 a^2 - 5 s^2) with c = 1.23 A^(1/3) - 0.60 fm,
/// a = 0.52 fm, s = 0.9 fm, and F = 3 j1(q R_n) / (q R_n) exp(-q^2 s^2 / 2)
/// (an amplitude). A is real so that rates can use a natural-abundance mean
/// mass number (for A >= 1, R_n^2 > 0).
/// @param qsquare squared momentum transfer (GeV^2)
/// @param A mass number
/// Throws std::runtime_error "Lewin-Smith form factor A must be >= 1" for
/// A < 1 or NaN. A negative qsquare is not rejected.
template <typename Value>
inline Value ff_LewinSmith(Value qsquare, Value A) {
  if (!(A >= 1)) throw std::runtime_error("Lewin-Smith form factor A must be >= 1");
  const Value pi = 3.14159265358979323846;
  const Value c = 1.23 * std::cbrt(A) - 0.60;                                     // fm
  const Value a = 0.52;                                                           // fm
  const Value s = 0.9;                                                            // fm
  const Value Rn = std::sqrt(c * c + (7.0 / 3.0) * pi * pi * a * a - 5 * s * s);  // fm
  const Value q = std::sqrt(qsquare);
  return _ff_Helm_core(Rn * q * unit::fm) *
         std::exp(qsquare * (-0.5 * s * s) * unit::fm * unit::fm);
}

/// Dipole form factor 1 / (1 + q^2 / Lambda^2)^2 for hydrogen (A = 1,
/// Lambda = 0.77 GeV) and helium-4 (A = 4, Lambda = 0.41 GeV).
/// @param qsquare squared momentum transfer (GeV^2)
/// @param A mass number
/// Throws std::runtime_error "dipole form factor A only supports 1 and 4" for
/// any other A.
template <typename Value>
inline Value ff_dipole(Value qsquare, int A) {
  Value lambda2;  // GeV^2
  if (A == 1) {
    lambda2 = 0.77 * 0.77;
  } else if (A == 4) {
    lambda2 = 0.41 * 0.41;
  } else {
    throw std::runtime_error("dipole form factor A only supports 1 and 4");
  }
  const Value d = qsquare / lambda2 + 1;
  return 1 / (d * d);
}

}  // namespace velunith

#endif  // VELUNITH_FORMFACTOR_HPP
