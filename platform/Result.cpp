// Wording of the library's one result.
#include "platform/Result.h"

#include "platform/FileSystem.h"
#include "platform/LibraryInfo.h"

namespace kest::platform {

std::string SystemReason(int systemError) {
    // Zero stands for no recorded system error, so it is answered here and not passed to
    // ErrorText.
    return systemError != 0 ? ErrorText(systemError) : std::string();
}

std::string Describe(const Result& result) {
    if (result.Ok()) {
        return {};
    }
    std::string text;
    if (!result.action.empty()) {
        text = "cannot " + result.action;
        // An action "open" without a path still reads well: "cannot open: " and then the reason.
        if (!result.path.empty()) {
            text += ' ';
            text += result.path;
        }
        text += ": ";
    } else if (!result.path.empty()) {
        text = result.path + ": ";
    }
    // A system error takes the status's place, so the status is worded only when systemError is 0.
    text += result.systemError != 0 ? SystemReason(result.systemError) : StatusText(result.status);
    return text;
}

} // namespace kest::platform
