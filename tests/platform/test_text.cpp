// Text made safe for a terminal.
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <string>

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

} // namespace
