// _learn_phrases, _apply_phrases and _tokenize_texts.  Covered by
// tests/test_phrases.py.
#include "python/phrases.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "corpus/corpus.h"
#include "corpus/phrases.h"
#include "corpus/tokenizer.h"
#include "python/binder.h"
#include "python/convert.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/ref.h"

namespace korrin::python {
namespace {

// Item i of seq as a new reference (lists without the generic protocol).
PyObject* item(PyObject* seq, Py_ssize_t i) {
  // PyList_GetItem gives a borrowed reference, which is upgraded here so both branches return a
  // new reference, or nullptr with an exception.
  if (PyList_Check(seq)) return Py_XNewRef(PyList_GetItem(seq, i));
  return PySequence_GetItem(seq, i);
}

// The length of seq when it is a sequence other than str, else -1 with no
// error set.
Py_ssize_t sequence_size(PyObject* seq) {
  // str and bytes are sequences to Python but are refused here, so a document given as one string
  // is not read letter by letter.
  if (PyUnicode_Check(seq) || PyBytes_Check(seq) || !PySequence_Check(seq)) return -1;
  const Py_ssize_t size = PySequence_Size(seq);
  // A sequence whose length cannot be taken is reported as -1 with the error cleared, leaving the
  // caller to raise its own TypeError.
  if (size < 0) PyErr_Clear();
  return size;
}

// A str's UTF-8; false with TypeError "argument '{name}': {what} is not a
// str" otherwise.
bool utf8_of(PyObject* obj, const char* name, const std::string& what, std::string_view* out) {
  Py_ssize_t size = 0;
  // PyUnicode_AsUTF8AndSize is only reached for str objects; it can still fail, for example on
  // lone surrogates, and then its own exception is kept.
  const char* data = PyUnicode_Check(obj) ? PyUnicode_AsUTF8AndSize(obj, &size) : nullptr;
  if (!data) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_TypeError, "argument '%s': %s is not a str", name, what.c_str());
    }
    return false;
  }
  *out = std::string_view(data, static_cast<size_t>(size));
  return true;
}

}  // namespace

