// The Python class Corpus: an immutable holder of one Corpus record.
#ifndef KORRIN_PYTHON_CORPUS_H_
#define KORRIN_PYTHON_CORPUS_H_

#include "corpus/corpus.h"
#include "python/instance.h"
#include "python/py.h"

namespace korrin::python {

using CorpusAccess = SharedAccess<Corpus>;

// Creates the type once per process; later calls return the same object.
// Returns a borrowed reference, or nullptr with an exception set.
PyObject* corpus_type();

// A new Corpus object owning record.
PyObject* wrap_corpus(Corpus&& record);

// Converter for a parameter of kind Corpus: *out receives the borrowed object.
// Raises "argument '{name}': '{type}' object cannot be converted to 'Corpus'".
bool arg_corpus(PyObject* slot, const char* name, PyObject** out);

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_CORPUS_H_
