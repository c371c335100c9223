// The archive tests never ask anyone anything: a missing volume is declined.
#include "platform/Prompt.h"

#include <gtest/gtest.h>

namespace {

class DeclineEverything final : public kest::platform::PromptHandler {
public:
    bool AskYesNo(std::string_view, std::string_view) override { return false; }
    void ShowMessage(std::string_view, std::string_view) override {}
    std::optional<std::string> ChooseFile(const kest::platform::OpenFileDialog&) override {
        return std::nullopt;
    }
};

class PromptEnvironment final : public ::testing::Environment {
public:
    void SetUp() override { kest::platform::SetPromptHandler(&handler_); }
    void TearDown() override { kest::platform::SetPromptHandler(nullptr); }

private:
    DeclineEverything handler_;
};

const auto* const kPromptEnvironment = ::testing::AddGlobalTestEnvironment(new PromptEnvironment);

} // namespace
