// Tests of the binary corpus file: layout, round trips, damaged input, the
// failure messages, and how a save treats the file it replaces.
#include "corpus/corpus_file.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/interruptible_io.h"
#include "gtest/gtest.h"
#include "testing/blocking_calls.h"
#include "testing/temp_dir.h"

// Records the largest single allocation, so a test can show that a damaged
// header does not make the loader claim memory the file does not back.
namespace {
// Largest request size seen by the replaced operator new. Tests reset it to 0 right before the
// call they measure, so only that call's allocations count. Relaxed ordering is enough because the
// value is read on the same thread after the call returns.
std::atomic<size_t> g_largest_allocation{0};
}  // namespace

// Every allocation in the test binary goes through here. It raises the recorded maximum and then
// allocates with malloc, so the delete overloads below must free with free.
void* operator new(size_t n) {
  size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
  // A failed compare_exchange_weak reloads `seen`. The loop therefore ends once the stored maximum
  // is at least n, or once n has been stored. Spurious failures just retry.
  while (n > seen && !g_largest_allocation.compare_exchange_weak(seen, n)) {
  }
  // Zero-byte requests still get a distinct non-null block, as operator new requires; malloc(0)
  // may return null.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// GCC cannot see that the replaced operator new allocates with malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form frees the same way as the unsized one, because both kinds of allocation come from
// malloc.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace korrin {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened reads as an empty string, so a
// missing file compares unequal to any non-empty expectation instead of throwing.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates any existing file first, so a shorter write never leaves old bytes after the new ones.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Accepts only digits and lowercase a to f. Every other character, including the spaces in the
// constants below, is skipped. A final unpaired nibble is dropped. For example, "4 3" gives one
// byte, 0x43.
std::string from_hex(std::string_view hex) {
  std::string bytes;
  int high = -1;
  for (const char ch : hex) {
    int v;
    if (ch >= '0' && ch <= '9') {
      v = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      v = ch - 'a' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      // The first nibble of the pair goes in the high half: '4' then '3' gives 4 << 4 | 3 = 0x43.
      bytes += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  return bytes;
}

// The corpus of the count matrix [[1, 0], [0, 2]] and its 72-byte file.
Corpus example_corpus() {
  // Word ids 0 and 1 name the words "0" and "1". Document 0 holds word 0 once and document 1 holds
  // word 1 twice. Each word appears in one document (doc_freqs 1, 1), and the totals are 1 and 2
  // (word_counts).
  Corpus c;
  c.vocabulary = {"0", "1"};
  c.documents = {{0}, {1, 1}};
  c.doc_names = {"doc_0", "doc_1"};
  c.doc_labels = {"", ""};
  c.doc_freqs = {1, 1};
  c.word_counts = {1, 2};
  return c;
}

// The sizes follow reference_encoding on example_corpus. The magic and two counts take 12 bytes.
// Each word takes 2 + 1 + 4 + 4 = 11 bytes, so the documents start at 34. doc_0 takes 7 + 2 + 4 +
// 4 = 17 bytes, ending at 51. doc_1 takes 7 + 2 + 4 + 8 = 21 bytes, ending at 72.
const std::string kExampleBytes = from_hex(
    "43 52 50 32 02 00 00 00 02 00 00 00"
    " 01 00 30 01 00 00 00 01 00 00 00"
    " 01 00 31 01 00 00 00 02 00 00 00"
    " 05 00 64 6f 63 5f 30 00 00 01 00 00 00 00 00 00 00"
    " 05 00 64 6f 63 5f 31 00 00 02 00 00 00 01 00 00 00 01 00 00 00");

// Checks the six arrays one by one, so a mismatch names the array that differs instead of
// reporting an unequal corpus.
void expect_same_corpus(const Corpus& got, const Corpus& want) {
  EXPECT_EQ(got.vocabulary, want.vocabulary);
  EXPECT_EQ(got.documents, want.documents);
  EXPECT_EQ(got.doc_names, want.doc_names);
  EXPECT_EQ(got.doc_labels, want.doc_labels);
  EXPECT_EQ(got.doc_freqs, want.doc_freqs);
  EXPECT_EQ(got.word_counts, want.word_counts);
}

// An obviously right encoder: every field appended to one string.
std::string reference_encoding(const Corpus& c) {
  // All integers are little-endian. String lengths are 16 bits, and u16 masks the value, so the
  // output matches the real format only for corpora whose strings are all at most 65535 bytes.
  std::string out = "CRP2";
  auto u16 = [&](uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8 & 0xFF);
  };
  // A 32-bit value is written as its low half, then its high half, giving four little-endian
  // bytes.
  auto u32 = [&](uint32_t v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  auto str = [&](const std::string& s) {
    u16(static_cast<uint32_t>(s.size()));
    out += s;
  };
  // The layout, in order: the magic, the word count, the document count. Then each word as string,
  // document frequency and total count. Then each document as name, label, token count and its
  // ids.
  u32(static_cast<uint32_t>(c.vocabulary.size()));
  u32(static_cast<uint32_t>(c.documents.size()));
  for (size_t i = 0; i < c.vocabulary.size(); ++i) {
    str(c.vocabulary[i]);
    u32(c.doc_freqs[i]);
    u32(c.word_counts[i]);
  }
  for (size_t d = 0; d < c.documents.size(); ++d) {
    str(c.doc_names[d]);
    str(c.doc_labels[d]);
    u32(static_cast<uint32_t>(c.documents[d].size()));
    for (const WordId id : c.documents[d]) u32(id);
  }
  return out;
}

// A corpus whose records straddle many buffer boundaries: words and names of
// 0 to 300 bytes with multi-byte characters, documents of 0 to 5000 tokens
// (the longest bypass the 8192-byte buffer), one word of the maximal 65535
// bytes.  Counts are arbitrary: the file stores them as given.
Corpus random_corpus(uint32_t seed) {
  // Seeded Mersenne Twister, so each seed always builds the same corpus and a failure can be
  // reproduced.
  std::mt19937 rng(seed);
  // Pieces of one to four bytes, including a base letter followed by a combining mark, plus
  // whitespace. Text built from them is valid UTF-8 of mixed widths.
  const char* pieces[] = {"a", "z", "é", "日本", "😀", "e\xcc\x81", " ", "\t"};
  auto text = [&](size_t max_pieces) {
    std::string s;
    // Piece count is uniform over 0..max_pieces, so empty strings occur too.
    const size_t n = rng() % (max_pieces + 1);
    for (size_t k = 0; k < n; ++k) s += pieces[rng() % std::size(pieces)];
    return s;
  };
  Corpus c;
  const size_t num_types = 1500;
  for (size_t i = 0; i < num_types; ++i) {
    // The pieces contain no digits, so the decimal index is the whole trailing digit run. That
    // keeps all 1500 words distinct even when the random text is empty.
    c.vocabulary.push_back(text(40) + std::to_string(i));
    // Counts are random and unrelated to the documents, which shows that the file keeps them
    // without checking or recomputing them.
    c.doc_freqs.push_back(static_cast<Count>(rng()));
    c.word_counts.push_back(static_cast<Count>(rng()));
  }
  // 65534 'w' plus "7" is exactly 65535 bytes, the largest length a 16-bit field holds. The "7"
  // keeps it distinct from every other word.
  c.vocabulary[7] = std::string(65535 - 1, 'w') + "7";
  for (size_t d = 0; d < 120; ++d) {
    // Every tenth document has 5000 ids, which is 20000 bytes of tokens in one record. The rest
    // have 0 to 49.
    const size_t len = d % 10 == 0 ? 5000 : rng() % 50;
    std::vector<WordId> ids(len);
    for (WordId& id : ids) id = static_cast<WordId>(rng() % num_types);
    c.documents.push_back(std::move(ids));
    c.doc_names.push_back(text(60));
    // Every third label is empty, so zero-length strings appear on both the name and label paths.
    c.doc_labels.push_back(d % 3 == 0 ? "" : text(5));
  }
  return c;
}

TEST(CorpusFileTest, ExampleIsWrittenByteForByteAndReadBack) {
  TempDir dir;
  const std::string path = dir.file("example.crp");
  // The saved bytes must equal the hand-written constant exactly, not merely load back.
  ASSERT_TRUE(save_corpus(example_corpus(), path).ok());
  EXPECT_EQ(read_file(path), kExampleBytes);
  EXPECT_EQ(kExampleBytes.size(), 72u);

  Result<Corpus> loaded = load_corpus(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  expect_same_corpus(*loaded, example_corpus());
}

// Each case is saved over a large junk file, compared with the reference encoding, and loaded
// back.
TEST(CorpusFileTest, SaveMatchesReferenceEncodingAndRoundTrips) {
  Corpus no_docs;
  // A corpus with words but no documents, including an empty word.
  no_docs.vocabulary = {"ünïcödé", ""};
  no_docs.doc_freqs = {0, 3};
  no_docs.word_counts = {5, 0};
  // Document 0 has no tokens and an empty name, while document 1 gets a label with a multi-byte
  // character.
  Corpus empty_doc = example_corpus();
  empty_doc.documents[0].clear();
  empty_doc.doc_names[0] = "";
  empty_doc.doc_labels[1] = "label ✓";
  const struct {
    const char* name;
    Corpus corpus;
  } cases[] = {
      {"empty", Corpus{}},
      {"no documents", no_docs},
      {"empty document and name", empty_doc},
      {"random 1", random_corpus(1)},
      {"random 2", random_corpus(2)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("corpus.crp");
    // A larger file already there must be replaced, not partly overwritten.
    write_file(path, std::string(300000, 'x'));
    ASSERT_TRUE(save_corpus(c.corpus, path).ok());
    EXPECT_EQ(read_file(path), reference_encoding(c.corpus));
    Result<Corpus> loaded = load_corpus(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    expect_same_corpus(*loaded, c.corpus);
  }
  // After five saves over the same path, the directory holds only that file, so no temporary file
  // outlives a save.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"corpus.crp"});
}

TEST(CorpusFileTest, TrailingBytesAreIgnored) {
  TempDir dir;
  const std::string path = dir.file("c.crp");
  // A second magic after the last document is not read as another corpus; loading stops once the
  // header's document count is reached.
  write_file(path, kExampleBytes + "CRP2 and more");
  Result<Corpus> loaded = load_corpus(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  expect_same_corpus(*loaded, example_corpus());
}

// Any file shorter than a full corpus fails with the same message and kind: invalid data, not an
// I/O error.
TEST(CorpusFileTest, EveryTruncationFailsToFillTheBuffer) {
  TempDir dir;
  const std::string path = dir.file("cut.crp");
  const std::string big = reference_encoding(random_corpus(3));
  // Every cut of the example, and cuts of a large file inside long strings,
  // long token runs and at buffer boundaries.
  std::vector<std::pair<std::string, size_t>> cuts;
  // Cuts every prefix of the example, from empty up to 71 of its 72 bytes.
  for (size_t len = 0; len < kExampleBytes.size(); ++len) cuts.push_back({kExampleBytes, len});
  // Word 7 starts before byte 1210, since each earlier word record is at most 171 bytes, and it is
  // 65535 bytes long. So cuts 8191 to 8193 fall inside it, on both sides of the buffer size. The
  // cut at 70000 lies after it.
  for (size_t len : {size_t{8191}, size_t{8192}, size_t{8193}, size_t{70000}, big.size() / 2,
                     big.size() - 1}) {
    cuts.push_back({big, len});
  }
  for (const auto& [bytes, len] : cuts) {
    SCOPED_TRACE("length " + std::to_string(len));
    write_file(path, bytes.substr(0, len));
    Result<Corpus> loaded = load_corpus(path);
    // ASSERT stops this test at the first prefix that loads, because dereferencing the error of a
    // success would be meaningless.
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, "failed to fill whole buffer");
    EXPECT_EQ(loaded.error().kind, ErrorKind::kInvalidData);
  }
}

// One byte of the example (or its first four) changed, and the exact error.
TEST(CorpusFileTest, DamagedFilesFailWithTheirMessages) {
  // Shared tail of every bad-magic message. format() wraps the quoted magic the loader reports.
  const std::string kFormatTail = "). Re-run preprocess to regenerate the corpus file.";
  auto format = [&](const std::string& got) {
    return "unrecognised corpus format (got " + got + ", expected \"CRP2\"" + kFormatTail;
  };
  // Replaces the first four bytes and keeps the rest of a valid example, so the magic is the only
  // fault.
  auto with_magic = [](std::string magic) { return magic + kExampleBytes.substr(4); };
  // Changes one byte at a given offset. The offsets in the cases follow the layout traced at
  // kExampleBytes: word "0" sits at 12 + 2 = 14, the name "doc_1" at 51 + 2 = 53, and doc_1's last
  // id at 72 - 4 = 68.
  auto with_byte = [](size_t offset, char value) {
    std::string bytes = kExampleBytes;
    bytes[offset] = value;
    return bytes;
  };
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {with_magic("CRP1"), format("\"CRP1\"")},
      {with_magic("\xff\xff\xff\xff"), format("\"?\"")},
      {with_magic("PK\x03\x04"), format("\"PK\\u{3}\\u{4}\"")},
      {with_magic(std::string("\0\t\r\n", 4)), format("\"\\0\\t\\r\\n\"")},
      {with_magic("a\"\\\x7f"), format("\"a\\\"\\\\\\u{7f}\"")},
      // A combining acute accent would attach itself to the quote before it.
      {with_magic("e\xcc\x81x"), format("\"e\\u{301}x\"")},
      {with_magic("\xc2\xa0" "ab"), format("\"\\u{a0}ab\"")},
      {with_magic("crp2"), format("\"crp2\"")},
      // The word "0" at offset 14 replaced by one bad byte.
      {with_byte(14, '\xff'), "invalid utf-8 sequence of 1 bytes from index 0"},
      {with_byte(14, '\xc3'), "incomplete utf-8 byte sequence from index 0"},
      // The name "doc_1" at offsets 53..57 with a bad byte at index 3.
      {with_byte(56, '\x80'), "invalid utf-8 sequence of 1 bytes from index 3"},
      // The last word id of doc_1 (offset 68) set to 2, past the vocabulary.
      {with_byte(68, '\x02'),
       "invalid word id 2 in document 1 (\"doc_1\"): the vocabulary has 2 words"},
  };
  TempDir dir;
  const std::string path = dir.file("bad.crp");
  // Every damaged file must fail with its exact message and the invalid-data kind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    write_file(path, c.bytes);
    Result<Corpus> loaded = load_corpus(path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, c.message);
    EXPECT_EQ(loaded.error().kind, ErrorKind::kInvalidData);
  }
}

// Calls read_str directly on a reader over a 16-bit little-endian length, the text and four
// trailing bytes. Valid texts must come back unchanged with the reader right after the field.
// Invalid ones must give the first bad sequence's length and starting index.
TEST(CorpusFileTest, ReadStrReportsTheFirstBadUtf8Sequence) {
  const struct {
    std::string text;
    std::string message;  // empty when the text is valid
  } cases[] = {
      {"", ""},
      {"plain", ""},
      {"\xf0\x9f\x98\x80 \xe6\x97\xa5 \xc3\xa9", ""},
      {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", ""},  // U+FFFF, U+10FFFF
      {"ab\xe0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 2"},  // overlong
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xf5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xe2\x82" "X", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xf0\x9f\x98" "X", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"ok\xe2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"a\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 1"},
      {"\xe0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // not a prefix
  };
  TempDir dir;
  const std::string path = dir.file("str.bin");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.empty() ? c.text : c.message);
    std::string field;
    // Length prefix, low byte first, matching the u16 layout of reference_encoding.
    field += static_cast<char>(c.text.size() & 0xFF);
    field += static_cast<char>(c.text.size() >> 8);
    write_file(path, field + c.text + "tail");
    Result<CorpusReader> reader = CorpusReader::open(path);
    // Opening succeeds for any of these files. Only read_str is expected to fail.
    ASSERT_TRUE(reader.ok());
    Result<std::string> s = read_str(*reader);
    if (c.message.empty()) {
      ASSERT_TRUE(s.ok()) << s.error().message;
      EXPECT_EQ(*s, c.text);
      // The reader stands right after the field.
      char tail[4];
      // Reading "tail" right after a valid string proves read_str consumed exactly length + 2
      // bytes.
      ASSERT_TRUE(reader->read_exact(tail, 4).ok());
      EXPECT_EQ(std::string(tail, 4), "tail");
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message, c.message);
      EXPECT_EQ(s.error().kind, ErrorKind::kInvalidData);
    }
  }
}

// Each header or token count claims about four billion entries that the file does not contain.
// Loading must fail on the missing bytes without first reserving room for the claimed count.
TEST(CorpusFileTest, HugeCountsInAHeaderFailFastWithLittleMemory) {
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                       static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  const std::string kMax = u32(0xFFFFFFFF);
  // The two 11-byte word records of the example, at offsets 12 through 33.
  const std::string word_records = kExampleBytes.substr(12, 22);
  // doc_0's name record followed by an empty label; a token count follows in the last case.
  const std::string doc_head = from_hex("05 00 64 6f 63 5f 30 00 00");
  const std::string cases[] = {
      "CRP2" + kMax + u32(2) + kExampleBytes.substr(12),  // 2^32-1 words
      "CRP2" + u32(2) + kMax + kExampleBytes.substr(12),  // 2^32-1 documents
      "CRP2" + kMax + kMax,                               // both, nothing else
      // One document claiming 2^32-1 tokens, three of them present.
      "CRP2" + u32(2) + u32(1) + word_records + doc_head + kMax + u32(0) + u32(1) + u32(1),
  };
  TempDir dir;
  const std::string path = dir.file("huge.crp");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    write_file(path, cases[i]);
    // Reset just before the load, so the write_file above does not count toward the limit.
    g_largest_allocation = 0;
    Result<Corpus> loaded = load_corpus(path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, "failed to fill whole buffer");
    // Unbounded reservations would ask for gigabytes here.
    EXPECT_LT(g_largest_allocation.load(), size_t{1} << 20);
  }
}

// The in-memory forms: the bytes are the saved file's, and they load back
// into the same six arrays.
TEST(CorpusFileTest, BytesAreTheSavedFileAndLoadBack) {
  // The same words-but-no-documents corpus as in the round-trip test.
  Corpus no_docs;
  no_docs.vocabulary = {"ünïcödé", ""};
  no_docs.doc_freqs = {0, 3};
  no_docs.word_counts = {5, 0};
  const struct {
    const char* name;
    Corpus corpus;
  } cases[] = {
      {"example", example_corpus()},
      {"empty", Corpus{}},
      {"no documents", no_docs},
      {"random 6", random_corpus(6)},
  };
  TempDir dir;
  const std::string path = dir.file("corpus.crp");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saving and encoding the same corpus must give identical bytes, and both must match the
    // reference encoding.
    ASSERT_TRUE(save_corpus(c.corpus, path).ok());
    Result<std::string> bytes = corpus_to_bytes(c.corpus);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    EXPECT_EQ(*bytes, read_file(path));
    EXPECT_EQ(*bytes, reference_encoding(c.corpus));
    Result<Corpus> loaded = corpus_from_bytes(*bytes);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    expect_same_corpus(*loaded, c.corpus);
    // As in a file, bytes after the last document are ignored.
    Result<Corpus> trailing = corpus_from_bytes(*bytes + "CRP2 and more");
    ASSERT_TRUE(trailing.ok()) << trailing.error().message;
    expect_same_corpus(*trailing, c.corpus);
  }
  // The in-memory encoding of the example is the 72-byte constant.
  EXPECT_EQ(*corpus_to_bytes(example_corpus()), kExampleBytes);

  // corpus_to_bytes applies the same 65535-byte limit as save_corpus, with the same message and
  // the invalid-input kind.
  Corpus long_label = example_corpus();
  long_label.doc_labels[0] = std::string(65536, 'l');
  Result<std::string> refused = corpus_to_bytes(long_label);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(refused.error().message,
            "cannot save corpus: the label of document 0 is 65536 bytes long, more than the "
            "65535 bytes a corpus file can store");
}

// Bytes that are not a whole corpus file fail exactly as the same file does,
// and a damaged header claims no more memory than in a file.
TEST(CorpusFileTest, DamagedBytesFailAsTheSameFile) {
  auto u32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                       static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
  };
  // Same single-byte change as in DamagedFilesFailWithTheirMessages. Offsets 14 and 68 are the
  // first word's text and doc_1's last id.
  auto with_byte = [](size_t offset, char value) {
    std::string bytes = kExampleBytes;
    bytes[offset] = value;
    return bytes;
  };
  const std::string big = reference_encoding(random_corpus(3));
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  // A magic that is neither this format's nor its older version must fail the same way from bytes
  // as from a file.
  std::vector<Case> cases = {
      {"foreign magic", "CRP1" + kExampleBytes.substr(4),
       "unrecognised corpus format (got \"CRP1\", expected \"CRP2\"). Re-run preprocess to "
       "regenerate the corpus file."},
      {"model file magic", std::string("\x89KMO", 4) + kExampleBytes.substr(4),
       "unrecognised corpus format (got \"?\", expected \"CRP2\"). Re-run preprocess to "
       "regenerate the corpus file."},
      {"bad utf-8 in a word", with_byte(14, '\xff'),
       "invalid utf-8 sequence of 1 bytes from index 0"},
      {"incomplete utf-8", with_byte(14, '\xc3'), "incomplete utf-8 byte sequence from index 0"},
      {"word id past the vocabulary", with_byte(68, '\x02'),
       "invalid word id 2 in document 1 (\"doc_1\"): the vocabulary has 2 words"},
      {"huge counts, nothing else", "CRP2" + u32(0xFFFFFFFF) + u32(0xFFFFFFFF),
       "failed to fill whole buffer"},
      {"huge token count", "CRP2" + u32(2) + u32(1) + kExampleBytes.substr(12, 22) +
                               from_hex("05 00 64 6f 63 5f 30 00 00") + u32(0xFFFFFFFF) + u32(0),
       "failed to fill whole buffer"},
  };
  // Every prefix of the example, as in the truncation test.
  for (size_t len = 0; len < kExampleBytes.size(); ++len) {
    cases.push_back({"example cut at " + std::to_string(len), kExampleBytes.substr(0, len),
                     "failed to fill whole buffer"});
  }
  // Cuts of the large corpus: inside the 65535-byte word, after it, and one byte short of the end.
  for (size_t len : {size_t{8193}, size_t{70000}, big.size() - 1}) {
    cases.push_back({"large cut at " + std::to_string(len), big.substr(0, len),
                     "failed to fill whole buffer"});
  }
  TempDir dir;
  const std::string path = dir.file("bad.crp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.bytes);
    // The file load runs before the counter is reset, so the memory limit checks only
    // corpus_from_bytes.
    Result<Corpus> from_file = load_corpus(path);
    g_largest_allocation = 0;
    Result<Corpus> from_bytes = corpus_from_bytes(c.bytes);
    EXPECT_LT(g_largest_allocation.load(), size_t{1} << 20);
    ASSERT_FALSE(from_file.ok());
    ASSERT_FALSE(from_bytes.ok());
    EXPECT_EQ(from_bytes.error().message, c.message);
    EXPECT_EQ(from_file.error().message, c.message);
    EXPECT_EQ(from_bytes.error().kind, ErrorKind::kInvalidData);
    EXPECT_EQ(from_file.error().kind, ErrorKind::kInvalidData);
  }
}

