// The private module functions _vectorize and _count_texts, and count rows
// as array views.  Covered by tests/test_native_corpus.py.
#include "python/vectorize.h"

#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "corpus/tokenizer.h"
#include "corpus/vectorize.h"
#include "python/array_view.h"
#include "python/binder.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/load_options.h"
#include "python/ref.h"

namespace korrin::python {
namespace {

// A view of a vector of column ids, which all fit int32, as int32 elements
// (same bytes: the ids are below 2**31).
PyObject* int32_view_of_ids(std::vector<WordId>&& ids) {
  // The ids move into const shared storage that the view keeps alive, so the buffer is neither
  // copied nor freed while Python holds the view.
  auto storage = std::make_shared<const std::vector<WordId>>(std::move(ids));
  const ArrayLayout layout =
      vector_layout(reinterpret_cast<const int32_t*>(storage->data()), storage->size());
  return view_with_storage(std::move(storage), layout);
}

const char kVectorizeDoc[] =
    "_vectorize(texts, stopwords=None, min_doc_freq=1, max_doc_fraction=1.0, "
    "token_regex=None)\n"
    "--\n"
    "\n"
    "Tokenise texts once and return (vocabulary, indptr, indices, data): the\n"
    "vocabulary Corpus.from_strings builds with the same options (same words,\n"
    "same ids) and every text's counts over it as CSR rows, one row per text\n"
    "(empty for a text without tokens or emptied by pruning).";
const char* const kVectorizeParams[] = {"texts", "stopwords", "min_doc_freq",
                                        "max_doc_fraction", "token_regex"};
const Signature kVectorizeSig{"_vectorize()", kVectorizeParams, 5, 5, 1};

PyObject* vectorize(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    // Binding comes first, so wrong argument names or counts fail before any list is converted.
    if (!bind(kVectorizeSig, args, kwargs, slots)) return nullptr;
    StrList texts;
    CommonLoadArgs common;
    if (!arg_str_list(slots[0], "texts", &texts) ||
        !arg_opt_str_list(slots[1], "stopwords", &common.stopwords) ||
        !arg_u32(slots[2], "min_doc_freq", &common.min_doc_freq) ||
        !arg_f64(slots[3], "max_doc_fraction", &common.max_doc_fraction) ||
        !arg_opt_str(slots[4], "token_regex", &common.token_regex)) {
      return nullptr;
    }
    // The options are built by make_load_options, the same helper the docstring ties to
    // Corpus.from_strings, so the same arguments yield the same words with the same ids.
    const LoadOptions options = make_load_options(common, PlainText{false});
    Result<TextCounts> counts =
        without_gil([&] { return vectorize_texts(texts.items, options); });
    if (!counts.ok()) return raise_error(counts.error());
    Ref vocabulary(to_py_str_list(counts->vocabulary));
    if (!vocabulary) return nullptr;
    Ref rows(csr_count_views(std::move(counts->counts)));
    if (!rows) return nullptr;
    // PyTuple_GetItem returns borrowed references, and PyTuple_Pack adds its own to each, so the
    // three views outlive the rows tuple when its Ref is released.
    return PyTuple_Pack(4, vocabulary.get(), PyTuple_GetItem(rows.get(), 0),
                        PyTuple_GetItem(rows.get(), 1), PyTuple_GetItem(rows.get(), 2));
  });
}

const char kCountTextsDoc[] =
    "_count_texts(texts, vocabulary, token_regex=None)\n"
    "--\n"
    "\n"
    "Count each text's tokens (tokenised and lower-cased as Corpus.from_strings\n"
    "does, with token_regex or the default pattern) that equal a word of\n"
    "vocabulary; other tokens are ignored, and a word listed twice counts under\n"
    "its later id.  Returns CSR rows (indptr, indices, data), one per text.";
const char* const kCountTextsParams[] = {"texts", "vocabulary", "token_regex"};
const Signature kCountTextsSig{"_count_texts()", kCountTextsParams, 3, 3, 2};

PyObject* count_texts(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    if (!bind(kCountTextsSig, args, kwargs, slots)) return nullptr;
    StrList texts;
    StrList vocabulary;
    std::optional<std::string_view> token_regex;
    if (!arg_str_list(slots[0], "texts", &texts) ||
        !arg_str_list(slots[1], "vocabulary", &vocabulary) ||
        !arg_opt_str(slots[2], "token_regex", &token_regex)) {
      return nullptr;
    }
    // When token_regex is None, the default pattern is used.
    const std::string_view pattern = token_regex.value_or(kDefaultTokenRegex);
    Result<CsrCounts> counts = without_gil(
        [&] { return korrin::count_texts(texts.items, vocabulary.items, pattern); });
    if (!counts.ok()) return raise_error(counts.error());
    // The counts are moved into the views, so no second copy of the CSR arrays is made.
    return csr_count_views(std::move(counts).value());
  });
}

PyMethodDef functions[] = {
    {"_vectorize", as_cfunction(vectorize), METH_VARARGS | METH_KEYWORDS, kVectorizeDoc},
    {"_count_texts", as_cfunction(count_texts), METH_VARARGS | METH_KEYWORDS, kCountTextsDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns the module-level table itself, terminated by the null entry.
PyMethodDef* vectorize_functions() { return functions; }

PyObject* csr_count_views(CsrCounts&& csr) {
  // Column ids at or below 2**31-1 can be shown as int32 over the same bytes. For example, 50000
  // columns takes the zero-copy int32 path, while 3,000,000,000 columns copies the ids widened to
  // int64.
  const bool ids_fit_int32 = csr.num_columns <= uint64_t{std::numeric_limits<int32_t>::max()};
  Ref indptr(view_of_vector(std::move(csr.indptr)));
  // If any view fails, the Refs already made release the earlier views, and nullptr returns with
  // the Python error set.
  if (!indptr) return nullptr;
  Ref indices;
  if (ids_fit_int32) {
    indices = Ref(int32_view_of_ids(std::move(csr.indices)));
  } else {
    indices = Ref(view_of_vector(std::vector<int64_t>(csr.indices.begin(), csr.indices.end())));
  }
  if (!indices) return nullptr;
  Ref data(view_of_vector(std::move(csr.data)));
  if (!data) return nullptr;
  return PyTuple_Pack(3, indptr.get(), indices.get(), data.get());
}

}  // namespace korrin::python
