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
// The handler in force on this thread: the thread's own (SetThreadPromptHandler) when
// it has one, else the process's.
KEST_API PromptHandler& CurrentPromptHandler();
// Installs a handler for the calling thread only, in front of the process's (nullptr
// removes it). Returns the thread's previous handler.
KEST_API PromptHandler* SetThreadPromptHandler(PromptHandler* handler);

// Answers every media question No and every file choice Cancel, and shows nothing: for
// runs where nobody could tell which file a question is about, or nobody is there.
class KEST_API DecliningPrompts final : public PromptHandler {
public:
    bool AskYesNo(std::string_view caption, std::string_view text) override;
    void ShowMessage(std::string_view caption, std::string_view text) override;
    std::optional<std::string> ChooseFile(const OpenFileDialog& dialog) override;
};

// How far a PromptScope reaches.
enum class PromptReach {
    Thread,  // the thread that made the scope
    Process, // every thread (a whole run)
};

// Installs a handler while the scope lives and puts the previous one back when it ends.
// Scopes of one reach end in the reverse order of their making.
class KEST_API PromptScope {
public:
    PromptScope(PromptHandler& handler, PromptReach reach);
    ~PromptScope();
    PromptScope(const PromptScope&) = delete;
    PromptScope& operator=(const PromptScope&) = delete;

private:
    PromptHandler* previous_ = nullptr;
    PromptReach reach_;
};

// Declines every question while it lives (DecliningPrompts in a PromptScope); with
// `decline` false it leaves the handler in force alone.
class KEST_API DecliningPromptScope {
public:
    explicit DecliningPromptScope(bool decline = true, PromptReach reach = PromptReach::Process);
    ~DecliningPromptScope();
    DecliningPromptScope(const DecliningPromptScope&) = delete;
    DecliningPromptScope& operator=(const DecliningPromptScope&) = delete;

private:
    DecliningPrompts declining_;
    PromptHandler* previous_ = nullptr;
    PromptReach reach_;
    bool installed_ = false;
};

} // namespace kest::platform
