// Entry points of the Corpus class's factories and methods, each defined in
// the file of the subsystem it drives.  Signatures are the (tuple, dict)
// calling form; self is nullptr for the static methods.
#ifndef KORRIN_PYTHON_CORPUS_METHODS_H_
#define KORRIN_PYTHON_CORPUS_METHODS_H_

#include "python/py.h"

namespace korrin::python {

// corpus_from_strings.cpp
extern const char kFromStringsDoc[];
PyObject* corpus_from_strings(PyObject* self, PyObject* args, PyObject* kwargs);

// corpus_files.cpp
extern const char kFromTextFileDoc[];
extern const char kFromTsvFileDoc[];
extern const char kLoadDoc[];
extern const char kSaveDoc[];
extern const char kLoadStopwordsDoc[];
PyObject* corpus_from_text_file(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* corpus_from_tsv_file(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* corpus_load(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* corpus_save(PyObject* self, PyObject* args, PyObject* kwargs);
// A module function, beside the other file readers.
PyObject* load_stopwords(PyObject* self, PyObject* args, PyObject* kwargs);

// corpus_from_dtm.cpp
extern const char kFromDtmDoc[];
PyObject* corpus_from_dtm(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_CORPUS_METHODS_H_
