// POSIX backend: text in the process code page (platform/Text.h).
#include "platform/Text.h"

#include "platform/TextDecode.h"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwchar>
#include <langinfo.h>
#include <strings.h>

namespace kest::platform {

// Steps by bytes, whatever the locale: a multibyte character counts as several steps. The result
// is 0 only for empty text, so a loop advancing by it must stop at the end.
std::size_t CharLength(std::string_view s) {
    return s.empty() ? 0 : 1;
}

std::size_t FindFirstOfChars(std::string_view text, std::string_view set) {
    return text.find_first_of(set);
}

// Converts all of the text or nothing: the first invalid or incomplete sequence discards what was
// already converted.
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
        // Code points beyond 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
        // which gives 0xD83D and 0xDE00.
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

namespace detail {

SystemCharReader::SystemCharReader() {
    // Under a UTF-8 locale the strict decoder decides what is text, the same on every C
    // library; any other character set is the C library's to read.
    const char* codeset = ::nl_langinfo(CODESET);
    utf8_ = codeset != nullptr &&
            (::strcasecmp(codeset, "UTF-8") == 0 || ::strcasecmp(codeset, "utf8") == 0);
}

// Decodes one character from the front of the rest, with a new conversion state, so calls do not
// depend on each other. The result carries the number of bytes used, by which the caller can
// advance.
SystemChar SystemCharReader::NextInCodePage(std::string_view rest) const {
    std::mbstate_t state{};
    wchar_t wc = 0;
    const std::size_t n = std::mbrtowc(&wc, rest.data(), rest.size(), &state);
    if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
        return {};
    }
    const auto cp = static_cast<std::uint32_t>(wc);
    // Surrogates and values above 0x10FFFF are not Unicode characters, so they are reported like
    // undecodable bytes.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {};
    }
    return {n, cp, true};
}

} // namespace detail

} // namespace kest::platform
