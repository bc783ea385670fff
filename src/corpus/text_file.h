// Loading a corpus from a UTF-8 text file, one document per line.
//
// Two layouts, chosen by LoadOptions::format: plain text (the line is the
// text, optionally preceded by the document's name) and tab-separated
// columns (chosen columns hold name, optional label and text).  Each line is
// trimmed of White_Space; blank lines make no document.  Lines of a
// tab-separated file with too few columns are skipped, and their number is
// reported once on file descriptor 2:
//   "Warning: skipped {} lines with too few columns\n"
// after the file has been read and closed, only when reading succeeded.
//
// COST: the file is streamed through an 8192-byte buffer; each line goes
// through the pipeline's per-document step before the next is read, so only
// the corpus being built grows with the file (plus the longest line, which
// is bounded: corpus/line_reader.h).
#ifndef KORRIN_CORPUS_TEXT_FILE_H_
#define KORRIN_CORPUS_TEXT_FILE_H_

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "base/interrupt.h"
#include "base/system_limits.h"
#include "corpus/corpus.h"

namespace korrin {

// Reads the file at path in the layout options.format and builds its corpus
// with the pipeline (stopwords, pruning and pattern from options).
// Fails, with no corpus and nothing written to fd 2, when:
//  - options.token_regex does not compile (checked before the file is
//    opened; the message of Tokenizer::compile);
//  - path contains a NUL: "file name contained an unexpected NUL byte";
//  - the file cannot be opened or read: "{} (os error {})" (kIo);
//  - a line is not valid UTF-8: "stream did not contain valid UTF-8"
//    (kInvalidData);
//  - a line holds more than max_line_bytes bytes before its LF:
//    "{path}: line {n} is longer than {max_line_bytes} bytes, the memory
//    limit" (kInvalidData; n counts lines from 1);
//  - `interrupt` answers true (asked every 4 MiB read and while a FIFO is
//    waited for): interrupted_error(), kInterrupted;
//  - a count overflows 32 bits (see CorpusBuilder::finish).
// Empty files and files without tokens give an empty corpus.
Result<Corpus> load_text_file(std::string_view path, const LoadOptions& options,
                              Interrupt interrupt = {},
                              uint64_t max_line_bytes = memory_budget_bytes());

}  // namespace korrin

#endif  // KORRIN_CORPUS_TEXT_FILE_H_