bool read_token_lists(PyObject* documents, TokenTable& table, TokenDocuments* docs,
                      std::vector<Ref>* strings) {
  // num_docs is never negative past this check, so the reserve and loop below are bounded by it.
  const Py_ssize_t num_docs = sequence_size(documents);
  if (num_docs < 0) {
    PyErr_SetString(PyExc_TypeError,
                    "argument 'documents': must be a sequence of token lists");
    return false;
  }
  // Each distinct token object is read once and its id remembered by the
  // object: split text repeats the same str objects, and a pointer hashes
  // faster than the text.  The map holds a reference to each object it
  // names, so that none of them can be freed and its address taken by
  // another str while the documents are read (a sequence's __getitem__ may
  // run any code).
  absl::flat_hash_map<PyObject*, uint32_t> known;
  std::vector<Ref> held;
  // Adds to any offsets already in docs, so the same docs can be extended across calls; offsets
  // gains one entry per document.
  docs->offsets.reserve(docs->offsets.size() + static_cast<size_t>(num_docs));
  for (Py_ssize_t d = 0; d < num_docs; ++d) {
    Ref doc(item(documents, d));
    if (!doc) return false;
    const bool is_list = PyList_Check(doc.get());
    const bool is_tuple = !is_list && PyTuple_Check(doc.get());
    // Lists and tuples use their direct size and item calls; any other sequence goes through the
    // generic protocol, and -1 means it is not one.
    const Py_ssize_t length = is_list    ? PyList_Size(doc.get())
                              : is_tuple ? PyTuple_Size(doc.get())
                                         : sequence_size(doc.get());
    if (length < 0) {
      PyErr_Format(PyExc_TypeError,
                   "argument 'documents': document %zd is not a sequence of str", d);
      return false;
    }
    for (Py_ssize_t i = 0; i < length; ++i) {
      Ref owned;
      PyObject* token = nullptr;
      if (is_list) {
        // A borrowed reference: the document Ref keeps the list alive, and an item that is already
        // known needs no extra hold.
        token = PyList_GetItem(doc.get(), i);
      } else if (is_tuple) {
        token = PyTuple_GetItem(doc.get(), i);
      } else {
        owned = Ref(PySequence_GetItem(doc.get(), i));
        token = owned.get();
      }
      if (!token) return false;
      // Inserted with kNone first, so a repeat of the same object takes the else-branch and reuses
      // the id without reading its text again.
      const auto [found, inserted] = known.try_emplace(token, TokenTable::kNone);
      if (!inserted) {
        docs->tokens.push_back(found->second);
        continue;
      }
      Py_ssize_t size = 0;
      const char* data =
          PyUnicode_Check(token) ? PyUnicode_AsUTF8AndSize(token, &size) : nullptr;
      if (!data) {
        if (!PyErr_Occurred()) {
          PyErr_Format(PyExc_TypeError,
                       "argument 'documents': token %zd of document %zd is not a str", i, d);
        }
        return false;
      }
      // The view points into the str's cached UTF-8, which stays valid because `held` keeps the
      // token alive for the rest of the loop.
      const std::string_view text(data, static_cast<size_t>(size));
      // An exact str new to the table stands for itself: it comes out as
      // the same object, so its text need not be kept.
      const bool anonymous = strings && PyUnicode_CheckExact(token) &&
                             table.find(text) == TokenTable::kNone;
      // Intern failures come back as a Result and are raised as Python exceptions, leaving docs
      // partly filled.
      Result<uint32_t> id = anonymous ? table.add_anonymous() : table.intern(text);
      if (!id.ok()) {
        raise_error(id.error());
        return false;
      }
      found->second = *id;
      // Keeps the token alive until the function returns, so its address in `known` cannot be
      // reused by a new object.
      held.push_back(Ref::borrow(token));
      if (strings && PyUnicode_CheckExact(token)) {
        if (*id >= strings->size()) {
          // Grows to at least the table size and at least doubles, so repeated new ids do not
          // resize the vector each time; for example a size of 4 with a table of 5 becomes 8.
          strings->resize(std::max<size_t>(table.size(), 2 * strings->size()));
        }
        // The first exact str seen for an id is kept, so later objects with equal text come out as
        // that first object.
        if (!(*strings)[*id]) (*strings)[*id] = Ref::borrow(token);
      }
      docs->tokens.push_back(*id);
    }
    // Each document's end offset is recorded after its tokens, so document d spans offsets[d] up
    // to offsets[d+1].
    docs->offsets.push_back(docs->tokens.size());
  }
  return true;
}

namespace {

// Pauses the cyclic garbage collector while output lists are made.  Every
// new list counts towards the next collection: building thousands of them
// would run a young collection every few hundred, each moving the lists a
// generation on and so bringing on collections of the whole heap, though
// none of them can be part of a cycle (they hold str only).  Paused, the
// count still grows, and the first allocation after the call runs one young
// collection over them all.  No Python code runs while it is paused.
class GcPaused {
 public:
  // PyGC_Disable returns whether collection was on, so a collector already paused by the caller is
  // left paused on exit.
  GcPaused() : was_enabled_(PyGC_Disable() != 0) {}
  ~GcPaused() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPaused(const GcPaused&) = delete;
  GcPaused& operator=(const GcPaused&) = delete;

 private:
  bool was_enabled_;
};

}  // namespace

