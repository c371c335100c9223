// The parts of the path facility that are the same on every system: plain parts and
// the test seam's hook.
#include "platform/SafeTree.h"

#include "platform/Text.h"

#include <atomic>

namespace kest::platform {

namespace safe_tree_detail {

// Set only by the test seam (a source compiled into the test library alone); no
// shipped program can reach it.
std::atomic<Hook> g_hook{nullptr};
std::atomic<void*> g_hookContext{nullptr};

void CallHook(SafeTreeStep step, const std::string& path) {
    if (const Hook hook = g_hook.load(std::memory_order_acquire)) {
        hook(step, path, g_hookContext.load());
    }
}

bool HookInstalled() {
    return g_hook.load(std::memory_order_acquire) != nullptr;
}

} // namespace safe_tree_detail

bool IsPlainPart(std::string_view part) {
    if (part.empty() || part == "." || part == "..") {
        return false;
    }
    for (std::size_t i = 0; i < part.size();) {
        const std::size_t n = CharLength(part.substr(i));
        if (n == 1 && (part[i] == '\\' || part[i] == '/' || part[i] == '\0')) {
            return false;
        }
        i += n;
    }
    return true;
}

const char* DescribeObjectKind(ObjectKind kind) {
    switch (kind) {
    case ObjectKind::Missing:
        return "missing";
    case ObjectKind::Regular:
        return "a file";
    case ObjectKind::Directory:
        return "a folder";
    case ObjectKind::Link:
        return "a symbolic link";
    case ObjectKind::Pipe:
        return "a FIFO (named pipe)";
    case ObjectKind::Device:
        return "a device";
    case ObjectKind::Socket:
        return "a socket";
    case ObjectKind::Other:
        break;
    }
    return "not a regular file";
}

} // namespace kest::platform
