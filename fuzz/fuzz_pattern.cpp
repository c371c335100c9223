// Name patterns: any pattern against any name, both taken from the input
// (split at the first NUL). Proves that IsValidPattern and MatchName stay in
// bounds and finish, and, for short inputs with few stars, that MatchName agrees
// with the plain backtracking definition of a match.
#include "fuzz/FuzzHelpers.h"
#include "media/NamePattern.h"

#include "support/ContainerNameReference.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const kest::fuzz::TwoStrings input = kest::fuzz::SplitAtNul(data, size);
    const std::string& pattern = input.first;
    const std::string& name = input.second;

    const int valid = kest::IsValidPattern(pattern.c_str());
    const int matched = kest::MatchName(pattern.c_str(), name.c_str());
    if (valid == 0 && matched != 0) {
        kest::fuzz::Fail("an invalid pattern matched");
    }
    // The backtracking definition takes time exponential in the stars: with at most
    // three of them over 16 bytes it makes a few thousand steps, not billions.
    const auto stars = std::count_if(pattern.begin(), pattern.end(),
                                     [](char c) { return c == '*' || c == '\x1A'; });
    if (valid != 0 && !name.empty() && pattern.size() <= 16 && name.size() <= 16 && stars <= 3) {
        const int expected = kest::test::ReferenceMatch(pattern.c_str(), name.c_str());
        if (expected != matched) {
            std::fprintf(stderr, "Mismatch: matcher %d, definition %d\n", matched, expected);
            kest::fuzz::Fail("Mismatch!");
        }
    }
    // A name without pattern characters matches itself, in any letter case.
    if (!name.empty() && name.find_first_of("?*[]!`\x1A") == std::string::npos) {
        std::string upper = name;
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        if (kest::MatchName(upper.c_str(), name.c_str()) != 1) {
            kest::fuzz::Fail("a plain name did not match itself");
        }
    }
    return 0;
}
