// Decoder of legacy LZS blocks, a format the library reads but never writes.
//
// Each block is one complete stream, read byte by byte, each byte from its most significant
// bit down:
//   0, byte (8 bits)                          literal
//   1, 1, offset (7 bits, 1 to 127), length   copy from a near offset
//   1, 0, offset (11 bits, 1 to 2047), length copy from a far offset
//   1, 1, 0000000                             end marker, then fill to the byte boundary
// Length codes: 00 = 2, 01 = 3, 10 = 4, 1100 = 5, 1101 = 6, 1110 = 7, and 1111 followed by
// 4-bit groups = 8 + 15 per further 1111 group + the first group that is not 1111.
// A block starts with an empty history and is accepted only when its end marker is reached
// and its last byte is the one holding the marker (or the marker's fill). Copies are taken
// from the bytes already produced for the same block; a copy that reaches before the
// block's first byte, or a far copy with offset 0, ends decoding without the end marker.
#pragma once

#include <cstdint>

#include "platform/Export.h"

namespace kest {

// Outcome bits of LegacyDecode.
inline constexpr std::uint32_t LEGACY_INPUT_CONSUMED = 1; // every input byte consumed
inline constexpr std::uint32_t LEGACY_OUTPUT_FULL = 2;    // the output area is full
inline constexpr std::uint32_t LEGACY_END_MARKER = 4;     // the end marker was reached
// A block is good when both of these are set, whatever LEGACY_OUTPUT_FULL says.
inline constexpr std::uint32_t LEGACY_ACCEPTED = LEGACY_INPUT_CONSUMED | LEGACY_END_MARKER;

// The work area that callers own per codec. A block is decoded in one call, and its history
// is the block's output itself (copies reach only into bytes produced for the same block), so
// the decoder keeps its bit reader and output count in locals of that call: these fields
// carry nothing from one call to the next. LegacyDecoderInit and every LegacyDecode leave
// them zero. The record keeps its fields so that its size stays what programs were built with.
struct LegacyWorkArea {
    std::uint64_t bitBuffer;     // always 0 between calls
    std::uint32_t bitCount;      // always 0 between calls
    std::uint32_t inputPosition; // always 0 between calls
    std::uint32_t produced;      // always 0 between calls
};

// Zeroes the work area (its state between calls).
KEST_API void LegacyDecoderInit(LegacyWorkArea& area);

// Decodes one block of `length` bytes into `output` (room for `capacity` bytes), and
// returns the outcome bits. `produced` receives the number of bytes written to `output`,
// `consumed` the number of input bytes consumed (after the fill of the end marker, when
// one was read). Decoding stops at the first end marker, when the input ends (also inside
// a token), when the output area is full and the next token needs room, or at an invalid
// copy. The work area is back in its initial state on return, whatever the outcome.
KEST_API std::uint32_t LegacyDecode(LegacyWorkArea& area, const std::uint8_t* input,
                                    std::uint32_t length, std::uint8_t* output,
                                    std::uint32_t capacity, std::uint32_t& produced,
                                    std::uint32_t& consumed);

} // namespace kest
