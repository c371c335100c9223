#include "platform/Prompt.h"

#include <atomic>

namespace kest::platform {

PromptHandler& DefaultPromptHandler(); // per backend

namespace {
std::atomic<PromptHandler*> g_handler{nullptr};
}

PromptHandler::~PromptHandler() = default;

PromptHandler* SetPromptHandler(PromptHandler* handler) {
    return g_handler.exchange(handler);
}

PromptHandler& CurrentPromptHandler() {
    PromptHandler* h = g_handler.load();
    return h != nullptr ? *h : DefaultPromptHandler();
}

} // namespace kest::platform
