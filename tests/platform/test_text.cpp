// Text made safe for a terminal.
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace {

TEST(PrintableText, EscapesControlBytesOnly) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"~task.dat", "~task.dat"},
        {"a\\b\\c.txt", "a\\b\\c.txt"},
        {std::string("\x1b[2J", 4), "\\x1b[2J"},
        {"line\r\nall extracted OK", "line\\x0d\\x0aall extracted OK"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"tab\there", "tab\\x09here"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kest::platform::PrintableText(c.in), c.out) << c.out;
    }
}

// Sets the character set of the process while it lives; the previous one comes back.
class CharacterSet {
public:
    explicit CharacterSet(const char* locale) {
        const char* was = std::setlocale(LC_CTYPE, nullptr);
        previous_ = was != nullptr ? was : "C";
        ok_ = std::setlocale(LC_CTYPE, locale) != nullptr;
    }
    ~CharacterSet() { std::setlocale(LC_CTYPE, previous_.c_str()); }
    CharacterSet(const CharacterSet&) = delete;
    CharacterSet& operator=(const CharacterSet&) = delete;
    bool Ok() const { return ok_; }

private:
    std::string previous_;
    bool ok_ = false;
};

struct ShownCase {
    std::string in;
    std::string out;
};

void ExpectShown(const std::vector<ShownCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(kest::platform::ShownText(c.in), c.out) << c.out;
    }
}

// What every code page shares: ASCII as it is, C0 and DEL escaped byte by byte.
TEST(ShownText, EscapesControlBytesInEveryCodePage) {
    ExpectShown({
        {"a\\b\\c.txt", "a\\b\\c.txt"},
        {std::string("\x1b[2J", 4), "\\x1b[2J"},
        {"line\r\n", "line\\x0d\\x0a"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"", ""},
    });
}

#if !defined(_WIN32)
// Under a UTF-8 locale a name is text when it is well-formed UTF-8; every byte of what
// is not, and every byte of a C1 control, shows as its own escape.
TEST(ShownText, UnderUtf8ShowsWellFormedTextAndEscapesTheRest) {
    CharacterSet utf8("C.UTF-8");
    if (!utf8.Ok()) {
        GTEST_SKIP() << "no C.UTF-8 locale";
    }
    ExpectShown({
        {"caf\xc3\xa9", "caf\xc3\xa9"},               // U+00E9
        {"\xe2\x82\xac", "\xe2\x82\xac"},             // U+20AC, three bytes
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},     // U+1F600, four bytes
        {"\xc2\xa0", "\xc2\xa0"},                     // U+00A0, just past C1
        {"\xc2\x9b[2J", "\\xc2\\x9b[2J"},             // U+009B (CSI), a C1 control
        {"\xc2\x80", "\\xc2\\x80"},                   // U+0080, first C1
        {"\xc2\x9f", "\\xc2\\x9f"},                   // U+009F, last C1
        {"\xc0\xaf", "\\xc0\\xaf"},                   // overlong '/'
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},          // overlong '/', three bytes
        {"\xf0\x82\x82\xac", "\\xf0\\x82\\x82\\xac"}, // overlong U+20AC
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},          // surrogate U+D800
        {"\xed\xbf\xbf", "\\xed\\xbf\\xbf"},          // surrogate U+DFFF
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}, // beyond U+10FFFF
        {"a\xe2\x82", "a\\xe2\\x82"},                 // cut short at the end
        {"\xe2\x82"
         "b",
         "\\xe2\\x82b"},              // cut short before ASCII
        {"\x80", "\\x80"},            // lone trail byte
        {"\x9b", "\\x9b"},            // lone C1 byte
        {"\xe9t\xe9", "\\xe9t\\xe9"}, // Latin-1 bytes
        {"\xff\xfe", "\\xff\\xfe"},
    });
    // Never U+FFFD: names that differ only in bytes that are no text print differently.
    EXPECT_NE(kest::platform::ShownText("\xe9"), kest::platform::ShownText("\xe8"));
    EXPECT_NE(kest::platform::ShownText("\xc2\x9b"), kest::platform::ShownText("\x9b"));
}

// The "C" locale's character set is ASCII: every byte from 0x80 up is escaped.
TEST(ShownText, UnderTheCLocaleEscapesEveryByteAboveAscii) {
    CharacterSet c("C");
    ASSERT_TRUE(c.Ok());
    ExpectShown({
        {"caf\xc3\xa9", "caf\\xc3\\xa9"},
        {"\x80\xff", "\\x80\\xff"},
        {"plain.txt", "plain.txt"},
    });
}
#endif

TEST(FoldAZ, FoldsAsciiCapitalsOnly) {
    EXPECT_EQ(kest::platform::FoldAZ("ABC xyz @[`{ Z\xc3\x89"), "abc xyz @[`{ z\xc3\x89");
    EXPECT_EQ(kest::platform::FoldAZ(std::string_view("A\0B", 3)), std::string("a\0b", 3));
    static_assert(kest::platform::FoldAZ('Q') == 'q' && kest::platform::FoldAZ('q') == 'q');
}

} // namespace
