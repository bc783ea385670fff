// Count rows handed to Python: the private module functions _vectorize and
// _count_texts, and the pieces they share with Corpus._to_csr (count rows as
// array views).
//
// Each function converts its arguments with the GIL held (the texts stay
// referenced, so their UTF-8 bytes stay valid), runs one core operation with
// the GIL released, and returns the rows as _ArrayView objects that own the
// core's vectors: nothing is copied on the way out.
#ifndef KORRIN_PYTHON_VECTORIZE_H_
#define KORRIN_PYTHON_VECTORIZE_H_

#include <cstdint>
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

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_VECTORIZE_H_
