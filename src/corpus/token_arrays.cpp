// Covered by tests/cpp/partition_sampler_test.cpp.
#include "corpus/token_arrays.h"

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace korrin {
namespace {

Error invalid(const std::string& message) { return Error{ErrorKind::kInvalidInput, message}; }

// The elements of an integer array as int64 values, refusing a float
// array and unsigned values beyond int64.
Result<std::vector<int64_t>> integers(const NumberArray& array, const char* name) {
  if (!is_integer_type(array.type)) {
    return invalid(std::string(name) + " must hold integers, not " +
                   std::string(number_type_name(array.type)));
  }
  std::vector<int64_t> values(array.size);
  bool fits = true;
  // visit_numbers calls the lambda with a pointer of the array's element type. Only uint64 can
  // hold a value above INT64_MAX, so only that type is checked; the values are still converted,
  // but the vector is thrown away when fits is false.
  visit_numbers(array, [&](const auto* data) {
    for (uint64_t i = 0; i < array.size; ++i) {
      const auto value = data[i];
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, uint64_t>) {
        if (value > static_cast<uint64_t>(INT64_MAX)) fits = false;
      }
      values[i] = static_cast<int64_t>(value);
    }
    return 0;
  });
  if (!fits) return invalid(std::string(name) + " holds a value beyond int64");
  return values;
}

}  // namespace

TokenArrays corpus_token_arrays(const Corpus& corpus) {
  TokenArrays arrays;
  // One offset per document plus the leading 0. Example: documents {5,2}, {} and {7} give offsets
  // 0,2,2,3 and ids 5,2,7.
  arrays.offsets.reserve(corpus.documents.size() + 1);
  arrays.offsets.push_back(0);
  arrays.ids.reserve(corpus.total_tokens());
  for (const std::vector<WordId>& words : corpus.documents) {
    for (WordId w : words) {
      // Checks the REQUIRES of the header before narrowing to int32.
      KORRIN_CHECK(w <= static_cast<WordId>(INT32_MAX));
      arrays.ids.push_back(static_cast<int32_t>(w));
    }
    arrays.offsets.push_back(static_cast<int64_t>(arrays.ids.size()));
  }
  return arrays;
}

Result<Corpus> corpus_from_token_arrays(const NumberArray& offsets, const NumberArray& ids,
                                        std::vector<std::string> vocabulary,
                                        std::vector<std::string> doc_names,
                                        std::vector<std::string> doc_labels) {
  // Offsets are checked before ids, so shape errors are reported before any bad id.
  KORRIN_ASSIGN_OR_RETURN(std::vector<int64_t> starts, integers(offsets, "offsets"));
  if (starts.empty() || starts.front() != 0) return invalid("offsets must start with 0");
  for (size_t d = 1; d < starts.size(); ++d) {
    // Equal neighbours are allowed; they make an empty document.
    if (starts[d] < starts[d - 1]) return invalid("offsets must not decrease");
  }
  // Because offsets start at 0 and never decrease, the last one is not negative, so the cast to
  // uint64 keeps its value.
  if (static_cast<uint64_t>(starts.back()) != ids.size) {
    return invalid("offsets end at " + std::to_string(starts.back()) + ", but there are " +
                   std::to_string(ids.size) + " ids");
  }
  // starts is not empty here, so this cannot wrap; offsets {0} with no ids gives a corpus of zero
  // documents.
  const uint64_t num_docs = starts.size() - 1;
  if (doc_names.size() != num_docs || doc_labels.size() != num_docs) {
    return invalid("expected " + std::to_string(num_docs) + " document names and labels, got " +
                   std::to_string(doc_names.size()) + " and " +
                   std::to_string(doc_labels.size()));
  }
  KORRIN_ASSIGN_OR_RETURN(std::vector<int64_t> words, integers(ids, "ids"));
  const uint64_t num_types = vocabulary.size();
  // Every id is range-checked before any counting, so counts[w], frequencies[w] and last_doc[w]
  // below stay within the vocabulary.
  for (int64_t w : words) {
    if (w < 0 || static_cast<uint64_t>(w) >= num_types) {
      return invalid("word id " + std::to_string(w) + " is not below the vocabulary's size " +
                     std::to_string(num_types));
    }
  }
  Corpus corpus;
  std::vector<uint64_t> counts(num_types, 0);
  std::vector<uint64_t> frequencies(num_types, 0);
  // last_doc holds the last document each word was seen in. UINT64_MAX is never a document index,
  // so a word's first sighting always counts, and because documents are visited in order each word
  // adds at most one to its frequency per document. Example: word 3 twice in document 0 and once
  // in document 1 gives count 3 and frequency 2.
  std::vector<uint64_t> last_doc(num_types, UINT64_MAX);
  corpus.documents.resize(num_docs);
  for (uint64_t d = 0; d < num_docs; ++d) {
    std::vector<WordId>& document = corpus.documents[d];
    document.reserve(static_cast<size_t>(starts[d + 1] - starts[d]));
    for (int64_t i = starts[d]; i < starts[d + 1]; ++i) {
      const auto w = static_cast<WordId>(words[static_cast<size_t>(i)]);
      document.push_back(w);
      ++counts[w];
      if (last_doc[w] != d) {
        last_doc[w] = d;
        ++frequencies[w];
      }
    }
  }
  corpus.word_counts.resize(num_types);
  corpus.doc_freqs.resize(num_types);
  for (uint64_t w = 0; w < num_types; ++w) {
    // Counts are summed in 64 bits so that overflow can be detected. A frequency is never above
    // its word's count, so once the count fits 32 bits the frequency does too.
    if (counts[w] > UINT32_MAX) {
      return invalid("word '" + vocabulary[w] + "' occurs more than 4294967295 times");
    }
    corpus.word_counts[w] = static_cast<Count>(counts[w]);
    corpus.doc_freqs[w] = static_cast<Count>(frequencies[w]);
  }
  // The vocabulary, names and labels are moved into the corpus only after every check has passed.
  corpus.vocabulary = std::move(vocabulary);
  corpus.doc_names = std::move(doc_names);
  corpus.doc_labels = std::move(doc_labels);
  return corpus;
}

}  // namespace korrin
