// A prompt handler that declines every question: tests and fuzz targets never
// wait for an answer, and a missing volume or disk is simply not supplied.
#pragma once

#include "platform/Prompt.h"

#include <optional>
#include <string>
#include <string_view>

namespace kest::test {

class DeclineEverything final : public platform::PromptHandler {
public:
    bool AskYesNo(std::string_view, std::string_view) override { return false; }
    void ShowMessage(std::string_view, std::string_view) override {}
    std::optional<std::string> ChooseFile(const platform::OpenFileDialog&) override {
        return std::nullopt;
    }
};

} // namespace kest::test
