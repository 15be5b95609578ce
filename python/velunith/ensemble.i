// The ensemble engine: simulate_ensemble runs many particles on several
// threads without the interpreter lock and returns NumPy arrays. The source
// classes are plain Python objects; the C++ entry point _simulate_ensemble
// receives their fields.
%{
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "velunith/Ensemble.hpp"
#include "velunith/HomoEarth.hpp"
#include "velunith/PREMEarth.hpp"
#include "velunith/PREMEarthDelta.hpp"
#include "velunith/SIDM.hpp"
#include "velunith/SIHelmDM.hpp"

namespace velunith_ensemble {

using Source = velunith::EnsembleSource<Vector3, double>;
using Record = velunith::EnsembleRecord<Vector3, double>;
using Parts = velunith::detail::EnsembleParts<double>;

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

// The result of a run as a dict of arrays, which take over the run's
// arrays without a copy; null with a Python error set on failure.
inline PyObject* to_dict(Parts& parts) {
  velunith::detail::EnsembleEvents<double>& e = parts.events;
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

// The module's memory for the arrays of results, kept for reuse by later
// runs for a while after the arrays are freed (see EnsembleMemoryCache).
// Made once and never destroyed: arrays that hold its blocks may be freed
// at any time, up to the interpreter's shutdown. Under AddressSanitizer it
// keeps nothing unless asked (ensemble_memory_decay), so that a use of a
// freed array is reported. A fork holds its lock, so that the child finds
// it unlocked.
#if defined(__SANITIZE_ADDRESS__)  // GCC
#define VELUNITH_ADDRESS_SANITIZER 1
#elif defined(__has_feature)  // Clang
#if __has_feature(address_sanitizer)
#define VELUNITH_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(VELUNITH_ADDRESS_SANITIZER)
constexpr double kMemoryDecay = 0.0;
#else
constexpr double kMemoryDecay = velunith::detail::EnsembleMemoryCache::kDefaultDecay;
#endif

inline velunith::detail::EnsembleMemoryCache& memory() {
  static velunith::detail::EnsembleMemoryCache* const cache = [] {
    auto* c = new velunith::detail::EnsembleMemoryCache(kMemoryDecay);
    pthread_atfork([] { memory().before_fork(); }, [] { memory().after_fork_parent(); },
                   [] { memory().after_fork_child(); });
    return c;
  }();
  return *cache;
}

// Runs the ensemble on a worker thread while this thread, without the
// interpreter lock, wakes every 0.2 s to let the interpreter handle signals.
// When a signal handler raises (Ctrl-C: KeyboardInterrupt), the run is
// cancelled, joined, and `interrupted` is set with the Python error pending.
template <class P, class E>
Parts run(const P& p, const E& earth, const Source& s, const Record& rec,
           std::uint64_t first, std::uint64_t n, std::uint64_t seed, double Tcut,
           unsigned threads, bool& interrupted) {
  // Bad input is refused here, with the lock held, before any work.
  velunith::detail::ensemble_validate<Vector3, double>(p, earth, s, rec, first, n, Tcut);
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
        result = velunith::detail::ensemble_run_parts<Vector3, double>(
            p, earth, s, rec, first, n, seed, Tcut, threads, &cancel, &memory());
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

template <class P>
Parts dispatch_earth(const P& p, velunith::Earth<Vector3, double>* earth, const Source& s,
                      const Record& rec, std::uint64_t first, std::uint64_t n,
                      std::uint64_t seed, double Tcut, unsigned threads, bool& interrupted) {
  // The derived model first: a copy through its base would lose its flights.
  if (auto* e = dynamic_cast<velunith::PREMEarthDelta<Vector3, double>*>(earth))
    return run(p, *e, s, rec, first, n, seed, Tcut, threads, interrupted);
  if (auto* e = dynamic_cast<velunith::PREMEarth<Vector3, double>*>(earth))
    return run(p, *e, s, rec, first, n, seed, Tcut, threads, interrupted);
  if (auto* e = dynamic_cast<velunith::HomoEarth<Vector3, double>*>(earth))
    return run(p, *e, s, rec, first, n, seed, Tcut, threads, interrupted);
  throw std::invalid_argument("simulate_ensemble: earth must be a HomoEarth, a PREMEarth or a PREMEarthDelta");
}

}  // namespace velunith_ensemble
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

// The memory of freed results kept for reuse: its size in bytes; the
// decay time in seconds (set: returns the previous one); release now
// (returns the bytes given back). See ensemble_memory_decay.
unsigned long long _ensemble_memory_cached() { return velunith_ensemble::memory().cached(); }
double _ensemble_memory_decay() { return velunith_ensemble::memory().decay(); }
double _ensemble_memory_set_decay(double seconds) {
  return velunith_ensemble::memory().set_decay(seconds);
}
unsigned long long _ensemble_memory_release() { return velunith_ensemble::memory().release(); }

// Entry point of simulate_ensemble; see there.
PyObject* _simulate_ensemble(velunith::Particle<Vector3, double>* p,
                             velunith::Earth<Vector3, double>* earth, int kind,
                             const Vector3& v_earth, double vmin, double vmax, double vesc,
                             double v0, double T, double b, double l, double R,
                             double radius, int sampling, unsigned long long n,
                             unsigned long long seed,
                             double Tcut, std::vector<double> depth,
                             unsigned long long first, unsigned int threads, int record,
                             const Vector3& r0, double R_sphere) {
  using namespace velunith_ensemble;
  if (!p || !earth) {
    PyErr_SetString(PyExc_ValueError, "simulate_ensemble: p and earth must not be None");
    return nullptr;
  }
  Source s;
  s.kind = kind;
  s.v_earth = v_earth;
  s.vmin = vmin;
  s.vmax = vmax;
  s.vesc = vesc;
  s.v0 = v0;
  s.T = T;
  s.b = b;
  s.l = l;
  s.R = R;
  s.radius = radius;
  s.sampling = sampling;
  Record rec;
  rec.mode = record;
  rec.depths = std::move(depth);
  rec.r0 = r0;
  rec.R = R_sphere;
  bool interrupted = false;
  Parts result;
  try {
    if (auto* q = dynamic_cast<velunith::SIHelmDM<Vector3, double>*>(p)) {
      result = dispatch_earth(*q, earth, s, rec, first, n, seed, Tcut, threads, interrupted);
    } else if (auto* q = dynamic_cast<velunith::SIDM<Vector3, double>*>(p)) {
      result = dispatch_earth(*q, earth, s, rec, first, n, seed, Tcut, threads, interrupted);
    } else {
      throw std::invalid_argument("simulate_ensemble: p must be an SIDM or an SIHelmDM");
    }
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  if (interrupted) return nullptr;  // the signal handler's exception is pending
  return to_dict(result);
}
%}

%pythoncode %{
#: Meaning of the codes in the ``status`` array of simulate_ensemble.
ENSEMBLE_STATUS = ("not_run", "left_earth", "below_Tcut", "injection_failed", "library_error")


#: Ways a source of simulate_ensemble draws its initial conditions, in the
#: order of their codes: ``"driver"`` with the initial-condition function
#: itself (particle i then replays with ensemble_random_number(seed, i)),
#: ``"fast"`` with faster samplers of the same distributions (other draws).
ENSEMBLE_SAMPLING = ("driver", "fast")


def _sampling_code(sampling):
    if not isinstance(sampling, str):
        raise TypeError("sampling must be one of %s, not %r"
                        % (", ".join(repr(m) for m in ENSEMBLE_SAMPLING), type(sampling).__name__))
    if sampling not in ENSEMBLE_SAMPLING:
        raise ValueError("unknown sampling %r (use %s)"
                         % (sampling, ", ".join(repr(m) for m in ENSEMBLE_SAMPLING)))
    return ENSEMBLE_SAMPLING.index(sampling)


class HaloSource(object):
    """Halo dark matter for simulate_ensemble, drawn as by init_halo.

    :param v_earth: velocity of the Earth (units of c), 3 numbers
    :param vmin: Earth-frame speed lower bound (c)
    :param vmax: Earth-frame speed upper bound (c); <= 0 means none
    :param vesc: halo escape speed (c)
    :param v0: halo most probable speed (c)
    :param R: initial disk distance (natural units)
    :param radius: initial disk radius (natural units)
    :param sampling: ``"driver"`` (draws of init_halo itself) or ``"fast"``
        (the same distribution from a 3-D Gaussian with rejection, without
        the driver's draws); see ENSEMBLE_SAMPLING
    """
    kind = 0

    def __init__(self, v_earth, vmin=0.0, vmax=-1.0, vesc=cvar.vesc, v0=cvar.v0,
                 R=1.1 * cvar.rEarth, radius=cvar.rEarth, sampling="driver"):
        import numpy
        self.v_earth = numpy.array(v_earth, dtype=float).reshape(3)
        self.vmin, self.vmax, self.vesc, self.v0 = float(vmin), float(vmax), float(vesc), float(v0)
        self.R, self.radius = float(R), float(radius)
        _sampling_code(sampling)
        self.sampling = sampling

    def _fields(self):
        return dict(kind=0, v_earth=self.v_earth, vmin=self.vmin, vmax=self.vmax,
                    vesc=self.vesc, v0=self.v0, T=0.0, b=0.0, l=0.0,
                    R=self.R, radius=self.radius, sampling=_sampling_code(self.sampling))


class DirectionSource(object):
    """Fixed kinetic energy from one galactic direction for simulate_ensemble,
    drawn as by init_Tbl.

    :param T: kinetic energy (GeV), > 0
    :param b: galactic latitude (radians)
    :param l: galactic longitude (radians)
    :param R: initial disk distance (natural units)
    :param radius: initial disk radius (natural units)
    :param sampling: ``"driver"`` (draws of init_Tbl itself) or ``"fast"``
        (the same distribution of starting points, other draws); see
        ENSEMBLE_SAMPLING
    """
    kind = 1

    def __init__(self, T, b, l, R=1.1 * cvar.rEarth, radius=cvar.rEarth, sampling="driver"):
        self.T, self.b, self.l = float(T), float(b), float(l)
        self.R, self.radius = float(R), float(radius)
        _sampling_code(sampling)
        self.sampling = sampling

    def _fields(self):
        import numpy
        return dict(kind=1, v_earth=numpy.zeros(3), vmin=0.0, vmax=-1.0, vesc=cvar.vesc,
                    v0=cvar.v0, T=self.T, b=self.b, l=self.l, R=self.R, radius=self.radius,
                    sampling=_sampling_code(self.sampling))


class IsotropicSource(object):
    """Fixed kinetic energy with isotropic directions for simulate_ensemble,
    drawn as by init_T_isotropic.

    :param T: kinetic energy (GeV), > 0
    :param R: initial disk distance (natural units)
    :param radius: initial disk radius (natural units)
    :param sampling: ``"driver"`` (draws of init_T_isotropic itself) or
        ``"fast"`` (the same distribution, other draws); see ENSEMBLE_SAMPLING
    """
    kind = 2

    def __init__(self, T, R=1.1 * cvar.rEarth, radius=cvar.rEarth, sampling="driver"):
        self.T = float(T)
        self.R, self.radius = float(R), float(radius)
        _sampling_code(sampling)
        self.sampling = sampling

    def _fields(self):
        import numpy
        return dict(kind=2, v_earth=numpy.zeros(3), vmin=0.0, vmax=-1.0, vesc=cvar.vesc,
                    v0=cvar.v0, T=self.T, b=0.0, l=0.0, R=self.R, radius=self.radius,
                    sampling=_sampling_code(self.sampling))


#: Recording modes of simulate_ensemble, in the order of their codes.
ENSEMBLE_RECORD = ("depths", "sphere", "track")


def ensemble_memory_decay(seconds=None):
    """How long (s) the memory of freed simulate_ensemble results is kept.

    The large arrays of a result (8 MiB and more) do not go back to the
    system at once when they are freed: the next runs reuse them, so that
    their results are written to memory the process already holds instead of
    fresh pages (which the system must clear first, and which on some
    virtual machines cost the host's page faults as well). What is not
    reused within this time is given back by a background thread; at most
    an eighth of the physical memory is kept at a time.

    :param seconds: the new time (>= 0; 0 keeps nothing and gives back what
        is kept), or None to leave it as it is
    :returns: the time before this call (default 10)
    :raises TypeError: for a time that is not a real number
    :raises ValueError: for a negative or not finite time
    """
    if seconds is None:
        return _ensemble_memory_decay()
    import math
    import numbers
    if not isinstance(seconds, numbers.Real):
        raise TypeError("ensemble_memory_decay: seconds must be a real number or None, not %r"
                        % (type(seconds).__name__,))
    seconds = float(seconds)
    if not (math.isfinite(seconds) and seconds >= 0):
        raise ValueError("ensemble_memory_decay: seconds must be finite and >= 0")
    return _ensemble_memory_set_decay(seconds)


def ensemble_memory_cached():
    """Bytes of freed simulate_ensemble results kept for reuse now (see
    ensemble_memory_decay)."""
    return _ensemble_memory_cached()


def ensemble_memory_release():
    """Give the memory of freed simulate_ensemble results that is kept for
    reuse back now (see ensemble_memory_decay); returns its size in bytes."""
    return _ensemble_memory_release()


def simulate_ensemble(p, earth, source, n, seed, Tcut=0.0, depths=(), first=0, threads=0,
                      record="depths", r0=None, R=None):
    """Run the particles with indices first .. first + n - 1 through the Earth.

    Each particle gets its own random stream derived from (seed, index), an
    initial condition from ``source`` (HaloSource, DirectionSource or
    IsotropicSource), inject, and the loop of the drivers with Tcut (GeV),
    recording as ``record`` says:

    - ``"depths"`` (default): the crossings of the given depths (natural
      units, in (0, rEarth)), as simulate_cross_depth records them;
    - ``"sphere"``: the crossings of the sphere of centre ``r0`` (natural
      units, 3 numbers) and radius ``R`` (natural units, > 0), as
      simulate_cross_sphere records them; a particle whose position becomes
      NaN after a scattering is a library error;
    - ``"track"``: the full track, as simulate_track records it: the state
      before every flight and the final state.

    ``depths`` is for the ``"depths"`` mode only, ``r0`` and ``R`` for the
    ``"sphere"`` mode only. The models ``p`` (SIDM or SIHelmDM) and
    ``earth`` (HomoEarth, PREMEarth or PREMEarthDelta) are used as prepared
    (tables, cache) and are not changed; do not change them from another
    thread during the call. ``threads`` = 0 uses all hardware threads (at most 256 are used).
    Results are bit-identical for any number of threads and any split of the
    index range. With a source's default ``sampling="driver"``, particle i's
    history is that of the initial-condition function, inject and the
    matching driver run with ensemble_random_number(seed, i); with
    ``sampling="fast"`` the initial conditions have the same distribution
    but other draws (faster when particles scatter little). The interpreter lock is released during the run; Ctrl-C
    stops it and raises KeyboardInterrupt.

    Returns a dict of NumPy arrays. Events, ordered by particle, then depth,
    then time: ``particle`` (index), ``depth``, ``t`` (s), ``T`` (GeV),
    ``r`` (km, shape (k, 3)), ``p3`` (GeV, shape (k, 3)). ``depth`` is the
    index into depths in the ``"depths"`` mode and 0 for every event in the
    ``"sphere"`` and ``"track"`` modes (the last event of a particle's track
    is its final state). Per particle: ``n_scatter``, ``v_initial``
    (Earth-frame velocity after the initial condition, km/s, shape (n, 3);
    NaN where it was not drawn) and ``status`` (codes of ENSEMBLE_STATUS:
    1 left the Earth, 2 fell below Tcut, 3 injection failed, 4 library
    error). Failures: ``error_particle`` (indices) and ``error_message``
    (list of texts).

    Raises TypeError for an unknown source or a ``record`` that is not a
    string, ValueError for bad input (non-positive n or energies, depths
    outside (0, rEarth), an unknown ``record``, ``r0`` or ``R`` missing in
    the ``"sphere"`` mode, depths, ``r0`` or ``R`` given in another mode, a
    sphere radius that is not finite and > 0, model tables that do not cover
    the source's energies, ...) before any work, and RuntimeError if the run
    itself fails.
    """
    import operator
    import numpy
    if not isinstance(source, (HaloSource, DirectionSource, IsotropicSource)):
        raise TypeError("simulate_ensemble: unknown source kind %r (use HaloSource, "
                        "DirectionSource or IsotropicSource)" % (type(source).__name__,))
    if not isinstance(record, str):
        raise TypeError("simulate_ensemble: record must be one of %s, not %r"
                        % (", ".join(repr(m) for m in ENSEMBLE_RECORD), type(record).__name__))
    if record not in ENSEMBLE_RECORD:
        raise ValueError("simulate_ensemble: unknown record %r (use %s)"
                         % (record, ", ".join(repr(m) for m in ENSEMBLE_RECORD)))
    n, seed, first, threads = (operator.index(x) for x in (n, seed, first, threads))
    if n <= 0:
        raise ValueError("simulate_ensemble: n must be > 0")
    if first < 0 or first + n > 2 ** 64:
        raise ValueError("simulate_ensemble: the indices first .. first + n - 1 must lie in [0, 2**64)")
    if not 0 <= seed < 2 ** 64:
        raise ValueError("simulate_ensemble: seed must lie in [0, 2**64)")
    if not 0 <= threads < 2 ** 32:
        raise ValueError("simulate_ensemble: threads must be >= 0")
    depths = [float(d) for d in depths]
    if record != "depths" and depths:
        raise ValueError("simulate_ensemble: depths are recorded only with record='depths'")
    if record == "sphere":
        if r0 is None or R is None:
            raise ValueError("simulate_ensemble: record='sphere' needs the sphere's r0 and R")
        centre = numpy.array(r0, dtype=float)
        if centre.shape != (3,):
            raise ValueError("simulate_ensemble: r0 must hold 3 numbers")
        R = float(R)
    else:
        if r0 is not None or R is not None:
            raise ValueError("simulate_ensemble: r0 and R are used only with record='sphere'")
        centre, R = numpy.zeros(3), 0.0
    f = source._fields()
    return _simulate_ensemble(p, earth, f["kind"], f["v_earth"], f["vmin"], f["vmax"],
                              f["vesc"], f["v0"], f["T"], f["b"], f["l"], f["R"],
                              f["radius"], f["sampling"], n, seed, float(Tcut), depths,
                              first, threads,
                              ENSEMBLE_RECORD.index(record), centre, R)
%}
