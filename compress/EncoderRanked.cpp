// The ranked matcher: the chain walk's output from an index that skips what cannot count.
//
// A search of the chain walk examines the entries of the position's 3-byte hash chain, newest
// first, each counting against the budget whatever its bytes, and a candidate changes the best
// match only when its first four bytes agree with the position's. Every candidate whose four
// bytes agree lies on that chain. So the matcher follows a chain of the positions with the same
// 4-byte hash instead, skips the entries whose four bytes differ (other groups that share the
// hash), and for each agreeing one knows its place on the 3-byte chain from the ranks: a
// candidate q of position p is the (rank(p) - 1 - rank(q))-th entry of p's 3-byte chain, and
// the walk examines it exactly when that is below the budget and q is in reach. The first
// agreeing candidate beyond the budget ends the search where the walk would have ended it.
//
// - A search of the walk happens only when the newest entry of the 3-byte chain is nonzero and
//   in reach. When it is not, every entry of the chain is out of reach, so no agreeing
//   candidate is either: searching then finds nothing, as not searching does.
// - Reach: the first entry of the 3-byte chain may lie exactly at the distance limit, later
//   ones must lie closer. Only blocks longer than the limit meet this.
// - A position with only three bytes left is entered by the walk but can be the candidate of
//   no later search (those have fewer than four bytes left), and its own search finds nothing:
//   it is not entered here.
// - Entries of other 4-byte groups cost the search time and tell it nothing. Input can be
//   built so that many groups share a hash; once a block meets more of them than the caller
//   allows, the matcher stops and the block is encoded by the walk.
#include <cstdint>

#include "compress/EncoderParts.h"
#include "compress/EncoderPaths.h"
#include "platform/Bytes.h"

namespace kest::detail {
namespace {

using Tables = EncoderState::Tables;
constexpr std::uint32_t kSlotMask = Tables::kSlots - 1;
// A match length no search can give: the search met too many entries of other groups.
constexpr std::uint32_t kTripped = 0xFFFFFFFFu;

struct Index {
    const std::uint8_t* in;
    std::uint32_t length;
    std::uint16_t* head4;
    std::uint16_t* count;
    std::uint32_t* record;
    std::uint32_t* skips;
    std::uint32_t skipCount;
    std::uint32_t collisionsLeft;
    MatcherPoint stopped;

    struct Entered {
        std::uint32_t link; // newest earlier position with the same 4-byte hash, or 0
        std::uint32_t rank; // entries of the 3-byte hash before this one (modulo 2^16)
    };

    // Enters p (at least 4 bytes remain from it).
    Entered Enter(std::uint32_t p) const {
        const std::uint32_t h3 = Hash3(in + p);
        const std::uint32_t rank = count[h3];
        count[h3] = static_cast<std::uint16_t>(rank + 1);
        const std::uint32_t h4 = RankedHash4(LoadLE32(in + p));
        const std::uint32_t link = head4[h4];
        head4[h4] = static_cast<std::uint16_t>(p);
        record[p & kSlotMask] = link | rank << 16;
        return {link, rank};
    }

