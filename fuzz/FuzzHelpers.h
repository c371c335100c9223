// What the fuzz targets share: how a broken property stops the run, and how an
// input is split into the parameters it chooses and the bytes it feeds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kest::fuzz {

// Reports a broken property and stops the run, so that libFuzzer keeps the
// input as a crash.
[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

inline void Check(bool ok, const char* what) {
    if (!ok) {
        Fail(what);
    }
}

// Takes the first two bytes of the input as a little-endian 16-bit parameter
// and leaves the rest in data/size; false (nothing taken) when fewer remain.
inline bool TakeLE16(const std::uint8_t*& data, std::size_t& size, std::uint32_t& value) {
    if (size < 2) {
        return false;
    }
    value = static_cast<std::uint32_t>(data[0] | data[1] << 8);
    data += 2;
    size -= 2;
    return true;
}

// The bytes of the file at `path` (none when it cannot be read), in one read: the
// stream iterators of the test helpers cost more than a small input's whole run.
inline std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::vector<std::uint8_t> bytes;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return bytes;
    }
    std::uint8_t chunk[16384];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    std::fclose(f);
    return bytes;
}

// The input as two strings: up to its first NUL, and from there up to the
// next NUL (or the end). Without a NUL the second string is empty.
struct TwoStrings {
    std::string first;
    std::string second;
};

inline TwoStrings SplitAtNul(const std::uint8_t* data, std::size_t size) {
    const auto* text = reinterpret_cast<const char*>(data);
    const auto* split = static_cast<const char*>(std::memchr(text, '\0', size));
    const std::size_t firstLength =
        split != nullptr ? static_cast<std::size_t>(split - text) : size;
    TwoStrings parts{std::string(text, firstLength), {}};
    if (split != nullptr) {
        const char* rest = split + 1;
        parts.second.assign(rest, strnlen(rest, size - firstLength - 1));
    }
    return parts;
}

} // namespace kest::fuzz
