// POSIX backend: start-up of an application (platform/Startup.h).
#include "platform/Startup.h"

#include <clocale>
#include <cstdio>

namespace kest::platform {

bool InitializeApplication() {
    // The locale decides the character set of 8-bit names; a broken locale
    // setting falls back to the C locale rather than stopping the tool.
    if (std::setlocale(LC_ALL, "") == nullptr) {
        std::setlocale(LC_ALL, "C");
    }
    return true;
}

} // namespace kest::platform