PyObject* token_lists(const TokenTable& table, const TokenDocuments& docs,
                      std::vector<Ref>* strings) {
  std::vector<Ref> made;
  // Without a caller's vector, a local one is used, so a fresh str is made once per id and shared
  // across all its uses.
  std::vector<Ref>& by_id = strings ? *strings : made;
  by_id.resize(table.size());
  // offsets holds one more entry than there are documents, the first being where document 0
  // starts.
  const size_t num_docs = docs.offsets.size() - 1;
  const GcPaused paused;
  Ref out(PyList_New(static_cast<Py_ssize_t>(num_docs)));
  if (!out) return nullptr;
  for (size_t d = 0; d < num_docs; ++d) {
    const uint64_t begin = docs.offsets[d];
    Ref doc(PyList_New(static_cast<Py_ssize_t>(docs.offsets[d + 1] - begin)));
    if (!doc) return nullptr;
    for (uint64_t i = begin; i < docs.offsets[d + 1]; ++i) {
      // Indexes by token id; by_id was sized to the table above, so every id from the table is in
      // range.
      Ref& s = by_id[docs.tokens[i]];
      if (!s) {
        const std::string_view text = table.text(docs.tokens[i]);
        s = Ref(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        if (!s) return nullptr;
      }
      // PyList_SetItem steals a reference, so Py_NewRef gives it one while by_id keeps its own for
      // later uses of the same id.
      PyList_SetItem(doc.get(), static_cast<Py_ssize_t>(i - begin), Py_NewRef(s.get()));
    }
    // The list takes ownership of doc, so release() hands it over without a decref.
    PyList_SetItem(out.get(), static_cast<Py_ssize_t>(d), doc.release());
  }
  return out.release();
}

namespace {

// Marks the words of connectors (a list of str) as connectors and those of
// breaks (None or a list of str) as breaks; a word in both is a connector.
bool read_word_kinds(PyObject* connectors_slot, PyObject* breaks_slot, TokenTable& table) {
  std::optional<StrList> breaks;
  StrList connectors;
  if (!arg_opt_str_list(breaks_slot, "breaks", &breaks) ||
      !arg_str_list(connectors_slot, "connector_words", &connectors)) {
    return false;
  }
  // Breaks are handled in pass 0 and connectors in pass 1, so a word in both lists is marked a
  // connector last.
  for (int kind = 0; kind < 2; ++kind) {
    // breaks is empty when the argument is None, and then pass 0 is skipped.
    if (kind == 0 && !breaks) continue;
    for (std::string_view word : kind == 0 ? breaks->items : connectors.items) {
      Result<uint32_t> id = table.intern(word);
      if (!id.ok()) {
        raise_error(id.error());
        return false;
      }
      if (kind == 0) {
        table.set_break(*id);
      } else {
        table.set_connector(*id);
      }
    }
  }
  return true;
}

// A token run as a tuple of str.
PyObject* parts_tuple(const TokenTable& table, const std::vector<uint32_t>& tokens) {
  Ref parts(PyTuple_New(static_cast<Py_ssize_t>(tokens.size())));
  if (!parts) return nullptr;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view text = table.text(tokens[i]);
    PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (!s) return nullptr;
    // PyTuple_SetItem steals s, so on a later failure the tuple's Ref frees every part already
    // stored.
    PyTuple_SetItem(parts.get(), static_cast<Py_ssize_t>(i), s);
  }
  return parts.release();
}

// A pass as a list of (parts, score).
PyObject* pass_list(const TokenTable& table, const PhrasePass& pass) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const Phrase& phrase : pass) {
    Ref parts(parts_tuple(table, phrase.parts));
    Ref score(PyFloat_FromDouble(phrase.score));
    // Both Refs are tested together, so a failure in either frees the other and leaves the
    // exception set.
    if (!parts || !score) return nullptr;
    Ref entry(PyTuple_Pack(2, parts.get(), score.get()));
    if (!entry || PyList_Append(list.get(), entry.get()) < 0) return nullptr;
  }
  return list.release();
}

// One list per pass, in the order the passes vector gives them.
PyObject* passes_list(const TokenTable& table, const std::vector<PhrasePass>& passes) {
  Ref out(PyList_New(0));
  if (!out) return nullptr;
  for (const PhrasePass& pass : passes) {
    Ref list(pass_list(table, pass));
    if (!list || PyList_Append(out.get(), list.get()) < 0) return nullptr;
  }
  return out.release();
}

