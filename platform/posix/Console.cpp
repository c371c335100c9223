// POSIX backend: the standard output and error streams (platform/Console.h).
#include "platform/Console.h"

#include <cstdio>

namespace kest::platform {

bool WriteStdout(std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}
bool WriteStderr(std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stderr) == bytes.size();
}
void FlushStdout() {
    std::fflush(stdout);
}
void FlushStderr() {
    std::fflush(stderr);
}

} // namespace kest::platform
