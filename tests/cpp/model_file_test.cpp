// Tests of the model file (engine/model_file.h) and its checksum
// (base/crc32c.h): bit-exact round trips, full and compact; refusal of
// damaged, truncated and foreign bytes; atomic saving; and golden files of
// format 1.0 that later versions of the code must still read.
//
// Setting KORRIN_WRITE_MODEL_FILES=<dir> makes GoldenFiles write the fixture's
// files into <dir> instead of checking them: the golden files and the fuzz
// seeds are made that way.
#include "engine/model_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/crc32c.h"
#include "base/system_limits.h"
#include "engine/infer.h"
#include "engine/train.h"
#include "output/log_likelihood.h"
#include "testing/blocking_calls.h"
#include "testing/temp_dir.h"
#include "testing/test_corpora.h"

namespace korrin {
namespace {

// ---- Fixture ---------------------------------------------------------------

// Three topics trained on five short documents (one empty) over six words,
// with labels and a multi-byte word so every string section has content.
const FittedModel& trained_model() {
  // Built on first use and then shared by every test. The fixed seed and options make each run
  // train the same model.
  static const FittedModel model = [] {
    // The second argument is the number of word types. The document lengths are 5, 4, 0, 6 and 3,
    // which makes 18 tokens; GoldenFiles expects exactly these as doc_offsets and topic_totals.
    Corpus corpus = testing::make_corpus(
        {{0, 1, 2, 0, 1}, {3, 4, 5, 3}, {}, {0, 5, 2, 2, 4, 1}, {4, 4, 3}}, 6);
    corpus.vocabulary[1] = "caf\xC3\xA9";
    // The second label is empty, so a zero-length string must survive the round trip as its own
    // entry, not vanish.
    corpus.doc_labels = {"news", "", "empty", "sport", "news"};
    TrainOptions options;
    options.num_topics = 3;
    options.iterations = 30;
    options.burn_in = 10;
    options.optimize_interval = 10;
    options.num_samples = 2;
    options.sample_interval = 5;
    options.seed = 11;
    Result<FittedModel> fitted = train(corpus, options);
    // ADD_FAILURE rather than an ASSERT macro, because ASSERT returns void and cannot sit in a
    // lambda that returns a model.
    if (!fitted.ok()) ADD_FAILURE() << fitted.error().message;
    return std::move(fitted).value();
  }();
  return model;
}

// Comparing bit patterns makes EXPECT_EQ strict where == on doubles is not. A NaN then equals
// itself, and -0.0 differs from 0.0.
std::vector<uint64_t> bits(const std::vector<double>& values) {
  std::vector<uint64_t> out;
  for (const double v : values) out.push_back(std::bit_cast<uint64_t>(v));
  return out;
}

// Every field equal, doubles by their bits.  A compact `got` must have empty
// training-state arrays instead of `want`'s.
void expect_same_model(const FittedModel& got, const FittedModel& want, bool compact) {
  const model::TopicModel& g = got.state;
  const model::TopicModel& w = want.state;
  EXPECT_EQ(bits(g.alpha), bits(w.alpha));
  // The braces build a temporary vector, so three scalars are compared in one check.
  EXPECT_EQ(bits({g.alpha_sum, g.beta, g.beta_sum}), bits({w.alpha_sum, w.beta, w.beta_sum}));
  EXPECT_EQ(g.num_topics, w.num_topics);
  EXPECT_EQ(g.num_types, w.num_types);
  EXPECT_EQ(g.topic_mask, w.topic_mask);
  EXPECT_EQ(g.count_shift, w.count_shift);
  EXPECT_EQ(g.topic_totals, w.topic_totals);
  // For a compact load only emptiness is checked. The scalars and topic_totals compared above must
  // still match, so compact keeps them.
  if (compact) {
    EXPECT_TRUE(g.word_topic_counts.empty() && g.word_offsets.empty() &&
                g.topic_assignments.empty() && g.doc_offsets.empty());
  } else {
    EXPECT_EQ(g.word_topic_counts, w.word_topic_counts);
    EXPECT_EQ(g.word_offsets, w.word_offsets);
    EXPECT_EQ(g.topic_assignments, w.topic_assignments);
    EXPECT_EQ(g.doc_offsets, w.doc_offsets);
  }
  EXPECT_EQ(got.vocabulary, want.vocabulary);
  EXPECT_EQ(got.doc_names, want.doc_names);
  EXPECT_EQ(got.doc_labels, want.doc_labels);
  EXPECT_EQ(bits(got.word_topic), bits(want.word_topic));
  EXPECT_EQ(bits(got.doc_topic), bits(want.doc_topic));
}

// On failure the check is recorded and an empty string is returned. The caller then fails on its
// comparison instead of reading a failed Result's value.
std::string to_bytes(const FittedModel& model, bool compact) {
  Result<std::string> bytes = model_to_bytes(model, compact);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message;
  return bytes.ok() ? *bytes : std::string();
}

// A missing or unreadable file reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t get_u32(std::string_view b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);  // the test machine is little-endian
  return v;
}

// Both setters overwrite in place and never grow the string, so the caller must keep at + 4 or at
// + 8 within b.
void set_u32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void set_u64(std::string& b, size_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); }

