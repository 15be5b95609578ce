// Error translation: every call into the library runs inside one handler
// that turns a std::exception into the module's exception class for its kind,
// carrying its what() text:
//   std::invalid_argument -> velunith.InvalidArgumentError (also ValueError)
//   std::out_of_range     -> velunith.OutOfRangeError      (also IndexError)
//   std::overflow_error   -> velunith.NumericOverflowError (also OverflowError)
//   any other             -> velunith.Error
// Each of them derives from velunith.Error, which derives from RuntimeError,
// so `except RuntimeError` keeps catching every library error.
// Conversion errors are raised before the call and are not translated.
%include "exception.i"

%{
namespace velunith_errors {

// The classes, created once when the module is initialised (new references
// owned by the module for its lifetime).
PyObject* error = nullptr;
PyObject* invalid_argument = nullptr;
PyObject* out_of_range = nullptr;
PyObject* overflow = nullptr;

// Sets the Python exception for the library exception e (the classes above;
// RuntimeError if the module's classes could not be created).
void raise(const std::exception& e) {
  PyObject* type = error;
  if (dynamic_cast<const std::invalid_argument*>(&e))
    type = invalid_argument;
  else if (dynamic_cast<const std::out_of_range*>(&e))
    type = out_of_range;
  else if (dynamic_cast<const std::overflow_error*>(&e))
    type = overflow;
  PyErr_SetString(type ? type : PyExc_RuntimeError, e.what());
}

// A new class `velunith.<name>` deriving from the given bases (a tuple, or
// one class); nullptr with the Python error set on failure.
PyObject* make_class(const char* name, PyObject* bases, const char* doc) {
  std::string qualified = std::string("velunith.") + name;
  return PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
}

// Creates the classes and binds them in the module's dictionary d; false
// with the Python error set on failure.
bool init(PyObject* d) {
  error = make_class("Error", PyExc_RuntimeError,
                     "An error raised by the velunith library (a RuntimeError).");
  if (!error) return false;
  struct Kind {
    PyObject** slot;
    const char* name;
    PyObject* builtin;
    const char* doc;
  } kinds[] = {
      {&invalid_argument, "InvalidArgumentError", PyExc_ValueError,
       "The library refused an argument (both velunith.Error and ValueError)."},
      {&out_of_range, "OutOfRangeError", PyExc_IndexError,
       "An index or value outside the library's range (both velunith.Error and IndexError)."},
      {&overflow, "NumericOverflowError", PyExc_OverflowError,
       "A sum or size overflowed in the library (both velunith.Error and OverflowError)."},
  };
  if (PyDict_SetItemString(d, "Error", error) < 0) return false;
  for (const Kind& k : kinds) {
    PyObject* bases = PyTuple_Pack(2, error, k.builtin);
    if (!bases) return false;
    *k.slot = make_class(k.name, bases, k.doc);
    Py_DECREF(bases);
    if (!*k.slot || PyDict_SetItemString(d, k.name, *k.slot) < 0) return false;
  }
  return true;
}

}  // namespace velunith_errors
%}

%init %{
  if (!velunith_errors::init(d)) return NULL;
%}

%pythoncode %{
# The library's exception classes (see exceptions.i).
Error = _velunith.Error
InvalidArgumentError = _velunith.InvalidArgumentError
OutOfRangeError = _velunith.OutOfRangeError
NumericOverflowError = _velunith.NumericOverflowError
%}

%exception {
  try {
    $action
  } catch (const std::exception& e) {
    velunith_errors::raise(e);
    SWIG_fail;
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
