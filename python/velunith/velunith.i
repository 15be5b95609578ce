// The velunith Python module: the library's classes and functions for
// Vector3 = Eigen::Vector3d and Value = double. Each concern of the binding
// lives in its own file, pulled in here in order of dependence.
%module velunith

%{
#define SWIG_FILE_WITH_INIT
#include <Eigen/Dense>
typedef Eigen::Vector3d Vector3;
%}

// Argument conversion and error translation, shared by everything below.
%include "exceptions.i"
%include "eigen.i"

%include "std_string.i"
%include "std_vector.i"

%include "constants.i"
%include "core.i"
%include "containers.i"
