/*
 * Checks the wildcard matcher MatchName and the syntax check IsValidPattern with a hand-written
 * table of pattern and name pairs, a table of well-formed and malformed patterns, 40000 random
 * pairs judged against ReferenceMatch, and star-heavy patterns that need a matcher without
 * exponential backtracking. One rule ties the two functions together, and the random test relies
 * on it: a pattern that IsValidPattern rejects matches no name. No state passes between the tests,
 * so they can run in any order.
 */
#include "media/NamePattern.h"

#include "support/ContainerNameReference.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kest {
namespace {

struct MatchCase {
    std::string pattern;
    std::string name;
    int expected;
};

// Used by the test framework to print a table row and by the random test to describe a mismatch.
// Reading the bytes as unsigned char makes 0xE9 print as \xe9 instead of a sign-extended value,
// and std::dec keeps the expected result decimal.
std::ostream& operator<<(std::ostream& os, const MatchCase& c) {
    auto show = [&os](const std::string& s) {
        for (unsigned char ch : s) {
            if (ch < 0x20 || ch >= 0x7F) {
                os << "\\x" << std::hex << static_cast<int>(ch) << std::dec;
            } else {
                os << ch;
            }
        }
    };
    os << "pattern \"";
    show(c.pattern);
    os << "\" name \"";
    show(c.name);
    return os << "\" -> " << c.expected;
}

// The pattern byte 0x1A. Joining it with + rather than inside one literal matters: in "\x1Aa" the
// a would be read as another hex digit of the escape.
const std::string kDotStar(1, '\x1A');

class MatchTable : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MatchTable, Matches) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(MatchName(c.pattern.c_str(), c.name.c_str()), c.expected);
}

