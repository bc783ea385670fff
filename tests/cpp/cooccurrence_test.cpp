// CooccurrenceCounter against hand-counted windows and against a reference
// that builds every window as a set; the three front ends (corpus record,
// texts, token lists) against each other; refusals.
#include "output/cooccurrence.h"

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

namespace korrin {
namespace {

// Stands for a token that is none of the counted words. It still takes a place in every window it
// falls in, but no word or pair count ever asks for it.
constexpr uint32_t kOther = CooccurrenceCounter::kOtherToken;
using Document = std::vector<uint32_t>;

// Counts by the definition: every window as a set of words.
CooccurrenceCounts reference_counts(const std::vector<Document>& docs, uint64_t num_words,
                                    const std::vector<WordPair>& pairs, uint64_t window_size) {
  // The tables are sized up front, so a word or pair that never appears keeps a count of 0 and is
  // not missing.
  CooccurrenceCounts out;
  out.word_counts.assign(num_words, 0);
  out.pair_counts.assign(pairs.size(), 0);
  for (const Document& doc : docs) {
    std::vector<std::set<uint32_t>> windows;
    // Window size 0 means the whole document. A document no longer than the window is a single
    // window, and so is an empty document, which counts as one window holding nothing.
    if (window_size == 0 || doc.size() <= window_size) {
      windows.emplace_back(doc.begin(), doc.end());
    } else {
      // Windows slide one token at a time, giving size - window_size + 1 of them. Four tokens with
      // windows of 3 start at 0 and 1, so there are two windows.
      for (size_t start = 0; start + window_size <= doc.size(); ++start) {
        windows.emplace_back(doc.begin() + start, doc.begin() + start + window_size);
      }
    }
    for (const std::set<uint32_t>& window : windows) {
      ++out.num_windows;
      // A set holds each id at most once, so a word adds 1 per window however often it repeats
      // there.
      for (uint64_t w = 0; w < num_words; ++w) out.word_counts[w] += window.count(w);
      for (size_t p = 0; p < pairs.size(); ++p) {
        // A self pair (a, a) looks up the same element twice, so it counts every window that holds
        // a at all.
        out.pair_counts[p] += window.count(pairs[p].first) && window.count(pairs[p].second);
      }
    }
  }
  return out;
}

// Creates a counter, feeds the documents in order and reads the totals. EXPECT rather than ASSERT
// is used because gtest's ASSERT macros only work in functions that return void.
CooccurrenceCounts count_all(const std::vector<Document>& docs, uint64_t num_words,
                         const std::vector<WordPair>& pairs, uint64_t window_size) {
  Result<CooccurrenceCounter> counter = CooccurrenceCounter::create(num_words, pairs, window_size);
  EXPECT_TRUE(counter.ok());
  for (const Document& doc : docs) counter->add_document(doc);
  return counter->counts();
}

// All three totals are compared, and `what` names the failing case in the test output.
void expect_equal(const CooccurrenceCounts& got, const CooccurrenceCounts& want,
                  const std::string& what) {
  EXPECT_EQ(got.num_windows, want.num_windows) << what;
  EXPECT_EQ(got.word_counts, want.word_counts) << what;
  EXPECT_EQ(got.pair_counts, want.pair_counts) << what;
}

// Every case runs through both the counter and the reference. That checks the reference against
// hand counts before the random test trusts it.
TEST(CooccurrenceTest, HandCountedWindows) {
  // Words a=0, b=1, c=2; pairs (a,b), (a,c), (b,c), (a,a).
  const std::vector<WordPair> pairs = {{0, 1}, {0, 2}, {1, 2}, {0, 0}};
  struct Case {
    const char* name;
    std::vector<Document> docs;
    uint64_t window_size;
    uint64_t num_windows;
    std::vector<uint64_t> words;
    std::vector<uint64_t> pairs;
  };
  // Traced for the first case, a b a c with windows of 3: [a b a] and [b a c] give a=2, b=2, c=1,
  // and the pairs (a,b)=2, (a,c)=1, (b,c)=1, (a,a)=2.
  const std::vector<Case> cases = {
      // a b a c, windows [a b a] [b a c]: a stays in the second window
      // although its first occurrence has left it.
      {"word leaves and is still there", {{0, 1, 0, 2}}, 3, 2, {2, 2, 1}, {2, 1, 1, 2}},
      // windows [a x] [x x] [x b]: one window in the middle without a word.
      {"windows without words count", {{0, kOther, kOther, 1}}, 2, 3, {1, 1, 0}, {0, 0, 0, 1}},
      {"short document is one window", {{0, kOther, 2}}, 10, 1, {1, 0, 1}, {0, 1, 0, 1}},
      {"document as long as the window", {{0, 1, 2}}, 3, 1, {1, 1, 1}, {1, 1, 1, 1}},
      {"empty document is one window", {{}, {1}}, 5, 2, {0, 1, 0}, {0, 0, 0, 0}},
      {"whole documents", {{0, 1, 0, 1}, {2, kOther, 0}, {kOther}}, 0, 3, {2, 1, 1}, {1, 1, 0, 2}},
      // a x x x a with windows of 2: [a x] [x x] [x x] [x a]: two ranges.
      {"two separate ranges", {{0, kOther, kOther, kOther, 0}}, 2, 4, {2, 0, 0}, {0, 0, 0, 2}},
      // b a b a b, windows of 2: every window holds both.
      {"alternating words", {{1, 0, 1, 0, 1}}, 2, 4, {4, 4, 0}, {4, 0, 0, 4}},
      {"window of one token", {{0, 1, 0, 0}}, 1, 4, {3, 1, 0}, {0, 0, 0, 3}},
  };
  for (const Case& c : cases) {
    // The last case, a b a a with windows of 1, has four windows. a is in three of them, so a=3
    // and (a,a)=3, and no pair of two different words can ever meet.
    CooccurrenceCounts want{c.num_windows, c.words, c.pairs};
    expect_equal(count_all(c.docs, 3, pairs, c.window_size), want, c.name);
    expect_equal(reference_counts(c.docs, 3, pairs, c.window_size), want,
                 std::string("reference: ") + c.name);
  }
}

// The fixed seed makes every round the same on each run, so a failing round and window can be
// replayed.
TEST(CooccurrenceTest, RandomDocumentsMatchEveryWindowAsASet) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 60; ++round) {
    // Between 1 and 8 counted words are used, so documents repeat the same few ids.
    const uint64_t num_words = 1 + rng() % 8;
    std::vector<WordPair> pairs;
    for (uint32_t a = 0; a < num_words; ++a) {
      for (uint32_t b = 0; b < num_words; ++b) {
        // About a third of all ordered pairs are picked. Both (a,b) and (b,a), as well as (a,a),
        // can appear.
        if (rng() % 3 == 0) pairs.push_back({a, b});  // both orders, self pairs
      }
    }
    // Between 1 and 6 documents are made, each 0 to 39 tokens long, so empty documents occur as
    // well.
    std::vector<Document> docs(1 + rng() % 6);
    for (Document& doc : docs) {
      doc.resize(rng() % 40);
      // Few distinct words, so that they repeat inside windows.
      for (uint32_t& t : doc) t = rng() % (num_words + 2) >= num_words ? kOther : rng() % num_words;
    }
    // 0 means whole documents. 39 and 40 sit at and just past the longest possible document, and
    // 100 makes every document a single window.
    for (const uint64_t window_size : {0, 1, 2, 3, 5, 10, 39, 40, 100}) {
      expect_equal(count_all(docs, num_words, pairs, window_size),
                   reference_counts(docs, num_words, pairs, window_size),
                   "round " + std::to_string(round) + ", window " + std::to_string(window_size));
    }
  }
}

