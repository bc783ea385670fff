// Covered by tests/cpp/random_test.cpp.
#include "model/random.h"

#include <cstdint>

#if defined(__SSE2__) && !defined(KORRIN_SCALAR_RANDOM)
#include <emmintrin.h>
#endif

namespace korrin {
namespace {

// "expand 32-byte k"
constexpr uint32_t kConstants[4] = {0x61707865u, 0x3320646eu, 0x79622d32u,
                                    0x6b206574u};
constexpr int kDoubleRounds = 4;  // ChaCha8

// The ChaCha rounds on a 16-word state: column rounds then diagonal rounds,
// kDoubleRounds times.  Word is one 32-bit word, or four of them (one per
// block) in a vector register; quarter_round is the matching quarter round.
template <typename Word, typename QuarterRound>
inline void chacha_rounds(Word (&x)[16], QuarterRound quarter_round) {
  for (int round = 0; round < kDoubleRounds; ++round) {
    quarter_round(x[0], x[4], x[8], x[12]);
    quarter_round(x[1], x[5], x[9], x[13]);
    quarter_round(x[2], x[6], x[10], x[14]);
    quarter_round(x[3], x[7], x[11], x[15]);
    quarter_round(x[0], x[5], x[10], x[15]);
    quarter_round(x[1], x[6], x[11], x[12]);
    quarter_round(x[2], x[7], x[8], x[13]);
    quarter_round(x[3], x[4], x[9], x[14]);
  }
}

// One PCG32 (XSH-RR) step: advances the LCG state, then permutes it.
uint32_t pcg32_next(uint64_t& state) {
  state = state * 6364136223846793005ull + 11634580027462260723ull;
  const uint32_t xorshifted =
      static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
  const uint32_t rot = static_cast<uint32_t>(state >> 59);
  return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
}

}  // namespace

RandomSource::RandomSource(uint64_t seed) : RandomSource(seed, 0) {}

RandomSource::RandomSource(uint64_t seed, uint64_t stream) : stream_(stream) {
  uint64_t state = seed;
  for (uint32_t& word : key_) word = pcg32_next(state);
}

#if defined(__SSE2__) && !defined(KORRIN_SCALAR_RANDOM)

namespace {

template <int kBits>
inline __m128i rotl(__m128i x) {
  return _mm_or_si128(_mm_slli_epi32(x, kBits), _mm_srli_epi32(x, 32 - kBits));
}

// A rotation by 16 swaps the halves of each word: two shuffles, not three
// shifts and an or.
template <>
inline __m128i rotl<16>(__m128i x) {
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xb1), 0xb1);
}

inline void quarter_round(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  a = _mm_add_epi32(a, b);
  d = rotl<16>(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rotl<12>(_mm_xor_si128(b, c));
  a = _mm_add_epi32(a, b);
  d = rotl<8>(_mm_xor_si128(d, a));
  c = _mm_add_epi32(c, d);
  b = rotl<7>(_mm_xor_si128(b, c));
}

}  // namespace

// The four blocks run side by side: vector i holds state word i of blocks
// c, c+1, c+2, c+3 in its four lanes.  Only the counter words differ; the
// stream words are the same in every lane.
void RandomSource::refill() {
  __m128i input[16];
  for (int i = 0; i < 4; ++i) input[i] = _mm_set1_epi32(static_cast<int>(kConstants[i]));
  for (int i = 0; i < 8; ++i) input[4 + i] = _mm_set1_epi32(static_cast<int>(key_[i]));
  uint32_t low[4];
  uint32_t high[4];
  for (int lane = 0; lane < 4; ++lane) {
    const uint64_t counter = counter_ + static_cast<uint64_t>(lane);
    low[lane] = static_cast<uint32_t>(counter);
    high[lane] = static_cast<uint32_t>(counter >> 32);
  }
  input[12] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(low));
  input[13] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(high));
  input[14] = _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(stream_)));
  input[15] = _mm_set1_epi32(static_cast<int>(static_cast<uint32_t>(stream_ >> 32)));

  __m128i x[16];
  for (int i = 0; i < 16; ++i) x[i] = input[i];
  chacha_rounds(x, [](__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
    quarter_round(a, b, c, d);
  });
  // Transpose each group of four words (lanes = blocks) into the four
  // blocks' slices of the buffer.
  for (int i = 0; i < 16; i += 4) {
    const __m128i a = _mm_add_epi32(x[i], input[i]);
    const __m128i b = _mm_add_epi32(x[i + 1], input[i + 1]);
    const __m128i c = _mm_add_epi32(x[i + 2], input[i + 2]);
    const __m128i d = _mm_add_epi32(x[i + 3], input[i + 3]);
    const __m128i ab_low = _mm_unpacklo_epi32(a, b);   // a0 b0 a1 b1
    const __m128i ab_high = _mm_unpackhi_epi32(a, b);  // a2 b2 a3 b3
    const __m128i cd_low = _mm_unpacklo_epi32(c, d);
    const __m128i cd_high = _mm_unpackhi_epi32(c, d);
    __m128i* out = reinterpret_cast<__m128i*>(buffer_.data() + i);
    _mm_storeu_si128(out, _mm_unpacklo_epi64(ab_low, cd_low));       // block 0
    _mm_storeu_si128(out + 4, _mm_unpackhi_epi64(ab_low, cd_low));   // block 1
    _mm_storeu_si128(out + 8, _mm_unpacklo_epi64(ab_high, cd_high)); // block 2
    _mm_storeu_si128(out + 12, _mm_unpackhi_epi64(ab_high, cd_high));// block 3
  }
  counter_ += 4;
  position_ = 0;
}

#else  // portable scalar path, same stream

namespace {

inline uint32_t rotl32(uint32_t x, int bits) {
  return (x << bits) | (x >> (32 - bits));
}

inline void quarter_round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
  a += b; d = rotl32(d ^ a, 16);
  c += d; b = rotl32(b ^ c, 12);
  a += b; d = rotl32(d ^ a, 8);
  c += d; b = rotl32(b ^ c, 7);
}

}  // namespace

void RandomSource::refill() {
  for (int block = 0; block < 4; ++block) {
    const uint64_t counter = counter_ + static_cast<uint64_t>(block);
    uint32_t input[16];
    for (int i = 0; i < 4; ++i) input[i] = kConstants[i];
    for (int i = 0; i < 8; ++i) input[4 + i] = key_[i];
    input[12] = static_cast<uint32_t>(counter);
    input[13] = static_cast<uint32_t>(counter >> 32);
    input[14] = static_cast<uint32_t>(stream_);
    input[15] = static_cast<uint32_t>(stream_ >> 32);
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = input[i];
    chacha_rounds(x, [](uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d) {
      quarter_round(a, b, c, d);
    });
    for (int i = 0; i < 16; ++i) buffer_[16 * block + i] = x[i] + input[i];
  }
  counter_ += 4;
  position_ = 0;
}

#endif

}  // namespace korrin
