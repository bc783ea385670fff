// vectorize_texts against the text pipeline's own record and a plain
// tokenise-and-count reference, count_texts against a map-based count, and
// the pipeline's document origins that vectorize_texts relies on.
#include "corpus/vectorize.h"

#include <cmath>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "corpus/pipeline.h"
#include "corpus/tokenizer.h"
#include "gtest/gtest.h"

namespace korrin {
namespace {

using Strings = std::vector<std::string>;
using Views = std::vector<std::string_view>;

// The views point into strings, so strings must outlive the returned vector.
Views views_of(const Strings& strings) { return Views(strings.begin(), strings.end()); }

// Rows as a list of {word id: count} maps, for readable comparisons.
using Row = std::map<WordId, int64_t>;
// Converts a CSR matrix to per-row maps while checking its shape. Each row runs from indptr[r] up
// to indptr[r + 1]. Within a row the word ids must strictly increase, and every stored count must
// be at least 1, so no zero entries are stored.
std::vector<Row> rows_of(const CsrCounts& csr) {
  std::vector<Row> rows;
  for (size_t r = 0; r < csr.num_rows(); ++r) {
    Row row;
    for (int64_t e = csr.indptr[r]; e < csr.indptr[r + 1]; ++e) {
      if (e > csr.indptr[r]) {
        EXPECT_LT(csr.indices[e - 1], csr.indices[e]) << "row " << r;
      }
      EXPECT_GE(csr.data[e], 1);
      row[csr.indices[e]] = csr.data[e];
    }
    rows.push_back(row);
  }
  return rows;
}

// Each text's tokens (minus stopwords) counted under the id the word has in
// vocabulary; tokens that are not words of it are ignored.  A word listed
// twice counts under its later id.
std::vector<Row> reference_rows(const Strings& texts, const Strings& vocabulary,
                                std::string_view pattern,
                                const absl::flat_hash_set<std::string>& stopwords = {}) {
  std::map<std::string, WordId> id_of;
  for (size_t j = 0; j < vocabulary.size(); ++j) id_of[vocabulary[j]] = static_cast<WordId>(j);
  // The reference tokenises with the same Tokenizer the pipeline compiles, so any difference has
  // to come from counting.
  Result<Tokenizer> tokenizer = Tokenizer::compile(pattern);
  KORRIN_CHECK(tokenizer.ok());
  std::vector<Row> rows;
  std::vector<std::string> tokens;
  for (const std::string& text : texts) {
    // tokens is reused across texts; tokenize fills it with this text's tokens.
    tokenizer->tokenize(text, tokens);
    Row row;
    for (const std::string& token : tokens) {
      if (stopwords.contains(token)) continue;
      const auto found = id_of.find(token);
      if (found != id_of.end()) ++row[found->second];
    }
    rows.push_back(row);
  }
  return rows;
}

// Wraps each text as a RawDocument with two empty leading fields and loads it through the full
// text pipeline.
Result<Corpus> pipeline_record(const Strings& texts, const LoadOptions& options) {
  std::vector<RawDocument> docs;
  for (const std::string& text : texts) docs.push_back({"", "", text});
  return load_from_strings(docs, options);
}

// The pipeline decides the vocabulary, and vectorize_texts must report the same one. Unlike the
// pipeline's documents, its rows include one per input text, empty texts and fully pruned texts
// included.
TEST(VectorizeTest, VocabularyIsThePipelinesAndRowsCountEveryText) {
  const Strings fruit = {"apple banana", "apple cherry", "", "apple banana", "42"};
  struct Case {
    const char* name;
    Strings texts;
    LoadOptions options;
  };
  std::vector<Case> cases = {
      {"defaults", {"The cat sat.", "A cat!", "the end, the END"}, {}},
      {"no texts", {}, {}},
      {"only texts without tokens", {"", "1 2 3", "x y"}, {}},
      {"unicode words", {"ΟΔΟΣ οδος", "l\u2019homme e-mail U.S.A.", "cafe\u0301 İstanbul"}, {}},
  };
  {
    Case c{"stopwords", {"The cat and the hat", "the the", "hat"}, {}};
    c.options.stopwords = {"the", "and"};
    cases.push_back(c);
  }
  {
    Case c{"min_doc_freq empties texts", {"apple", "banana banana", "", "apple cherry"}, {}};
    c.options.min_doc_freq = 2;
    cases.push_back(c);
  }
  {
    Case c{"max_doc_fraction", fruit, {}};
    c.options.max_doc_fraction = 0.5;
    cases.push_back(c);
  }
  {
    Case c{"everything pruned", fruit, {}};
    // A NaN max_doc_fraction prunes every word, as the case name says, leaving every row empty.
    c.options.max_doc_fraction = std::nan("");
    cases.push_back(c);
  }
  {
    Case c{"custom pattern matches before lower-casing", {"Hello World", "hello"}, {}};
    c.options.token_regex = "[a-z]+";
    cases.push_back(c);
  }
  {
    Case c{"empty pattern", {"ab", "", "a"}, {}};
    c.options.token_regex = "";
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record supplies the vocabulary the reference counts against, so tokens pruned from it
    // are ignored in both.
    Result<Corpus> record = pipeline_record(c.texts, c.options);
    ASSERT_TRUE(record.ok()) << record.error().message;
    Result<TextCounts> got = vectorize_texts(views_of(c.texts), c.options);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->vocabulary, record->vocabulary);
    EXPECT_EQ(got->counts.num_columns, record->num_types());
    EXPECT_EQ(rows_of(got->counts),
              reference_rows(c.texts, record->vocabulary, c.options.token_regex,
                             c.options.stopwords));
  }
}

TEST(VectorizeTest, BadPatternFailsAsThePipelineDoes) {
  LoadOptions options;
  options.token_regex = "(";
  Result<Corpus> want = pipeline_record({"text"}, options);
  // An invalid pattern must fail with the same error kind and message as loading through the
  // pipeline.
  Result<TextCounts> got = vectorize_texts(views_of({"text"}), options);
  ASSERT_FALSE(want.ok());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, want.error().kind);
  EXPECT_EQ(got.error().message, want.error().message);
}

