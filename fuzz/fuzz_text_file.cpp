// Fuzz target for the text/TSV loader (load_text_file) and, through it, the
// corpus-building pipeline.
//
// Options (layout, columns, stopwords, pruning bounds, token pattern) come
// from the fuzzer's data; the rest is the file.  Checks:
//  - a pattern that does not compile is reported before the file is read,
//    with the tokeniser's own message; a file that is not strict UTF-8 fails
//    with "stream did not contain valid UTF-8"; nothing else fails;
//  - the record satisfies every invariant of a text-built record;
//  - it equals what load_from_strings builds from the raw documents that a
//    reference splitter (lines, White_Space trimming, columns) derives from
//    the same bytes: the streaming loader and the in-memory pipeline agree;
//  - with pruning, it equals a reference pruning of the unpruned record.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "checks.h"
#include "data_provider.h"
#include "corpus/lower_case.h"
#include "corpus/pipeline.h"
#include "corpus/text_file.h"
#include "corpus/tokenizer.h"

namespace korrin::fuzz {
namespace {

constexpr size_t kMaxInput = 1 << 13;

const char* const kPatterns[] = {
    "",  // replaced by the default pattern
    "[a-z]+",
    "",
    "\\w+",
    "(",
    "[[:alpha:]]+|\\pN",
    "a*",
    "\\pL+\\x{2019}?",
};

// The raw documents of a file by the layout rules, from a plain reading of
// them: lines split at LF, each trimmed of White_Space, blank lines skipped.
std::vector<RawDocument> reference_documents(std::string_view content, const LoadOptions& options,
                                             std::vector<std::string>& names) {
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < content.size();) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  names.clear();
  names.reserve(lines.size());
  std::vector<RawDocument> docs;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = trim(lines[i]);
    if (line.empty()) continue;
    names.push_back("doc_" + std::to_string(i));
    if (const auto* plain = std::get_if<PlainText>(&options.format)) {
      const size_t space = plain->id_field ? first_white_space(line) : std::string_view::npos;
      if (space == std::string_view::npos) {
        docs.push_back({names.back(), "", line});
      } else {
        docs.push_back({line.substr(0, space), "", trim(line.substr(space))});
      }
      continue;
    }
    const Tsv& tsv = std::get<Tsv>(options.format);
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
      const size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string_view::npos ? line.size() - start
                                                                        : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    uint64_t highest = std::max(tsv.id_column, tsv.text_column);
    if (tsv.label_column) highest = std::max(highest, *tsv.label_column);
    if (fields.size() <= highest) continue;
    docs.push_back({trim(fields[tsv.id_column]),
                    tsv.label_column ? trim(fields[*tsv.label_column]) : std::string_view(),
                    fields[tsv.text_column]});
  }
  return docs;
}

// ceil(fraction * n) in double precision, saturated to 32 bits.
uint64_t upper_limit(double fraction, size_t n) {
  const double limit = std::ceil(fraction * static_cast<double>(n));
  if (!(limit >= 0)) return 0;
  if (limit > 4294967295.0) return 4294967295u;
  return static_cast<uint64_t>(limit);
}

// The pruning of a complete record, written out plainly.
Corpus reference_prune(const Corpus& full, const LoadOptions& options) {
  const uint64_t limit = upper_limit(options.max_doc_fraction, full.num_docs());
  std::vector<int64_t> new_id(full.num_types(), -1);
  Corpus pruned;
  for (size_t w = 0; w < full.num_types(); ++w) {
    if (full.doc_freqs[w] < options.min_doc_freq || full.doc_freqs[w] > limit) continue;
    new_id[w] = static_cast<int64_t>(pruned.vocabulary.size());
    pruned.vocabulary.push_back(full.vocabulary[w]);
    pruned.doc_freqs.push_back(full.doc_freqs[w]);
    pruned.word_counts.push_back(full.word_counts[w]);
  }
  for (size_t d = 0; d < full.num_docs(); ++d) {
    std::vector<WordId> ids;
    for (WordId w : full.documents[d]) {
      if (new_id[w] >= 0) ids.push_back(static_cast<WordId>(new_id[w]));
    }
    if (ids.empty()) continue;
    pruned.documents.push_back(std::move(ids));
    pruned.doc_names.push_back(full.doc_names[d]);
    pruned.doc_labels.push_back(full.doc_labels[d]);
  }
  return pruned;
}