// The file offset of section `id` (1-based), read from the table.
size_t section_offset(std::string_view b, uint32_t id) {
  // The header is 20 bytes and each table entry is also 20: a 4-byte id, then this 8-byte offset,
  // then an 8-byte length at +12. Example: section 4's offset is read at 20 + 60 + 4 = 84.
  uint64_t offset;
  std::memcpy(&offset, b.data() + 20 + 20 * (id - 1) + 4, 8);
  return static_cast<size_t>(offset);
}

// Recomputes the checksum after an edit, so that the edit reaches the
// section checks.
void reseal(std::string& b) {
  // The checksum covers every byte but the last four and is stored in them. Without resealing,
  // most edits would be refused by the checksum before reaching the check a test wants to see.
  set_u32(b, b.size() - 4, crc32c(std::string_view(b).substr(0, b.size() - 4)));
}

// ---- CRC-32C ---------------------------------------------------------------

TEST(Crc32cTest, KnownVectors) {
  struct Case {
    std::string bytes;
    uint32_t crc;
  };
  std::string ascending;
  for (int i = 0; i < 32; ++i) ascending.push_back(static_cast<char>(i));
  // Includes the empty input, the common nine-digit check string, all-zero and all-one blocks, and
  // a run of ascending bytes.
  const Case cases[] = {
      {"", 0x00000000u},
      {"123456789", 0xE3069283u},
      {std::string(32, '\0'), 0x8A9136AAu},
      {std::string(32, '\xFF'), 0x62A8AB43u},
      {ascending, 0x46DD794Eu},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crc32c(c.bytes), c.crc) << "size " << c.bytes.size();
    // The portable path started from 0 must equal crc32c, so crc32c is the extend operation
    // applied from an initial value of 0.
    EXPECT_EQ(crc32c_extend_portable(0, c.bytes), c.crc) << "size " << c.bytes.size();
    // The split runs from 0 to size inclusive, so both an empty prefix and an empty tail are
    // extended. Continuing a partial checksum must give the checksum of the whole.
    for (size_t split = 0; split <= c.bytes.size(); ++split) {
      const std::string_view all = c.bytes;
      EXPECT_EQ(crc32c_extend(crc32c(all.substr(0, split)), all.substr(split)), c.crc);
    }
  }
}

// The instruction path (where the processor has it) and the tables agree on
// every length and alignment, including the tails shorter than a step.
TEST(Crc32cTest, FastAndPortablePathsAgree) {
  // There are 16 spare bytes, so an offset of up to 7 plus the largest size, 4096, stays inside
  // the buffer.
  std::string bytes(4096 + 16, '\0');
  uint64_t x = 0x9E3779B97F4A7C15u;
  for (char& c : bytes) {
    // A xorshift generator with a fixed start, so every run checks the same pseudo-random bytes.
    // Only the top byte of each state is used.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  for (size_t offset = 0; offset < 8; ++offset) {
    // The sizes straddle 8, 16 and 64, so tails shorter than a step and exact multiples are both
    // covered at each of the eight alignments.
    for (size_t size : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4096}) {
      const std::string_view part = std::string_view(bytes).substr(offset, size);
      ASSERT_EQ(crc32c(part), crc32c_extend_portable(0, part)) << offset << " " << size;
      // A nonzero starting value checks that both paths continue a running checksum, not only one
      // that starts from zero.
      ASSERT_EQ(crc32c_extend(0x12345678u, part), crc32c_extend_portable(0x12345678u, part));
    }
  }
}

// ---- Round trips -----------------------------------------------------------

