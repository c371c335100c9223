// Block framing: stored form, framed sizes, dispatch on the magic, the legacy path, and two
// codecs working at once.
#include "compress/CBlockCodec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/Lzs.h"
#include "support/ReferenceCodec.h"
#include "support/TestSupport.h"

namespace kest {
namespace {

using Bytes = std::vector<std::uint8_t>;
// CompressBlock puts these four bytes in front of its output in both of its forms, payload or
// stored input, and DecompressBlock picks the decoder by them. Nothing in the frame tells the two
// forms apart; only its size does.
const Bytes kMagic = {0x21, 0x17, 0x36, 0xDC};

struct Framed {
    int result;
    Bytes block;
};

// `capacity` is the room offered to the encoder for the payload alone, without the magic. The
// stored form ignores it and needs the whole input plus 4 bytes, so the buffer takes the larger of
// the two: 100 input bytes at capacity 10 still need 104. On failure the block comes back empty.
Framed Compress(CBlockCodec& codec, const Bytes& in, std::uint32_t capacity) {
    Bytes out(std::max<std::size_t>(capacity, in.size()) + 4, 0xEE);
    std::uint32_t len = capacity;
    const int r = codec.CompressBlock(reinterpret_cast<const char*>(in.data()),
                                      static_cast<std::uint32_t>(in.size()),
                                      reinterpret_cast<char*>(out.data()), len);
    out.resize(r == BLOCK_OK ? len : 0);
    return {r, out};
}

Framed Compress(CBlockCodec& codec, const Bytes& in) {
    return Compress(codec, in, static_cast<std::uint32_t>(in.size()) + 2048);
}

struct Raw {
    int result;
    std::uint32_t length;
    Bytes bytes;
};

// `length` is returned as the codec left it, so a test can check that a failed call kept the
// caller's value. The default room is twice the largest block these tests decode, 16384 bytes.
Raw Decompress(CBlockCodec& codec, const Bytes& block, std::uint32_t capacity = 32768) {
    Bytes out(capacity);
    std::uint32_t len = capacity;
    const int r = codec.DecompressBlock(reinterpret_cast<const char*>(block.data()),
                                        static_cast<std::uint32_t>(block.size()),
                                        reinterpret_cast<char*>(out.data()), len);
    out.resize(r == BLOCK_OK ? len : 0);
    return {r, len, out};
}

Bytes Cat(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Bytes Repeat(const std::string& s, int times) {
    Bytes b;
    for (int i = 0; i < times; ++i)
        b.insert(b.end(), s.begin(), s.end());
    return b;
}

TEST(BlockCodecTest, FramedSizes) {
    CBlockCodec codec;
    ASSERT_TRUE(codec.usable());
    const Bytes six(6, 'z');
    const Bytes abc = Repeat("abc", 8);
    struct Case {
        const char* name;
        Bytes in;
        Bytes framed;
    };
    // The payload is used only where it is shorter than the input. Six equal bytes would need 9,
    // so they are stored as 4 + 6 = 10; "abc" x8 shrinks from 24 bytes to 9 and is framed as 13.
    const std::vector<Case> cases = {
        {"empty input: the magic alone", {}, kMagic},
        {"six equal bytes: a 9-byte payload does not pay", six, Cat(kMagic, six)},
        {"random bytes: the encoder gives up", test::RandomBytes(3000, 1),
         Cat(kMagic, test::RandomBytes(3000, 1))},
        {"abc x8: 4 + 9 bytes", abc, Cat(kMagic, test::ReferenceEncode(2, abc).payload)},
    };
    for (const Case& c : cases) {
        const Framed f = Compress(codec, c.in);
        ASSERT_EQ(f.result, BLOCK_OK) << c.name;
        EXPECT_EQ(f.block, c.framed) << c.name;
    }
    EXPECT_EQ(Compress(codec, abc).block.size(), 13u);
}

TEST(BlockCodecTest, CapacityOfTheEncoder) {
    CBlockCodec codec;
    const Bytes in = test::TableLikeBytes(16384, 2);
    const Bytes payload = test::ReferenceEncode(2, in).payload;
    // Without a payload shorter than the input the codec would choose the stored form at any
    // capacity, and the two cases below could not be told apart.
    ASSERT_LT(payload.size(), in.size());
    const auto exact = static_cast<std::uint32_t>(payload.size());
    const Framed fits = Compress(codec, in, exact);
    EXPECT_EQ(fits.block, Cat(kMagic, payload));
    // One byte too little is no error for the caller: the block falls back to the stored form, 4 +
    // 16384 bytes, which is longer than the capacity passed in. A caller's buffer must have room
    // for that.
    const Framed stored = Compress(codec, in, exact - 1);
    ASSERT_EQ(stored.result, BLOCK_OK);
    EXPECT_EQ(stored.block, Cat(kMagic, in));
    // Capacities above 65535 count as 65535.
    EXPECT_EQ(Compress(codec, in, 1u << 20).block, Cat(kMagic, payload));
}

TEST(BlockCodecTest, BadArguments) {
    CBlockCodec codec;
    // One byte more than the encoder's 16-bit positions can address. `out` is smaller than the
    // 70000 announced in `len`, which is harmless only because the call must fail.
    Bytes big(65536, 1);
    Bytes out(65536 + 4);
    std::uint32_t len = 70000;
    EXPECT_EQ(codec.CompressBlock(reinterpret_cast<const char*>(big.data()), 65536,
                                  reinterpret_cast<char*>(out.data()), len),
              BLOCK_FAILED);
    EXPECT_EQ(len, 70000u);
    EXPECT_EQ(codec.CompressBlock(nullptr, 10, reinterpret_cast<char*>(out.data()), len),
              BLOCK_FAILED);
    EXPECT_EQ(codec.DecompressBlock(nullptr, 10, reinterpret_cast<char*>(out.data()), len),
              BLOCK_FAILED);
}

TEST(BlockCodecTest, RoundTripsUnderTheFileEntryRule) {
    CBlockCodec codec;
    const Bytes text = test::TableLikeBytes(16384 * 3, 3);
    // Random data and the single byte are here for the skipped branch, the zeros and the three
    // slices of `text` for the decoded one.
    std::vector<Bytes> blocks = {test::RandomBytes(16384, 4), Bytes(16384, 0), Bytes(1, 'q'),
                                 test::TableLikeBytes(100, 5)};
    for (std::size_t off = 0; off < text.size(); off += 16384)
        blocks.emplace_back(text.begin() + static_cast<std::ptrdiff_t>(off),
                            text.begin() + static_cast<std::ptrdiff_t>(off + 16384));
    int compressed = 0;
    for (const Bytes& in : blocks) {
        const Framed f = Compress(codec, in);
        ASSERT_EQ(f.result, BLOCK_OK);
        // A stored block is 4 bytes longer than its input and so always ends here. It must not go
        // to DecompressBlock, which would read the raw bytes behind the magic as a payload. The
        // one byte 'q', for example, gives 5 bytes.
        if (f.block.size() >= in.size())
            continue; // stored raw by the file-entry layer
        ++compressed;
        const Raw r = Decompress(codec, f.block);
        ASSERT_EQ(r.result, BLOCK_OK);
        EXPECT_EQ(r.bytes, in);
    }
    // The zeros and the three text slices must shrink. Without this count the test would also pass
    // if every block were skipped above.
    EXPECT_GE(compressed, 4);
}

TEST(BlockCodecTest, Dispatch) {
    CBlockCodec codec;
    const Bytes text = test::TableLikeBytes(5000, 6);
    const Bytes legacy = test::EncodeLzs(text);
    // If the legacy stream happened to begin with the magic, it would be sent to the other decoder
    // and the checks below would test the wrong path.
    ASSERT_NE(Bytes(legacy.begin(), legacy.begin() + 4), kMagic);
    // Legacy blocks: anything that does not start with the magic.
    EXPECT_EQ(Decompress(codec, legacy).bytes, text);
    EXPECT_EQ(Decompress(codec, {0xC0, 0x00}).result, BLOCK_OK);           // end marker alone
    EXPECT_EQ(Decompress(codec, {0x21, 0x17, 0x36}).result, BLOCK_FAILED); // short: legacy
    EXPECT_EQ(Decompress(codec, {}).result, BLOCK_FAILED);
    // The magic always means the current format: a legacy stream behind it is malformed.
    EXPECT_EQ(Decompress(codec, Cat(kMagic, legacy)).result, BLOCK_FAILED);
    // This is also what CompressBlock returns for empty input, so that frame does not decode. The
    // empty block that does decode has a payload of one zero word and the count byte 0x20, as on
    // the next line.
    EXPECT_EQ(Decompress(codec, kMagic).result, BLOCK_FAILED);
    EXPECT_EQ(Decompress(codec, Cat(kMagic, {0, 0, 0, 0, 0x20})).result, BLOCK_OK);
    // Output larger than the capacity fails for both formats, and the length is kept.
    const Framed f = Compress(codec, text);
    // Makes sure `f` holds a payload and not the stored form, which would not decode.
    ASSERT_LT(f.block.size(), text.size());
    for (const Bytes* block : {&f.block, &legacy}) {
        const Raw small = Decompress(codec, *block, 4999);
        EXPECT_EQ(small.result, BLOCK_FAILED);
        EXPECT_EQ(small.length, 4999u);
        EXPECT_EQ(Decompress(codec, *block, 5000).bytes, text);
    }
    // The current format counts its output in 16 bits: larger capacities count as 65535.
    EXPECT_EQ(Decompress(codec, f.block, 1u << 20).bytes, text);
}

TEST(BlockCodecTest, CodecWithoutWorkArea) {
    CBlockCodec codec{CBlockCodec::NoWorkArea{}};
    EXPECT_FALSE(codec.usable());
    const Bytes text = test::TableLikeBytes(5000, 7);
    EXPECT_EQ(Decompress(codec, test::EncodeLzs(text)).result, BLOCK_LEGACY_UNUSABLE);
    Bytes out(10);
    std::uint32_t len = 10;
    // The literal's terminating zero is the second byte, so this is the end marker 0xC0 0x00 that
    // a usable codec accepts in Dispatch. The failure therefore comes from the codec and not from
    // the data.
    EXPECT_EQ(codec.DecompressLegacyBlock("\xC0", 2, reinterpret_cast<char*>(out.data()), len),
              BLOCK_LEGACY_UNUSABLE);
    // Current-format blocks still decode; compression falls back to the stored form.
    CBlockCodec good;
    // The block has to come from a usable codec, since the one under test can only store.
    const Framed f = Compress(good, text);
    EXPECT_EQ(Decompress(codec, f.block).bytes, text);
    EXPECT_EQ(Compress(codec, text).block, Cat(kMagic, text));
}

TEST(BlockCodecTest, TwoCodecsOnTwoThreads) {
    // Each thread runs its own codec over its own data; both must give exactly what one
    // codec gives alone.
    std::vector<Bytes> inputs[2];
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 8; ++i)
            inputs[t].push_back(
                test::TableLikeBytes(16384, static_cast<std::uint32_t>(t * 100 + i)));
    std::vector<Bytes> expected[2];
    {
        // The expected blocks are made on one thread before the others start; afterwards both
        // threads only read `inputs` and `expected`.
        CBlockCodec alone;
        for (int t = 0; t < 2; ++t)
            for (const Bytes& in : inputs[t])
                expected[t].push_back(Compress(alone, in).block);
    }
    // Each thread writes only its own element, and the test reads them after both joins, so the
    // flags need no lock.
    bool ok[2] = {true, true};
    auto work = [&](int t) {
        CBlockCodec codec;
        const Bytes legacyText = test::TableLikeBytes(8000, static_cast<std::uint32_t>(t));
        const Bytes legacy = test::EncodeLzs(legacyText);
        for (int round = 0; round < 20; ++round) {
            for (std::size_t i = 0; i < inputs[t].size(); ++i) {
                // The three calls take turns on one codec, so anything the encoder, the current
                // decoder or the legacy decoder left behind for another would show in a later
                // round.
                const Framed f = Compress(codec, inputs[t][i]);
                const Raw r = Decompress(codec, f.block);
                const Raw l = Decompress(codec, legacy);
                if (f.block != expected[t][i] || r.bytes != inputs[t][i] || l.bytes != legacyText)
                    ok[t] = false;
            }
        }
    };
    std::thread a(work, 0), b(work, 1);
    // Both joins must come before the checks and before the arrays that `work` holds by reference
    // go out of scope.
    a.join();
    b.join();
    EXPECT_TRUE(ok[0]);
    EXPECT_TRUE(ok[1]);
}

TEST(BlockCodecTest, LegacyFailureThenGoodBlock) {
    CBlockCodec codec;
    const Bytes text = test::TableLikeBytes(3000, 8);
    test::LzsOptions noEnd;
    noEnd.endMarker = false;
    const Bytes good = test::EncodeLzs(text);
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    // Three ways to break the end of a stream: no end marker, only the first half, and one extra
    // byte after the marker. The last shows that the decoder must use up its input exactly.
    const std::vector<Bytes> bad = {test::EncodeLzs(text, noEnd), cut, Cat(good, {0})};
    for (const Bytes& b : bad) {
        EXPECT_EQ(Decompress(codec, b).result, BLOCK_FAILED);
        // The good block follows each failure on the same codec, so a failed decode may not leave
        // state that spoils the next one.
        EXPECT_EQ(Decompress(codec, good).bytes, text);
    }
    EXPECT_EQ(Decompress(codec, good, 2999).result, BLOCK_FAILED);
    EXPECT_EQ(Decompress(codec, good, 3000).bytes, text);
}

} // namespace
} // namespace kest
