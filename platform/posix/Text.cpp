// POSIX backend: text in the process code page (platform/Text.h).
#include "platform/Text.h"

#include <cerrno>
#include <clocale>
#include <cwchar>

namespace kest::platform {

std::size_t CharLength(std::string_view s) {
    return s.empty() ? 0 : 1;
}

std::size_t FindFirstOfChars(std::string_view text, std::string_view set) {
    return text.find_first_of(set);
}

std::optional<std::u16string> MultiByteToUtf16(std::string_view text) {
    std::u16string out;
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out.push_back(static_cast<char16_t>(text[i]));
            ++i;
            state = std::mbstate_t{};
            continue;
        }
        wchar_t wc = 0;
        std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
            return std::nullopt;
        }
        auto cp = static_cast<std::uint32_t>(wc);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

} // namespace kest::platform
