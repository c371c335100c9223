// The default media prompts on Windows: modal message boxes and the common
// open-file dialog, owned by the application's main window when it has one.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <commdlg.h>

#include "platform/Prompt.h"

#include <string>
#include <vector>

namespace kest::platform {
namespace {

struct WindowSearch {
    DWORD process = 0;
    HWND found = nullptr;
};

BOOL CALLBACK TakeMainWindow(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<WindowSearch*>(param);
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    if (process == search->process && ::IsWindowVisible(window) != 0 &&
        ::GetWindow(window, GW_OWNER) == nullptr) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// The main window of this process: its first visible top-level window that
// no other window owns. A console program has none, and its prompts are then
// owned by no window.
HWND MainWindow() {
    WindowSearch search;
    search.process = ::GetCurrentProcessId();
    ::EnumWindows(&TakeMainWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// "Text (*.txt)|*.txt|All Files (*.*)|*.*||" -> the NUL-separated list the
// dialog takes. '|' may be the second byte of a double-byte character, so
// the string is walked character by character.
std::vector<char> DialogFilter(const std::string& filter) {
    std::vector<char> out(filter.begin(), filter.end());
    out.push_back('\0');
    out.push_back('\0');
    char* p = out.data();
    char* const end = out.data() + filter.size();
    while (p < end) {
        char* next = ::CharNextA(p);
        if (next <= p) {
            next = p + 1;
        }
        if (*p == '|') {
            *p = '\0';
        }
        p = next;
    }
    return out;
}

class DialogPrompts final : public PromptHandler {
public:
    bool AskYesNo(std::string_view caption, std::string_view text) override {
        const std::string c(caption), t(text);
        return ::MessageBoxA(MainWindow(), t.c_str(), c.c_str(), MB_YESNO | MB_ICONQUESTION) ==
               IDYES;
    }

    void ShowMessage(std::string_view caption, std::string_view text) override {
        const std::string c(caption), t(text);
        (void)::MessageBoxA(MainWindow(), t.c_str(), c.c_str(), MB_OK | MB_ICONINFORMATION);
    }

    std::optional<std::string> ChooseFile(const OpenFileDialog& dialog) override {
        std::vector<char> filter = DialogFilter(dialog.filter);
        std::vector<char> file(32768, '\0');
        if (dialog.initialName.size() < file.size()) {
            dialog.initialName.copy(file.data(), dialog.initialName.size());
        }
        OPENFILENAMEA ofn{};
        ofn.lStructSize = sizeof ofn;
        ofn.hwndOwner = MainWindow();
        ofn.lpstrFilter = dialog.filter.empty() ? nullptr : filter.data();
        ofn.nFilterIndex = 1;
        ofn.lpstrFile = file.data();
        ofn.nMaxFile = static_cast<DWORD>(file.size());
        ofn.lpstrDefExt =
            dialog.defaultExtension.empty() ? nullptr : dialog.defaultExtension.c_str();
        ofn.Flags = static_cast<DWORD>(dialog.flags) | OFN_EXPLORER;
        if (::GetOpenFileNameA(&ofn) == 0) {
            return std::nullopt; // cancelled, or the dialog failed
        }
        return std::string(file.data());
    }
};

} // namespace

PromptHandler& DefaultPromptHandler() {
    static DialogPrompts prompts;
    return prompts;
}

} // namespace kest::platform
