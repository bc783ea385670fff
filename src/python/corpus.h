// The Python class Corpus: an immutable holder of one Corpus record.
//
// The whole class lives in corpus.cpp: the type with its read-only
// properties and repr, the static factories that build a record
// (from_strings, from_text_file, from_tsv_file, from_dtm, load) and the
// method save.  Pickling and copying go through __reduce__, which returns
// (Corpus._from_bytes, (bytes,)) with the bytes save writes.  Each factory converts its arguments, calls one core
// operation and wraps the record only after that call has succeeded.  The
// private static _from_csr builds a record from CSR count arrays (read in
// place), and _to_csr returns a record's documents as CSR count rows (array
// views).
#ifndef KORRIN_PYTHON_CORPUS_H_
#define KORRIN_PYTHON_CORPUS_H_

#include "corpus/corpus.h"
#include "python/py.h"

namespace korrin::python {

// Creates the type once per process; later calls return the same object.
// Returns a borrowed reference, or nullptr with an exception set.
PyObject* corpus_type();

// A new Corpus object owning record.
PyObject* wrap_corpus(Corpus&& record);

// The record of obj if obj is a Corpus object (exactly that type), else
// nullptr with TypeError "'{type}' object cannot be converted to 'Corpus'".
const Corpus* corpus_of(PyObject* obj);

// Converter for a parameter of kind Corpus: *out receives the record, which
// lives as long as the argument does.  Raises
// "argument '{name}': '{type}' object cannot be converted to 'Corpus'".
bool arg_corpus(PyObject* slot, const char* name, const Corpus** out);

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_CORPUS_H_