// Bad paths fail with the operating system's message and the I/O kind, and a failed save must
// touch neither an existing file nor the directory.
TEST(CorpusFileTest, PathAndSystemErrors) {
  TempDir dir;
  const std::string existing = dir.file("existing.crp");
  write_file(existing, kExampleBytes);
  // A path with an embedded NUL cannot be passed to the system, so both load and save reject it
  // with their own message.
  const std::string nul_path = dir.file("a") + std::string(1, '\0') + "b";

  Result<Corpus> load_nul = load_corpus(nul_path);
  ASSERT_FALSE(load_nul.ok());
  EXPECT_EQ(load_nul.error().message, "file name contained an unexpected NUL byte");
  Result<void> save_nul = save_corpus(example_corpus(), nul_path);
  ASSERT_FALSE(save_nul.ok());
  EXPECT_EQ(save_nul.error().message, "file name contained an unexpected NUL byte");

  const struct {
    std::string path;
    std::string load_message;
    std::string save_message;
  } cases[] = {
      {dir.file("missing.crp"), "No such file or directory (os error 2)", ""},
      {dir.file("no-dir/c.crp"), "No such file or directory (os error 2)",
       "No such file or directory (os error 2)"},
      {dir.path(), "Is a directory (os error 21)", "Is a directory (os error 21)"},
      {dir.file("sub/"), "No such file or directory (os error 2)",
       "Is a directory (os error 21)"},
      {existing + "/child", "Not a directory (os error 20)", "Not a directory (os error 20)"},
      {"", "No such file or directory (os error 2)", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Result<Corpus> loaded = load_corpus(c.path);
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().message, c.load_message);
    EXPECT_EQ(loaded.error().kind, ErrorKind::kIo);
    // No save for missing.crp, because a save there would succeed and create the file that the
    // final directory check forbids.
    if (c.save_message.empty()) continue;
    Result<void> saved = save_corpus(example_corpus(), c.path);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().message, c.save_message);
  }
  // None of the failed saves replaced or removed the existing file.
  EXPECT_EQ(read_file(existing), kExampleBytes);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"existing.crp"});
}

