// Exact results of the block decoder on given payloads and on broken ones.
#include "compress/Decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "compress/Encoder.h"
#include "support/ReferenceCodec.h"
#include "support/TestSupport.h"

namespace kest {
namespace {

using test::Lit;
using test::Match;
using test::PackTokens;
using test::Token;
using Bytes = std::vector<std::uint8_t>;

struct Decoded {
    int result;
    std::uint16_t capacity;
    Bytes output;
};

// DecodeBlock reads the room from `cap` and on success replaces it with the decoded length. After
// a failure `output` keeps its full size and `capacity` shows whether the value was left alone.
Decoded Decode(const Bytes& payload, std::uint16_t capacity = 65535) {
    Bytes out(capacity);
    std::uint16_t cap = capacity;
    const int r =
        DecodeBlock(out.data(), cap, payload.data(), static_cast<std::uint32_t>(payload.size()));
    if (r == DECODE_OK)
        out.resize(cap);
    return {r, cap, out};
}

Bytes Text(const char* s) {
    return Bytes(s, s + std::char_traits<char>::length(s));
}

TEST(DecoderTest, GoodPayloads) {
    struct Case {
        const char* name;
        Bytes payload;
        Bytes output;
    };
    // A payload is a row of 4-byte words and a last byte that counts the unused bits of the last
    // word. One literal takes 9 bits and leaves 32 - 9 = 23, or 0x17. In "a-h twice" nine literals
    // and a 19-bit match take 100 of 128 bits and leave 28, or 0x1C. In the overlapping copies the
    // match is longer than its distance, so it reads bytes that it has just written itself.
    const std::vector<Case> cases = {
        {"empty block", {0x00, 0x00, 0x00, 0x00, 0x20}, {}},
        {"one literal", {0x00, 0x00, 0x80, 0xB0, 0x17}, {0x61}},
        {"a-h twice",
         {0x76, 0xAC, 0xD8, 0xB0, 0xCF, 0x9A, 0x2D, 0x4B, 0x80, 0xA0, 0xB0, 0x68, 0x00, 0x00, 0x00,
          0x40, 0x1C},
         Text("abcdefghabcdefgh")},
        {"overlapping copy, distance 1", PackTokens({Lit('x'), Match(1, 258)}), Bytes(259, 'x')},
        {"overlapping copy, distance 3", PackTokens({Lit('a'), Lit('b'), Lit('c'), Match(3, 9)}),
         Text("abcabcabcabc")},
        {"far form with a small distance",
         PackTokens({Lit('a'), Lit('b'), Token{Token::Far, 2, 4, 0}}), Text("ababab")},
        {"a full last word (N = 0)",
         PackTokens({Lit('1'), Lit('2'), Lit('3'), Lit('4'), Lit('5'), Match(5, 3)}),
         Text("12345123")},
    };
    for (const Case& c : cases) {
        const Decoded d = Decode(c.payload);
        ASSERT_EQ(d.result, DECODE_OK) << c.name;
        EXPECT_EQ(d.output, c.output) << c.name;
    }
    // 5 x 9 + 19 bits leave no fill bits.
    EXPECT_EQ(PackTokens({Lit('1'), Lit('2'), Lit('3'), Lit('4'), Lit('5'), Match(5, 3)}).back(),
              0);
}

TEST(DecoderTest, MalformedPayloads) {
    const Bytes good = PackTokens({Lit('a'), Lit('b'), Match(2, 30), Lit('c')});
    Bytes twoWordsEmptyLast = PackTokens({Lit('a'), Lit('b'), Lit('c')});
    // Three literals fill 27 bits of one word. The extra zero word goes in before the count byte,
    // and a count of 32 then says that this word holds nothing. That is valid only for the single
    // word of an empty block.
    twoWordsEmptyLast.insert(twoWordsEmptyLast.end() - 1, {0, 0, 0, 0});
    twoWordsEmptyLast.back() = 32;
    Bytes badCount = good;
    badCount.back() = 33;
    Bytes cutField = PackTokens({Lit('a')});
    cutField.back() = 24; // the literal's last bit lies among the fill bits
    struct Case {
        const char* name;
        Bytes payload;
    };
    // A length must be 4n + 1 with n at least 1, so 4, 6, 7 and 8 fail by length alone. Five zero
    // bytes have a valid length but claim 32 valid bits that form no complete block.
    const std::vector<Case> cases = {
        {"length 0", {}},
        {"length 1", {0x00}},
        {"length 4", {0, 0, 0, 0}},
        {"length 6", {0, 0, 0, 0, 0, 0}},
        {"length 7", {0, 0, 0, 0, 0, 0, 0}},
        {"length 8", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"five zero bytes", {0, 0, 0, 0, 0}},
        {"count byte 33", badCount},
        {"count byte 255", {0x00, 0x00, 0x80, 0xB0, 0xFF}},
        {"last word without valid bits", twoWordsEmptyLast},
        {"field cut by the fill", cutField},
        {"distance 0", PackTokens({Lit('a'), Match(0, 3)})},
        {"distance before the output", PackTokens({Lit('a'), Lit('b'), Match(3, 3)})},
        {"far distance before the output", PackTokens({Lit('a'), Match(40000, 3)})},
        {"match first", PackTokens({Match(1, 3)})},
    };
    for (const Case& c : cases) {
        // A room of 1000 bytes is far more than these payloads could fill, so the result cannot be
        // "output full" instead.
        const Decoded d = Decode(c.payload, 1000);
        EXPECT_EQ(d.result, DECODE_MALFORMED) << c.name;
        EXPECT_EQ(d.capacity, 1000) << c.name;
    }
}

TEST(DecoderTest, RemovingAMiddleWordEndsInsideAToken) {
    auto state = std::make_unique<EncoderState>();
    const Bytes in = test::TableLikeBytes(1800, 2);
    Bytes payload(4000);
    std::uint16_t cap = 4000;
    ASSERT_EQ(EncodeBlock(*state, 2, payload.data(), cap, in.data(), 1800), ENCODE_OK);
    payload.resize(cap);
    // The block decodes to 1800 bytes only with all 1800 bytes of room.
    EXPECT_EQ(Decode(payload, 1800).result, DECODE_OK);
    EXPECT_EQ(Decode(payload, 1800).output, in);
    // Too little room is reported as "output full" and not as malformed, and the capacity stays as
    // passed, even at 0.
    for (std::uint16_t c : {0, 1, 1000, 1799}) {
        const Decoded d = Decode(payload, c);
        EXPECT_EQ(d.result, DECODE_OUTPUT_FULL) << c;
        EXPECT_EQ(d.capacity, c);
    }
    // The 9 literals of a-h twice span words 0 to 2; dropping word 1 cuts a token.
    Bytes abc = {0x76, 0xAC, 0xD8, 0xB0, 0xCF, 0x9A, 0x2D, 0x4B, 0x80,
                 0xA0, 0xB0, 0x68, 0x00, 0x00, 0x00, 0x40, 0x1C};
    // Removing a whole word leaves 13 bytes, still 4n + 1, so the length check passes and the
    // failure has to come from reading the tokens.
    abc.erase(abc.begin() + 4, abc.begin() + 8);
    EXPECT_EQ(Decode(abc).result, DECODE_MALFORMED);
}

TEST(DecoderTest, OutputCheckedBeforeWriting) {
    // A literal with no room, and a match one byte too long: nothing lands past the room.
    const Bytes lit = PackTokens({Lit('a'), Lit('b')});
    // The buffer is larger than the room given in `cap`, so a write past the room lands on a 0xEE
    // byte and is seen.
    Bytes out(4, 0xEE);
    std::uint16_t cap = 1;
    EXPECT_EQ(DecodeBlock(out.data(), cap, lit.data(), static_cast<std::uint32_t>(lit.size())),
              DECODE_OUTPUT_FULL);
    EXPECT_EQ(out[1], 0xEE);
    // One literal and ten copied bytes make 11, one more than the room of 10 set below.
    const Bytes match = PackTokens({Lit('a'), Match(1, 10)});
    Bytes out2(20, 0xEE);
    cap = 10;
    EXPECT_EQ(DecodeBlock(out2.data(), cap, match.data(), static_cast<std::uint32_t>(match.size())),
              DECODE_OUTPUT_FULL);
    // Nine bytes of the match would still have fitted, yet none is written: the whole length is
    // checked before the copy starts.
    EXPECT_EQ(Bytes(out2.begin() + 1, out2.end()), Bytes(19, 0xEE));
    // Exactly full is fine.
    EXPECT_EQ(Decode(match, 11).output, Bytes(11, 'a'));
}

TEST(DecoderTest, LongestPayload) {
    // 65535 bytes of payload are accepted; one word more is not a payload of this format.
    Bytes in = test::RandomBytes(58000, 5);
    auto state = std::make_unique<EncoderState>();
    Bytes payload(65535);
    std::uint16_t cap = 65535;
    // Random bytes become almost only 9-bit literals: 58000 of them take 65250 bytes, which is
    // 16313 words or 65253 bytes with the count byte, just under the 65535 offered. Level 9 is
    // used because the low levels give up on such data.
    ASSERT_EQ(EncodeBlock(*state, 9, payload.data(), cap, in.data(), 58000), ENCODE_OK);
    payload.resize(cap);
    EXPECT_EQ(Decode(payload).output, in);
    // 65537 is 4 x 16384 + 1, so it has the shape of a valid length, and cut to 16 bits it would
    // be 1.
    Bytes tooLong(65537, 0);
    tooLong.back() = 0;
    Bytes out(16);
    std::uint16_t c = 16;
    EXPECT_EQ(DecodeBlock(out.data(), c, tooLong.data(), 65537), DECODE_MALFORMED);
}

} // namespace
} // namespace kest
