// Error translation: every call into the library runs inside one handler that
// turns any std::exception into RuntimeError carrying its what() text.
// Conversion errors are raised before the call and are not translated.
%include "exception.i"

%exception {
  try {
    $action
  } catch (const std::exception& e) {
    SWIG_exception(SWIG_RuntimeError, e.what());
  }
}

// A method called with None as its object (possible only through the flat
// functions) is refused instead of being dereferenced.
%typemap(check, noblock=1) SWIGTYPE *self {
  if (!$1) {
    SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
  }
}
