// Sequence classes for lists of events and of nuclei.
//
// The generator's vector support gives the methods, their argument checks and
// overload messages; the methods that read or change the storage run the
// checked implementations of containers_support.i instead of the generator's
// own, which index and step without any check.
%include "containers_support.i"

%{
// Runs one checked container operation; a Python error set inside it ends
// the call with that error.
#define VELUNITH_PY_CALL(...)                 \
  try {                                       \
    __VA_ARGS__;                              \
  } catch (const velunith_py::PythonError&) { \
    SWIG_fail;                                \
  }
%}

%define %velunith_checked_vector(T...)

// Element views: keep the container alive and are recorded for detachment.
%typemap(ret, noblock=1) const std::vector< T >::value_type& __getitem__,
                         const std::vector< T >::value_type& front,
                         const std::vector< T >::value_type& back {
  if (!velunith_py::attach_element_view($result, $self, arg1)) {
    Py_DECREF($result);
    SWIG_fail;
  }
}

// Open iterators: checked, positioned by index, holding their container.
%typemap(out, noblock=1) std::vector< T >::iterator begin, std::vector< T >::iterator end,
                         std::vector< T >::iterator insert, std::vector< T >::iterator erase {
  $result = velunith_py::new_open_iterator<std::vector< T >, false>(
      $self, arg1, static_cast< const std::vector< T >::iterator & >($1) - arg1->begin());
  if (!$result) SWIG_fail;
}
%typemap(out, noblock=1) std::vector< T >::reverse_iterator rbegin, std::vector< T >::reverse_iterator rend {
  $result = velunith_py::new_open_iterator<std::vector< T >, true>(
      $self, arg1, -(static_cast< const std::vector< T >::reverse_iterator & >($1).base() - arg1->begin()));
  if (!$result) SWIG_fail;
}

// The object of a method. For the destructor (delete_VectorEvent,
// delete_VectorTarget) only an owning object is accepted, and it forgets its
// pointer, so a later call on it is refused by the null-reference check
// instead of using the freed vector.
%typemap(in, noblock=1) std::vector< T > *self (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $descriptor, ($disown) ? SWIG_POINTER_RELEASE : 0);
  if (res == SWIG_ERROR_RELEASE_NOT_OWNED) {
    SWIG_exception_fail(SWIG_RuntimeError, "in method '$symname', cannot release ownership as memory is not owned for argument $argnum of type '$type'");
  }
  if (!SWIG_IsOK(res)) {
    %argument_fail(res, "$type", $symname, $argnum);
  }
  $1 = %reinterpret_cast(argp, $ltype);
}

%feature("action") std::vector< T >::~vector "VELUNITH_PY_CALL(velunith_py::destroy(arg1))";
%feature("action") std::vector< T >::iterator "VELUNITH_PY_CALL(result = velunith_py::new_closed_iterator(*arg2, arg1))";

%feature("action") std::vector< T >::__getitem__(PySliceObject *)
  "VELUNITH_PY_CALL(result = velunith_py::copy_slice(arg1, velunith_py::resolve_slice(arg1, (PyObject *)arg2)))";
%feature("action") std::vector< T >::__setitem__(PySliceObject *, const std::vector< T, std::allocator< T > >&)
  "VELUNITH_PY_CALL(velunith_py::assign_slice(arg1, velunith_py::resolve_slice(arg1, (PyObject *)arg2), *arg3))";
%feature("action") std::vector< T >::__setitem__(PySliceObject *)
  "VELUNITH_PY_CALL(velunith_py::erase_slice(arg1, velunith_py::resolve_slice(arg1, (PyObject *)arg2)))";
%feature("action") std::vector< T >::__delitem__(PySliceObject *)
  "VELUNITH_PY_CALL(velunith_py::erase_slice(arg1, velunith_py::resolve_slice(arg1, (PyObject *)arg2)))";
%feature("action") std::vector< T >::__getitem__(difference_type) const
  "VELUNITH_PY_CALL(result = &(*arg1)[velunith_py::checked_index(arg1, arg2)])";
%feature("action") std::vector< T >::__setitem__(difference_type, const value_type&)
  "VELUNITH_PY_CALL((*arg1)[velunith_py::checked_index(arg1, arg2)] = *arg3)";
%feature("action") std::vector< T >::__delitem__(difference_type)
  "VELUNITH_PY_CALL(velunith_py::erase_index(arg1, arg2))";

%feature("action") std::vector< T >::__getslice__
  "VELUNITH_PY_CALL(result = velunith_py::copy_slice(arg1, velunith_py::resolve_range(arg1, arg2, arg3)))";
