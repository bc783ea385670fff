// load_from_strings and CorpusBuilder: the worked corpus examples, the
// upper-limit arithmetic, and the record invariants under pruning checked
// against a slow, obviously right rebuild.
#include "corpus/pipeline.h"

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "corpus/corpus.h"

namespace korrin {
namespace {

using Ids = std::vector<std::vector<WordId>>;
using Strings = std::vector<std::string>;

Result<Corpus> build(const Strings& texts, const LoadOptions& options) {
  std::vector<std::string> names;
  for (size_t i = 0; i < texts.size(); ++i) names.push_back("doc_" + std::to_string(i));
  std::vector<RawDocument> docs;
  for (size_t i = 0; i < texts.size(); ++i) docs.push_back({names[i], "", texts[i]});
  return load_from_strings(docs, options);
}

// Default LoadOptions with only the two pruning bounds changed; the reference rebuild below keeps
// a word when min_doc_freq <= its document frequency <= the limit derived from max_doc_fraction.
LoadOptions options_with(double max_doc_fraction, uint32_t min_doc_freq) {
  LoadOptions options;
  options.max_doc_fraction = max_doc_fraction;
  options.min_doc_freq = min_doc_freq;
  return options;
}

TEST(PipelineTest, CorpusExamples) {
  struct Case {
    const char* what;
    Strings docs;
    LoadOptions options;
    Strings vocabulary;
    Ids documents;
    Strings names;
    std::vector<Count> doc_freqs;
    std::vector<Count> word_counts;
  };
  LoadOptions the_stopped;
  // The entry " cat" has a leading space and so matches no token: "cat" survives while all three
  // casings of "the" are removed.
  the_stopped.stopwords = {"the", " cat"};
  LoadOptions empty_pattern;
  // The expected result for "ab" is three empty tokens, so the empty pattern matches at three
  // positions, once per position including the end.
  empty_pattern.token_regex = "";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Strings fruit = {"apple banana", "apple cherry", "apple banana"};
  // Worked case "upper limit 2 of 3": 0.5 x 3 documents = 1.5, which rounds up to 2, so apple
  // (document frequency 3) goes and banana and cherry are renumbered 0 and 1 in first-occurrence
  // order. Throughout, doc_freqs counts documents and word_counts counts tokens.
  const Case cases[] = {
      {"basic", {"The cat sat.", "A cat!"}, LoadOptions{},
       {"the", "cat", "sat"}, {{0, 1, 2}, {1}}, {"doc_0", "doc_1"}, {1, 2, 1}, {1, 2, 1}},
      {"docs without tokens are dropped", {"1 2 3", "x y", "hello"}, LoadOptions{},
       {"hello"}, {{0}}, {"doc_2"}, {1}, {1}},
      {"stopwords match lower-cased tokens exactly", {"The THE the cat"}, the_stopped,
       {"cat"}, {{0}}, {"doc_0"}, {1}, {1}},
      {"upper limit 2 of 3 removes apple", fruit, options_with(0.5, 1),
       {"banana", "cherry"}, {{0}, {1}, {0}}, {"doc_0", "doc_1", "doc_2"}, {2, 1}, {2, 1}},
      {"min_doc_freq 2 removes cherry", fruit, options_with(1.0, 2),
       {"apple", "banana"}, {{0, 1}, {0}, {0, 1}}, {"doc_0", "doc_1", "doc_2"}, {3, 2},
       {3, 2}},
      {"a document emptied by pruning is dropped", {"apple", "banana banana", "apple"},
       options_with(1.0, 2), {"apple"}, {{0}, {0}}, {"doc_0", "doc_2"}, {2}, {2}},
      {"repeats count once per document", {"bb aa bb bb", "aa"}, options_with(1.0, 0),
       {"bb", "aa"}, {{0, 1, 0, 0}, {1}}, {"doc_0", "doc_1"}, {1, 2}, {3, 2}},
      {"fraction 0 removes everything", fruit, options_with(0.0, 1), {}, {}, {}, {}, {}},
      {"negative fraction", fruit, options_with(-0.5, 1), {}, {}, {}, {}, {}},
      {"NaN fraction", fruit, options_with(nan, 1), {}, {}, {}, {}, {}},
      {"empty pattern yields the empty word", {"ab"}, empty_pattern,
       {""}, {{0, 0, 0}}, {"doc_0"}, {1}, {3}},
      {"no documents", {}, LoadOptions{}, {}, {}, {}, {}, {}},
  };
  // SCOPED_TRACE attaches the case description to every failure inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Corpus> corpus = build(c.docs, c.options);
    ASSERT_TRUE(corpus.ok());
    EXPECT_EQ(corpus->vocabulary, c.vocabulary);
    EXPECT_EQ(corpus->documents, c.documents);
    EXPECT_EQ(corpus->doc_names, c.names);
    // build passes an empty label for every input, so each surviving document should carry exactly
    // one empty label.
    EXPECT_EQ(corpus->doc_labels, Strings(c.names.size(), ""));
    EXPECT_EQ(corpus->doc_freqs, c.doc_freqs);
    EXPECT_EQ(corpus->word_counts, c.word_counts);
  }
}

TEST(PipelineTest, NamesAndLabelsFollowTheirDocuments) {
  const RawDocument docs[] = {
      {"first", "L1", "alpha beta"}, {"empty", "L2", "..."}, {"third", "", "beta gamma"}};
  // "..." yields no tokens, so "empty" is dropped along with its label L2. With min_doc_freq 2
  // only beta (in 2 documents) remains, and the labels stay aligned with the surviving names.
  Result<Corpus> corpus = load_from_strings(docs, options_with(1.0, 2));
  ASSERT_TRUE(corpus.ok());
  EXPECT_EQ(corpus->vocabulary, Strings{"beta"});
  EXPECT_EQ(corpus->doc_names, (Strings{"first", "third"}));
  EXPECT_EQ(corpus->doc_labels, (Strings{"L1", ""}));
}

TEST(PipelineTest, BadPatternIsTheOnlyError) {
  LoadOptions options;
  options.token_regex = "(";
  Result<Corpus> corpus = build({"text"}, options);
  ASSERT_FALSE(corpus.ok());
  EXPECT_EQ(corpus.error().kind, ErrorKind::kInvalidInput);
  // rfind with position 0 returns 0 only when the message starts with the given prefix.
  EXPECT_EQ(corpus.error().message.rfind("regex parse error:", 0), 0u);
}

TEST(PipelineTest, UpperLimitRoundsUpAndSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double fraction;
    size_t num_docs;
    Count limit;
  };
  // The limit is the ceiling of fraction x num_docs, with no tolerance, clamped to the range of
  // Count. Zero, negative or NaN products give 0. 4294967294.5 rounds up to 4294967295, while
  // 4294967293.5 stays below the clamp at 4294967294.
  const Case cases[] = {
      {0.07, 100, 8},  // 7.000000000000001 in double precision
      {0.5, 3, 2},     {1.0, 3, 3},       {0.0, 3, 0},   {-0.1, 3, 0},
      {-inf, 3, 0},    {nan, 3, 0},       {inf, 0, 0},   // inf * 0 is NaN
      {inf, 3, 4294967295u},              {1e10, 1, 4294967295u},
      {4294967295.0, 1, 4294967295u},     {4294967294.5, 1, 4294967295u},
      {4294967293.5, 1, 4294967294u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(doc_freq_upper_limit(c.fraction, c.num_docs), c.limit)
        << c.fraction << " x " << c.num_docs;
  }
}

// The five record invariants of a pipeline-built corpus.
void expect_invariants(const Corpus& c) {
  ASSERT_EQ(c.doc_names.size(), c.documents.size());
  ASSERT_EQ(c.doc_labels.size(), c.documents.size());
  ASSERT_EQ(c.doc_freqs.size(), c.num_types());
  ASSERT_EQ(c.word_counts.size(), c.num_types());
  // The frequencies are rebuilt from the documents alone and compared with the stored ones.
  std::vector<Count> df(c.num_types()), wc(c.num_types());
  WordId next_new = 0;
  for (const auto& doc : c.documents) {
    ASSERT_FALSE(doc.empty());
    std::set<WordId> distinct;
    for (const WordId w : doc) {
      ASSERT_LT(w, c.num_types());
      // Ids must first appear as 0, 1, 2 and so on, so any id above the count of ids seen so far
      // is an error.
      if (w >= next_new) {
        ASSERT_EQ(w, next_new);  // first occurrence order
        ++next_new;
      }
      ++wc[w];
      // insert(...).second is true only on the first occurrence of a word within this document, so
      // df counts documents, not tokens.
      if (distinct.insert(w).second) ++df[w];
    }
  }
  EXPECT_EQ(next_new, c.num_types());
  EXPECT_EQ(df, c.doc_freqs);
  EXPECT_EQ(wc, c.word_counts);
  EXPECT_EQ(std::set<std::string>(c.vocabulary.begin(), c.vocabulary.end()).size(),
            c.num_types());
}

// Slow rebuild: the documents as word strings, pruned by the same rule.
std::vector<Strings> reference_documents(const std::vector<Strings>& words_per_doc,
                                         double fraction, Count min_df) {
  // This follows the pipeline's order. Documents without tokens are dropped before frequencies are
  // counted, so the upper limit uses kept.size() rather than the input count. A document emptied
  // by pruning is dropped afterwards.
  std::vector<Strings> kept;
  for (const Strings& doc : words_per_doc) {
    if (!doc.empty()) kept.push_back(doc);
  }
  std::map<std::string, Count> df;
  for (const Strings& doc : kept) {
    for (const std::string& w : std::set<std::string>(doc.begin(), doc.end())) ++df[w];
  }
  const Count upper = doc_freq_upper_limit(fraction, kept.size());
  std::vector<Strings> out;
  for (const Strings& doc : kept) {
    Strings pruned;
    for (const std::string& w : doc) {
      if (min_df <= df[w] && df[w] <= upper) pruned.push_back(w);
    }
    if (!pruned.empty()) out.push_back(pruned);
  }
  return out;
}

TEST(PipelineTest, PruningMatchesReferenceOnRandomCorpora) {
  const Strings words = {"ab", "cd", "ef", "gh", "ij", "kl", "mn", "op", "qr", "st"};
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    // Skewed word choice so some words are common and some rare.
    std::vector<Strings> words_per_doc(1 + rng() % 12);
    Strings texts;
    for (Strings& doc : words_per_doc) {
      // Lengths 0..5 include empty documents, which exercises the dropping of documents with no
      // tokens.
      const size_t length = rng() % 6;
      std::string text;
      for (size_t i = 0; i < length; ++i) {
        // The minimum of two uniform indices skews toward the front: index k has probability (19 -
        // 2k)/100, so "ab" is drawn 19% of the time and "st" only 1%.
        const std::string& w = words[std::min(rng() % 10, rng() % 10)];
        doc.push_back(w);
        // Half of the tokens get an upper-cased first letter (subtracting 32 from a lower-case
        // ASCII letter), so the comparison depends on lower-casing. The expected words omit "7",
        // as the "1 2 3" example above yields no tokens either.
        text += (rng() % 2 ? w : std::string(1, w[0] - 32) + w[1]) + " 7 ";
      }
      texts.push_back(text);
    }
    // The fraction runs from 0.0 to 1.2 in steps of 0.1, and min_df from 0 to 3, so both pruning
    // bounds sometimes remove nothing and sometimes remove everything.
    const double fraction = (rng() % 13) / 10.0;  // 0.0 .. 1.2
    const Count min_df = rng() % 4;
    SCOPED_TRACE("round " + std::to_string(round));
    Result<Corpus> corpus = build(texts, options_with(fraction, min_df));
    ASSERT_TRUE(corpus.ok());
    expect_invariants(*corpus);
    std::vector<Strings> as_words;
    for (const auto& doc : corpus->documents) {
      Strings w;
      for (const WordId id : doc) w.push_back(corpus->vocabulary[id]);
      as_words.push_back(w);
    }
    EXPECT_EQ(as_words, reference_documents(words_per_doc, fraction, min_df));
  }
}

