// The private module functions of korrin.Phrases: learning phrases from
// token lists, applying them, and tokenising texts into token lists.
#ifndef KORRIN_PYTHON_PHRASES_H_
#define KORRIN_PYTHON_PHRASES_H_

#include <vector>

#include "corpus/phrases.h"
#include "python/py.h"
#include "python/ref.h"

namespace korrin::python {

// Interns every token of documents (a sequence of sequences of str) into
// table and appends the documents to docs.  False with TypeError naming
// the argument 'documents' for anything else.  With strings, sets
// (*strings)[id] to the first token object read of each id that is an
// exact str (a new reference), and leaves the others as they are; an exact
// str whose text table does not hold yet then gets an anonymous id (see
// TokenTable::add_anonymous), its text kept only by its str.
bool read_token_lists(PyObject* documents, TokenTable& table, TokenDocuments* docs,
                      std::vector<Ref>* strings = nullptr);

// docs as a list of lists of str, each occurrence of a token one more
// reference to the same str: (*strings)[id] when given and set, else one
// made from its text (and kept in *strings when given).  REQUIRES: strings
// holds the str of each anonymous id of docs.
PyObject* token_lists(const TokenTable& table, const TokenDocuments& docs,
                      std::vector<Ref>* strings = nullptr);

// Sentinel-terminated table.
PyMethodDef* phrase_functions();

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_PHRASES_H_
