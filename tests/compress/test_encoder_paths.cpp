// The encoder's two matchers against each other: the ranked matcher, with and without its
// guard, gives the chain walk's result code, payload length and bytes at every level, at
// capacities around the payload, on real data and on inputs built to find where the two could
// part: runs, periods, groups that share a hash, the edges of the distance limit, collisions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compress/Encoder.h"
#include "compress/EncoderPaths.h"
#include "support/TestSupport.h"

namespace kest {
namespace {

using Bytes = std::vector<std::uint8_t>;
using detail::EncoderPath;

struct Named {
    std::string name;
    Bytes data;
    bool crafted = false; // built to collide in the ranked index
};

struct Outcome {
    int result;
    std::uint16_t capacity; // afterwards
    Bytes payload;          // on success
};

Outcome Encode(EncoderPath path, EncoderState& state, int level, const Bytes& in,
               std::uint32_t capacity) {
    Bytes out(std::max<std::uint32_t>(capacity, 1), 0xEE);
    auto cap = static_cast<std::uint16_t>(capacity);
    const int r = detail::EncodeBlockBy(path, state, level, out.data(), cap, in.data(),
                                        static_cast<std::uint32_t>(in.size()));
    if (r == ENCODE_OK)
        out.resize(cap);
    else
        out.clear();
    return {r, cap, out};
}

// The repository's own sources: real text.
Bytes SourceText(std::size_t limit) {
    Bytes out;
    const char* dir = std::getenv("KEST_SOURCE_DIR");
    if (dir == nullptr)
        return out;
    for (const char* sub : {"compress", "archive", "media", "packager", "platform"}) {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(std::string(dir) + "/" + sub, ec))
            if (e.is_regular_file())
                files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) {
            const Bytes b = test::ReadFileBytes(f.string());
            out.insert(out.end(), b.begin(), b.end());
            if (out.size() >= limit) {
                out.resize(limit);
                return out;
            }
        }
    }
    return out;
}

// `unit` repeated up to `length` bytes.
Bytes Periodic(const Bytes& unit, std::size_t length) {
    Bytes b(length);
    for (std::size_t i = 0; i < length; ++i)
        b[i] = unit[i % unit.size()];
    return b;
}

// Four-byte groups that all share one hash of the ranked index, each also distinct in its
// first three bytes from the others' (so they sit on different 3-byte chains).
std::vector<std::uint32_t> CollidingGroups(std::size_t n, std::uint32_t target) {
    std::vector<std::uint32_t> groups;
    std::mt19937 rng(target);
    while (groups.size() < n) {
        const std::uint32_t g = static_cast<std::uint32_t>(rng());
        if (detail::RankedHash4(g) == target &&
            std::none_of(groups.begin(), groups.end(),
                         [&](std::uint32_t o) { return ((o ^ g) & 0xFFFFFF) == 0; }))
            groups.push_back(g);
    }
    return groups;
}

void PutGroup(Bytes& b, std::uint32_t g) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<std::uint8_t>(g >> (8 * i)));
}

// Blocks of colliding groups picked at random from `groups`, so some repeat and match.
Bytes CollidingBlock(const std::vector<std::uint32_t>& groups, std::size_t length,
                     std::uint32_t seed) {
    Bytes b;
    std::mt19937 rng(seed);
    while (b.size() < length)
        PutGroup(b, groups[rng() % groups.size()]);
    b.resize(length);
    return b;
}

// A marker far back and again `distance` later, in text filler of bytes the marker has none
// of; with `sibling`, an entry of the marker's 3-byte chain whose fourth byte differs sits
// between the two, so the far copy is no longer the newest entry of that chain.
Bytes DistanceEdge(std::uint32_t at, std::uint32_t distance, bool sibling, std::size_t length) {
    Bytes b = test::TableLikeBytes(length, distance + (sibling ? 1 : 0));
    for (auto& c : b)
        c &= 0x7F;
    const Bytes marker = {0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA};
    auto put = [&](std::size_t pos, const Bytes& m) {
        if (pos + m.size() <= b.size())
            std::copy(m.begin(), m.end(), b.begin() + static_cast<std::ptrdiff_t>(pos));
    };
    put(at, marker);
    put(at + distance, marker);
    if (sibling) {
        Bytes other = marker;
        other[3] = 0xE4;
        put(at + distance / 2, other);
    }
    return b;
}

