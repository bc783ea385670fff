// The private module function _doc_freq_upper_limit: the corpus pipeline's
// document-frequency ceiling (corpus/pipeline.h), for korrin.dask, which
// prunes a vocabulary merged from corpus parts by the same rule.
#ifndef KORRIN_PYTHON_DOC_FREQ_H_
#define KORRIN_PYTHON_DOC_FREQ_H_

#include "python/py.h"

namespace korrin::python {

// Sentinel-terminated table.
PyMethodDef* doc_freq_functions();

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_DOC_FREQ_H_
