// Covered by tests/cpp/fast_infer_test.cpp and tests/test_fast_infer.py.
#include "engine/fast_infer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <utility>

#include "absl/types/span.h"
#include "base/thread_pool.h"
#include "model/random.h"

namespace korrin {
namespace {

constexpr uint32_t kNoSlot = std::numeric_limits<uint32_t>::max();

// Work (about one weight evaluation) per block of documents handed to one
// task, and per thread between two interrupt checks.
constexpr uint64_t kBlockWork = uint64_t{1} << 14;
constexpr uint64_t kWaveWorkPerThread = uint64_t{1} << 22;

// Topics per block of the smoothing tables.
constexpr size_t kBlock = 16;

size_t num_blocks(size_t k_count) { return (k_count + kBlock - 1) / kBlock; }

// The smoothing tables of the call's distinct words.  Slot i holds the
// cumulative block masses C of words[i] in cumulative[i * B, (i + 1) * B);
// smoothing_mass[i] is its Q, 0 when the word has none.
struct WordTables {
  std::vector<uint32_t> slot_of_word;  // V entries, kNoSlot for words not used
  std::vector<WordId> words;
  std::vector<double> smoothing_mass;
  std::vector<double> cumulative;
};

// Builds the table of slot `slot` (word row word_row) as the header defines:
// each block summed in four lanes, so that no long chain of dependent
// additions bounds the build.
void build_table(const double* alpha, const double* word_row, size_t k_count, size_t slot,
                 WordTables& tables) {
  const size_t blocks = num_blocks(k_count);
  double* cumulative = tables.cumulative.data() + slot * blocks;
  double running = 0.0;
  for (size_t b = 0; b < blocks; ++b) {
    const size_t begin = b * kBlock;
    const size_t end = std::min(k_count, begin + kBlock);
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    if (end - begin == kBlock) {
      for (size_t k = begin; k < end; k += 4) {
        s0 += alpha[k] * word_row[k];
        s1 += alpha[k + 1] * word_row[k + 1];
        s2 += alpha[k + 2] * word_row[k + 2];
        s3 += alpha[k + 3] * word_row[k + 3];
      }
    } else {
      for (size_t k = begin; k < end; ++k) {
        const double a = alpha[k] * word_row[k];
        switch ((k - begin) & 3) {
          case 0: s0 += a; break;
          case 1: s1 += a; break;
          case 2: s2 += a; break;
          default: s3 += a; break;
        }
      }
    }
    running += (s0 + s1) + (s2 + s3);
    cumulative[b] = running;
  }
  const bool usable = running > 0.0 && running < std::numeric_limits<double>::infinity();
  tables.smoothing_mass[slot] = usable ? running : 0.0;
}

// Samples documents one at a time, each from its own generator.  Scratch
// lives as long as the sampler (one per block of documents).
class FastDocumentSampler {
 public:
  FastDocumentSampler(const FittedModel& model, const WordTables& tables)
      : k_count_(static_cast<size_t>(model.state.num_topics)),
        num_blocks_(num_blocks(k_count_)),
        alpha_(model.state.alpha.data()),
        alpha_sum_(model.state.alpha_sum),
        word_topic_(model.word_topic.data()),
        tables_(tables),
        counts_(k_count_, 0),
        position_(k_count_, 0),
        used_(k_count_),
        used_counts_(k_count_, 0),
        weights_(k_count_ + 3),
        group_weights_(k_count_ / 4 + 1) {}

  // Samples one document (runs of one word id) and writes its row.
  // REQUIRES: num_tokens >= 1 is the sum of run_counts; K >= 1.
  // Stops between two sweeps once `stop` is set; the row is then left
  // unwritten (the caller discards the call's result).
  void sample(RandomSource& random, absl::Span<const WordId> words,
              absl::Span<const Count> run_counts, uint64_t num_tokens, uint64_t n_iter,
              const std::atomic<bool>& stop, double* row) {
    const size_t k_count = k_count_;
    topics_.resize(static_cast<size_t>(num_tokens));
    num_used_ = 0;
    for (TopicId& topic : topics_) {
      topic = static_cast<TopicId>(random.uniform_below(k_count));
      add(topic);
    }
    for (uint64_t sweep = 0; sweep < n_iter; ++sweep) {
      if (stop.load(std::memory_order_relaxed)) {
        clear_counts();
        return;
      }
      TopicId* topic = topics_.data();
      for (size_t run = 0; run < words.size(); ++run) {
        const WordId w = words[run];
        const double* word_row = word_topic_ + static_cast<size_t>(w) * k_count;
        const size_t slot = tables_.slot_of_word[w];
        const double smoothing = tables_.smoothing_mass[slot];
        const double* cumulative = tables_.cumulative.data() + slot * num_blocks_;
        for (Count i = 0; i < run_counts[run]; ++i, ++topic) {
          remove(*topic);
          *topic = static_cast<TopicId>(walk_draw(random, word_row, smoothing, cumulative));
          add(*topic);
        }
      }
    }
    const double denominator = alpha_sum_ + static_cast<double>(num_tokens);
    for (size_t k = 0; k < k_count; ++k) {
      row[k] = (alpha_[k] + static_cast<double>(counts_[k])) / denominator;
    }
    clear_counts();
  }