// Both halves use windows of 2. Summing field by field only matches if no window crosses from one
// document into the next.
TEST(CooccurrenceTest, CountingInPartsAddsUp) {
  // Counts are integers: two counters over halves add up to one over all.
  const std::vector<WordPair> pairs = {{0, 1}, {1, 2}};
  const std::vector<Document> first = {{0, 1, 0}, {2, 1}};
  const std::vector<Document> second = {{1, 1, 2, 0}};
  std::vector<Document> all = first;
  all.insert(all.end(), second.begin(), second.end());
  const CooccurrenceCounts a = count_all(first, 3, pairs, 2);
  const CooccurrenceCounts b = count_all(second, 3, pairs, 2);
  CooccurrenceCounts sum = a;
  sum.num_windows += b.num_windows;
  for (size_t i = 0; i < 3; ++i) sum.word_counts[i] += b.word_counts[i];
  for (size_t p = 0; p < pairs.size(); ++p) sum.pair_counts[p] += b.pair_counts[p];
  expect_equal(sum, count_all(all, 3, pairs, 2), "halves");
}

// All four front ends must reduce to the same index documents. Word index 0 is stone, 1 is tree
// and 2 is river, following the order of `words`.
TEST(CooccurrenceTest, FrontEndsAgree) {
  // The same documents as texts (tokenised and lower-cased), token lists and
  // a corpus record; "Stone" becomes "stone", "x" is no token of the default
  // pattern (one letter), so the token lists leave it out too.
  const std::vector<std::string_view> texts = {"Stone river stone tree", "x river", "",
                                               "tree tree stone"};
  const std::vector<std::string_view> tokens = {"stone", "river", "stone", "tree", "river",
                                                "tree",  "tree",  "stone"};
  // The offsets mark the documents as tokens [0,4), [4,5), the empty [5,5) and [5,8), matching the
  // four texts.
  const std::vector<uint64_t> offsets = {0, 4, 5, 5, 8};
  const std::vector<std::string_view> words = {"stone", "tree", "river"};
  const std::vector<WordPair> pairs = {{0, 1}, {0, 2}, {1, 2}, {2, 2}};
  Corpus corpus;
  // The vocabulary is in a different order from `words`. ids maps word 0 to corpus id 1 (stone),
  // word 1 to id 2 (tree) and word 2 to id 0 (river).
  corpus.vocabulary = {"river", "stone", "tree"};
  corpus.documents = {{1, 0, 1, 2}, {0}, {}, {2, 2, 1}};
  const std::vector<WordId> ids = {1, 2, 0};
  for (const uint64_t window_size : {0, 2, 3}) {
    Result<CooccurrenceCounts> from_texts = count_cooccurrences_in_texts(
        texts, words, pairs, window_size, kDefaultTokenRegex);
    Result<CooccurrenceCounts> from_tokens =
        count_cooccurrences_in_tokens(tokens, offsets, words, pairs, window_size);
    Result<CooccurrenceCounts> from_corpus = count_cooccurrences(corpus, ids, pairs, window_size);
    // These index lists keep "x" as an other token, so the second document is {other, river} and
    // its documents end at offsets 4, 6, 6 and 9.
    const std::vector<uint32_t> indices = {0, 2, 0, 1, kOther, 2, 1, 1, 0};
    const std::vector<uint64_t> index_offsets = {0, 4, 6, 6, 9};
    Result<CooccurrenceCounts> from_indices =
        count_cooccurrences_in_word_indices(indices, index_offsets, 3, pairs, window_size);
    // ASSERT stops this test at the first failing window size, before the results are
    // dereferenced.
    ASSERT_TRUE(from_texts.ok() && from_tokens.ok() && from_corpus.ok() && from_indices.ok());
    const std::vector<Document> docs = {{0, 2, 0, 1}, {2}, {}, {1, 1, 0}};
    const CooccurrenceCounts want = reference_counts(docs, 3, pairs, window_size);
    const std::string what = "window " + std::to_string(window_size);
    expect_equal(*from_texts, want, "texts, " + what);
    expect_equal(*from_tokens, want, "tokens, " + what);
    expect_equal(*from_corpus, want, "corpus, " + what);
    // The index list's second document has an other token more ("x").
    const std::vector<Document> with_other = {{0, 2, 0, 1}, {kOther, 2}, {}, {1, 1, 0}};
    expect_equal(*from_indices, reference_counts(with_other, 3, pairs, window_size),
                 "indices, " + what);
  }
}

