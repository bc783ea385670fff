// Covered by tests/cpp/blocked_sweep_test.cpp (against
// tests/cpp/testing/blocked_reference.h).
#include "sampler/blocked_sweep.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include <time.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu_features.h"
#include "base/error.h"
#include "model/random.h"
#include "sampler/parallel_sweep.h"
#include "sampler/sweep_steps.h"

namespace korrin {
namespace {

// Allocates whole cache lines from a line boundary.  The threads' scratch
// arrays are written on every token; were two threads' arrays to share a
// line, each write would take it from the other core (at K = 20 an array is
// two or three lines, so that happened on most tokens).
template <typename T>
struct LineAllocator {
  using value_type = T;
  static constexpr size_t kLine = 64;
  LineAllocator() = default;
  template <typename U>
  LineAllocator(const LineAllocator<U>&) {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    const size_t bytes = (n * sizeof(T) + kLine - 1) / kLine * kLine;
    return static_cast<T*>(::operator new(bytes, std::align_val_t{kLine}));
  }
  void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t{kLine}); }
  friend bool operator==(const LineAllocator&, const LineAllocator&) { return true; }
};

template <typename T>
using LineVector = std::vector<T, LineAllocator<T>>;

}  // namespace

struct BlockedSweeper::ThreadScratch {
  ThreadScratch(uint64_t num_topics, uint64_t longest_document)
      : coefficients(num_topics),
        scores(num_topics),
        doc_counts(num_topics, 0),
        doc_bits((num_topics + 63) / 64, 0),
        positions(longest_document),
        deltas(num_topics, 0) {}

  uint64_t bytes() const {
    return coefficients.size() * sizeof(double) + scores.size() * sizeof(double) +
           doc_counts.size() * sizeof(Count) + doc_bits.size() * sizeof(uint64_t) +
           positions.size() * sizeof(uint32_t) + deltas.size() * sizeof(int64_t);
  }

  LineVector<double> coefficients;  // c_k: a_k outside the current document
  LineVector<double> scores;        // score_p of the current word
  LineVector<Count> doc_counts;     // n_dk; zero between documents
  LineVector<uint64_t> doc_bits;    // the document's topics, one bit each
  LineVector<uint32_t> positions;   // the document's tokens in the block
  LineVector<int64_t> deltas;       // this thread's topic-total changes
};

