// POSIX backend: the application resources (platform/Resources.h).
#include "platform/Resources.h"

#include <map>
#include <mutex>
#include <utility>

namespace kest::platform {

namespace {
// Entries are views, not copies: the registered bytes must outlive every lookup result, and the
// mutex guards only the map.
struct ResourceTable {
    std::mutex mutex;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::span<const std::uint8_t>> entries;
};
// Built on first use, so registering from another file's static initializer works whatever the
// initialization order.
ResourceTable& Resources() {
    static ResourceTable table;
    return table;
}
} // namespace

std::span<const std::uint8_t> FindAppResource(std::uint32_t type, std::uint32_t id) {
    auto& t = Resources();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.entries.find({type, id});
    return it == t.entries.end() ? std::span<const std::uint8_t>{} : it->second;
}

void RegisterAppResource(std::uint32_t type, std::uint32_t id,
                         std::span<const std::uint8_t> bytes) {
    auto& t = Resources();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Empty bytes unregister the pair, so no stored span is empty and an empty lookup result means
    // "not registered".
    if (bytes.empty()) {
        t.entries.erase({type, id});
    } else {
        // Registering the same pair again replaces its span; spans already handed out still view
        // the earlier bytes.
        t.entries[{type, id}] = bytes;
    }
}

} // namespace kest::platform
