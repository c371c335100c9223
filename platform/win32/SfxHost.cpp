/*
 * Finds the running program's path as ANSI text and answers questions about the console it runs
 * in. The path is read as UTF-16 and passes through an exact conversion; if that refuses it, the
 * short form of the path gets the same test, and only then is an error text set. The console
 * functions share no state and look up the standard handles afresh on each call.
 */
#include "platform/SfxHost.h"

#include <windows.h>

#include <vector>

namespace kest::platform {

namespace {

// UTF-16 as ANSI text, or false when a character has no exact form in the code page.
bool ToAnsiExactly(const std::wstring& wide, std::string& ansi) {
    if (wide.empty()) {
        return false;
    }
    BOOL usedDefault = FALSE;
    // This first call only measures. Without WC_NO_BEST_FIT_CHARS, a look-alike letter could stand
    // in for a missing one and the text would name another file.
    const int n =
        ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(),
                              static_cast<int>(wide.size()), nullptr, 0, nullptr, &usedDefault);
    if (n <= 0 || usedDefault) {
        return false;
    }
    ansi.assign(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                          ansi.data(), n, nullptr, &usedDefault);
    if (usedDefault) {
        return false;
    }
    // The round trip must give the same characters back.
    const int back =
        ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi.data(), n, nullptr, 0);
    // A failed measurement leaves this empty, and the test of back below then rejects it before
    // the second conversion runs.
    std::wstring again(static_cast<std::size_t>(back > 0 ? back : 0), L'\0');
    if (back <= 0 ||
        ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, ansi.data(), n, again.data(), back) !=
            back ||
        again != wide) {
        return false;
    }
    return true;
}

} // namespace

std::string OwnProgramPath(std::string& error) {
    std::vector<wchar_t> buffer(32768);
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    // A path that does not fit is cut and n equals the buffer size, so equality counts as failure
    // too.
    if (n == 0 || n >= buffer.size()) {
        error = "the program's own path cannot be read";
        return {};
    }
    const std::wstring wide(buffer.data(), n);
    std::string ansi;
    if (ToAnsiExactly(wide, ansi)) {
        return ansi;
    }
    std::vector<wchar_t> shortBuffer(32768);
    const DWORD s = ::GetShortPathNameW(wide.c_str(), shortBuffer.data(),
                                        static_cast<DWORD>(shortBuffer.size()));
    // For a buffer that is too small, s is the size needed, not a length written, so it must be
    // checked before shortBuffer is read.
    if (s != 0 && s < shortBuffer.size() &&
        ToAnsiExactly(std::wstring(shortBuffer.data(), s), ansi)) {
        return ansi;
    }
    error = "the path of this program has characters that the system code page cannot show, "
            "and it has no short (8.3) name: move or rename it to a plain name and run it again";
    return {};
}

bool StandardInputIsConsole() {
    DWORD mode = 0;
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    return input != nullptr && input != INVALID_HANDLE_VALUE && ::GetConsoleMode(input, &mode) != 0;
}

bool StandardOutputIsConsole() {
    DWORD mode = 0;
    const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    return output != nullptr && output != INVALID_HANDLE_VALUE &&
           ::GetConsoleMode(output, &mode) != 0;
}

bool ConsoleIsOwnedAlone() {
    DWORD processes[2] = {0, 0};
    // The call returns the number of attached processes even when it exceeds the two slots: 1 is
    // this process alone, 2 or more means company such as a shell, and 0 is a failure, which also
    // gives false.
    return ::GetConsoleProcessList(processes, 2) == 1;
}

void WaitForKeyPress() {
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == nullptr || input == INVALID_HANDLE_VALUE || ::GetConsoleMode(input, &mode) == 0) {
        return;
    }
    ::FlushConsoleInputBuffer(input);
    for (;;) {
        INPUT_RECORD record{};
        DWORD read = 0;
        if (::ReadConsoleInputA(input, &record, 1, &read) == 0 || read == 0) {
            return;
        }
        // Key releases, mouse, focus and resize records are read and dropped, so the wait goes on.
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown) {
            return;
        }
    }
}

} // namespace kest::platform