const char kLearnDoc[] =
    "_learn_phrases(documents, connector_words, delimiter, scoring, threshold, min_count,\n"
    "               max_length, breaks=None)\n"
    "--\n"
    "\n"
    "Learns phrases from documents (a sequence of sequences of str).  scoring is\n"
    "'default' or 'npmi'.  Returns the passes, in order: each a list of\n"
    "(parts, score), parts a tuple of str (first token, connectors, last token),\n"
    "sorted by the parts joined with delimiter.  breaks: words no phrase spans\n"
    "(None for none).";
const char* const kLearnParams[] = {"documents", "connector_words", "delimiter", "scoring",
                                    "threshold", "min_count",       "max_length", "breaks"};
// Eight parameters, the doc string giving a default only to breaks.
const Signature kLearnSig{"_learn_phrases()", kLearnParams, 8, 8, 7};

PyObject* learn(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    PhraseOptions options;
    std::string_view delimiter;
    std::string_view scoring;
    if (!bind(kLearnSig, args, kwargs, slots) ||
        !arg_str(slots[2], "delimiter", &delimiter) || !arg_str(slots[3], "scoring", &scoring) ||
        !arg_f64(slots[4], "threshold", &options.threshold) ||
        !arg_u64(slots[5], "min_count", &options.min_count) ||
        !arg_u32(slots[6], "max_length", &options.max_length)) {
      return nullptr;
    }
    // Any value other than the two names raises ValueError; "default" keeps the scoring
    // PhraseOptions was built with.
    if (scoring == "npmi") {
      options.scoring = PhraseScoring::kNpmi;
    } else if (scoring != "default") {
      PyErr_Format(PyExc_ValueError, "scoring must be 'default' or 'npmi', not '%s'",
                   std::string(scoring).c_str());
      return nullptr;
    }
    options.delimiter = std::string(delimiter);
    TokenTable table;
    TokenDocuments docs;
    // Word kinds are read first so connector and break words get their ids and marks before any
    // document token is interned.
    if (!read_word_kinds(slots[1], slots[7], table) || !read_token_lists(slots[0], table, &docs)) {
      return nullptr;
    }
    Result<std::vector<PhrasePass>> passes = [&] {
      // The GIL is released only for the duration of learn_phrases; released.interrupt() lets the
      // call see an interrupt request and stop.
      GilReleased released;
      return learn_phrases(table, docs, options, released.interrupt());
    }();
    if (!passes.ok()) return raise_error(passes.error());
    // The table is passed along so every id in the passes can be turned back into its text.
    return passes_list(table, *passes);
  });
}

// passes as learn returns them (scores are read but not used).
bool read_passes(PyObject* slot, std::string_view delimiter, TokenTable& table,
                 std::vector<PhrasePass>* passes) {
  const Py_ssize_t num_passes = sequence_size(slot);
  if (num_passes < 0) {
    PyErr_SetString(PyExc_TypeError, "argument 'passes': must be a sequence of passes");
    return false;
  }
  for (Py_ssize_t p = 0; p < num_passes; ++p) {
    Ref pass_obj(item(slot, p));
    if (!pass_obj) return false;
    const Py_ssize_t size = sequence_size(pass_obj.get());
    if (size < 0) {
      PyErr_Format(PyExc_TypeError, "argument 'passes': pass %zd is not a sequence", p);
      return false;
    }
    PhrasePass pass;
    for (Py_ssize_t k = 0; k < size; ++k) {
      Ref entry(item(pass_obj.get(), k));
      if (!entry) return false;
      // An entry must have exactly two items; only the parts are read, and the score is ignored.
      Ref parts(sequence_size(entry.get()) == 2 ? item(entry.get(), 0) : nullptr);
      const Py_ssize_t num_parts = parts ? sequence_size(parts.get()) : -1;
      // A phrase needs at least two parts; num_parts is -1 when parts is missing or not a sequence
      // other than str.
      if (num_parts < 2) {
        if (!PyErr_Occurred()) {
          PyErr_Format(PyExc_TypeError,
                       "argument 'passes': phrase %zd of pass %zd is not (parts, score) "
                       "with two or more parts",
                       k, p);
        }
        return false;
      }
      Phrase phrase;
      for (Py_ssize_t i = 0; i < num_parts; ++i) {
        Ref part(item(parts.get(), i));
        std::string_view text;
        // The view borrows the part's UTF-8, and intern is called while the part Ref still holds
        // the object.
        if (!part || !utf8_of(part.get(), "passes", "a part of a phrase", &text)) return false;
        Result<uint32_t> id = table.intern(text);
        if (!id.ok()) {
          raise_error(id.error());
          return false;
        }
        phrase.parts.push_back(*id);
      }
      pass.push_back(std::move(phrase));
    }
    // Runs once per pass after all its phrases are read, interning the joined tokens with
    // delimiter before the next pass is read.
    Result<void> interned = intern_phrase_tokens(table, pass, delimiter);
    if (!interned.ok()) {
      raise_error(interned.error());
      return false;
    }
    passes->push_back(std::move(pass));
  }
  return true;
}

