// The partitioned parallel chain: a corpus cut into parts, each swept by its
// own PartitionSampler and merged by a ChainMerger with every message passed
// as bytes, gives train_parallel's model and log-likelihoods bit for bit,
// for any cut (empty parts included).  Also: alpha statistics added across
// parts re-estimate alpha as optimize_alpha does; the messages' byte form
// refuses damage; token arrays round-trip a corpus; the merger refuses
// counts that do not add up.
#include "engine/partition_sampler.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "corpus/token_arrays.h"
#include "engine/chain_merger.h"
#include "engine/schedule.h"
#include "engine/model_file.h"
#include "engine/parallel_train.h"
#include "engine/partition_messages.h"
#include "optimize/hyperparameters.h"
#include "testing/test_corpora.h"

namespace korrin {
namespace {

using testing::make_corpus;
using testing::random_corpus;

// Encodes a message and decodes it straight back, aborting through KORRIN_CHECK if the decode
// fails. Every message in partitioned_train passes through here, so the byte form is exercised on
// each exchange between sampler and merger.
template <typename Message, typename Encode, typename Decode>
Message through_bytes(const Message& message, Encode encode, Decode decode) {
  Result<Message> decoded = decode(encode(message));
  KORRIN_CHECK(decoded.ok());
  return std::move(decoded).value();
}

PartitionCounts counts_through_bytes(const PartitionCounts& counts) {
  return through_bytes(counts, encode_counts, decode_counts);
}

struct PartitionedFit {
  FittedModel model;
  std::vector<double> ll_per_token;
};

// train_parallel's schedule with the corpus cut at bounds (document indices,
// first 0, last D), every part in its own sampler.
PartitionedFit partitioned_train(const Corpus& corpus, const std::vector<uint64_t>& bounds,
                                 const TrainOptions& options) {
  // Each part is a Corpus holding only its slice of documents. Samplers receive the whole corpus's
  // type count and their part's first document index, so word ids and document positions keep
  // their corpus-wide meaning.
  std::vector<Corpus> parts;
  std::vector<std::unique_ptr<PartitionSampler>> samplers;
  std::vector<PartitionSetup> setups;
  // n bounds give n - 1 parts, with part p covering documents [bounds[p], bounds[p+1]). Two equal
  // neighbouring bounds give an empty part.
  for (size_t p = 0; p + 1 < bounds.size(); ++p) {
    Corpus part;
    part.documents.assign(corpus.documents.begin() + static_cast<ptrdiff_t>(bounds[p]),
                          corpus.documents.begin() + static_cast<ptrdiff_t>(bounds[p + 1]));
    parts.push_back(part);
  }
  for (size_t p = 0; p < parts.size(); ++p) {
    // The last argument cycles through 1, 2 and 3 across the parts, so the partitioned chain must
    // come out the same whatever value each part is given.
    auto sampler = PartitionSampler::create(parts[p], bounds[p], options.num_topics,
                                            corpus.num_types(), 1 + p % 3);
    KORRIN_CHECK(sampler.ok());
    samplers.push_back(std::move(sampler).value());
    setups.push_back(through_bytes(samplers.back()->setup(), encode_setup, decode_setup));
  }
  // The merger is built only from the setups after they have passed through bytes, together with
  // the corpus-wide type count, vocabulary and options.
  Result<ChainMerger> created =
      ChainMerger::create(setups, corpus.num_types(), corpus.vocabulary, options);
  KORRIN_CHECK(created.ok());
  ChainMerger merger = std::move(created).value();

  std::vector<std::vector<TopicId>> assignments(parts.size());
  std::vector<PartitionCounts> counts(parts.size());
  for (size_t p = 0; p < parts.size(); ++p) {
    // Every part starts from the same seed. The first merge has to come before the first snapshot,
    // because the snapshot is read from the merged counts.
    assignments[p] = samplers[p]->initialize(options.seed, &counts[p]);
    counts[p] = counts_through_bytes(counts[p]);
  }
  KORRIN_CHECK(merger.merge(counts).ok());
  auto snapshot = [&] { return through_bytes(merger.snapshot(), encode_snapshot, decode_snapshot); };
  ChainSnapshot current = snapshot();
  // The sweep number is shared by the main sweeps and the sample sweeps, so it keeps counting up
  // across both phases. Each sampler receives it alongside the seed.
  uint64_t number = 0;
  // Every part sweeps against the same snapshot, `current`. The resulting counts are merged only
  // after all parts have finished. `statistics` asks the parts to report alpha statistics along
  // with their counts.
  auto sweep = [&](bool statistics) {
    ++number;
    for (size_t p = 0; p < parts.size(); ++p) {
      Result<std::vector<TopicId>> after = samplers[p]->sweep(
          current, assignments[p], options.seed, number, statistics, &counts[p]);
      KORRIN_CHECK(after.ok());
      assignments[p] = std::move(after).value();
      counts[p] = counts_through_bytes(counts[p]);
    }
    KORRIN_CHECK(merger.merge(counts).ok());
  };

  PartitionedFit fit;
  // Re-estimation runs only after burn-in, on multiples of the interval. With burn_in 10 and
  // interval 10, it runs at iterations 20, 30 and so on up to 100; iteration 10 is excluded
  // because it is not greater than 10.
  for (uint64_t iteration = 1; iteration <= options.iterations; ++iteration) {
    const bool optimize = options.optimize_interval != 0 && iteration > options.burn_in &&
                          iteration % options.optimize_interval == 0;
    sweep(optimize);
    // optimize runs after that sweep's counts are merged. The fresh snapshot taken next is what
    // lets the following sweep see the new priors.
    if (optimize) KORRIN_CHECK(merger.optimize().ok());
    current = snapshot();
    // Every 50th main iteration, the parts' log-likelihood terms are added in part order into one
    // running sum. The merger then completes the sum, and the total is divided by the corpus's
    // token count, matching what train_parallel reports.
    if (iteration % 50 == 0) {
      double sum = 0.0;
      for (size_t p = 0; p < parts.size(); ++p) {
        Result<double> added = samplers[p]->add_log_likelihood(current, assignments[p], sum);
        KORRIN_CHECK(added.ok());
        sum = *added;
      }
      fit.ll_per_token.push_back(merger.log_likelihood(sum) /
                                 static_cast<double>(corpus.total_tokens()));
    }
  }
  // doc_topic holds one vector per part. Each sampler adds into its own vector once per sample.
  std::vector<std::vector<double>> doc_topic(parts.size());
  for (uint64_t sample = 1; sample <= options.num_samples; ++sample) {
    // Each sample takes sample_interval sweeps without statistics. With an interval of 0, every
    // sample accumulates the same unchanged state.
    for (uint64_t i = 0; i < options.sample_interval; ++i) {
      sweep(false);
      current = snapshot();
    }
    merger.accumulate_word_topic();
    for (size_t p = 0; p < parts.size(); ++p) {
      KORRIN_CHECK(samplers[p]->accumulate_doc_topic(current, assignments[p], doc_topic[p]).ok());
    }
  }
  // Because the bounds ascend, concatenating the parts in order gives assignments and doc-topic
  // rows in the corpus's document order.
  std::vector<TopicId> all_assignments;
  std::vector<double> all_doc_topic;
  for (size_t p = 0; p < parts.size(); ++p) {
    all_assignments.insert(all_assignments.end(), assignments[p].begin(), assignments[p].end());
    // A part whose vector was never filled contributes num_docs × K zeros, so the concatenation
    // still has one row per document.
    if (doc_topic[p].empty()) doc_topic[p].assign(parts[p].num_docs() * options.num_topics, 0.0);
    all_doc_topic.insert(all_doc_topic.end(), doc_topic[p].begin(), doc_topic[p].end());
  }
  // finish consumes the merger; it cannot be used after this call.
  Result<FittedModel> model =
      std::move(merger).finish(std::move(all_assignments), std::move(all_doc_topic),
                               options.num_samples, corpus.vocabulary, corpus.doc_names,
                               corpus.doc_labels);
  KORRIN_CHECK(model.ok());
  fit.model = std::move(model).value();
  return fit;
}

// A progress hook that collects the per-token log-likelihood only from sweeps that carry one. It
// returns false on every report.
bool record_ll(void* context, const SweepProgress& progress) {
  if (progress.has_log_likelihood) {
    static_cast<std::vector<double>*>(context)->push_back(progress.ll_per_token);
  }
  return false;
}

// Converts the doubles to bit patterns, so vectors of values can be compared exactly.
std::vector<uint64_t> bits(const std::vector<double>& values) {
  std::vector<uint64_t> out;
  for (double v : values) out.push_back(std::bit_cast<uint64_t>(v));
  return out;
}

// With d = 60, the cuts are the whole corpus as one part, halves at 30, parts of 1, 54 and 5
// documents, and seven parts of which the one from 9 to 9 is empty. Every cut must reproduce
// train_parallel's serialized model and its log-likelihood bits.
TEST(PartitionSampler, PartitionedChainEqualsTheParallelTrainerForAnyCut) {
  const Corpus corpus = random_corpus(71, 60, 30, 40);
  const uint64_t d = corpus.num_docs();
  TrainOptions quick;
  quick.num_topics = 6;
  quick.iterations = 100;
  quick.burn_in = 10;
  quick.optimize_interval = 10;
  quick.num_samples = 3;
  quick.sample_interval = 2;
  quick.seed = 99;
  TrainOptions fixed = quick;
  fixed.optimize_interval = 0;
  fixed.alpha_sum = 0.8;
  fixed.beta = 0.05;
  // The fixed setting never re-estimates and runs 50 iterations, so it yields a single
  // log-likelihood report. With an interval of 0 its samples involve no sweeps.
  fixed.iterations = 50;
  fixed.sample_interval = 0;
  const struct {
    const char* name;
    TrainOptions options;
  } settings[] = {{"re-estimated priors", quick}, {"fixed priors, no sample sweeps", fixed}};
  const struct {
    const char* name;
    std::vector<uint64_t> bounds;
  } cuts[] = {
      {"one part", {0, d}},
      {"two parts", {0, d / 2, d}},
      {"three uneven parts", {0, 1, d - 5, d}},
      {"seven parts, one empty", {0, 5, 9, 9, 20, 33, 47, d}},
  };
  for (const auto& s : settings) {
    std::vector<double> want_ll;
    Result<FittedModel> want =
        train_parallel(corpus, s.options, 2, nullptr, nullptr, TrainProgress{record_ll, &want_ll});
    ASSERT_TRUE(want.ok());
    // Whole models are compared through their serialized bytes rather than field by field.
    Result<std::string> want_bytes = model_to_bytes(*want, false);
    ASSERT_TRUE(want_bytes.ok());
    ASSERT_FALSE(want_ll.empty());
    for (const auto& cut : cuts) {
      const PartitionedFit got = partitioned_train(corpus, cut.bounds, s.options);
      Result<std::string> got_bytes = model_to_bytes(got.model, false);
      ASSERT_TRUE(got_bytes.ok());
      EXPECT_TRUE(*got_bytes == *want_bytes) << s.name << ", " << cut.name;
      EXPECT_EQ(bits(got.ll_per_token), bits(want_ll)) << s.name << ", " << cut.name;
    }
  }
}

TEST(PartitionSampler, MergerRefusesWhatTrainRefuses) {
  const Corpus corpus = make_corpus({{0, 1}, {1, 2}}, 3);
  // Builds one setup per part, each with 2 topics and 3 types, so ChainMerger::create alone is the
  // step that must refuse.
  auto setups = [](const std::vector<Corpus>& parts) {
    std::vector<PartitionSetup> out;
    for (const Corpus& part : parts) {
      out.push_back((*PartitionSampler::create(part, 0, 2, 3, 1))->setup());
    }
    return out;
  };
  TrainOptions options;
  options.num_topics = 2;
  const struct {
    const char* name;
    std::vector<Corpus> parts;
    TrainOptions options;
    std::string message;
  } cases[] = {
      {"no documents", {Corpus{}, Corpus{}}, options, "corpus contains no documents"},
      {"no samples", {corpus}, [&] { TrainOptions o = options; o.num_samples = 0; return o; }(),
       "num_samples must be >= 1"},
      {"beta too small", {corpus}, [&] { TrainOptions o = options; o.beta = 1e-20; return o; }(),
       "beta must be at least 1e-10, got 1e-20"},
      // Word 1 occurs 64 times in each part: only the merged count is more
      // than a packed entry holds with 2^24 + 1 topics.
      {"word too frequent across parts",
       {make_corpus({std::vector<WordId>(64, 1)}, 3),
        make_corpus({std::vector<WordId>(64, 1)}, 3)},
       [&] { TrainOptions o = options; o.num_topics = (uint64_t{1} << 24) + 1; return o; }(),
       "word 'w1' occurs 128 times, but with num_topics=16777217 a word can occur at most 127 "
       "times"},
  };
  // Each bad configuration must be refused when the merger is created, with the same message train
  // gives. In the frequency case, neither part's 64 occurrences is too many on its own.
  for (const auto& c : cases) {
    Result<ChainMerger> merger = ChainMerger::create(setups(c.parts), 3, corpus.vocabulary,
                                                     c.options);
    ASSERT_FALSE(merger.ok()) << c.name;
    EXPECT_EQ(merger.error().message, c.message) << c.name;
  }
  // A K whose tables cannot fit: the figure counts the documents of every
  // part, as train() on the whole corpus does (2^29 topics leave packed
  // counts room for the words' 4 occurrences).
  TrainOptions huge = options;
  huge.num_topics = uint64_t{1} << 29;
  // The expected message comes from validating a four-document corpus, which is the two parts of
  // two documents each put together.
  const Result<void> want =
      validate_train_options(make_corpus({{0, 1}, {1, 2}, {0, 1}, {1, 2}}, 3), huge);
  ASSERT_FALSE(want.ok());
  ASSERT_NE(want.error().message.find("needs about"), std::string::npos) << want.error().message;
  Result<ChainMerger> merger =
      ChainMerger::create(setups({corpus, corpus}), 3, corpus.vocabulary, huge);
  ASSERT_FALSE(merger.ok());
  EXPECT_EQ(merger.error().message, want.error().message);
}

TEST(PartitionSampler, MergerRefusesCountsThatDoNotAddUp) {
  const Corpus corpus = make_corpus({{0, 1, 1}, {1, 2}}, 3);
  auto sampler = std::move(PartitionSampler::create(corpus, 0, 3, 3, 1)).value();
  TrainOptions options;
  options.num_topics = 3;
  ChainMerger merger = std::move(ChainMerger::create({sampler->setup()}, 3, {}, options)).value();
  PartitionCounts counts;
  sampler->initialize(1, &counts);
  // missing drops the last word and its last entry, and twice repeats every word and entry. Both
  // therefore hold token totals that do not match the part's setup.
  PartitionCounts missing = counts;
  missing.words.pop_back();
  missing.entries.pop_back();
  PartitionCounts twice = counts;
  twice.words.insert(twice.words.end(), counts.words.begin(), counts.words.end());
  twice.entries.insert(twice.entries.end(), counts.entries.begin(), counts.entries.end());
  PartitionCounts bad_topic = counts;
  bad_topic.entries[0] |= 3;  // topic 3 of 3 (two topic bits)
  for (const PartitionCounts& bad : {missing, twice, bad_topic}) {
    Result<void> merged = merger.merge({bad});
    ASSERT_FALSE(merged.ok());
    EXPECT_EQ(merged.error().kind, ErrorKind::kInvalidData);
  }
  // The refusals changed nothing: the good counts still merge, and a
  // snapshot of them has the corpus's 5 tokens.
  ASSERT_TRUE(merger.merge({counts}).ok());
  const ChainSnapshot snapshot = merger.snapshot();
  // The snapshot's topic totals, summed over the 3 topics, must equal the corpus's 5 tokens,
  // showing that only the good counts were applied.
  EXPECT_EQ(snapshot.topic_totals[0] + snapshot.topic_totals[1] + snapshot.topic_totals[2], 5u);
  EXPECT_FALSE(merger.optimize().ok());  // no alpha statistics were sent
}

TEST(PartitionSampler, SweepRefusesSnapshotsAndAssignmentsThatDoNotFit) {
  const Corpus corpus = make_corpus({{0, 1, 1}, {1, 2}}, 3);
  auto sampler = std::move(PartitionSampler::create(corpus, 0, 3, 3, 1)).value();
  TrainOptions options;
  options.num_topics = 3;
  ChainMerger merger = std::move(ChainMerger::create({sampler->setup()}, 3, {}, options)).value();
  PartitionCounts counts;
  std::vector<TopicId> assignments = sampler->initialize(1, &counts);
  ASSERT_TRUE(merger.merge({counts}).ok());
  const ChainSnapshot good = merger.snapshot();
  // fewer_words drops the size of the last word, so the snapshot covers fewer word types than the
  // sampler was set up with.
  ChainSnapshot fewer_words = good;
  fewer_words.sizes.pop_back();
  ChainSnapshot fewer_tokens = good;  // word 1 (3 tokens in the part) emptied
  // The entries are stored word by word, with sizes[w] entries for word w. Erasing the range after
  // word 0's entries removes word 1's block entirely.
  fewer_tokens.entries.erase(fewer_tokens.entries.begin() + fewer_tokens.sizes[0],
                             fewer_tokens.entries.begin() + fewer_tokens.sizes[0] +
                                 fewer_tokens.sizes[1]);
  fewer_tokens.sizes[1] = 0;
  std::vector<TopicId> short_assignments(assignments.begin(), assignments.end() - 1);
  std::vector<TopicId> bad_topic = assignments;
  bad_topic[0] = 3;
  const struct {
    const char* name;
    const ChainSnapshot& snapshot;
    const std::vector<TopicId>& before;
  } cases[] = {{"a word missing", fewer_words, assignments},
               {"fewer tokens than the part", fewer_tokens, assignments},
               {"an assignment missing", good, short_assignments},
               {"a topic beyond K", good, bad_topic}};
  for (const auto& c : cases) {
    // All cases use seed 1 and sweep 1, and each must be refused as invalid data.
    Result<std::vector<TopicId>> after = sampler->sweep(c.snapshot, c.before, 1, 1, false, &counts);
    ASSERT_FALSE(after.ok()) << c.name;
    EXPECT_EQ(after.error().kind, ErrorKind::kInvalidData) << c.name;
  }
  // The good snapshot and assignments still sweep after the four refusals, so the failures came
  // from the damaged inputs and left the sampler usable.
  EXPECT_TRUE(sampler->sweep(good, assignments, 1, 1, false, &counts).ok());
}

TEST(AlphaStatistics, AddedAcrossPartsReestimateAsOptimizeAlpha) {
  const Corpus corpus = random_corpus(5, 80, 40, 30);
  // Five iterations with no re-estimation give a state whose alpha has not yet been moved from its
  // starting value, which makes the later change detectable.
  Result<FittedModel> fitted = [&] {
    TrainOptions o;
    o.num_topics = 7;
    o.iterations = 5;
    o.optimize_interval = 0;
    o.num_samples = 1;
    o.sample_interval = 0;
    return train_parallel(corpus, o, 1);
  }();
  ASSERT_TRUE(fitted.ok());
  const model::TopicModel& state = fitted->state;
  // The statistics of three parts, each part's documents read from a state
  // holding only its own assignments.
  AlphaStatistics total;
  // The bounds give three parts of 17, 0 and 63 documents, so the empty middle part is included in
  // the sum.
  const uint64_t bounds[] = {0, 17, 17, 80};
  for (size_t p = 0; p + 1 < std::size(bounds); ++p) {
    Corpus part;
    // Each part's state keeps the full model but rebuilds doc_offsets from 0 and holds only that
    // part's assignments. Its document d therefore lines up with the part's document d.
    model::TopicModel part_state = state;
    part_state.doc_offsets.assign(1, 0);
    part_state.topic_assignments.clear();
    for (uint64_t d = bounds[p]; d < bounds[p + 1]; ++d) {
      part.documents.push_back(corpus.documents[d]);
      const auto topics = state.doc_assignments(d);
      part_state.topic_assignments.insert(part_state.topic_assignments.end(), topics.begin(),
                                          topics.end());
      part_state.doc_offsets.push_back(part_state.topic_assignments.size());
    }
    add_alpha_statistics(total, alpha_statistics(part_state, part));
  }
  model::TopicModel from_statistics = state;
  optimize_alpha(from_statistics, total);
  // Both histogram layouts of the whole-corpus path must give, bit for bit, the alpha and
  // alpha_sum that the summed statistics give.
  for (HistogramLayout layout : {HistogramLayout::kDense, HistogramLayout::kSparse}) {
    model::TopicModel from_corpus = state;
    optimize_alpha(from_corpus, corpus, layout);
    EXPECT_EQ(bits(from_statistics.alpha), bits(from_corpus.alpha));
    EXPECT_EQ(std::bit_cast<uint64_t>(from_statistics.alpha_sum),
              std::bit_cast<uint64_t>(from_corpus.alpha_sum));
  }
  EXPECT_NE(bits(from_statistics.alpha), bits(state.alpha));  // it did re-estimate
}

TEST(PartitionMessages, DamagedMessagesAreRefused) {
  const Corpus corpus = make_corpus({{0, 1, 1}, {1, 2}}, 3);
  auto sampler = std::move(PartitionSampler::create(corpus, 0, 2, 3, 1)).value();
  PartitionCounts counts;
  sampler->initialize(1, &counts);
  TrainOptions options;
  options.num_topics = 2;
  ChainMerger merger = std::move(ChainMerger::create({sampler->setup()}, 3, {}, options)).value();
  ASSERT_TRUE(merger.merge({counts}).ok());
  const std::string setup = encode_setup(sampler->setup());
  const std::string count_bytes = encode_counts(counts);
  const std::string snapshot = encode_snapshot(merger.snapshot());
  // The five damages are one byte cut off the end, one zero byte added, a huge first element
  // count, the first tag byte flipped, and an empty string. Each must be refused as invalid data.
  auto damages = [](const std::string& bytes) {
    std::string huge_length = bytes;
    huge_length[4] = '\xff';  // the first array's element count
    std::string wrong_tag = bytes;
    wrong_tag[0] ^= 1;
    return std::vector<std::string>{bytes.substr(0, bytes.size() - 1), bytes + '\0', huge_length,
                                    wrong_tag, ""};
  };
  ASSERT_TRUE(decode_setup(setup).ok());
  ASSERT_TRUE(decode_counts(count_bytes).ok());
  ASSERT_TRUE(decode_snapshot(snapshot).ok());
  for (const std::string& bad : damages(setup)) {
    EXPECT_EQ(decode_setup(bad).error().kind, ErrorKind::kInvalidData);
  }
  for (const std::string& bad : damages(count_bytes)) {
    EXPECT_EQ(decode_counts(bad).error().kind, ErrorKind::kInvalidData);
  }
  for (const std::string& bad : damages(snapshot)) {
    EXPECT_EQ(decode_snapshot(bad).error().kind, ErrorKind::kInvalidData);
  }
  // Each message kind is refused as another.
  EXPECT_FALSE(decode_counts(setup).ok());
  EXPECT_FALSE(decode_snapshot(count_bytes).ok());
}

// Builds the array from v.data() and v.size() as int64. Each call here passes vectors that stay
// alive through corpus_from_token_arrays.
NumberArray array_of(const std::vector<int64_t>& v) {
  return NumberArray{v.data(), NumberType::kInt64, v.size()};
}

TEST(TokenArrays, RoundTripAndRefusals) {
  const Corpus corpus = random_corpus(8, 25, 12, 9);
  const TokenArrays arrays = corpus_token_arrays(corpus);
  // Offsets are read as int64 and ids as int32, matching how corpus_token_arrays lays them out.
  const NumberArray offsets{arrays.offsets.data(), NumberType::kInt64, arrays.offsets.size()};
  const NumberArray ids{arrays.ids.data(), NumberType::kInt32, arrays.ids.size()};
  Result<Corpus> back = corpus_from_token_arrays(offsets, ids, corpus.vocabulary,
                                                 corpus.doc_names, corpus.doc_labels);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->documents, corpus.documents);
  EXPECT_EQ(back->vocabulary, corpus.vocabulary);
  EXPECT_EQ(back->doc_names, corpus.doc_names);
  EXPECT_EQ(back->doc_freqs, corpus.doc_freqs);
  EXPECT_EQ(back->word_counts, corpus.word_counts);

