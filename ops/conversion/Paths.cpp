/*
 * Splits a path at its last separator, counting only one-byte characters as separators, so that a
 * byte inside a longer character which looks like one never cuts the name.
 */
#include "ops/conversion/Paths.h"

#include "platform/FileSystem.h"
#include "platform/Text.h"

#include <string_view>

namespace kest::conversion {

namespace {

template <class F> void ForEachChar(const std::string& path, F f) {
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t n = platform::CharLength(std::string_view(path).substr(i));
        // A length of 0 counts as one byte, or the loop would never advance.
        if (n == 0) {
            n = 1;
        }
        f(i, n);
        i += n;
    }
}

std::size_t LastSeparator(const std::string& path) {
    std::size_t last = std::string::npos;
    ForEachChar(path, [&](std::size_t at, std::size_t n) {
        if (n == 1 && platform::IsPathSeparator(path[at])) {
            last = at;
        }
    });
    return last;
}

} // namespace

std::string DirectoryOf(const std::string& path) {
    const std::size_t cut = LastSeparator(path);
    if (cut == std::string::npos) {
        return ".";
    }
    // `keep` ends after the last character that is no separator, which drops a run of them: "a//b"
    // gives head "a//", keep 1 and "a".
    std::size_t keep = 0;
    const std::string head = path.substr(0, cut + 1);
    ForEachChar(head, [&](std::size_t at, std::size_t n) {
        if (!(n == 1 && platform::IsPathSeparator(head[at]))) {
            keep = at + n;
        }
    });
    // A root keeps its separator ("/" rather than "").
    return keep == 0 ? head : head.substr(0, keep);
}

std::string BaseNameOf(const std::string& path) {
    const std::size_t cut = LastSeparator(path);
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

} // namespace kest::conversion
