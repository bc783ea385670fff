// Test-only helpers: small corpora built in code and a checker of the sampler
// state's invariants.
#ifndef KORRIN_TESTS_CPP_REFERENCE_TEST_CORPORA_H_
#define KORRIN_TESTS_CPP_REFERENCE_TEST_CORPORA_H_

#include <cstdint>
#include <string>
#include <vector>

#include "corpus/corpus.h"
#include "model/topic_model.h"

namespace korrin::testing {

// A corpus record from documents of word ids; the vocabulary is "w0".."w{V-1}",
// names "d0".., labels empty, doc_freqs / word_counts exact.
Corpus make_corpus(std::vector<std::vector<WordId>> documents, uint64_t num_types);

// A random corpus with skewed word frequencies: num_docs documents of length
// 0 .. max_length (some empty, some of one token), words drawn as
// floor(V * u^3), so a few words are frequent and many rare.
Corpus random_corpus(uint64_t seed, uint64_t num_docs, uint64_t max_length,
                     uint64_t num_types);

// "" when the state satisfies every invariant for corpus, else a description
// of the first violation: each word's slots sorted non-increasing with
// distinct topics, non-zero entries first, min(frequency, K) slots, counts
// equal to the (word, topic) counts of the assignments; topic totals equal to
// the assignment counts; assignment rows as long as the documents.
std::string check_invariants(const model::TopicModel& state, const Corpus& corpus);

// The count of topic k among word w's packed entries: scans from the first
// entry and stops at the first empty slot; 0 when k has no entry.
Count word_topic_count(const model::TopicModel& state, uint64_t w, uint64_t k);

}  // namespace korrin::testing

#endif  // KORRIN_TESTS_CPP_REFERENCE_TEST_CORPORA_H_
