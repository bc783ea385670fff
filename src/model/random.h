// RandomSource: the one seeded stream behind every random choice of training
// and inference.
//
// DESCRIPTION
//   ChaCha with 8 rounds (four double rounds) in the 64-bit-counter layout:
//   state words 0-3 are the ChaCha constants, 4-11 the key, 12-13 the block
//   counter (low word first), 14-15 the 64-bit stream number (low word
//   first).  The 256-bit key is expanded from a 64-bit seed by eight steps of
//   PCG32 (XSH-RR).  One seed thus gives 2^64 independent streams of 2^64
//   blocks each: a stream is a pure function of (seed, stream number), so
//   work that must not depend on what ran before it (one document of an
//   inference batch) keys its own stream instead of sharing one.  Each
//   refill generates four consecutive blocks (64 words), so the block function
//   is amortised over 32 draws.  Every draw consumes whole 64-bit values (two
//   words, low first), so a value never spans two refills.
//
//   Draws:
//     next_u64()        the next 64-bit value
//     uniform_below(n)  an integer in [0, n) by widening multiply with
//                       rejection; one or more 64-bit values per call
//     uniform_unit()    (v >> 11) * 2^-53, a double in [0, 1); one value
//
// COST
//   One refill every 32 draws; a draw is a load and an increment otherwise.
//   The object is 312 bytes, copyable (a copy continues the same stream).
//   Keying costs eight PCG32 steps, so a stream per document is cheap.
//
// Covered by tests/cpp/random_test.cpp against reference output.
#ifndef KORRIN_MODEL_RANDOM_H_
#define KORRIN_MODEL_RANDOM_H_

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace korrin {

class RandomSource {
 public:
  // Keys the generator from a 64-bit seed; stream 0, block counter 0,
  // buffer empty.  The stream every training run and shared-stream inference
  // draws from.
  explicit RandomSource(uint64_t seed);

  // The same key, stream number `stream`: RandomSource(seed, 0) gives
  // exactly the values of RandomSource(seed).
  RandomSource(uint64_t seed, uint64_t stream);

  uint64_t next_u64() {
    if (position_ == kBufferWords) refill();
    uint64_t value;
    if constexpr (std::endian::native == std::endian::little) {
      // The two words, low first, are the value's bytes in memory order.
      std::memcpy(&value, buffer_.data() + position_, sizeof value);
    } else {
      value = buffer_[position_] | (uint64_t{buffer_[position_ + 1]} << 32);
    }
    position_ += 2;
    return value;
  }

  // REQUIRES: n >= 1.  A uniform integer in [0, n).
  uint64_t uniform_below(uint64_t n) {
    const uint64_t zone = (n << __builtin_clzll(n)) - 1;
    for (;;) {
      const unsigned __int128 product =
          static_cast<unsigned __int128>(next_u64()) * n;
      if (static_cast<uint64_t>(product) <= zone) {
        return static_cast<uint64_t>(product >> 64);
      }
    }
  }

  // A double in [0, 1) with 53 random bits.
  double uniform_unit() {
    return static_cast<double>(next_u64() >> 11) * 0x1.0p-53;
  }

 private:
  static constexpr int kBufferWords = 64;  // four blocks of sixteen words

  // Generates blocks counter_ .. counter_ + 3 into buffer_; position_ = 0.
  void refill();

  std::array<uint32_t, 8> key_;
  uint64_t stream_ = 0;  // state words 14 (low) and 15 (high)
  uint64_t counter_ = 0;
  std::array<uint32_t, kBufferWords> buffer_;
  int position_ = kBufferWords;
};

}  // namespace korrin

#endif  // KORRIN_MODEL_RANDOM_H_
