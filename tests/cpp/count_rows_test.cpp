// CountRowsBuilder: rows in word order with counts summed, the per-word
// tables, and the sparse-set scratch that is never cleared between rows,
// checked on a table of traps and against a map-based reference.
#include "corpus/count_rows.h"

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace korrin {
namespace {

using Rows = std::vector<std::vector<WordId>>;
using I64s = std::vector<int64_t>;

CountRows count(size_t num_words, const Rows& rows) {
  CountRowsBuilder builder(num_words);
  for (const auto& row : rows) {
    for (const WordId w : row) builder.add(w);
    builder.end_row();
  }
  return std::move(builder).finish();
}

TEST(CountRowsTest, TableOfRows) {
  const struct {
    const char* name;
    size_t num_words;
    Rows rows;
    I64s indptr;
    std::vector<WordId> indices;
    I64s data, word_totals, word_rows;
  } cases[] = {
      {"no rows", 3, {}, {0}, {}, {}, {0, 0, 0}, {0, 0, 0}},
      {"no words, empty rows", 0, {{}, {}}, {0, 0, 0}, {}, {}, {}, {}},
      {"first-occurrence order becomes word order", 6, {{5, 3, 5, 0, 3, 5}},
       {0, 3}, {0, 3, 5}, {1, 2, 3}, {1, 0, 0, 2, 0, 3}, {1, 0, 0, 1, 0, 1}},
      {"empty rows between", 4, {{}, {2, 2}, {}, {1, 2}, {}},
       {0, 0, 1, 1, 3, 3}, {2, 1, 2}, {2, 1, 1}, {0, 1, 3, 0}, {0, 1, 2, 0}},
      // The scratch still points at an entry of an earlier row that holds the
      // same word: it must start a new entry, not add to the old one.
      {"word of an earlier row", 6, {{5, 3}, {3}, {3, 3}},
       {0, 2, 3, 4}, {3, 5, 3, 3}, {1, 1, 1, 2}, {0, 0, 0, 4, 0, 1}, {0, 0, 0, 3, 0, 1}},
      // Stale positions from earlier rows, before the current row.
      {"stale positions of earlier rows", 3, {{1}, {2, 1, 0, 0}},
       {0, 1, 4}, {1, 0, 1, 2}, {1, 2, 1, 1}, {2, 2, 1}, {1, 2, 1}},
      // The untouched scratch (0) of word 0 points into the first row, at
      // another word's entry.
      {"untouched scratch inside the first row", 2, {{1, 0, 0}},
       {0, 2}, {0, 1}, {2, 1}, {2, 1}, {1, 1}},
      {"word 0 first", 2, {{0, 0}, {1, 0}}, {0, 1, 3}, {0, 0, 1}, {2, 1, 1}, {3, 1}, {2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CountRows got = count(c.num_words, c.rows);
    EXPECT_EQ(got.csr.indptr, c.indptr);
    EXPECT_EQ(got.csr.indices, c.indices);
    EXPECT_EQ(got.csr.data, c.data);
    EXPECT_EQ(got.csr.num_columns, c.num_words);
    EXPECT_EQ(got.word_totals, c.word_totals);
    EXPECT_EQ(got.word_rows, c.word_rows);
  }
}

TEST(CountRowsTest, RowNotClosedIsDropped) {
  CountRowsBuilder builder(3);
  builder.add(1);
  builder.end_row();
  builder.add(2);
  builder.add(0);
  const CountRows got = std::move(builder).finish();
  EXPECT_EQ(got.csr.indptr, (I64s{0, 1}));
  EXPECT_EQ(got.csr.indices, (std::vector<WordId>{1}));
  EXPECT_EQ(got.word_totals, (I64s{0, 1, 0}));
}

TEST(CountRowsTest, WordOutOfRangeIsAFault) {
  CountRowsBuilder builder(3);
  EXPECT_THROW(builder.add(3), InternalFault);
}

TEST(CountRowsTest, MatchesMapReferenceOnRandomRows) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    const size_t num_words = 1 + rng() % 50;
    Rows rows(rng() % 40);
    for (auto& row : rows) {
      row.resize(rng() % 30);
      // Skewed ids, so that words repeat within and across rows.
      for (WordId& w : row) w = static_cast<WordId>((rng() % num_words) * (rng() % 2) % num_words);
    }
    const CountRows got = count(num_words, rows);
    I64s indptr{0}, data, totals(num_words, 0), in_rows(num_words, 0);
    std::vector<WordId> indices;
    for (const auto& row : rows) {
      std::map<WordId, int64_t> counts;
      for (const WordId w : row) ++counts[w];
      for (const auto& [w, n] : counts) {
        indices.push_back(w);
        data.push_back(n);
        totals[w] += n;
        in_rows[w] += 1;
      }
      indptr.push_back(static_cast<int64_t>(indices.size()));
    }
    ASSERT_EQ(got.csr.indptr, indptr) << "round " << round;
    ASSERT_EQ(got.csr.indices, indices) << "round " << round;
    ASSERT_EQ(got.csr.data, data) << "round " << round;
    ASSERT_EQ(got.word_totals, totals) << "round " << round;
    ASSERT_EQ(got.word_rows, in_rows) << "round " << round;
  }
}

}  // namespace
}  // namespace korrin
