// Memory of the ensemble's large result arrays, kept for reuse by later runs
// for a short time after it is freed.
//
// A run of cheap particles writes every one of its results to memory the
// process has not touched before. The kernel then zeroes each page as it is
// first written, and a virtual machine whose balloon hands freed memory back
// to its host also pays the host's page fault: for particles without
// scattering, that first touch costs as much as a fifth of the run or more.
// Runs made one after the other (a campaign's chunks, a parameter scan) free
// and allocate arrays of the same sizes again and again. An
// EnsembleMemoryCache keeps the large blocks freed by one run and hands them
// to the next, so that its results are written to memory that is already
// the process's own.
//
// What it keeps is bounded in size (a share of the physical memory) and in
// time: a block not reused within the decay time is given back by a
// background thread, which ends once the cache is empty. Reused blocks hold
// the numbers of earlier results until they are overwritten; their users
// (EnsembleBuffer) read nothing they have not written.
#ifndef VELUNITH_ENSEMBLEMEMORY_HPP
#define VELUNITH_ENSEMBLEMEMORY_HPP

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__unix__)
#include <unistd.h>
#endif

namespace velunith {
namespace detail {

class EnsembleMemoryCache {
  using Clock = std::chrono::steady_clock;

 public:
  // Blocks smaller than this go straight to operator new and delete (whose
  // allocator keeps and reuses small blocks itself).
  static constexpr std::size_t kMinBytes = std::size_t(8) << 20;  // 8 MiB
  // Large requests are rounded up to a multiple of this, so that runs of
  // about the same size ask for blocks of the same sizes.
  static constexpr std::size_t kGranule = std::size_t(2) << 20;  // 2 MiB
  // Default time (s) a freed block is kept.
  static constexpr double kDefaultDecay = 10.0;

  // decay_seconds: how long a freed block is kept (0: not at all);
  // limit_bytes: the most it keeps at a time (0: an eighth of the physical
  // memory, or 1 GiB where that is not known).
  explicit EnsembleMemoryCache(double decay_seconds = kDefaultDecay,
                               std::size_t limit_bytes = 0)
      : decay_(to_duration(decay_seconds)),
        limit_(limit_bytes > 0 ? limit_bytes : default_limit()) {}