    // The chain walk's search from p (entered as `e`) with starting best length b: the best
    // length lowered to the remaining bytes, `start` set when it improved; kTripped when the
    // guard ran out. InReach: the block is no longer than the distance limit.
    template <bool InReach>
    std::uint32_t Search(std::uint32_t p, Entered e, std::uint32_t b, std::uint32_t enough,
                         std::uint32_t budget, std::uint32_t& start) {
        const std::uint32_t remaining = length - p;
        if (enough > remaining)
            enough = remaining;
        const std::uint32_t maxLen = remaining < ENCODE_MAX_MATCH ? remaining : ENCODE_MAX_MATCH;
        if (remaining >= 4 && b < maxLen) {
            const std::uint32_t lower =
                InReach || p <= ENCODE_MAX_DISTANCE ? 0 : p - ENCODE_MAX_DISTANCE;
            const std::uint8_t* s = in + p;
            const std::uint32_t first = LoadLE32(s);
            std::uint32_t tail = b < 3 ? 0 : b - 3; // the 4 bytes ending at max(b, 3)
            std::uint32_t tailWord = LoadLE32(s + tail);
            const std::uint32_t lastRank = e.rank - 1;
            std::uint32_t q = e.link;
            // Past the lower bound only the first entry of the 3-byte chain may still count,
            // and only when it lies exactly on the bound.
            while (q > lower || (!InReach && q == lower && q != 0)) {
                const std::uint32_t r = record[q & kSlotMask];
                const std::uint8_t* m = in + q;
                if (LoadLE32(m) == first) {
                    const std::uint32_t place = (lastRank - (r >> 16)) & 0xFFFFu;
                    if (place >= budget || (!InReach && q == lower && place != 0))
                        break;
                    if (LoadLE32(m + tail) == tailWord) {
                        const std::uint32_t n = MatchLength(m, s, maxLen);
                        if (n > b) {
                            b = n;
                            start = q;
                            if (b >= enough)
                                break;
                            // b < enough <= maxLen, so the new tail stays inside the input.
                            tail = b - 3;
                            tailWord = LoadLE32(s + tail);
                        }
                    }
                } else if (collisionsLeft-- == 0) {
                    return kTripped;
                }
                q = r & 0xFFFFu;
            }
        }
        return b < remaining ? b : remaining;
    }
};

template <int Level, bool InReach> int RankedGreedy(Index& x, BitWriter& out) {
    constexpr LevelRow row = kLevels[Level];
    const std::uint8_t* in = x.in;
    const std::uint32_t L = x.length;
    const std::uint32_t firstLimit = 2 * (L / 3);
    const std::uint32_t budget = L - firstLimit;
    const std::uint32_t giveUpEarly =
        out.Capacity() >= MostWrittenInFirstPass(budget) ? budget : UINT32_MAX;
    std::uint32_t p = 0;
    std::uint32_t start = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const std::uint32_t limit = pass == 0 ? firstLimit : 0;
        const std::uint32_t giveUpAt = pass == 0 ? giveUpEarly : UINT32_MAX;
        while (L - p > limit) {
            std::uint32_t m = 0;
            if (L - p >= 4) {
                const Index::Entered e = x.Enter(p);
                if (e.link != 0) {
                    m = x.template Search<InReach>(p, e, 2, row.enough, row.chainBudget, start);
                    if (m == kTripped) {
                        x.stopped = {p, pass, 2, 0, false};
                        return ENCODE_GUARD_TRIPPED;
                    }
                }
            }
            if (m >= 3) {
                if (!out.Match(p - start, m))
                    return ENCODE_OUTPUT_FULL;
                // Short matches have their inner positions entered (each has at least four
                // bytes left then); long ones are skipped.
                if (m <= row.insertLimit && L - (p + m) >= 3) {
                    for (std::uint32_t q = p + 1; q < p + m; ++q)
                        x.Enter(q);
                } else {
                    x.skips[x.skipCount++] = (p + 1) | (p + m) << 16;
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

template <bool InReach> int RankedLazy(Index& x, BitWriter& out, const LevelRow& row) {
    const std::uint8_t* in = x.in;
    const std::uint32_t L = x.length;
    std::uint32_t p = 0;
    std::uint32_t m = 2;
    std::uint32_t start = 0;
    bool pending = false;
    while (p < L) {
        const std::uint32_t remaining = L - p;
        const std::uint32_t prevLen = m;
        const std::uint32_t prevStart = start;
        m = 2;
        if (remaining >= 4) {
            const Index::Entered e = x.Enter(p);
            // Without a candidate the walk's search keeps the previous length (or finds no
            // search to make), and both leave the step as m = 2 does.
            if (prevLen < row.insertLimit && e.link != 0) {
                const std::uint32_t budget =
                    prevLen >= row.reduceAt ? row.chainBudget >> 2 : row.chainBudget;
                m = x.template Search<InReach>(p, e, prevLen, row.enough, budget, start);
                if (m == kTripped) {
                    x.stopped = {p, 0, prevLen, prevStart, pending};
                    return ENCODE_GUARD_TRIPPED;
                }
                if (m == 3 && p - start > kNearLimit)
                    m = 2;
            }
        }
        if (prevLen >= 3 && m <= prevLen) {
            if (!out.Match((p - 1) - prevStart, prevLen))
                return ENCODE_OUTPUT_FULL;
            // The walk enters up to the last position with three bytes left; here only those
            // with four.
            const std::uint32_t bound = L >= 4 ? L - 4 : 0;
            const std::uint32_t last = p + prevLen - 2 < bound ? p + prevLen - 2 : bound;
            for (std::uint32_t q = p + 1; q <= last; ++q)
                x.Enter(q);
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

template <bool InReach> int RankedLevel(Index& x, int level, BitWriter& out) {
    switch (level) {
    case 1:
        return RankedGreedy<1, InReach>(x, out);
    case 2:
        return RankedGreedy<2, InReach>(x, out);
    case 3:
        return RankedGreedy<3, InReach>(x, out);
    default:
        return RankedLazy<InReach>(x, out, kLevels[level]);
    }
}

} // namespace

int RankedEncode(EncoderState::Tables& t, int level, const std::uint8_t* in, std::uint32_t length,
                 BitWriter& out, std::uint32_t collisions, MatcherPoint& stopped,
                 std::uint32_t& skipCount) {
    Index x{in,         length, t.head4.data(), t.count.data(), t.record.data(), t.skips.data(), 0,
            collisions, {}};
    const int r = length <= ENCODE_MAX_DISTANCE ? RankedLevel<true>(x, level, out)
                                                : RankedLevel<false>(x, level, out);
    stopped = x.stopped;
    skipCount = x.skipCount;
    return r;
}

} // namespace kest::detail
