// Running core calls without the interpreter lock (GIL).
//
// The shape of every such call: convert the arguments with the GIL held,
// release it, run one core operation that touches no Python object, take it
// back, convert the result.  GilReleased is that release as an RAII guard
// over PyEval_SaveThread / PyEval_RestoreThread, so a C++ exception thrown
// inside takes the GIL back as it unwinds, before guarded() maps it.
//
// A long operation asks its Interrupt at safe points on the calling thread;
// interrupt() gives one that takes the GIL back for the signal check
// (base/interrupt.h, python/interrupt.h) and releases it again, and
// with_gil() does the same for any other callback (a progress hook).
//
// Not copyable or movable: exactly one object owns the saved thread state.
#ifndef KORRIN_PYTHON_GIL_H_
#define KORRIN_PYTHON_GIL_H_

#include <type_traits>
#include <utility>

#include "base/interrupt.h"
#include "python/interrupt.h"
#include "python/py.h"

namespace korrin::python {

class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() {
    if (state_ != nullptr) PyEval_RestoreThread(state_);
  }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

  // Returns f() computed with the GIL held, then releases it again.  If f
  // throws, the GIL stays held (the destructor then has nothing to restore).
  template <typename F>
  auto with_gil(F&& f) -> std::invoke_result_t<F&> {
    PyEval_RestoreThread(std::exchange(state_, nullptr));
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      state_ = PyEval_SaveThread();
    } else {
      auto result = f();
      state_ = PyEval_SaveThread();
      return result;
    }
  }

  // The pending-signal check (Ctrl-C), run with the GIL taken back; valid
  // while this guard lives.
  Interrupt interrupt() { return Interrupt{&signal_pending_released, this}; }

 private:
  static bool signal_pending_released(void* context) {
    return static_cast<GilReleased*>(context)->with_gil([] { return signal_pending(nullptr); });
  }

  PyThreadState* state_;
};

// Returns f() computed with the GIL released.
template <typename F>
auto without_gil(F&& f) -> std::invoke_result_t<F&> {
  GilReleased released;
  return f();
}

// Returns f(interrupt) computed with the GIL released, where interrupt is the
// guard's pending-signal check: for file operations, which may wait on a
// FIFO or a slow disk while other threads run and Ctrl-C still stops them.
template <typename F>
auto released_gil(F&& f) -> std::invoke_result_t<F&, const Interrupt&> {
  GilReleased released;
  const Interrupt interrupt = released.interrupt();
  return f(interrupt);
}

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_GIL_H_
