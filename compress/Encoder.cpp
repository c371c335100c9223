// Block encoder: the arguments, the choice of matcher, the final flush.
//
// The ranked matcher (EncoderRanked.cpp) gives the output of the chain walk (EncoderWalk.cpp)
// with less work; in a block that meets more 4-byte hash collisions than a quarter of its length
// and 64 the walk takes over from the step where the guard stopped the ranked matcher, which
// keeps the time of any block bounded.
#include "compress/Encoder.h"

#include <algorithm>
#include <cstdint>

#include "compress/EncoderParts.h"
#include "compress/EncoderPaths.h"

namespace kest {

// Only the counts are read before the block writes them; the other tables are left as the
// allocator gives them (the walk's, used where the guard trips, often never touched at all).
EncoderState::EncoderState() : tables_(std::make_unique_for_overwrite<Tables>()) {
    tables_->count.fill(0);
}

EncoderState::~EncoderState() = default;

namespace detail {

int EncodeBlockBy(EncoderPath path, EncoderState& state, int level, std::uint8_t* output,
                  std::uint16_t& capacity, const std::uint8_t* input, std::uint32_t length) {
    if (level < ENCODE_MIN_LEVEL || level > ENCODE_MAX_LEVEL || length > ENCODE_MAX_INPUT ||
        (input == nullptr && length != 0) || (output == nullptr && capacity != 0))
        return ENCODE_BAD_ARGUMENT;
    EncoderState::Tables& t = state.tables();
    BitWriter out(output, capacity);
    if (!out.Usable())
        return ENCODE_OUTPUT_FULL; // no payload is shorter than five bytes
    const std::uint32_t giveUpBudget = length - 2 * (length / 3);
    const bool askLiterals = level <= 3 && out.Capacity() >= MostWrittenInFirstPass(giveUpBudget);
    int result;
    if (path == EncoderPath::Walk) {
        t.walk.head.fill(0);
        if (askLiterals && LiteralsUntilGiveUp(input, length, giveUpBudget, t.walk.head.data()))
            return ENCODE_NOT_WORTHWHILE;
        result = WalkEncode(t, level, input, length, out, {}, 0);
    } else {
        // The give-up's set takes the first half of the 4-byte heads: the second half is
        // cleared only when the block is not given up.
        static_assert(sizeof t.head4 >= 2 * ENCODE_HASH_SIZE * sizeof(std::uint16_t));
        std::fill_n(t.head4.data(), ENCODE_HASH_SIZE, std::uint16_t{0});
        if (askLiterals && LiteralsUntilGiveUp(input, length, giveUpBudget, t.head4.data()))
            return ENCODE_NOT_WORTHWHILE;
        std::fill(t.head4.begin() + ENCODE_HASH_SIZE, t.head4.end(), std::uint16_t{0});
        const std::uint32_t collisions = path == EncoderPath::Ranked ? UINT32_MAX : length / 4 + 64;
        MatcherPoint stopped;
        std::uint32_t skips = 0;
        result = RankedEncode(t, level, input, length, out, collisions, stopped, skips);
        if (result == ENCODE_GUARD_TRIPPED && path == EncoderPath::Chosen) {
            // The walk goes on from the step the guard stopped, with the same output so far.
            t.walk.head.fill(0);
            result = WalkEncode(t, level, input, length, out, stopped, skips);
        }
    }
    if (result != ENCODE_OK)
        return result;
    if (!out.Flush())
        return ENCODE_OUTPUT_FULL;
    capacity = static_cast<std::uint16_t>(out.PayloadLength());
    return ENCODE_OK;
}

} // namespace detail

int EncodeBlock(EncoderState& state, int level, std::uint8_t* output, std::uint16_t& capacity,
                const std::uint8_t* input, std::uint32_t length) {
    return detail::EncodeBlockBy(detail::EncoderPath::Chosen, state, level, output, capacity, input,
                                 length);
}

} // namespace kest
