// Particle models.
%{
#include "velunith/SIDM.hpp"
%}

%include "velunith/SIDM.hpp"
%template(SIDM) velunith::SIDM<Vector3, double>;
