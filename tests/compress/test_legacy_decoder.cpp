// Legacy LZS blocks: the given streams, every length code and offset limit, and the
// failures, each followed by a good block on the same work area.
#include "compress/DecoderVersions.h"
#include "compress/LegacyDecoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Lzs.h"
#include "support/TestSupport.h"

namespace kest {
namespace {

using test::LzsForm;
using test::LzsWriter;
using Bytes = std::vector<std::uint8_t>;

// One decoder call as plain values, so that two decoders can be compared field by field. `output`
// holds just the bytes produced, not the whole capacity.
struct Outcome {
    std::uint32_t bits;
    std::uint32_t produced;
    std::uint32_t consumed;
    Bytes output;
};

using DecodeFn = std::uint32_t (*)(LegacyWorkArea&, const std::uint8_t*, std::uint32_t,
                                   std::uint8_t*, std::uint32_t, std::uint32_t&, std::uint32_t&);

// Runs either decoder through the shared signature. The buffer has exactly `capacity` bytes, so a
// write past that limit also leaves the vector's storage.
Outcome DecodeWith(DecodeFn decode, LegacyWorkArea& area, const Bytes& in, std::uint32_t capacity) {
    Bytes out(capacity);
    Outcome o{};
    o.bits = decode(area, in.data(), static_cast<std::uint32_t>(in.size()), out.data(), capacity,
                    o.produced, o.consumed);
    // Cutting to the reported count lets a comparison of `output` cover `produced` as well, and
    // drops the unused zero bytes.
    out.resize(o.produced);
    o.output = out;
    return o;
}

// Decodes with LegacyDecode, and checks that the version for every processor (which
// LegacyDecode does not use where the processor has BMI2) gives the same outcome.
Outcome DecodeLegacy(LegacyWorkArea& area, const Bytes& in, std::uint32_t capacity = 70000) {
    const Outcome o = DecodeWith(LegacyDecode, area, in, capacity);
    // The generic decoder gets a fresh work area, so state carried from block to block in `area`
    // comes from LegacyDecode alone.
    LegacyWorkArea other;
    LegacyDecoderInit(other);
    const Outcome g = DecodeWith(detail::LegacyDecodeGeneric, other, in, capacity);
    EXPECT_EQ(g.bits, o.bits);
    EXPECT_EQ(g.consumed, o.consumed);
    EXPECT_EQ(g.output, o.output);
    return o;
}

// A block that exercises history: literals, a near copy and a far copy.
Bytes GoodBlock() {
    LzsWriter w;
    for (char c : std::string("legacy block "))
        w.Literal(static_cast<std::uint8_t>(c));
    // Arguments are offset, then length: 13 back for 13 bytes repeats the whole phrase, giving 26
    // bytes.
    w.Copy(13, 13);
    // An offset of 20 would fit the 7-bit near form, so the far form has to be requested. From
    // position 26 it reads 6 bytes at position 6, " block", for 32 bytes in total.
    w.Copy(20, 6, LzsForm::Far);
    w.EndMarker();
    return w.Bytes();
}
// Built with string operations rather than a decoder, so it is an independent answer for GoodBlock
// and must change together with it.
const Bytes kGoodOutput = [] {
    std::string s = "legacy block legacy block ";
    s += s.substr(s.size() - 20, 6);
    return Bytes(s.begin(), s.end());
}();

TEST(LegacyDecoderTest, GivenStreams) {
    LegacyWorkArea area;
    // One initialisation serves all the blocks below; the area is not reset between them.
    LegacyDecoderInit(area);
    struct Case {
        const char* name;
        Bytes in;
        Bytes out;
    };
    const std::vector<Case> cases = {
        {"one literal", {0x30, 0xE0, 0x00}, {0x61}},
        {"end marker alone", {0xC0, 0x00}, {}},
        {"literal, copy at offset 1 of length 23", {0x20, 0xE0, 0x7F, 0xC3, 0x00}, Bytes(24, 0x41)},
    };
    for (const Case& c : cases) {
        const Outcome o = DecodeLegacy(area, c.in);
        EXPECT_EQ(o.bits, LEGACY_ACCEPTED) << c.name;
        EXPECT_EQ(o.output, c.out) << c.name;
        EXPECT_EQ(o.consumed, c.in.size()) << c.name;
    }
    EXPECT_EQ(DecodeLegacy(area, GoodBlock()).output, kGoodOutput);
}

TEST(LegacyDecoderTest, EveryLengthCode) {
    LegacyWorkArea area;
    LegacyDecoderInit(area);
    // Codes of 2 and 4 bits, one extension group, and several (each 1111 adds 15).
    for (std::uint64_t len : {2, 3, 4, 5, 6, 7, 8, 9, 21, 22, 23, 24, 37, 38, 52, 53, 1000, 4097}) {
        LzsWriter w;
        w.Literal('x');
        w.Literal('y');
        // Offset 2 makes lengths above 2 overlap their own output: the copy must read bytes it has
        // just written, which continues the x, y alternation.
        w.Copy(2, len);
        w.EndMarker();
        const Outcome o = DecodeLegacy(area, w.Bytes());
        ASSERT_EQ(o.bits, LEGACY_ACCEPTED) << len;
        Bytes want;
        for (std::uint64_t i = 0; i < len + 2; ++i)
            want.push_back(i % 2 ? 'y' : 'x');
        EXPECT_EQ(o.output, want) << len;
    }
    // The codes themselves, bit for bit.
    struct Code {
        std::uint64_t length;
        std::uint64_t bits;
        int count;
    };
    // Lengths from 8 start with 1111, then add groups of four bits until one is below 15. So 22 is
    // 8 + 14 and ends in 1110, while 23 is 8 + 15 + 0 and needs a further 0000 group.
    for (const Code& c :
         {Code{2, 0b00, 2}, Code{4, 0b10, 2}, Code{5, 0b1100, 4}, Code{7, 0b1110, 4},
          Code{8, 0b11110000, 8}, Code{22, 0b11111110, 8}, Code{23, 0b111111110000, 12}}) {
        LzsWriter a, b;
        a.Length(c.length);
        b.Bits(c.bits, c.count);
        EXPECT_EQ(a.Bytes(), b.Bytes()) << c.length;
        // Bytes are padded to a whole number, so equal bytes alone would not prove that the code
        // has the right bit count.
        EXPECT_EQ(a.BitCount(), static_cast<std::uint64_t>(c.count)) << c.length;
    }
}

TEST(LegacyDecoderTest, Offsets) {
    LegacyWorkArea area;
    LegacyDecoderInit(area);
    // 2047 is the largest 11-bit offset, so this history is just long enough for the farthest copy
    // to start at the first byte.
    const Bytes history = test::RandomBytes(2047, 11);
    // 127 is the last offset that fits 7 bits and 128 the first that does not.
    for (std::uint32_t offset : {1u, 127u, 128u, 2047u}) {
        for (LzsForm form : {LzsForm::Auto, LzsForm::Far}) {
            LzsWriter w;
            for (std::uint8_t b : history)
                w.Literal(b);
            w.Copy(offset, 3, form);
            w.EndMarker();
            const Outcome o = DecodeLegacy(area, w.Bytes());
            ASSERT_EQ(o.bits, LEGACY_ACCEPTED) << offset;
            // Must stop the test on a mismatch, since the loop below indexes up to 2049.
            ASSERT_EQ(o.output.size(), 2050u);
            for (std::size_t i = 0; i < 3; ++i)
                EXPECT_EQ(o.output[2047 + i], o.output[2047 + i - offset]) << offset;
        }
    }
}

TEST(LegacyDecoderTest, AcceptedForms) {
    LegacyWorkArea area;
    LegacyDecoderInit(area);
    LzsWriter ones;
    ones.Literal('a');
    ones.EndMarker(true);
    // Confirms that the filler after the marker really is ones; otherwise this would only repeat
    // the ordinary zero-filled case.
    EXPECT_EQ(ones.Bytes().back() & 1, 1);
    EXPECT_EQ(DecodeLegacy(area, ones.Bytes()).bits, LEGACY_ACCEPTED);
    // Exactly the output capacity: all three bits.
    const Outcome full =
        DecodeLegacy(area, GoodBlock(), static_cast<std::uint32_t>(kGoodOutput.size()));
    EXPECT_EQ(full.bits, LEGACY_ACCEPTED | LEGACY_OUTPUT_FULL);
    EXPECT_EQ(full.output, kGoodOutput);
    // A whole block from the test-support encoder.
    const Bytes text = test::TableLikeBytes(16384, 4);
    const Outcome enc = DecodeLegacy(area, test::EncodeLzs(text));
    EXPECT_EQ(enc.bits, LEGACY_ACCEPTED);
    EXPECT_EQ(enc.output, text);
}

TEST(LegacyDecoderTest, FailuresLeaveTheNextBlockClean) {
    auto withTail = [](Bytes b, std::initializer_list<std::uint8_t> tail) {
        b.insert(b.end(), tail);
        return b;
    };
    LzsWriter noEnd;
    noEnd.Literal('a');
    noEnd.Copy(1, 5);
    LzsWriter cut; // a far copy cut after its offset
    cut.Literal('a');
    cut.Literal('b');
    // Offset 2 is valid after two literals, so the missing length is the only thing wrong with
    // this stream.
    cut.Bits(0b10, 2);
    cut.Bits(2, 11);
    LzsWriter beforeStart;
    beforeStart.Literal('a');
    // Only one byte exists at this point, so offset 2 points one byte before the output.
    beforeStart.Copy(2, 2);
    beforeStart.EndMarker();
    LzsWriter farZero;
    farZero.Literal('a');
    // Offset 0 marks the end only in the near form; in the far form it is an invalid copy.
    farZero.Copy(0, 2, LzsForm::Far);
    farZero.EndMarker();
    LzsWriter twoEnds;
    twoEnds.Literal('a');
    twoEnds.EndMarker();
    // Decoding stops at the first marker, so the bytes left over keep the input-consumed bit
    // clear.
    twoEnds.EndMarker();
    LzsWriter endlessLength; // 1111 groups up to the end of the input
    endlessLength.Literal('a');
    endlessLength.Bits(0b11, 2);
    endlessLength.Bits(1, 7);
    // The first group is the prefix and the other 39 add 15, giving 8 + 585 = 593 bytes. That is
    // far below the case's capacity of 100000, so running out of room cannot be the cause of
    // failure.
    for (int i = 0; i < 40; ++i)
        endlessLength.Bits(15, 4);
    struct Case {
        const char* name;
        Bytes in;
        std::uint32_t capacity;
        std::uint32_t bits;
    };
    // The expected bits are exact, so a case also fails if the decoder rejects the block for a
    // different reason. The short-room case allows 31 of the 32 bytes.
    const std::vector<Case> cases = {
        {"empty input", {}, 100, LEGACY_INPUT_CONSUMED},
        {"one extra zero byte", withTail(GoodBlock(), {0}), 100, LEGACY_END_MARKER},
        {"no end marker", noEnd.Bytes(), 100, LEGACY_INPUT_CONSUMED},
        {"cut inside a token", cut.Bytes(), 100, LEGACY_INPUT_CONSUMED},
        {"length groups to the end", endlessLength.Bytes(), 100000, LEGACY_INPUT_CONSUMED},
        {"two end markers", twoEnds.Bytes(), 100, LEGACY_END_MARKER},
        {"one byte short of room", GoodBlock(), static_cast<std::uint32_t>(kGoodOutput.size() - 1),
         LEGACY_OUTPUT_FULL},
        {"copy before the first byte", beforeStart.Bytes(), 100, 0},
        {"far copy at offset 0", farZero.Bytes(), 100, 0},
    };
    LegacyWorkArea area;
    LegacyDecoderInit(area);
    for (const Case& c : cases) {
        const Outcome o = DecodeLegacy(area, c.in, c.capacity);
        EXPECT_EQ(o.bits, c.bits) << c.name;
        // Compared as a mask, because a failed block may still set part of the accepted bits, such
        // as the end marker without all input consumed.
        EXPECT_NE(o.bits & LEGACY_ACCEPTED, LEGACY_ACCEPTED) << c.name;
        EXPECT_LE(o.produced, c.capacity) << c.name;
        // Uses the same area without a new LegacyDecoderInit, so anything the failed block left
        // behind would show up here.
        const Outcome next = DecodeLegacy(area, GoodBlock());
        EXPECT_EQ(next.bits, LEGACY_ACCEPTED) << "after " << c.name;
        EXPECT_EQ(next.output, kGoodOutput) << "after " << c.name;
    }
}

} // namespace
} // namespace kest
