// The declining prompt handler and the scopes that install a handler.
#include "platform/Prompt.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace kest::platform;

// Says Yes to everything and counts what it was asked.
class YesPrompts final : public PromptHandler {
public:
    bool AskYesNo(std::string_view, std::string_view) override {
        // All three answering methods raise this one counter, so a zero at the end of a test
        // proves that no question, message or file choice reached this handler.
        ++asked;
        return true;
    }
    void ShowMessage(std::string_view, std::string_view) override { ++asked; }
    std::optional<std::string> ChooseFile(const OpenFileDialog&) override {
        ++asked;
        return std::string("chosen.bin");
    }
    int asked = 0;
};

// True only if both questions are refused. The && stops at the first Yes, so a handler that agrees
// is not asked for a file.
bool Declines(PromptHandler& h) {
    return !h.AskYesNo("Find Media", "a.bin couldn't be found") && !h.ChooseFile({}).has_value();
}

TEST(DecliningPrompts, AnswersNoAndCancel) {
    DecliningPrompts declining;
    EXPECT_TRUE(Declines(declining));
    declining.ShowMessage("caption", "text"); // shows nothing, asks nobody
}

TEST(PromptScope, InstallsForItsLifeAndRestores) {
    YesPrompts yes;
    const PromptScope outer(yes, PromptReach::Process);
    ASSERT_EQ(&CurrentPromptHandler(), &yes);
    {
        const DecliningPromptScope declining;
        EXPECT_TRUE(Declines(CurrentPromptHandler()));
        // A process-wide scope reaches other threads too.
        bool otherDeclines = false;
        // join() ends the thread before otherDeclines is read, so the plain bool needs no lock,
        // and the scope is still installed while the thread asks.
        std::thread([&] { otherDeclines = Declines(CurrentPromptHandler()); }).join();
        EXPECT_TRUE(otherDeclines);
    }
    EXPECT_EQ(&CurrentPromptHandler(), &yes);
    {
        // Given false, the scope installs nothing and the outer handler stays current.
        const DecliningPromptScope leaveAlone(false);
        EXPECT_EQ(&CurrentPromptHandler(), &yes);
    }
    EXPECT_EQ(yes.asked, 0);
}

TEST(PromptScope, ThreadReachStaysOnItsThread) {
    YesPrompts yes;
    const PromptScope process(yes, PromptReach::Process);
    {
        // The Thread scope covers the Process one on this thread only; the thread started below
        // still gets yes.
        const DecliningPromptScope declining(true, PromptReach::Thread);
        EXPECT_TRUE(Declines(CurrentPromptHandler()));
        PromptHandler* seen = nullptr;
        std::thread([&] { seen = &CurrentPromptHandler(); }).join();
        EXPECT_EQ(seen, &yes);
    }
    EXPECT_EQ(&CurrentPromptHandler(), &yes);
}

} // namespace
