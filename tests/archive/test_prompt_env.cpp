// The archive tests never ask anyone anything: a missing volume is declined.
#include "platform/Prompt.h"

#include "support/DeclinePrompts.h"

#include <gtest/gtest.h>

namespace {

class PromptEnvironment final : public ::testing::Environment {
public:
    void SetUp() override { kest::platform::SetPromptHandler(&handler_); }
    void TearDown() override { kest::platform::SetPromptHandler(nullptr); }

private:
    kest::test::DeclineEverything handler_;
};

const auto* const kPromptEnvironment = ::testing::AddGlobalTestEnvironment(new PromptEnvironment);

} // namespace
