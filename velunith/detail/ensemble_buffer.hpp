// Buffers of the ensemble: growable arrays of numbers that are not written
// before they are given their values (so that workers fill them in
// parallel), and the event arrays of a part of a run.
#ifndef VELUNITH_DETAIL_ENSEMBLE_BUFFER_HPP
#define VELUNITH_DETAIL_ENSEMBLE_BUFFER_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velunith {
namespace detail {

// A growable array of numbers (push_back, reserve) whose memory is left
// untouched until written. Unlike std::vector it never writes elements it
// was not given (a std::vector would write every element once, on one
// thread, before the workers start), so the ensemble can hand out room in it
// to be filled later, by any thread. Movable, not copyable.
template <typename T>
class EnsembleBuffer {
  static_assert(std::is_trivially_copyable<T>::value, "numbers only");

 public:
  EnsembleBuffer() = default;
  // n numbers, not written. Throws std::bad_alloc.
  explicit EnsembleBuffer(std::size_t n) { resize_for_overwrite(n); }
  EnsembleBuffer(EnsembleBuffer&& other) noexcept { swap(other); }
  EnsembleBuffer& operator=(EnsembleBuffer&& other) noexcept {
    EnsembleBuffer gone(std::move(*this));
    swap(other);
    return *this;
  }
  EnsembleBuffer(const EnsembleBuffer&) = delete;
  EnsembleBuffer& operator=(const EnsembleBuffer&) = delete;
  ~EnsembleBuffer() { ::operator delete(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }

  // Room for c numbers, keeping the present ones. Throws std::bad_alloc.
  void reserve(std::size_t c) {
    if (c <= capacity_) return;
    if (c > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    T* bigger = static_cast<T*>(::operator new(c * sizeof(T)));
    if (size_ > 0) std::copy(data_, data_ + size_, bigger);
    ::operator delete(data_);
    data_ = bigger;
    capacity_ = c;
  }
  void push_back(T x) {
    if (size_ == capacity_) reserve(std::max<std::size_t>(256, 2 * capacity_));
    data_[size_++] = x;
  }
  // Makes the size n, growing as reserve does; new elements are not written.
  void resize_for_overwrite(std::size_t n) {
    reserve(n);
    size_ = n;
  }

 private:
  void swap(EnsembleBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }
  T* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

// Room to make for the events of a run of n particles, once its first
// `particles` particles have given `events` events: the same rate with a
// quarter more, so that the arrays seldom grow (and copy) again.
inline std::size_t ensemble_expected_events(std::size_t events, std::uint64_t particles,
                                            std::uint64_t n) {
  const double per_particle = static_cast<double>(events) / static_cast<double>(particles);
  return static_cast<std::size_t>(1.25 * per_particle * static_cast<double>(n)) + 64;
}

// Events and failures of a part of a run, in the layout of EnsembleResult's
// fields of the same names, in EnsembleBuffers.
template <typename Value>
struct EnsembleEvents {
  EnsembleBuffer<std::uint64_t> particle;
  EnsembleBuffer<std::uint32_t> depth;
  EnsembleBuffer<Value> t, T;
  EnsembleBuffer<Value> r, p3;  // 3 per event
  // The weight of each event, kept only when `weighted` (runs with
  // splitting); set before the first event.
  EnsembleBuffer<Value> weight;
  bool weighted = false;
  std::vector<std::uint64_t> error_particle;
  std::vector<std::string> error_message;

  std::size_t events() const { return t.size(); }
  // Calls f(array, numbers per event) for each event array.
  template <typename F>
  void each(F&& f) {
    f(particle, 1);
    f(depth, 1);
    f(t, 1);
    f(T, 1);
    f(r, 3);
    f(p3, 3);
    if (weighted) f(weight, 1);
  }
  // The number of events all arrays have room for.
  std::size_t capacity() const {
    const std::size_t c = std::min({particle.capacity(), depth.capacity(), t.capacity(),
                                    T.capacity(), r.capacity() / 3, p3.capacity() / 3});
    return weighted ? std::min(c, weight.capacity()) : c;
  }
  void clear() {
    each([](auto& a, std::size_t) { a.clear(); });
    error_particle.clear();
    error_message.clear();
  }
  // Room for k events. Throws std::bad_alloc.
  void reserve(std::size_t k) {
    each([k](auto& a, std::size_t width) { a.reserve(width * k); });
  }
  // Makes the number of events k (growing as reserve does); the new events
  // are not written.
  void resize_for_overwrite(std::size_t k) {
    each([k](auto& a, std::size_t width) { a.resize_for_overwrite(width * k); });
  }
  // The same, doubling the room when it runs out (for appending).
  void grow_for_overwrite(std::size_t k) {
    const std::size_t room = capacity();
    if (k > room) reserve(std::max({k, 2 * room, std::size_t(256)}));
    resize_for_overwrite(k);
  }
  // Copies the events of src to the events [at, at + src.events()).
  void write(std::size_t at, const EnsembleEvents& src) {
    auto put = [](const auto& from, auto& to, std::size_t offset) {
      std::copy(from.data(), from.data() + from.size(), to.data() + offset);
    };
    put(src.particle, particle, at);
    put(src.depth, depth, at);
    put(src.t, t, at);
    put(src.T, T, at);
    put(src.r, r, 3 * at);
    put(src.p3, p3, 3 * at);
    if (weighted) put(src.weight, weight, at);
  }
};

}  // namespace detail
}  // namespace velunith

#endif  // VELUNITH_DETAIL_ENSEMBLE_BUFFER_HPP
