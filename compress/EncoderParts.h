// The pieces both of the encoder's matchers share: the level table, the 3-byte hash of the
// format, the bit writer, the match length count and the give-up for blocks of literals only.
// Inside the library, not installed.
//
// The bit writer takes a whole token at once into a 64-bit accumulator and counts the bits of
// the stream. A field-by-field writer has stored (bits - 1) / 32 words: those before the word
// that holds the last bit, which waits even when full. That count gives the give-up test and
// the capacity check, at the same token as the field-by-field writer. After a match the newest
// complete word is stored whether or not it is new (same place, same value), which costs less
// than a branch on whether it is new; literals, which come in runs with a steady pattern,
// store only when a word is crossed. Before the first word is complete the word at the start
// is written with zeros, so the capacity must hold one word, as every payload does.
#pragma once

#include <bit>
#include <cstdint>

#include "compress/Encoder.h"
#include "platform/Bytes.h"

namespace kest::detail {

struct LevelRow {
    std::uint32_t reduceAt, insertLimit, enough, chainBudget;
};

inline constexpr LevelRow kLevels[10] = {
    {0, 0, 0, 0},         {4, 4, 8, 4},         {4, 5, 16, 8},     {4, 6, 32, 32},
    {4, 4, 16, 16},       {8, 16, 32, 32},      {8, 16, 128, 128}, {8, 32, 128, 256},
    {32, 128, 258, 1024}, {32, 258, 258, 4096},
};

inline constexpr std::uint32_t kHashMask = ENCODE_HASH_SIZE - 1;
inline constexpr std::uint32_t kNearLimit = 512;

inline std::uint32_t Hash3(const std::uint8_t* s) {
    return ((static_cast<std::uint32_t>(s[0]) << 10) ^ (static_cast<std::uint32_t>(s[1]) << 5) ^
            s[2]) &
           kHashMask;
}

class BitWriter {
public:
    BitWriter(std::uint8_t* out, std::uint32_t capacity) : start_(out), capacity_(capacity) {}

    // Whether the output can hold anything at all (a payload takes at least 5 bytes).
    bool Usable() const { return capacity_ >= 4; }

    // Appends the low `bits` (at most 26) of `value`; false when a word does not fit.
    bool Put(std::uint32_t value, std::uint32_t bits) {
        Append(value, bits);
        return StoreNewest();
    }

    // Literals come in runs, where the word boundaries fall in a steady pattern: store only
    // when one is crossed.
    bool Literal(std::uint8_t byte) {
        Append(0x100u | byte, 9);
        return ((total_ - 1) & 31) >= 9 || StoreNewest();
    }

    bool Match(std::uint32_t distance, std::uint32_t length) {
        if (distance < kNearLimit)
            return Put((1u << 17) | (distance << 8) | (length - 3), 19);
        return Put((distance << 8) | (length - 3), 26);
    }

    std::uint32_t Written() const { return total_ == 0 ? 0 : ((total_ - 1) >> 5) * 4; }

    // The last word (also when empty) and the count of its fill bits.
    bool Flush() {
        const std::uint32_t at = Written();
        if (capacity_ - at < 4)
            return false;
        const std::uint32_t pending = total_ - 8 * at;
        const std::uint32_t fill = 32 - pending;
        StoreLE32(start_ + at, pending == 0 ? 0u : static_cast<std::uint32_t>(acc_ << fill));
        if (capacity_ - at - 4 < 1)
            return false;
        start_[at + 4] = static_cast<std::uint8_t>(fill);
        written_ = at + 5;
        return true;
    }
    std::uint32_t PayloadLength() const { return written_; }
    std::uint32_t Capacity() const { return capacity_; }

private:
    void Append(std::uint32_t value, std::uint32_t bits) {
        acc_ = (acc_ << bits) | value;
        total_ += bits;
    }

    // Stores the newest complete word (zeros at the start while there is none); false when
    // it does not fit.
    bool StoreNewest() {
        const std::uint32_t done = (total_ - 1) >> 5;
        if (done * 4 > capacity_)
            return false;
        const std::uint32_t at = done - (done != 0);
        StoreLE32(start_ + 4 * at, static_cast<std::uint32_t>(acc_ >> (((total_ - 1) & 31) + 1)));
        return true;
    }

    std::uint8_t* start_;
    std::uint32_t capacity_;
    std::uint64_t acc_ = 0;
    std::uint32_t total_ = 0;
    std::uint32_t written_ = 0;
};

// Number of agreeing bytes of a and b, at least 4 (already known), at most maxLen; both
// ranges lie within the input for maxLen bytes.
inline std::uint32_t MatchLength(const std::uint8_t* a, const std::uint8_t* b,
                                 std::uint32_t maxLen) {
    std::uint32_t n = 4;
    while (n + 8 <= maxLen) {
        const std::uint64_t x = LoadLE64(a + n) ^ LoadLE64(b + n);
        if (x != 0)
            return n + static_cast<std::uint32_t>(std::countr_zero(x)) / 8;
        n += 8;
    }
    while (n < maxLen && a[n] == b[n])
        ++n;
    return n;
}

// The most bytes of complete words the greedy path's first pass can store: at most 9 bits
// for each byte its tokens cover, the last token reaching 257 bytes past the pass.
constexpr std::uint32_t MostWrittenInFirstPass(std::uint32_t budget) {
    return 4 * ((9 * (budget + ENCODE_MAX_MATCH - 1) + 31) / 32);
}

// Whether the greedy path's first pass gives up with literals only: true when the four bytes
// at each position up to the literal that passes the budget occur at no earlier position.
// `table` is 32768 entries, all zero on entry, and left so when the answer is false. Needs a
// capacity that cannot fill in the first pass.
bool LiteralsUntilGiveUp(const std::uint8_t* in, std::uint32_t length, std::uint32_t budget,
                         std::uint16_t* table);

// Where a matcher stopped, so that the other can go on from there: the step at position `p`,
// in `pass` (greedy levels); the previous match `m` from `start` and whether a literal is
// pending (lazy levels). Every position before `p` has been entered, except, at the greedy
// levels, those inside the skipped ranges.
struct MatcherPoint {
    std::uint32_t p = 0;
    int pass = 0;
    std::uint32_t m = 2;
    std::uint32_t start = 0;
    bool pending = false;
};

// The two matchers over one block: head tables cleared, the give-up for blocks of literals only
// already asked where it applies. They return ENCODE_OK with the tokens in `out` (not yet
// flushed), ENCODE_OUTPUT_FULL or ENCODE_NOT_WORTHWHILE. The walk starts at `from`, first
// entering the positions before it; the ranked matcher also returns ENCODE_GUARD_TRIPPED when
// more than `collisions` entries of other 4-byte groups came its way, with the step it stopped
// at in `stopped` and its skipped ranges in the tables, nothing of that step written.
int WalkEncode(EncoderState::Tables& t, int level, const std::uint8_t* in, std::uint32_t length,
               BitWriter& out, const MatcherPoint& from, std::uint32_t skipCount);
int RankedEncode(EncoderState::Tables& t, int level, const std::uint8_t* in, std::uint32_t length,
                 BitWriter& out, std::uint32_t collisions, MatcherPoint& stopped,
                 std::uint32_t& skipCount);

} // namespace kest::detail