// The arguments documents, passes, connector_words and breaks, in the
// order that keeps ids stable: kinds first, then the phrases, then the
// documents.
bool read_phrased_input(PyObject* documents, PyObject* passes_slot, PyObject* connectors,
                        PyObject* breaks, std::string_view delimiter, TokenTable& table,
                        TokenDocuments* docs, std::vector<PhrasePass>* passes) {
  // Short-circuits, so a failure in one reader leaves the later arguments unread.
  return read_word_kinds(connectors, breaks, table) &&
         read_passes(passes_slot, delimiter, table, passes) &&
         read_token_lists(documents, table, docs);
}

const char kApplyDoc[] =
    "_apply_phrases(documents, passes, connector_words, delimiter, breaks=None)\n"
    "--\n"
    "\n"
    "Applies passes (as _learn_phrases returns them) to documents, a sequence\n"
    "of sequences of str; returns a new list of lists of str.";
const char* const kApplyParams[] = {"documents", "passes", "connector_words", "delimiter",
                                    "breaks"};
const Signature kApplySig{"_apply_phrases()", kApplyParams, 5, 5, 4};

PyObject* apply(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    std::string_view delimiter;
    if (!bind(kApplySig, args, kwargs, slots) || !arg_str(slots[3], "delimiter", &delimiter)) {
      return nullptr;
    }
    TokenTable table;
    TokenDocuments docs;
    std::vector<PhrasePass> passes;
    // A token the phrases leave alone comes out as the str it came in as.
    std::vector<Ref> strings;
    if (!read_word_kinds(slots[2], slots[4], table) ||
        !read_passes(slots[1], delimiter, table, &passes) ||
        !read_token_lists(slots[0], table, &docs, &strings)) {
      return nullptr;
    }
    {
      GilReleased released;
      // apply_phrases rewrites docs in place; token_lists then turns its ids back into str under
      // the GIL.
      apply_phrases(table, passes, docs);
    }
    return token_lists(table, docs, &strings);
  });
}

const char kTokenizeDoc[] =
    "_tokenize_texts(texts, token_regex=None)\n"
    "--\n"
    "\n"
    "Each text's tokens, found and lower-cased as Corpus.from_strings does\n"
    "(token_regex or the default pattern): a list of lists of str.";
const char* const kTokenizeParams[] = {"texts", "token_regex"};
const Signature kTokenizeSig{"_tokenize_texts()", kTokenizeParams, 2, 2, 1};

