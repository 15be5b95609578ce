// The ensemble engine: simulate_ensemble runs many particles on several
// threads without the interpreter lock and returns NumPy arrays (and, with a
// tally, the tally's sums). The Python side (sources, checks, docstrings)
// is velunith_ensemble.py, re-exported by the proxy module; the C++ entry
// point _simulate_ensemble receives the source and the record as dicts.
%{
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "ensemble_engines.hpp"
#include "velunith/CrossSectionTable.hpp"
#include "velunith/Ensemble.hpp"

namespace velunith_ensemble {

using Source = velunith::EnsembleSource<Vector3, double>;
using Record = velunith::EnsembleRecord<Vector3, double>;
using Parts = velunith::EnsembleBuffers<double>;

// Frees the container a capsule holds (the base object of an adopted array).
template <class C>
void release_container(PyObject* capsule) {
  delete static_cast<C*>(PyCapsule_GetPointer(capsule, nullptr));
}

// A NumPy array of rows x cols (1-D for cols == 0) of type `typenum` (an
// integer or floating type of the size of the elements: the bits are kept)
// that takes over the elements of v (a std::vector or an EnsembleBuffer)
// without copying them: v moves into a capsule that is the array's base and
// is freed with the array. Null with a Python error set on failure (v
// is then left empty or unchanged).
template <class C>
PyObject* adopt_array(C& v, int typenum, npy_intp cols) {
  const npy_intp k = static_cast<npy_intp>(cols > 0 ? v.size() / cols : v.size());
  npy_intp dims[2] = {k, cols};
  const int nd = cols > 0 ? 2 : 1;
  if (v.empty()) return PyArray_SimpleNew(nd, dims, typenum);
  C* holder = new (std::nothrow) C(std::move(v));
  if (!holder) return PyErr_NoMemory();
  PyObject* capsule = PyCapsule_New(holder, nullptr, &release_container<C>);
  if (!capsule) {
    delete holder;
    return nullptr;
  }
  PyObject* a = PyArray_SimpleNewFromData(nd, dims, typenum, holder->data());
  if (!a) {
    Py_DECREF(capsule);
    return nullptr;
  }
  // Steals the reference to the capsule, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(a), capsule) < 0) {
    Py_DECREF(a);
    return nullptr;
  }
  return a;
}

// Sets d[key] = value and drops the reference to value; false on failure.
inline bool put(PyObject* d, const char* key, PyObject* value) {
  if (!value) return false;
  const int rc = PyDict_SetItemString(d, key, value);
  Py_DECREF(value);
  return rc == 0;
}

// The tally as a dict of arrays: sum_w and sum_w2 (cells, 3) uint64 limbs of
// the exact sums, count (cells,), status (kTallyStatuses,), scatter_hist, scatterings,
// and the shape (depths, rings, columns). Null with a Python error set.
inline PyObject* tally_dict(velunith::Tally<double>& t) {
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  std::vector<std::uint64_t> status(t.status, t.status + velunith::kTallyStatuses);
  const bool ok = put(d, "sum_w", adopt_array(t.sum_w, NPY_UINT64, 3)) &&
                  put(d, "sum_w2", adopt_array(t.sum_w2, NPY_UINT64, 3)) &&
                  put(d, "count", adopt_array(t.count, NPY_UINT64, 0)) &&
                  put(d, "status", adopt_array(status, NPY_UINT64, 0)) &&
                  put(d, "scatter_hist", adopt_array(t.scatter_hist, NPY_UINT64, 0)) &&
                  put(d, "scatterings", PyLong_FromUnsignedLongLong(t.scatterings)) &&
                  put(d, "depths", PyLong_FromSize_t(t.depths())) &&
                  put(d, "rings", PyLong_FromSize_t(t.rings())) &&
                  put(d, "columns", PyLong_FromSize_t(t.columns()));
  const bool ok_response =
      ok && (!t.has_response() ||
             (put(d, "response_w", adopt_array(t.response_w, NPY_UINT64, 3)) &&
              put(d, "response_w2", adopt_array(t.response_w2, NPY_UINT64, 3))));
  if (!ok_response) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// The result of a run as a dict of arrays, which take over the run's
// arrays without a copy; null with a Python error set on failure.
inline PyObject* to_dict(Parts& parts) {
  auto& e = parts.events;
  static_assert(sizeof(npy_int64) == sizeof(e.particle.data()[0]) &&
                    sizeof(npy_int32) == sizeof(e.depth.data()[0]) &&
                    sizeof(npy_int64) == sizeof(parts.n_scatter.data()[0]) &&
                    sizeof(npy_int8) == sizeof(parts.status.data()[0]) &&
                    sizeof(npy_int64) == sizeof(e.error_particle[0]),
                "array element sizes");
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  bool ok = put(d, "particle", adopt_array(e.particle, NPY_INT64, 0)) &&
            put(d, "depth", adopt_array(e.depth, NPY_INT32, 0)) &&
            put(d, "t", adopt_array(e.t, NPY_DOUBLE, 0)) &&
            put(d, "T", adopt_array(e.T, NPY_DOUBLE, 0)) &&
            put(d, "r", adopt_array(e.r, NPY_DOUBLE, 3)) &&
            put(d, "p3", adopt_array(e.p3, NPY_DOUBLE, 3)) &&
            put(d, "n_scatter", adopt_array(parts.n_scatter, NPY_INT64, 0)) &&
            put(d, "status", adopt_array(parts.status, NPY_INT8, 0)) &&
            put(d, "v_initial", adopt_array(parts.v_initial, NPY_DOUBLE, 3)) &&
            put(d, "error_particle", adopt_array(e.error_particle, NPY_INT64, 0));
  if (ok && parts.tally) {
    if (parts.tally->overflow) {
      PyErr_SetString(PyExc_OverflowError, "simulate_ensemble: a tally sum reached 2^128");
      ok = false;
    } else {
      ok = put(d, "tally", tally_dict(*parts.tally));
    }
  }
  if (ok && parts.split_factor > 0) {
    // Splitting: the events' weights, the family sizes and what was done.
    PyObject* split = PyDict_New();
    ok = put(d, "splitting", split);
    if (ok) {
      PyObject* surfaces = PyList_New(0);
      ok = put(split, "surfaces_km", surfaces);
      for (std::size_t k = 0; ok && k < parts.split_surfaces_km.size(); ++k) {
        PyObject* x = PyFloat_FromDouble(parts.split_surfaces_km[k]);
        ok = x && PyList_Append(surfaces, x) == 0;
        Py_XDECREF(x);
      }
      ok = ok && put(split, "factor", PyFloat_FromDouble(parts.split_factor)) &&
           put(split, "families_capped",
               PyLong_FromUnsignedLongLong(parts.split_stats.families_capped)) &&
           put(split, "copies", PyLong_FromUnsignedLongLong(parts.split_stats.copies)) &&
           put(split, "roulette_kills",
               PyLong_FromUnsignedLongLong(parts.split_stats.roulette_kills)) &&
           put(d, "weight", adopt_array(e.weight, NPY_DOUBLE, 0)) &&
           put(d, "family_size", adopt_array(parts.family_size, NPY_INT64, 0));
    }
  }
  if (ok) {
    PyObject* messages = PyList_New(static_cast<Py_ssize_t>(e.error_message.size()));
    if (messages) {
      for (std::size_t i = 0; i < e.error_message.size(); ++i) {
        PyObject* s = PyUnicode_DecodeUTF8(e.error_message[i].data(),
                                           static_cast<Py_ssize_t>(e.error_message[i].size()),
                                           "replace");
        if (!s) {
          Py_CLEAR(messages);
          break;
        }
        PyList_SET_ITEM(messages, static_cast<Py_ssize_t>(i), s);
      }
    }
    ok = put(d, "error_message", messages);
  }
  if (!ok) {
    Py_DECREF(d);
    return nullptr;
  }
  return d;
}

// Runs the ensemble on a worker thread while this thread, without the
// interpreter lock, wakes every 0.2 s to let the interpreter handle signals.
// When a signal handler raises (Ctrl-C: KeyboardInterrupt), the run is
// cancelled, joined, and `interrupted` is set with the Python error pending.
// The engine checks the arguments (std::invalid_argument, before any work)
// and places an automatic splitting's surfaces on that thread too.
inline Parts run(const velunith_binding::EnsembleEngine& engine,
                 const velunith::Particle<Vector3, double>& p,
                 const velunith::Earth<Vector3, double>& earth, const Source& s, const Record& rec,
                 std::uint64_t first, std::uint64_t n, std::uint64_t seed, double Tcut,
                 unsigned threads, bool& interrupted) {
  std::atomic<bool> cancel{false};
  Parts result;
  std::exception_ptr failure;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  bool started = true;
  Py_BEGIN_ALLOW_THREADS
  std::thread runner;
  try {
    runner = std::thread([&] {
      try {
        result = engine.run(p, earth, s, rec, first, n, seed, Tcut, threads, &cancel);
      } catch (...) {
        failure = std::current_exception();
      }
      std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_all();
    });
  } catch (const std::system_error&) {
    started = false;
  }
  if (started) {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m);
        if (cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return done; })) break;
      }
      if (!interrupted) {
        Py_BLOCK_THREADS
        if (PyErr_CheckSignals() != 0) {
          interrupted = true;
          cancel.store(true);
        }
        Py_UNBLOCK_THREADS
      }
    }
    runner.join();
  }
  Py_END_ALLOW_THREADS
  if (!started) throw std::runtime_error("simulate_ensemble: cannot start a thread");
  if (failure) std::rethrow_exception(failure);
  return result;
}

