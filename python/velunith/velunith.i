// The velunith Python module: the library's classes and functions for
// Vector3 = Eigen::Vector3d and Value = double. Each concern of the binding
// lives in its own file, pulled in here in order of dependence.
%module velunith

%begin %{
// Vectors returned by value come back as VectorEvent / VectorTarget objects
// (owning a copy) once their proxy classes are registered, not as tuples.
#define SWIG_PYTHON_EXTRA_NATIVE_CONTAINERS
%}

%{
#define SWIG_FILE_WITH_INIT
#include <Eigen/Dense>
typedef Eigen::Vector3d Vector3;
// Default arguments of the library are written inside namespace velunith
// (unit::cm, constant::rEarth); the wrapper evaluates them at global scope.
namespace velunith { namespace unit {} namespace constant {} }
namespace unit = velunith::unit;
namespace constant = velunith::constant;
%}

// Assignment operators have no Python counterpart.
%ignore *::operator=;

// Argument conversion and error translation, shared by everything below.
%include "exceptions.i"
%include "eigen.i"

%include "std_string.i"
// Checked iterators must be known before the standard vector support.
%include "containers_iterators.i"
%include "std_vector.i"

%include "constants.i"
%include "core.i"
%include "containers.i"
%include "models.i"
%include "earth.i"
%include "transport.i"
%include "initialization.i"
%include "ensemble.i"
