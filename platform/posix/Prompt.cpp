// The default media prompts on POSIX: questions on the controlling terminal.
// Without a terminal the answer is "No" (and the file choice is cancelled), so
// nothing ever waits for input that cannot come.
#include "platform/Prompt.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace kest::platform {
namespace {

class Terminal {
public:
    Terminal() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~Terminal() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    bool Ok() const { return fd_ >= 0; }

    void Write(std::string_view s) {
        while (!s.empty()) {
            ssize_t n = ::write(fd_, s.data(), s.size());
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            s.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // One line without its line end; false at end of input or on error.
    bool ReadLine(std::string& line) {
        line.clear();
        char c = 0;
        for (;;) {
            ssize_t n = ::read(fd_, &c, 1);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return !line.empty();
            }
            if (c == '\n') {
                return true;
            }
            if (c != '\r' && line.size() < 4096) {
                line.push_back(c);
            }
        }
    }

private:
    int fd_;
};

// The descriptions of an open-file filter ("All Files (*.*)|*.*||" shows as
// "All Files (*.*)"): the parts at even places, the patterns between them left out.
std::string FilterText(std::string_view filter) {
    std::string shown;
    bool description = true;
    for (;;) {
        const std::size_t bar = filter.find('|');
        const std::string_view part = filter.substr(0, bar);
        if (description && !part.empty()) {
            if (!shown.empty()) {
                shown += ", ";
            }
            shown += part;
        }
        if (bar == std::string_view::npos) {
            break;
        }
        filter.remove_prefix(bar + 1);
        description = !description;
    }
    return shown;
}

void Header(Terminal& t, std::string_view caption, std::string_view text) {
    t.Write("\n[");
    t.Write(caption);
    t.Write("]\n");
    t.Write(text);
    t.Write("\n");
}

class TerminalPrompts final : public PromptHandler {
public:
    bool AskYesNo(std::string_view caption, std::string_view text) override {
        Terminal t;
        if (!t.Ok()) {
            return false;
        }
        Header(t, caption, text);
        for (;;) {
            t.Write("(Yes/No) ");
            std::string line;
            if (!t.ReadLine(line)) {
                return false;
            }
            if (line == "y" || line == "Y" || line == "yes" || line == "Yes" || line == "YES") {
                return true;
            }
            if (line == "n" || line == "N" || line == "no" || line == "No" || line == "NO") {
                return false;
            }
        }
    }

    void ShowMessage(std::string_view caption, std::string_view text) override {
        Terminal t;
        if (!t.Ok()) {
            return;
        }
        Header(t, caption, text);
        t.Write("(OK: press Enter) ");
        std::string line;
        (void)t.ReadLine(line);
    }

    std::optional<std::string> ChooseFile(const OpenFileDialog& dialog) override {
        Terminal t;
        if (!t.Ok()) {
            return std::nullopt;
        }
        t.Write("\n[Open]\nFiles of type: ");
        t.Write(FilterText(dialog.filter));
        t.Write("\nFile name (empty line: Cancel): ");
        std::string line;
        if (!t.ReadLine(line) || line.empty()) {
            return std::nullopt;
        }
        return line;
    }
};

} // namespace

PromptHandler& DefaultPromptHandler() {
    static TerminalPrompts prompts;
    return prompts;
}

} // namespace kest::platform
