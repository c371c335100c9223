// Application resources: binary blobs that belong to the running program and
// are found by type and id (the self-extracting stub is RT_RCDATA 3000).
//
// On Windows they live in the module's resource section (FindResourceA,
// LoadResource, LockResource, SizeofResource). On POSIX the build embeds them
// into the binary (see kest_embed_resource in cmake/) and each one registers
// itself at start-up; RegisterAppResource is also how a test supplies one.
#pragma once

#include "platform/Export.h"

#include <cstdint>
#include <span>

namespace kest::platform {

inline constexpr std::uint32_t kResourceTypeRcData = 10;  // RT_RCDATA
inline constexpr std::uint32_t kResourceTypeVersion = 16; // RT_VERSION

// The bytes of resource (type, id), or an empty span when there is none.
KEST_API std::span<const std::uint8_t> FindAppResource(std::uint32_t type, std::uint32_t id);

// Makes (type, id) refer to `bytes` (which must stay valid); an empty span
// removes it. Replaces an earlier registration of the same pair.
KEST_API void RegisterAppResource(std::uint32_t type, std::uint32_t id,
                                  std::span<const std::uint8_t> bytes);

} // namespace kest::platform