// Each string is over 65535 bytes. The save must refuse before touching anything, whether the path
// holds an old file or nothing.
TEST(CorpusFileTest, UnrepresentableCorpusIsRefusedBeforeWriting) {
  Corpus long_word = example_corpus();
  long_word.vocabulary[1] = std::string(65536, 'a');
  Corpus long_name = example_corpus();
  long_name.doc_names[1] = std::string(70000, 'n');
  Corpus long_label = example_corpus();
  long_label.doc_labels[0] = std::string(65536, 'l');
  const struct {
    Corpus corpus;
    std::string message;
  } cases[] = {
      {long_word,
       "cannot save corpus: word 1 is 65536 bytes long, more than the 65535 bytes a corpus file "
       "can store"},
      {long_name,
       "cannot save corpus: the name of document 1 is 70000 bytes long, more than the 65535 "
       "bytes a corpus file can store"},
      {long_label,
       "cannot save corpus: the label of document 0 is 65536 bytes long, more than the 65535 "
       "bytes a corpus file can store"},
  };
  TempDir dir;
  const std::string old_file = dir.file("old.crp");
  write_file(old_file, "previous contents");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // One existing path and one fresh path per case; neither may be written or created.
    for (const std::string& path : {old_file, dir.file("new.crp")}) {
      Result<void> saved = save_corpus(c.corpus, path);
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().message, c.message);
      EXPECT_EQ(saved.error().kind, ErrorKind::kInvalidInput);
    }
  }
  // The old file keeps its contents and no new.crp or temporary file appears.
  EXPECT_EQ(read_file(old_file), "previous contents");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"old.crp"});
}

