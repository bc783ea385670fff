// Count rows handed to Python: the private module functions _vectorize and
// _count_texts, and the pieces they share with Corpus._to_csr (count rows as
// array views, running a core call without the interpreter lock).
//
// Each function converts its arguments with the GIL held (the texts stay
// referenced, so their UTF-8 bytes stay valid), runs one core operation with
// the GIL released, and returns the rows as _ArrayView objects that own the
// core's vectors: nothing is copied on the way out.
#ifndef KORRIN_PYTHON_VECTORIZE_H_
#define KORRIN_PYTHON_VECTORIZE_H_

#include <cstdint>
#include <type_traits>
#include <vector>

#include "corpus/csr.h"
#include "python/py.h"

namespace korrin::python {

// The private functions _vectorize and _count_texts; sentinel-terminated.
PyMethodDef* vectorize_functions();

// A new tuple (indptr, indices, data) of views that take over csr's vectors:
// indptr and data int64; indices int32 when every column id fits (at most
// 2**31 - 1 columns), else int64 (then the only copy made).  nullptr with an
// exception set on failure.
PyObject* csr_count_views(CsrCounts&& csr);

// Releases the GIL for its lifetime.  Code inside touches no Python object;
// a C++ exception thrown inside re-acquires the GIL as it unwinds, before
// guarded() maps it.  Not copyable: exactly one object restores the thread.
class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// Returns f() computed with the GIL released.
template <typename F>
auto without_gil(F&& f) -> std::invoke_result_t<F&> {
  GilReleased released;
  return f();
}

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_VECTORIZE_H_
