// POSIX backend of platform/Terminal.h.
#include "platform/Terminal.h"
#include "platform/TerminalCommon.h"

#include <cwchar>
#include <sys/ioctl.h>
#include <unistd.h>

namespace kest::platform {

bool IsTerminal(StandardStream stream) {
    return ::isatty(stream == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

int TerminalColumns() {
    struct winsize ws {};
    // Asks about standard error, not standard output, so the width is 0 when standard error is
    // redirected, even if output is a terminal.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) != 0) {
        return 0;
    }
    return ws.ws_col;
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
        // A fresh state for each character keeps a failed sequence from affecting the next one.
        std::mbstate_t state{};
        wchar_t wc = 0;
        const std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
        // Skipping just one byte lets decoding resume at the next valid character. Under UTF-8, a
        // text ending in the cut-off sequence E2 82 gives two replacement characters.
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
            detail::AppendUtf8(out, detail::kReplacementCharacter);
            ++i;
            continue;
        }
        detail::AppendUtf8(out, static_cast<std::uint32_t>(wc));
        i += n;
    }
    return out;
}

} // namespace kest::platform
