// _doc_freq_upper_limit.  Covered by tests/test_dask.py.
#include "python/doc_freq.h"

#include <cstdint>

#include "corpus/pipeline.h"
#include "python/binder.h"
#include "python/convert.h"
#include "python/errors.h"

namespace korrin::python {
namespace {

const char kUpperLimitDoc[] =
    "_doc_freq_upper_limit(max_doc_fraction, num_docs, /)\n--\n\n"
    "The largest document frequency a word may have and be kept in a corpus of\n"
    "num_docs documents built with max_doc_fraction: ceil(max_doc_fraction * num_docs)\n"
    "in double precision, 0 for NaN or a negative product, at most 4294967295.";
const char* const kUpperLimitParams[] = {"max_doc_fraction", "num_docs"};
// Both arguments are positional-only (the "/" in the docstring), and both are required.
const Signature kUpperLimitSig{"_doc_freq_upper_limit()", kUpperLimitParams, 2, 2, 2};

// Registered with METH_VARARGS, so there are no keywords, and bind is given nullptr for kwargs.
PyObject* upper_limit(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    double max_doc_fraction = 0.0;
    uint64_t num_docs = 0;
    if (!bind(kUpperLimitSig, args, nullptr, slots) ||
        !arg_f64(slots[0], "max_doc_fraction", &max_doc_fraction) ||
        !arg_u64(slots[1], "num_docs", &num_docs)) {
      return nullptr;
    }
    // The docstring caps the result at 4294967295, so it fits in an unsigned long. For example,
    // 0.5 with 7 docs gives ceil(3.5) = 4.
    return PyLong_FromUnsignedLong(
        doc_freq_upper_limit(max_doc_fraction, static_cast<size_t>(num_docs)));
  });
}

}  // namespace

PyMethodDef* doc_freq_functions() {
  // The table is static, so the returned pointer stays valid for the life of the process.
  static PyMethodDef table[] = {
      {"_doc_freq_upper_limit", upper_limit, METH_VARARGS, kUpperLimitDoc},
      {nullptr, nullptr, 0, nullptr},
  };
  return table;
}

}  // namespace korrin::python
