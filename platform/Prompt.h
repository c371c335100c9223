// Media prompts: the questions a volume set asks when a volume is missing or
// wrong.
//
// Windows shows modal message boxes and an open-file dialog, owned by the
// application's main window when there is one. On POSIX the default handler asks
// on the controlling terminal (/dev/tty) with the same captions, texts and
// choices; without a terminal every question is answered "No" and the file
// choice is cancelled, so scripts and CI never hang. Applications and tests
// install their own handler with SetPromptHandler.
#pragma once

#include "platform/Export.h"

#include <optional>
#include <string>
#include <string_view>

namespace kest::platform {

struct OpenFileDialog {
    std::string filter;           // e.g. "All Files (*.*)|*.*||"
    std::string defaultExtension; // empty: none
    std::string initialName;      // empty: none
    unsigned flags = 0;           // OFN_* bits
};

class KEST_API PromptHandler {
public:
    virtual ~PromptHandler();
    // A Yes / No question (MB_YESNO); true for Yes.
    virtual bool AskYesNo(std::string_view caption, std::string_view text) = 0;
    // A message with an OK button (MB_OK).
    virtual void ShowMessage(std::string_view caption, std::string_view text) = 0;
    // An open-file dialog; the full path chosen, or nothing for Cancel.
    virtual std::optional<std::string> ChooseFile(const OpenFileDialog& dialog) = 0;
};

// Installs a handler for the whole process (nullptr restores the default).
// The handler must outlive its installation. Returns the previous handler
// (nullptr for the default).
KEST_API PromptHandler* SetPromptHandler(PromptHandler* handler);
// The handler in force.
KEST_API PromptHandler& CurrentPromptHandler();

} // namespace kest::platform