PyObject* tokenize(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    StrList texts;
    std::optional<std::string_view> token_regex;
    // texts must be a list of str; token_regex is left empty when it is None, and the default
    // pattern is then used.
    if (!bind(kTokenizeSig, args, kwargs, slots) || !arg_str_list(slots[0], "texts", &texts) ||
        !arg_opt_str(slots[1], "token_regex", &token_regex)) {
      return nullptr;
    }
    TokenTable table;
    TokenDocuments docs;
    Result<void> done = [&]() -> Result<void> {
      GilReleased released;
      const Interrupt interrupt = released.interrupt();
      // Compiling the pattern happens without the GIL too; an invalid pattern returns its error
      // from the lambda and is raised below.
      KORRIN_ASSIGN_OR_RETURN(Tokenizer tokenizer,
                              Tokenizer::compile(token_regex.value_or(kDefaultTokenRegex)));
      for (size_t d = 0; d < texts.items.size(); ++d) {
        // The interrupt is checked only every 4096 texts, starting with the first, to keep the
        // check cheap.
        if (d % 4096 == 0 && interrupt.requested()) return interrupted_error();
        std::optional<Error> error;
        tokenizer.for_each_token(texts.items[d], [&](std::string_view token) {
          // The callback cannot stop the tokenizer, so after the first intern error later tokens
          // are skipped and the error is returned once the text is done.
          if (error) return;
          Result<uint32_t> id = table.intern(token);
          if (!id.ok()) {
            error = id.error();
          } else {
            docs.tokens.push_back(*id);
          }
        });
        if (error) return *std::move(error);
        // Offsets end each text, as read_token_lists does, so token_lists can split the tokens
        // back into documents.
        docs.offsets.push_back(docs.tokens.size());
      }
      return {};
    }();
    if (!done.ok()) return raise_error(done.error());
    // No strings vector here, so every distinct token id becomes one new str shared by all its
    // uses.
    return token_lists(table, docs);
  });
}

const char kCountsDoc[] =
    "_phrase_counts(documents, passes, connector_words, delimiter, breaks=None)\n"
    "--\n"
    "\n"
    "The counts the next pass of phrases is learned from, over documents with\n"
    "passes applied: (total_tokens, words, word_counts, candidates,\n"
    "candidate_counts); words and candidates (tuples of str) in no set order,\n"
    "the counts lists of int.  Counts of parts of a corpus add up to those of\n"
    "the whole (_select_phrases takes the sums).";
const char* const kCountsParams[] = {"documents", "passes", "connector_words", "delimiter",
                                     "breaks"};
const Signature kCountsSig{"_phrase_counts()", kCountsParams, 5, 5, 4};

PyObject* counts_of(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    std::string_view delimiter;
    if (!bind(kCountsSig, args, kwargs, slots) || !arg_str(slots[3], "delimiter", &delimiter)) {
      return nullptr;
    }
    TokenTable table;
    TokenDocuments docs;
    std::vector<PhrasePass> passes;
    if (!read_phrased_input(slots[0], slots[1], slots[2], slots[4], delimiter, table, &docs,
                            &passes)) {
      return nullptr;
    }
    Result<PhraseCounts> counts = [&] {
      GilReleased released;
      apply_phrases(table, passes, docs);
      // Both steps run under one GIL release; the passes are applied before counting so the counts
      // are for the next pass.
      return count_phrase_candidates(table, docs, released.interrupt());
    }();
    if (!counts.ok()) return raise_error(counts.error());
    Ref words(PyList_New(0));
    Ref word_counts(PyList_New(0));
    Ref candidates(PyList_New(0));
    Ref candidate_counts(PyList_New(0));
    if (!words || !word_counts || !candidates || !candidate_counts) return nullptr;
    // Takes ownership of item, so a new object is freed even if the append fails; a null item
    // makes it return false with the creating call's exception still set.
    auto append = [](PyObject* list, PyObject* item) {
      Ref owned(item);
      return owned && PyList_Append(list, owned.get()) == 0;
    };
    for (uint32_t t = 0; t < counts->token_counts.size(); ++t) {
      // Ids with a zero count, such as connectors or phrase texts that never occur, are left out
      // of words.
      if (counts->token_counts[t] == 0) continue;
      const std::string_view text = table.text(t);
      if (!append(words.get(), PyUnicode_FromStringAndSize(
                                   text.data(), static_cast<Py_ssize_t>(text.size()))) ||
          !append(word_counts.get(), PyLong_FromUnsignedLongLong(counts->token_counts[t]))) {
        return nullptr;
      }
    }
    for (const auto& [key, count] : counts->pairs) {
      // A pair key packs the first token id in the high 32 bits and the second in the low: ids 3
      // and 7 give the key (3 << 32) | 7.
      const std::vector<uint32_t> parts = {static_cast<uint32_t>(key >> 32),
                                           static_cast<uint32_t>(key)};
      if (!append(candidates.get(), parts_tuple(table, parts)) ||
          !append(candidate_counts.get(), PyLong_FromUnsignedLongLong(count))) {
        return nullptr;
      }
    }
    // Candidates come from pairs, short runs and longer runs in turn, all in the same two lists,
    // so each count lines up with its candidate.
    for (const auto& [key, count] : counts->short_runs) {
      if (!append(candidates.get(), parts_tuple(table, key.tokens())) ||
          !append(candidate_counts.get(), PyLong_FromUnsignedLongLong(count))) {
        return nullptr;
      }
    }
    for (const auto& [parts, count] : counts->runs) {
      if (!append(candidates.get(), parts_tuple(table, parts)) ||
          !append(candidate_counts.get(), PyLong_FromUnsignedLongLong(count))) {
        return nullptr;
      }
    }
    Ref total(PyLong_FromUnsignedLongLong(counts->total_tokens));
    if (!total) return nullptr;
    return PyTuple_Pack(5, total.get(), words.get(), word_counts.get(), candidates.get(),
                        candidate_counts.get());
  });
}

