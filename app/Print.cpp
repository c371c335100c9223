#include "app/Print.h"

#include "platform/Console.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace travik {

void Out(std::string_view bytes) {
    (void)kest::platform::WriteStdout(bytes);
}

void Printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        std::vector<char> buf(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, args);
        Out(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    va_end(args);
}

} // namespace travik
