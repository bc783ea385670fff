// The private module functions of korrin.metrics: co-occurrence counts over
// a Corpus, raw texts or token lists, and a Corpus's documents as flat word
// ids.  Covered by tests/test_metrics.py.
#include "python/metrics.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "output/cooccurrence.h"
#include "python/array_view.h"
#include "python/binder.h"
#include "python/buffer_input.h"
#include "python/convert.h"
#include "python/corpus.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/interrupt.h"
#include "python/ref.h"

namespace korrin::python {
namespace {

// The entries of an integer array as unsigned values below limit; a float
// array, a negative entry or one at limit or above is refused naming the
// argument.
Result<std::vector<uint64_t>> read_indices(const NumberArray& array, const char* name,
                                           uint64_t limit) {
  // The element type is checked before any value is read. A float array is refused as a whole,
  // naming the argument and the array's number type.
  if (!is_integer_type(array.type)) {
    return Error{ErrorKind::kInvalidInput, std::string(name) + " must hold integers, not " +
                                               std::string(number_type_name(array.type))};
  }
  std::vector<uint64_t> out;
  out.reserve(array.size);
  // The visitor lambda cannot return a Result, so the first bad entry is kept here instead. The
  // loop condition then stops at it, and every later entry goes unread.
  std::optional<Error> error;
  visit_numbers(array, [&](const auto* values) {
    using T = std::remove_cv_t<std::remove_pointer_t<decltype(values)>>;
    for (uint64_t i = 0; i < array.size && !error; ++i) {
      const T v = values[i];
      bool negative = false;
      // An unsigned element type cannot be negative, so the sign test is compiled only for signed
      // types. For those, a negative value must be caught before the cast to uint64_t turns it
      // into a huge number.
      if constexpr (std::is_signed_v<T>) negative = v < 0;
      // With limit 10, the int8 value -1 at index 3 gives "words[3] is -1, outside [0, 10)". The
      // uint64 value 10 is refused as well, because the limit is exclusive.
      if (negative || static_cast<uint64_t>(v) >= limit) {
        error = Error{ErrorKind::kInvalidInput,
                      std::string(name) + "[" + std::to_string(i) + "] is " +
                          (negative ? std::to_string(static_cast<int64_t>(v))
                                    : std::to_string(static_cast<uint64_t>(v))) +
                          ", outside [0, " + std::to_string(limit) + ")"};
      } else {
        out.push_back(static_cast<uint64_t>(v));
      }
    }
  });
  // On error the partly filled vector is dropped, and only the first offending index is reported.
  if (error) return *std::move(error);
  return out;
}

// pairs: a flat integer array (first, second, first, second, ...) of word
// indices below num_words.
Result<std::vector<WordPair>> read_pairs(const NumberArray& array, uint64_t num_words) {
  // Each index must be below num_words, so every pair refers to an entry of the words argument,
  // not to a corpus word id.
  KORRIN_ASSIGN_OR_RETURN(std::vector<uint64_t> flat, read_indices(array, "pairs", num_words));
  // An odd count leaves one index without a partner. For example, 5 indices gives "pairs must hold
  // an even number of word indices, not 5".
  if (flat.size() % 2 != 0) {
    return Error{ErrorKind::kInvalidInput,
                 "pairs must hold an even number of word indices, not " +
                     std::to_string(flat.size())};
  }
  // The flat values [0, 2, 1, 2] become the pairs {0, 2} and {1, 2}. The narrowing to uint32_t
  // keeps each value whenever num_words fits in 32 bits.
  std::vector<WordPair> pairs(flat.size() / 2);
  for (size_t p = 0; p < pairs.size(); ++p) {
    pairs[p] = {static_cast<uint32_t>(flat[2 * p]), static_cast<uint32_t>(flat[2 * p + 1])};
  }
  return pairs;
}

// (num_windows, word_counts, pair_counts) from counts.
PyObject* counts_tuple(Result<CooccurrenceCounts> counts) {
  // A failed count is mapped to its Python exception before any result object is built.
  if (!counts.ok()) return raise_error(counts.error());
  // Each part is held by a Ref, so an early return on a failed allocation drops the parts already
  // made.
  Ref num_windows(PyLong_FromUnsignedLongLong(counts->num_windows));
  if (!num_windows) return nullptr;
  // The counts are copied element by element into int64 vectors, so both views have the int64 type
  // that the doc strings promise.
  std::vector<int64_t> words(counts->word_counts.begin(), counts->word_counts.end());
  std::vector<int64_t> pairs(counts->pair_counts.begin(), counts->pair_counts.end());
  Ref word_counts(view_of_vector(std::move(words)));
  if (!word_counts) return nullptr;
  Ref pair_counts(view_of_vector(std::move(pairs)));
  if (!pair_counts) return nullptr;
  // PyTuple_Pack takes its own reference to each item. The three Refs then drop theirs on return,
  // and the tuple is left as the only owner.
  return PyTuple_Pack(3, num_windows.get(), word_counts.get(), pair_counts.get());
}

// The text before "--" is the signature that CPython exposes as __text_signature__. The parameter
// names in it match kCountsParams.
const char kCountsDoc[] =
    "_cooccurrence_counts(corpus, words, pairs, window_size)\n"
    "--\n"
    "\n"
    "Co-occurrence counts over a Corpus's documents.  words: word ids of the\n"
    "corpus (an integer array); pairs: a flat integer array of indices into\n"
    "words, two per pair; window_size: tokens per sliding window, 0 for whole\n"
    "documents.  Returns (num_windows, word_counts, pair_counts): every\n"
    "window, the windows holding each word, and those holding both words of\n"
    "each pair (int64 views).";
const char* const kCountsParams[] = {"corpus", "words", "pairs", "window_size"};
const Signature kCountsSig{"_cooccurrence_counts()", kCountsParams, 4, 4, 4};

// Arguments are converted with the GIL held. Only the counting runs with the GIL released, and the
// result objects are built after it is taken back.
PyObject* cooccurrence_counts(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    const Corpus* corpus = nullptr;
    NumberBuffer words_buffer;
    NumberBuffer pairs_buffer;
    uint64_t window_size = 0;
    // The converters run in order with short-circuiting. The first that fails leaves its exception
    // set, and the later ones never run.
    if (!bind(kCountsSig, args, kwargs, slots) || !arg_corpus(slots[0], "corpus", &corpus) ||
        !arg_number_buffer(slots[1], "words", &words_buffer) ||
        !arg_number_buffer(slots[2], "pairs", &pairs_buffer) ||
        !arg_u64(slots[3], "window_size", &window_size)) {
      return nullptr;
    }
    // Word ids are bounded by UINT32_MAX, exclusive, so each fits in 32 bits. They are not checked
    // against the corpus vocabulary here.
    Result<std::vector<uint64_t>> ids = read_indices(words_buffer.array(), "words", UINT32_MAX);
    if (!ids.ok()) return raise_error(ids.error());
    // Pair indices point into words, so the limit is the number of ids just read, not the
    // vocabulary size.
    Result<std::vector<WordPair>> pairs = read_pairs(pairs_buffer.array(), ids->size());
    if (!pairs.ok()) return raise_error(pairs.error());
    const std::vector<WordId> words(ids->begin(), ids->end());
    // The corpus record is immutable and the argument keeps it alive.
    Result<CooccurrenceCounts> counts = [&] {
      // The GIL is released only for this lambda's scope. The guard gives it back before
      // counts_tuple creates Python objects.
      GilReleased released;
      return count_cooccurrences(*corpus, words, *pairs, window_size, released.interrupt());
    }();
    return counts_tuple(std::move(counts));
  });
}