// counts[i] of a sequence of non-negative ints.
bool read_counts(PyObject* seq, const char* name, Py_ssize_t expected,
                 std::vector<uint64_t>* out) {
  const Py_ssize_t size = sequence_size(seq);
  // A non-sequence gives -1, which never equals expected, so it is reported as ValueError unless
  // an error was already set.
  if (size != expected) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_ValueError, "%s must be a sequence of %zd counts", name, expected);
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < size; ++i) {
    Ref value(item(seq, i));
    if (!value) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(value.get());
    // -1 as unsigned is also a valid count, so the error check decides; negative ints and non-ints
    // raise here.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out->push_back(v);
  }
  return true;
}

const char kSelectDoc[] =
    "_select_phrases(total_tokens, words, word_counts, candidates, candidate_counts,\n"
    "                passes, connector_words, delimiter, scoring, threshold,\n"
    "                min_count, max_length)\n"
    "--\n"
    "\n"
    "The next pass of phrases from summed _phrase_counts (each word and each\n"
    "candidate listed once) after passes: a list of (parts, score) as\n"
    "_learn_phrases gives each pass.";
const char* const kSelectParams[] = {"total_tokens", "words", "word_counts", "candidates",
                                     "candidate_counts", "passes", "connector_words",
                                     "delimiter", "scoring", "threshold", "min_count",
                                     "max_length"};
const Signature kSelectSig{"_select_phrases()", kSelectParams, 12, 12, 12};