TEST(ModelFileTest, RoundTripIsBitExact) {
  // The trained fixture, and a copy with doubles a text format would lose:
  // a NaN with a payload, negative zero, a denormal, infinity.
  FittedModel odd = trained_model();
  odd.word_topic[0] = std::bit_cast<double>(uint64_t{0x7FF8000000ABCDEFu});
  odd.word_topic[1] = -0.0;
  odd.doc_topic[2] = std::numeric_limits<double>::denorm_min();
  // Infinity goes into a scalar field, so the special values are tried outside the arrays too.
  odd.state.beta_sum = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    const FittedModel* model;
    bool compact;
    bool through_file;
  };
  const Case cases[] = {
      {"full, bytes", &trained_model(), false, false},
      {"compact, bytes", &trained_model(), true, false},
      {"full, file", &trained_model(), false, true},
      {"compact, file", &trained_model(), true, true},
      {"odd doubles, full", &odd, false, true},
      {"odd doubles, compact", &odd, true, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting as an error means a case that never assigns it fails the ok check below.
    Result<FittedModel> loaded = Error{ErrorKind::kIo, "not run"};
    if (c.through_file) {
      const std::string path = dir.file("model.kmd");
      ASSERT_TRUE(save_model(*c.model, path, c.compact).ok());
      // The file save_model writes must be byte for byte what model_to_bytes returns.
      EXPECT_EQ(read_file(path), to_bytes(*c.model, c.compact));
      loaded = load_model(path);
    } else {
      loaded = model_from_bytes(to_bytes(*c.model, c.compact));
    }
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    expect_same_model(*loaded, *c.model, c.compact);
    // One encoding per record: saving what was loaded gives the same bytes.
    EXPECT_EQ(to_bytes(*loaded, c.compact), to_bytes(*c.model, c.compact));
  }
}

// A regular file is read in one run of its size; a FIFO, which has no size,
// chunk by chunk.  Both give the model back.
TEST(ModelFileTest, LoadsFromAFifoWithoutAKnownSize) {
  TempDir dir;
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const FittedModel& model = trained_model();
  Result<FittedModel> loaded = Error{ErrorKind::kIo, "not run"};
  // Opening a FIFO blocks until both ends are open. The load therefore runs on its own thread
  // while save_model writes from this one, and it is joined before anything is checked.
  std::thread reader([&] { loaded = load_model(fifo); });
  Result<void> saved = save_model(model, fifo, false);
  reader.join();
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  expect_same_model(*loaded, model, false);
}

// A stream has no size to check: its first bytes are, as soon as they
// arrive, so that a device or a FIFO that never ends is refused at once
// instead of gathered until memory runs out; one whose header looks right is
// still stopped by the interrupt, which it asks every 4 MiB.
struct StreamCheck {
  // Atomic, because the writer thread adds to it while the loading thread reads it through ask.
  std::atomic<uint64_t> written{0};
  uint64_t stop_after = 0;
  // A plain function taking void*, the form Interrupt takes below. It answers true once the writer
  // has written at least stop_after bytes.
  static bool ask(void* self) {
    const auto* check = static_cast<const StreamCheck*>(self);
    return check->written.load() >= check->stop_after;
  }
};
// written can never reach UINT64_MAX, so rows using kNever must be ended by the header checks
// alone.
constexpr uint64_t kNever = UINT64_MAX;

TEST(ModelFileTest, EndlessStreamsAreRefusedOnTheirFirstBytes) {
  ::signal(SIGPIPE, SIG_IGN);  // a refused stream's writer sees EPIPE instead
  const std::string good = to_bytes(trained_model(), false);
  // Only the 20-byte header is copied. Byte 8 (major version) becomes 2, and below byte 12 (flags)
  // becomes 4, a bit other than compact.
  std::string version_2 = good.substr(0, 20);
  version_2[8] = 2;
  std::string flags_4 = good.substr(0, 20);
  flags_4[12] = 4;
  struct Row {
    const char* what;
    const char* device;   // read instead of a FIFO when set
    std::string prefix;   // the FIFO's first bytes, then `filler` without end
    std::string filler;
    uint64_t stop_after;  // the interrupt answers true once the writer wrote this much
    // Rows with an empty message expect kInterrupted instead of kInvalidData.
    std::string message;  // "" for kInterrupted
  };
  const std::string magic = "model file: the data at offset 0 does not start with the model file "
                            "magic: not a korrin model file";
  // In the last row the header is valid, so the loader keeps reading zeros. Its interrupt only
  // answers true after 16 << 20 = 16,777,216 bytes, that is 256 writes of 64 KiB.
  const Row rows[] = {
      {"/dev/zero", "/dev/zero", "", "", kNever, magic},
      {"/dev/urandom", "/dev/urandom", "", "", kNever, magic},
      {"a FIFO of junk", nullptr, "", "junk", kNever, magic},
      {"a FIFO of one byte at a time", nullptr, "", std::string(1, '\x89'), kNever, magic},
      {"a FIFO with another version", nullptr, version_2, std::string(4096, '\0'), kNever,
       "model file: version 2.0 at offset 8 is not supported; supported versions: 1.0"},
      {"a FIFO with unknown flags", nullptr, flags_4, std::string(4096, '\0'), kNever,
       "model file: flags at offset 12 are 4, only bit 0 (compact) may be set"},
      {"a FIFO with a good header, then zeros", nullptr, good.substr(0, 20),
       std::string(65536, '\0'), 16 << 20, ""},
  };
  TempDir dir;
  int fifo_number = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Device rows read the device directly and start no writer thread.
    std::string path = row.device != nullptr ? row.device : "";
    std::atomic<bool> stop{false};
    StreamCheck check;
    check.stop_after = row.stop_after;
    std::thread writer;
    if (row.device == nullptr) {
      path = dir.file("fifo" + std::to_string(fifo_number++));
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      // path is captured by copy and everything else by reference. row, stop and check outlive the
      // thread because it is joined before the iteration ends.
      writer = std::thread([&, path] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        // The prefix is written once, and a failed write skips the filler loop.
        bool ok = ::write(fd, row.prefix.data(), row.prefix.size()) >= 0;
        while (ok && !stop.load()) {
          const ssize_t n = ::write(fd, row.filler.data(), row.filler.size());
          // A write returning 0 or -1 (EPIPE once the loader has closed its end) stops the loop.
          ok = n > 0;
          if (ok) check.written += static_cast<uint64_t>(n);
        }
        ::close(fd);
      });
    }
    Result<FittedModel> loaded = Error{ErrorKind::kIo, "not run"};
    // The load must end within 20 s. The lambda passed last sets stop so the writer ceases.
    finishes_within(
        std::chrono::milliseconds(20000), [&] { loaded = load_model(path, Interrupt{StreamCheck::ask, &check}); },
        [&] { stop = true; });
    // stop is set in every case, so the join below never waits on a writer that is still looping.
    stop = true;
    if (writer.joinable()) writer.join();
    ASSERT_FALSE(loaded.ok());
    if (row.message.empty()) {
      EXPECT_EQ(loaded.error().kind, ErrorKind::kInterrupted) << loaded.error().message;
      // written having reached stop_after shows the interrupt, not a header check, ended the read.
      EXPECT_GE(check.written.load(), row.stop_after);
    } else {
      EXPECT_EQ(loaded.error().kind, ErrorKind::kInvalidData);
      EXPECT_EQ(loaded.error().message, row.message);
    }
  }
}

