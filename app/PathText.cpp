#include "app/PathText.h"

#include "platform/FileSystem.h"
#include "platform/Text.h"

#include <string_view>

namespace travik {

namespace {

// Calls f(position, length) for each character of `path`, in order.
template <class F> void ForEachChar(const std::string& path, F f) {
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t n = kest::platform::CharLength(std::string_view(path).substr(i));
        if (n == 0) {
            n = 1;
        }
        f(i, n);
        i += n;
    }
}

} // namespace

std::size_t LastSeparator(const std::string& path) {
    std::size_t last = std::string::npos;
    ForEachChar(path, [&](std::size_t at, std::size_t n) {
        if (n == 1 && kest::platform::IsPathSeparator(path[at])) {
            last = at;
        }
    });
    return last;
}

std::string StripTrailingSeparators(const std::string& path) {
    // The end of the last character that is not a separator.
    std::size_t keep = 0;
    ForEachChar(path, [&](std::size_t at, std::size_t n) {
        if (!(n == 1 && kest::platform::IsPathSeparator(path[at]))) {
            keep = at + n;
        }
    });
    return path.substr(0, keep);
}

std::string DirectoryOf(const std::string& path) {
    const std::size_t cut = LastSeparator(path);
    if (cut == std::string::npos) {
        return ".";
    }
    const std::string dir = StripTrailingSeparators(path.substr(0, cut + 1));
    // A root keeps its separator ("/" rather than "").
    return dir.empty() ? path.substr(0, cut + 1) : dir;
}

std::string BaseNameOf(const std::string& path) {
    const std::size_t cut = LastSeparator(path);
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

} // namespace travik