std::vector<Named> Cases() {
    std::vector<Named> c;
    const Bytes text = SourceText(65535 + 2 * 16384);
    for (std::size_t off = 0; off + 16384 <= text.size() && off < 2 * 16384; off += 16384)
        c.push_back({"text block " + std::to_string(off),
                     Bytes(text.begin() + static_cast<std::ptrdiff_t>(off),
                           text.begin() + static_cast<std::ptrdiff_t>(off + 16384))});
    if (text.size() >= 65535)
        c.push_back({"text 65535", Bytes(text.begin(), text.begin() + 65535)});
    c.push_back({"table 16384", test::TableLikeBytes(16384, 1)});
    c.push_back({"table 65535", test::TableLikeBytes(65535, 2)});
    {
        std::mt19937 rng(3);
        for (int i = 0; i < 8; ++i) {
            const std::size_t n = rng() % 65536;
            c.push_back({"table of " + std::to_string(n), test::TableLikeBytes(n, 100 + i)});
        }
    }
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 29, 70})
        c.push_back({"table " + std::to_string(n), test::TableLikeBytes(n, 4)});
    // Runs: one byte, and runs of every length up to past the longest match.
    for (std::size_t n : {1, 3, 4, 5, 6, 259, 1000, 16384, 65535})
        c.push_back({"run " + std::to_string(n), Bytes(n, 'a')});
    {
        Bytes b;
        std::mt19937 rng(5);
        while (b.size() < 30000)
            b.insert(b.end(), 1 + rng() % 300, static_cast<std::uint8_t>('a' + rng() % 3));
        c.push_back({"runs of varied length", b});
    }
    // Periods, up to one past the distance limit.
    for (std::size_t period : {1,   2,   3,   4,   5,   7,   8,    15,    16,    31,    255,  256,
                               257, 258, 259, 511, 512, 513, 4096, 16384, 32505, 32506, 32507}) {
        const Bytes unit = test::RandomBytes(period, static_cast<std::uint32_t>(period));
        const std::size_t length =
            std::min<std::size_t>(65535, std::max<std::size_t>(3 * period, 16384));
        c.push_back({"period " + std::to_string(period), Periodic(unit, length)});
    }
    // Groups that share the 3-byte hash: the first byte differs only in bits the hash drops,
    // or the first three bytes agree and the fourth differs. The 3-byte chains are full of
    // entries the search must count but cannot use.
    for (std::size_t length : {std::size_t{16384}, std::size_t{33000}}) {
        std::mt19937 rng(static_cast<std::uint32_t>(length));
        Bytes topBits, fourth;
        while (topBits.size() < length) {
            topBits.push_back(static_cast<std::uint8_t>(0x01 | (rng() % 8) << 5));
            topBits.insert(topBits.end(), {'b', 'c', 'd'});
            if (rng() % 4 == 0)
                topBits.push_back(static_cast<std::uint8_t>('e' + rng() % 4));
            fourth.insert(fourth.end(), {'x', 'y', 'z'});
            fourth.push_back(static_cast<std::uint8_t>('0' + rng() % 12));
            if (rng() % 3 == 0)
                fourth.push_back(static_cast<std::uint8_t>('x' + rng() % 3));
        }
        topBits.resize(length);
        fourth.resize(length);
        c.push_back({"3-byte hash siblings " + std::to_string(length), topBits});
        c.push_back({"same three bytes " + std::to_string(length), fourth});
    }
    // The distance limit: a copy 32505, 32506 and 32507 bytes back, newest on its chain or not.
    for (std::uint32_t d : {32505u, 32506u, 32507u})
        for (bool sibling : {false, true}) {
            const std::string tag = std::to_string(d) + (sibling ? " behind a sibling" : "");
            c.push_back({"distance " + tag, DistanceEdge(100, d, sibling, 32800)});
            c.push_back({"distance late " + tag, DistanceEdge(30000, d, sibling, 65535)});
        }
    // Crafted collisions of the ranked index's hash, all through a block (the guard gives it to
    // the walk), only in a short one (it does not), and after ordinary text (late in the block).
    {
        const std::vector<std::uint32_t> groups = CollidingGroups(48, 0x1234);
        c.push_back({"collisions 16384", CollidingBlock(groups, 16384, 6), true});
        c.push_back({"collisions 600", CollidingBlock(groups, 600, 7), true});
        Bytes late = test::TableLikeBytes(12000, 8);
        const Bytes tail = CollidingBlock(groups, 4384, 9);
        late.insert(late.end(), tail.begin(), tail.end());
        c.push_back({"collisions late", late, true});
    }
    // Data that does not compress, and data that stops compressing or starts.
    c.push_back({"random 16384", test::RandomBytes(16384, 10)});
    c.push_back({"random 65535", test::RandomBytes(65535, 11)});
    {
        Bytes b = test::RandomBytes(4853, 12);
        b.resize(16384, 0);
        c.push_back({"random then zeros", b});
        Bytes t = test::TableLikeBytes(8000, 13);
        const Bytes r = test::RandomBytes(8384, 14);
        t.insert(t.end(), r.begin(), r.end());
        c.push_back({"table then random", t});
    }
    return c;
}

