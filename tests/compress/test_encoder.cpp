// Exact outputs and results of the block encoder.
#include "compress/Encoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compress/Decoder.h"
#include "support/ReferenceCodec.h"
#include "support/TestSupport.h"

namespace kest {
namespace {

using test::Lit;
using test::Match;
using test::ParseTokens;
using test::Token;
using Bytes = std::vector<std::uint8_t>;

struct Encoded {
    int result;
    std::uint16_t capacity; // value afterwards
    Bytes payload;          // the first `capacity` bytes on success
};

Encoded Encode(int level, const Bytes& input, std::uint16_t capacity = 65535) {
    auto state = std::make_unique<EncoderState>();
    Bytes out(capacity);
    std::uint16_t cap = capacity;
    const int r = EncodeBlock(*state, level, out.data(), cap, input.data(),
                              static_cast<std::uint32_t>(input.size()));
    if (r == ENCODE_OK)
        out.resize(cap);
    return {r, cap, out};
}

Bytes Repeat(const std::string& s, int times) {
    Bytes b;
    for (int i = 0; i < times; ++i)
        b.insert(b.end(), s.begin(), s.end());
    return b;
}

Bytes Abcdefgh2() {
    return Repeat("abcdefgh", 2);
}

// The encoder's hash of the three bytes at s.
std::uint32_t Hash3(const std::uint8_t* s) {
    return ((static_cast<std::uint32_t>(s[0]) << 10) ^ (static_cast<std::uint32_t>(s[1]) << 5) ^
            s[2]) &
           0x7FFF;
}

TEST(EncoderTest, PayloadsOfSmallInputs) {
    struct Case {
        const char* name;
        Bytes input;
        Bytes payload;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {0x00, 0x00, 0x00, 0x00, 0x20}},
        {"one literal", {0x61}, {0x00, 0x00, 0x80, 0xB0, 0x17}},
        {"a-h twice",
         Abcdefgh2(),
         {0x76, 0xAC, 0xD8, 0xB0, 0xCF, 0x9A, 0x2D, 0x4B, 0x80, 0xA0, 0xB0, 0x68, 0x00, 0x00, 0x00,
          0x40, 0x1C}},
    };
    for (const Case& c : cases) {
        for (int level = 1; level <= 9; ++level) {
            const Encoded e = Encode(level, c.input);
            ASSERT_EQ(e.result, ENCODE_OK) << c.name << " level " << level;
            EXPECT_EQ(e.payload, c.payload) << c.name << " level " << level;
        }
    }
}

TEST(EncoderTest, TokenSequences) {
    struct Case {
        const char* name;
        int level;
        Bytes input;
        std::vector<Token> tokens;
    };
    std::vector<Token> aHdrs;
    for (char ch = 'a'; ch <= 'h'; ++ch)
        aHdrs.push_back(Lit(static_cast<std::uint8_t>(ch)));
    aHdrs.push_back(Lit('a'));
    aHdrs.push_back(Match(8, 7));
    // Sources at position 1: position 0 is never a source.
    Bytes three = {'P', 'x', 'y', 'z', 'Q', 'x', 'y', 'z', 'R', 'S'};
    Bytes four = {'P', 'w', 'x', 'y', 'z', 'Q', 'w', 'x', 'y', 'z', 'R', 'S'};
    std::vector<Token> threeTokens, fourTokens;
    for (std::uint8_t b : three)
        threeTokens.push_back(Lit(b));
    for (int i = 0; i < 6; ++i)
        fourTokens.push_back(Lit(four[static_cast<std::size_t>(i)]));
    fourTokens.push_back(Match(5, 4));
    fourTokens.push_back(Lit('R'));
    fourTokens.push_back(Lit('S'));
    const std::vector<Case> cases = {
        {"a-h twice: the first byte is never a source", 2, Abcdefgh2(), aHdrs},
        {"abc x8", 2, Repeat("abc", 8), {Lit('a'), Lit('b'), Lit('c'), Lit('a'), Match(3, 20)}},
        {"six equal bytes: 9 + 9 + 19 bits, a 9-byte payload",
         2,
         Bytes(6, 'z'),
         {Lit('z'), Lit('z'), Match(1, 4)}},
        {"1000 x a: long matches enter no inner positions",
         2,
         Bytes(1000, 'a'),
         {Lit('a'), Lit('a'), Match(1, 258), Match(258, 258), Match(258, 258), Match(258, 224)}},
        {"3-byte repeat is not used", 2, three, threeTokens},
        {"4-byte repeat is used", 2, four, fourTokens},
        {"3-byte repeat, lazy", 6, three, threeTokens},
        {"4-byte repeat, lazy", 6, four, fourTokens},
    };
    for (const Case& c : cases) {
        const Encoded e = Encode(c.level, c.input);
        ASSERT_EQ(e.result, ENCODE_OK) << c.name;
        EXPECT_EQ(ParseTokens(e.payload), c.tokens) << c.name;
    }
    EXPECT_EQ(Encode(2, Bytes(6, 'z')).payload.size(), 9u);
}

// 'Z', eight bytes S, zeros, S again `distance` bytes after the first, then 'Y'. The zero
// run compresses (so the greedy levels do not give up) and no position but the first S
// shares its hash, so the earlier S is the first candidate of the repeat's chain.
Bytes RepeatAt(std::uint32_t distance) {
    for (std::uint32_t seed = 1;; ++seed) {
        Bytes b(1 + distance + 8 + 4, 0);
        b[0] = 'Z';
        const Bytes s = test::RandomBytes(8, seed);
        for (std::uint32_t i = 0; i < 8; ++i) {
            b[1 + i] = static_cast<std::uint8_t>(s[i] | 1);
            b[1 + distance + i] = b[1 + i];
        }
        b[1 + distance + 8] = 'Y';
        const std::uint32_t target = Hash3(b.data() + 1);
        bool clash = false;
        for (std::size_t q = 0; q + 2 < b.size(); ++q)
            if (q != 1 && q != 1 + distance && Hash3(b.data() + q) == target)
                clash = true;
        if (!clash)
            return b;
    }
}

TEST(EncoderTest, DistanceLimits) {
    struct Case {
        std::uint32_t distance;
        bool found;
        Token::Kind kind;
    };
    const std::vector<Case> cases = {
        {511, true, Token::Near},
        {512, true, Token::Far},
        {32506, true, Token::Far},
        {32507, false, Token::Literal},
    };
    for (const Case& c : cases) {
        for (int level : {2, 9}) {
            const Bytes input = RepeatAt(c.distance);
            const Encoded e = Encode(level, input);
            ASSERT_EQ(e.result, ENCODE_OK) << c.distance;
            const std::vector<Token> tokens = ParseTokens(e.payload);
            const Token* atRepeat = nullptr;
            for (const Token& t : tokens)
                if (t.at == 1 + c.distance)
                    atRepeat = &t;
            ASSERT_NE(atRepeat, nullptr) << c.distance;
            EXPECT_EQ(atRepeat->kind, c.kind) << c.distance << " level " << level;
            if (c.found) {
                EXPECT_EQ(atRepeat->value, c.distance);
                EXPECT_EQ(atRepeat->length, 8u);
            }
        }
    }
}

// Bytes in which no four consecutive bytes repeat.
Bytes NoRepeats(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

TEST(EncoderTest, GivingUp) {
    // 28 bytes: 10 literals in the first pass store 8 bytes, within the budget of 10.
    EXPECT_EQ(Encode(2, NoRepeats(28)).result, ENCODE_OK);
    // 29 bytes: after 11 literals 12 bytes of complete words exceed the budget of 11.
    EXPECT_EQ(Encode(2, NoRepeats(29)).result, ENCODE_NOT_WORTHWHILE);

    const Bytes random = test::RandomBytes(3000, 3);
    for (int level = 1; level <= 3; ++level) {
        const Encoded e = Encode(level, random);
        EXPECT_EQ(e.result, ENCODE_NOT_WORTHWHILE) << level;
        EXPECT_EQ(e.capacity, 65535) << level;
    }
    for (int level = 4; level <= 9; ++level) {
        const Encoded e = Encode(level, random);
        ASSERT_EQ(e.result, ENCODE_OK) << level;
        EXPECT_GT(e.payload.size(), random.size()) << level;
        EXPECT_EQ(e.payload.size(), EncodeBound(3000)) << level;
    }
}

// On data that does not compress the first pass passes its budget before it ends; the
// output may still fill up before that end, and then the result is "output full". 3000
// random bytes at level 2: the budget of 1000 is passed after 893 literals, 1100 bytes are
// full after 982, the pass ends after 1000 with 1124 bytes stored; 1416 bytes is the most a
// first pass of 1000 bytes could store, from which the encoder may give up early.
TEST(EncoderTest, OutputFullBeforeTheEndOfTheFirstPass) {
    const Bytes random = test::RandomBytes(3000, 3);
    const struct {
        std::uint16_t capacity;
        int result;
    } cases[] = {
        {1100, ENCODE_OUTPUT_FULL},     {1123, ENCODE_OUTPUT_FULL},
        {1124, ENCODE_NOT_WORTHWHILE},  {1416, ENCODE_NOT_WORTHWHILE},
        {65535, ENCODE_NOT_WORTHWHILE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Encode(2, random, c.capacity).result, c.result) << c.capacity;
        EXPECT_EQ(test::ReferenceEncode(2, random, c.capacity).result, c.result) << c.capacity;
    }
}

TEST(EncoderTest, CapacityIsNeverPassed) {
    const std::vector<Bytes> inputs = {{}, {0x61}, Abcdefgh2(), test::TableLikeBytes(5000, 1)};
    for (const Bytes& input : inputs) {
        for (int level : {1, 2, 5, 9}) {
            const Encoded full = Encode(level, input);
            ASSERT_EQ(full.result, ENCODE_OK);
            const auto exact = static_cast<std::uint16_t>(full.payload.size());
            const Encoded fits = Encode(level, input, exact);
            EXPECT_EQ(fits.result, ENCODE_OK);
            EXPECT_EQ(fits.payload, full.payload);
            // One byte less: output full, the capacity left as it was, and the guard byte
            // behind the smaller area untouched.
            auto state = std::make_unique<EncoderState>();
            Bytes out(exact, 0xEE);
            std::uint16_t cap = static_cast<std::uint16_t>(exact - 1);
            EXPECT_EQ(EncodeBlock(*state, level, out.data(), cap, input.data(),
                                  static_cast<std::uint32_t>(input.size())),
                      ENCODE_OUTPUT_FULL);
            EXPECT_EQ(cap, exact - 1);
            EXPECT_EQ(out.back(), 0xEE);
        }
    }
}

TEST(EncoderTest, BadArguments) {
    auto state = std::make_unique<EncoderState>();
    Bytes out(64, 0xEE);
    const Bytes in = {1, 2, 3};
    for (int level : {0, 10, -1}) {
        std::uint16_t cap = 64;
        EXPECT_EQ(EncodeBlock(*state, level, out.data(), cap, in.data(), 3), ENCODE_BAD_ARGUMENT);
        EXPECT_EQ(cap, 64);
    }
    EXPECT_EQ(out, Bytes(64, 0xEE));
    // More than the 16-bit positions can address.
    Bytes big(65536, 0);
    std::uint16_t cap = 64;
    EXPECT_EQ(EncodeBlock(*state, 2, out.data(), cap, big.data(), 65536), ENCODE_BAD_ARGUMENT);
    Bytes maxInput = test::TableLikeBytes(65535, 4);
    Bytes maxOut(65535);
    cap = 65535;
    EXPECT_EQ(EncodeBlock(*state, 2, maxOut.data(), cap, maxInput.data(), 65535), ENCODE_OK);
}

TEST(EncoderTest, StateLeavesNoTraceBetweenBlocks) {
    // The same input gives the same payload after other blocks filled the tables.
    auto state = std::make_unique<EncoderState>();
    const Bytes a = test::TableLikeBytes(16384, 9);
    const Bytes b = test::TableLikeBytes(16384, 10);
    auto encode = [&](const Bytes& in) {
        Bytes out(65535);
        std::uint16_t cap = 65535;
        EXPECT_EQ(EncodeBlock(*state, 2, out.data(), cap, in.data(),
                              static_cast<std::uint32_t>(in.size())),
                  ENCODE_OK);
        out.resize(cap);
        return out;
    };
    const Bytes first = encode(b);
    encode(a);
    EXPECT_EQ(encode(b), first);
}

} // namespace
} // namespace kest
