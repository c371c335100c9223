// Windows: CreateProcessA with pipes for both output streams (Process.cpp
// has the POSIX version).
#if defined(_WIN32)

#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "support/Process.h"

#include <cctype>
#include <string>
#include <thread>
#include <vector>

namespace kest::test {
namespace {

// One argument quoted the way the C runtime splits a command line back.
std::string QuoteArgument(const std::string& arg) {
    // An empty argument is quoted too, or it would vanish from the command line and shift the ones
    // after it.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
        return arg;
    }
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Backslashes are special only in front of a quote, so the run counted so far is
            // doubled and one more escapes the quote: one backslash before a quote becomes three.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

// Upper-cases the name, so "path=x" replaces an inherited "Path=..." entry. An entry without a
// later '=' is taken whole as the name.
std::string NameOf(const std::string& entry) {
    std::string name = entry.substr(0, entry.find('=', 1)); // "=C:" entries start with '='
    for (char& c : name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return name;
}

// The parent's environment with `env` added or replacing (names compare
// without case, as Windows does), as a double-NUL-terminated block.
std::vector<char> EnvironmentBlock(const std::vector<std::string>& env) {
    std::vector<std::string> entries;
    if (char* block = ::GetEnvironmentStringsA(); block != nullptr) {
        // The block is a run of NUL-terminated strings closed by an empty one, so each step skips
        // a string and its NUL.
        for (const char* p = block; *p != '\0'; p += std::char_traits<char>::length(p) + 1) {
            const std::string entry = p;
            bool replaced = false;
            for (const auto& add : env) {
                replaced = replaced || NameOf(add) == NameOf(entry);
            }
            if (!replaced) {
                entries.push_back(entry);
            }
        }
        ::FreeEnvironmentStringsA(block);
    }
    entries.insert(entries.end(), env.begin(), env.end());
    std::vector<char> out;
    for (const auto& e : entries) {
        out.insert(out.end(), e.begin(), e.end());
        out.push_back('\0');
    }
    out.push_back('\0');
    return out;
}

void Drain(HANDLE pipe, std::string& into) {
    char buf[4096];
    DWORD n = 0;
    // ReadFile fails once the last write handle is closed, which ends the loop. RunProcess must
    // therefore close its own write ends before draining, or this would wait for ever.
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) != 0 && n > 0) {
        into.append(buf, n);
    }
}

} // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& workingDirectory) {
    ProcessResult result;
    if (argv.empty()) {
        return result;
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (::CreatePipe(&outRead, &outWrite, &inherit, 0) == 0) {
        return result;
    }
    if (::CreatePipe(&errRead, &errWrite, &inherit, 0) == 0) {
        ::CloseHandle(outRead);
        ::CloseHandle(outWrite);
        return result;
    }
    // Only the child's ends are inherited.
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);

    std::string commandLine;
    for (const auto& a : argv) {
        if (!commandLine.empty()) {
            commandLine.push_back(' ');
        }
        commandLine += QuoteArgument(a);
    }
    // CreateProcessA takes the command line as non-const characters, hence a writable copy with
    // its own NUL.
    std::vector<char> cmd(commandLine.begin(), commandLine.end());
    cmd.push_back('\0');
    std::vector<char> block = EnvironmentBlock(env);

    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nul;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi{};
    // With argv[0] as the application name the PATH is not searched. Handle inheritance must be
    // TRUE for the three standard handles to reach the child.
    const BOOL started =
        ::CreateProcessA(argv[0].c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, block.data(),
                         workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &si, &pi);
    ::CloseHandle(outWrite);
    ::CloseHandle(errWrite);
    if (nul != INVALID_HANDLE_VALUE) {
        ::CloseHandle(nul);
    }
    // When the start failed, exitCode keeps its -1 and both outputs stay empty.
    if (started != 0) {
        // Both pipes are read at once, so a child that fills one never blocks.
        std::thread errReader([&] { Drain(errRead, result.err); });
        Drain(outRead, result.out);
        // The thread uses errRead and result.err, so it must end before the handle is closed and
        // the result returned.
        errReader.join();
        ::WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD code = 0;
        if (::GetExitCodeProcess(pi.hProcess, &code) != 0) {
            // Codes above INT_MAX turn negative: 0xC0000005 becomes -1073741819.
            result.exitCode = static_cast<int>(code);
        }
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
    ::CloseHandle(outRead);
    ::CloseHandle(errRead);
    return result;
}

} // namespace kest::test

#endif // _WIN32
