// Tests of the CSR structure check and the entry walk.
#include "corpus/csr.h"

#include <cstdint>
#include <deque>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"

namespace korrin {
namespace {

// Arrays made inside a table of cases live until the end of the test
// program, so that the table's views stay valid.
template <typename T, NumberType kType>
struct Typed {
  // Each call appends one copy of these numbers to the kept storage, so a case made from one Typed
  // value gets its own array.
  std::vector<T> values;
  NumberArray array() const {
    // A deque never moves its existing elements when one is pushed at the back, so views handed
    // out earlier stay valid as later cases add arrays. Each pair of T and kType gets its own
    // deque.
    static std::deque<std::vector<T>> kept;
    kept.push_back(values);
    return NumberArray{kept.back().data(), kType, kept.back().size()};
  }
};

using I32 = Typed<int32_t, NumberType::kInt32>;
using I64 = Typed<int64_t, NumberType::kInt64>;
using U8 = Typed<uint8_t, NumberType::kUInt8>;
using F32 = Typed<float, NumberType::kFloat32>;
using F64 = Typed<double, NumberType::kFloat64>;

// The shared arrays describe two rows over 3 columns: indptr {0, 2, 3} gives row 0 the columns {0,
// 2} and row 1 the column {1}. Each case changes one of them. In "negative end", indptr {0, -1}
// breaks two rules, and only the decrease is reported.
TEST(CsrTest, StructureErrorsNameTheFault) {
  const I64 ptr{{0, 2, 3}};
  const I32 idx{{0, 2, 1}};
  const F64 val{{1, 2, 3}};
  const struct {
    const char* label;
    NumberArray indptr, indices, data;
    uint64_t columns;
    // The expected text starts with "X: ", the label passed to check_csr below.
    std::string message;  // empty: valid
  } cases[] = {
      {"valid", ptr.array(), idx.array(), val.array(), 3, ""},
      {"no rows is valid", I64{{0}}.array(), I32{}.array(), F64{}.array(), 3, ""},
      {"float indptr", F64{{0, 3}}.array(), idx.array(), val.array(), 3,
       "X: indptr must hold integers, not float64"},
      {"float indices", ptr.array(), F32{{0, 2, 1}}.array(), val.array(), 3,
       "X: indices must hold integers, not float32"},
      {"empty indptr", I64{}.array(), I32{}.array(), F64{}.array(), 3,
       "X: indptr must have at least one entry"},
      {"indptr not from 0", I64{{1, 3}}.array(), idx.array(), val.array(), 3,
       "X: indptr[0] must be 0, not 1"},
      {"indptr decreases", I64{{0, 3, 2, 3}}.array(), idx.array(), val.array(), 3,
       "X: indptr decreases at row 1 (3 > 2)"},
      {"indptr short of indices", I64{{0, 2}}.array(), idx.array(), val.array(), 3,
       "X: indptr ends at 2, but indices has 3 entries"},
      {"negative end", I64{{0, -1}}.array(), idx.array(), val.array(), 3,
       "X: indptr decreases at row 0 (0 > -1)"},
      {"data shorter", ptr.array(), idx.array(), F64{{1, 2}}.array(), 3,
       "X: indices has 3 entries, but data has 2"},
      {"column too large", ptr.array(), idx.array(), val.array(), 2,
       "X: row 0 has column index 2, outside [0, 2)"},
      {"negative column", ptr.array(), I32{{0, 2, -1}}.array(), val.array(), 3,
       "X: row 1 has column index -1, outside [0, 3)"},
      {"duplicate column", ptr.array(), I32{{1, 1, 0}}.array(), val.array(), 3,
       "X: the column indices of row 0 are not strictly increasing (1 then 1); sort the "
       "indices and sum duplicates first"},
      {"unsorted row", ptr.array(), I32{{2, 0, 0}}.array(), val.array(), 3,
       "X: the column indices of row 0 are not strictly increasing (2 then 0); sort the "
       "indices and sum duplicates first"},
      {"rows may restart", ptr.array(), I32{{1, 2, 0}}.array(), U8{{1, 1, 1}}.array(), 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The label "X" is put in front of every message, so a caller's own name for the matrix
    // appears in its errors.
    const Result<void> result = check_csr(CsrInput{c.indptr, c.indices, c.data, c.columns}, "X");
    if (c.message.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so error() is read
      // only from a failed result.
      EXPECT_TRUE(result.ok()) << result.error().message;
    } else {
      // ASSERT rather than EXPECT, so that the next two lines never read the error of a successful
      // result.
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind, ErrorKind::kInvalidInput);
      EXPECT_EQ(result.error().message, c.message);
    }
  }
}

// The check accepts a mix of types: uint8 indptr, uint64 indices and bool data. The walk hands
// every value to the callback as a double.
TEST(CsrTest, EntriesAreVisitedInRowOrderWithTheirValues) {
  // indptr {0, 2, 2, 3}: row 0 holds two entries, row 1 none, row 2 one. The empty row produces no
  // callback.
  const U8 ptr{{0, 2, 2, 3}};
  const Typed<uint64_t, NumberType::kUInt64> idx{{1, 4, 0}};
  const bool values[] = {true, false, true};
  const CsrInput csr{ptr.array(), idx.array(), NumberArray{values, NumberType::kBool, 3}, 5};
  ASSERT_TRUE(check_csr(csr, "X").ok());
  std::vector<std::tuple<uint64_t, uint64_t, double>> seen;
  // Callback arguments are row, column and value. A bool true arrives as 1.0 and a false as 0.0.
  for_each_csr_entry(csr, [&](uint64_t r, uint64_t c, double v) { seen.emplace_back(r, c, v); });
  const std::vector<std::tuple<uint64_t, uint64_t, double>> expected = {
      {0, 1, 1.0}, {0, 4, 0.0}, {2, 0, 1.0}};
  EXPECT_EQ(seen, expected);
  // num_rows() is the number of indptr entries minus one. Here 4 entries give 3 rows, and the
  // empty row 1 is counted.
  EXPECT_EQ(csr.num_rows(), 3u);
}

}  // namespace
}  // namespace korrin
