// The chain walk: the encoder as the format's algorithm describes it, one 3-byte hash chain
// walked candidate by candidate. It is the reference for the ranked matcher and its fallback.
// The hot loops are specialised per greedy level so that the level's constants fold; the lazy
// levels share one loop with the row read at run time.
//
// Equivalences the tuned loops rely on (the output is exactly that of the step-by-step
// algorithm):
// - Positions are always entered in order, or the running hash is recomputed from the two
//   bytes at the new position, so the running hash of p is always the 3-byte hash of p.
// - A candidate changes the search only when more than max(b, 3) bytes agree. Testing the
//   four bytes that end at offset max(b, 3) before the first four selects exactly those
//   candidates, and rejects most others with one compare.
// - In a block no longer than the distance limit, every earlier position is in reach: the
//   search has no lower bound, and a first candidate that neither agrees in four bytes nor
//   has a predecessor ends the search at once, so it is not begun.
// - The stored words only grow: once they pass the budget in the first pass, the block is
//   given up unless the output fills first (see EncodeGreedy).
// - A candidate must agree in its first four bytes, so a step whose four bytes occur at no
//   earlier position is a literal. When that holds for every step up to the literal that
//   passes the budget, the block is given up without running the matcher (see
//   LiteralsUntilGiveUp): data that does not compress costs a set lookup per byte.
#include <cstdint>
#include <cstring>

#include "compress/EncoderParts.h"
#include "compress/EncoderPaths.h"
#include "platform/Bytes.h"

namespace kest::detail {
namespace {

struct Window {
    const std::uint8_t* in;
    std::uint32_t length;
    std::uint16_t* head;
    std::uint16_t* chain;

    // Enters p (at least 3 bytes remain from it) and returns the previous head of its hash.
    std::uint32_t Enter(std::uint32_t p) const {
        const std::uint32_t h = Hash3(in + p);
        const std::uint32_t candidate = head[h];
        chain[p & kHashMask] = static_cast<std::uint16_t>(candidate);
        head[h] = static_cast<std::uint16_t>(p);
        return candidate;
    }

