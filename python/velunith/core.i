// Random source, nucleus and event records, and the particle base class.
%{
#include "velunith/Base.hpp"
%}

// The nucleus list of an Earth model is read as a live view of the member.
// The view keeps its Earth model alive, so it can never point into a
// destroyed model.
%feature("naturalvar", "0") velunith::Earth::targets;
%typemap(ret, noblock=1) std::vector<velunith::Target>* targets {
  if ($result && (PyObject_SetAttrString($result, "__swig_owner", $self) < 0 ||
                  !velunith_register_container_view($1, $result))) {
    Py_DECREF($result);
    $result = NULL;
    SWIG_fail;
  }
}

// The engine and distributions of the random source are its internals.
%ignore velunith::RandomNumber::distrphi;
%ignore velunith::RandomNumber::distrcos;
%ignore velunith::RandomNumber::distr01;
%ignore velunith::RandomNumber::prng;
%ignore velunith::RandomNumber::counter_stream;
%ignore velunith::RandomNumber::is_counter_stream;
// The lock that serialises diagnostic output is not for Python.
%ignore velunith::diagnostic_mutex;

// Destroying an Earth model (also through the base class) frees its list.
%feature("action") velunith::Earth::~Earth {
  velunith_vector_destroyed(&arg1->targets);
  delete arg1;
}

// Replacing the list moves or frees its elements: views of the old elements
// are detached first.
%typemap(memberin, noblock=1) std::vector<velunith::Target> targets {
  velunith_invalidate_views(&$1);
  $1 = *$input;
}

%include "velunith/Base.hpp"

%template(RandomNumber) velunith::RandomNumber<double>;
%template(Event) velunith::Event<Vector3, double>;
%template(Particle) velunith::Particle<Vector3, double>;
%template(Earth) velunith::Earth<Vector3, double>;
