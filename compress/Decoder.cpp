// Block decoder. The words are read into a 64-bit buffer with the next bit at the top, so
// one peek of 26 bits holds every field of any token. The valid bits are counted from the
// payload length and N up front: a token that needs more bits than remain is malformed.
// The loop is compiled twice, the second time for processors with BMI2 (see CpuPaths.h).
#include "compress/Decoder.h"

#include <cstring>

#include "compress/CpuPaths.h"
#include "compress/DecoderVersions.h"
#include "platform/Bytes.h"

namespace kest {
namespace {

// The copies for distances below 16 (or without room for 16-byte steps), with at least
// length + 8 bytes of room from `out` on.
inline void CopyShortDistance(std::uint8_t* out, const std::uint8_t* from, std::uint32_t distance,
                              std::uint32_t length) {
    if (distance >= 8) {
        // Each 8-byte step reads only bytes that are already final.
        std::memcpy(out, from, 8);
        for (std::uint32_t i = 8; i < length; i += 8)
            std::memcpy(out + i, from + i, 8);
        return;
    }
    if (distance == 1) {
        std::memset(out, *from, length);
        return;
    }
    // A short period: write its first repeats byte by byte, then copy 8 bytes at a time
    // from a whole number of periods back (at least 8).
    const std::uint32_t step = distance * ((8 + distance - 1) / distance);
    const std::uint32_t head = length < step ? length : step;
    for (std::uint32_t i = 0; i < head; ++i)
        out[i] = from[i];
    for (std::uint32_t i = step; i < length; i += 8)
        std::memcpy(out + i, out + i - step, 8);
}

// A match copy (as CopyMatch) with at least RoomyRoom(length) bytes of room from `out` on:
// it writes up to 15 bytes past the copy, and 32 bytes at least.
constexpr std::size_t RoomyRoom(std::uint32_t length) {
    return length + 16 > 32 ? length + 16 : 32;
}

inline void CopyMatchRoomy(std::uint8_t* out, std::uint32_t distance, std::uint32_t length) {
    const std::uint8_t* from = out - distance;
    if (distance >= 16) {
        // Each step reads only bytes that are already final. The first 32 bytes are copied
        // whatever the length, which leaves the loop, and its hard-to-guess exit, to the
        // few matches that are longer.
        std::memcpy(out, from, 16);
        std::memcpy(out + 16, from + 16, 16);
        for (std::uint32_t i = 32; i < length; i += 16)
            std::memcpy(out + i, from + i, 16);
        return;
    }
    CopyShortDistance(out, from, distance, length);
}

// Repeats `length` bytes from `distance` back (1 <= distance <= bytes produced), with the
// overlap semantics of a byte-by-byte copy. `room` is the space left from `out` on; the
// fast paths write past the copy, but never past the room.
inline void CopyMatch(std::uint8_t* out, std::uint32_t distance, std::uint32_t length,
                      std::size_t room) {
    const std::uint8_t* from = out - distance;
    if (room < length + 8) {
        for (std::uint32_t i = 0; i < length; ++i)
            out[i] = from[i];
        return;
    }
    if (room >= RoomyRoom(length)) {
        CopyMatchRoomy(out, distance, length);
        return;
    }
    CopyShortDistance(out, from, distance, length);
}

// The decoder itself, compiled into both versions below.
KEST_DECODER_LOOP int Decode(std::uint8_t* output, std::uint16_t& capacity,
                             const std::uint8_t* payload, std::uint32_t length) {
    if (payload == nullptr || length < 5 || length > DECODE_MAX_PAYLOAD || length % 4 != 1)
        return DECODE_MALFORMED;
    if (output == nullptr && capacity != 0)
        return DECODE_MALFORMED;
    const std::uint32_t words = length / 4;
    const std::uint32_t fill = payload[length - 1];
    if (fill > 32)
        return DECODE_MALFORMED;
    // A last word with no valid bits behind other words cannot complete the token that
    // reads into it; everything before it decodes as usual, then the stream is malformed.
    const bool emptyLastWord = fill == 32 && words > 1;
    std::uint32_t bitsLeft = emptyLastWord ? 32 * (words - 1) : 32 * words - fill;

    const std::uint8_t* next = payload;
    const std::uint8_t* const wordsEnd = payload + 4 * words;
    // Valid bits at the top of the buffer; the first word is always there.
    std::uint64_t buffer = static_cast<std::uint64_t>(LoadLE32(next)) << 32;
    std::uint32_t buffered = 32;
    next += 4;

    std::uint8_t* out = output;
    std::uint8_t* const end = output + capacity;

    // Fast path: while two words are still to be loaded, every token lies within valid
    // bits, and while the room for the longest match remains, every token fits with its
    // copy overrun.
    constexpr std::ptrdiff_t kFastRoom = RoomyRoom(258);
    while (wordsEnd - next >= 8 && end - out >= kFastRoom) {
        // Whether a word is needed depends on the sizes of the tokens before: load it always
        // and keep it only when needed, rather than branch. buffered is at most 32 or at
        // least 33; the word is masked away in the second case.
        const std::uint32_t need = (buffered - 33) >> 31;
        const std::uint64_t word =
            static_cast<std::uint64_t>(LoadLE32(next)) & (0 - std::uint64_t{need});
        buffer |= word << ((32 - buffered) & 31);
        buffered += 32 * need;
        next += 4 * need;
        if (buffer >> 63) {
            // A run of up to three literals at once (at least 33 bits are buffered): all
            // three bytes are stored, the pointer moves past the real ones only.
            const std::uint64_t second = (buffer >> 54) & 1;
            const std::uint64_t n = 1 + second + (second & (buffer >> 45));
            out[0] = static_cast<std::uint8_t>(buffer >> 55);
            out[1] = static_cast<std::uint8_t>(buffer >> 46);
            out[2] = static_cast<std::uint8_t>(buffer >> 37);
            out += n;
            buffer <<= 9 * n;
            buffered -= static_cast<std::uint32_t>(9 * n);
            continue;
        }
        // A match: near and far differ only in their field widths, so select them by
        // arithmetic rather than branch (near: 7 bits less distance, 7 bits less token).
        const std::uint32_t top = static_cast<std::uint32_t>(buffer >> 38); // 26 bits
        const std::uint32_t shift = 7 * ((top >> 24) & 1);
        const std::uint32_t distance = (top >> (8 + shift)) & (0xFFFFu >> shift);
        const std::uint32_t len = ((top >> shift) & 0xFF) + 3;
        const std::uint32_t bits = 26 - shift;
        if (distance == 0 || distance > static_cast<std::size_t>(out - output))
            return DECODE_MALFORMED;
        buffer <<= bits;
        buffered -= bits;
        CopyMatchRoomy(out, distance, len);
        out += len;
    }
    bitsLeft -= static_cast<std::uint32_t>(next - payload) * 8 - buffered;

    while (bitsLeft != 0) {
        if (buffered <= 32 && next != wordsEnd) {
            buffer |= static_cast<std::uint64_t>(LoadLE32(next)) << (32 - buffered);
            buffered += 32;
            next += 4;
        }
        const std::uint32_t top = static_cast<std::uint32_t>(buffer >> 38); // 26 bits
        if (top & (1u << 25)) {
            if (bitsLeft < 9)
                return DECODE_MALFORMED;
            if (out == end)
                return DECODE_OUTPUT_FULL;
            *out++ = static_cast<std::uint8_t>(top >> 17);
            buffer <<= 9;
            buffered -= 9;
            bitsLeft -= 9;
            continue;
        }
        std::uint32_t distance, len, bits;
        if (top & (1u << 24)) {
            bits = 19;
            distance = (top >> 15) & 0x1FF;
            len = ((top >> 7) & 0xFF) + 3;
        } else {
            bits = 26;
            distance = (top >> 8) & 0xFFFF;
            len = (top & 0xFF) + 3;
        }
        if (bitsLeft < bits)
            return DECODE_MALFORMED;
        buffer <<= bits;
        buffered -= bits;
        bitsLeft -= bits;
        const std::size_t produced = static_cast<std::size_t>(out - output);
        if (distance == 0 || distance > produced)
            return DECODE_MALFORMED;
        const std::size_t room = static_cast<std::size_t>(end - out);
        if (len > room)
            return DECODE_OUTPUT_FULL;
        CopyMatch(out, distance, len, room);
        out += len;
    }
    if (emptyLastWord)
        return DECODE_MALFORMED;
    capacity = static_cast<std::uint16_t>(out - output);
    return DECODE_OK;
}

} // namespace

namespace detail {

int DecodeBlockGeneric(std::uint8_t* output, std::uint16_t& capacity, const std::uint8_t* payload,
                       std::uint32_t length) {
    return Decode(output, capacity, payload, length);
}

#if KEST_HAVE_BMI2_PATH
KEST_TARGET_BMI2 int DecodeBlockBmi2(std::uint8_t* output, std::uint16_t& capacity,
                                     const std::uint8_t* payload, std::uint32_t length) {
    return Decode(output, capacity, payload, length);
}
#endif

} // namespace detail

int DecodeBlock(std::uint8_t* output, std::uint16_t& capacity, const std::uint8_t* payload,
                std::uint32_t length) {
#if KEST_HAVE_BMI2_PATH
    if (detail::ProcessorHasBmi2())
        return detail::DecodeBlockBmi2(output, capacity, payload, length);
#endif
    return detail::DecodeBlockGeneric(output, capacity, payload, length);
}

} // namespace kest