 private:
  // Leaves the counts at zero for the next document: O(K_d), not O(K).
  void clear_counts() {
    for (size_t j = 0; j < num_used_; ++j) counts_[used_[j]] = 0;
    num_used_ = 0;
  }

  static constexpr size_t kNoTopic = std::numeric_limits<size_t>::max();

  void add(TopicId t) {
    if (counts_[t]++ == 0) {
      position_[t] = static_cast<TopicId>(num_used_);
      used_[num_used_] = t;
      used_counts_[num_used_++] = 1;
    } else {
      ++used_counts_[position_[t]];
    }
  }

  void remove(TopicId t) {
    const TopicId at = position_[t];
    if (--counts_[t] == 0) {
      const size_t last = --num_used_;
      const TopicId moved = used_[last];
      used_[at] = moved;
      used_counts_[at] = used_counts_[last];
      position_[moved] = at;
    } else {
      --used_counts_[at];
    }
  }

  // The walk the header defines: the document part over groups of four of
  // the document's topics, or the smoothing part; uniform_below(K) when
  // neither has usable mass.
  size_t walk_draw(RandomSource& random, const double* word_row, double smoothing,
                   const double* cumulative) {
    const size_t m = num_used_;
    const TopicId* used = used_.data();
    const Count* used_counts = used_counts_.data();
    double* weights = weights_.data();
    double* group_weights = group_weights_.data();
    // A last, partial group is padded with zero weights (weights_ has three
    // spare entries).
    const size_t full_groups = m / 4;
    const size_t groups = (m + 3) / 4;
    double document_mass = 0.0;
    for (size_t g = 0; g < full_groups; ++g) {
      const size_t j = 4 * g;
      const double c0 = static_cast<double>(used_counts[j]) * word_row[used[j]];
      const double c1 = static_cast<double>(used_counts[j + 1]) * word_row[used[j + 1]];
      const double c2 = static_cast<double>(used_counts[j + 2]) * word_row[used[j + 2]];
      const double c3 = static_cast<double>(used_counts[j + 3]) * word_row[used[j + 3]];
      weights[j] = c0;
      weights[j + 1] = c1;
      weights[j + 2] = c2;
      weights[j + 3] = c3;
      const double group = (c0 + c1) + (c2 + c3);
      group_weights[g] = group;
      document_mass += group;
    }
    if (groups != full_groups) {
      const size_t j = 4 * full_groups;
      for (size_t i = j; i < j + 4; ++i) {
        weights[i] = i < m ? static_cast<double>(used_counts[i]) * word_row[used[i]] : 0.0;
      }
      const double group = (weights[j] + weights[j + 1]) + (weights[j + 2] + weights[j + 3]);
      group_weights[full_groups] = group;
      document_mass += group;
    }
    const double total = document_mass + smoothing;
    size_t chosen = kNoTopic;
    if (total > 0.0 && total < std::numeric_limits<double>::infinity()) {
      const double r = total * random.uniform_unit();
      if (r < document_mass) {
        chosen = walk(r, m, groups);
      } else if (smoothing > 0.0) {
        chosen = smoothing_draw(smoothing * random.uniform_unit(), word_row, cumulative);
      } else {
        chosen = last_positive(0, m);
      }
    }
    if (chosen == kNoTopic) chosen = static_cast<size_t>(random.uniform_below(k_count_));
    return chosen;
  }