// Some rows need working out. In "[a`-c]" the accent makes the hyphen literal, so the set is a,
// hyphen and c, without b. "[+-`]]" is the range 0x2B to 0x5D: '5' (0x35) is inside, '^' (0x5E)
// just outside. With signed bytes "[a-\xFF]" runs from 97 to -1 and is empty, while "[\x80-\x7F]"
// runs from -128 to 127 and takes every byte. A "!" negates the rest of the pattern: "a!b*" takes
// "a" because the empty rest does not match "b*", yet "!a*" refuses an empty name.
INSTANTIATE_TEST_SUITE_P(
    NamePattern, MatchTable,
    ::testing::Values(
        // A lone star takes every name, the empty one too; the empty pattern only the empty name.
        MatchCase{"*", "a", 1}, MatchCase{"*", "task.dat", 1}, MatchCase{"*", "", 1},
        MatchCase{"", "", 1}, MatchCase{"", "a", 0}, MatchCase{"a", "", 0}, MatchCase{"**", "", 0},
        MatchCase{"!a*", "", 0},
        // Case folding of A-Z, anchored at both ends.
        MatchCase{"kedata", "KEDATA", 1}, MatchCase{"KeData", "KEDATA", 1},
        MatchCase{"KEDATA", "kedata", 1}, MatchCase{"KEDAT?", "kedata", 1},
        MatchCase{"KEDAT?", "kedat", 0}, MatchCase{"kedata", "kedata1", 0},
        MatchCase{"edata", "kedata", 0}, MatchCase{"*kedata*", "KEDATA", 1},
        MatchCase{"*kedata*", "xKeDaTaY", 1},
        // Folding covers only A-Z.
        MatchCase{"\xC9", "\xE9", 0}, MatchCase{"\xC9", "\xC9", 1}, MatchCase{"@", "`", 0},
        // Question mark: exactly one character.
        MatchCase{"?", "a", 1}, MatchCase{"?", "", 0}, MatchCase{"?", "ab", 0},
        MatchCase{"a?c", "abc", 1}, MatchCase{"a?c", "ac", 0},
        // Sets, ranges and negation.
        MatchCase{"[a-c]x", "Bx", 1}, MatchCase{"[a-c]x", "cX", 1}, MatchCase{"[a-c]x", "dx", 0},
        MatchCase{"[A-C]x", "bx", 1}, MatchCase{"[!a-c]x", "dx", 1}, MatchCase{"[!a-c]x", "x", 0},
        MatchCase{"[!a-c]x", "ax", 0}, MatchCase{"[!a-c]x", "Bx", 0}, MatchCase{"[abc]", "b", 1},
        MatchCase{"[abc]", "d", 0}, MatchCase{"[abc]", "", 0}, MatchCase{"[-a]", "-", 1},
        MatchCase{"[a`-c]", "-", 1}, MatchCase{"[a`-c]", "c", 1}, MatchCase{"[a`-c]", "b", 0},
        // An escaped upper bound; folded 'A' (0x61) lies above ']' (0x5D).
        MatchCase{"[+-`]]", "]", 1}, MatchCase{"[+-`]]", "5", 1}, MatchCase{"[+-`]]", "A", 0},
        MatchCase{"[+-`]]", "^", 0},
        // Empty sets.
        MatchCase{"[]x", "x", 0}, MatchCase{"[]x", "]x", 0}, MatchCase{"[]x", "ax", 0},
        MatchCase{"[!]x", "ax", 1}, MatchCase{"[!]x", "bx", 1}, MatchCase{"[!]x", "x", 0},
        // Signed bytes: 0x80..0xFF sort below ASCII.
        MatchCase{"[a-z]", "\x80", 0}, MatchCase{"[a-z]", "\xE9", 0}, MatchCase{"[a-z]", "m", 1},
        MatchCase{"[\x80-\x7F]", "\xFF", 1}, MatchCase{"[\x80-\x7F]", "a", 1},
        MatchCase{"[\x80-\xFF]", "\x90", 1}, MatchCase{"[\x80-\xFF]", "a", 0},
        MatchCase{"[a-\xFF]", "b", 0}, MatchCase{"[\x01-\x7F]", "\x80", 0},
        // Grave accent escapes.
        MatchCase{"`*", "*", 1}, MatchCase{"`*", "a", 0}, MatchCase{"`*", "**", 0},
        MatchCase{"`?", "?", 1}, MatchCase{"`?", "a", 0}, MatchCase{"``", "`", 1},
        MatchCase{"`a", "A", 1}, MatchCase{"[`]]", "]", 1}, MatchCase{"[`]]", "`", 0},
        MatchCase{"[`]]", "a", 0},
        // Negating prefix.
        MatchCase{"!a*", "b", 1}, MatchCase{"!a*", "bcd", 1}, MatchCase{"!a*", "a", 0},
        MatchCase{"!a*", "A", 0}, MatchCase{"!a*", "abc", 0}, MatchCase{"a!b*", "a", 1},
        MatchCase{"a!b*", "ac", 1}, MatchCase{"a!b*", "ab", 0}, MatchCase{"a!b*", "b", 0},
        MatchCase{"!!", "x", 1},
        // An unterminated set after "!" passes the syntax check and never matches itself.
        MatchCase{"![abc", "a", 1}, MatchCase{"![abc", "[abc", 1}, MatchCase{"![abc", "", 0},
        MatchCase{"!`", "q", 1},
        // The star that never crosses a dot.
        MatchCase{kDotStar + ".DAT", "task.dat", 1}, MatchCase{kDotStar + ".DAT", "t.dat", 1},
        MatchCase{kDotStar + ".DAT", ".dat", 1}, MatchCase{kDotStar + ".DAT", "a.b.dat", 0},
        MatchCase{kDotStar + ".DAT", "task", 0}, MatchCase{kDotStar, "abc", 1},
        MatchCase{kDotStar, "a.b", 0}, MatchCase{kDotStar + "." + kDotStar, "a.b", 1},
        MatchCase{kDotStar + "." + kDotStar, "a.b.c", 0}, MatchCase{"*.*", "a.b.c", 1},
        // Stars backtrack.
        MatchCase{"*a*b", "xaxb", 1}, MatchCase{"*a*b", "xbxa", 0}, MatchCase{"a*a", "a", 0},
        MatchCase{"a*a", "aa", 1}, MatchCase{"*.dat", "task.dat.dat", 1},
        // Invalid patterns match nothing.
        MatchCase{"[abc", "a", 0}, MatchCase{"[abc", "[abc", 0}, MatchCase{"a`", "a`", 0},
        MatchCase{"a`", "a", 0}, MatchCase{"!", "!", 0}, MatchCase{"!", "a", 0},
        MatchCase{"[a-", "a", 0}, MatchCase{"[!", "a", 0}));

struct ValidityCase {
    std::string pattern;
    int expected;
};