// What a forked child reported: the text its body returned (sent back through
// a pipe) and how it ended.  The child never returns into the test runner.
struct ChildReport {
  // Bytes the child wrote to the pipe; empty if the pipe or fork failed.
  std::string report;
  // False when the child was killed by a signal, or when the pipe, fork or waitpid failed.
  bool exited = false;
  // Exit code when exited, otherwise -1.
  int exit_status = -1;
};

// Runs body in a forked child so that process-wide changes, such as resource limits or a new user
// id, never reach the test runner.
template <typename Body>
ChildReport run_in_child(Body body) {
  ChildReport result;
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return result;
  const pid_t child = ::fork();
  if (child < 0) return result;
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The child ends with _exit, so the fork's copy of the test framework never runs its exit
    // handlers or flushes shared output.
    const std::string report = body();
    (void)!::write(pipe_fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  char buf[256];
  // The parent closes its own write end first. Otherwise the read loop would never see
  // end-of-file, because a write end would stay open in this process.
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) result.report.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  // The report is read to end-of-file before waiting, so a child blocked on a full pipe cannot
  // deadlock the wait.
  if (::waitpid(child, &status, 0) != child) return result;
  result.exited = WIFEXITED(status);
  result.exit_status = result.exited ? WEXITSTATUS(status) : -1;
  return result;
}

