/*
 * Converts between file paths on disk and the backslash-separated entry names of a package,
 * rejects entry names that could lead outside the target directory, and creates the directories a
 * path needs. The functions share no state. The walks over text advance by whole characters
 * through Step, so a byte inside a double-byte character is not mistaken for a separator, dot or
 * space.
 */
#include "packager/PackagerPaths.h"

#include "platform/FileSystem.h"
#include "platform/PathParts.h"
#include "platform/Text.h"

namespace kest::packager_paths {

// Stops at limit + 1, so a result above `limit` means the string is too long without its whole
// length being read: with limit 3, "abc" gives 3 and "abcdef" gives 4. `s` must not be null.
std::size_t BoundedLength(const char* s, std::size_t limit) {
    std::size_t n = 0;
    while (n <= limit && s[n] != '\0') {
        ++n;
    }
    return n;
}

namespace {

// Bytes of the character at `pos` (at least 1, so every walk ends).
std::size_t Step(std::string_view text, std::size_t pos) {
    const std::size_t n = platform::CharLength(text.substr(pos));
    // A double-byte character cut off at the end of the text counts only the bytes that are left,
    // so callers never step past the end.
    return n == 0 ? 1 : (pos + n > text.size() ? text.size() - pos : n);
}

bool IsNameSeparator(char c) {
    return c == '\\' || c == '/';
}

// Whether `path` begins with `prefix`, comparing single-byte characters without regard
// to the case of A-Z and double-byte characters byte for byte.
bool StartsWithNoCase(std::string_view path, std::string_view prefix) {
    if (path.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size();) {
        const std::size_t n = Step(prefix, i);
        if (n == 1) {
            // Both separators of a Windows path are the same character here.
            const bool bothSeparators =
                platform::IsPathSeparator(path[i]) && platform::IsPathSeparator(prefix[i]);
            if (!bothSeparators && platform::FoldAZ(path[i]) != platform::FoldAZ(prefix[i])) {
                return false;
            }
        } else if (path.substr(i, n) != prefix.substr(i, n)) {
            return false;
        }
        i += n;
    }
    return true;
}

std::string ReplaceSeparators(std::string_view text, bool (*isSeparator)(char), char to) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Step(text, i);
        if (n == 1 && isSeparator(text[i])) {
            out.push_back(to);
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    return out;
}

bool IsLocalSeparator(char c) {
    return platform::IsPathSeparator(c);
}

} // namespace

bool EndsWithSeparator(std::string_view path) {
    // The empty check matters: size() - 1 would wrap to npos, the value LastSeparator gives when
    // it finds none.
    return !path.empty() && platform::LastSeparator(path) == path.size() - 1;
}

std::string EntryNameFromPath(std::string_view path, std::string_view baseDirectory) {
    std::string base(baseDirectory);
    if (!EndsWithSeparator(base)) {
        base.push_back(platform::kPathSeparator);
    }
    std::string_view name;
    if (StartsWithNoCase(path, base)) {
        name = path.substr(base.size());
    } else {
        const std::size_t last = platform::LastSeparator(path);
        name = last == std::string_view::npos ? path : path.substr(last + 1);
    }
    return ReplaceSeparators(name, IsLocalSeparator, '\\');
}

std::string EntryNameToLocal(std::string_view name) {
    return ReplaceSeparators(name, IsNameSeparator, platform::kPathSeparator);
}

bool IsContainedEntryName(std::string_view name) {
    if (!name.empty() && IsNameSeparator(name[0])) {
        return false;
    }
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
        return false;
    }
    std::size_t dots = 0;
    bool onlyDotsAndSpaces = true;
    // Parts of only dots and spaces with two or more dots count as climbing, so "..", ".. " and
    // "..." are refused while "." and "a.." pass.
    auto partEscapes = [&] { return onlyDotsAndSpaces && dots >= 2; };
    for (std::size_t i = 0; i < name.size();) {
        const std::size_t n = Step(name, i);
        if (n == 1 && IsNameSeparator(name[i])) {
            if (partEscapes()) {
                return false;
            }
            dots = 0;
            onlyDotsAndSpaces = true;
        } else if (n == 1 && name[i] == '.') {
            ++dots;
        } else if (!(n == 1 && name[i] == ' ')) {
            onlyDotsAndSpaces = false;
        }
        i += n;
    }
    // The last part has no separator behind it, so the loop has not judged it yet.
    return !partEscapes();
}

// Creates each directory from the outermost inward; whatever follows the last separator is taken
// as the file name and not created. For a quoted path only the text between the quotes counts.
void CreateDirectoriesOf(std::string_view path) {
    if (!path.empty() && path[0] == '"') {
        const std::size_t close = path.find('"', 1);
        if (close == std::string_view::npos) {
            return;
        }
        path = path.substr(1, close - 1);
    }
    std::size_t start = 0;
    if (path.size() >= 2 && platform::IsPathSeparator(path[0]) &&
        platform::IsPathSeparator(path[1])) {
        // \\server\share\ is never created: begin behind the separator that ends it.
        int separators = 0;
        for (std::size_t i = 2; i < path.size();) {
            const std::size_t n = Step(path, i);
            i += n;
            if (n == 1 && platform::IsPathSeparator(path[i - 1]) && ++separators == 2) {
                start = i;
                break;
            }
        }
        if (separators < 2) {
            return;
        }
    }
    for (std::size_t i = start; i < path.size();) {
        const std::size_t n = Step(path, i);
        if (n == 1 && platform::IsPathSeparator(path[i]) && !(i > 0 && path[i - 1] == ':')) {
            const std::string directory(path.substr(0, i + 1));
            // A failed creation is accepted if the path is already there; otherwise the deeper
            // levels are not tried.
            if (!platform::MakeDirectory(directory) && !platform::PathExists(directory)) {
                return;
            }
        }
        i += n;
    }
}

} // namespace kest::packager_paths
