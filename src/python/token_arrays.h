// The private module functions _corpus_token_arrays and _corpus_from_token_arrays: a
// Corpus's documents as flat token arrays and back (corpus/token_arrays.h),
// for the korrin.dask layer, which moves parts of a corpus between
// processes and joins them.
#ifndef KORRIN_PYTHON_TOKEN_ARRAYS_H_
#define KORRIN_PYTHON_TOKEN_ARRAYS_H_

#include "python/py.h"

namespace korrin::python {

// Sentinel-terminated table.
PyMethodDef* token_array_functions();

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_TOKEN_ARRAYS_H_