%feature("action") std::vector< T >::__setslice__(difference_type, difference_type)
  "VELUNITH_PY_CALL(velunith_py::erase_slice(arg1, velunith_py::resolve_range(arg1, arg2, arg3)))";
%feature("action") std::vector< T >::__setslice__(difference_type, difference_type, const std::vector< T, std::allocator< T > >&)
  "VELUNITH_PY_CALL(velunith_py::assign_slice(arg1, velunith_py::resolve_range(arg1, arg2, arg3), *arg4))";
%feature("action") std::vector< T >::__delslice__
  "VELUNITH_PY_CALL(velunith_py::erase_slice(arg1, velunith_py::resolve_range(arg1, arg2, arg3)))";

%feature("action") std::vector< T >::pop "VELUNITH_PY_CALL(result = velunith_py::pop(arg1))";
%feature("action") std::vector< T >::pop_back "VELUNITH_PY_CALL(velunith_py::pop_back(arg1))";
%feature("action") std::vector< T >::front "VELUNITH_PY_CALL(result = velunith_py::front(arg1))";
%feature("action") std::vector< T >::back "VELUNITH_PY_CALL(result = velunith_py::back(arg1))";
%feature("action") std::vector< T >::append "VELUNITH_PY_CALL(velunith_py::push_back(arg1, *arg2))";
%feature("action") std::vector< T >::push_back "VELUNITH_PY_CALL(velunith_py::push_back(arg1, *arg2))";
%feature("action") std::vector< T >::resize(size_type) "VELUNITH_PY_CALL(velunith_py::resize(arg1, arg2))";
%feature("action") std::vector< T >::resize(size_type, const value_type&)
  "VELUNITH_PY_CALL(velunith_py::resize(arg1, arg2, *arg3))";
%feature("action") std::vector< T >::reserve "VELUNITH_PY_CALL(velunith_py::reserve(arg1, arg2))";
%feature("action") std::vector< T >::assign "VELUNITH_PY_CALL(velunith_py::assign(arg1, arg2, *arg3))";
%feature("action") std::vector< T >::clear "VELUNITH_PY_CALL(velunith_py::clear(arg1))";
%feature("action") std::vector< T >::swap "VELUNITH_PY_CALL(velunith_py::swap(arg1, arg2))";

%feature("action") std::vector< T >::insert(iterator, const value_type&)
  "VELUNITH_PY_CALL(result = velunith_py::insert(arg1, swig_obj[1], *arg3))";
%feature("action") std::vector< T >::insert(iterator, size_type, const value_type&)
  "VELUNITH_PY_CALL(velunith_py::insert(arg1, swig_obj[1], arg3, *arg4))";
%feature("action") std::vector< T >::erase(iterator) "VELUNITH_PY_CALL(result = velunith_py::erase(arg1, swig_obj[1]))";
%feature("action") std::vector< T >::erase(iterator, iterator)
  "VELUNITH_PY_CALL(result = velunith_py::erase(arg1, swig_obj[1], swig_obj[2]))";

%enddef

%velunith_checked_vector(velunith::Event<Vector3, double>)
%velunith_checked_vector(velunith::Target)

%template(VectorEvent) std::vector<velunith::Event<Vector3, double> >;
%template(VectorTarget) std::vector<velunith::Target>;

// The iterator steps incr, decr and advance and the in-place operators return
// the iterator object itself. (Their flat functions return a second Python
// object for the same iterator that does not own it; such an object would
// point at freed memory once the iterator it came from is released, as in
// v.begin().incr().value().)
%pythoncode %{
def _velunith_step_in_place(flat):
    def step(self, *args, **kwargs):
        flat(self, *args, **kwargs)
        return self
    step.__name__ = step.__qualname__ = flat.__name__[len("SwigPyIterator_"):]
    return step


def _velunith_operator_in_place(flat):
    # The flat operator hands the ownership over to the object it returns;
    # the iterator keeps it instead.
    def operator(self, n):
        owned = self.this.own()
        try:
            result = flat(self, n)
            if result is not self:
                result.this.disown()
        finally:
            self.this.own(owned)
        return self
    operator.__name__ = operator.__qualname__ = flat.__name__[len("SwigPyIterator_"):]
    return operator


SwigPyIterator.incr = _velunith_step_in_place(_velunith.SwigPyIterator_incr)
SwigPyIterator.decr = _velunith_step_in_place(_velunith.SwigPyIterator_decr)
SwigPyIterator.advance = _velunith_step_in_place(_velunith.SwigPyIterator_advance)
SwigPyIterator.__iadd__ = _velunith_operator_in_place(_velunith.SwigPyIterator___iadd__)
SwigPyIterator.__isub__ = _velunith_operator_in_place(_velunith.SwigPyIterator___isub__)
%}