namespace {

// What a block reads and writes; the same for every block of a round but
// the document and word ranges.
struct BlockJob {
  const Corpus* corpus;
  uint64_t first_doc;
  uint64_t end_doc;
  WordId slice_low;
  WordId slice_high;
  uint64_t num_topics;
  uint32_t topic_mask;
  uint32_t count_shift;
  uint32_t* arena;
  const uint64_t* word_offsets;
  TopicId* assignments;
  const uint64_t* doc_offsets;
  const double* alpha;
  const double* quotients;        // q_k
  const double* smoothing_terms;  // a_k
  const double* prefix;           // A_k
  double smoothing_mass;          // s
  double beta;
  uint64_t key;
  uint64_t stream;  // the block's stream number, stripe * B + slice
  double* draws;  // T entries when recording, else null
};

struct KernelScratch {
  double* coefficients;
  double* scores;
  Count* doc_counts;
  uint64_t* doc_bits;
  uint64_t num_bit_words;
  uint32_t* positions;
  int64_t* deltas;
};

constexpr uint64_t kPrefetchDistance = 8;  // tokens
constexpr uint64_t kDenseTopics = 128;     // a document's arrays reset whole up to here

using sampler::topic_bit;
using sampler::walk_topics;

// Integer square root: the largest r with r * r <= n.
uint64_t integer_sqrt(uint64_t n) {
  uint64_t r = 0;
  for (uint64_t bit = uint64_t{1} << 31; bit != 0; bit >>= 1) {
    const uint64_t candidate = r | bit;
    if (candidate * candidate <= n) r = candidate;
  }
  return r;
}

// What a token costs besides the scan of its word's topics, in scanned
// topics: c = floor(sqrt(16 K)).  Measured per slice of a sweep, a token cost
// about 42 + 2.2 H_w ns at K = 20, 55 + 1.2 H_w at K = 100 and 95 + 0.74 H_w
// at K = 1000 (the fixed part grows with the topic tables and the search
// over them, the scan gets cheaper per topic as lists grow): 19, 45 and 130
// scanned topics, about 4 sqrt(K).
uint64_t token_cost(uint64_t num_topics) { return integer_sqrt(16 * num_topics); }


// Scores the last group of a word's array, slots p, p + 1 and p + 2 (p a
// multiple of 4; at most three non-empty slots are left when the groups of
// four stop), into lanes 0, 1 and 2, and returns t: the end of both paths'
// word scan.  A slot past the array or empty scores c_0 * 0 = +0.0, which
// leaves its lane as it is, so the three are scored without a branch each
// and the lanes stay in registers.
[[gnu::always_inline]] inline double finish_word_mass(const uint32_t* entries, uint64_t p,
                                                      uint64_t num_slots,
                                                      const double* coefficients,
                                                      uint32_t mask, uint32_t shift,
                                                      double* scores, double (&lane)[4],
                                                      uint64_t* num_scores) {
  KORRIN_DCHECK(p % 4 == 0 && p <= num_slots && (p + 3 >= num_slots || entries[p + 3] == 0));
  const uint64_t left = num_slots - p;
  const uint32_t e0 = left > 0 ? entries[p] : 0;
  const uint32_t e1 = left > 1 ? entries[p + 1] : 0;
  const uint32_t e2 = left > 2 ? entries[p + 2] : 0;
  const double s0 = coefficients[e0 & mask] * static_cast<double>(e0 >> shift);
  const double s1 = coefficients[e1 & mask] * static_cast<double>(e1 >> shift);
  const double s2 = coefficients[e2 & mask] * static_cast<double>(e2 >> shift);
  // Non-empty slots come first, so these counts are the scored prefix.
  const uint64_t scored = uint64_t{e0 != 0} + uint64_t{e1 != 0} + uint64_t{e2 != 0};
  if (left > 0) scores[p] = s0;
  if (left > 1) scores[p + 1] = s1;
  if (left > 2) scores[p + 2] = s2;
  *num_scores = p + scored;
  return ((lane[0] + s0) + (lane[1] + s1)) + ((lane[2] + s2) + lane[3]);
}

// Step 3 with four scalar accumulators, one per lane.
[[gnu::always_inline]] inline double scalar_word_mass(const uint32_t* entries,
                                                      uint64_t num_slots,
                                                      const double* coefficients,
                                                      uint32_t mask, uint32_t shift,
                                                      double* scores, uint64_t* num_scores) {
  double lane[4] = {0.0, 0.0, 0.0, 0.0};
  uint64_t p = 0;
  for (; p + 4 <= num_slots; p += 4) {
    const uint32_t e0 = entries[p];
    const uint32_t e1 = entries[p + 1];
    const uint32_t e2 = entries[p + 2];
    const uint32_t e3 = entries[p + 3];
    if (e3 == 0) break;
    const double s0 = coefficients[e0 & mask] * static_cast<double>(e0 >> shift);
    const double s1 = coefficients[e1 & mask] * static_cast<double>(e1 >> shift);
    const double s2 = coefficients[e2 & mask] * static_cast<double>(e2 >> shift);
    const double s3 = coefficients[e3 & mask] * static_cast<double>(e3 >> shift);
    scores[p] = s0;
    scores[p + 1] = s1;
    scores[p + 2] = s2;
    scores[p + 3] = s3;
    lane[0] = lane[0] + s0;
    lane[1] = lane[1] + s1;
    lane[2] = lane[2] + s2;
    lane[3] = lane[3] + s3;
  }
  return finish_word_mass(entries, p, num_slots, coefficients, mask, shift, scores, lane,
                          num_scores);
}

namespace scalar_path {

[[gnu::always_inline]] inline double word_mass(const uint32_t* entries, uint64_t num_slots,
                                               const double* coefficients, uint32_t mask,
                                               uint32_t shift, double* scores,
                                               uint64_t* num_scores) {
  return scalar_word_mass(entries, num_slots, coefficients, mask, shift, scores, num_scores);
}

#include "sampler/blocked_kernel.inc"

}  // namespace scalar_path

#if defined(__x86_64__)
// GCC reads the pragma, clang the attribute: every function of the vector
// path is compiled for AVX2 and called only when cpu_has_avx2().
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace vector_path {

// Step 3 four slots at a time: the coefficients gathered by topic, the
// counts converted, one product per lane, lane l accumulating slots l, l + 4,
// ...  A group holding empty slots (score c_0 * 0 = +0.0) adds nothing to a
// lane, so stopping after it leaves the lanes of the scalar path.  Counts
// fit 31 bits when count_shift >= 1, as the signed conversion needs.
[[gnu::always_inline]] inline double word_mass(const uint32_t* entries, uint64_t num_slots,
                                               const double* coefficients, uint32_t mask,
                                               uint32_t shift, double* scores,
                                               uint64_t* num_scores) {
  // A list of at most four topics (its fifth slot empty or absent) is
  // scored faster by scalar loads than by a gather; the lanes are the same.
  if (shift == 0 || num_slots < 5 || entries[4] == 0) {
    return scalar_word_mass(entries, num_slots, coefficients, mask, shift, scores, num_scores);
  }
  const __m128i topic_mask = _mm_set1_epi32(static_cast<int>(mask));
  const __m128i count_shift = _mm_cvtsi32_si128(static_cast<int>(shift));
  const __m128i zero = _mm_setzero_si128();
  const __m256d all_lanes = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  __m256d lanes = _mm256_setzero_pd();
  uint64_t p = 0;
  for (; p + 4 <= num_slots; p += 4) {
    const __m128i packed = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries + p));
    const __m128i topics = _mm_and_si128(packed, topic_mask);
    const __m128i counts = _mm_srl_epi32(packed, count_shift);
    // The masked form with a defined source: the plain gather leaves its
    // source undefined, which GCC 12 warns about.
    const __m256d c =
        _mm256_mask_i32gather_pd(_mm256_setzero_pd(), coefficients, topics, all_lanes, 8);
    const __m256d score = _mm256_mul_pd(c, _mm256_cvtepi32_pd(counts));
    _mm256_storeu_pd(scores + p, score);
    lanes = _mm256_add_pd(lanes, score);
    const int empty = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(packed, zero)));
    if (empty != 0) {
      p += static_cast<uint64_t>(std::countr_zero(static_cast<unsigned>(empty)));
      alignas(32) double lane[4];
      _mm256_store_pd(lane, lanes);
      *num_scores = p;
      return (lane[0] + lane[1]) + (lane[2] + lane[3]);
    }
  }
  alignas(32) double lane[4];
  _mm256_store_pd(lane, lanes);
  return finish_word_mass(entries, p, num_slots, coefficients, mask, shift, scores, lane,
                          num_scores);
}