TEST(NamePattern, Validity) {
    // In "[a-]" the bracket is taken as the upper bound of the range, and in "x[`]" it is escaped,
    // so neither set is ever closed. A "!" needs something after it, but that may be malformed, as
    // in "![abc".
    const ValidityCase cases[] = {
        {"", 1},       {"abc", 1},  {"*", 1},   {"?", 1},    {kDotStar, 1}, {"[a-c]", 1},
        {"[!a-c]", 1}, {"[]", 1},   {"[!]", 1}, {"[`]]", 1}, {"`*", 1},     {"!a*", 1},
        {"![abc", 1},  {"!!", 1},   {"!`", 1},  {"]", 1},    {"-", 1},      {"[a`-c]", 1},
        {"[abc", 0},   {"a`", 0},   {"!", 0},   {"a!", 0},   {"[", 0},      {"[!", 0},
        {"[a-", 0},    {"[a-`", 0}, {"[`", 0},  {"[a", 0},   {"[a-]", 0},   {"x[`]", 0},
    };
    for (const ValidityCase& c : cases) {
        EXPECT_EQ(IsValidPattern(c.pattern.c_str()), c.expected)
            << "pattern \"" << c.pattern << '"';
    }
    EXPECT_EQ(IsValidPattern(nullptr), 0);
}

TEST(NamePattern, NullArgumentsMatchNothing) {
    EXPECT_EQ(MatchName(nullptr, "a"), 0);
    EXPECT_EQ(MatchName("a", nullptr), 0);
    EXPECT_EQ(MatchName(nullptr, nullptr), 0);
}

TEST(NamePattern, AgreesWithBacktrackingDefinition) {
    const char patternAlphabet[] = {'a', 'A', 'b', '.', '*',    '?',    '[',
                                    ']', '!', '`', '-', '\x1A', '\x80', 'z'};
    const char nameAlphabet[] = {'a', 'A', 'b', '.', '-', ']', '\x80', 'z', '!'};
    // The seed is fixed, the generator's output is defined by the C++ standard, and plain
    // remainders replace library distributions, so a failing round can be repeated.
    std::mt19937 rng(20261218);
    int matched = 0;
    for (int round = 0; round < 40000; ++round) {
        std::string pattern;
        std::string name;
        const std::size_t plen = rng() % 9;
        // Names have 1 to 7 characters, so the empty name is left to the table; patterns have 0 to
        // 8 and may be empty.
        const std::size_t nlen = 1 + rng() % 7;
        for (std::size_t i = 0; i < plen; ++i) {
            pattern += patternAlphabet[rng() % sizeof patternAlphabet];
        }
        for (std::size_t i = 0; i < nlen; ++i) {
            name += nameAlphabet[rng() % sizeof nameAlphabet];
        }
        // The reference is consulted for valid patterns alone. For a rejected one the expected
        // result is 0, whatever the name.
        const int expected = IsValidPattern(pattern.c_str()) != 0
                                 ? test::ReferenceMatch(pattern.c_str(), name.c_str())
                                 : 0;
        ASSERT_EQ(MatchName(pattern.c_str(), name.c_str()), expected)
            << MatchCase{pattern, name, expected};
        matched += expected;
    }
    // The inputs must exercise both outcomes for the comparison to mean anything.
    EXPECT_GT(matched, 1000);
    EXPECT_LT(matched, 39000);
}

// Many stars against a long name that almost matches: plain backtracking tries
// every way to split the name among the stars and never finishes.
TEST(NamePattern, ManyStarsStayTractable) {
    std::string pattern;
    for (int i = 0; i < 20; ++i) {
        pattern += "*a";
    }
    // With 20 times "*a" against 60 letters there are about 4 * 10^15 ways to place the a's, all
    // of them useless when the final b is missing.
    const std::string name(60, 'a');
    EXPECT_EQ(MatchName((pattern + "*b").c_str(), name.c_str()), 0);
    EXPECT_EQ(MatchName((pattern + "*").c_str(), name.c_str()), 1);
    EXPECT_EQ(MatchName((pattern + "*b").c_str(), (name + "b").c_str()), 1);
    std::string dots;
    for (int i = 0; i < 20; ++i) {
        dots += kDotStar + "a";
    }
    // The name has no dot, so these stars can stretch as freely as ordinary ones and need the same
    // care.
    EXPECT_EQ(MatchName((dots + kDotStar + "b").c_str(), name.c_str()), 0);
}

} // namespace
} // namespace kest
