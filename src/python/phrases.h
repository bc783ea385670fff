// The private module functions of korrin.Phrases: learning phrases from
// token lists, applying them, and tokenising texts into token lists.
#ifndef KORRIN_PYTHON_PHRASES_H_
#define KORRIN_PYTHON_PHRASES_H_

#include "python/py.h"

namespace korrin::python {

// Sentinel-terminated table.
PyMethodDef* phrase_functions();

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_PHRASES_H_
