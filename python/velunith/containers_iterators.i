// The generator's iterator class SwigPyIterator, made safe at its flat
// functions. This file must be included before std_vector.i, which declares
// the class.
//
// - incr, decr, advance, __iadd__ and __isub__ return the iterator object
//   itself, which keeps its ownership. (Otherwise they return a second Python
//   object for the same iterator, which points at freed memory once the
//   iterator it came from is released, as in v.begin().incr().value().)
// - delete_SwigPyIterator destroys only an owned iterator, and the object
//   forgets its pointer, so a later call on it is refused by the
//   null-reference check instead of using the freed iterator.
// - A step of -2**63 is refused: its negation does not exist.

%typemap(out, noblock=1) swig::SwigPyIterator *incr, swig::SwigPyIterator *decr, swig::SwigPyIterator *advance,
                         swig::SwigPyIterator &operator +=, swig::SwigPyIterator &operator -= {
  $result = $self;
  Py_INCREF($result);
}

// The object is never disowned on the way in (the in-place operators keep
// their object); the destructor checks the ownership itself.
%typemap(in, noblock=1) swig::SwigPyIterator *self (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, 0);
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
}

%{
// Destroys the iterator `iter` held by the Python object `obj` if `obj` owns
// it, and makes `obj` forget its pointer. Returns false with RuntimeError set
// if `obj` does not own the iterator. (A template, as the iterator class is
// declared further down in the generated code.)
template <class Iterator>
bool velunith_release_iterator(PyObject* obj, Iterator* iter) {
  SwigPyObject* holder = SWIG_Python_GetSwigThis(obj);
  while (holder && holder->ptr != iter) holder = reinterpret_cast<SwigPyObject*>(holder->next);
  if (!holder || !holder->own) {
    PyErr_SetString(PyExc_RuntimeError,
                    "in method 'delete_SwigPyIterator', cannot release ownership as memory is not owned "
                    "for argument 1 of type 'swig::SwigPyIterator *'");
    return false;
  }
  holder->own = 0;
  holder->ptr = 0;
  delete iter;
  return true;
}
%}
%feature("action") swig::SwigPyIterator::~SwigPyIterator "if (!velunith_release_iterator(swig_obj[0], arg1)) SWIG_fail;";

%typemap(check, noblock=1) ptrdiff_t n {
  if ($1 == PTRDIFF_MIN) {
    SWIG_exception_fail(SWIG_OverflowError, "in method '$symname', argument $argnum of type 'ptrdiff_t'");
  }
}