// A regular file's size is known before anything is read: one beyond the
// memory budget is refused without reading or allocating (a sparse file of
// that size takes no room on disk).
TEST(ModelFileTest, AFileBeyondTheMemoryBudgetIsRefusedUnread) {
  TempDir dir;
  const std::string path = dir.write("huge.kmd", to_bytes(trained_model(), false));
  const uint64_t budget = memory_budget_bytes();
  // Extends the file, sparse, to one byte over the budget. The size alone must cause the refusal.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(budget + 1)), 0);
  const auto started = std::chrono::steady_clock::now();
  const Result<FittedModel> loaded = load_model(path);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind, ErrorKind::kInvalidData);
  EXPECT_EQ(loaded.error().message, "model file: the file has " + std::to_string(budget + 1) +
                                        " bytes, more than the " + std::to_string(budget) +
                                        " that can sensibly be held in memory");
  // Five seconds bounds the check: reading or allocating the whole budget would take longer.
  EXPECT_LT(seconds, 5.0);  // refused, not read
}

TEST(ModelFileTest, CompactIsSmallerAndInfersTheSame) {
  const FittedModel& model = trained_model();
  const std::string full = to_bytes(model, false);
  const std::string compact = to_bytes(model, true);
  // Compact drops the training-state arrays, so its bytes must be fewer.
  EXPECT_LT(compact.size(), full.size());
  Result<FittedModel> from_compact = model_from_bytes(compact);
  ASSERT_TRUE(from_compact.ok()) << from_compact.error().message;

  // Each row holds one value per word type, matching the num_types passed below. The last row is
  // an empty document.
  const std::vector<std::vector<double>> rows = {{1, 0, 2, 0, 0, 1}, {0, 3, 0, 1, 1, 0}, {}};
  Result<InferDocuments> docs = documents_from_rows(rows, model.state.num_types);
  ASSERT_TRUE(docs.ok());
  Result<std::vector<double>> want = infer(model, *docs, 25, 5);
  Result<std::vector<double>> got = infer(*from_compact, *docs, 25, 5);
  ASSERT_TRUE(want.ok() && got.ok());
  // Bit-for-bit equal results mean the compact load changed nothing that inference reads for these
  // documents.
  EXPECT_EQ(bits(*got), bits(*want));
}