// Fields of the dicts velunith_ensemble.py hands over. Each throws
// std::invalid_argument naming the key when it is missing or of the wrong
// type (a fault of the Python side, which checks the user's values).
inline PyObject* field(PyObject* d, const char* key) {
  PyObject* v = PyDict_GetItemString(d, key);  // borrowed
  if (!v) throw std::invalid_argument(std::string("simulate_ensemble: missing field ") + key);
  return v;
}
inline double number(PyObject* d, const char* key) {
  const double x = PyFloat_AsDouble(field(d, key));
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    throw std::invalid_argument(std::string("simulate_ensemble: field ") + key +
                                " must be a number");
  }
  return x;
}
inline long long integer(PyObject* d, const char* key) {
  const long long x = PyLong_AsLongLong(field(d, key));
  if (x == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    throw std::invalid_argument(std::string("simulate_ensemble: field ") + key +
                                " must be an integer");
  }
  return x;
}
template <class T>
std::vector<T> sequence(PyObject* d, const char* key) {
  PyObject* seq = PySequence_Fast(field(d, key), "not a sequence");
  if (!seq) {
    PyErr_Clear();
    throw std::invalid_argument(std::string("simulate_ensemble: field ") + key +
                                " must be a sequence");
  }
  std::vector<T> out;
  const Py_ssize_t k = PySequence_Fast_GET_SIZE(seq);
  out.reserve(static_cast<std::size_t>(k));
  for (Py_ssize_t i = 0; i < k; ++i) {
    PyObject* x = PySequence_Fast_GET_ITEM(seq, i);
    if (std::is_integral<T>::value) {
      const unsigned long long v = PyLong_AsUnsignedLongLong(x);
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        Py_DECREF(seq);
        throw std::invalid_argument(std::string("simulate_ensemble: field ") + key +
                                    " must hold integers >= 0");
      }
      out.push_back(static_cast<T>(v));
    } else {
      const double v = PyFloat_AsDouble(x);
      if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        Py_DECREF(seq);
        throw std::invalid_argument(std::string("simulate_ensemble: field ") + key +
                                    " must hold numbers");
      }
      out.push_back(static_cast<T>(v));
    }
  }
  Py_DECREF(seq);
  return out;
}
inline Vector3 vector3(PyObject* d, const char* key) {
  const std::vector<double> v = sequence<double>(d, key);
  if (v.size() != 3)
    throw std::invalid_argument(std::string("simulate_ensemble: field ") + key +
                                " must hold 3 numbers");
  return Vector3(v[0], v[1], v[2]);
}

