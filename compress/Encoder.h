// Block encoder of the current format: a hash-chain LZ77 matcher over one block.
//
// The block is its own window. The output is a payload of W >= 1 data words (32-bit,
// little-endian, read from bit 31 down, word after word) and one count byte N, the number of
// fill bits at the low end of the last word (0 to 32): 4 * W + 1 bytes. Tokens, most
// significant bit first, fields straddling words freely:
//   literal     1, byte (8 bits)                               9 bits
//   near match  0, 1, distance (9 bits), length - 3 (8 bits)    19 bits, distance 1 to 511
//   far match   0, 0, distance (16 bits), length - 3 (8 bits)   26 bits, distance 512 to 32506
// Lengths are 3 to 258; only repeats of at least four bytes are used. Levels 1 to 3 take the
// longest match greedily and give up on input that does not compress; levels 4 to 9 defer
// each match by one byte to look for a longer one. The output depends only on the level and
// the input; the working tables live in an EncoderState owned by the caller, so encoders on
// different threads need nothing shared and a call allocates nothing. How the tables are laid
// out is the library's own business: EncoderState holds them behind a pointer, so they may
// change without changing the installed interface.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Export.h"

namespace kest {

// Results of EncodeBlock.
inline constexpr int ENCODE_OK = 0;
inline constexpr int ENCODE_OUTPUT_FULL = 1;    // the payload does not fit in the capacity
inline constexpr int ENCODE_BAD_ARGUMENT = 2;   // level not 1 to 9, or input too long
inline constexpr int ENCODE_NOT_WORTHWHILE = 4; // greedy levels only: gave up early

inline constexpr int ENCODE_MIN_LEVEL = 1;
inline constexpr int ENCODE_MAX_LEVEL = 9;
inline constexpr std::uint32_t ENCODE_MAX_INPUT = 65535;
inline constexpr std::uint32_t ENCODE_MAX_DISTANCE = 32506;
inline constexpr std::uint32_t ENCODE_MIN_MATCH = 3; // smallest length the format can carry
inline constexpr std::uint32_t ENCODE_MAX_MATCH = 258;
inline constexpr std::uint32_t ENCODE_HASH_SIZE = 32768;

// Worst-case payload for `length` input bytes: every byte a literal, then the count byte
// (a match is always shorter than the literals it replaces). A capacity of this size never
// gives ENCODE_OUTPUT_FULL; the lazy levels reach it on data that does not compress.
constexpr std::uint32_t EncodeBound(std::uint32_t length) {
    return (length == 0 ? 1 : (length * 9 + 31) / 32) * 4 + 1;
}

// The encoder's working tables: the index of the positions already seen in the block. At most
// 512 KiB, allocated by the constructor (which throws std::bad_alloc when it cannot) and kept
// for the state's life: keep one per thread in long-lived storage and reuse it for every block.
// A state is used by one call at a time; nothing of one block affects the output of the next.
class KEST_API EncoderState {
public:
    EncoderState();
    ~EncoderState();
    EncoderState(const EncoderState&) = delete;
    EncoderState& operator=(const EncoderState&) = delete;

    struct Tables; // defined inside the library, for its own use
    Tables& tables() const noexcept { return *tables_; }

private:
    std::unique_ptr<Tables> tables_;
};

// Encodes `length` bytes of `input` at `level` into `output`.
// On entry `capacity` is the size of `output` (0 to 65535); `output` never receives a
// byte beyond it. On ENCODE_OK `capacity` is the payload length; on any failure it is
// unchanged and `output` holds a partial payload to be ignored.
// Returns ENCODE_OK; ENCODE_OUTPUT_FULL when the payload would pass the capacity;
// ENCODE_BAD_ARGUMENT (nothing written) for a level outside 1 to 9 or a length above
// ENCODE_MAX_INPUT; ENCODE_NOT_WORTHWHILE (levels 1 to 3) when after the first third of the
// input the stored words already exceed it.
// `input` may be null only when `length` is 0; `output` may be null only when capacity is 0.
KEST_API int EncodeBlock(EncoderState& state, int level, std::uint8_t* output,
                         std::uint16_t& capacity, const std::uint8_t* input, std::uint32_t length);

} // namespace kest