// What a compact file leaves out stays refused afterwards: the
// log-likelihood and a full save say why; a compact re-save gives the same
// bytes.
TEST(ModelFileTest, CompactModelRefusesWhatNeedsTheTrainingState) {
  const FittedModel& model = trained_model();
  // A freshly trained model is not compact; only the one loaded from compact bytes reports
  // compact.
  EXPECT_FALSE(model.compact());
  Result<FittedModel> loaded = model_from_bytes(to_bytes(model, true));
  ASSERT_TRUE(loaded.ok()) << loaded.error().message;
  EXPECT_TRUE(loaded->compact());
  // An empty corpus shows the refusal does not depend on any document.
  const Corpus none = testing::make_corpus({}, model.state.num_types);
  Result<double> ll = checked_log_likelihood(loaded->state, none);
  ASSERT_FALSE(ll.ok());
  EXPECT_EQ(ll.error().message,
            "this model was saved compact, without the per-token assignments "
            "log_likelihood needs; save it with compact=False");
  Result<std::string> full = model_to_bytes(*loaded, false);
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().kind, ErrorKind::kInvalidInput);
  EXPECT_EQ(full.error().message,
            "model file: this model was loaded from a compact file and has no training state "
            "to save; save it with compact=True");
  // Re-saving compact reproduces the original compact bytes exactly.
  EXPECT_EQ(to_bytes(*loaded, true), to_bytes(model, true));
}

// ---- Damaged and foreign bytes ---------------------------------------------

void expect_refused(std::string_view bytes, const std::string& what) {
  Result<FittedModel> loaded = model_from_bytes(bytes);
  ASSERT_FALSE(loaded.ok()) << what;
  EXPECT_EQ(loaded.error().kind, ErrorKind::kInvalidData) << what;
  // rfind at position 0 can only match at the start, so this checks that the message begins with
  // the prefix.
  EXPECT_EQ(loaded.error().message.rfind("model file: ", 0), 0u) << loaded.error().message;
}

TEST(ModelFileTest, EveryTruncationAndEveryFlippedByteIsRefused) {
  for (const bool compact : {false, true}) {
    const std::string good = to_bytes(trained_model(), compact);
    // n runs from 0 to size - 1, so every proper prefix, including the empty one, must be refused.
    for (size_t n = 0; n < good.size(); ++n) {
      expect_refused(std::string_view(good).substr(0, n), "truncated to " + std::to_string(n));
    }
    // One extra trailing byte is refused too, so the data's length must match its content exactly.
    expect_refused(good + '\0', "one byte appended");
    for (size_t i = 0; i < good.size(); ++i) {
      // The masks flip the low bit, the high bit and all bits of each byte, which gives three
      // parses per byte for each form.
      for (const uint8_t mask : {0x01, 0x80, 0xFF}) {
        std::string bad = good;
        bad[i] = static_cast<char>(bad[i] ^ mask);
        expect_refused(bad, "byte " + std::to_string(i) + " ^ " + std::to_string(mask));
      }
    }
  }
}