#include "sampler/blocked_kernel.inc"

double word_mass_entry(const uint32_t* entries, uint64_t num_slots, const double* coefficients,
                       uint32_t mask, uint32_t shift, double* scores, uint64_t* num_scores) {
  return word_mass(entries, num_slots, coefficients, mask, shift, scores, num_scores);
}

}  // namespace vector_path
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

bool has_avx2() { return cpu_has_avx2(); }

// CPU seconds of the calling thread: a block's cost even on a busy machine.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The part (slice or stripe) of an item whose predecessors hold `mass` of the
// total: min(B - 1, floor(B * mass / total)), 0 for an empty total.
uint64_t part_of(unsigned __int128 mass, unsigned __int128 total, uint64_t num_parts) {
  if (total == 0) return 0;
  const unsigned __int128 scaled = num_parts * mass / total;
  return scaled >= num_parts ? num_parts - 1 : static_cast<uint64_t>(scaled);
}

// B + 1 boundaries of parts over num_items items, item i weighing weight(i)
// (called twice per item): part j holds the items [bounds[j], bounds[j + 1]).
template <typename Index, typename Weight>
std::vector<Index> cut_by_mass(uint64_t num_items, uint64_t num_parts, Weight&& weight) {
  unsigned __int128 total = 0;
  for (uint64_t item = 0; item < num_items; ++item) total += weight(item);
  std::vector<Index> bounds(num_parts + 1, static_cast<Index>(num_items));
  bounds[0] = 0;
  unsigned __int128 mass = 0;
  uint64_t next = 1;  // the next part whose first item is not yet known
  for (uint64_t item = 0; item < num_items; ++item) {
    const uint64_t part = part_of(mass, total, num_parts);
    while (next <= part) bounds[next++] = static_cast<Index>(item);
    mass += weight(item);
  }
  return bounds;
}

}  // namespace

uint64_t default_num_blocks(uint64_t total_tokens, uint64_t num_topics) {
  (void)num_topics;
  // The largest power of two B <= 256 with B * B * 50000 <= total_tokens,
  // and 2 from 20,000 tokens.
  uint64_t blocks = total_tokens >= 20000 ? 2 : 1;
  while (blocks < 256 && (blocks * 2) * (blocks * 2) * 50000 <= total_tokens) blocks *= 2;
  return blocks;
}

