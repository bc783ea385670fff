// The random stream against reference output of the same generator
// (vectors/chacha8_stream.json): raw 64-bit values, uniform integers below n
// and unit doubles, each list from a freshly seeded generator.  Streams other
// than 0 against a one-block-at-a-time ChaCha8 written out below, itself
// checked against the reference output on stream 0.
#include "model/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "testing/json.h"

namespace korrin {
namespace {

using testing::Json;

Json load_vectors() {
  return testing::read_json_file(KORRIN_SHARED_DIR "/vectors/chacha8_stream.json");
}

uint64_t to_u64(const Json& j) { return std::stoull(j.text, nullptr, 10); }

// ChaCha8 one block at a time, straight from the definition: constants,
// the key expanded by eight PCG32 (XSH-RR) steps from the seed, the block
// counter in words 12-13 and the stream number in words 14-15 (low words
// first); four double rounds; the input added back.  A 64-bit value is two
// consecutive output words, low first.  Slow and obviously right.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

std::vector<uint64_t> reference_values(uint64_t seed, uint64_t stream, size_t count) {
  uint32_t key[8];
  uint64_t pcg = seed;
  for (uint32_t& word : key) {
    pcg = pcg * 6364136223846793005ull + 11634580027462260723ull;
    const uint32_t xorshifted = static_cast<uint32_t>(((pcg >> 18) ^ pcg) >> 27);
    const int rot = static_cast<int>(pcg >> 59);
    word = rot == 0 ? xorshifted : rotl(xorshifted, 32 - rot);
  }
  std::vector<uint64_t> values;
  for (uint64_t block = 0; values.size() < count; ++block) {
    const uint32_t input[16] = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u,
                                key[0], key[1], key[2], key[3], key[4], key[5], key[6], key[7],
                                static_cast<uint32_t>(block), static_cast<uint32_t>(block >> 32),
                                static_cast<uint32_t>(stream), static_cast<uint32_t>(stream >> 32)};
    uint32_t x[16];
    std::memcpy(x, input, sizeof x);
    auto quarter = [&x](int a, int b, int c, int d) {
      x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
      x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
      x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
      x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
    };
    for (int round = 0; round < 4; ++round) {
      quarter(0, 4, 8, 12);
      quarter(1, 5, 9, 13);
      quarter(2, 6, 10, 14);
      quarter(3, 7, 11, 15);
      quarter(0, 5, 10, 15);
      quarter(1, 6, 11, 12);
      quarter(2, 7, 8, 13);
      quarter(3, 4, 9, 14);
    }
    for (int i = 0; i < 16; i += 2) {
      values.push_back((x[i] + input[i]) | (uint64_t{x[i + 1] + input[i + 1]} << 32));
    }
  }
  values.resize(count);
  return values;
}

std::vector<uint64_t> drawn_values(RandomSource random, size_t count) {
  std::vector<uint64_t> values(count);
  for (uint64_t& v : values) v = random.next_u64();
  return values;
}

uint64_t bits_of(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

TEST(RandomSource, ReproducesReferenceStream) {
  const Json vectors = load_vectors();
  const Json& cases = vectors["cases"];
  ASSERT_GE(cases.items.size(), 4u);
  for (const Json& c : cases.items) {
    const uint64_t seed = to_u64(c["seed"]);
    SCOPED_TRACE("seed " + c["seed"].text);

    // Raw values: the short list and the 70-value list, which crosses three
    // refills of four blocks (32 values each).
    for (const char* key : {"next_u64", "next_u64_first_70"}) {
      RandomSource random(seed);
      const Json& expected = c[key];
      ASSERT_FALSE(expected.items.empty());
      for (size_t i = 0; i < expected.items.size(); ++i) {
        ASSERT_EQ(random.next_u64(), to_u64(expected.items[i])) << key << " value " << i;
      }
    }

    for (const Json& row : c["below_n"].items) {
      const uint64_t n = to_u64(row["n"]);
      RandomSource random(seed);
      for (size_t i = 0; i < row["values"].items.size(); ++i) {
        ASSERT_EQ(random.uniform_below(n), to_u64(row["values"].items[i]))
            << "n " << n << " draw " << i;
      }
    }

    {
      RandomSource random(seed);
      const Json& bits = c["unit_f64_bits"];
      const Json& values = c["unit_f64"];
      ASSERT_EQ(bits.items.size(), values.items.size());
      for (size_t i = 0; i < bits.items.size(); ++i) {
        const double u = random.uniform_unit();
        EXPECT_EQ(bits_of(u), std::stoull(bits.items[i].text, nullptr, 16)) << "unit " << i;
        EXPECT_EQ(u, std::strtod(values.items[i].text.c_str(), nullptr)) << "unit " << i;
        EXPECT_GE(u, 0.0);
        EXPECT_LT(u, 1.0);
      }
    }
  }
}

// The reference block function reproduces the recorded stream 0, so it can
// stand in for recorded output on the other streams.
TEST(RandomSource, ReferenceBlockFunctionMatchesRecordedStream) {
  const Json vectors = load_vectors();
  for (const Json& c : vectors["cases"].items) {
    const Json& expected = c["next_u64_first_70"];
    ASSERT_FALSE(expected.items.empty());
    const std::vector<uint64_t> reference =
        reference_values(to_u64(c["seed"]), 0, expected.items.size());
    for (size_t i = 0; i < expected.items.size(); ++i) {
      ASSERT_EQ(reference[i], to_u64(expected.items[i])) << "seed " << c["seed"].text << " value " << i;
    }
  }
}

// The stream number fills state words 14 (low) and 15 (high) in every block
// of a refill: stream numbers that differ only in the high word, only in the
// top bit, or are all ones, each across three refills (70 values).
TEST(RandomSource, StreamsFollowTheBlockFunction) {
  const uint64_t streams[] = {0,           1,          2,           0xFFFFFFFFull,
                              1ull << 32,  1ull << 63, 0x0123456789ABCDEFull,
                              ~0ull};
  for (uint64_t seed : {0ull, 42ull, 0xFFFFFFFFFFFFFFFFull}) {
    for (uint64_t stream : streams) {
      EXPECT_EQ(drawn_values(RandomSource(seed, stream), 70), reference_values(seed, stream, 70))
          << "seed " << seed << " stream " << stream;
    }
  }
}

// Stream 0 is the one-argument generator, value for value; every other
// stream of the same seed, and the same stream of another seed, differs from
// it from the first value on.
TEST(RandomSource, StreamsAreDistinct) {
  for (uint64_t seed : {0ull, 7ull, 42ull}) {
    EXPECT_EQ(drawn_values(RandomSource(seed, 0), 100), drawn_values(RandomSource(seed), 100));
    std::set<uint64_t> first_values;
    for (uint64_t stream : {0ull, 1ull, 2ull, 3ull, 1ull << 32, 1ull << 63, ~0ull}) {
      const std::vector<uint64_t> values = drawn_values(RandomSource(seed, stream), 40);
      EXPECT_TRUE(first_values.insert(values[0]).second) << "seed " << seed << " stream " << stream;
      if (stream != 0) {
        EXPECT_NE(values, drawn_values(RandomSource(seed), 40)) << "stream " << stream;
      }
    }
    EXPECT_NE(drawn_values(RandomSource(seed, 5), 40), drawn_values(RandomSource(seed + 1, 5), 40));
  }
}

// Every draw consumes whole 64-bit values from the one stream: a uniform draw
// is the next raw value transformed, and a rejected integer draw consumes the
// rejected value too (below 1 accepts only values with the top bit clear).
TEST(RandomSource, DrawsConsumeTheRawStreamInOrder) {
  RandomSource raw(7);
  RandomSource drawn(7);
  for (int i = 0; i < 200; ++i) {
    const uint64_t v = raw.next_u64();
    ASSERT_EQ(drawn.uniform_unit(), static_cast<double>(v >> 11) * 0x1.0p-53);
  }
  RandomSource ones(7);
  RandomSource check(7);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(ones.uniform_below(1), 0u);
    uint64_t v;
    do v = check.next_u64(); while (v >> 63);
  }
  EXPECT_EQ(ones.next_u64(), check.next_u64());
}

}  // namespace
}  // namespace korrin