// Damage that the checks before each section's contents, or the contents
// checks themselves (resealed so that the checksum passes), must name.
TEST(ModelFileTest, RefusalsNameFieldAndOffset) {
  const std::string full = to_bytes(trained_model(), false);
  // The fixture's number of topics.
  const size_t k = 3;
  struct Case {
    const char* name;
    std::string bytes;
    std::string message;
  };
  // seal = false leaves the checksum stale. The header and table edits below still get their own
  // messages, so those checks run before the checksum is compared.
  const auto edit = [&](auto change, bool seal = true) {
    std::string b = full;
    change(b);
    if (seal) reseal(b);
    return b;
  };
  // Section 1 holds the scalars. It is 56 bytes long, since alpha must start at scalars + 56.
  const size_t scalars = section_offset(full, 1);
  const size_t vocabulary = section_offset(full, 4);
  const size_t doc_offsets = section_offset(full, 11);
  const size_t assignments = section_offset(full, 12);
  // The checksum takes the last 4 bytes, so its offset is where the data reported as past-the-end
  // stops.
  const std::string crc_at = std::to_string(full.size() - 4);
  // Worked values: 10 bytes is below the 24-byte minimum. Entry 11's length sits at 20 + 220 + 12
  // = 252 and is set to 1 << 62 = 4611686018427387904. Flipping the low bit of the last byte
  // changes the stored little-endian value by 0x01000000. Claiming 4 topics asks alpha for 32
  // bytes where 24 are stored. Mask 7 disagrees with 3 for 3 topics. Topic 3 is not below 3.
  const Case cases[] = {
      {"short", full.substr(0, 10),
       "model file: the data has 10 bytes, fewer than the 24 of the smallest model file"},
      {"foreign magic", "CRP2" + full.substr(4),
       "model file: the data at offset 0 does not start with the model file magic: not a "
       "korrin model file"},
      {"newer major", edit([](std::string& b) { b[8] = 2; }, false),
       "model file: version 2.0 at offset 8 is not supported; supported versions: 1.0"},
      {"newer minor", edit([](std::string& b) { b[10] = 1; }, false),
       "model file: version 1.1 at offset 8 is not supported; supported versions: 1.0"},
      {"unknown flag", edit([](std::string& b) { b[12] = 2; }, false),
       "model file: flags at offset 12 are 2, only bit 0 (compact) may be set"},
      {"compact flag on a full file", edit([](std::string& b) { b[12] = 1; }, false),
       "model file: section count at offset 16 is 12, expected 8 for a compact model"},
      {"section out of order", edit([](std::string& b) { set_u32(b, 40, 3); }, false),
       "model file: section entry 1 at offset 40 has id 3, expected 2 ('alpha')"},
      {"gap between sections", edit([&](std::string& b) { set_u64(b, 44, scalars + 57); }, false),
       "model file: section 'alpha' (entry at offset 40) starts at " +
           std::to_string(scalars + 57) + ", expected " + std::to_string(scalars + 56)},
      {"section past the end",
       edit([](std::string& b) { set_u64(b, 20 + 20 * 11 + 12, uint64_t{1} << 62); }, false),
       "model file: section 'topic_assignments' at offset " + std::to_string(assignments) +
           " has length 4611686018427387904, past the end of the data (" + crc_at + ")"},
      {"bad checksum", edit([](std::string& b) { b[b.size() - 1] ^= 1; }, false),
       "model file: checksum at offset " + crc_at + " does not match the data (stored " +
           std::to_string(get_u32(full, full.size() - 4) ^ 0x01000000u) + ", computed " +
           std::to_string(get_u32(full, full.size() - 4)) + ")"},
      {"one topic more than alpha holds",
       edit([&](std::string& b) { set_u64(b, scalars + 24, k + 1); }),
       "model file: section 'alpha' at offset " + std::to_string(scalars + 56) +
           " has 24 bytes, expected 32 (num_topics doubles)"},
      {"wrong mask", edit([&](std::string& b) { set_u32(b, scalars + 48, 7); }),
       "model file: topic_mask and count_shift at offset " + std::to_string(scalars + 48) +
           " are 7 and 2, expected 3 and 2 for 3 topics"},
      {"string past its section", edit([&](std::string& b) { set_u32(b, vocabulary, 1000); }),
       "model file: section 'vocabulary': string 0 at offset " + std::to_string(vocabulary) +
           " has length 1000, past the end of the section"},
      {"string not UTF-8", edit([&](std::string& b) { b[vocabulary + 4] = '\xC3'; }),
       "model file: section 'vocabulary': string 0 is not UTF-8 at offset " +
           std::to_string(vocabulary + 4)},
      {"doc offsets not from 0", edit([&](std::string& b) { set_u64(b, doc_offsets, 1); }),
       "model file: section 'doc_offsets': entry 0 at offset " + std::to_string(doc_offsets) +
           " is 1, expected 0"},
      {"topic not below K", edit([&](std::string& b) { set_u32(b, assignments, 3); }),
       "model file: section 'topic_assignments': topic 3 at offset " +
           std::to_string(assignments) + " is not below num_topics 3"},
  };
  for (const Case& c : cases) {
    Result<FittedModel> loaded = model_from_bytes(c.bytes);
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().kind, ErrorKind::kInvalidData) << c.name;
    // Each case must match the error kind and the exact message.
    EXPECT_EQ(loaded.error().message, c.message) << c.name;
  }
}

TEST(ModelFileTest, TopicTotalsMustMatchTheCounts) {
  // Moving one token to another topic keeps every topic below K but breaks
  // the totals the assignments imply.
  std::string b = to_bytes(trained_model(), false);
  // Section 12 holds one 4-byte topic per token.
  const size_t assignments = section_offset(b, 12);
  // (t + 1) % 3 keeps the topic within 0..2, so only the totals check can catch the change.
  set_u32(b, assignments, (get_u32(b, assignments) + 1) % 3);
  reseal(b);
  Result<FittedModel> loaded = model_from_bytes(b);
  ASSERT_FALSE(loaded.ok());
  // Only the prefix is checked, since the rest of the message depends on which topic's total
  // breaks first.
  EXPECT_NE(loaded.error().message.find("model file: section 'topic_totals': topic "),
            std::string::npos)
      << loaded.error().message;
}

