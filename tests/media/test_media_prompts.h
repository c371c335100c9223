// A scripted media prompt handler for the media tests: it answers from queues
// filled by the test and records every question in order. An unscripted
// question is answered No / Cancel, so a test never waits on a terminal.
#pragma once

#include "platform/Prompt.h"

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest::test {

struct PromptEvent {
    enum Kind { YesNo, Message, ChooseFile } kind;
    std::string caption;
    std::string text; // the dialog filter for ChooseFile
    bool operator==(const PromptEvent&) const = default;
};

class ScriptedPrompts final : public platform::PromptHandler {
public:
    ScriptedPrompts() { previous_ = platform::SetPromptHandler(this); }
    ~ScriptedPrompts() override { platform::SetPromptHandler(previous_); }
    ScriptedPrompts(const ScriptedPrompts&) = delete;
    ScriptedPrompts& operator=(const ScriptedPrompts&) = delete;

    // Queues one answer to the Find Media question, and the file to choose
    // when the answer is Yes (nothing: Cancel in the dialog).
    void AnswerYesAndChoose(std::optional<std::string> path) {
        yesNo_.push_back(true);
        files_.push_back(std::move(path));
    }
    void AnswerNo() { yesNo_.push_back(false); }

    bool AskYesNo(std::string_view caption, std::string_view text) override {
        events.push_back({PromptEvent::YesNo, std::string(caption), std::string(text)});
        if (yesNo_.empty()) {
            return false;
        }
        const bool answer = yesNo_.front();
        yesNo_.pop_front();
        return answer;
    }
    void ShowMessage(std::string_view caption, std::string_view text) override {
        events.push_back({PromptEvent::Message, std::string(caption), std::string(text)});
    }
    std::optional<std::string> ChooseFile(const platform::OpenFileDialog& dialog) override {
        events.push_back({PromptEvent::ChooseFile, "", dialog.filter});
        lastDialog = dialog;
        if (files_.empty()) {
            return std::nullopt;
        }
        std::optional<std::string> path = files_.front();
        files_.pop_front();
        return path;
    }

    std::vector<PromptEvent> events;
    platform::OpenFileDialog lastDialog;

private:
    platform::PromptHandler* previous_ = nullptr;
    std::deque<bool> yesNo_;
    std::deque<std::optional<std::string>> files_;
};

} // namespace kest::test
