// DataProvider: splits a fuzz input into options and payload, in the manner
// of libFuzzer's FuzzedDataProvider.  Choices (booleans, small integers,
// probabilities) are taken from the END of the input, strings and the payload
// from the FRONT, so that the mutator can change options and payload
// independently.  An exhausted provider yields zeros and empty strings.
//
// Why not FuzzedDataProvider itself: its header ships with clang's runtime
// package, which the g++ test build does not have; the replay build must
// read every seed exactly as the libFuzzer build does, so both use this one.
#ifndef KORRIN_FUZZ_DATA_PROVIDER_H_
#define KORRIN_FUZZ_DATA_PROVIDER_H_

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace korrin::fuzz {

class DataProvider {
 public:
  DataProvider(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t remaining_bytes() const { return size_; }

  // An integer in [low, high]: as many bytes from the end as the range needs,
  // big-endian, reduced modulo the range size.
  template <typename T>
  T integral_in_range(T low, T high) {
    static_assert(std::is_integral_v<T>);
    const uint64_t range = static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
    uint64_t value = 0;
    for (uint64_t span = range; span != 0 && size_ != 0; span >>= 8) {
      value = (value << 8) | data_[--size_];
    }
    if (range != UINT64_MAX) value %= range + 1;
    return static_cast<T>(static_cast<uint64_t>(low) + value);
  }

  template <typename T>
  T integral() {
    return integral_in_range<T>(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
  }

  bool boolean() { return (integral<uint8_t>() & 1) != 0; }

  // A double in [0, 1], from 32 bits.
  double probability() {
    return static_cast<double>(integral<uint32_t>()) / 4294967295.0;
  }

  // One of the n entries of a table.
  template <typename T, size_t n>
  const T& pick(const T (&table)[n]) {
    return table[integral_in_range<size_t>(0, n - 1)];
  }

  // Up to max_length bytes from the front, ending early at a backslash that
  // is not itself followed by a backslash (an escaped backslash is one
  // byte), as libFuzzer's provider does, so that the mutator can end a string
  // anywhere by inserting one byte.
  std::string random_length_string(size_t max_length) {
    std::string out;
    while (out.size() < max_length && size_ != 0) {
      char c = static_cast<char>(data_[0]);
      ++data_;
      --size_;
      if (c == '\\' && size_ != 0) {
        c = static_cast<char>(data_[0]);
        ++data_;
        --size_;
        if (c != '\\') break;
      }
      out += c;
    }
    return out;
  }

  std::string remaining_as_string() {
    std::string out(reinterpret_cast<const char*>(data_), size_);
    data_ += size_;
    size_ = 0;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

}  // namespace korrin::fuzz

// Defines the libFuzzer entry point of a target whose body is
// korrin::fuzz::run(DataProvider&): inputs over the target's
// korrin::fuzz::kMaxInput are dropped, and the input is recorded for fail().
// REQUIRES: checks.h included.
#define KORRIN_FUZZ_DATA_PROVIDER_TARGET()                                  \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
    if (size > korrin::fuzz::kMaxInput) return 0;                           \
    korrin::fuzz::set_current_input(data, size);                            \
    korrin::fuzz::DataProvider fdp(data, size);                             \
    korrin::fuzz::run(fdp);                                                 \
    return 0;                                                               \
  }

#endif  // KORRIN_FUZZ_DATA_PROVIDER_H_
