// The tuned encoder and decoder against the plain reference implementation: same results,
// same payloads, byte for byte, on synthetic and real data at every level and at tight
// capacities; and the same results on damaged payloads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "compress/Decoder.h"
#include "compress/DecoderVersions.h"
#include "compress/Encoder.h"
#include "support/ReferenceCodec.h"
#include "support/TestSupport.h"

namespace kest {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Named {
    std::string name;
    Bytes data;
};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The repository's own sources: real text of every size.
Bytes SourceText(std::size_t limit) {
    Bytes out;
    const char* dir = std::getenv("KEST_SOURCE_DIR");
    if (dir == nullptr)
        return out;
    for (const char* sub : {"compress", "platform", "tests/support", "archive"}) {
        std::error_code ec;
        for (const auto& e :
             std::filesystem::directory_iterator(std::string(dir) + "/" + sub, ec)) {
            if (!e.is_regular_file())
                continue;
            const Bytes b = test::ReadFileBytes(e.path().string());
            out.insert(out.end(), b.begin(), b.end());
            if (out.size() >= limit) {
                out.resize(limit);
                return out;
            }
        }
    }
    return out;
}

std::vector<Named> Corpus() {
    std::vector<Named> c;
    for (std::size_t n = 0; n <= 70; ++n) {
        c.push_back(
            {"random " + std::to_string(n), test::RandomBytes(n, static_cast<std::uint32_t>(n))});
        c.push_back({"run " + std::to_string(n), Bytes(n, 'a')});
        Bytes pat(n);
        for (std::size_t i = 0; i < n; ++i)
            pat[i] = static_cast<std::uint8_t>("abcab"[i % 5]);
        c.push_back({"pattern " + std::to_string(n), pat});
        c.push_back(
            {"table " + std::to_string(n), test::TableLikeBytes(n, static_cast<std::uint32_t>(n))});
    }
    c.push_back({"random 3000", test::RandomBytes(3000, 1)});
    c.push_back({"random 16384", test::RandomBytes(16384, 2)});
    c.push_back({"table 16384", test::TableLikeBytes(16384, 3)});
    c.push_back({"table 65535", test::TableLikeBytes(65535, 4)});
    // Compressible start, random end: the give-up test passes, the rest is literals.
    c.push_back(
        {"table then random", Cat({test::TableLikeBytes(8000, 5), test::RandomBytes(8384, 6)})});
    // Random start that does not give up at the lazy levels, then text.
    c.push_back(
        {"random then table", Cat({test::RandomBytes(3000, 7), test::TableLikeBytes(13000, 8)})});
    // Random bytes and then zeros, where the zeros begin around the step at which a block of
    // literals only is given up (the 4857th literal of a 16384-byte block passes its budget
    // of 5462): the first repeated four bytes come just before, at or after that step.
    for (std::size_t r = 4845; r <= 4859; r += 2) {
        Bytes b = test::RandomBytes(r, static_cast<std::uint32_t>(r));
        b.resize(16384, 0);
        c.push_back({"random " + std::to_string(r) + " then zeros", b});
    }
    // Repeats around the window limit and past the 32768 wrap of the chain table.
    {
        Bytes a = test::RandomBytes(600, 9);
        Bytes far =
            Cat({a, test::TableLikeBytes(32000, 10), a, test::TableLikeBytes(32000, 11), a});
        far.resize(65535, 'q');
        c.push_back({"far repeats", far});
    }
    // Blocks on either side of the length up to which every earlier position is in reach,
    // with a repeat of the block's first bytes at its very end.
    for (std::size_t n : {std::size_t{32506}, std::size_t{32507}}) {
        Bytes b = test::TableLikeBytes(n - 600, static_cast<std::uint32_t>(n));
        const Bytes head(b.begin(), b.begin() + 600);
        b.insert(b.end(), head.begin(), head.end());
        c.push_back({"reach " + std::to_string(n), b});
    }
    // Runs and short repeats with many hash collisions.
    {
        Bytes b;
        for (int i = 0; i < 20000; ++i)
            b.push_back(static_cast<std::uint8_t>((i % 97) < 50 ? 'x' : (i * 31) % 7));
        c.push_back({"collisions", b});
    }
    const Bytes text = SourceText(65535 + 16384 * 3);
    for (std::size_t off = 0; off + 16384 <= text.size() && off < 16384 * 3; off += 16384)
        c.push_back({"source text " + std::to_string(off),
                     Bytes(text.begin() + static_cast<std::ptrdiff_t>(off),
                           text.begin() + static_cast<std::ptrdiff_t>(off + 16384))});
    if (text.size() >= 65535)
        c.push_back({"source text 65535", Bytes(text.begin(), text.begin() + 65535)});
    return c;
}

TEST(ReferenceMatchTest, EncoderGivesTheReferenceBytes) {
    auto state = std::make_unique<EncoderState>();
    Bytes out(65535);
    int compared = 0;
    for (const Named& n : Corpus()) {
        const auto len = static_cast<std::uint32_t>(n.data.size());
        for (int level = 1; level <= 9; ++level) {
            const test::ReferenceEncodeResult ref = test::ReferenceEncode(level, n.data);
            std::vector<std::uint32_t> capacities = {65535, len / 2, 0, 4, 5};
            if (ref.result == 0)
                capacities.insert(capacities.end(),
                                  {static_cast<std::uint32_t>(ref.payload.size()),
                                   static_cast<std::uint32_t>(ref.payload.size() - 1)});
            for (std::uint32_t cap : capacities) {
                const test::ReferenceEncodeResult want =
                    cap == 65535 ? ref : test::ReferenceEncode(level, n.data, cap);
                std::uint16_t c = static_cast<std::uint16_t>(cap);
                const int got = EncodeBlock(*state, level, out.data(), c, n.data.data(), len);
                ASSERT_EQ(got, want.result) << n.name << " level " << level << " cap " << cap;
                if (got == ENCODE_OK) {
                    ASSERT_EQ(Bytes(out.begin(), out.begin() + c), want.payload)
                        << n.name << " level " << level << " cap " << cap;
                } else {
                    ASSERT_EQ(c, cap);
                }
                ++compared;
            }
            if (ref.result == 0) {
                // And the payload decodes back to the input.
                Bytes back(65535);
                std::uint16_t produced = 65535;
                ASSERT_EQ(DecodeBlock(back.data(), produced, ref.payload.data(),
                                      static_cast<std::uint32_t>(ref.payload.size())),
                          DECODE_OK)
                    << n.name << " level " << level;
                back.resize(produced);
                ASSERT_EQ(back, n.data) << n.name << " level " << level;
            }
        }
    }
    EXPECT_GT(compared, 0);
}

TEST(ReferenceMatchTest, DecoderAgreesOnDamagedPayloads) {
    auto state = std::make_unique<EncoderState>();
    std::vector<Bytes> payloads;
    for (const Bytes& in : {test::TableLikeBytes(3000, 1), test::RandomBytes(40, 2),
                            Bytes(1000, 'a'), test::TableLikeBytes(200, 3)}) {
        for (int level : {2, 6}) {
            const test::ReferenceEncodeResult r = test::ReferenceEncode(level, in);
            if (r.result == 0)
                payloads.push_back(r.payload);
        }
    }
    std::uint32_t rng = 12345;
    auto next = [&] {
        rng = rng * 1103515245u + 12345u;
        return rng >> 8;
    };
    Bytes out(65535);
    int cases = 0;
    for (const Bytes& good : payloads) {
        for (int trial = 0; trial < 300; ++trial) {
            Bytes p = good;
            switch (trial % 5) {
            case 0: // flip a bit
                p[next() % p.size()] ^= static_cast<std::uint8_t>(1u << (next() % 8));
                break;
            case 1: // another count byte
                p.back() = static_cast<std::uint8_t>(next() % 40);
                break;
            case 2: // drop a word
                if (p.size() > 5) {
                    const std::size_t w = next() % ((p.size() - 1) / 4);
                    p.erase(p.begin() + static_cast<std::ptrdiff_t>(4 * w),
                            p.begin() + static_cast<std::ptrdiff_t>(4 * w + 4));
                }
                break;
            case 3: // cut anywhere
                p.resize(next() % p.size());
                break;
            case 4: // random word
                if (p.size() > 5) {
                    const std::size_t w = next() % ((p.size() - 1) / 4);
                    for (int i = 0; i < 4; ++i)
                        p[4 * w + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(next());
                }
                break;
            }
            const std::uint32_t cap = trial % 3 == 0 ? next() % 4000 : 65535;
            const test::ReferenceDecodeResult want = test::ReferenceDecode(p, cap);
            // DecodeBlock, and the version for every processor that it does not use where
            // the processor has BMI2.
            for (auto decode : {DecodeBlock, detail::DecodeBlockGeneric}) {
                std::uint16_t c = static_cast<std::uint16_t>(cap);
                const int got =
                    decode(out.data(), c, p.data(), static_cast<std::uint32_t>(p.size()));
                ASSERT_EQ(got, want.result) << "trial " << trial;
                if (got == DECODE_OK)
                    ASSERT_EQ(Bytes(out.begin(), out.begin() + c), want.output)
                        << "trial " << trial;
                else
                    ASSERT_EQ(c, cap);
            }
            ++cases;
        }
    }
    EXPECT_GT(cases, 0);
}

TEST(ReferenceMatchTest, RoundTripsAtEveryLevel) {
    auto state = std::make_unique<EncoderState>();
    Bytes out(65535);
    Bytes back(65535);
    for (const Named& n : Corpus()) {
        const auto len = static_cast<std::uint32_t>(n.data.size());
        for (int level = 1; level <= 9; ++level) {
            std::uint16_t c = 65535;
            const int r = EncodeBlock(*state, level, out.data(), c, n.data.data(), len);
            if (level >= 4) {
                ASSERT_EQ(r, ENCODE_OK) << n.name << " level " << level;
            }
            if (r != ENCODE_OK) {
                ASSERT_EQ(r, ENCODE_NOT_WORTHWHILE) << n.name << " level " << level;
                continue;
            }
            for (auto decode : {DecodeBlock, detail::DecodeBlockGeneric}) {
                std::uint16_t produced = static_cast<std::uint16_t>(len);
                ASSERT_EQ(decode(back.data(), produced, out.data(), c), DECODE_OK)
                    << n.name << " level " << level;
                ASSERT_EQ(Bytes(back.begin(), back.begin() + produced), n.data)
                    << n.name << " level " << level;
            }
        }
    }
}

} // namespace
} // namespace kest
