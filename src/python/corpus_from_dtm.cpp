// Corpus.from_dtm: a corpus from a document-term count matrix.
// Covered by tests/test_dtm.py.
#include <string>
#include <vector>

#include "corpus/dtm.h"
#include "python/binder.h"
#include "python/convert.h"
#include "python/corpus_methods.h"
#include "python/corpus.h"
#include "python/errors.h"

namespace korrin::python {

const char kFromDtmDoc[] =
    "from_dtm(x, vocabulary=None)\n"
    "--\n"
    "\n"
    "Build a Corpus from a document-term count matrix.\n"
    "\n"
    "Args:\n"
    "  x: List[List[float]] of shape [n_docs, n_words], where x[i][j] is the\n"
    "     count of word j in document i.\n"
    "  vocabulary: optional list of word strings (length must equal n_words).\n"
    "              Defaults to \"0\", \"1\", ... if omitted.";

namespace {
const char* const kParams[] = {"x", "vocabulary"};
// Two names, both allowed by position, with only x required; vocabulary may be left out.
const Signature kSignature{"Corpus.from_dtm()", kParams, 2, 2, 1};
}  // namespace

PyObject* corpus_from_dtm(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    if (!bind(kSignature, args, kwargs, slots)) return nullptr;
    std::vector<std::vector<double>> rows;
    std::optional<StrList> vocabulary;
    if (!arg_f64_rows(slots[0], "x", &rows) ||
        !arg_opt_str_list(slots[1], "vocabulary", &vocabulary)) {
      return nullptr;
    }
    std::optional<std::vector<std::string>> words;
    // The words are copied into owned strings for the core call; with no vocabulary, words stays
    // empty and the core picks the names.
    if (vocabulary) words.emplace(vocabulary->items.begin(), vocabulary->items.end());
    // Qualified so that it calls the core function and not this binding, which has the same name.
    Result<Corpus> corpus = korrin::corpus_from_dtm(rows, std::move(words));
    if (!corpus.ok()) return raise_error(corpus.error());
    return wrap_corpus(std::move(corpus).value());
  });
}

}  // namespace korrin::python