// Packed counts that break the sampler's invariants while the topic totals
// could still agree: each word's slots are checked before the totals.
TEST(ModelFileTest, PackedCountsMustKeepTheSamplerInvariants) {
  const FittedModel& good = trained_model();
  const model::TopicModel& state = good.state;
  // A word with two non-empty entries, and one whose last entry has a topic
  // other than 0.
  uint64_t pair_word = state.num_types;
  uint64_t topic_word = state.num_types;
  uint64_t topic_slot = 0;
  for (uint64_t w = 0; w < state.num_types; ++w) {
    const std::span<const uint32_t> e = state.word_entries(w);
    // Empty slots (0) follow a word's entries, so a nonzero second entry means two non-empty
    // entries.
    if (e.size() >= 2 && e[1] != 0 && pair_word == state.num_types) pair_word = w;
    for (size_t i = 0; i < e.size(); ++i) {
      // The entry's topic bits must be nonzero and the next slot empty or absent. Clearing its
      // count then leaves a nonzero value that still sorts below the entries before it, so only
      // the count-0 check fires.
      if (e[i] != 0 && (e[i] & state.topic_mask) != 0 && (i + 1 == e.size() || e[i + 1] == 0) &&
          topic_word == state.num_types) {
        topic_word = w;
        topic_slot = state.word_offsets[w] + i;
      }
    }
  }
  ASSERT_LT(pair_word, state.num_types);
  ASSERT_LT(topic_word, state.num_types);
  const uint64_t first = state.word_offsets[pair_word];
  const uint32_t e0 = state.word_topic_counts[first];
  const uint32_t e1 = state.word_topic_counts[first + 1];
  // A word's entries are strictly descending, so swapping the first two must break the order.
  ASSERT_GT(e0, e1);
  const uint32_t shift = state.count_shift;
  // e1's count combined with e0's topic. Example with shift 2 and mask 3: e0 = 13 (count 3, topic
  // 1) and e1 = 6 (count 1, topic 2) give twin = 4 | 1 = 5. Five stays below 13, so only the
  // repeated topic is wrong.
  const uint32_t twin = ((e1 >> shift) << shift) | (e0 & state.topic_mask);
  // Topic bits only, with a count of zero.
  const uint32_t bare = state.word_topic_counts[topic_slot] & state.topic_mask;

  const std::string full = to_bytes(good, false);
  const auto counts_at = [&](uint64_t i) {
    // Section 10 stores each packed entry in 4 bytes, so slot i sits 4 * i bytes in.
    return std::to_string(section_offset(full, 10) + 4 * i);
  };
  const std::string w = std::to_string(pair_word);
  struct Case {
    const char* name;
    void (*change)(model::TopicModel&, uint64_t, uint64_t, uint32_t);
    uint64_t word;
    uint64_t slot;
    uint32_t value;
    std::string message;
  };
  // Each change ignores the arguments it does not need.
  const auto set_entry = [](model::TopicModel& s, uint64_t, uint64_t slot, uint32_t value) {
    s.word_topic_counts[slot] = value;
  };
  const auto swap_first = [](model::TopicModel& s, uint64_t word, uint64_t, uint32_t) {
    std::swap(s.word_topic_counts[s.word_offsets[word]],
              s.word_topic_counts[s.word_offsets[word] + 1]);
  };
  // One more (empty) slot for word 0: the arena and every later offset move.
  const auto extra_slot = [](model::TopicModel& s, uint64_t word, uint64_t, uint32_t) {
    // The new zero goes at word_offsets[word + 1], the end of this word's slots.
    s.word_topic_counts.insert(
        s.word_topic_counts.begin() + static_cast<ptrdiff_t>(s.word_offsets[word + 1]), 0u);
    for (uint64_t v = word + 1; v < s.word_offsets.size(); ++v) ++s.word_offsets[v];
  };
  const auto word0 = state.word_entries(0);
  uint64_t word0_tokens = 0;
  // An entry's count is e >> shift, and empty slots add 0.
  for (const uint32_t e : word0) word0_tokens += e >> shift;
  const Case cases[] = {
      {"entries out of order", swap_first, pair_word, 0, 0,
       "model file: section 'word_topic_counts': word " + w + ": entry " + std::to_string(e0) +
           " at offset " + counts_at(first + 1) + " is greater than the entry before it (" +
           std::to_string(e1) + ")"},
      {"empty slot before an entry", set_entry, pair_word, first, 0,
       "model file: section 'word_topic_counts': word " + w + ": entry " + std::to_string(e1) +
           " at offset " + counts_at(first + 1) + " is greater than the entry before it (0)"},
      {"topic twice", set_entry, pair_word, first + 1, twin,
       "model file: section 'word_topic_counts': word " + w + ": entry " + std::to_string(twin) +
           " at offset " + counts_at(first + 1) + " repeats topic " +
           std::to_string(e0 & state.topic_mask)},
      {"topic with count 0", set_entry, topic_word, topic_slot, bare,
       "model file: section 'word_topic_counts': word " + std::to_string(topic_word) +
           ": entry " + std::to_string(bare) + " at offset " + counts_at(topic_slot) +
           " has topic " + std::to_string(bare) + " but count 0"},
      {"one slot too many", extra_slot, 0, 0, 0,
       "model file: section 'word_offsets': word 0 at offset " +
           std::to_string(section_offset(full, 9)) + " has " +
           std::to_string(word0.size() + 1) + " slots, expected " +
           std::to_string(word0.size()) + " (the smaller of its " +
           std::to_string(word0_tokens) + " tokens and num_topics 3)"},
  };
  for (const Case& c : cases) {
    FittedModel bad = good;
    c.change(bad.state, c.word, c.slot, c.value);
    // to_bytes encodes the broken state without objecting. Only model_from_bytes checks it, so
    // these bytes need no resealing.
    Result<FittedModel> loaded = model_from_bytes(to_bytes(bad, false));
    ASSERT_FALSE(loaded.ok()) << c.name;
    EXPECT_EQ(loaded.error().kind, ErrorKind::kInvalidData) << c.name;
    EXPECT_EQ(loaded.error().message, c.message) << c.name;
  }
}

