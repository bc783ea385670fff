// Reading a stopword list file: UTF-8, one entry per line, whole-line
// comments starting with "#".
//
// Each line is trimmed of White_Space and lower-cased (the full mapping of
// to_lower, Final_Sigma included); empty lines and lines whose first
// character is "#" are skipped; an entry may contain inner spaces.
//
// COST: one pass through an 8192-byte buffer; duplicates collapse in the set
// as entries are added, and only new entries are copied.
#ifndef KORRIN_CORPUS_STOPLIST_H_
#define KORRIN_CORPUS_STOPLIST_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_set.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "base/system_limits.h"

namespace korrin {

// The distinct lower-cased entries of the file at path.  Iterating the set
// gives an order that differs between processes.  Fails, returning nothing,
// with "file name contained an unexpected NUL byte" (path contains a NUL),
// "{} (os error {})" (the file cannot be opened or read),
// "stream did not contain valid UTF-8", "{path}: line {n} is longer than
// {max_line_bytes} bytes, the memory limit", or interrupted_error() when
// `interrupt` answers true (asked every 4 MiB read and while a FIFO is
// waited for).
Result<absl::flat_hash_set<std::string>> load_stoplist(
    std::string_view path, Interrupt interrupt = {},
    uint64_t max_line_bytes = memory_budget_bytes());

}  // namespace korrin

#endif  // KORRIN_CORPUS_STOPLIST_H_