// A save that runs out of room part-way.  The file-size limit of a child
// process stands in for a full disk: writes past it fail with EFBIG.
TEST(CorpusFileTest, SaveFailingPartWayLeavesTheOldFileIntact) {
  TempDir dir;
  const std::string path = dir.file("keep.crp");
  write_file(path, kExampleBytes);
  // A distinctive mode, so the check below can tell whether the failed save disturbed the file's
  // permissions.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  const Corpus big = random_corpus(4);  // about 200 KB on disk

  // Ignoring SIGXFSZ makes a write past the limit return EFBIG instead of killing the child. The
  // 20000-byte limit is far below the roughly 200 KB the save needs.
  const ChildReport child = run_in_child([&]() -> std::string {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {20000, 20000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    Result<void> saved = save_corpus(big, path);
    return saved.ok() ? "saved" : saved.error().message;
  });
  // A child killed by a signal would not count as exited, so this assert catches a crash or a
  // signal that was not ignored.
  ASSERT_TRUE(child.exited);
  const std::string& message = child.report;

  // The save reports the write failure rather than "saved", with error number 27 (EFBIG).
  EXPECT_EQ(message, "File too large (os error 27)");
  const std::string after = read_file(path);
  EXPECT_TRUE(after == kExampleBytes) << "the old file now holds " << after.size() << " bytes";
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"keep.crp"});  // no temporary left
}

