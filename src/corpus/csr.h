// Compressed sparse row (CSR) matrices of counts, as SciPy lays them out:
// row r holds the entries [indptr[r], indptr[r + 1]) of indices (column ids)
// and data (values).  CsrInput views arrays that arrive from outside and
// check_csr() validates their structure before anything reads an entry;
// CsrCounts is the layout the core returns.
//
// DESCRIPTION
//   A valid input has an integer indptr of rows + 1 entries starting at 0,
//   never decreasing and ending at the length of indices, which equals that
//   of data; integer indices below num_columns, strictly increasing within
//   each row (SciPy's canonical form: sorted, duplicates summed); data of any
//   number type.  Entries are read through for_each_csr_entry(), which calls
//   a function per stored entry in row order with the value as a double.
//
// COST
//   check_csr() is one pass over indptr and indices, no allocation.
//
// Covered by tests/cpp/csr_test.cpp.
#ifndef KORRIN_CORPUS_CSR_H_
#define KORRIN_CORPUS_CSR_H_

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/number_array.h"
#include "base/types.h"

namespace korrin {

struct CsrInput {
  NumberArray indptr;
  NumberArray indices;
  NumberArray data;
  uint64_t num_columns = 0;

  // REQUIRES: indptr.size >= 1.
  uint64_t num_rows() const { return indptr.size - 1; }
};

// Fails with kInvalidInput when the arrays do not form a valid matrix, the
// message led by `name` ("X: ..."):
//   "{name}: indptr must hold integers, not {type}"   (the same for indices)
//   "{name}: indptr must have at least one entry"
//   "{name}: indptr[0] must be 0, not {value}"
//   "{name}: indptr decreases at row {r} ({begin} > {end})"
//   "{name}: indptr ends at {last}, but indices has {n} entries"
//   "{name}: indices has {n} entries, but data has {m}"
//   "{name}: row {r} has column index {c}, outside [0, {num_columns})"
//   "{name}: the column indices of row {r} are not strictly increasing
//    ({a} then {b}); sort the indices and sum duplicates first"
Result<void> check_csr(const CsrInput& csr, std::string_view name);

// Entry i of an integer array, as an unsigned value.
// REQUIRES: array holds integers and i < array.size; the entry is >= 0.
uint64_t csr_offset(const NumberArray& array, uint64_t i);

// Calls f(row, column, value) for every stored entry, in row order and, within
// a row, in stored order; value is the entry converted to double.
// REQUIRES: check_csr(csr) succeeded.
template <typename F>
void for_each_csr_entry(const CsrInput& csr, F&& f) {
  const uint64_t rows = csr.num_rows();
  visit_numbers(csr.indices, [&](const auto* indices) {
    visit_numbers(csr.data, [&](const auto* data) {
      uint64_t begin = 0;
      for (uint64_t r = 0; r < rows; ++r) {
        // Bounded by the array even if its owner changed indptr since the
        // check: a read never leaves the arrays.
        const uint64_t end = std::min(csr_offset(csr.indptr, r + 1), csr.indices.size);
        for (uint64_t i = begin; i < end; ++i) {
          f(r, static_cast<uint64_t>(indices[i]), static_cast<double>(data[i]));
        }
        begin = end;
      }
    });
  });
}

// A count matrix produced by the core: num_rows() rows over num_columns
// columns, column ids strictly increasing within a row, every count >= 1.
struct CsrCounts {
  std::vector<int64_t> indptr{0};  // num_rows() + 1 entries
  std::vector<WordId> indices;
  std::vector<int64_t> data;
  uint64_t num_columns = 0;

  size_t num_rows() const { return indptr.size() - 1; }
};

}  // namespace korrin

#endif  // KORRIN_CORPUS_CSR_H_
