// Width aliases for ids and counts, shared by every subsystem.
#ifndef KORRIN_BASE_TYPES_H_
#define KORRIN_BASE_TYPES_H_

#include <cstdint>

namespace korrin {

using WordId = uint32_t;   // index into a vocabulary
using TopicId = uint32_t;  // index of a topic, below K
using Count = uint32_t;    // a token count stored in a record or table
using TokenTotal = uint64_t;  // sums of counts over a whole corpus

}  // namespace korrin

#endif  // KORRIN_BASE_TYPES_H_
