// phrase_score against hand-computed values; learn_phrases on a small corpus
// (counts, breaks, connectors, passes), independent of document order;
// refusals and interruption.
#include "corpus/phrases.h"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

namespace korrin {
namespace {

struct ScoreCase {
  PhraseScoring scoring;
  uint64_t a, b, ab, vocabulary, total, min_count;
  double expected;
};

TEST(PhraseScore, MatchesHandComputedValues) {
  const double inf = std::numeric_limits<double>::infinity();
  // The default score works out to (ab - min_count) / (a·b) · vocabulary; total plays no part, so
  // 2/20·10 = 1. Below min_count the default score goes negative, to -1, while npmi gives -inf. A
  // zero count a also gives -inf. npmi divides counts by total: p(ab) = 0.03, p(a) = 0.04, p(b) =
  // 0.05. With p(ab) = 1, -log p(ab) is 0, and that case expects -inf.
  const ScoreCase cases[] = {
      {PhraseScoring::kDefault, 4, 5, 3, 10, 100, 1, (3.0 - 1.0) / 20.0 * 10.0},
      {PhraseScoring::kDefault, 4, 5, 1, 10, 100, 3, -2.0 / 20.0 * 10.0},  // below min_count
      {PhraseScoring::kDefault, 0, 5, 1, 10, 100, 0, -inf},
      {PhraseScoring::kNpmi, 4, 5, 3, 10, 100, 1,
       std::log(0.03 / (0.04 * 0.05)) / -std::log(0.03)},
      {PhraseScoring::kNpmi, 4, 5, 3, 10, 100, 4, -inf},  // below min_count
      {PhraseScoring::kNpmi, 2, 2, 2, 3, 2, 1, -inf},     // p(ab) == 1
  };
  for (const ScoreCase& c : cases) {
    // Doubles are compared with exact equality, so the expected values must be built from the same
    // arithmetic.
    EXPECT_EQ(phrase_score(c.scoring, c.a, c.b, c.ab, c.vocabulary, c.total, c.min_count),
              c.expected)
        << c.a << " " << c.b << " " << c.ab;
  }
}

// Interns docs (each a space-separated string) into table.
TokenDocuments make_docs(TokenTable& table, const std::vector<std::string>& docs) {
  // Splits each document on single spaces and interns every piece. An empty string still pushes an
  // end offset, giving a document with no tokens.
  TokenDocuments out;
  for (const std::string& doc : docs) {
    size_t start = 0;
    while (start < doc.size()) {
      size_t end = doc.find(' ', start);
      if (end == std::string::npos) end = doc.size();
      out.tokens.push_back(*table.intern(std::string_view(doc).substr(start, end - start)));
      start = end + 1;
    }
    out.offsets.push_back(out.tokens.size());
  }
  return out;
}

// Rebuilds each document's text from consecutive offset pairs, joining the token texts with single
// spaces.
std::vector<std::string> texts(const TokenTable& table, const TokenDocuments& docs) {
  std::vector<std::string> out;
  for (size_t d = 0; d + 1 < docs.offsets.size(); ++d) {
    std::string doc;
    for (uint64_t i = docs.offsets[d]; i < docs.offsets[d + 1]; ++i) {
      if (i > docs.offsets[d]) doc += ' ';
      doc += table.text(docs.tokens[i]);
    }
    out.push_back(doc);
  }
  return out;
}

struct Learned {
  std::vector<std::string> phrases;  // pass by pass, "text=score"
  std::vector<std::string> docs;
};

Learned learn(const std::vector<std::string>& docs, const PhraseOptions& options) {
  // The connector and the break are registered before any document is interned, so every "of" and
  // "." in the docs is already marked when it is read.
  TokenTable table;
  table.set_connector(*table.intern("of"));
  table.set_break(*table.intern("."));
  TokenDocuments tokens = make_docs(table, docs);
  Result<std::vector<PhrasePass>> passes = learn_phrases(table, tokens, options);
  EXPECT_TRUE(passes.ok());
  // The last pass is left to apply.
  if (!passes->empty()) apply_phrases(table, {passes->back()}, tokens);
  Learned out;
  // Each pass's phrases are written as text=score, with the score formatted by std::to_string to
  // six decimals, and "|" closes each pass.
  for (const PhrasePass& pass : *passes) {
    for (const Phrase& p : pass) {
      out.phrases.push_back(std::string(table.text(p.token)) + "=" + std::to_string(p.score));
    }
    out.phrases.push_back("|");
  }
  out.docs = texts(table, tokens);
  return out;
}

TEST(LearnPhrases, CountsConnectorsBreaksAndPasses) {
  PhraseOptions options;
  options.min_count = 1;
  options.threshold = 0.5;
  options.max_length = 3;
  const std::vector<std::string> docs = {
      "new york city", "new york city of dreams", "bank of america . new", "york",
      "bank of america", "new york city",
  };
  const Learned learned = learn(docs, options);
  // Pass 1: 6 distinct words (new 4, york 4, city 3, dreams 1, bank 2,
  // america 2; "of" and "." are not counted), 4 distinct candidates (new york
  // 3, york city 3, city of dreams 1, bank of america 2): vocabulary 10.
  // bank_of_america: (2-1)/(2*2)*10 = 2.5; new_york: (3-1)/(4*4)*10 = 1.25;
  // york_city: (3-1)/(4*3)*10 = 1.667; city_of_dreams: 0.  Greedy joining
  // leaves "new_york city", which pass 2 joins.
  ASSERT_GE(learned.phrases.size(), 3u);
  EXPECT_EQ(learned.phrases[0], "bank_of_america=2.500000");
  EXPECT_EQ(learned.phrases[1], "new_york=1.250000");
  EXPECT_EQ(learned.phrases[2], "york_city=1.666667");
  EXPECT_EQ(learned.phrases[3], "|");
  EXPECT_EQ(learned.phrases[4].substr(0, 14), "new_york_city=");
  EXPECT_EQ(learned.docs[0], "new_york_city");
  EXPECT_EQ(learned.docs[1], "new_york_city of dreams");
  EXPECT_EQ(learned.docs[2], "bank_of_america . new");  // never across the break
  EXPECT_EQ(learned.docs[3], "york");                   // nor across documents

  // Learning on the documents in reverse order must give the same phrases and scores in the same
  // order, and the same rewritten documents once reversed back.
  std::vector<std::string> reversed(docs.rbegin(), docs.rend());
  const Learned other = learn(reversed, options);
  EXPECT_EQ(other.phrases, learned.phrases);
  EXPECT_EQ(std::vector<std::string>(other.docs.rbegin(), other.docs.rend()), learned.docs);
}

TEST(LearnPhrases, RefusesShortMaxLengthAndStopsWhenInterrupted) {
  TokenTable table;
  TokenDocuments docs = make_docs(table, {"a b", "a b"});
  PhraseOptions options;
  options.max_length = 1;
  Result<std::vector<PhrasePass>> refused = learn_phrases(table, docs, options);
  ASSERT_FALSE(refused.ok());
  // The refusal message must match exactly, including the offending value.
  EXPECT_EQ(refused.error().message, "max_length must be at least 2, not 1");
  options.max_length = 2;
  // An interrupt whose check returns true every time, so learning must stop as interrupted even on
  // this tiny input.
  const Interrupt always{[](void*) { return true; }, nullptr};
  Result<std::vector<PhrasePass>> stopped = learn_phrases(table, docs, options, always);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, ErrorKind::kInterrupted);
}

}  // namespace
}  // namespace korrin
