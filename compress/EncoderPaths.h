// The encoder's two matchers and the tables behind EncoderState. Inside the library and not
// installed, so that tests, fuzz targets and benchmarks can run either matcher on its own.
//
// The chain walk follows the 3-byte hash chain of every search candidate by candidate, as the
// format's algorithm describes it: it is the reference, and the fallback of the other one.
// The ranked matcher gives exactly the same output from a second index, which holds only what
// can change a search: the candidates that agree with the position in four bytes, and for each
// entered position its rank on its 3-byte chain, which says where the chain walk would have
// spent its budget. Why that is exact, and what the index must keep true, is written down in
// docs/compression.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "compress/Encoder.h"

namespace kest {

struct EncoderState::Tables {
    static constexpr std::uint32_t kHead4Bits = 16;
    static constexpr std::uint32_t kSlots = ENCODE_HASH_SIZE; // per-position tables, mod 32768

    // The chain walk: newest position of every 3-byte hash, and the previous position with
    // the same hash for every position entered.
    struct Walk {
        std::array<std::uint16_t, ENCODE_HASH_SIZE> head;
        std::array<std::uint16_t, kSlots> chain;
    };

    // The ranked index. `count` is the number of positions entered with each 3-byte hash; it is
    // never cleared, as only differences of counts taken in the same block are used (modulo
    // 2^16, and no block enters 2^16 positions). `head4` holds the newest position of every
    // 4-byte hash, `record` for every position entered its link to the previous position with
    // the same 4-byte hash (low 16 bits) and its count on its 3-byte hash (high 16 bits).
    std::array<std::uint16_t, std::size_t{1} << kHead4Bits> head4;
    std::array<std::uint16_t, ENCODE_HASH_SIZE> count;
    std::array<std::uint32_t, kSlots> record;
    Walk walk;
    bool walkHeadClear; // walk.head is all zero (the give-up's set is kept that way when unused)
    // The ranked matcher's ranges of positions it did not enter, so that the walk can take over
    // in the middle of a block: first | end << 16 (end excluded). A greedy block holds one per
    // match longer than the insert limit (at least 4, so such a match takes 5 bytes or more)
    // and at most one more, the match after which fewer than 3 bytes are left.
    static constexpr std::uint32_t kMaxSkips = ENCODE_MAX_INPUT / 5 + 1;
    std::array<std::uint32_t, kMaxSkips> skips;
};

// Every table counted: the bound the installed documentation gives.
static_assert(sizeof(EncoderState::Tables) <= 512 * 1024);

namespace detail {

enum class EncoderPath {
    Chosen, // what EncodeBlock runs: the ranked matcher, and the walk where the guard trips
    Walk,   // the chain walk alone
    Ranked, // the ranked matcher alone, with no guard: as exact, but not bounded in time
    Guard,  // the ranked matcher with its guard, giving ENCODE_GUARD_TRIPPED instead of the walk
};

// Result of EncoderPath::Guard when the block meets more 4-byte hash collisions than the
// guard allows (a quarter of its length, and 64); the output then holds nothing usable.
inline constexpr int ENCODE_GUARD_TRIPPED = -1;

// The ranked index's hash of the four bytes at a position (read little-endian): any function
// keeps the output exact, this one only decides which groups collide.
inline std::uint32_t RankedHash4(std::uint32_t group) {
    return (group * 2654435761u) >> (32 - EncoderState::Tables::kHead4Bits);
}

// EncodeBlock by the given path; same arguments, results and output.
int EncodeBlockBy(EncoderPath path, EncoderState& state, int level, std::uint8_t* output,
                  std::uint16_t& capacity, const std::uint8_t* input, std::uint32_t length);

} // namespace detail
} // namespace kest