PyObject* select(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* slots[kMaxParams];
    PhraseOptions options;
    uint64_t total_tokens = 0;
    StrList words;
    std::string_view delimiter;
    std::string_view scoring;
    if (!bind(kSelectSig, args, kwargs, slots) ||
        !arg_u64(slots[0], "total_tokens", &total_tokens) ||
        !arg_str_list(slots[1], "words", &words) ||
        !arg_str(slots[7], "delimiter", &delimiter) || !arg_str(slots[8], "scoring", &scoring) ||
        !arg_f64(slots[9], "threshold", &options.threshold) ||
        !arg_u64(slots[10], "min_count", &options.min_count) ||
        !arg_u32(slots[11], "max_length", &options.max_length)) {
      return nullptr;
    }
    if (scoring == "npmi") {
      options.scoring = PhraseScoring::kNpmi;
    } else if (scoring != "default") {
      PyErr_Format(PyExc_ValueError, "scoring must be 'default' or 'npmi', not '%s'",
                   std::string(scoring).c_str());
      return nullptr;
    }
    options.delimiter = std::string(delimiter);
    TokenTable table;
    std::vector<PhrasePass> passes;
    std::vector<uint64_t> word_counts;
    std::vector<uint64_t> candidate_counts;
    // No breaks argument is taken here; connectors and the earlier passes are read first so ids
    // match how _phrase_counts assigned kinds.
    if (!read_word_kinds(slots[6], nullptr, table) ||
        !read_passes(slots[5], delimiter, table, &passes) ||
        !read_counts(slots[2], "word_counts", static_cast<Py_ssize_t>(words.items.size()),
                     &word_counts)) {
      return nullptr;
    }
    std::vector<uint32_t> word_ids;
    for (std::string_view word : words.items) {
      Result<uint32_t> id = table.intern(word);
      if (!id.ok()) return raise_error(id.error());
      word_ids.push_back(*id);
    }
    // The candidates as documents of their tokens: each is one token run.
    TokenDocuments candidates;
    // Each candidate is read as a document of its tokens; without a strings vector all of them are
    // interned by text.
    if (!read_token_lists(slots[3], table, &candidates) ||
        !read_counts(slots[4], "candidate_counts",
                     static_cast<Py_ssize_t>(candidates.offsets.size() - 1),
                     &candidate_counts)) {
      return nullptr;
    }
    PhraseCounts counts;
    counts.total_tokens = total_tokens;
    // Sized to the whole table after all interning, so every id read above is in range.
    counts.token_counts.assign(table.size(), 0);
    for (size_t i = 0; i < word_ids.size(); ++i) {
      // Only ids the table calls words get counts; a listed word that is not one, such as a
      // connector, has its count dropped.
      if (table.is_word(word_ids[i])) counts.token_counts[word_ids[i]] += word_counts[i];
    }
    for (size_t c = 0; c + 1 < candidates.offsets.size(); ++c) {
      const auto begin = candidates.tokens.begin() + static_cast<ptrdiff_t>(candidates.offsets[c]);
      const auto end =
          candidates.tokens.begin() + static_cast<ptrdiff_t>(candidates.offsets[c + 1]);
      if (end - begin < 2) {
        PyErr_Format(PyExc_ValueError, "candidate %zu has fewer than two tokens", c);
        return nullptr;
      }
      if (end - begin == 2) {
        // Packed the same way _phrase_counts unpacks pairs, so a summed pair lands on the key it
        // came from.
        counts.pairs[(uint64_t{*begin} << 32) | *(begin + 1)] += candidate_counts[c];
      } else if (end - begin <= static_cast<ptrdiff_t>(ShortRun::kMaxTokens)) {
        counts.short_runs[ShortRun::of(&*begin, static_cast<size_t>(end - begin))] +=
            candidate_counts[c];
      } else {
        counts.runs[std::vector<uint32_t>(begin, end)] += candidate_counts[c];
      }
    }
    // Selection runs with the GIL held, unlike learning and applying.
    Result<PhrasePass> pass = select_phrases(table, counts, options);
    if (!pass.ok()) return raise_error(pass.error());
    return pass_list(table, *pass);
  });
}

// Sentinel-terminated, as the CPython method tables require.
PyMethodDef functions[] = {
    {"_learn_phrases", as_cfunction(learn), METH_VARARGS | METH_KEYWORDS, kLearnDoc},
    {"_apply_phrases", as_cfunction(apply), METH_VARARGS | METH_KEYWORDS, kApplyDoc},
    {"_tokenize_texts", as_cfunction(tokenize), METH_VARARGS | METH_KEYWORDS, kTokenizeDoc},
    {"_phrase_counts", as_cfunction(counts_of), METH_VARARGS | METH_KEYWORDS, kCountsDoc},
    {"_select_phrases", as_cfunction(select), METH_VARARGS | METH_KEYWORDS, kSelectDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Returns the static table itself; callers must not free it.
PyMethodDef* phrase_functions() { return functions; }

}  // namespace korrin::python
