// Units and physical constants in natural units (GeV = 1, hbar = c = 1).
//
// A laboratory quantity enters the library multiplied by its unit and leaves
// it divided by it: 10 km is `10 * unit::km` (in 1/GeV), and a time `t` in
// 1/GeV is `t / unit::sec` seconds.
#ifndef VELUNITH_CONST_HPP
#define VELUNITH_CONST_HPP

namespace velunith {

namespace unit {
// Energies (GeV).
const double GeV = 1.0;
const double eV = 1e-9 * GeV;
const double keV = 1e-6 * GeV;
const double MeV = 1e-3 * GeV;
const double TeV = 1e3 * GeV;
const double PeV = 1e6 * GeV;
// Lengths (1/GeV); hbar*c = 0.1973269804 GeV fm.
const double fm = 1 / 0.1973269804;
const double mm = 1e12 * fm;
const double cm = 10 * mm;
const double m = 1e15 * fm;
const double km = 1e3 * m;
const double pc = 3.08567758149e16 * m;
const double kpc = 1e3 * pc;
const double Mpc = 1e6 * pc;
// Areas (1/GeV^2).
const double barn = 1e-24 * cm * cm;
const double pb = 1e-12 * barn;
// Times (1/GeV); c = 299792458 m/s.
const double sec = 299792458 * m;
const double minute = 60 * sec;
const double hour = 3600 * sec;
const double day = 86400 * sec;
const double year = 31556925.1 * sec;  // tropical year, not 365.25 days
// Mass, force, energy, electric units.
const double kg = 5.609588695983889e+26;
const double gram = 1e-3 * kg;
const double N = kg * m / sec / sec;
const double J = kg * m * m / sec / sec;
const double F = 5.723541023551887e+26;
const double A = 1.2440647189916316e-06;
const double C = A * sec;
}  // namespace unit

namespace constant {
const double mp = 938.27208816 * unit::MeV;      // proton mass (GeV)
const double mn = 939.56542052 * unit::MeV;      // neutron mass (GeV)
const double me = 0.51099895 * unit::MeV;        // electron mass (GeV)
const double mu = 931.49410242 * unit::MeV;      // atomic mass unit (GeV)
const double alpha = 1 / 137.035999084;          // fine-structure constant (CODATA 2018)
const double rEarth = 6371 * unit::km;           // radius of the Earth (1/GeV)
const double v0 = 220 * unit::km / unit::sec;    // most probable halo speed (c)
const double vesc = 544 * unit::km / unit::sec;  // galactic escape speed (c)
}  // namespace constant

}  // namespace velunith

#endif  // VELUNITH_CONST_HPP