// The builder consumes one document at a time, so a caller can free each
// text before passing the next; the result equals the batch call.
TEST(PipelineTest, StreamingEqualsBatch) {
  // The empty second text is dropped. With min_doc_freq 2, only "two" (in documents 0 and 2)
  // reaches the threshold, and "one", "three" and "four" fall short.
  const Strings texts = {"one two", "", "two three two", "four"};
  LoadOptions options = options_with(1.0, 2);
  Result<Tokenizer> tokenizer = Tokenizer::compile(options.token_regex);
  ASSERT_TRUE(tokenizer.ok());
  CorpusBuilder builder(options, *tokenizer);
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string name = "doc_" + std::to_string(i);
    std::string text = texts[i];
    builder.add_document(name, "", text);
    // Overwriting the text and name after the call would change the streamed result if the builder
    // still referred to them, and then it would no longer match the batch build.
    text.assign(text.size(), '#');  // the builder kept no view of it
    name.assign(name.size(), '#');
  }
  // finish is called on an rvalue, so the builder is spent once it returns.
  Result<Corpus> streamed = std::move(builder).finish();
  Result<Corpus> batch = build(texts, options);
  ASSERT_TRUE(streamed.ok() && batch.ok());
  EXPECT_EQ(streamed->vocabulary, (Strings{"two"}));
  EXPECT_EQ(streamed->vocabulary, batch->vocabulary);
  EXPECT_EQ(streamed->documents, batch->documents);
  EXPECT_EQ(streamed->doc_names, batch->doc_names);
}

}  // namespace
}  // namespace korrin
