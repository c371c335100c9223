// Windows backend of platform/Terminal.h.
#include "platform/Terminal.h"
#include "platform/TerminalCommon.h"
#include "platform/Text.h"

#include <windows.h>

namespace kest::platform {

bool IsTerminal(StandardStream stream) {
    HANDLE h =
        ::GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    // Only a console handle has a console mode; files, pipes and NUL do not.
    return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

int TerminalColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info) == 0) {
        return 0;
    }
    return info.srWindow.Right - info.srWindow.Left + 1;
}

std::string SystemTextToUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            out.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        // One character at a time, so one that does not convert costs only itself.
        const std::size_t len = CharLength(text.substr(i));
        wchar_t wide[2] = {};
        const int n = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data() + i,
                                            static_cast<int>(len), wide, 2);
        if (n <= 0) {
            detail::AppendUtf8(out, detail::kReplacementCharacter);
            ++i;
            continue;
        }
        std::uint32_t cp = static_cast<std::uint16_t>(wide[0]);
        if (n == 2 && cp >= 0xD800 && cp < 0xDC00) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint16_t>(wide[1]) - 0xDC00);
        }
        detail::AppendUtf8(out, cp);
        i += len;
    }
    return out;
}

} // namespace kest::platform
