/*
 * Finds the path of the running executable through the /proc link and tells whether standard input
 * and output are terminals.
 */
#include "platform/SfxHost.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace kest::platform {

std::string OwnProgramPath(std::string& error) {
    std::vector<char> buffer(4096);
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long path without an error, so a result that fills all 4096 bytes is
    // refused; 4095 bytes is the longest path accepted.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) {
        error = std::string("the program's own path cannot be read: ") +
                (n < 0 ? std::strerror(errno) : "too long");
        return {};
    }
    return std::string(buffer.data(), static_cast<std::size_t>(n));
}

bool StandardInputIsConsole() {
    return ::isatty(STDIN_FILENO) == 1;
}

bool StandardOutputIsConsole() {
    return ::isatty(STDOUT_FILENO) == 1;
}

bool ConsoleIsOwnedAlone() {
    // A terminal here always belongs to the shell or program that started us.
    return false;
}

void WaitForKeyPress() {}

} // namespace kest::platform