TEST(CooccurrenceTest, Refusals) {
  Corpus corpus;
  corpus.vocabulary = {"a", "b"};
  corpus.documents = {{0, 1}};
  const std::vector<std::string_view> tokens = {"a", "b"};
  const std::vector<std::string_view> two_words = {"a", "b"};
  struct Case {
    const char* name;
    Result<CooccurrenceCounts> result;
    std::string message;
  };
  const std::vector<WordPair> bad_pair = {{0, 2}};
  const std::vector<WordId> ids = {0, 1};
  const std::vector<WordId> unknown_id = {0, 2};
  const std::vector<WordId> repeated_id = {1, 1};
  const std::vector<std::string_view> repeated_word = {"a", "b", "a"};
  const std::vector<uint64_t> good_offsets = {0, 2};
  const std::vector<uint64_t> short_offsets = {0, 1};
  // These offsets start at 0 and end at 2 but drop from 2 to 1, so only the never-decrease rule is
  // broken.
  const std::vector<uint64_t> decreasing = {0, 2, 1, 2};
  const std::vector<uint64_t> no_offsets = {};
  // With two words the valid indices are 0 and 1. Token 1 holds 2, which names the word past the
  // end.
  const std::vector<uint32_t> bad_index = {0, 2};
  // Each call runs while the table is built, and only its Result is kept for the checks below.
  const std::vector<Case> cases = {
      {"pair past the words", count_cooccurrences(corpus, ids, bad_pair, 2),
       "pair 0 names word 2, but there are only 2 words"},
      {"word id past the vocabulary", count_cooccurrences(corpus, unknown_id, {}, 2),
       "word id 2 is not below the corpus's 2 words"},
      {"word id twice", count_cooccurrences(corpus, repeated_id, {}, 2),
       "word id 1 is listed twice"},
      {"word twice", count_cooccurrences_in_tokens(tokens, good_offsets, repeated_word, {}, 2),
       "word 'a' is listed twice"},
      {"offsets end early", count_cooccurrences_in_tokens(tokens, short_offsets, two_words, {}, 2),
       "offsets must start at 0, never decrease and end at the number of tokens (2)"},
      {"offsets decrease", count_cooccurrences_in_tokens(tokens, decreasing, two_words, {}, 2),
       "offsets must start at 0, never decrease and end at the number of tokens (2)"},
      {"no offsets", count_cooccurrences_in_tokens(tokens, no_offsets, two_words, {}, 2),
       "offsets must start at 0, never decrease and end at the number of tokens (2)"},
      {"index past the words",
       count_cooccurrences_in_word_indices(bad_index, good_offsets, 2, {}, 2),
       "token 1 is word 2, but there are only 2 words"},
      {"index offsets end early",
       count_cooccurrences_in_word_indices(bad_index, short_offsets, 2, {}, 2),
       "offsets must start at 0, never decrease and end at the number of tokens (2)"},
      {"bad pattern", count_cooccurrences_in_texts({}, two_words, {}, 2, "("),
       "regex parse error:"},
  };
  // Only a prefix of each message is compared. That lets the regex case match on "regex parse
  // error:" alone, and it is refused even though there are no texts.
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.name;
    EXPECT_EQ(c.result.error().kind, ErrorKind::kInvalidInput) << c.name;
    EXPECT_EQ(c.result.error().message.substr(0, c.message.size()), c.message) << c.name;
  }
}

// Each document is the single word a, and there are 10000 of them, so there are many points where
// the interrupt could be asked.
TEST(CooccurrenceTest, InterruptStopsBetweenDocuments) {
  Corpus corpus;
  corpus.vocabulary = {"a"};
  corpus.documents.assign(10000, std::vector<WordId>{0});
  int asked = 0;
  // The callback counts its calls through the context pointer and answers yes on the second one.
  const Interrupt interrupt{[](void* context) { return ++*static_cast<int*>(context) == 2; },
                            &asked};
  const std::vector<WordId> ids = {0};
  Result<CooccurrenceCounts> result = count_cooccurrences(corpus, ids, {}, 0, interrupt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::kInterrupted);
  // A count of exactly 2 shows that polling stops once the interrupt says yes. The result is a
  // kInterrupted error, not partial counts.
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace korrin
