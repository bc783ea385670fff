// count_ngrams and count_label_documents against hand counts: stopwords
// inside but not at the ends, breaks, one count per document, the order of
// candidates and the cap; refusals.
#include "output/topic_labels.h"

#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"

namespace korrin {
namespace {

// After each document, the running token total is pushed as that document's end offset, so offsets
// has one entry per document and an empty document repeats the previous end.
TokenDocuments make_docs(TokenTable& table, const std::vector<std::vector<std::string>>& docs) {
  TokenDocuments out;
  for (const auto& doc : docs) {
    for (const std::string& token : doc) out.tokens.push_back(*table.intern(token));
    out.offsets.push_back(out.tokens.size());
  }
  return out;
}

// Joins the tokens' texts with single spaces.
std::string text_of(const TokenTable& table, const std::vector<uint32_t>& ngram) {
  std::string out;
  for (uint32_t t : ngram) out += (out.empty() ? "" : " ") + std::string(table.text(t));
  return out;
}

TEST(CountNgrams, CountsDocumentsWithStopwordsInsideOnly) {
  TokenTable table;
  // Interned first, so "of" and "." take the first ids; set_connector and set_break mark them by
  // id.
  table.set_connector(*table.intern("of"));
  table.set_break(*table.intern("."));
  const TokenDocuments docs = make_docs(
      table, {{"bank", "of", "america", "bank", "of", "america"},
              {"of", "america", ".", "bank"},
              {"bank", "of", "america", "now"}});
  // The arguments are length 2 to 3, at least 1 document and at most 100 results. "america bank"
  // comes only from document 0, since in document 1 "america . bank" crosses the break.
  Result<NgramCounts> counts = count_ngrams(table, docs, 2, 3, 1, 100);
  ASSERT_TRUE(counts.ok());
  std::vector<std::string> got;
  for (size_t i = 0; i < counts->ngrams.size(); ++i) {
    got.push_back(text_of(table, counts->ngrams[i]) + "=" + std::to_string(counts->documents[i]));
  }
  // No n-gram starts or ends with "of" or spans "."; "bank of america"
  // counts once in document 0 though it occurs twice there.
  const std::vector<std::string> expected = {"bank of america=2", "america bank=1",
                                             "america now=1"};
  EXPECT_EQ(got, expected);
  // With a minimum of 2 documents, only "bank of america", found in documents 0 and 2, remains.
  Result<NgramCounts> capped = count_ngrams(table, docs, 2, 3, 2, 100);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->ngrams.size(), 1u);
  // Lengths 1 to 3 with a cap of 2: "america" and "bank" each appear in 3 documents and are kept
  // ahead of "now". "america" comes first although "bank" was interned earlier.
  Result<NgramCounts> first = count_ngrams(table, docs, 1, 3, 1, 2);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->ngrams.size(), 2u);
  EXPECT_EQ(text_of(table, first->ngrams[0]), "america");  // 3 documents
  EXPECT_EQ(text_of(table, first->ngrams[1]), "bank");     // 3, after "america"
  // A minimum length of 0 is refused, and so is a minimum above the maximum.
  EXPECT_FALSE(count_ngrams(table, docs, 0, 2, 1, 10).ok());
  EXPECT_FALSE(count_ngrams(table, docs, 3, 2, 1, 10).ok());
}

TEST(CountLabelDocuments, CountsDocumentsHoldingWordsLabelsAndBoth) {
  TokenTable table;
  const TokenDocuments docs = make_docs(
      table, {{"new", "york", "city", "new"}, {"york", "new"}, {"city"}, {}});
  const uint32_t york = table.find("york");
  const uint32_t city = table.find("city");
  const std::vector<std::vector<uint32_t>> labels = {{table.find("new"), york},
                                                     {york, city}, {city}};
  // The words are city, york and city. Labels count only with their tokens in order: document 0
  // has "new york", but document 1's "york new" does not count.
  Result<LabelDocuments> counts = count_label_documents(docs, {city, york, city}, labels);
  ASSERT_TRUE(counts.ok());
  // The empty fourth document still counts.
  EXPECT_EQ(counts->num_docs, 4u);
  EXPECT_EQ(counts->word_docs, (std::vector<uint64_t>{2, 2, 2}));
  EXPECT_EQ(counts->label_docs, (std::vector<uint64_t>{1, 1, 2}));
  // pair_docs is word-major, at index word * 3 + label. For example, index 5 is york with the
  // label {city}: york is in documents 0 and 1, city in 0 and 2, so the count is 1.
  EXPECT_EQ(counts->pair_docs, (std::vector<uint64_t>{1, 1, 2, 1, 1, 1, 1, 1, 2}));
}

}  // namespace
}  // namespace korrin
