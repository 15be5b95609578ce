// Ordered collection: the events of the blocks of a run put in index order
// while the workers run, whatever thread ran each block.
#ifndef VELUNITH_DETAIL_ENSEMBLE_COLLECTOR_HPP
#define VELUNITH_DETAIL_ENSEMBLE_COLLECTOR_HPP

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "ensemble_buffer.hpp"

namespace velunith {
namespace detail {

// The events of the blocks of a run put in index order while the workers
// run. A worker keeps the events of each block in a buffer of its own and
// hands in their number when the block ends. Blocks are handed out in index
// order but end in any order: once a block and all before it are handed
// in, it gets its place in the result (under a mutex), and its worker
// copies it there, without the mutex and in parallel with the others; until
// then the worker keeps the buffer and goes on with a new block. Buffers
// stay with their worker and are reused, so that a block's events are
// written and read by one core. The result's arrays grow (rarely: room for
// the expected total is made when the first block gets its place) only while
// no copy is under way.
template <typename Value>
class EnsembleCollector {
  using Buffer = EnsembleEvents<Value>;

 public:
  // A worker's buffers: those of its blocks that wait for their place, and
  // spare ones.
  struct Local {
    std::vector<std::pair<std::uint64_t, std::unique_ptr<Buffer>>> waiting;
    std::vector<std::unique_ptr<Buffer>> spare;
    // An empty buffer for the next block.
    std::unique_ptr<Buffer> take() {
      if (spare.empty()) return std::unique_ptr<Buffer>(new Buffer());
      std::unique_ptr<Buffer> b = std::move(spare.back());
      spare.pop_back();
      return b;
    }
  };

  EnsembleCollector(EnsembleEvents<Value>& out, std::uint64_t n_blocks, std::uint64_t n,
                    std::uint64_t block)
      : out_(out),
        count_(n_blocks, kNone),
        place_(n_blocks, kNone),
        errors_(n_blocks),
        n_(n),
        block_(block) {}

  // Hands in block b, whose events and failures are in buf (buf is then
  // replaced by an empty buffer), and copies those of the worker's blocks
  // that have their place. Throws std::bad_alloc (the run then fails).
  void hand_in(std::uint64_t b, std::unique_ptr<Buffer>& buf, Local& local) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      count_[b] = buf->events();
      if (!buf->error_particle.empty()) {
        errors_[b].reset(new Buffer());
        errors_[b]->error_particle = std::move(buf->error_particle);
        errors_[b]->error_message = std::move(buf->error_message);
      }
      // The blocks that get their place now and the events they bring;
      // room for them is made before any of them is placed, so that a
      // failed allocation leaves no place outside the arrays.
      std::uint64_t last = next_;
      std::size_t size = size_;
      while (last < count_.size() && count_[last] != kNone) size += count_[last++];
      if (last != next_) {
        if (next_ == 0) expected_ = ensemble_expected_events(count_[0], std::min(block_, n_), n_);
        make_room(size);
        while (next_ < last) place_next();
        placed_.notify_all();
      }
    }
    local.waiting.emplace_back(b, std::move(buf));
    buf = local.take();
    copy_placed(local);
  }

  // Waits until every block of the worker has its place and copies it.
  // Returns at once after abort().
  void finish(Local& local) {
    while (!local.waiting.empty()) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        placed_.wait(lock,
                     [&] { return aborted_ || place_[local.waiting.front().first] != kNone; });
        if (aborted_) return;
      }
      copy_placed(local);
    }
  }

  // Releases the workers waiting in finish (a worker failed: some blocks
  // will never be handed in).
  void abort() {
    const std::lock_guard<std::mutex> lock(mutex_);
    aborted_ = true;
    placed_.notify_all();
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Gives block next_ its place (the index of its first event); its
  // failures go to the result. Called with mutex_ held.
  void place_next() {
    const std::uint64_t b = next_;
    place_[b] = size_;
    size_ += count_[b];
    if (errors_[b]) {
      Buffer& e = *errors_[b];
      out_.error_particle.insert(out_.error_particle.end(), e.error_particle.begin(),
                                 e.error_particle.end());
      for (auto& m : e.error_message) out_.error_message.push_back(std::move(m));
      errors_[b].reset();
    }
    ++next_;
  }

  // Makes the result's arrays hold `size` events, growing them (with no
  // copy under way) if needed. Called with mutex_ held. Throws
  // std::bad_alloc.
  void make_room(std::size_t size) {
    if (size > out_.capacity()) {
      const std::unique_lock<std::shared_mutex> lock(growing_);
      out_.reserve(std::max({size, expected_, 2 * out_.capacity()}));
    }
    out_.resize_for_overwrite(size);
  }

  // Copies the worker's blocks that have their place (in the order they
  // were run) and keeps their buffers as spares.
  void copy_placed(Local& local) {
    std::size_t ready = 0;
    std::vector<std::size_t> at;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (aborted_) return;  // the run has failed: nothing more is copied
      while (ready < local.waiting.size() && place_[local.waiting[ready].first] != kNone) {
        at.push_back(place_[local.waiting[ready].first]);
        ++ready;
      }
    }
    if (ready == 0) return;
    {
      const std::shared_lock<std::shared_mutex> copying(growing_);
      for (std::size_t k = 0; k < ready; ++k) out_.write(at[k], *local.waiting[k].second);
    }
    for (std::size_t k = 0; k < ready; ++k) {
      local.waiting[k].second->clear();
      local.spare.push_back(std::move(local.waiting[k].second));
    }
    local.waiting.erase(local.waiting.begin(),
                        local.waiting.begin() + static_cast<std::ptrdiff_t>(ready));
  }

  EnsembleEvents<Value>& out_;
  std::mutex mutex_;
  std::condition_variable placed_;
  std::shared_mutex growing_;
  std::vector<std::size_t> count_;               // events of each handed-in block
  std::vector<std::size_t> place_;               // index of each placed block's first event
  std::vector<std::unique_ptr<Buffer>> errors_;  // failures of blocks not yet placed
  std::uint64_t next_ = 0;                       // the next block to get a place
  std::size_t size_ = 0;                         // events placed so far
  std::size_t expected_ = 0;
  bool aborted_ = false;
  const std::uint64_t n_, block_;
};

}  // namespace detail
}  // namespace velunith

#endif  // VELUNITH_DETAIL_ENSEMBLE_COLLECTOR_HPP
