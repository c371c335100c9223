// Which volume file of a set is missing, told from the volume files alone.
//
// A set's data runs through its numbered volume files in turn, and a volume is filled
// to the set's volume size only when the set goes on after it (a set whose data ends
// on a volume boundary gets a header-only volume next). So the first volume after a
// full one that is not at its name, or that is not that volume of this set, is one the
// set needs. MissingVolumeFile reads nothing but the volume headers and the files'
// sizes: no media prompt is asked, and it works on a set the archive object could not
// open.
#pragma once

#include "platform/Export.h"

#include <string>

namespace kest {

// The name of the first volume file the set whose first volume is `path` needs and
// does not have ("job.3"), or "" when there is none, when `path` is no volume set
// (a plain archive, a container), or when it cannot be read at all.
KEST_API std::string MissingVolumeFile(const std::string& path);

} // namespace kest
