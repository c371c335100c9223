// Terminal answers (platform/TerminalInput.h): the console test of the stub's host and
// a line of standard input that an interruption ends.
#include "platform/TerminalInput.h"

#include "platform/Interrupt.h"
#include "platform/SfxHost.h"

#include <cstdio>
#if !defined(_WIN32)
#include <cerrno>
#include <poll.h>
#include <unistd.h>
#endif

namespace kest::platform {

bool StandardInputIsTerminal() {
    return StandardInputIsConsole();
}

bool ReadStandardInputLine(std::string& line) {
    line.clear();
#if defined(_WIN32)
    // Ctrl-C ends a console read by itself.
    char buffer[512];
    bool any = false;
    while (std::fgets(buffer, sizeof buffer, stdin) != nullptr) {
        any = true;
        line += buffer;
        if (!line.empty() && line.back() == '\n') {
            break;
        }
    }
#else
    // A read restarted after each signal would wait on through Ctrl-C: wait in short
    // steps and give up once an interruption is recorded.
    bool any = false;
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&in, 1, 100);
        if (InterruptPending()) {
            return false;
        }
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            if (ready < 0) {
                return false;
            }
            continue;
        }
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        any = true;
        line.push_back(c);
        if (c == '\n') {
            break;
        }
    }
#endif
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    return any;
}

} // namespace kest::platform
