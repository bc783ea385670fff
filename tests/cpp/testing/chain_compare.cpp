// Test-only helpers; see chain_compare.h.
#include "testing/chain_compare.h"

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "testing/test_corpora.h"

namespace korrin::testing {

TrainOptions options_of(uint64_t num_topics, uint64_t iterations, uint64_t burn_in,
                        uint64_t optimize_interval, uint64_t num_samples,
                        uint64_t sample_interval) {
  TrainOptions o;
  o.num_topics = num_topics;
  o.iterations = iterations;
  o.burn_in = burn_in;
  o.optimize_interval = optimize_interval;
  o.num_samples = num_samples;
  o.sample_interval = sample_interval;
  return o;
}

// Comparing bit patterns makes 0.0 and -0.0 different, and makes identical NaNs equal.
std::vector<uint64_t> bits_of(const std::vector<double>& values) {
  std::vector<uint64_t> out;
  for (double v : values) out.push_back(std::bit_cast<uint64_t>(v));
  return out;
}

// Fields are checked in a fixed order, and the name of the first differing one is returned.
// Integer fields are compared directly, doubles through bits_of.
std::string fit_difference(const FittedModel& want, const FittedModel& got) {
  const model::TopicModel& a = want.state;
  const model::TopicModel& b = got.state;
  if (a.topic_assignments != b.topic_assignments) return "topic assignments";
  if (a.word_topic_counts != b.word_topic_counts) return "word-topic counts";
  if (a.topic_totals != b.topic_totals) return "topic totals";
  if (bits_of(a.alpha) != bits_of(b.alpha)) return "alpha";
  // The three scalars are packed into one vector, so a single message covers any of them.
  if (bits_of({a.alpha_sum, a.beta, a.beta_sum}) != bits_of({b.alpha_sum, b.beta, b.beta_sum})) {
    return "alpha_sum, beta or beta_sum";
  }
  if (bits_of(want.word_topic) != bits_of(got.word_topic)) return "word-topic matrix";
  if (bits_of(want.doc_topic) != bits_of(got.doc_topic)) return "document-topic matrix";
  return "";
}

std::string state_difference(const reference::ParallelState& want, const model::TopicModel& got,
                             const Corpus& corpus) {
  // The reference is packed first and compared field by field. Only a full match reaches the
  // invariant check, whose "" result means the state passes.
  const model::TopicModel packed = reference::to_topic_model(want, corpus);
  if (got.topic_assignments != packed.topic_assignments) return "topic assignments";
  if (got.word_topic_counts != packed.word_topic_counts) return "word-topic counts";
  if (got.word_offsets != packed.word_offsets) return "word offsets";
  if (got.topic_totals != packed.topic_totals) return "topic totals";
  if (got.doc_offsets != packed.doc_offsets) return "document offsets";
  return check_invariants(got, corpus);
}

Corpus repeated_words_corpus() {
  std::vector<WordId> long_doc;
  // Word ids follow (i*7 + i/5) % 4: i = 0..5 gives 0, 3, 2, 1, 0, 0. Each of the four words
  // recurs many times in the 300-token document.
  for (int i = 0; i < 300; ++i) long_doc.push_back(static_cast<WordId>((i * 7 + i / 5) % 4));
  // The short documents add a two-word one, an empty one, and one repeating word 3 three times.
  return make_corpus({long_doc, {0, 1}, {}, {3, 3, 3}}, 4);
}

}  // namespace korrin::testing