inline Source to_source(PyObject* d) {
  Source s;
  s.kind = static_cast<velunith::EnsembleSourceKind>(integer(d, "kind"));
  s.sampling = static_cast<velunith::EnsembleSampling>(integer(d, "sampling"));
  s.v_earth = vector3(d, "v_earth");
  s.vmin = number(d, "vmin");
  s.vmax = number(d, "vmax");
  s.vesc = number(d, "vesc");
  s.v0 = number(d, "v0");
  s.T = number(d, "T");
  s.b = number(d, "b");
  s.l = number(d, "l");
  s.R = number(d, "R");
  s.radius = number(d, "radius");
  return s;
}

// The detector response of a tally: None or absent for none, else a list of
// dicts {scale, kinematic, energies, cumulative}, one per nucleus.
inline velunith::TallyResponse<double> to_response(PyObject* r) {
  velunith::TallyResponse<double> out;
  if (r == nullptr || r == Py_None) return out;
  if (!PyList_Check(r))
    throw std::invalid_argument("simulate_ensemble: tally response must be a list of dicts");
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(r); ++i) {
    PyObject* n = PyList_GET_ITEM(r, i);
    if (!PyDict_Check(n))
      throw std::invalid_argument("simulate_ensemble: tally response must be a list of dicts");
    velunith::TallyResponseNucleus<double> nucleus;
    nucleus.scale = number(n, "scale");
    nucleus.kinematic = number(n, "kinematic");
    nucleus.energies = sequence<double>(n, "energies");
    nucleus.cumulative = sequence<double>(n, "cumulative");
    out.nuclei.push_back(std::move(nucleus));
  }
  return out;
}

