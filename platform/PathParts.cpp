// Paths taken apart and put together (platform/PathParts.h).
#include "platform/PathParts.h"

#include "platform/FileSystem.h"
#include "platform/Text.h"

namespace kest::platform {

namespace {

// Calls f(position, length) for each character of `path`, in order.
template <class F> void ForEachChar(std::string_view path, F f) {
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t n = CharLength(path.substr(i));
        // A length of 0 would leave `i` where it is for ever, and a length past the end would give
        // the callback bytes outside the view; both become 1.
        if (n == 0 || n > path.size() - i) {
            n = 1; // a lead byte cut off at the end stands alone
        }
        f(i, n);
        i += n;
    }
}

bool IsSeparatorAt(std::string_view path, std::size_t at, std::size_t n) {
    return n == 1 && IsPathSeparator(path[at]);
}

} // namespace

std::vector<std::string> SplitPathParts(std::string_view path) {
    // Starting with one empty part makes the result one longer than the number of separators:
    // "a/b/" gives "a", "b" and "".
    std::vector<std::string> parts(1);
    ForEachChar(path, [&](std::size_t at, std::size_t n) {
        if (n == 1 && (path[at] == '\\' || path[at] == '/')) {
            parts.emplace_back();
        } else {
            parts.back().append(path.substr(at, n));
        }
    });
    return parts;
}

std::string JoinPath(std::string_view folder, std::string_view part) {
    std::string joined(folder);
    bool endsWithSeparator = false;
    ForEachChar(folder, [&](std::size_t at, std::size_t n) {
        // Overwritten for each character, so after the walk it describes the last one. Looking at
        // the last byte alone could take a trail byte for a separator.
        endsWithSeparator = IsSeparatorAt(folder, at, n);
    });
    // An empty part adds no separator either, so "a" joined with "" stays "a".
    if (!joined.empty() && !endsWithSeparator && !part.empty()) {
        joined.push_back(kPathSeparator);
    }
    joined.append(part);
    return joined;
}

std::size_t LastSeparator(std::string_view path) {
    std::size_t last = std::string_view::npos;
    ForEachChar(path, [&](std::size_t at, std::size_t n) {
        if (IsSeparatorAt(path, at, n)) {
            last = at;
        }
    });
    return last;
}

std::string WithoutTrailingSeparators(std::string_view path) {
    // One past the last character that is not a separator. Separators inside the path survive
    // because a later character moves the mark on: for "/a//b//" it goes to 2, then 5, and "/a//b"
    // is returned.
    std::size_t keep = 0;
    ForEachChar(path, [&](std::size_t at, std::size_t n) {
        if (!IsSeparatorAt(path, at, n)) {
            keep = at + n;
        }
    });
    return std::string(path.substr(0, keep));
}

std::string FolderPart(std::string_view path) {
    const std::size_t cut = LastSeparator(path);
    if (cut == std::string_view::npos) {
        return {};
    }
    // The separator is kept in `head` so that a root can be returned whole. "jobs//a.bin" is cut
    // at 5, and "jobs//" is trimmed to "jobs"; "/a.bin" is cut at 0, "/" is trimmed to nothing,
    // and so `head` itself is returned.
    const std::string_view head = path.substr(0, cut + 1);
    std::string folder = WithoutTrailingSeparators(head);
#if defined(_WIN32)
    const bool drive = folder.size() == 2 && folder[1] == ':';
#else
    const bool drive = false;
#endif
    // A root keeps its separators ("/" rather than "", "C:\\" rather than "C:").
    return folder.empty() || drive ? std::string(head) : folder;
}

std::string NamePart(std::string_view path) {
    const std::size_t cut = LastSeparator(path);
    // With a separator at the very end, `cut + 1` equals the length, which substr accepts and
    // answers with an empty view.
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string CollapseSeparators(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    bool afterSeparator = false;
    ForEachChar(path, [&](std::size_t at, std::size_t n) {
        const bool separator = IsSeparatorAt(path, at, n);
#if defined(_WIN32)
        const bool networkPair = at == 1 && separator && afterSeparator;
#else
        const bool networkPair = false;
#endif
        // The first separator of a run is the one kept. Three leading separators become two on
        // Windows, because only the one at index 1 is let through, and become one on POSIX.
        if (!(separator && afterSeparator) || networkPair) {
            out.append(path.substr(at, n));
        }
        afterSeparator = separator;
    });
    return out;
}

} // namespace kest::platform
