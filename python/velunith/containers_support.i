// C++ side of the sequence classes: the record of element views, the checked
// iterators and the slice arithmetic used by the container methods.
//
// Element views (from indexing, front() and back()) are proxies that point
// into a vector's storage. Each one is recorded under the address of its
// vector; every operation that moves or frees elements detaches the views of
// the affected elements by setting their pointer to null, so a later use is
// refused by the null-reference check of every method (ValueError) instead of
// reading or writing freed storage. A view that still points at its element
// keeps writing through to it.
//
// Iterators hold a reference to their container's wrapped object and a
// position, and check that position against the container's current size on
// every access, so no iterator ever touches memory outside the live elements.

// The iterator classes below derive from the generator's iterator templates.
%fragment("SwigPySequence_Cont");
%fragment("reference_container_owner");

%{
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace velunith_py {

// Thrown after a Python exception has been set; the container methods catch
// it and return failure with that exception.
struct PythonError {};

[[noreturn]] inline void raise(PyObject* type, const char* text) {
  PyErr_SetString(type, text);
  throw PythonError();
}

// ---------------------------------------------------------------------------
// Record of views
// ---------------------------------------------------------------------------

// Wrapped objects that refer into one vector: views of its elements and
// views of the vector itself when it is a data member of another object.
// The record holds a strong reference to each.
struct ViewList {
  std::vector<SwigPyObject*> elements;
  std::vector<SwigPyObject*> containers;
  std::size_t prune_at = 32;
};

typedef std::unordered_map<const void*, ViewList> ViewRegistry;

inline ViewRegistry& view_registry() {
  // Created once and never destroyed: it holds Python references, which must
  // not be released after the interpreter has shut down.
  static ViewRegistry* registry = new ViewRegistry();
  return *registry;
}

// Drops the record's reference. The object never owns what it points at, so
// it is never handed to a destructor (also after `this.acquire()`).
inline void forget(SwigPyObject* view) {
  view->own = 0;
  Py_DECREF(reinterpret_cast<PyObject*>(view));
}

// Makes the object refer to nothing, then drops the record's reference.
inline void detach(SwigPyObject* view) {
  view->ptr = 0;
  forget(view);
}

inline bool only_recorded(SwigPyObject* view) {
  return Py_REFCNT(reinterpret_cast<PyObject*>(view)) == 1;
}

// Forgets the views that nobody but the record refers to any more.
inline void prune(std::vector<SwigPyObject*>& views) {
  std::size_t kept = 0;
  for (SwigPyObject* view : views) {
    if (only_recorded(view)) {
      forget(view);
    } else {
      views[kept++] = view;
    }
  }
  views.resize(kept);
}

inline void record(std::vector<SwigPyObject*>& views, std::size_t& prune_at, SwigPyObject* view) {
  // Pruning when the list has doubled keeps the cost per recorded view
  // constant and the list no longer than twice the number of live views.
  if (views.size() >= prune_at) {
    prune(views);
    prune_at = std::max<std::size_t>(32, 2 * views.size());
  }
  views.push_back(view);
  Py_INCREF(reinterpret_cast<PyObject*>(view));
}

inline void drop_if_empty(ViewRegistry::iterator it) {
  if (it->second.elements.empty() && it->second.containers.empty()) view_registry().erase(it);
}

// Detaches the element views of the vector at `vec` whose element address
// lies outside [keep_begin, keep_end) (byte addresses).
inline void detach_element_views(const void* vec, std::uintptr_t keep_begin, std::uintptr_t keep_end) {
  ViewRegistry& registry = view_registry();
  ViewRegistry::iterator it = registry.find(vec);
  if (it == registry.end()) return;
  std::vector<SwigPyObject*>& views = it->second.elements;
  std::size_t kept = 0;
  for (SwigPyObject* view : views) {
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(view->ptr);
    if (address < keep_begin || address >= keep_end) {
      detach(view);
    } else if (only_recorded(view)) {
      forget(view);
    } else {
      views[kept++] = view;
    }
  }
  views.resize(kept);
  drop_if_empty(it);
}

// Records `obj` (a wrapped object pointing at an element of the vector at
// `vec`) as an element view.
inline void record_element_view(const void* vec, PyObject* obj) {
  SwigPyObject* view = SWIG_Python_GetSwigThis(obj);
  if (!view || !view->ptr) return;
  ViewList& list = view_registry()[vec];
  record(list.elements, list.prune_at, view);
}

// Attaches the element view `view` to the container object it came from: the
// attribute "__swig_container" keeps the container alive as long as the view
// (proxy objects only; a bare wrapped object takes no attributes), and the
// view is recorded for later detachment. Returns false with a Python error
// set on failure.
inline bool attach_element_view(PyObject* view, PyObject* container, const void* vec) {
  SwigPyObject* object = SWIG_Python_GetSwigThis(view);
  if (!object) return true;
  if (reinterpret_cast<PyObject*>(object) != view &&
      PyObject_SetAttr(view, swig::container_owner_attribute(), container) < 0) {
    return false;
  }
  try {
    record_element_view(vec, view);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

// Detaches the views of the elements of `vec` that an operation moves or
// frees. Constructed before the operation with the number of leading elements
// that the operation leaves in place (if it does not reallocate); on
// destruction, also when the operation throws, detaches the views of all
// other elements, or of all elements when the storage has moved.
template <class Vec>
class StorageGuard {
 public:
  StorageGuard(const Vec* vec, std::size_t kept)
      : vec_(vec),
        data_(reinterpret_cast<std::uintptr_t>(vec->data())),
        kept_(std::min(kept, vec->size())) {}
  StorageGuard(const StorageGuard&) = delete;
  StorageGuard& operator=(const StorageGuard&) = delete;
  ~StorageGuard() {
    const bool moved = reinterpret_cast<std::uintptr_t>(vec_->data()) != data_;
    const std::size_t kept = moved ? 0 : kept_;
    detach_element_views(vec_, data_, data_ + kept * sizeof(typename Vec::value_type));
  }

 private:
  const Vec* vec_;
  std::uintptr_t data_;
  std::size_t kept_;
};

}  // namespace velunith_py

/// Detaches every element view of the vector at `vec`. Call it after the
/// vector's contents were replaced other than through the container methods
/// (for example in the setter of a data member holding the vector).
SWIGINTERN void velunith_invalidate_views(const void* vec) {
  velunith_py::detach_element_views(vec, 0, 0);
}

/// Records `view`, a wrapped vector that refers to the vector at `vec` held
/// as a data member of another object, so that velunith_vector_destroyed()
/// can detach it. Returns false with MemoryError set on failure.
SWIGINTERN bool velunith_register_container_view(const void* vec, PyObject* view) {
  SwigPyObject* object = SWIG_Python_GetSwigThis(view);
  if (!object || !object->ptr) return true;
  try {
    velunith_py::ViewList& list = velunith_py::view_registry()[vec];
    velunith_py::record(list.containers, list.prune_at, object);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return false;
  }
  return true;
}

/// The vector at `vec` is about to be destroyed: detaches the views of its
/// elements and the recorded views of the vector itself. Iterators over it
/// notice the null pointer and refuse further access.
SWIGINTERN void velunith_vector_destroyed(const void* vec) {
  velunith_py::detach_element_views(vec, 0, 0);
  velunith_py::ViewRegistry& registry = velunith_py::view_registry();
  velunith_py::ViewRegistry::iterator it = registry.find(vec);
  if (it == registry.end()) return;
  std::vector<SwigPyObject*> views;
  views.swap(it->second.containers);
  velunith_py::drop_if_empty(it);
  for (SwigPyObject* view : views) velunith_py::detach(view);
}

namespace velunith_py {

// ---------------------------------------------------------------------------
// Iterators
// ---------------------------------------------------------------------------

// Positions are counted in the iterator's own direction: a forward iterator
// at element i is at position i; a reverse iterator at element i is at
// position -(i + 1), so rbegin() of n elements is at -n and rend() at 0.
// They stay within +-kMaxPosition, so differences of positions never overflow.
const std::ptrdiff_t kMaxPosition = PTRDIFF_MAX / 4;

template <class Vec, bool Reverse>
struct IteratorType {
  typedef typename std::conditional<Reverse, typename Vec::reverse_iterator, typename Vec::iterator>::type type;
};

// Common part of the open and the closed iterators over a vector. It derives
// from the generator's iterator template of the same iterator type, so the
// container's argument checks accept exactly the forward iterators of its own
// element type, and two iterators are comparable when their element type and
// direction agree.
template <class Vec, bool Reverse>
class VectorIterator : public swig::SwigPyIterator_T<typename IteratorType<Vec, Reverse>::type> {
 public:
  typedef typename IteratorType<Vec, Reverse>::type out_iterator;
  typedef swig::SwigPyIterator_T<out_iterator> base;
  typedef typename Vec::value_type value_type;

  // `container` is the Python object the iterator came from, `holder` the
  // wrapped object inside it that points at the vector; both are kept alive.
  // The vector is read through `holder` on every access, so a container
  // whose vector was destroyed is noticed.
  VectorIterator(PyObject* container, SwigPyObject* holder, std::ptrdiff_t position)
      : base(out_iterator(), container), holder_(reinterpret_cast<PyObject*>(holder)), position_(position) {}

  Vec* vector() const {
    return static_cast<Vec*>(reinterpret_cast<SwigPyObject*>(static_cast<PyObject*>(holder_))->ptr);
  }
  std::ptrdiff_t position() const { return position_; }

  bool equal(const swig::SwigPyIterator& iter) const {
    const VectorIterator& other = cast(iter);
    return position_ == other.position_ && same_container(other);
  }

  ptrdiff_t distance(const swig::SwigPyIterator& iter) const {
    const VectorIterator& other = cast(iter);
    if (!same_container(other)) throw std::invalid_argument("iterators of different containers");
    return other.position_ - position_;
  }

 protected:
  static const VectorIterator& cast(const swig::SwigPyIterator& iter) {
    const VectorIterator* other = dynamic_cast<const VectorIterator*>(&iter);
    if (!other) throw std::invalid_argument("bad iterator type");
    return *other;
  }

  bool same_container(const VectorIterator& other) const {
    const Vec* vec = vector();
    return vec && vec == other.vector();
  }

  // Index of the element at the current position (may be out of range).
  std::ptrdiff_t element_index() const { return Reverse ? -position_ - 1 : position_; }

  // A new owned copy of the element at the current position; null with a
  // Python error set if the container is gone. `*in_range` tells whether
  // there is an element at the position.
  PyObject* current_value(bool* in_range) const {
    const Vec* vec = vector();
    *in_range = false;
    if (!vec) {
      PyErr_SetString(PyExc_ValueError, "the container of this iterator has been deleted");
      return 0;
    }
    const std::ptrdiff_t index = element_index();
    if (index < 0 || static_cast<std::size_t>(index) >= vec->size()) return 0;
    *in_range = true;
    return swig::from<value_type>((*vec)[static_cast<std::size_t>(index)]);
  }

  swig::SwigPtr_PyObject holder_;
  std::ptrdiff_t position_;
};

// Iterator from begin(), end(), rbegin(), rend(), insert() and erase(): it
// may be moved anywhere, and value() raises IndexError where there is no
// element.
template <class Vec, bool Reverse>
class OpenVectorIterator : public VectorIterator<Vec, Reverse> {
 public:
  typedef VectorIterator<Vec, Reverse> base;
  OpenVectorIterator(PyObject* container, SwigPyObject* holder, std::ptrdiff_t position)
      : base(container, holder, position) {}

  PyObject* value() const {
    bool in_range = false;
    PyObject* result = this->current_value(&in_range);
    if (!in_range && !PyErr_Occurred()) PyErr_SetString(PyExc_IndexError, "iterator out of range");
    return result;
  }

  // next() steps after reading the value; when the read failed the iterator
  // stays where it is.
  swig::SwigPyIterator* incr(size_t n = 1) {
    if (!PyErr_Occurred()) step(n, 1);
    return this;
  }

  swig::SwigPyIterator* decr(size_t n = 1) {
    if (!PyErr_Occurred()) step(n, -1);
    return this;
  }

  swig::SwigPyIterator* copy() const { return new OpenVectorIterator(*this); }

 private:
  void step(size_t n, std::ptrdiff_t sign) {
    if (n > static_cast<size_t>(kMaxPosition)) throw std::out_of_range("iterator moved out of range");
    const std::ptrdiff_t moved = this->position_ + sign * static_cast<std::ptrdiff_t>(n);
    if (moved > kMaxPosition || moved < -kMaxPosition) throw std::out_of_range("iterator moved out of range");
    this->position_ = moved;
  }
};

// Iterator from iterator(): it stays within the positions of the vector at
// creation and signals the end of iteration (StopIteration) at the last one,
// or where the container has since shrunk below the current position.
template <class Vec, bool Reverse>
class ClosedVectorIterator : public VectorIterator<Vec, Reverse> {
 public:
  typedef VectorIterator<Vec, Reverse> base;
  ClosedVectorIterator(PyObject* container, SwigPyObject* holder, std::ptrdiff_t position,
                       std::ptrdiff_t first, std::ptrdiff_t last)
      : base(container, holder, position), first_(first), last_(last) {}

  PyObject* value() const {
    if (this->position_ == last_) throw swig::stop_iteration();
    bool in_range = false;
    PyObject* result = this->current_value(&in_range);
    if (!in_range && !PyErr_Occurred()) throw swig::stop_iteration();
    return result;
  }

  // n single steps; the steps taken before the end stay taken.
  swig::SwigPyIterator* incr(size_t n = 1) {
    const size_t room = static_cast<size_t>(last_ - this->position_);
    if (n > room) {
      this->position_ = last_;
      throw swig::stop_iteration();
    }
    this->position_ += static_cast<std::ptrdiff_t>(n);
    return this;
  }

  swig::SwigPyIterator* decr(size_t n = 1) {
    const size_t room = static_cast<size_t>(this->position_ - first_);
    if (n > room) {
      this->position_ = first_;
      throw swig::stop_iteration();
    }
    this->position_ -= static_cast<std::ptrdiff_t>(n);
    return this;
  }

  swig::SwigPyIterator* copy() const { return new ClosedVectorIterator(*this); }

 private:
  std::ptrdiff_t first_;
  std::ptrdiff_t last_;
};

// The wrapped object inside `container` that points at `vec`.
inline SwigPyObject* holder_of(PyObject* container, const void* vec) {
  for (SwigPyObject* object = SWIG_Python_GetSwigThis(container); object;
       object = reinterpret_cast<SwigPyObject*>(object->next)) {
    if (object->ptr == vec) return object;
  }
  PyErr_SetString(PyExc_ValueError, "the container object does not hold this vector");
  return 0;
}

// A new owned Python iterator object of the open kind at `position`.
template <class Vec, bool Reverse>
PyObject* new_open_iterator(PyObject* container, const Vec* vec, std::ptrdiff_t position) {
  SwigPyObject* holder = holder_of(container, vec);
  if (!holder) return 0;
  swig::SwigPyIterator* iter = new OpenVectorIterator<Vec, Reverse>(container, holder, position);
  return SWIG_Python_NewPointerObj(NULL, iter, swig::SwigPyIterator::descriptor(), SWIG_POINTER_OWN);
}

// A closed forward iterator over the current elements of `vec`.
template <class Vec>
swig::SwigPyIterator* new_closed_iterator(PyObject* container, const Vec* vec) {
  SwigPyObject* holder = holder_of(container, vec);
  if (!holder) throw PythonError();
  return new ClosedVectorIterator<Vec, false>(container, holder, 0, 0,
                                               static_cast<std::ptrdiff_t>(vec->size()));
}

// The position in `vec` of the iterator object `obj`, which must be a
// forward iterator of this very vector at an element, or also at the
// one-past-last position when `end_allowed`.
template <class Vec>
std::size_t iterator_index(const Vec* vec, PyObject* obj, bool end_allowed) {
  swig::SwigPyIterator* iter = 0;
  const int res = SWIG_ConvertPtr(obj, reinterpret_cast<void**>(&iter), swig::SwigPyIterator::descriptor(), 0);
  const VectorIterator<Vec, false>* checked =
      SWIG_IsOK(res) && iter ? dynamic_cast<const VectorIterator<Vec, false>*>(iter) : 0;
  if (!checked) raise(PyExc_TypeError, "bad iterator type");
  if (checked->vector() != vec) raise(PyExc_ValueError, "iterator does not belong to this container");
  const std::ptrdiff_t position = checked->position();
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(vec->size());
  if (position < 0 || position > size || (position == size && !end_allowed)) {
    raise(PyExc_IndexError, "iterator out of range");
  }
  return static_cast<std::size_t>(position);
}

// ---------------------------------------------------------------------------
// Container operations
// ---------------------------------------------------------------------------

template <class Vec>
typename Vec::iterator at(Vec* vec, std::size_t index) {
  return vec->begin() + static_cast<typename Vec::difference_type>(index);
}

// Index i < 0 counts from the end; IndexError outside the elements.
template <class Vec>
std::size_t checked_index(const Vec* vec, std::ptrdiff_t i) {
  const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(vec->size());
  if (i < 0) i += size;
  if (i < 0 || i >= size) raise(PyExc_IndexError, "index out of range");
  return static_cast<std::size_t>(i);
}

// The positions start, start + step, ... (count of them) chosen by a slice.
struct SliceRange {
  Py_ssize_t start;
  Py_ssize_t step;
  Py_ssize_t count;
  // The lowest chosen position.
  Py_ssize_t lowest() const { return step > 0 ? start : start + (count - 1) * step; }
};

// Applies a slice to a sequence of `size` elements. Missing bounds are
// given as has_start/has_stop = false. With `from_end`, a negative bound
// counts from the end (Python slices); without it (the __getslice__ family)
// it is simply clamped to 0.
inline SliceRange resolve_slice(Py_ssize_t size, bool has_start, Py_ssize_t start, bool has_stop,
                                Py_ssize_t stop, Py_ssize_t step, bool from_end) {
  if (step == 0) raise(PyExc_ValueError, "slice step cannot be zero");
  // Keeps -step representable.
  if (step < -PY_SSIZE_T_MAX) step = -PY_SSIZE_T_MAX;
  if (!has_start) {
    start = step < 0 ? size - 1 : 0;
  } else if (start < 0 && from_end) {
    start += size;
  }
  if (!has_stop) {
    stop = step < 0 ? -1 : size;
  } else if (stop < 0 && from_end) {
    stop += size;
  }
  SliceRange range;
  range.step = step;
  if (step > 0) {
    start = std::min(std::max<Py_ssize_t>(start, 0), size);
    stop = std::min(std::max<Py_ssize_t>(stop, 0), size);
    if (stop < start) stop = start;
    range.start = start;
    range.count = stop == start ? 0 : (stop - start - 1) / step + 1;
  } else {
    start = std::min(std::max<Py_ssize_t>(start, -1), size - 1);
    stop = std::min(std::max<Py_ssize_t>(stop, -1), size - 1);
    if (start < stop) start = stop;
    range.start = start;
    range.count = start == stop ? 0 : (start - stop - 1) / -step + 1;
  }
  return range;
}

// One part of a Python slice: None gives false; an integer (or an object
// with __index__) is read saturated to the Py_ssize_t range.
inline bool slice_part(PyObject* part, Py_ssize_t* value) {
  if (part == Py_None) return false;
  if (!PyIndex_Check(part)) {
    raise(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
  }
  *value = PyNumber_AsSsize_t(part, NULL);
  if (*value == -1 && PyErr_Occurred()) throw PythonError();
  return true;
}

// Reads the slice object first (it may run Python code), then applies it to
// the current size of `vec`.
template <class Vec>
SliceRange resolve_slice(const Vec* vec, PyObject* slice) {
  if (!PySlice_Check(slice)) raise(PyExc_TypeError, "Slice object expected.");
  PySliceObject* s = reinterpret_cast<PySliceObject*>(slice);
  Py_ssize_t start = 0, stop = 0, step = 1;
  slice_part(s->step, &step);
  const bool has_start = slice_part(s->start, &start);
  const bool has_stop = slice_part(s->stop, &stop);
  return resolve_slice(static_cast<Py_ssize_t>(vec->size()), has_start, start, has_stop, stop, step, true);
}

// The step-1 range [i, j) of the __getslice__ family.
template <class Vec>
SliceRange resolve_range(const Vec* vec, std::ptrdiff_t i, std::ptrdiff_t j) {
  return resolve_slice(static_cast<Py_ssize_t>(vec->size()), true, i, true, j, 1, false);
}

// A new container with copies of the chosen elements, in order.
template <class Vec>
Vec* copy_slice(const Vec* vec, const SliceRange& range) {
  std::unique_ptr<Vec> result(new Vec());
  result->reserve(static_cast<std::size_t>(range.count));
  for (Py_ssize_t k = 0; k < range.count; ++k) {
    result->push_back((*vec)[static_cast<std::size_t>(range.start + k * range.step)]);
  }
  return result.release();
}

// Removes the chosen elements, moving the later ones down.
template <class Vec>
void erase_slice(Vec* vec, const SliceRange& range) {
  if (range.count == 0) return;
  const std::size_t lowest = static_cast<std::size_t>(range.lowest());
  const std::size_t stride = static_cast<std::size_t>(range.step > 0 ? range.step : -range.step);
  const std::size_t count = static_cast<std::size_t>(range.count);
  StorageGuard<Vec> guard(vec, lowest);
  if (stride == 1) {
    vec->erase(at(vec, lowest), at(vec, lowest + count));
    return;
  }
  std::size_t kept = lowest;
  std::size_t removed = 0;
  std::size_t next_removed = lowest;
  for (std::size_t i = lowest; i < vec->size(); ++i) {
    if (removed < count && i == next_removed) {
      ++removed;
      next_removed += stride;
    } else {
      (*vec)[kept++] = (*vec)[i];
    }
  }
  vec->erase(at(vec, kept), vec->end());
}

// Replaces the chosen elements by those of `seq`: for step 1 the range is
// replaced by all of `seq` (the size may change); otherwise `seq` must have
// exactly as many elements as the slice chooses, which are overwritten in
// place, and ValueError leaves the container unchanged.
template <class Vec>
void assign_slice(Vec* vec, const SliceRange& range, const Vec& seq) {
  if (&seq == vec) {
    const Vec copy(seq);
    assign_slice(vec, range, copy);
    return;
  }
  const std::size_t count = static_cast<std::size_t>(range.count);
  if (range.step != 1) {
    if (seq.size() != count) {
      char msg[160];
      std::snprintf(msg, sizeof msg, "attempt to assign sequence of size %lu to extended slice of size %lu",
                    static_cast<unsigned long>(seq.size()), static_cast<unsigned long>(count));
      raise(PyExc_ValueError, msg);
    }
    for (std::size_t k = 0; k < count; ++k) {
      (*vec)[static_cast<std::size_t>(range.start + static_cast<Py_ssize_t>(k) * range.step)] = seq[k];
    }
    return;
  }
  const std::size_t start = static_cast<std::size_t>(range.start);
  // Overwriting in place keeps every element where it is.
  StorageGuard<Vec> guard(vec, seq.size() == count ? vec->size() : start);
  if (seq.size() >= count) {
    std::copy(seq.begin(), seq.begin() + count, at(vec, start));
    vec->insert(at(vec, start + count), seq.begin() + count, seq.end());
  } else {
    std::copy(seq.begin(), seq.end(), at(vec, start));
    vec->erase(at(vec, start + seq.size()), at(vec, start + count));
  }
}

template <class Vec>
void erase_index(Vec* vec, std::ptrdiff_t i) {
  const std::size_t index = checked_index(vec, i);
  StorageGuard<Vec> guard(vec, index);
  vec->erase(at(vec, index));
}

template <class Vec>
typename Vec::value_type pop(Vec* vec) {
  if (vec->empty()) raise(PyExc_IndexError, "pop from empty container");
  typename Vec::value_type last = vec->back();
  StorageGuard<Vec> guard(vec, vec->size() - 1);
  vec->pop_back();
  return last;
}

template <class Vec>
void pop_back(Vec* vec) {
  if (vec->empty()) raise(PyExc_IndexError, "pop from empty container");
  StorageGuard<Vec> guard(vec, vec->size() - 1);
  vec->pop_back();
}

template <class Vec>
typename Vec::value_type* front(Vec* vec) {
  if (vec->empty()) raise(PyExc_IndexError, "front of empty container");
  return &vec->front();
}

template <class Vec>
typename Vec::value_type* back(Vec* vec) {
  if (vec->empty()) raise(PyExc_IndexError, "back of empty container");
  return &vec->back();
}

template <class Vec>
void push_back(Vec* vec, const typename Vec::value_type& x) {
  StorageGuard<Vec> guard(vec, vec->size());
  vec->push_back(x);
}

template <class Vec>
void resize(Vec* vec, std::size_t n) {
  StorageGuard<Vec> guard(vec, n);
  vec->resize(n);
}

template <class Vec>
void resize(Vec* vec, std::size_t n, const typename Vec::value_type& x) {
  StorageGuard<Vec> guard(vec, n);
  vec->resize(n, x);
}

template <class Vec>
void reserve(Vec* vec, std::size_t n) {
  StorageGuard<Vec> guard(vec, vec->size());
  vec->reserve(n);
}

template <class Vec>
void assign(Vec* vec, std::size_t n, const typename Vec::value_type& x) {
  StorageGuard<Vec> guard(vec, 0);
  vec->assign(n, x);
}

template <class Vec>
void clear(Vec* vec) {
  StorageGuard<Vec> guard(vec, 0);
  vec->clear();
}

template <class Vec>
void swap(Vec* vec, Vec* other) {
  StorageGuard<Vec> guard(vec, 0);
  StorageGuard<Vec> other_guard(other, 0);
  vec->swap(*other);
}

// insert(pos, x): one copy before the iterator `pos` (a Python object).
template <class Vec>
typename Vec::iterator insert(Vec* vec, PyObject* pos, const typename Vec::value_type& x) {
  const std::size_t index = iterator_index(vec, pos, true);
  StorageGuard<Vec> guard(vec, index);
  return vec->insert(at(vec, index), x);
}

template <class Vec>
void insert(Vec* vec, PyObject* pos, std::size_t n, const typename Vec::value_type& x) {
  const std::size_t index = iterator_index(vec, pos, true);
  StorageGuard<Vec> guard(vec, index);
  vec->insert(at(vec, index), n, x);
}

template <class Vec>
typename Vec::iterator erase(Vec* vec, PyObject* pos) {
  const std::size_t index = iterator_index(vec, pos, false);
  StorageGuard<Vec> guard(vec, index);
  return vec->erase(at(vec, index));
}

template <class Vec>
typename Vec::iterator erase(Vec* vec, PyObject* first, PyObject* last) {
  const std::size_t begin = iterator_index(vec, first, true);
  const std::size_t end = iterator_index(vec, last, true);
  if (end < begin) raise(PyExc_ValueError, "invalid iterator range");
  StorageGuard<Vec> guard(vec, begin == end ? vec->size() : begin);
  return vec->erase(at(vec, begin), at(vec, end));
}

template <class Vec>
void destroy(Vec* vec) {
  velunith_vector_destroyed(vec);
  delete vec;
}

}  // namespace velunith_py
%}
