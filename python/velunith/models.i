// Particle models.
%{
#include "velunith/SIDM.hpp"
%}

%include "velunith/SIDM.hpp"
%template(SIDM) velunith::SIDM<Vector3, double>;

%{
#include "velunith/SIHelmDM.hpp"
%}

// The mass number for SIHelmDM.integrand: a Python int, converted into a
// temporary int whose address is passed. Nothing else is read as an address.
%typemap(in) void* t_A (int mass_number) {
  if (!PyLong_Check($input) || !SWIG_IsOK(SWIG_AsVal_int($input, &mass_number))) {
    SWIG_exception_fail(PyLong_Check($input) ? SWIG_OverflowError : SWIG_TypeError,
                        "in method '$symname', argument $argnum of type 'void *' (the mass number, an int)");
  }
  $1 = &mass_number;
}
%typemap(typecheck, precedence=SWIG_TYPECHECK_INTEGER) void* t_A {
  $1 = PyLong_Check($input) ? 1 : 0;
}

%include "velunith/SIHelmDM.hpp"
%template(SIHelmDM) velunith::SIHelmDM<Vector3, double>;
