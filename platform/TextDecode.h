// Internal to the platform layer: one character of system text decoded, for ShownText.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kest::platform::detail {

struct SystemChar {
    std::size_t length = 1;      // bytes the character takes (1 for a byte that is no text)
    std::uint32_t codePoint = 0; // its Unicode code point when valid
    bool valid = false;
};

// Strict UTF-8: an overlong form, a surrogate (U+D800-U+DFFF), a value beyond U+10FFFF,
// a stray trail byte or a sequence cut short is no text (its first byte alone).
SystemChar DecodeUtf8(std::string_view rest);

// Reads characters in the code page in force when it was made (per backend: Windows
// the ANSI code page; POSIX the locale's character set).
class SystemCharReader {
public:
    SystemCharReader();
    // The character `rest` starts with; `rest` is not empty.
    SystemChar Next(std::string_view rest) const {
        const auto b0 = static_cast<unsigned char>(rest[0]);
        if (b0 < 0x80) {
            return {1, b0, true};
        }
        return utf8_ ? DecodeUtf8(rest) : NextInCodePage(rest);
    }

private:
    // A character that starts with a byte from 0x80 up, in a code page other than UTF-8.
    SystemChar NextInCodePage(std::string_view rest) const;

    bool utf8_ = false;
};

} // namespace kest::platform::detail