TEST(VectorizeTest, CountTextsAgainstAVocabulary) {
  const struct {
    const char* name;
    Strings texts;
    Strings vocabulary;
    std::string pattern;
  } cases[] = {
      {"words and unknown tokens", {"The cat sat on the cat", "", "dog"}, {"cat", "the", "mat"},
       std::string(kDefaultTokenRegex)},
      {"a repeated word counts under its later id", {"cat cat the"}, {"cat", "the", "cat"},
       std::string(kDefaultTokenRegex)},
      {"capitals in the vocabulary never match", {"Cat cat CAT"}, {"Cat", "cat"},
       std::string(kDefaultTokenRegex)},
      {"lower-cased with the full mapping", {"ΟΔΟΣ İ"}, {"οδος", "οδοσ", "i\u0307"},
       std::string(kDefaultTokenRegex)},
      {"empty vocabulary", {"a cat", "the"}, {}, std::string(kDefaultTokenRegex)},
      {"custom pattern", {"Hello hello 12 ab12"}, {"ello", "12", "hello"}, "[a-z0-9]+"},
      {"empty word from the empty pattern", {"ab"}, {"", "ab"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Views vocabulary = views_of(c.vocabulary);
    Result<CsrCounts> got = count_texts(views_of(c.texts), vocabulary, c.pattern);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->num_columns, c.vocabulary.size());
    EXPECT_EQ(rows_of(*got), reference_rows(c.texts, c.vocabulary, c.pattern));
  }
  // Two spelled-out rows, so the reference itself is pinned down.
  const Strings vocabulary = {"cat", "the", "cat"};
  Result<CsrCounts> pinned =
      count_texts(views_of({"the cat, the CAT", "dog"}), views_of(vocabulary), kDefaultTokenRegex);
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(pinned->indptr, (std::vector<int64_t>{0, 2, 2}));
  EXPECT_EQ(pinned->indices, (std::vector<WordId>{1, 2}));
  EXPECT_EQ(pinned->data, (std::vector<int64_t>{2, 2}));
}

TEST(VectorizeTest, CountTextsBadPattern) {
  // "[z-a]" is an invalid range. count_texts must pass on the tokenizer's own compile error
  // message.
  Result<CsrCounts> got = count_texts(views_of({"a"}), views_of({"a"}), "[z-a]");
  Result<Tokenizer> want = Tokenizer::compile("[z-a]");
  ASSERT_FALSE(got.ok());
  ASSERT_FALSE(want.ok());
  EXPECT_EQ(got.error().message, want.error().message);
}

// kept records whether add_document raised num_kept. Texts without tokens, such as "" and "a b"
// under the default pattern, are not kept. origins index the kept documents, not the input texts.
// In the second case texts 0, 1 and 3 are kept as 0, 1 and 2, and after pruning with min_doc_freq
// 2 only 0 and 2 survive.
TEST(VectorizeTest, PipelineReportsWhereDocumentsCameFrom) {
  const struct {
    const char* name;
    Strings texts;
    uint32_t min_doc_freq;
    std::vector<bool> kept;      // per text: kept before pruning
    std::vector<size_t> origins;  // per document of the record
  } cases[] = {
      {"nothing pruned", {"a b", "", "ab cd"}, 1, {false, false, true}, {0}},
      {"pruning empties a kept document", {"apple", "banana banana", "", "apple cherry"}, 2,
       {true, true, false, true}, {0, 2}},
      {"pruning removes everything", {"ab", "cd"}, 3, {true, true}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoadOptions options;
    options.min_doc_freq = c.min_doc_freq;
    Result<Tokenizer> tokenizer = Tokenizer::compile(options.token_regex);
    ASSERT_TRUE(tokenizer.ok());
    CorpusBuilder builder(options, *tokenizer);
    std::vector<bool> kept;
    for (const std::string& text : c.texts) {
      const size_t before = builder.num_kept();
      builder.add_document("", "", text);
      kept.push_back(builder.num_kept() == before + 1);
    }
    EXPECT_EQ(kept, c.kept);
    // finish_with_origins consumes the builder, so it is not used afterwards.
    Result<CorpusBuilder::Finished> finished = std::move(builder).finish_with_origins();
    ASSERT_TRUE(finished.ok());
    EXPECT_EQ(finished->origins, c.origins);
    Result<Corpus> plain = pipeline_record(c.texts, options);
    ASSERT_TRUE(plain.ok());
    // The origins path must produce the same documents and vocabulary as a plain pipeline load.
    EXPECT_EQ(finished->corpus.documents, plain->documents);
    EXPECT_EQ(finished->corpus.vocabulary, plain->vocabulary);
  }
}

}  // namespace
}  // namespace korrin
