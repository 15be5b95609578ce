// Interruption of long library work by the caller: a caller that can be
// asked to stop (the Python binding, on Ctrl-C) installs a check on its own
// thread for the duration of one call with ScopedInterruptCheck; long loops
// (the table build of SIHelmDM) consult it between units of work through
// check_interrupt(), which throws Interrupted when the check says stop. The
// check runs on the caller's thread, inside the call, so it may use whatever
// that thread holds (the binding calls PyErr_CheckSignals with the
// interpreter lock). Without an installed check nothing is consulted and
// nothing is thrown: other threads (the ensemble's workers) never see it.
#ifndef VELUNITH_DETAIL_INTERRUPTION_HPP
#define VELUNITH_DETAIL_INTERRUPTION_HPP

#include <stdexcept>
#include <string>

namespace velunith {
namespace detail {

// Thrown by check_interrupt when the installed check asks to stop; what()
// is "<where>: interrupted". The work that throws it leaves its object as
// it was before the call.
class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(const std::string& where) : std::runtime_error(where + ": interrupted") {}
};

// A check: true means stop. It must not throw.
using InterruptCheck = bool (*)();

// The check installed on this thread (null: none).
inline InterruptCheck& installed_interrupt_check() noexcept {
  thread_local InterruptCheck check = nullptr;
  return check;
}

// Installs `check` on this thread for the lifetime of the object and puts
// back the one installed before (nested calls keep their own).
class ScopedInterruptCheck {
 public:
  explicit ScopedInterruptCheck(InterruptCheck check) noexcept
      : previous_(installed_interrupt_check()) {
    installed_interrupt_check() = check;
  }
  ~ScopedInterruptCheck() { installed_interrupt_check() = previous_; }
  ScopedInterruptCheck(const ScopedInterruptCheck&) = delete;
  ScopedInterruptCheck& operator=(const ScopedInterruptCheck&) = delete;

 private:
  InterruptCheck previous_;
};

// Throws Interrupted(where) if a check is installed on this thread and it
// asks to stop; otherwise returns at the cost of one thread-local read.
inline void check_interrupt(const char* where) {
  const InterruptCheck check = installed_interrupt_check();
  if (check != nullptr && check()) throw Interrupted(where);
}

}  // namespace detail
}  // namespace velunith

#endif  // VELUNITH_DETAIL_INTERRUPTION_HPP