  // The smoothing part's topic for s in [0, Q) (by rounding perhaps Q),
  // as the header defines it; kNoTopic when no weight is positive.
  size_t smoothing_draw(double s, const double* word_row, const double* cumulative) const {
    const size_t blocks = num_blocks_;
    // The first block b with s < C[b].
    size_t low = 0;
    size_t high = blocks;
    while (low < high) {
      const size_t mid = low + (high - low) / 2;
      if (s < cumulative[mid]) {
        high = mid;
      } else {
        low = mid + 1;
      }
    }
    if (low == blocks) {
      // s >= Q, by rounding only: the last topic with positive weight.
      for (size_t k = k_count_; k-- > 0;) {
        if (alpha_[k] * word_row[k] > 0.0) return k;
      }
      return kNoTopic;
    }
    if (low != 0) s -= cumulative[low - 1];
    const size_t begin = low * kBlock;
    const size_t end = std::min(k_count_, begin + kBlock);
    size_t last_positive = kNoTopic;
    for (size_t k = begin; k < end; ++k) {
      const double a = alpha_[k] * word_row[k];
      s -= a;
      if (s < 0.0) return k;
      if (a > 0.0) last_positive = k;
    }
    return last_positive;
  }

  // The document part's topic for r in [0, P): the first group at which r
  // falls below 0, then the first weight of that group; the last positive
  // weight (of the group, or of all) when rounding leaves none.
  size_t walk(double r, size_t m, size_t groups) const {
    const double* weights = weights_.data();
    const double* group_weights = group_weights_.data();
    for (size_t g = 0; g < groups; ++g) {
      if (r - group_weights[g] < 0.0) {
        const size_t end = std::min(m, 4 * g + 4);
        for (size_t j = 4 * g; j < end; ++j) {
          r -= weights[j];
          if (r < 0.0) return used_[j];
        }
        return last_positive(4 * g, end);
      }
      r -= group_weights[g];
    }
    return last_positive(0, m);
  }

  // The last of the weights [begin, end) that is positive, as a topic;
  // kNoTopic when none is.
  size_t last_positive(size_t begin, size_t end) const {
    for (size_t j = end; j-- > begin;) {
      if (weights_[j] > 0.0) return used_[j];
    }
    return kNoTopic;
  }