const char kCountsTextsDoc[] =
    "_cooccurrence_counts_texts(texts, words, pairs, window_size, token_regex=None)\n"
    "--\n"
    "\n"
    "_cooccurrence_counts over raw texts, tokenised and lower-cased as\n"
    "Corpus.from_strings does (token_regex or the default pattern); words is a\n"
    "list of str, matched byte for byte; every token takes its place in the\n"
    "windows.";
// token_regex is the fifth and optional parameter. Its default of None makes the pattern below
// fall back to kDefaultTokenRegex.
const char* const kCountsTextsParams[] = {"texts", "words", "pairs", "window_size",
                                          "token_regex"};
const Signature kCountsTextsSig{"_cooccurrence_counts_texts()", kCountsTextsParams, 5, 5, 4};

PyObject* cooccurrence_counts_texts(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    StrList texts;
    StrList words;
    NumberBuffer pairs_buffer;
    uint64_t window_size = 0;
    std::optional<std::string_view> token_regex;
    if (!bind(kCountsTextsSig, args, kwargs, slots) || !arg_str_list(slots[0], "texts", &texts) ||
        !arg_str_list(slots[1], "words", &words) ||
        !arg_number_buffer(slots[2], "pairs", &pairs_buffer) ||
        !arg_u64(slots[3], "window_size", &window_size) ||
        !arg_opt_str(slots[4], "token_regex", &token_regex)) {
      return nullptr;
    }
    // The pairs are validated before any text is tokenised, so a bad pairs argument fails without
    // doing the counting work.
    Result<std::vector<WordPair>> pairs = read_pairs(pairs_buffer.array(), words.items.size());
    if (!pairs.ok()) return raise_error(pairs.error());
    // This default is the same pattern that make_load_options uses, so the texts split into tokens
    // as Corpus.from_strings splits them.
    const std::string_view pattern = token_regex.value_or(kDefaultTokenRegex);
    // The lists keep their str objects, so the UTF-8 views stay valid.
    Result<CooccurrenceCounts> counts = [&] {
      // The texts and words are handed over as UTF-8 views. They stay readable without the GIL
      // because texts and words hold their str objects until this function returns.
      GilReleased released;
      return count_cooccurrences_in_texts(texts.items, words.items, *pairs, window_size, pattern,
                                          released.interrupt());
    }();
    return counts_tuple(std::move(counts));
  });
}

