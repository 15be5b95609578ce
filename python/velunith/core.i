// Random source, nucleus and event records, and the particle base class.
%{
#include "velunith/Base.hpp"
%}

// The nucleus list of an Earth model is read as a live view of the member.
%feature("naturalvar", "0") velunith::Earth::targets;

%include "velunith/Base.hpp"

%template(RandomNumber) velunith::RandomNumber<double>;
%template(Event) velunith::Event<Vector3, double>;
%template(Particle) velunith::Particle<Vector3, double>;
%template(Earth) velunith::Earth<Vector3, double>;
