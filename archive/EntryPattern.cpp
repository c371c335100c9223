/*
 * Passes both calls unchanged to the media layer and returns its answer as is.
 */
#include "archive/EntryPattern.h"

#include "media/NamePattern.h"

namespace kest {

int IsValidEntryPattern(const char* pattern) {
    return IsValidPattern(pattern);
}

int MatchEntryName(const char* pattern, const char* name) {
    return MatchName(pattern, name);
}

} // namespace kest
