// Windows backend: the standard output and error streams (platform/Console.h).
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/Console.h"
#include "platform/win32/BinaryStreams.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace kest::platform {

namespace {

// Text mode would turn every "\n" into "\r\n", doubling the "\r" of the
// product's texts. The streams are switched on first use, so that output
// written before the start-up step (the usage text) is exact as well.
bool MakeBinary(FILE* stream) {
    return ::_setmode(::_fileno(stream), _O_BINARY) != -1;
}

} // namespace

void win32::EnsureBinaryStreams() {
    static const bool done = [] {
        (void)MakeBinary(stdout);
        (void)MakeBinary(stderr);
        return true;
    }();
    (void)done;
}

bool WriteStdout(std::string_view bytes) {
    win32::EnsureBinaryStreams();
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}
bool WriteStderr(std::string_view bytes) {
    win32::EnsureBinaryStreams();
    return std::fwrite(bytes.data(), 1, bytes.size(), stderr) == bytes.size();
}
void FlushStdout() {
    std::fflush(stdout);
}
void FlushStderr() {
    std::fflush(stderr);
}

} // namespace kest::platform