// /dev/full fails writes with ENOSPC (error 28), which must come back as an I/O error rather than
// be lost at close.
TEST(CorpusFileTest, WriteFailureOnADeviceIsReported) {
  // /dev/full accepts no byte: the 72 bytes fail when the buffer is written out.
  Result<void> saved = save_corpus(example_corpus(), "/dev/full");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message, "No space left on device (os error 28)");
  EXPECT_EQ(saved.error().kind, ErrorKind::kIo);
}

TEST(CorpusFileTest, PermissionBitsAreThoseOfANewOrTheReplacedFile) {
  TempDir dir;
  // The old umask is restored right after the save so later tests see the usual mask.
  const mode_t old_umask = ::umask(027);
  const std::string fresh = dir.file("fresh.crp");
  Result<void> saved = save_corpus(example_corpus(), fresh);
  ::umask(old_umask);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  // A new file gets 0666 filtered by the umask: 0666 & ~027 = 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0666 & ~027

  const std::string existing = dir.file("existing.crp");
  write_file(existing, "old");
  // A replaced file keeps its own mode, 0604, rather than taking the umask-derived mode of a new
  // file.
  ASSERT_EQ(::chmod(existing.c_str(), 0604), 0);
  ASSERT_TRUE(save_corpus(example_corpus(), existing).ok());
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(read_file(existing), kExampleBytes);
}

