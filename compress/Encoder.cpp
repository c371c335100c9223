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

// Only the counts and a flag are read before a block writes them; the tables are left as the
// allocator gives them (the walk's, used where the guard trips, often never touched at all).
EncoderState::EncoderState() : tables_(std::make_unique_for_overwrite<Tables>()) {
    tables_->count.fill(0);
    tables_->walkHeadClear = false;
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
    // The walk's head table doubles as the give-up's set of four-byte groups, which needs it
    // clear; the ranked matcher leaves it clear, so it is cleared only after it was used.
    auto clearWalkHead = [&t] {
        if (!t.walkHeadClear)
            t.walk.head.fill(0);
        t.walkHeadClear = true;
    };
    int result;
    if (path == EncoderPath::Walk) {
        clearWalkHead();
        t.walkHeadClear = false;
        if (askLiterals && LiteralsUntilGiveUp(input, length, giveUpBudget, t.walk.head.data()))
            return ENCODE_NOT_WORTHWHILE;
        result = WalkEncode(t, level, input, length, out, {}, 0);
    } else {
        if (askLiterals) {
            clearWalkHead();
            if (LiteralsUntilGiveUp(input, length, giveUpBudget, t.walk.head.data())) {
                t.walkHeadClear = false;
                return ENCODE_NOT_WORTHWHILE;
            }
        }
        t.head4.fill(0);
        const std::uint32_t collisions = path == EncoderPath::Ranked ? UINT32_MAX : length / 4 + 64;
        MatcherPoint stopped;
        std::uint32_t skips = 0;
        result = RankedEncode(t, level, input, length, out, collisions, stopped, skips);
        if (result == ENCODE_GUARD_TRIPPED && path == EncoderPath::Chosen) {
            // The walk goes on from the step the guard stopped, with the same output so far.
            clearWalkHead();
            t.walkHeadClear = false;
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