double blocked_word_mass(const uint32_t* entries, uint64_t num_slots, const double* coefficients,
                         uint32_t topic_mask, uint32_t count_shift, bool vector, double* scores,
                         uint64_t* num_scores) {
#if defined(__x86_64__)
  if (vector) {
    KORRIN_CHECK(has_avx2() && count_shift >= 1);
    return vector_path::word_mass_entry(entries, num_slots, coefficients, topic_mask,
                                        count_shift, scores, num_scores);
  }
#else
  KORRIN_CHECK(!vector);
#endif
  return scalar_word_mass(entries, num_slots, coefficients, topic_mask, count_shift, scores,
                          num_scores);
}

bool blocked_vector_path_available() { return has_avx2(); }

BlockedSweeper::BlockedSweeper(const Corpus& corpus, uint64_t num_topics, uint64_t num_blocks,
                               size_t num_threads)
    : corpus_(corpus), num_topics_(num_topics), num_blocks_(num_blocks), vector_(has_avx2()) {
  KORRIN_CHECK(num_topics >= 1 && num_blocks >= 1);
  const uint64_t num_types = corpus.num_types();
  frequency_.assign(num_types, 0);
  uint64_t longest = 0;
  for (uint64_t d = 0; d < corpus.num_docs(); ++d) {
    const std::vector<WordId>& doc = corpus.documents[d];
    longest = std::max<uint64_t>(longest, doc.size());
    for (WordId w : doc) {
      KORRIN_CHECK(w < num_types);
      ++frequency_[w];
    }
  }
  KORRIN_CHECK(longest <= UINT32_MAX);
  slice_begin_.assign(num_blocks + 1, static_cast<WordId>(num_types));
  slice_begin_[0] = 0;
  stripe_begin_ = cut_by_mass<uint64_t>(corpus.num_docs(), num_blocks, [&](uint64_t d) {
    return static_cast<unsigned __int128>(corpus.documents[d].size());
  });
  const size_t threads = std::max<size_t>(num_threads, 1);
  for (size_t i = 0; i < threads; ++i) {
    scratch_.push_back(std::make_unique<ThreadScratch>(num_topics, longest));
  }
  quotients_.resize(num_topics);
  smoothing_.resize(num_topics);
  prefix_.resize(num_topics);
}

BlockedSweeper::~BlockedSweeper() = default;

void BlockedSweeper::lay_out_slices(const model::TopicModel& state) {
  const uint64_t num_types = frequency_.size();
  KORRIN_CHECK(state.num_types == num_types && state.word_offsets.size() == num_types + 1);
  const uint32_t* const arena = state.word_topic_counts.data();
  const uint64_t fixed_cost = token_cost(num_topics_);
  slice_begin_ = cut_by_mass<WordId>(num_types, num_blocks_, [&](uint64_t w) {
    // The non-empty slots come first: H_w is the first empty one.
    const uint32_t* const first = arena + state.word_offsets[w];
    const uint32_t* const last = arena + state.word_offsets[w + 1];
    const uint64_t topics = static_cast<uint64_t>(
        std::partition_point(first, last, [](uint32_t entry) { return entry != 0; }) - first);
    return static_cast<unsigned __int128>(frequency_[w]) * (fixed_cost + topics);
  });
}

void BlockedSweeper::set_vector_path(bool allowed) { vector_ = allowed && has_avx2(); }

std::vector<uint64_t> BlockedSweeper::block_tokens() const {
  const uint64_t b = num_blocks_;
  std::vector<uint64_t> tokens(b * b, 0);
  for (uint64_t s = 0; s < b; ++s) {
    for (uint64_t d = stripe_begin_[s]; d < stripe_begin_[s + 1]; ++d) {
      for (WordId w : corpus_.documents[d]) {
        const uint64_t j = static_cast<uint64_t>(
            std::upper_bound(slice_begin_.begin(), slice_begin_.end(), w) - slice_begin_.begin() -
            1);
        ++tokens[s * b + std::min(j, b - 1)];
      }
    }
  }
  return tokens;
}

uint64_t BlockedSweeper::bytes() const {
  uint64_t total = slice_begin_.size() * sizeof(WordId) + stripe_begin_.size() * sizeof(uint64_t) +
                   frequency_.size() * sizeof(uint64_t) +
                   3 * num_topics_ * sizeof(double);
  for (const auto& scratch : scratch_) total += scratch->bytes();
  return total;
}

void BlockedSweeper::initialize(model::TopicModel& state, uint64_t seed, ThreadPool& pool) {
  ParallelSweeper first(corpus_, num_topics_, pool.num_threads());
  first.initialize(state, seed, pool);
}

void BlockedSweeper::run_sweep(model::TopicModel& state, uint64_t seed, uint64_t sweep,
                               ThreadPool& pool) {
  run_sweep(state, seed, sweep, pool, Trace{});
}