    // Longest match at p among the candidates from `c` on, starting from best length b.
    // Returns the best length lowered to the remaining bytes; sets `start` when it improved.
    // InReach: the block is no longer than the distance limit.
    template <bool InReach = false>
    std::uint32_t Search(std::uint32_t p, std::uint32_t c, std::uint32_t b, std::uint32_t enough,
                         std::uint32_t budget, std::uint32_t& start) const {
        const std::uint32_t remaining = length - p;
        if (enough > remaining)
            enough = remaining;
        const std::uint32_t maxLen = remaining < ENCODE_MAX_MATCH ? remaining : ENCODE_MAX_MATCH;
        // Nothing can beat b when b already covers every byte a match could take; the
        // candidate test would also look past the input then.
        if (remaining >= 4 && b < maxLen) {
            const std::uint32_t lower =
                InReach || p <= ENCODE_MAX_DISTANCE ? 0 : p - ENCODE_MAX_DISTANCE;
            const std::uint8_t* s = in + p;
            const std::uint32_t first = LoadLE32(s);
            std::uint32_t tail = b < 3 ? 0 : b - 3; // the 4 bytes ending at max(b, 3)
            std::uint32_t tailWord = LoadLE32(s + tail);
            std::uint32_t examined = 0;
            for (;;) {
                const std::uint8_t* m = in + c;
                if (LoadLE32(m + tail) == tailWord && LoadLE32(m) == first) {
                    const std::uint32_t n = MatchLength(m, s, maxLen);
                    if (n > b) {
                        b = n;
                        start = c;
                        if (b >= enough)
                            break;
                        // b < enough <= maxLen, so the new tail stays inside the input.
                        tail = b - 3;
                        tailWord = LoadLE32(s + tail);
                    }
                }
                c = chain[c & kHashMask];
                if (c <= lower || ++examined >= budget)
                    break;
            }
        }
        return b < remaining ? b : remaining;
    }
};

inline bool Searchable(std::uint32_t p, std::uint32_t c) {
    return c != 0 && p - c <= ENCODE_MAX_DISTANCE;
}

// Whether a search from p with first candidate c can find a match, in a block no longer
// than the distance limit: c agrees with p in four bytes, or another candidate follows it.
// One branch on both keeps the step predictable on data without repeats.
inline bool Promising(const Window& w, std::uint32_t p, std::uint32_t c) {
    return c != 0 && w.length - p >= 4 &&
           ((LoadLE32(w.in + c) == LoadLE32(w.in + p)) | (w.chain[c & kHashMask] != 0));
}

template <int Level, bool InReach>
int EncodeGreedy(const Window& w, BitWriter& out, const MatcherPoint& from) {
    constexpr LevelRow row = kLevels[Level];
    const std::uint8_t* in = w.in;
    const std::uint32_t L = w.length;
    const std::uint32_t firstLimit = 2 * (L / 3);
    const std::uint32_t budget = L - firstLimit;
    // The words stored only grow, so once they pass the budget in the first pass the block
    // will be given up, unless the output fills first. When the capacity holds the most the
    // first pass can write, it cannot, and the encoder gives up at once.
    const std::uint32_t giveUpEarly =
        out.Capacity() >= MostWrittenInFirstPass(budget) ? budget : UINT32_MAX;
    std::uint32_t p = from.p;
    std::uint32_t start = 0;
    for (int pass = from.pass; pass < 2; ++pass) {
        const std::uint32_t limit = pass == 0 ? firstLimit : 0;
        const std::uint32_t giveUpAt = pass == 0 ? giveUpEarly : UINT32_MAX;
        while (L - p > limit) {
            std::uint32_t m = 0;
            if (L - p >= 3) {
                const std::uint32_t c = w.Enter(p);
                if (InReach ? Promising(w, p, c) : Searchable(p, c))
                    m = w.template Search<InReach>(p, c, 2, row.enough, row.chainBudget, start);
            }
            if (m >= 3) {
                if (!out.Match(p - start, m))
                    return ENCODE_OUTPUT_FULL;
                // Short matches have their inner positions entered; long ones are skipped.
                if (m <= row.insertLimit && L - (p + m) >= 3) {
                    for (std::uint32_t q = p + 1; q < p + m; ++q)
                        w.Enter(q);
                }
                p += m;
            } else {
                if (!out.Literal(in[p]))
                    return ENCODE_OUTPUT_FULL;
                ++p;
            }
            if (out.Written() > giveUpAt)
                return ENCODE_NOT_WORTHWHILE;
        }
        if (pass == 0 && out.Written() > budget)
            return ENCODE_NOT_WORTHWHILE;
    }
    return ENCODE_OK;
}

int EncodeLazy(const Window& w, BitWriter& out, const LevelRow& row, const MatcherPoint& from) {
    const std::uint8_t* in = w.in;
    const std::uint32_t L = w.length;
    std::uint32_t p = from.p;
    std::uint32_t m = from.m;
    std::uint32_t start = from.start;
    bool pending = from.pending;
    while (p < L) {
        const std::uint32_t remaining = L - p;
        const std::uint32_t prevLen = m;
        const std::uint32_t prevStart = start;
        m = 2;
        if (remaining >= 3) {
            const std::uint32_t c = w.Enter(p);
            if (prevLen < row.insertLimit && Searchable(p, c)) {
                const std::uint32_t budget =
                    prevLen >= row.reduceAt ? row.chainBudget >> 2 : row.chainBudget;
                m = w.Search(p, c, prevLen, row.enough, budget, start);
                if (m == 3 && p - start > kNearLimit)
                    m = 2;
            }
        }
        if (prevLen >= 3 && m <= prevLen) {
            if (!out.Match((p - 1) - prevStart, prevLen))
                return ENCODE_OUTPUT_FULL;
            const std::uint32_t bound = p + remaining - 3;
            const std::uint32_t last = p + prevLen - 2 < bound ? p + prevLen - 2 : bound;
            for (std::uint32_t q = p + 1; q <= last; ++q)
                w.Enter(q);
            p += prevLen - 1;
            pending = false;
            m = 2;
        } else {
            if (pending) {
                if (!out.Literal(in[p - 1]))
                    return ENCODE_OUTPUT_FULL;
            } else {
                pending = true;
            }
            ++p;
        }
    }
    if (pending && !out.Literal(in[p - 1]))
        return ENCODE_OUTPUT_FULL;
    return ENCODE_OK;
}

} // namespace

// Whether the greedy path's first pass gives up with literals only. After k literals the
// stored words are known, so the give-up comes at the latest after the literal that makes
// them pass the budget, provided every step before it is a literal: which holds when the
// four bytes at each of those positions occur at no earlier position. `table` (the cleared
// head table) serves as the set of the four-byte groups seen, by position + 1 with linear
// probing; it is left cleared when a repeat is found. Needs a capacity that cannot fill in
// the first pass.
bool LiteralsUntilGiveUp(const std::uint8_t* in, std::uint32_t length, std::uint32_t budget,
                         std::uint16_t* table) {
    // The first word count above the budget, and the literals that complete it.
    const std::uint32_t words = budget / 4 + 1;
    const std::uint32_t steps = (32 * words + 1 + 8) / 9;
    if (steps > budget || steps + 3 > length)
        return false; // not within the first pass, or too short to look at four bytes
    auto slotOf = [](std::uint32_t group) { return (group * 2654435761u) >> 17; };
    std::uint32_t p = 0;
    for (; p < steps; ++p) {
        const std::uint32_t group = LoadLE32(in + p);
        std::uint32_t slot = slotOf(group);
        for (;;) {
            const std::uint32_t seen = table[slot];
            if (seen == 0)
                break;
            if (LoadLE32(in + seen - 1) == group)
                goto repeated;
            slot = (slot + 1) & kHashMask;
        }
        table[slot] = static_cast<std::uint16_t>(p + 1);
    }
    return true;
repeated:
    if (p > ENCODE_HASH_SIZE / 8) {
        std::memset(table, 0, ENCODE_HASH_SIZE * sizeof *table);
    } else {
        for (std::uint32_t q = 0; q < p; ++q) {
            std::uint32_t slot = slotOf(LoadLE32(in + q));
            while (table[slot] != q + 1)
                slot = (slot + 1) & kHashMask;
            table[slot] = 0;
        }
    }
    return false;
}

int WalkEncode(EncoderState::Tables& t, int level, const std::uint8_t* in, std::uint32_t length,
               BitWriter& out, const MatcherPoint& from, std::uint32_t skipCount) {
    const Window w{in, length, t.walk.head.data(), t.walk.chain.data()};
    // The chains as they stand before `from` (every position there has four bytes left).
    std::uint32_t q = 0;
    for (std::uint32_t i = 0; i < skipCount; ++i) {
        for (const std::uint32_t first = t.skips[i] & 0xFFFFu; q < first; ++q)
            w.Enter(q);
        q = t.skips[i] >> 16;
    }
    for (; q < from.p; ++q)
        w.Enter(q);
    const bool inReach = length <= ENCODE_MAX_DISTANCE;
    switch (level) {
    case 1:
        return inReach ? EncodeGreedy<1, true>(w, out, from) : EncodeGreedy<1, false>(w, out, from);
    case 2:
        return inReach ? EncodeGreedy<2, true>(w, out, from) : EncodeGreedy<2, false>(w, out, from);
    case 3:
        return inReach ? EncodeGreedy<3, true>(w, out, from) : EncodeGreedy<3, false>(w, out, from);
    default:
        return EncodeLazy(w, out, kLevels[level], from);
    }
}

} // namespace kest::detail