const char kCountsTokensDoc[] =
    "_cooccurrence_counts_tokens(documents, words, pairs, window_size)\n"
    "--\n"
    "\n"
    "_cooccurrence_counts over documents given as sequences of str tokens,\n"
    "compared with words (a list of str) byte for byte.";
const char* const kCountsTokensParams[] = {"documents", "words", "pairs", "window_size"};
const Signature kCountsTokensSig{"_cooccurrence_counts_tokens()", kCountsTokensParams, 4, 4, 4};

// Each document's tokens as word indices (kOtherToken for other tokens),
// read with the GIL held: the str objects are not touched once it is
// released.  Raises TypeError "argument 'documents': ..." for a document
// that is no sequence (or is a str) and for a token that is no str.
bool read_token_documents(PyObject* documents,
                          const absl::flat_hash_map<absl::string_view, uint32_t>& index,
                          std::vector<uint32_t>* tokens, std::vector<uint64_t>* offsets) {
  // A str counts as a sequence in Python, so it is excluded here; otherwise a single string would
  // be read as a document of characters. The value -1 marks both "not a sequence" and a failed
  // PySequence_Size.
  const Py_ssize_t num_docs = PySequence_Check(documents) && !PyUnicode_Check(documents)
                                  ? PySequence_Size(documents)
                                  : -1;
  if (num_docs < 0) {
    // When PySequence_Size failed, its own exception is kept. Only a non-sequence gets the
    // conversion message, and both then get the argument prefix.
    if (!PyErr_Occurred()) raise_cannot_convert(documents, "Sequence");
    prefix_type_error("documents");
    return false;
  }
  // The offsets start at [0] and gain the running token count after each document. Documents of 2
  // and 3 tokens give [0, 2, 5], so document d spans offsets[d] up to offsets[d + 1].
  offsets->assign(1, 0);
  for (Py_ssize_t d = 0; d < num_docs; ++d) {
    Ref doc(PySequence_GetItem(documents, d));
    if (!doc) return false;
    const Py_ssize_t length =
        PySequence_Check(doc.get()) && !PyUnicode_Check(doc.get()) ? PySequence_Size(doc.get())
                                                                   : -1;
    if (length < 0) {
      // Any exception from PySequence_Size is discarded so that the message can name the offending
      // document by its position.
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError,
                   "argument 'documents': document %zd is not a sequence of str", d);
      return false;
    }
    for (Py_ssize_t i = 0; i < length; ++i) {
      Ref token(PySequence_GetItem(doc.get(), i));
      if (!token) return false;
      Py_ssize_t size = 0;
      // The UTF-8 buffer belongs to the token object. It is only used for the lookup below, while
      // the token Ref still holds the str.
      const char* data =
          PyUnicode_Check(token.get()) ? PyUnicode_AsUTF8AndSize(token.get(), &size) : nullptr;
      if (!data) {
        // A str that cannot be encoded as UTF-8 keeps the encoder's exception. Only a token that
        // is not a str gets the TypeError with its position.
        if (!PyErr_Occurred()) {
          PyErr_Format(PyExc_TypeError,
                       "argument 'documents': token %zd of document %zd is not a str", i, d);
        }
        return false;
      }
      const auto found = index.find(absl::string_view(data, static_cast<size_t>(size)));
      // A token absent from words still takes a window position as kOtherToken, so windows count
      // every token, as in the texts variant.
      tokens->push_back(found == index.end() ? CooccurrenceCounter::kOtherToken : found->second);
    }
    offsets->push_back(tokens->size());
  }
  return true;
}

