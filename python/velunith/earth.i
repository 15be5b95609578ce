// Earth models.
%{
#include "velunith/HomoEarth.hpp"
#include "velunith/PREMEarth.hpp"
#include "velunith/PREMEarthDelta.hpp"
#include "velunith/ShellEarth.hpp"
%}

// The per-nucleus tables are internal; the two physical constants of the
// homogeneous Earth are read-only attributes of cvar.
%ignore velunith::HomoEarth::density;
%ignore velunith::HomoEarth::radius2;
%ignore velunith::HomoEarth::target_density_array;
%ignore velunith::HomoEarth::cached_prob_array;

// Destroying an Earth model frees its nucleus list: views of it are detached.
%feature("action") velunith::HomoEarth::~HomoEarth {
  velunith_vector_destroyed(&arg1->targets);
  delete arg1;
}
%feature("action") velunith::PREMEarth::~PREMEarth {
  velunith_vector_destroyed(&arg1->targets);
  delete arg1;
}
%feature("action") velunith::PREMEarthDelta::~PREMEarthDelta {
  velunith_vector_destroyed(&arg1->targets);
  delete arg1;
}
%feature("action") velunith::ShellEarth::~ShellEarth {
  velunith_vector_destroyed(&arg1->targets);
  delete arg1;
}

%include "velunith/HomoEarth.hpp"
%template(HomoEarth) velunith::HomoEarth<Vector3, double>;

%{
static const double HomoEarth_density = velunith::HomoEarth<Vector3, double>::density;
static const double HomoEarth_radius2 = velunith::HomoEarth<Vector3, double>::radius2;
%}
%immutable;
extern const double HomoEarth_density;
extern const double HomoEarth_radius2;
%mutable;

%include "velunith/PREMEarth.hpp"
%template(PREMEarth) velunith::PREMEarth<Vector3, double>;

%include "velunith/PREMEarthDelta.hpp"
%template(PREMEarthDelta) velunith::PREMEarthDelta<Vector3, double>;

// The Earth of shells given at run time; its helper table of the layered
// Earth's tables is internal.
%template(VectorDouble) std::vector<double>;
%ignore velunith::detail::LayeredEarthTables;
%include "velunith/ShellEarth.hpp"
%template(ShellEarth) velunith::ShellEarth<Vector3, double>;
