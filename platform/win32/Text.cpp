// Windows backend: text in the process code page (platform/Text.h).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/Text.h"

#include "platform/TextDecode.h"

#include <climits>
#include <vector>

namespace kest::platform {

std::size_t CharLength(std::string_view s) {
    if (s.empty()) {
        return 0;
    }
    // A lead byte at the very end has no second byte: it counts alone.
    return s.size() >= 2 && ::IsDBCSLeadByte(static_cast<BYTE>(s[0])) != 0 ? 2 : 1;
}

std::size_t FindFirstOfChars(std::string_view text, std::string_view set) {
    // CharNextA needs a terminated string; a copy also gives the view's
    // embedded NULs a defined meaning (each is one character).
    const std::string s(text);
    const char* const begin = s.c_str();
    const char* const end = begin + s.size();
    const char* p = begin;
    while (p < end) {
        const char c = *p;
        if (set.find(c) != std::string_view::npos && static_cast<unsigned char>(c) < 0x80) {
            return static_cast<std::size_t>(p - begin);
        }
        const char* next = ::CharNextA(p);
        if (next <= p) {
            next = p + 1; // at an embedded NUL
        }
        p = next > end ? end : next;
    }
    return std::string_view::npos;
}

std::optional<std::u16string> MultiByteToUtf16(std::string_view text) {
    if (text.empty()) {
        return std::u16string();
    }
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    const int inLen = static_cast<int>(text.size());
    const int outLen =
        ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), inLen, nullptr, 0);
    if (outLen <= 0) {
        return std::nullopt;
    }
    std::vector<wchar_t> wide(static_cast<std::size_t>(outLen));
    if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), inLen, wide.data(),
                              outLen) != outLen) {
        return std::nullopt;
    }
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    return std::u16string(wide.begin(), wide.end());
}

namespace detail {

SystemCharReader::SystemCharReader() : utf8_(::GetACP() == CP_UTF8) {}

SystemChar SystemCharReader::NextInCodePage(std::string_view rest) const {
    const std::size_t len = CharLength(rest);
    wchar_t wide[2] = {};
    const int n = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, rest.data(),
                                        static_cast<int>(len), wide, 2);
    if (n <= 0) {
        return {}; // the first byte alone, as the conversion to UTF-8 steps on
    }
    std::uint32_t cp = static_cast<std::uint16_t>(wide[0]);
    if (n == 2 && cp >= 0xD800 && cp < 0xDC00) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint16_t>(wide[1]) - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
        return {};
    }
    return {len, cp, true};
}

} // namespace detail

} // namespace kest::platform
