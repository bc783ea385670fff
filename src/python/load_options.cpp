// Covered by tests/test_corpus.py.
#include "python/load_options.h"

#include <string>

#include "corpus/tokenizer.h"

namespace korrin::python {

// Each field is copied out of the arguments. The pattern and the stopwords become owned strings,
// so the options stay valid after the Python str objects that the views point into are gone.
LoadOptions make_load_options(const CommonLoadArgs& args, std::variant<PlainText, Tsv> format) {
  LoadOptions options;
  options.format = format;
  options.token_regex =
      args.token_regex ? std::string(*args.token_regex) : std::string(kDefaultTokenRegex);
  if (args.stopwords) {
    options.stopwords.reserve(args.stopwords->items.size());
    // Every word is lower-cased before it is inserted, so "The" and "the" become one entry. The
    // reserve uses the list length, which is an upper bound once duplicates collapse.
    for (std::string_view word : args.stopwords->items) options.stopwords.insert(to_lower(word));
  }
  options.max_doc_fraction = args.max_doc_fraction;
  options.min_doc_freq = args.min_doc_freq;
  return options;
}

}  // namespace korrin::python
