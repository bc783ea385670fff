// Covered by tests/cpp/text_file_test.cpp.
#include "corpus/text_file.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/stderr_writer.h"
#include "corpus/line_reader.h"
#include "corpus/pipeline.h"
#include "corpus/tokenizer.h"
#include "corpus/unicode_text.h"

namespace korrin {
namespace {

// The fields of a tab-separated line that a Tsv layout names.
struct TsvFields {
  std::string_view name;
  std::string_view label;
  std::string_view text;
};

// Splits line at TABs and picks the named columns.  Returns nullopt when the
// line has no more fields than the highest named column index.  Stops
// scanning once every named column has been seen.
std::optional<TsvFields> pick_columns(std::string_view line, const Tsv& layout) {
  // The line must reach the highest named column; scanning stops there, so later columns are never
  // split.
  uint64_t highest = std::max(layout.id_column, layout.text_column);
  if (layout.label_column) highest = std::max(highest, *layout.label_column);
  TsvFields fields;
  uint64_t column = 0;
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    // The last field runs to the end of the line. Name and label are trimmed, but the text is
    // passed as it stands.
    const std::string_view field =
        line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (column == layout.id_column) fields.name = trim_white_space(field);
    if (layout.label_column && column == *layout.label_column) {
      fields.label = trim_white_space(field);
    }
    if (column == layout.text_column) fields.text = field;
    // Example with id 0, text 2 and no label: "a\tb" ends at column 1 without a tab and gives
    // nullopt, while "a\tb\tc\td" returns at column 2.
    if (column == highest) return fields;
    if (tab == std::string_view::npos) return std::nullopt;
    start = tab + 1;
    ++column;
  }
}

}  // namespace

Result<Corpus> load_text_file(std::string_view path, const LoadOptions& options,
                              Interrupt interrupt, uint64_t max_line_bytes) {
  Result<Tokenizer> tokenizer = Tokenizer::compile(options.token_regex);
  if (!tokenizer.ok()) return std::move(tokenizer).error();
  CorpusBuilder builder(options, *tokenizer);
  uint64_t skipped = 0;
  {
    Result<LineReader> reader = LineReader::open(path, interrupt, max_line_bytes);
    if (!reader.ok()) return std::move(reader).error();
    std::string default_name;
    // default_name is rebuilt on each call, so the view it returns holds only until the next call;
    // add_document copies the name before that happens. line_index counts every line read, blank
    // and skipped lines included, so "doc_4" is always the fifth line of the file.
    auto name_for = [&default_name](uint64_t line_index) -> std::string_view {
      default_name = "doc_" + std::to_string(line_index);
      return default_name;
    };
    for (uint64_t line_index = 0;; ++line_index) {
      Result<std::optional<std::string_view>> next = reader->next();
      if (!next.ok()) return std::move(next).error();  // the reader closes the file
      if (!next->has_value()) break;
      const std::string_view line = trim_white_space(**next);
      if (line.empty()) continue;

      if (const PlainText* plain = std::get_if<PlainText>(&options.format)) {
        // With id_field set, the first white space splits the name from the text; a line with no
        // white space is named by its index, and the whole line becomes the text.
        const size_t space = plain->id_field ? find_white_space(line) : std::string_view::npos;
        if (space == std::string_view::npos) {
          builder.add_document(name_for(line_index), "", line);
        } else {
          // The text after the name is trimmed, so any run of white space between the name and the
          // text is dropped.
          builder.add_document(line.substr(0, space), "",
                               trim_white_space(line.substr(space)));
        }
      } else {
        const std::optional<TsvFields> fields = pick_columns(line, std::get<Tsv>(options.format));
        if (!fields) {
          // Counted only, and reported once after the loop, so one short line cannot stop the
          // load.
          ++skipped;
          continue;
        }
        builder.add_document(fields->name, fields->label, fields->text);
      }
    }
    // The reader closes at the end of this scope, so the warning is written only once the file is
    // closed and every line has been read.
    reader->close();
  }
  if (skipped > 0) {
    write_stderr("Warning: skipped " + std::to_string(skipped) +
                    " lines with too few columns\n");
  }
  // finish consumes the builder; its overflow error, if any, is returned as it stands.
  return std::move(builder).finish();
}

}  // namespace korrin
