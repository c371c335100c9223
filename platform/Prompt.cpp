/*
 * Keeps the installed handlers in two slots, one atomic for the process and one per thread, where
 * null means none. Each setter swaps its slot and returns the old pointer, which the scopes keep
 * and swap back when they end. The backend's default serves when both slots are null.
 */
#include "platform/Prompt.h"

#include <atomic>
#include <utility>

namespace kest::platform {

PromptHandler& DefaultPromptHandler(); // per backend

namespace {
std::atomic<PromptHandler*> g_handler{nullptr};
thread_local PromptHandler* t_handler = nullptr;

PromptHandler* Install(PromptHandler* handler, PromptReach reach) {
    return reach == PromptReach::Thread ? SetThreadPromptHandler(handler)
                                        : SetPromptHandler(handler);
}
} // namespace

PromptHandler::~PromptHandler() = default;

PromptHandler* SetPromptHandler(PromptHandler* handler) {
    return g_handler.exchange(handler);
}

PromptHandler* SetThreadPromptHandler(PromptHandler* handler) {
    return std::exchange(t_handler, handler);
}

PromptHandler& CurrentPromptHandler() {
    if (t_handler != nullptr) {
        return *t_handler;
    }
    // Loaded once, so the null test and the dereference see the same pointer even if another
    // thread swaps the slot in between.
    PromptHandler* h = g_handler.load();
    return h != nullptr ? *h : DefaultPromptHandler();
}

bool DecliningPrompts::AskYesNo(std::string_view, std::string_view) {
    return false;
}

void DecliningPrompts::ShowMessage(std::string_view, std::string_view) {}

std::optional<std::string> DecliningPrompts::ChooseFile(const OpenFileDialog&) {
    return std::nullopt;
}

PromptScope::PromptScope(PromptHandler& handler, PromptReach reach)
    : previous_(Install(&handler, reach)), reach_(reach) {}

// A Thread scope must end on the thread that made it, since Install writes the calling thread's
// slot.
PromptScope::~PromptScope() {
    (void)Install(previous_, reach_);
}

DecliningPromptScope::DecliningPromptScope(bool decline, PromptReach reach) : reach_(reach) {
    if (decline) {
        previous_ = Install(&declining_, reach);
        installed_ = true;
    }
}

DecliningPromptScope::~DecliningPromptScope() {
    // A null previous_ can also mean that the slot was empty before, so only the flag tells
    // whether there is anything to undo.
    if (installed_) {
        (void)Install(previous_, reach_);
    }
}

} // namespace kest::platform