// Saving through a chain of links writes the final target and leaves every link in place. A
// dangling link's target is created.
TEST(CorpusFileTest, SaveWritesThroughSymbolicLinks) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("data").c_str(), 0755), 0);
  const std::string target = dir.file("data/real.crp");
  write_file(target, "old");
  // link2 -> link1 -> data/real.crp, both relative; dangling -> data/new.crp.
  ASSERT_EQ(::symlink("data/real.crp", dir.file("link1").c_str()), 0);
  ASSERT_EQ(::symlink("link1", dir.file("link2").c_str()), 0);
  ASSERT_EQ(::symlink("data/new.crp", dir.file("dangling").c_str()), 0);

  ASSERT_TRUE(save_corpus(example_corpus(), dir.file("link2")).ok());
  ASSERT_TRUE(save_corpus(example_corpus(), dir.file("dangling")).ok());

  EXPECT_EQ(read_file(target), kExampleBytes);
  EXPECT_EQ(read_file(dir.file("data/new.crp")), kExampleBytes);
  for (const char* link : {"link1", "link2", "dangling"}) {
    EXPECT_TRUE(fs::is_symlink(dir.file(link))) << link;
  }
  // The saves did not rewrite link2 to point straight at the final target.
  EXPECT_EQ(fs::read_symlink(dir.file("link2")), "link1");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"dangling", "data", "link1", "link2"}));

  // A link that points to itself; the save must report ELOOP (error 40) instead of replacing the
  // link.
  ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);
  Result<void> looped = save_corpus(example_corpus(), dir.file("loop"));
  ASSERT_FALSE(looped.ok());
  EXPECT_EQ(looped.error().message, "Too many levels of symbolic links (os error 40)");
}

// A FIFO is written directly (a rename would replace it with a regular file),
// and is read without a known size.
TEST(CorpusFileTest, FifoIsWrittenDirectlyAndReadWithoutAKnownSize) {
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  // Opening a FIFO blocks until both ends are open, so the load runs on another thread while this
  // thread saves.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Corpus corpus = random_corpus(5);
  // Starts as an error so that a reader thread that never assigns cannot pass the checks.
  Result<Corpus> loaded = Error{ErrorKind::kIo, "not run"};
  std::thread reader([&] { loaded = load_corpus(fifo); });
  Result<void> saved = save_corpus(corpus, fifo);
  reader.join();
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  expect_same_corpus(*loaded, corpus);
  struct stat st;
  // lstat confirms the path is still a FIFO and was not replaced by a regular file.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The rename that replaces a file needs only a writable directory; a save
// must still refuse a file the caller could not write into.  Run as root,
// the saves happen in a child that has become `nobody` (root may write any
// file), in a directory open to everyone.
TEST(CorpusFileTest, SaveRefusesAFileTheCallerMayNotWrite) {
  TempDir dir;
  // Lets the unprivileged child create files in the directory, so a refusal can only come from the
  // file's own permissions.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    mode_t mode;
    bool needs_root;  // the file must belong to another user
    std::string message;
  };
  // 0444 is refused even for its owner. As nobody, a 0644 file owned by root is refused, but a
  // 0666 one must be saved.
  const Case cases[] = {
      {"read-only.crp", 0444, false, "Permission denied (os error 13)"},
      {"not-mine.crp", 0644, true, "Permission denied (os error 13)"},
      {"open-to-all.crp", 0666, true, "saved"},  // the refusal is not blanket
  };
  std::vector<std::string> names;
  for (const Case& c : cases) {
    // Cases needing another owner are skipped unless running as root.
    if (c.needs_root && !root) continue;
    write_file(dir.file(c.name), "old contents");
    ASSERT_EQ(::chmod(dir.file(c.name).c_str(), c.mode), 0);
    names.push_back(c.name);
  }

  const ChildReport child = run_in_child([&]() -> std::string {
    // Exit code 2 marks a failed switch to nobody. The group changes first, because after setuid
    // the process could no longer change it.
    if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    std::string report;
    for (const std::string& name : names) {
      Result<void> saved = save_corpus(example_corpus(), dir.file(name));
      report += (saved.ok() ? std::string("saved") : saved.error().message) + "\n";
    }
    return report;
  });
  ASSERT_TRUE(child.exited && child.exit_status == 0) << "could not become nobody";
  const std::string& report = child.report;

  // The child wrote one line per saved name, in case order, so the lines are matched back to the
  // cases the same way.
  size_t line_start = 0;
  for (const Case& c : cases) {
    if (c.needs_root && !root) continue;
    SCOPED_TRACE(c.name);
    const size_t line_end = report.find('\n', line_start);
    ASSERT_NE(line_end, std::string::npos);
    EXPECT_EQ(report.substr(line_start, line_end - line_start), c.message);
    line_start = line_end + 1;
    // A refused save must leave the old contents; an allowed one must write the example.
    EXPECT_EQ(read_file(dir.file(c.name)), c.message == "saved" ? kExampleBytes : "old contents");
  }
  // Sorted into name order, matching the order in which entries() is compared in the other tests.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(dir.entries(), names);  // no temporary file left behind
}

