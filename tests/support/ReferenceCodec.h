// Plain reference implementation of the current block format, kept for the tests.
//
// It follows the algorithm step by step, one field at a time, with 32-bit tables and no
// shortcuts: the library's tuned encoder and decoder must give exactly its bytes and
// results on every input. Slow and simple on purpose; never part of the library.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kest::test {

struct ReferenceEncodeResult {
    int result = 0;                    // 0, 1, 2 or 4 as EncodeBlock
    std::vector<std::uint8_t> payload; // on result 0
};

// Encodes `input` at `level` with at most `capacity` output bytes.
ReferenceEncodeResult ReferenceEncode(int level, std::span<const std::uint8_t> input,
                                      std::uint32_t capacity = 65535);

struct ReferenceDecodeResult {
    int result = 0;                   // 0, 1 or 3 as DecodeBlock
    std::vector<std::uint8_t> output; // on result 0
};

// Decodes `payload` with an output capacity of `capacity` bytes.
ReferenceDecodeResult ReferenceDecode(std::span<const std::uint8_t> payload,
                                      std::uint32_t capacity = 65535);

} // namespace kest::test
