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

// The object of a method. A destructor takes the object over: only an
// owned object can be released (so an element view or a second flat delete
// cannot free memory that belongs elsewhere or is gone).
%typemap(in, noblock=1) SWIGTYPE *self (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, ($disown) ? SWIG_POINTER_RELEASE : 0);
  if (res == SWIG_ERROR_RELEASE_NOT_OWNED) {
    SWIG_exception_fail(SWIG_RuntimeError, "in method '$symname', cannot release ownership as memory is not owned for argument $argnum of type '$type'");
  }
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
}

// A method called with None as its object (possible only through the flat
// functions) is refused instead of being dereferenced.
%typemap(check, noblock=1) SWIGTYPE *self {
  if (!$1) {
    SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
  }
}
