// Three-vectors (Vector3 = Eigen::Vector3d) cross the boundary as NumPy
// float64 arrays: arguments of shape (3,) or (3, 1), results as new (3, 1)
// arrays holding a copy.
%include "numpy.i"

%init %{
  import_array();
%}

namespace Eigen { class Vector3d; }
typedef Eigen::Vector3d Vector3;
// Data members are read and written by value (Vector3 members as arrays);
// the member lists of the Earth models are the exception (live views).
%naturalvar;

%fragment("Vector3_Conversion", "header", fragment="NumPy_Fragments") %{
// Reads a NumPy float64 array of shape (3,) or (3, 1) into `out`. On failure
// sets ValueError and returns false; the caller's array is never changed.
template <class Derived>
static bool ConvertFromNumpyToEigenMatrix(Eigen::MatrixBase<Derived>* out, PyObject* in) {
  if (!is_array(in)) {
    PyErr_SetString(PyExc_ValueError, "The given input is not known as a NumPy array or matrix.");
    return false;
  }
  if (array_type(in) != NPY_DOUBLE) {
    PyErr_SetString(PyExc_ValueError, "Type mismatch between NumPy and Eigen objects.");
    return false;
  }
  const int nd = array_numdims(in);
  // A zero-dimensional array is not a vector either.
  if (nd > 2 || nd < 1) {
    PyErr_SetString(PyExc_ValueError, "Eigen only support 1D or 2D array.");
    return false;
  }
  if (nd == 1 && array_size(in, 0) != out->rows()) {
    PyErr_SetString(PyExc_ValueError, "Row dimension mismatch between NumPy and Eigen objects (1D).");
    return false;
  }
  if (nd == 2) {
    if (array_size(in, 0) != out->rows()) {
      PyErr_SetString(PyExc_ValueError, "Row dimension mismatch between NumPy and Eigen objects (2D).");
      return false;
    }
    if (array_size(in, 1) != out->cols()) {
      PyErr_SetString(PyExc_ValueError, "Column dimension mismatch between NumPy and Eigen objects (2D).");
      return false;
    }
  }
  int is_new = 0;
  PyArrayObject* arr = obj_to_array_contiguous_allow_conversion(in, NPY_DOUBLE, &is_new);
  if (!arr) {
    PyErr_SetString(PyExc_ValueError, "Impossible to convert the input into a Python array object.");
    return false;
  }
  const double* data = static_cast<const double*>(array_data(arr));
  for (Eigen::Index i = 0; i < out->size(); ++i) (*out)(i) = data[i];
  if (is_new) Py_DECREF(arr);
  return true;
}

// A new (rows, cols) float64 array in C order holding a copy of `in`.
template <class Derived>
static PyObject* ConvertFromEigenToNumPyMatrix(const Eigen::MatrixBase<Derived>& in) {
  npy_intp dims[2] = {static_cast<npy_intp>(in.rows()), static_cast<npy_intp>(in.cols())};
  PyObject* arr = PyArray_SimpleNew(2, dims, NPY_DOUBLE);
  if (!arr) return NULL;
  double* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr)));
  for (Eigen::Index i = 0; i < in.rows(); ++i)
    for (Eigen::Index j = 0; j < in.cols(); ++j) data[i * in.cols() + j] = in(i, j);
  return arr;
}
%}

%typemap(in, fragment="Vector3_Conversion") Eigen::Vector3d {
  if (!ConvertFromNumpyToEigenMatrix(&$1, $input)) SWIG_fail;
}
%typemap(in, fragment="Vector3_Conversion") const Eigen::Vector3d& (Eigen::Vector3d temp) {
  if (!ConvertFromNumpyToEigenMatrix(&temp, $input)) SWIG_fail;
  $1 = &temp;
}
%typemap(out, fragment="Vector3_Conversion") Eigen::Vector3d {
  $result = ConvertFromEigenToNumPyMatrix($1);
  if (!$result) SWIG_fail;
}
%typemap(out, fragment="Vector3_Conversion") const Eigen::Vector3d& {
  $result = ConvertFromEigenToNumPyMatrix(*$1);
  if (!$result) SWIG_fail;
}
// Overload resolution accepts any NumPy array for a Vector3; the converter
// then checks element type and shape.
%typemap(typecheck, precedence=SWIG_TYPECHECK_DOUBLE_ARRAY, fragment="NumPy_Fragments")
    Eigen::Vector3d, const Eigen::Vector3d& {
  $1 = is_array($input) ? 1 : 0;
}
