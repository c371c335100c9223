// Text helpers shared by both backends (platform/Text.h).
#include "platform/Text.h"

namespace kest::platform {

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

} // namespace kest::platform
