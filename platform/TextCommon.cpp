// Text helpers shared by both backends (platform/Text.h).
#include "platform/Text.h"

#include "platform/TerminalCommon.h"
#include "platform/TextDecode.h"

namespace kest::platform {

// Prepares 8-bit system text for display or comparison. PrintableText keeps the input's own bytes
// and escapes only single-byte control characters, while ShownText decodes each character through
// SystemCharReader and writes it out again as UTF-8. DecodeUtf8 serves that reader for non-ASCII
// bytes when its code page is UTF-8. Both display loops advance by the length of the character
// just handled, so that length must never be zero.
std::string PrintableText(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Step a whole character at a time: a trail byte of a double-byte character is
        // never taken for a control byte of its own.
        const std::size_t n = CharLength(text.substr(i));
        if (n == 1) {
            const auto byte = static_cast<unsigned char>(text[i]);
            if (byte < 0x20 || byte == 0x7F) {
                out += "\\x";
                out += kHex[byte >> 4];
                out += kHex[byte & 0x0F];
                ++i;
                continue;
            }
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

namespace detail {

// Reads rest[0] unchecked, so the view must not be empty. Each refusal returns the default
// SystemChar, invalid with length 1, so the caller resumes at the very next byte. For E2 82 AC, cp
// goes 0x2, 0x82, 0x20AC.
SystemChar DecodeUtf8(std::string_view rest) {
    const auto b0 = static_cast<unsigned char>(rest[0]);
    if (b0 < 0x80) {
        return {1, b0, true};
    }
    std::size_t length = 0;
    std::uint32_t cp = 0;
    std::uint32_t least = 0; // the smallest value that needs this length (no overlong form)
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1Fu;
        least = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0Fu;
        least = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07u;
        least = 0x10000;
    } else {
        return {}; // a trail byte, C0 / C1 (always overlong) or F5-FF
    }
    if (rest.size() < length) {
        return {};
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(rest[k]);
        if ((b & 0xC0u) != 0x80u) {
            return {};
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    // The bit pattern alone admits bad values: E0 80 AF yields 0x2F, below 0x800, and F4 90 80 80
    // yields 0x110000.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {};
    }
    return {length, cp, true};
}

} // namespace detail

std::string ShownText(std::string_view systemText) {
    static constexpr char kHex[] = "0123456789abcdef";
    const detail::SystemCharReader reader;
    std::string out;
    out.reserve(systemText.size());
    std::size_t i = 0;
    while (i < systemText.size()) {
        const std::string_view rest = systemText.substr(i);
        const detail::SystemChar c = reader.Next(rest);
        // A zero length would loop forever and an overlong one would read past `rest`; both count
        // as one byte.
        const std::size_t length = c.length == 0 || c.length > rest.size() ? 1 : c.length;
        const std::uint32_t cp = c.codePoint;
        const bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
        if (!c.valid || control) {
            // Escapes the source bytes, not the code point: U+0085 held as C2 85 prints as
            // \xc2\x85.
            for (std::size_t k = 0; k < length; ++k) {
                const auto byte = static_cast<unsigned char>(rest[k]);
                out += "\\x";
                out += kHex[byte >> 4];
                out += kHex[byte & 0x0F];
            }
        } else {
            detail::AppendUtf8(out, cp);
        }
        i += length;
    }
    return out;
}

std::string FoldAZ(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // A char argument selects the constexpr overload, so this does not recurse.
        c = FoldAZ(c);
    }
    return out;
}

} // namespace kest::platform