void BlockedSweeper::run_sweep(model::TopicModel& state, uint64_t seed, uint64_t sweep,
                               ThreadPool& pool, const Trace& trace) {
  const uint64_t num_topics = num_topics_;
  const uint64_t b = num_blocks_;
  KORRIN_CHECK(state.num_topics == num_topics && state.alpha.size() == num_topics &&
               state.topic_totals.size() == num_topics);
  KORRIN_CHECK(state.num_types == corpus_.num_types() &&
               state.word_offsets.size() == state.num_types + 1);
  KORRIN_CHECK(state.num_docs() == corpus_.num_docs());
  KORRIN_CHECK(pool.num_threads() <= scratch_.size());
  lay_out_slices(state);
  if (trace.draws != nullptr) trace.draws->assign(state.topic_assignments.size(), 0.0);
  if (trace.block_seconds != nullptr) trace.block_seconds->assign(b * b, 0.0);

  BlockJob base{};
  base.corpus = &corpus_;
  base.num_topics = num_topics;
  base.topic_mask = state.topic_mask;
  base.count_shift = state.count_shift;
  base.arena = state.word_topic_counts.data();
  base.word_offsets = state.word_offsets.data();
  base.assignments = state.topic_assignments.data();
  base.doc_offsets = state.doc_offsets.data();
  base.alpha = state.alpha.data();
  base.quotients = quotients_.data();
  base.smoothing_terms = smoothing_.data();
  base.prefix = prefix_.data();
  base.beta = state.beta;
  base.key = parallel_stream_key(seed, sweep);
  base.draws = trace.draws != nullptr ? trace.draws->data() : nullptr;
  const double beta_sum = state.beta_sum;
  const bool vector = vector_ && state.count_shift >= 1;

  for (uint64_t round = 0; round < b; ++round) {
    double cumulative = 0.0;
    for (uint64_t k = 0; k < num_topics; ++k) {
      quotients_[k] = 1.0 / (beta_sum + static_cast<double>(state.topic_totals[k]));
      smoothing_[k] = state.alpha[k] * quotients_[k];
      cumulative = cumulative + smoothing_[k];
      prefix_[k] = cumulative;
    }
    base.smoothing_mass = state.beta * cumulative;

    std::atomic<uint64_t> next_stripe{0};
    pool.run(pool.num_threads(), [&](size_t thread) {
      ThreadScratch& x = *scratch_[thread];
      std::copy(smoothing_.begin(), smoothing_.end(), x.coefficients.begin());
      const KernelScratch kernel{x.coefficients.data(), x.scores.data(),    x.doc_counts.data(),
                                 x.doc_bits.data(),     x.doc_bits.size(),  x.positions.data(),
                                 x.deltas.data()};
      for (;;) {
        const uint64_t stripe = next_stripe.fetch_add(1, std::memory_order_relaxed);
        if (stripe >= b) break;
        const uint64_t slice = (stripe + round) % b;
        BlockJob job = base;
        job.first_doc = stripe_begin_[stripe];
        job.end_doc = stripe_begin_[stripe + 1];
        job.slice_low = slice_begin_[slice];
        job.slice_high = slice_begin_[slice + 1];
        job.stream = stripe * b + slice;
        const double start = trace.block_seconds != nullptr ? thread_cpu_seconds() : 0.0;
        if (trace.draws != nullptr) {
#if defined(__x86_64__)
          if (vector) {
            vector_path::sample_block<true>(job, kernel);
          } else {
            scalar_path::sample_block<true>(job, kernel);
          }
#else
          scalar_path::sample_block<true>(job, kernel);
#endif
        } else {
#if defined(__x86_64__)
          if (vector) {
            vector_path::sample_block<false>(job, kernel);
          } else {
            scalar_path::sample_block<false>(job, kernel);
          }
#else
          scalar_path::sample_block<false>(job, kernel);
#endif
        }
        if (trace.block_seconds != nullptr) {
          (*trace.block_seconds)[round * b + stripe] = thread_cpu_seconds() - start;
        }
      }
    });

    // The barrier: the totals take every thread's integer changes.
    for (uint64_t k = 0; k < num_topics; ++k) {
      int64_t total = static_cast<int64_t>(state.topic_totals[k]);
      for (const auto& x : scratch_) {
        total += x->deltas[k];
        x->deltas[k] = 0;
      }
      KORRIN_CHECK(total >= 0 && static_cast<uint64_t>(total) <= UINT32_MAX);
      state.topic_totals[k] = static_cast<Count>(total);
    }
  }
}

}  // namespace korrin
