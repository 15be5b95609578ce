// Units and physical constants as read-only attributes of cvar, in the order
// of Const.hpp. SWIG sees them as extern variables so that they land on cvar
// (a const with an initializer would become a plain module constant).
%{
#include "velunith/Const.hpp"
%}

%immutable;
namespace velunith {
namespace unit {
extern const double GeV, eV, keV, MeV, TeV, PeV;
extern const double fm, mm, cm, m, km, pc, kpc, Mpc;
extern const double barn, pb;
extern const double sec, minute, hour, day, year;
extern const double kg, gram, N, J, F, A, C;
}
namespace constant {
extern const double mp, mn, me, mu, rEarth, v0, vesc;
}
}
%mutable;