  const std::vector<std::string> words = {"a", "b"};
  const std::vector<int64_t> two_docs = {0, 1, 3};
  const std::vector<int64_t> good_ids = {0, 1, 1};
  const struct {
    const char* name;
    std::vector<int64_t> offsets;
    std::vector<int64_t> ids;
    size_t names;
  } cases[] = {
      {"offsets not from 0", {1, 3}, good_ids, 1},
      {"offsets decreasing", {0, 2, 1, 3}, good_ids, 3},
      {"offsets short of the ids", {0, 2}, good_ids, 1},
      {"an id beyond the vocabulary", two_docs, {0, 2, 1}, 2},
      {"a negative id", two_docs, {0, -1, 1}, 2},
      {"names not one per document", two_docs, good_ids, 3},
      {"no offsets", {}, {}, 0},
  };
  // Each case has exactly one fault, in order: offsets not starting at 0, offsets going down,
  // offsets ending at 2 before all 3 ids are covered, id 2 in a two-word vocabulary, a negative
  // id, 3 names for 2 documents, and no offsets at all. The same list of names serves as both doc
  // names and labels.
  for (const auto& c : cases) {
    const std::vector<std::string> names(c.names, "n");
    Result<Corpus> built =
        corpus_from_token_arrays(array_of(c.offsets), array_of(c.ids), words, names, names);
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_EQ(built.error().kind, ErrorKind::kInvalidInput) << c.name;
  }
}

}  // namespace
}  // namespace korrin
