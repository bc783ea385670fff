// The private module functions of korrin.Phrases: learning phrases from
// token lists, applying them, and tokenising texts into token lists.
#ifndef KORRIN_PYTHON_PHRASES_H_
#define KORRIN_PYTHON_PHRASES_H_

#include "corpus/phrases.h"
#include "python/py.h"

namespace korrin::python {

// Interns every token of documents (a sequence of sequences of str) into
// table and appends the documents to docs.  False with TypeError naming
// the argument 'documents' for anything else.
bool read_token_lists(PyObject* documents, TokenTable& table, TokenDocuments* docs);

// docs as a list of lists of str; each distinct token's str is made once.
PyObject* token_lists(const TokenTable& table, const TokenDocuments& docs);

// Sentinel-terminated table.
PyMethodDef* phrase_functions();

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_PHRASES_H_
