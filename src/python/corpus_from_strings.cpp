// Covered by tests/test_corpus.py.
#include <string>
#include <vector>

#include "corpus/pipeline.h"
#include "python/binder.h"
#include "python/convert.h"
#include "python/corpus_methods.h"
#include "python/corpus.h"
#include "python/errors.h"
#include "python/load_options.h"

namespace korrin::python {

const char kFromStringsDoc[] =
    "from_strings(docs, doc_ids=None, stopwords=None, min_doc_freq=1, max_doc_fraction=1.0, "
    "token_regex=None)\n"
    "--\n"
    "\n"
    "Build a Corpus directly from a list of text strings (no file I/O).\n"
    "\n"
    "Args:\n"
    "  docs: List of raw document text strings.\n"
    "  doc_ids: Optional list of document names; defaults to \"doc_0\", \"doc_1\", ...\n"
    "  stopwords: Words to exclude during tokenisation.\n"
    "  min_doc_freq: Drop words appearing in fewer than N documents.\n"
    "  max_doc_fraction: Drop words appearing in more than this fraction of documents.\n"
    "  token_regex: Override the default tokenisation regex.";

namespace {
const char* const kParams[] = {"docs",         "doc_ids",          "stopwords",
                               "min_doc_freq", "max_doc_fraction", "token_regex"};
const Signature kSignature{"Corpus.from_strings()", kParams, 6, 6, 1};
}  // namespace

PyObject* corpus_from_strings(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    if (!bind(kSignature, args, kwargs, slots)) return nullptr;
    StrList docs;
    std::optional<StrList> doc_ids;
    CommonLoadArgs common;
    if (!arg_str_list(slots[0], "docs", &docs) ||
        !arg_opt_str_list(slots[1], "doc_ids", &doc_ids) ||
        !arg_opt_str_list(slots[2], "stopwords", &common.stopwords) ||
        !arg_u32(slots[3], "min_doc_freq", &common.min_doc_freq) ||
        !arg_f64(slots[4], "max_doc_fraction", &common.max_doc_fraction) ||
        !arg_opt_str(slots[5], "token_regex", &common.token_regex)) {
      return nullptr;
    }
    // No id field is ever parsed from the text, because names come from doc_ids or are generated.
    const LoadOptions options = make_load_options(common, PlainText{false});

    const size_t n = docs.items.size();
    // Counts how many leading documents take a supplied name. Ids beyond n are ignored, and with
    // fewer ids the rest are generated. For example, 4 docs with 2 ids gives named = 2, and docs 2
    // and 3 become "doc_2" and "doc_3".
    const size_t named = doc_ids ? std::min(doc_ids->items.size(), n) : 0;
    std::vector<std::string> generated_names;
    generated_names.reserve(n - named);
    // The index i is kept in the generated name, so a name reflects the document's position rather
    // than a count of generated names.
    for (size_t i = named; i < n; ++i) generated_names.push_back("doc_" + std::to_string(i));
    std::vector<RawDocument> raw(n);
    for (size_t i = 0; i < n; ++i) {
      // Document i uses generated_names[i - named] once past the supplied ids; generated_names and
      // docs must outlive load_from_strings, which reads raw.
      raw[i].name = i < named ? doc_ids->items[i] : std::string_view(generated_names[i - named]);
      raw[i].text = docs.items[i];
    }
    Result<Corpus> corpus = load_from_strings(raw, options);
    if (!corpus.ok()) return raise_error(corpus.error());
    return wrap_corpus(std::move(corpus).value());
  });
}

}  // namespace korrin::python