inline Record to_record(PyObject* d) {
  Record rec;
  rec.mode = static_cast<velunith::EnsembleRecordMode>(integer(d, "mode"));
  rec.depths = sequence<double>(d, "depths");
  rec.r0 = vector3(d, "r0");
  rec.R = number(d, "R");
  rec.max_scatterings = static_cast<std::uint64_t>(integer(d, "max_scatterings"));
  if (PyDict_GetItemString(d, "transport") != nullptr)
    rec.transport = static_cast<velunith::EnsembleTransport>(integer(d, "transport"));
  PyObject* tally = field(d, "tally");
  if (tally != Py_None) {
    if (!PyDict_Check(tally)) throw std::invalid_argument("simulate_ensemble: tally must be a dict");
    velunith::TallySpec<Vector3, double> t;
    t.speed_edges = sequence<double>(tally, "speed_edges");
    t.energy_edges = sequence<double>(tally, "energy_edges");
    t.cos_edges = sequence<double>(tally, "cos_edges");
    t.ring_edges = sequence<double>(tally, "ring_edges");
    t.axis = vector3(tally, "axis");
    t.scatter_edges = sequence<std::uint64_t>(tally, "scatter_edges");
    t.response = to_response(PyDict_GetItemString(tally, "response"));
    rec.tally = std::move(t);
    rec.keep_events = PyObject_IsTrue(field(d, "events")) == 1;
  }
  // Importance splitting: None (off) or a dict of surfaces (1/GeV), factor,
  // caps and whether the engine places the surfaces itself.
  PyObject* split = PyDict_GetItemString(d, "splitting");  // borrowed
  if (split != nullptr && split != Py_None) {
    if (!PyDict_Check(split))
      throw std::invalid_argument("simulate_ensemble: splitting must be a dict");
    velunith::EnsembleSplitting<double> sp;
    sp.surfaces = sequence<double>(split, "surfaces");
    sp.factor = number(split, "factor");
    const long long copies = integer(split, "max_copies"), family = integer(split, "max_family");
    if (copies < 0 || family < 0)
      throw std::invalid_argument("simulate_ensemble: splitting caps must be >= 0");
    sp.max_copies = static_cast<std::uint64_t>(copies);
    sp.max_family = static_cast<std::uint64_t>(family);
    sp.automatic = PyObject_IsTrue(field(split, "automatic")) == 1;
    rec.splitting = std::move(sp);
  }
  return rec;
}


}  // namespace velunith_ensemble
%}

// Limits and defaults of importance splitting (see EnsembleSplitting).
%constant double ENSEMBLE_MAX_SPLIT_FACTOR = velunith::kEnsembleMaxSplitFactor;
%constant double ENSEMBLE_MAX_IMPORTANCE = velunith::kEnsembleMaxImportance;
%constant unsigned long long ENSEMBLE_MAX_SPLIT_SURFACES = velunith::kEnsembleMaxSplitSurfaces;
%constant unsigned long long ENSEMBLE_MAX_FAMILY_CAP = velunith::kEnsembleMaxFamilyCap;
%constant unsigned long long ENSEMBLE_SPLIT_MAX_COPIES = velunith::kEnsembleSplitMaxCopies;
%constant unsigned long long ENSEMBLE_SPLIT_MAX_FAMILY = velunith::kEnsembleSplitMaxFamily;

