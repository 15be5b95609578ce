// Scattering and propagation steps and the simulation drivers.
%{
#include "velunith/Simulation.hpp"
%}

// Depths for simulate_cross_depth: any Python sequence of numbers (list,
// tuple, 1-D array), converted into a temporary std::vector<double>.
%typemap(in) std::vector<double> depth (std::vector<double> values) {
  // Only ordered sequences: a dict, set or generator is refused, not read.
  PyObject* seq = PySequence_Check($input) ? PySequence_Fast($input, "") : NULL;
  if (!seq || (PyArray_Check($input) && PyArray_NDIM((PyArrayObject*)$input) != 1)) {
    PyErr_Clear();
    Py_XDECREF(seq);
    SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument $argnum: depth must be a sequence of numbers (list, tuple or 1-D array)");
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  values.reserve(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    double x;
    if (!SWIG_IsOK(SWIG_AsVal_double(PySequence_Fast_GET_ITEM(seq, i), &x))) {
      Py_DECREF(seq);
      SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument $argnum: depth must be a sequence of numbers (list, tuple or 1-D array)");
    }
    values.push_back(x);
  }
  Py_DECREF(seq);
  $1 = std::move(values);
}
%typemap(typecheck) std::vector<double> depth {
  $1 = PySequence_Check($input) ? 1 : 0;
}

// One owned VectorEvent per depth, in order, returned as a list.
%typemap(out) std::vector<std::vector<velunith::Event<Eigen::Vector3d, double> > > {
  std::vector<std::vector<velunith::Event<Eigen::Vector3d, double> > > lists = std::move($1);
  $result = PyList_New(lists.size());
  if (!$result) SWIG_fail;
  for (size_t i = 0; i < lists.size(); ++i) {
    auto* v = new std::vector<velunith::Event<Eigen::Vector3d, double> >(std::move(lists[i]));
    PyObject* item = SWIG_NewPointerObj(SWIG_as_voidptr(v),
        $descriptor(std::vector<velunith::Event<Eigen::Vector3d, double> > *), SWIG_POINTER_OWN);
    if (!item) { delete v; Py_DECREF($result); $result = NULL; SWIG_fail; }
    PyList_SET_ITEM($result, i, item);
  }
}

%include "velunith/Base.hpp"
%include "velunith/Analysis.hpp"
%include "velunith/Simulation.hpp"

%template(scatter) velunith::scatter<Eigen::Vector3d, double>;
%template(propagate) velunith::propagate<Eigen::Vector3d, double>;
%template(simulate_track) velunith::simulate_track<Eigen::Vector3d, double>;
%template(simulate_cross_sphere) velunith::simulate_cross_sphere<Eigen::Vector3d, double>;
%template(simulate_cross_depth) velunith::simulate_cross_depth<Eigen::Vector3d, double>;
