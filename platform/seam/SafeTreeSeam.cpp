// The path facility's test seam (platform/seam/SafeTreeSeam.h): compiled into the static
// test library only.
#include "platform/seam/SafeTreeSeam.h"

#include <atomic>

namespace kest::platform {

namespace safe_tree_detail {
extern std::atomic<Hook> g_hook;
extern std::atomic<void*> g_hookContext;
} // namespace safe_tree_detail

void SetSafeTreeHook(safe_tree_detail::Hook hook, void* context) {
    safe_tree_detail::g_hookContext.store(context);
    safe_tree_detail::g_hook.store(hook, std::memory_order_release);
}

} // namespace kest::platform