TEST(EncoderPathsTest, RankedMatcherGivesTheWalksResultAndBytes) {
    // One state for everything, paths and blocks in turn: nothing of one may reach the next.
    auto state = std::make_unique<EncoderState>();
    for (const Named& n : Cases()) {
        const auto len = static_cast<std::uint32_t>(n.data.size());
        // Crafted collisions make the unguarded matcher quadratic: only on short blocks.
        const bool unguarded = !n.crafted || len <= 4096;
        for (int level = 0; level <= 10; ++level) {
            const Outcome whole = Encode(EncoderPath::Walk, *state, level, n.data, 65535);
            std::vector<std::uint32_t> caps = {65535, std::min(len + 2048, 65535u), len / 2, 4};
            if (whole.result == ENCODE_OK) {
                const auto size = static_cast<std::uint32_t>(whole.payload.size());
                for (std::uint32_t d : {0u, 1u})
                    if (size >= d)
                        caps.push_back(size - d);
                caps.push_back(std::min(size + 1, 65535u));
            }
            for (std::uint32_t cap : caps) {
                const Outcome want =
                    cap == 65535 ? whole : Encode(EncoderPath::Walk, *state, level, n.data, cap);
                for (EncoderPath path : {EncoderPath::Chosen, EncoderPath::Ranked}) {
                    if (path == EncoderPath::Ranked && !unguarded)
                        continue;
                    const Outcome got = Encode(path, *state, level, n.data, cap);
                    const std::string where = n.name + ", level " + std::to_string(level) +
                                              ", capacity " + std::to_string(cap) +
                                              (path == EncoderPath::Ranked ? ", unguarded" : "");
                    ASSERT_EQ(got.result, want.result) << where;
                    ASSERT_EQ(got.capacity, want.capacity) << where;
                    ASSERT_EQ(got.payload, want.payload) << where;
                }
            }
        }
    }
}

TEST(EncoderPathsTest, GuardTripsOnCraftedCollisionsAndNotOnRealData) {
    auto state = std::make_unique<EncoderState>();
    const std::vector<std::uint32_t> groups = CollidingGroups(48, 0x4321);
    struct Case {
        const char* name;
        Bytes data;
        bool trips;
    };
    const Case cases[] = {
        {"colliding groups", CollidingBlock(groups, 16384, 1), true},
        {"text", SourceText(16384), false},
        {"table", test::TableLikeBytes(16384, 2), false},
        {"same three bytes", Periodic({'x', 'y', 'z', '0', 'x', 'y', 'z', '1', 'q'}, 16384), false},
    };
    for (const Case& c : cases) {
        if (c.data.empty())
            continue; // no source directory given
        for (int level : {2, 6}) {
            const Outcome guarded = Encode(EncoderPath::Guard, *state, level, c.data, 65535);
            EXPECT_EQ(guarded.result == detail::ENCODE_GUARD_TRIPPED, c.trips)
                << c.name << " level " << level;
            // Either way EncodeBlock gives the walk's payload.
            const Outcome walk = Encode(EncoderPath::Walk, *state, level, c.data, 65535);
            Bytes out(65535);
            std::uint16_t cap = 65535;
            ASSERT_EQ(EncodeBlock(*state, level, out.data(), cap, c.data.data(),
                                  static_cast<std::uint32_t>(c.data.size())),
                      walk.result)
                << c.name;
            out.resize(walk.result == ENCODE_OK ? cap : 0);
            EXPECT_EQ(out, walk.payload) << c.name << " level " << level;
        }
    }
}

} // namespace
} // namespace kest
