// Covered by tests/cpp/corpus_file_test.cpp.
#include "corpus/corpus_file.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/file_descriptor.h"
#include "corpus/quote.h"
#include "corpus/utf8.h"

namespace korrin {
namespace {

constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
constexpr size_t kMaxStringBytes = std::numeric_limits<uint16_t>::max();

// Smallest encodings of the records, used to bound reservations by the bytes
// left in the file: a word is a length, two counts; a document two lengths
// and a token count; a token one u32.
constexpr uint64_t kMinWordRecordBytes = 2 + 4 + 4;
constexpr uint64_t kMinDocRecordBytes = 2 + 2 + 4;
constexpr uint64_t kTokenBytes = sizeof(WordId);
// Elements reserved up front when the file's size is unknown (a pipe); the
// arrays then grow with the bytes actually read.
constexpr uint64_t kUnknownSizeReservation = 4096;
// Word ids of one document are read in slices of this many, so a damaged
// token count costs memory only as fast as real bytes arrive.
constexpr size_t kTokenSlice = size_t{1} << 16;

Error format_error(const char (&magic)[4]) {
  const std::string_view got(magic, 4);
  const std::string shown = check_utf8(got).error_len == 0 ? quote(got) : quote("?");
  return Error{ErrorKind::kInvalidData,
               "unrecognised corpus format (got " + shown + ", expected " +
                   quote(kCorpusFileMagic) +
                   "). Re-run preprocess to regenerate the corpus file."};
}

// Collects the file's bytes in a string: the calls of BufferedWriter that
// write_records makes, so both forms share one encoder.
class StringWriter {
 public:
  explicit StringWriter(std::string* out) : out_(out) {}

  Result<void> write(const void* data, size_t n) {
    out_->append(static_cast<const char*>(data), n);
    return {};
  }
  Result<void> write_u16(uint16_t v) {
    const char bytes[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
    return write(bytes, sizeof bytes);
  }
  Result<void> write_u32(uint32_t v) {
    const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    return write(bytes, sizeof bytes);
  }

 private:
  std::string* out_;
};

template <typename Writer>
Result<void> write_string(Writer& out, const std::string& s) {
  KORRIN_RETURN_IF_ERROR(out.write_u16(static_cast<uint16_t>(s.size())));
  return out.write(s.data(), s.size());
}

template <typename Writer>
Result<void> write_word_ids(Writer& out, const std::vector<WordId>& ids) {
  if constexpr (std::endian::native == std::endian::little) {
    return out.write(ids.data(), ids.size() * sizeof(WordId));
  } else {
    for (const WordId id : ids) KORRIN_RETURN_IF_ERROR(out.write_u32(id));
    return {};
  }
}

// Writes every record to `out` (a BufferedWriter or a StringWriter).
template <typename Writer>
Result<void> write_records(Writer& out, const Corpus& corpus) {
  KORRIN_RETURN_IF_ERROR(out.write(kCorpusFileMagic.data(), kCorpusFileMagic.size()));
  KORRIN_RETURN_IF_ERROR(out.write_u32(static_cast<uint32_t>(corpus.num_types())));
  KORRIN_RETURN_IF_ERROR(out.write_u32(static_cast<uint32_t>(corpus.num_docs())));
  for (size_t i = 0; i < corpus.num_types(); ++i) {
    KORRIN_RETURN_IF_ERROR(write_string(out, corpus.vocabulary[i]));
    KORRIN_RETURN_IF_ERROR(out.write_u32(corpus.doc_freqs[i]));
    KORRIN_RETURN_IF_ERROR(out.write_u32(corpus.word_counts[i]));
  }
  for (size_t d = 0; d < corpus.num_docs(); ++d) {
    KORRIN_RETURN_IF_ERROR(write_string(out, corpus.doc_names[d]));
    KORRIN_RETURN_IF_ERROR(write_string(out, corpus.doc_labels[d]));
    const std::vector<WordId>& ids = corpus.documents[d];
    KORRIN_RETURN_IF_ERROR(out.write_u32(static_cast<uint32_t>(ids.size())));
    KORRIN_RETURN_IF_ERROR(write_word_ids(out, ids));
  }
  return {};
}

// Writes every record to fd and the buffer's last bytes.
Result<void> write_corpus(int fd, const Corpus& corpus, Interrupt interrupt) {
  BufferedWriter out(fd, interrupt);
  KORRIN_RETURN_IF_ERROR(write_records(out, corpus));
  return out.flush();
}

// The exact size of the file of a representable record.
uint64_t encoded_size(const Corpus& corpus) {
  uint64_t total = kCorpusFileMagic.size() + 4 + 4;
  for (size_t i = 0; i < corpus.num_types(); ++i) {
    total += kMinWordRecordBytes + corpus.vocabulary[i].size();
  }
  for (size_t d = 0; d < corpus.num_docs(); ++d) {
    total += kMinDocRecordBytes + corpus.doc_names[d].size() + corpus.doc_labels[d].size() +
             kTokenBytes * corpus.documents[d].size();
  }
  return total;
}

// Refuses, before anything is written, a record the layout cannot represent:
// storing a shortened length or count would make the file load wrongly.
Result<void> check_representable(const Corpus& corpus) {
  KORRIN_CHECK(corpus.doc_freqs.size() == corpus.num_types() &&
               corpus.word_counts.size() == corpus.num_types() &&
               corpus.doc_names.size() == corpus.num_docs() &&
               corpus.doc_labels.size() == corpus.num_docs());
  auto refuse = [](std::string what) {
    return Error{ErrorKind::kInvalidInput, "cannot save corpus: " + std::move(what)};
  };
  auto too_long = [&](std::string_view what, size_t index, size_t bytes) {
    return refuse(std::string(what) + " " + std::to_string(index) + " is " +
                  std::to_string(bytes) +
                  " bytes long, more than the 65535 bytes a corpus file can store");
  };
  if (corpus.num_types() > kMaxU32) {
    return refuse("it has " + std::to_string(corpus.num_types()) +
                  " word types, more than the 4294967295 a corpus file can store");
  }
  if (corpus.num_docs() > kMaxU32) {
    return refuse("it has " + std::to_string(corpus.num_docs()) +
                  " documents, more than the 4294967295 a corpus file can store");
  }
  for (size_t i = 0; i < corpus.num_types(); ++i) {
    if (corpus.vocabulary[i].size() > kMaxStringBytes) {
      return too_long("word", i, corpus.vocabulary[i].size());
    }
  }
  for (size_t d = 0; d < corpus.num_docs(); ++d) {
    if (corpus.doc_names[d].size() > kMaxStringBytes) {
      return too_long("the name of document", d, corpus.doc_names[d].size());
    }
    if (corpus.doc_labels[d].size() > kMaxStringBytes) {
      return too_long("the label of document", d, corpus.doc_labels[d].size());
    }
    if (corpus.documents[d].size() > kMaxU32) {
      return refuse("document " + std::to_string(d) + " has " +
                    std::to_string(corpus.documents[d].size()) +
                    " tokens, more than the 4294967295 a corpus file can store");
    }
  }
  return {};
}

}  // namespace

// ---- read_str, load_corpus, corpus_from_bytes -------------------------------

namespace {

// The message of a read past the end of the data, the same as
// BufferedReader::read_exact gives at the end of a file.
constexpr const char kShortReadMessage[] = "failed to fill whole buffer";

// Reads a corpus file's bytes held in memory: the calls of BufferedReader
// that read_records makes, so both forms share one decoder and fail alike.
class StringReader {
 public:
  explicit StringReader(std::string_view bytes) : rest_(bytes) {}

