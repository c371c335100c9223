// The identity of a file as the POSIX backend reads it from a stat record. Internal to
// the backend.
#pragma once

#include "platform/FileSystem.h"

#include <cstdint>
#include <sys/stat.h>

namespace kest::platform::posix {

inline ObjectIdentity IdentityOf(const struct stat& st) {
    return ObjectIdentity{static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino), true};
}

} // namespace kest::platform::posix