  const size_t k_count_;
  const size_t num_blocks_;
  const double* const alpha_;
  const double alpha_sum_;
  const double* const word_topic_;
  const WordTables& tables_;
  std::vector<TopicId> topics_;       // grows to the largest document
  std::vector<Count> counts_;         // tokens per topic, K entries, zero between documents
  std::vector<TopicId> position_;     // where a used topic sits in used_
  std::vector<TopicId> used_;         // the topics with counts_ > 0, first num_used_
  std::vector<Count> used_counts_;    // counts_[used_[j]], by position
  size_t num_used_ = 0;
  std::vector<double> weights_;        // the current token's document weights, by used_ order,
                                       // then up to three zeros
  std::vector<double> group_weights_;  // their sums by groups of four
};

// How often a wave's watcher asks the interrupt while workers sample.
constexpr std::chrono::milliseconds kWatchInterval{20};

// Runs task(i) for i in [0, n) in waves, checking the interrupt on the
// calling thread before each wave.  work(i) estimates the cost of item i;
// items are grouped into tasks of about kBlockWork and waves of about
// kWaveWorkPerThread per thread.  Returns false when interrupted.
//
// With `stop` given, a wave runs on a helper thread (the pool's caller)
// while the calling thread keeps asking the interrupt every kWatchInterval
// and sets `stop` when it says so: the tasks read `stop` between sweeps, so
// a single long document (a huge n_iter) stops too.  Which thread drives
// the pool changes no result.
template <typename Work, typename Task>
bool run_in_waves(ThreadPool& pool, size_t n, const Interrupt& interrupt, Work&& work,
                  Task&& task, std::atomic<bool>* stop = nullptr) {
  const uint64_t wave_work = kWaveWorkPerThread * pool.num_threads();
  std::vector<std::pair<size_t, size_t>> blocks;  // [begin, end) of one task
  size_t begin = 0;
  while (begin < n) {
    if (interrupt.requested()) return false;
    blocks.clear();
    uint64_t in_wave = 0;
    size_t end = begin;
    while (end < n && in_wave < wave_work) {
      uint64_t in_block = 0;
      const size_t block_begin = end;
      while (end < n && in_block < kBlockWork) in_block += work(end++);
      blocks.emplace_back(block_begin, end);
      in_wave += in_block;
    }
    auto wave = [&] {
      pool.run(blocks.size(), [&](size_t b) { task(blocks[b].first, blocks[b].second); });
    };
    if (stop == nullptr || interrupt.check == nullptr) {
      wave();
    } else {
      std::future<void> done = std::async(std::launch::async, wave);
      while (done.wait_for(kWatchInterval) != std::future_status::ready) {
        if (!stop->load(std::memory_order_relaxed) && interrupt.requested()) {
          stop->store(true, std::memory_order_relaxed);
        }
      }
      done.get();  // rethrows what a task threw
      if (stop->load(std::memory_order_relaxed)) return false;
    }
    begin = end;
  }
  return true;
}

}  // namespace

Result<std::vector<double>> infer_fast(const FittedModel& model, const InferDocuments& docs,
                                       const FastInferOptions& options) {
  const model::TopicModel& state = model.state;
  const size_t k_count = static_cast<size_t>(state.num_topics);
  const uint64_t v_count = state.num_types;
  KORRIN_RETURN_IF_ERROR(check_infer_documents(model, docs));
  const size_t num_docs = docs.num_docs();
  if (k_count == 0) return std::vector<double>();

  // The distinct words, in order of first use; only their tables are built.
  // Counting them first needs no per-word memory beyond one bit per type.
  std::vector<bool> seen(static_cast<size_t>(v_count), false);
  uint64_t num_words = 0;
  for (const WordId w : docs.run_words) {
    if (!seen[w]) {
      seen[w] = true;
      ++num_words;
    }
  }
  std::vector<bool>().swap(seen);
  // In doubles, so that no product wraps.
  const double table_bytes =
      static_cast<double>(num_words) * static_cast<double>(num_blocks(k_count)) *
          static_cast<double>(sizeof(double)) +
      static_cast<double>(num_words) * static_cast<double>(sizeof(double) + sizeof(WordId)) +
      static_cast<double>(v_count) * static_cast<double>(sizeof(uint32_t));
  const double row_bytes = static_cast<double>(num_docs) * static_cast<double>(k_count) *
                           static_cast<double>(sizeof(double));
  if (table_bytes + row_bytes > static_cast<double>(options.memory_limit)) {
    return Error{ErrorKind::kInvalidInput,
                 "fast inference of " + std::to_string(num_docs) + " documents with " +
                     std::to_string(num_words) + " distinct words and " +
                     std::to_string(k_count) + " topics needs " +
                     std::to_string(static_cast<uint64_t>(table_bytes + row_bytes)) +
                     " bytes (word tables: " + std::to_string(static_cast<uint64_t>(table_bytes)) +
                     "), more than the " + std::to_string(options.memory_limit) +
                     " that can sensibly be held in memory"};
  }

  WordTables tables;
  tables.slot_of_word.assign(static_cast<size_t>(v_count), kNoSlot);
  tables.words.reserve(static_cast<size_t>(num_words));
  for (const WordId w : docs.run_words) {
    if (tables.slot_of_word[w] == kNoSlot) {
      tables.slot_of_word[w] = static_cast<uint32_t>(tables.words.size());
      tables.words.push_back(w);
    }
  }
  tables.smoothing_mass.resize(tables.words.size());
  tables.cumulative.resize(tables.words.size() * num_blocks(k_count));
  std::vector<double> rows(num_docs * k_count);

  ThreadPool pool(std::max<size_t>(options.num_threads, 1));
  const double* alpha = state.alpha.data();
  const bool built = run_in_waves(
      pool, tables.words.size(), options.interrupt,
      [&](size_t) { return static_cast<uint64_t>(4 * k_count); },
      [&](size_t begin, size_t end) {
        for (size_t slot = begin; slot < end; ++slot) {
          const double* word_row =
              model.word_topic.data() + static_cast<size_t>(tables.words[slot]) * k_count;
          build_table(alpha, word_row, k_count, slot, tables);
        }
      });
  if (!built) return interrupted_error();

  std::atomic<bool> stop{false};
  const bool sampled = run_in_waves(
      pool, num_docs, options.interrupt,
      [&](size_t d) {
        return docs.doc_tokens[d] * (options.n_iter + 1) + static_cast<uint64_t>(k_count);
      },
      [&](size_t begin, size_t end) {
        FastDocumentSampler sampler(model, tables);
        for (size_t d = begin; d < end; ++d) {
          double* row = rows.data() + d * k_count;
          const uint64_t num_tokens = docs.doc_tokens[d];
          if (num_tokens == 0) {
            write_tokenless_row(state, row);
            continue;
          }
          const absl::Span<const WordId> words = docs.words_of(d);
          const absl::Span<const Count> counts = docs.counts_of(d);
          RandomSource random(options.seed, document_stream(words, counts));
          sampler.sample(random, words, counts, num_tokens, options.n_iter, stop, row);
        }
      },
      &stop);
  if (!sampled) return interrupted_error();
  return rows;
}

}  // namespace korrin