  Result<void> read_exact(void* out, size_t n) {
    if (n > rest_.size()) {
      rest_ = {};
      return Error{ErrorKind::kInvalidData, kShortReadMessage};
    }
    if (n > 0) std::memcpy(out, rest_.data(), n);
    rest_.remove_prefix(n);
    return {};
  }
  Result<uint16_t> read_u16() {
    unsigned char b[2];
    KORRIN_RETURN_IF_ERROR(read_exact(b, sizeof b));
    return static_cast<uint16_t>(b[0] | b[1] << 8);
  }
  Result<uint32_t> read_u32() {
    unsigned char b[4];
    KORRIN_RETURN_IF_ERROR(read_exact(b, sizeof b));
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  }
  std::optional<uint64_t> bytes_remaining() const { return rest_.size(); }

 private:
  std::string_view rest_;  // the bytes not yet read
};

template <typename Reader>
Result<std::string> read_string(Reader& reader) {
  KORRIN_ASSIGN_OR_RETURN(const size_t len, reader.read_u16());
  std::string s;
  if (len == 0) return s;
  s.resize(len);
  KORRIN_RETURN_IF_ERROR(reader.read_exact(s.data(), len));
  const Utf8Check check = check_utf8(s);
  if (check.error_len > 0) {
    return Error{ErrorKind::kInvalidData,
                 "invalid utf-8 sequence of " + std::to_string(check.error_len) +
                     " bytes from index " + std::to_string(check.valid_up_to)};
  }
  if (check.error_len < 0) {
    return Error{ErrorKind::kInvalidData, "incomplete utf-8 byte sequence from index " +
                                              std::to_string(check.valid_up_to)};
  }
  return s;
}

// How many of `count` records to reserve room for: never more than the
// bytes left in the input could encode, so a damaged count cannot claim
// memory the input does not back.
template <typename Reader>
size_t bounded_reservation(const Reader& reader, uint64_t count, uint64_t min_record_bytes) {
  const std::optional<uint64_t> remaining = reader.bytes_remaining();
  const uint64_t cap = remaining ? *remaining / min_record_bytes : kUnknownSizeReservation;
  return static_cast<size_t>(std::min(count, cap));
}

template <typename Reader>
Result<std::vector<WordId>> read_word_ids(Reader& reader, uint32_t count) {
  std::vector<WordId> ids;
  ids.reserve(bounded_reservation(reader, count, kTokenBytes));
  size_t done = 0;
  while (done < count) {
    const size_t slice = std::min<size_t>(count - done, kTokenSlice);
    ids.resize(done + slice);
    KORRIN_RETURN_IF_ERROR(reader.read_exact(ids.data() + done, slice * sizeof(WordId)));
    if constexpr (std::endian::native != std::endian::little) {
      for (size_t k = done; k < done + slice; ++k) {
        const WordId v = ids[k];
        ids[k] = (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
      }
    }
    done += slice;
  }
  return ids;
}

// Reads the whole layout from `reader` (a CorpusReader or a StringReader).
template <typename Reader>
Result<Corpus> read_records(Reader& reader) {
  char magic[4];
  KORRIN_RETURN_IF_ERROR(reader.read_exact(magic, sizeof magic));
  if (std::string_view(magic, 4) != kCorpusFileMagic) return format_error(magic);
  Result<uint32_t> num_types = reader.read_u32();
  if (!num_types.ok()) return std::move(num_types).error();
  Result<uint32_t> num_docs = reader.read_u32();
  if (!num_docs.ok()) return std::move(num_docs).error();

  Corpus corpus;
  const size_t words_room = bounded_reservation(reader, *num_types, kMinWordRecordBytes);
  corpus.vocabulary.reserve(words_room);
  corpus.doc_freqs.reserve(words_room);
  corpus.word_counts.reserve(words_room);
  for (uint32_t i = 0; i < *num_types; ++i) {
    Result<std::string> word = read_string(reader);
    if (!word.ok()) return std::move(word).error();
    Result<uint32_t> doc_freq = reader.read_u32();
    if (!doc_freq.ok()) return std::move(doc_freq).error();
    Result<uint32_t> word_count = reader.read_u32();
    if (!word_count.ok()) return std::move(word_count).error();
    corpus.vocabulary.push_back(std::move(*word));
    corpus.doc_freqs.push_back(*doc_freq);
    corpus.word_counts.push_back(*word_count);
  }

  const size_t docs_room = bounded_reservation(reader, *num_docs, kMinDocRecordBytes);
  corpus.documents.reserve(docs_room);
  corpus.doc_names.reserve(docs_room);
  corpus.doc_labels.reserve(docs_room);
  for (uint32_t d = 0; d < *num_docs; ++d) {
    Result<std::string> name = read_string(reader);
    if (!name.ok()) return std::move(name).error();
    Result<std::string> label = read_string(reader);
    if (!label.ok()) return std::move(label).error();
    Result<uint32_t> num_tokens = reader.read_u32();
    if (!num_tokens.ok()) return std::move(num_tokens).error();
    Result<std::vector<WordId>> ids = read_word_ids(reader, *num_tokens);
    if (!ids.ok()) return std::move(ids).error();
    // Later stages index arrays by word id; an id outside the vocabulary is
    // refused here so that no stage can read out of range.
    for (const WordId id : *ids) {
      if (id >= *num_types) {
        return Error{ErrorKind::kInvalidData,
                     "invalid word id " + std::to_string(id) + " in document " +
                         std::to_string(d) + " (" + quote(*name) +
                         "): the vocabulary has " + std::to_string(*num_types) +
                         " words"};
      }
    }
    corpus.documents.push_back(std::move(*ids));
    corpus.doc_names.push_back(std::move(*name));
    corpus.doc_labels.push_back(std::move(*label));
  }
  return corpus;
}

}  // namespace

Result<std::string> read_str(CorpusReader& reader) { return read_string(reader); }

Result<Corpus> load_corpus(std::string_view path, Interrupt interrupt) {
  Result<CorpusReader> opened = CorpusReader::open(path, interrupt);
  if (!opened.ok()) return std::move(opened).error();
  return read_records(*opened);
}

Result<Corpus> corpus_from_bytes(std::string_view bytes) {
  StringReader reader(bytes);
  return read_records(reader);
}

// ---- save_corpus, corpus_to_bytes -----------------------------------------

Result<void> save_corpus(const Corpus& corpus, std::string_view path, Interrupt interrupt) {
  if (path.find('\0') != std::string_view::npos) return nul_in_path_error();
  KORRIN_RETURN_IF_ERROR(check_representable(corpus));
  return replace_file(
      path, [&](int fd) { return write_corpus(fd, corpus, interrupt); }, interrupt);
}

Result<std::string> corpus_to_bytes(const Corpus& corpus) {
  KORRIN_RETURN_IF_ERROR(check_representable(corpus));
  const uint64_t size = encoded_size(corpus);
  std::string bytes;
  bytes.reserve(static_cast<size_t>(size));
  StringWriter out(&bytes);
  KORRIN_RETURN_IF_ERROR(write_records(out, corpus));
  KORRIN_CHECK(bytes.size() == size);
  return bytes;
}

}  // namespace korrin
