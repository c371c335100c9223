// Block decoder of the current format (see compress/Encoder.h for the bit stream).
//
// A payload is 4 * W + 1 bytes: W little-endian 32-bit words read from bit 31 down, then the
// count N of fill bits at the low end of the last word. The stream has no header and no end
// token; it ends where the valid bits end. The decoder checks every field against the bits
// that remain, every match against the bytes already produced, and every token against the
// output capacity before writing it, so no payload makes it read or write outside its
// buffers. Its state lives on the stack of one call: calls on different threads need
// nothing shared.
#pragma once

#include <cstdint>

#include "platform/Export.h"

namespace kest {

// Results of DecodeBlock.
inline constexpr int DECODE_OK = 0;
inline constexpr int DECODE_OUTPUT_FULL = 1; // the output does not fit in the capacity
inline constexpr int DECODE_MALFORMED = 3;

inline constexpr std::uint32_t DECODE_MAX_PAYLOAD = 65535;

// Decodes the payload of `length` bytes into `output`.
// On entry `capacity` is the size of `output`; on DECODE_OK it is the number of bytes
// produced (at most the capacity, so at most 65535).
// Returns DECODE_OK; DECODE_OUTPUT_FULL when a token would pass the capacity (checked after
// the token is read, before any of its bytes is written); DECODE_MALFORMED when the length
// is below 5, above DECODE_MAX_PAYLOAD or not 1 more than a multiple of 4, N is above 32,
// the bits end inside a token (including a last word with no valid bits after other
// words), or a match has distance 0 or reaches before the first byte produced.
// On failure `capacity` is unchanged and `output` holds the tokens decoded so far.
KEST_API int DecodeBlock(std::uint8_t* output, std::uint16_t& capacity, const std::uint8_t* payload,
                         std::uint32_t length);

} // namespace kest