PyObject* cooccurrence_counts_tokens(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    StrList words;
    NumberBuffer pairs_buffer;
    uint64_t window_size = 0;
    // Slot 0 (documents) is deliberately not converted here. It is read only after words and pairs
    // have been validated and the index has been built.
    if (!bind(kCountsTokensSig, args, kwargs, slots) ||
        !arg_str_list(slots[1], "words", &words) ||
        !arg_number_buffer(slots[2], "pairs", &pairs_buffer) ||
        !arg_u64(slots[3], "window_size", &window_size)) {
      return nullptr;
    }
    Result<std::vector<WordPair>> pairs = read_pairs(pairs_buffer.array(), words.items.size());
    if (!pairs.ok()) return raise_error(pairs.error());
    // The keys view the UTF-8 data of the words list. They stay valid while the list holds its str
    // objects, which is for the whole call.
    absl::flat_hash_map<absl::string_view, uint32_t> index;
    index.reserve(words.items.size());
    for (size_t i = 0; i < words.items.size(); ++i) {
      const std::string_view word = words.items[i];
      // A word listed twice is refused, because one token can map to only one index. With words
      // ["a", "b", "a"], the insert for index 2 fails and raises "word 'a' is listed twice".
      if (!index.emplace(absl::string_view(word.data(), word.size()), static_cast<uint32_t>(i))
               .second) {
        return raise_error(Error{ErrorKind::kInvalidInput,
                                 "word '" + std::string(word) + "' is listed twice"});
      }
    }
    std::vector<uint32_t> tokens;
    std::vector<uint64_t> offsets;
    // All str objects are read here with the GIL held, so the released section below sees only
    // plain integer vectors.
    if (!read_token_documents(slots[0], index, &tokens, &offsets)) return nullptr;
    Result<CooccurrenceCounts> counts = [&] {
      GilReleased released;
      // The number of words bounds the token values. Any value not below it is the kOtherToken
      // marker.
      return count_cooccurrences_in_word_indices(tokens, offsets, words.items.size(), *pairs,
                                                 window_size, released.interrupt());
    }();
    return counts_tuple(std::move(counts));
  });
}

// The table is terminated by an all-null entry, as CPython requires. It is static storage, so the
// pointer handed out stays valid for the life of the process.
PyMethodDef functions[] = {
    {"_cooccurrence_counts", as_cfunction(cooccurrence_counts), METH_VARARGS | METH_KEYWORDS,
     kCountsDoc},
    {"_cooccurrence_counts_texts", as_cfunction(cooccurrence_counts_texts),
     METH_VARARGS | METH_KEYWORDS, kCountsTextsDoc},
    {"_cooccurrence_counts_tokens", as_cfunction(cooccurrence_counts_tokens),
     METH_VARARGS | METH_KEYWORDS, kCountsTokensDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Callers add these functions to the module. The returned array must not be copied or changed,
// since the module keeps using it.
PyMethodDef* metrics_functions() { return functions; }

}  // namespace korrin::python