// A FIFO whose other end nobody opens: the load waits for a writer, the save
// for a reader, until the interrupt stops them.
TEST(CorpusFileTest, FifosWithoutAPeerStopWhenInterrupted) {
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    SCOPED_TRACE("load");
    // The interrupt answers false twice and true from the third call on. The load must give up at
    // exactly that call.
    CountingInterrupt interrupt(/*answer_true_from=*/3);
    // Starts as success, so only the load's own failure can make the assertions pass.
    Result<Corpus> loaded = Corpus{};
    finishes_within(
        std::chrono::seconds(10), [&] { loaded = load_corpus(fifo, interrupt.get()); },
        [&] { open_and_close_writer(fifo); });
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error().kind, ErrorKind::kInterrupted);
    EXPECT_EQ(interrupt.calls(), 3);
  }
  {
    SCOPED_TRACE("save");
    // Same count for the save: interrupted on the third check.
    CountingInterrupt interrupt(/*answer_true_from=*/3);
    Result<void> saved;
    finishes_within(
        std::chrono::seconds(10),
        [&] { saved = save_corpus(example_corpus(), fifo, interrupt.get()); },
        [&] { drain_as_reader(fifo); });
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind, ErrorKind::kInterrupted);
    EXPECT_EQ(interrupt.calls(), 3);
  }
  struct stat st;
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The interrupted save left the FIFO in place and created no temporary file.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"pipe"});
}

// About 12 MB: the interrupt is asked once per 4 MiB in both directions, and
// when it answers true the save leaves the old file and no temporary file,
// and the load returns nothing.
TEST(CorpusFileTest, LargeTransfersAskTheInterruptAndStopCleanly) {
  Corpus big = example_corpus();
  // 3,000,000 ids at 4 bytes each is about 12,000,000 bytes. Divided by 4 MiB (4,194,304 bytes)
  // and rounded down, that is two checks in each direction.
  big.documents[1].assign(3000000, 1);
  big.word_counts[1] = 3000000;
  TempDir dir;
  const std::string path = dir.file("big.crp");

  CountingInterrupt counting_save;
  ASSERT_TRUE(save_corpus(big, path, counting_save.get()).ok());
  const std::string bytes = read_file(path);
  // Each check comes after a whole 4 MiB chunk, so the expected count is the file size divided by
  // kInterruptCheckBytes, rounded down.
  EXPECT_EQ(counting_save.calls(), static_cast<int>(bytes.size() / kInterruptCheckBytes));
  CountingInterrupt counting_load;
  Result<Corpus> loaded = load_corpus(path, counting_load.get());
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_EQ(loaded->documents, big.documents);
  EXPECT_EQ(counting_load.calls(), static_cast<int>(bytes.size() / kInterruptCheckBytes));

  // Answers true on its first call, stopping the load at the first 4 MiB mark.
  CountingInterrupt stop_load(/*answer_true_from=*/1);
  Result<Corpus> stopped_load = load_corpus(path, stop_load.get());
  ASSERT_FALSE(stopped_load.ok());
  EXPECT_EQ(stopped_load.error().kind, ErrorKind::kInterrupted);

  // Resets the file to the example, so a stopped save can be shown to leave it exactly as it was.
  write_file(path, kExampleBytes);
  CountingInterrupt stop_save(/*answer_true_from=*/1);
  Result<void> stopped_save = save_corpus(big, path, stop_save.get());
  ASSERT_FALSE(stopped_save.ok());
  EXPECT_EQ(stopped_save.error().kind, ErrorKind::kInterrupted);
  // A stopped save reports the interrupted kind with the message "interrupted", rather than any
  // write error.
  EXPECT_EQ(stopped_save.error().message, "interrupted");
  EXPECT_EQ(read_file(path), kExampleBytes);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"big.crp"});
}

}  // namespace
}  // namespace korrin