void run(DataProvider& fdp) {
  LoadOptions options;
  if (fdp.boolean()) {
    Tsv tsv;
    tsv.id_column = fdp.integral_in_range<uint64_t>(0, 3);
    if (fdp.boolean()) tsv.label_column = fdp.integral_in_range<uint64_t>(0, 3);
    tsv.text_column = fdp.integral_in_range<uint64_t>(0, 3);
    options.format = tsv;
  } else {
    options.format = PlainText{fdp.boolean()};
  }
  options.min_doc_freq = fdp.integral_in_range<uint32_t>(0, 3);
  switch (fdp.integral_in_range(0, 5)) {
    case 0: options.max_doc_fraction = 1.0; break;
    case 1: options.max_doc_fraction = 0.5; break;
    case 2: options.max_doc_fraction = std::numeric_limits<double>::quiet_NaN(); break;
    case 3: options.max_doc_fraction = -std::numeric_limits<double>::infinity(); break;
    case 4: options.max_doc_fraction = 1e300; break;
    default: options.max_doc_fraction = fdp.probability(); break;
  }
  const size_t pattern_choice = fdp.integral_in_range<size_t>(0, std::size(kPatterns));
  if (pattern_choice == 0) {
    options.token_regex = std::string(kDefaultTokenRegex);
  } else if (pattern_choice < std::size(kPatterns)) {
    options.token_regex = kPatterns[pattern_choice];
  } else {
    options.token_regex = fdp.random_length_string(12);
  }
  const int num_stopwords = fdp.integral_in_range(0, 3);
  for (int i = 0; i < num_stopwords; ++i) {
    options.stopwords.insert(to_lower(fdp.random_length_string(8)));
  }
  const std::string content = fdp.remaining_as_string();
  if (pattern_choice == std::size(kPatterns) && costly_pattern(options.token_regex, 2000)) return;

  MemFile file(content);
  Result<Corpus> loaded = [&] {
    QuietStderr quiet;  // the skipped-lines warning
    return load_text_file(file.path(), options);
  }();
  constexpr std::string_view kBadUtf8 = "stream did not contain valid UTF-8";
  if (!loaded.ok() && loaded.error().message != kBadUtf8) {
    // Only the pattern can be at fault, and it is reported as compile does.
    Result<Tokenizer> tokenizer = Tokenizer::compile(options.token_regex);
    FUZZ_CHECK(!tokenizer.ok() && loaded.error().message == tokenizer.error().message,
               "unexpected loader error: " + loaded.error().message);
    return;
  }
  if (!valid_utf8(content)) {
    FUZZ_CHECK(!loaded.ok(), "invalid UTF-8 was accepted");
    FUZZ_CHECK(loaded.error().kind == ErrorKind::kInvalidData, "kind of the UTF-8 error");
    // A bad pattern would have been reported before the file was read.
    FUZZ_CHECK(Tokenizer::compile(options.token_regex).ok(),
               "a bad pattern must be reported before the file is read");
    return;
  }
  FUZZ_CHECK(loaded.ok(), "loading valid UTF-8 failed: " + loaded.error().message);
  check_text_record(*loaded, options);

  std::vector<std::string> names;
  const std::vector<RawDocument> docs = reference_documents(content, options, names);
  if (pattern_choice == std::size(kPatterns)) {
    // A fuzzed pattern: the whole in-memory entry point.
    Result<Corpus> built = load_from_strings(docs, options);
    FUZZ_CHECK(built.ok(), "load_from_strings failed: " + built.error().message);
    check_same_record(*loaded, *built, "file loader and pipeline");
  }
  // The table's patterns are compiled once per process; the pipeline's
  // builder then runs on the same raw documents.
  // Slot std::size(kPatterns) holds the fuzzed pattern of this input.
  static std::vector<std::optional<Tokenizer>> compiled(std::size(kPatterns) + 1);
  std::optional<Tokenizer>& cached = compiled[pattern_choice];
  if (pattern_choice == std::size(kPatterns) || !cached) {
    cached.emplace(Tokenizer::compile(options.token_regex).value());
  }
  auto build = [&](const LoadOptions& with) {
    CorpusBuilder builder(with, *cached);
    for (const RawDocument& doc : docs) builder.add_document(doc.name, doc.label, doc.text);
    return std::move(builder).finish();
  };
  Result<Corpus> built = build(options);
  FUZZ_CHECK(built.ok(), "building from the raw documents failed: " + built.error().message);
  check_same_record(*loaded, *built, "file loader and pipeline");

  LoadOptions unpruned_options = options;
  unpruned_options.min_doc_freq = 0;
  unpruned_options.max_doc_fraction = 1.0;
  Result<Corpus> unpruned = build(unpruned_options);
  FUZZ_CHECK(unpruned.ok(), "building without pruning failed");
  check_text_record(*unpruned, unpruned_options);
  check_same_record(*loaded, reference_prune(*unpruned, options), "pruning");
}

}  // namespace
}  // namespace korrin::fuzz

KORRIN_FUZZ_DATA_PROVIDER_TARGET()
