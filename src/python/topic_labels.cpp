// _label_counts.  Covered by tests/test_labels.py.
#include "python/topic_labels.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "corpus/phrases.h"
#include "output/topic_labels.h"
#include "python/array_view.h"
#include "python/binder.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/phrases.h"
#include "python/ref.h"

namespace korrin::python {
namespace {

// The counts are copied into a new int64 vector, so the views returned to Python are int64.
PyObject* int64_view(const std::vector<uint64_t>& values) {
  return view_of_vector(std::vector<int64_t>(values.begin(), values.end()));
}

const char kLabelCountsDoc[] =
    "_label_counts(documents, words, stop_words, min_n, max_n, min_docs, max_labels)\n"
    "--\n"
    "\n"
    "Label candidates of documents (a sequence of sequences of str): the n-grams\n"
    "of min_n to max_n adjacent tokens, not starting or ending with a stop word,\n"
    "held by at least min_docs documents, most documents first, at most\n"
    "max_labels.  Returns (num_docs, labels, label_docs, word_docs, pair_docs):\n"
    "labels a list of tuples of str; documents holding each label, each of\n"
    "words (a list of str) and each (word, label) pair (int64 views, the pairs\n"
    "flat, word-major).";
const char* const kLabelCountsParams[] = {"documents", "words",    "stop_words", "min_n",
                                          "max_n",     "min_docs", "max_labels"};
const Signature kLabelCountsSig{"_label_counts()", kLabelCountsParams, 7, 7, 7};

// documents is not converted at bind time. It is read only after the table holds every stop word
// and word, so a token that matches one of them shares its id.
PyObject* label_counts(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    StrList words;
    StrList stop_words;
    uint32_t min_n = 0;
    uint32_t max_n = 0;
    uint64_t min_docs = 0;
    uint64_t max_labels = 0;
    if (!bind(kLabelCountsSig, args, kwargs, slots) || !arg_str_list(slots[1], "words", &words) ||
        !arg_str_list(slots[2], "stop_words", &stop_words) ||
        !arg_u32(slots[3], "min_n", &min_n) || !arg_u32(slots[4], "max_n", &max_n) ||
        !arg_u64(slots[5], "min_docs", &min_docs) ||
        !arg_u64(slots[6], "max_labels", &max_labels)) {
      return nullptr;
    }
    TokenTable table;
    std::vector<uint32_t> word_ids;
    // Stop words are interned first and marked as connectors, then words. word_ids gets one entry
    // per item of words, in order, so word_docs lines up with the words list the caller passed.
    for (const std::vector<std::string_view>* list : {&stop_words.items, &words.items}) {
      for (std::string_view word : *list) {
        Result<uint32_t> id = table.intern(word);
        if (!id.ok()) return raise_error(id.error());
        // This pointer comparison tells which of the two lists is being walked.
        if (list == &stop_words.items) {
          table.set_connector(*id);
        } else {
          word_ids.push_back(*id);
        }
      }
    }
    TokenDocuments docs;
    if (!read_token_lists(slots[0], table, &docs)) return nullptr;
    // ngrams is declared outside the lambda because its ngram list is read after the GIL is taken
    // back, to build the label tuples.
    NgramCounts ngrams;
    Result<LabelDocuments> counts = [&]() -> Result<LabelDocuments> {
      GilReleased released;
      // On a count_ngrams error, the macro returns that error from the lambda, and
      // count_label_documents never runs.
      KORRIN_ASSIGN_OR_RETURN(ngrams, count_ngrams(table, docs, min_n, max_n, min_docs,
                                                   max_labels, released.interrupt()));
      return count_label_documents(docs, word_ids, ngrams.ngrams, released.interrupt());
    }();
    if (!counts.ok()) return raise_error(counts.error());
    // The list is created at full length, and each slot is filled once by PyList_SetItem.
    Ref labels(PyList_New(static_cast<Py_ssize_t>(ngrams.ngrams.size())));
    if (!labels) return nullptr;
    for (size_t l = 0; l < ngrams.ngrams.size(); ++l) {
      const std::vector<uint32_t>& ngram = ngrams.ngrams[l];
      Ref parts(PyTuple_New(static_cast<Py_ssize_t>(ngram.size())));
      if (!parts) return nullptr;
      for (size_t i = 0; i < ngram.size(); ++i) {
        const std::string_view text = table.text(ngram[i]);
        PyObject* s =
            PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
        if (!s) return nullptr;
        // PyTuple_SetItem steals s, so s needs no Ref; if a later string fails, releasing parts
        // frees the strings already stored.
        PyTuple_SetItem(parts.get(), static_cast<Py_ssize_t>(i), s);
      }
      // release() hands the tuple's reference to the list, which PyList_SetItem steals.
      PyList_SetItem(labels.get(), static_cast<Py_ssize_t>(l), parts.release());
    }
    Ref num_docs(PyLong_FromUnsignedLongLong(counts->num_docs));
    Ref label_docs(int64_view(counts->label_docs));
    Ref word_docs(int64_view(counts->word_docs));
    Ref pair_docs(int64_view(counts->pair_docs));
    // All four objects are built before the check; any that were created are released by their
    // Refs when one is null.
    if (!num_docs || !label_docs || !word_docs || !pair_docs) return nullptr;
    return PyTuple_Pack(5, num_docs.get(), labels.get(), label_docs.get(), word_docs.get(),
                        pair_docs.get());
  });
}

PyMethodDef functions[] = {
    {"_label_counts", as_cfunction(label_counts), METH_VARARGS | METH_KEYWORDS, kLabelCountsDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// This returns the namespace-scope table, which lives for the whole process.
PyMethodDef* topic_label_functions() { return functions; }

}  // namespace korrin::python
