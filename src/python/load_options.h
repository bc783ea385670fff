// The corpus-building arguments shared by Corpus.from_strings,
// from_text_file and from_tsv_file, and how they become a LoadOptions.
#ifndef KORRIN_PYTHON_LOAD_OPTIONS_H_
#define KORRIN_PYTHON_LOAD_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "corpus/corpus.h"
#include "python/convert.h"

namespace korrin::python {

struct CommonLoadArgs {
  std::optional<StrList> stopwords;
  uint32_t min_doc_freq = 1;
  double max_doc_fraction = 1.0;
  std::optional<std::string_view> token_regex;
};

// Lower-cases the stopwords into a set (duplicates collapse, no trimming) and
// takes the given pattern or the default one.
LoadOptions make_load_options(const CommonLoadArgs& args, std::variant<PlainText, Tsv> format);

}  // namespace korrin::python

#endif  // KORRIN_PYTHON_LOAD_OPTIONS_H_