  // Gives every kept block back and waits for the background thread to end.
  ~EnsembleMemoryCache() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !reaper_running_ || reaper_pid_ != current_pid(); });
    std::vector<Block> all;
    all.swap(blocks_);
    cached_ = 0;
    lock.unlock();
    for (const Block& b : all) ::operator delete(b.data);
  }

  EnsembleMemoryCache(const EnsembleMemoryCache&) = delete;
  EnsembleMemoryCache& operator=(const EnsembleMemoryCache&) = delete;

  // A block of at least `bytes` bytes, aligned as operator new aligns;
  // `bytes` becomes the block's usable size (for large requests, rounded up
  // and possibly more: the smallest kept block of at most twice the rounded
  // size, else a new one). Its contents are unspecified. When no kept block
  // fits, the kept blocks smaller than the request are given back first:
  // they are left from a smaller run and would only add to this run's
  // memory. Throws std::bad_alloc.
  void* allocate(std::size_t& bytes) {
    if (bytes < kMinBytes) return ::operator new(bytes);
    const std::size_t want = round_up(bytes);
    std::vector<Block> gone;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      std::size_t best = blocks_.size();
      for (std::size_t k = 0; k < blocks_.size(); ++k) {
        const std::size_t size = blocks_[k].bytes;
        if (size >= want && size / 2 <= want &&
            (best == blocks_.size() || size < blocks_[best].bytes))
          best = k;
      }
      if (best < blocks_.size()) {
        void* data = blocks_[best].data;
        bytes = blocks_[best].bytes;
        cached_ -= bytes;
        blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(best));
        return data;
      }
      auto smaller = [want](const Block& b) { return b.bytes < want; };
      for (const Block& b : blocks_)
        if (smaller(b)) gone.push_back(b);
      blocks_.erase(std::remove_if(blocks_.begin(), blocks_.end(), smaller), blocks_.end());
      for (const Block& b : gone) cached_ -= b.bytes;
    }
    for (const Block& b : gone) ::operator delete(b.data);
    void* data = ::operator new(want);
    bytes = want;
    return data;
  }

  // Gives a block of allocate() back at once, without keeping it (a block a
  // buffer has outgrown: a later run asks for the larger size). Throws
  // nothing.
  void discard(void* data, std::size_t) noexcept { ::operator delete(data); }

  // Takes back a block of allocate() with the size it gave. Large blocks are
  // kept (the oldest ones given back first when the limit would be passed);
  // with a decay of 0, or when the background thread cannot be started,
  // the block is given back at once. Throws nothing.
  void deallocate(void* data, std::size_t bytes) noexcept {
    if (data == nullptr) return;
    if (bytes < kMinBytes) {
      ::operator delete(data);
      return;
    }
    std::vector<Block> gone;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (decay_ == Clock::duration::zero() || bytes > limit_ || stopping_ ||
          !reaper_started()) {
        gone.push_back(Block{data, bytes, Clock::now()});
      } else {
        while (cached_ + bytes > limit_) {
          gone.push_back(blocks_.front());
          cached_ -= blocks_.front().bytes;
          blocks_.erase(blocks_.begin());
        }
        try {
          blocks_.push_back(Block{data, bytes, Clock::now()});
          cached_ += bytes;
        } catch (...) {
          gone.push_back(Block{data, bytes, Clock::now()});
        }
        changed_.notify_all();
      }
    }
    for (const Block& b : gone) ::operator delete(b.data);
  }

  // Gives every kept block back now; returns their size in bytes.
  std::size_t release() noexcept {
    std::vector<Block> all;
    std::size_t bytes;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      all.swap(blocks_);
      bytes = cached_;
      cached_ = 0;
      changed_.notify_all();
    }
    for (const Block& b : all) ::operator delete(b.data);
    return bytes;
  }

  // Bytes kept now.
  std::size_t cached() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return cached_;
  }

  // The decay time in seconds.
  double decay() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::chrono::duration<double>(decay_).count();
  }

  // Sets the decay time (s; 0 keeps nothing from now on and gives back what
  // is kept); blocks already kept then leave by the new time. Returns the
  // previous one. A negative or NaN time counts as 0.
  double set_decay(double seconds) {
    double previous;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      previous = std::chrono::duration<double>(decay_).count();
      decay_ = to_duration(seconds);
      changed_.notify_all();
    }
    if (!(seconds > 0)) release();
    return previous;
  }

  // The most bytes kept at a time.
  std::size_t limit() const { return limit_; }

  // For a process that forks while other threads may use the cache
  // (pthread_atfork): before_fork holds the cache's lock across the fork;
  // after_fork_parent lets it go; after_fork_child lets it go in the child,
  // which has no background thread, and forgets the thread so that the
  // child's next kept block starts its own.
  void before_fork() { mutex_.lock(); }
  void after_fork_parent() { mutex_.unlock(); }
  void after_fork_child() {
    reaper_running_ = false;
    mutex_.unlock();
  }

 private:
  struct Block {
    void* data;
    std::size_t bytes;
    Clock::time_point freed;
  };

  static Clock::duration to_duration(double seconds) {
    if (!(seconds > 0)) return Clock::duration::zero();
    // At most a day: longer would overflow some clocks' arithmetic.
    seconds = std::min(seconds, 86400.0);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }

  static std::size_t round_up(std::size_t bytes) {
    const std::size_t blocks = bytes / kGranule + (bytes % kGranule != 0);
    if (blocks > std::size_t(-1) / kGranule) throw std::bad_alloc();
    return blocks * kGranule;
  }

  static std::size_t default_limit() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page = sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0)
      return static_cast<std::size_t>(pages) / 8 * static_cast<std::size_t>(page);
#endif
    return std::size_t(1) << 30;
  }

  static long current_pid() {
#if defined(__unix__)
    return static_cast<long>(getpid());
#else
    return 0;
#endif
  }

  // Makes sure the background thread runs; false if it cannot be started.
  // Called with mutex_ held.
  bool reaper_started() {
    if (reaper_running_ && reaper_pid_ == current_pid()) return true;
    try {
      std::thread(&EnsembleMemoryCache::reap, this).detach();
    } catch (const std::system_error&) {
      return false;
    }
    reaper_running_ = true;
    reaper_pid_ = current_pid();
    return true;
  }

  // The background thread: gives back each block once its decay time has
  // passed, and ends when nothing is kept (or the cache is destroyed).
  void reap() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_ && !blocks_.empty()) {
      const Clock::time_point due = blocks_.front().freed + decay_;
      if (Clock::now() >= due) {
        const Block b = blocks_.front();
        blocks_.erase(blocks_.begin());
        cached_ -= b.bytes;
        lock.unlock();  // giving memory back can take a while
        ::operator delete(b.data);
        lock.lock();
      } else {
        changed_.wait_until(lock, due);
      }
    }
    reaper_running_ = false;
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Block> blocks_;  // in the order they were freed
  std::size_t cached_ = 0;
  Clock::duration decay_;
  const std::size_t limit_;
  bool reaper_running_ = false;
  long reaper_pid_ = 0;
  bool stopping_ = false;
};

}  // namespace detail
}  // namespace velunith

#endif  // VELUNITH_ENSEMBLEMEMORY_HPP
