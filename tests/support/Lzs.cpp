/*
 * Packs LZS tokens into bytes, most significant bit first, and finds the repeats to encode.
 * EncodeLzs goes through the data once, takes the longest copy among the recent candidates at each
 * position or else a literal, and passes it to LzsWriter, which appends it at the current bit.
 */
#include "support/Lzs.h"

#include <algorithm>
#include <array>

namespace kest::test {

void LzsWriter::Bits(std::uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        if (bits_ % 8 == 0)
            out_.push_back(0);
        if ((value >> i) & 1)
            out_.back() |= static_cast<std::uint8_t>(0x80 >> (bits_ % 8));
        ++bits_;
    }
}

void LzsWriter::Literal(std::uint8_t byte) {
    // The ninth, leading bit is 0 and marks a literal; copies start with 1.
    Bits(byte, 9);
}

// Lengths 2 to 4 take two bits, 5 to 7 four. From 8 on, 1111 is followed by groups of four, and a
// group below 15 ends the code: 8 is 1111 0000, 23 is 1111 1111 0000.
void LzsWriter::Length(std::uint64_t length) {
    if (length < 5) {
        Bits(length - 2, 2);
    } else if (length < 8) {
        Bits(12 + (length - 5), 4);
    } else {
        Bits(15, 4);
        std::uint64_t rest = length - 8;
        while (rest >= 15) {
            Bits(15, 4);
            rest -= 15;
        }
        Bits(rest, 4);
    }
}

void LzsWriter::Copy(std::uint32_t offset, std::uint64_t length, LzsForm form) {
    const bool near = form == LzsForm::Near || (form == LzsForm::Auto && offset < 128);
    if (near)
        Bits((3u << 7) | (offset & 0x7F), 9);
    else
        Bits((2u << 11) | (offset & 0x7FF), 13);
    Length(length);
}

void LzsWriter::EndMarker(bool fillWithOnes) {
    // Same bits as a near copy with offset 0.
    Bits(3u << 7, 9);
    while (bits_ % 8 != 0)
        Bits(fillWithOnes ? 1 : 0, 1);
}

std::vector<std::uint8_t> LzsWriter::Bytes() const {
    return out_;
}

std::vector<std::uint8_t> EncodeLzs(std::span<const std::uint8_t> data, const LzsOptions& options) {
    LzsWriter w;
    const std::size_t n = data.size();
    const std::uint32_t maxOffset = std::clamp<std::uint32_t>(options.maxOffset, 1, 2047);
    const std::uint64_t maxLength = options.maxLength == 0 ? ~0ull : options.maxLength;
    // Chains over 2-byte hashes: the shortest copy is 2 bytes.
    std::vector<std::int64_t> head(65536, -1);
    std::vector<std::int64_t> prev(n, -1);
    auto enter = [&](std::size_t p) {
        if (p + 1 >= n)
            return;
        // The index is the byte pair itself, so candidates share at least two bytes.
        const std::size_t h = static_cast<std::size_t>(data[p]) << 8 | data[p + 1];
        prev[p] = head[h];
        head[h] = static_cast<std::int64_t>(p);
    };
    std::size_t p = 0;
    while (p < n) {
        std::uint64_t best = 0;
        std::size_t bestOffset = 0;
        if (p + 1 < n) {
            const std::size_t h = static_cast<std::size_t>(data[p]) << 8 | data[p + 1];
            std::int64_t c = head[h];
            for (int depth = 0; c >= 0 && depth < options.chainDepth; ++depth) {
                const std::size_t offset = p - static_cast<std::size_t>(c);
                // Chains run from newest to oldest, so the remaining candidates are farther still.
                if (offset > maxOffset)
                    break;
                std::uint64_t len = 0;
                // The source may run into the bytes being encoded: "aaaaa" becomes a literal and a
                // copy of offset 1, length 4.
                while (p + len < n && len < maxLength &&
                       data[static_cast<std::size_t>(c) + len] == data[p + len])
                    ++len;
                // On a tie the nearer candidate stays, which may allow the shorter offset form.
                if (len > best) {
                    best = len;
                    bestOffset = offset;
                }
                c = prev[static_cast<std::size_t>(c)];
            }
        }
        if (best >= 2) {
            w.Copy(static_cast<std::uint32_t>(bestOffset), best, options.form);
            // Positions inside the copy are entered too, so later matches can start there.
            for (std::uint64_t i = 0; i < best; ++i)
                enter(p + i);
            p += best;
        } else {
            w.Literal(data[p]);
            enter(p);
            ++p;
        }
    }
    if (options.endMarker)
        w.EndMarker(options.fillWithOnes);
    return w.Bytes();
}

} // namespace kest::test
