// The random stream against reference output of the same generator
// (vectors/chacha8_stream.json): raw 64-bit values, uniform integers below n
// and unit doubles, each list from a freshly seeded generator.
#include "model/random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/json.h"

namespace korrin {
namespace {

using testing::Json;

Json load_vectors() {
  return testing::read_json_file(KORRIN_SHARED_DIR "/vectors/chacha8_stream.json");
}

uint64_t to_u64(const Json& j) { return std::stoull(j.text, nullptr, 10); }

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