%inline %{
/** The most segments of an Earth model's cross-section table. */
unsigned long long _cross_section_table_max_segments() {
  return velunith::CrossSectionTable<double>::maxSegments();
}

/** The particle masses (GeV) the ensemble accepts, (lowest, highest). */
PyObject* _ensemble_mass_range_GeV() {
  return Py_BuildValue("(dd)", velunith::detail::kEnsembleMinMass,
                       velunith::detail::kEnsembleMaxMass);
}

/**
 * The codes of the engine's enumerations by their Python names: a dict of
 * dicts "source" (kinds), "sampling", "record" (modes) and "transport", each
 * {name: code}.
 */
PyObject* _ensemble_codes() {
  using velunith::EnsembleRecordMode;
  using velunith::EnsembleSampling;
  using velunith::EnsembleSourceKind;
  using velunith::EnsembleTransport;
  const auto code = [](auto e) { return static_cast<int>(e); };
  return Py_BuildValue(
      "{s:{s:i,s:i,s:i},s:{s:i,s:i},s:{s:i,s:i,s:i},s:{s:i,s:i}}",
      "source", "halo", code(EnsembleSourceKind::halo), "direction",
      code(EnsembleSourceKind::direction), "isotropic", code(EnsembleSourceKind::isotropic),
      "sampling", "driver", code(EnsembleSampling::driver), "fast", code(EnsembleSampling::fast),
      "record", "depths", code(EnsembleRecordMode::depths), "sphere",
      code(EnsembleRecordMode::sphere), "track", code(EnsembleRecordMode::track), "transport",
      "monte-carlo", code(EnsembleTransport::monte_carlo), "straight-line",
      code(EnsembleTransport::straight_line));
}

/** The (particle model, Earth model) class names simulate_ensemble runs. */
PyObject* _ensemble_models() {
  const std::vector<const velunith_binding::EnsembleEngine*> engines =
      velunith_binding::ensemble_engines();
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(engines.size()));
  if (t == nullptr) return nullptr;
  for (std::size_t i = 0; i < engines.size(); ++i) {
    PyObject* pair = Py_BuildValue("(ss)", engines[i]->particle_name, engines[i]->earth_name);
    if (pair == nullptr) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), pair);
  }
  return t;
}

/** The names of the ensemble's particle statuses, in the order of their codes. */
PyObject* _ensemble_status_names() {
  const std::vector<std::string> names = velunith::ensemble_status_names();
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
  if (t == nullptr) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyObject* s = PyUnicode_FromString(names[i].c_str());
    if (s == nullptr) {
      Py_DECREF(t);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), s);
  }
  return t;
}
%}

%inline %{
/**
 * The random source of particle \c index in simulate_ensemble with \c seed.
 * Running init_halo (or init_Tbl, init_T_isotropic) at time 0, inject and
 * simulate_cross_depth (or simulate_cross_sphere, simulate_track) with it
 * gives the same events as the ensemble (for sources with the default
 * sampling "driver").
 */
velunith::RandomNumber<double> ensemble_random_number(unsigned long long seed,
                                                      unsigned long long index) {
  return velunith::ensemble_random_number<double>(seed, index);
}

// Entry point of simulate_ensemble; see there.
PyObject* _simulate_ensemble(velunith::Particle<Vector3, double>* p,
                             velunith::Earth<Vector3, double>* earth, PyObject* source,
                             PyObject* record, unsigned long long n, unsigned long long seed,
                             double Tcut, unsigned long long first, unsigned int threads) {
  using namespace velunith_ensemble;
  if (!p || !earth) {
    PyErr_SetString(PyExc_ValueError, "simulate_ensemble: p and earth must not be None");
    return nullptr;
  }
  if (!PyDict_Check(source) || !PyDict_Check(record)) {
    PyErr_SetString(PyExc_TypeError, "simulate_ensemble: source and record must be dicts");
    return nullptr;
  }
  bool interrupted = false;
  Parts result;
  try {
    const Source s = to_source(source);
    const Record rec = to_record(record);
    const velunith_binding::EnsembleEngine& engine = velunith_binding::find_ensemble_engine(*p, *earth);
    result = run(engine, *p, *earth, s, rec, first, n, seed, Tcut, threads, interrupted);
  } catch (const std::exception& e) {
    velunith_errors::raise(e);
    return nullptr;
  }
  if (interrupted) return nullptr;  // the signal handler's exception is pending
  return to_dict(result);
}
%}

%pythoncode %{
from velunith_ensemble import *  # noqa: E402,F401,F403  (hand-written: sources, simulate_ensemble)
from velunith_ensemble import __all__ as _ensemble_all  # noqa: E402
%}
