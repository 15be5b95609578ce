// Particle models.
%{
#include "velunith/SIDM.hpp"
%}

%include "velunith/SIDM.hpp"
%template(SIDM) velunith::SIDM<Vector3, double>;

%{
#include "velunith/SIHelmDM.hpp"
#include "velunith/detail/interruption.hpp"

namespace velunith_models {
// The interruption check of the table builds: lets the interpreter run the
// handlers of signals that arrived (Ctrl-C: KeyboardInterrupt); true when
// one raised, its exception then pending. The build calls it on the calling
// thread, which holds the interpreter lock (on other threads than the main
// one it does nothing and returns false).
inline bool python_signal_raised() { return PyErr_CheckSignals() != 0; }
}  // namespace velunith_models
%}

// A table build consults the signal handlers every few points; when one
// raised (Ctrl-C), its exception is what the caller gets, the tables
// unchanged. Other errors as everywhere (exceptions.i).
%define VELUNITH_INTERRUPTIBLE(method)
%exception method {
  try {
    velunith::detail::ScopedInterruptCheck check(&velunith_models::python_signal_raised);
    $action
  } catch (const velunith::detail::Interrupted&) {
    SWIG_fail;  // the signal handler's exception is pending
  } catch (const std::exception& e) {
    velunith_errors::raise(e);
    SWIG_fail;
  }
}
%enddef
VELUNITH_INTERRUPTIBLE(velunith::SIHelmDM::initCrossSectionCDF)
VELUNITH_INTERRUPTIBLE(velunith::SIHelmDM::init_integral_of_ff2)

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

%{
#include "velunith/SIModelDM.hpp"
%}
%include "velunith/SIModelDM.hpp"
%template(SIModelDM) velunith::SIModelDM<Vector3, double>;