// ---- Saving ----------------------------------------------------------------

TEST(ModelFileTest, FailedSaveLeavesTheOldFile) {
  TempDir dir;
  const std::string path = dir.file("model.kmd");
  ASSERT_TRUE(save_model(trained_model(), path, true).ok());
  const std::string before = read_file(path);

  // The missing directory makes the save fail, and the message is the operating system's error
  // text.
  Result<void> missing = save_model(trained_model(), dir.file("missing/model.kmd"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

  // A model over 4 MiB, so that the writer asks the interrupt part-way.
  FittedModel big;
  big.state = model::TopicModel::create(1000, 600, 1.0, 0.01);
  big.vocabulary.assign(600, "w");
  big.word_topic.assign(600 * 1000, 0.5);
  // Answers true at the first ask, so the save is interrupted part-way through writing.
  const Interrupt stop{[](void*) { return true; }, nullptr};
  Result<void> interrupted = save_model(big, path, true, stop);
  ASSERT_FALSE(interrupted.ok());
  EXPECT_EQ(interrupted.error().kind, ErrorKind::kInterrupted);

  // After both failed saves the earlier file is unchanged.
  EXPECT_EQ(read_file(path), before);
  // No temporary or partial file is left next to it.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"model.kmd"});
  // Loading a missing file reports the same operating-system text.
  Result<FittedModel> loaded = load_model(dir.file("absent.kmd"));
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message, "No such file or directory (os error 2)");
}

// ---- Golden files of format 1.0 --------------------------------------------

TEST(ModelFileTest, GoldenFiles) {
  struct Case {
    const char* file;
    bool compact;
  };
  const Case cases[] = {{"model_file_v1.kmd", false}, {"model_file_v1_compact.kmd", true}};
  // When the variable is set, the current fixture is saved into it and the test is skipped instead
  // of checking the stored files.
  if (const char* out = std::getenv("KORRIN_WRITE_MODEL_FILES")) {
    for (const Case& c : cases) {
      ASSERT_TRUE(save_model(trained_model(), std::string(out) + "/" + c.file, c.compact).ok());
    }
    GTEST_SKIP() << "wrote the model files into " << out;
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // KORRIN_SHARED_DIR is a compile-time macro naming where the stored files live.
    const std::string path = std::string(KORRIN_SHARED_DIR) + "/" + c.file;
    Result<FittedModel> loaded = load_model(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    const FittedModel& m = *loaded;
    EXPECT_EQ(m.state.num_topics, 3u);
    EXPECT_EQ(m.state.num_types, 6u);
    EXPECT_EQ(m.vocabulary,
              (std::vector<std::string>{"w0", "caf\xC3\xA9", "w2", "w3", "w4", "w5"}));
    EXPECT_EQ(m.doc_names, (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4"}));
    EXPECT_EQ(m.doc_labels, (std::vector<std::string>{"news", "", "empty", "sport", "news"}));
    // The re-estimated hyperparameters, by their bits as the file stores them.
    EXPECT_EQ(bits({m.state.alpha_sum, m.state.beta, m.state.beta_sum}),
              (std::vector<uint64_t>{0x400b1d6552a507dcu, 0x3f9ee7265cedd051u,
                                     0x3fc72d5cc5b25c3du}));
    // 6 + 6 + 6 = 18, the fixture's token count.
    EXPECT_EQ(m.state.topic_totals, (std::vector<Count>{6, 6, 6}));
    EXPECT_EQ(m.state.doc_offsets.empty(), c.compact);
    if (!c.compact) {
      // These are the running sums of document lengths 5, 4, 0, 6 and 3. The empty third document
      // repeats 9.
      EXPECT_EQ(m.state.doc_offsets, (std::vector<uint64_t>{0, 5, 9, 9, 15, 18}));
    }
    // Each document's row sums to 1 (within rounding).
    for (size_t d = 0; d < 5; ++d) {
      // doc_topic stores three values per document, row by row.
      EXPECT_NEAR(m.doc_topic[3 * d] + m.doc_topic[3 * d + 1] + m.doc_topic[3 * d + 2], 1.0,
                  1e-12);
    }
    // Re-encoding what was loaded must reproduce the stored bytes, so the 1.0 encoding must stay
    // unchanged.
    EXPECT_EQ(to_bytes(m, c.compact), read_file(path));
  }
}

}  // namespace
}  // namespace korrin
