/*
 * Turns status numbers into text and hands out the version string fixed at build time. Both status
 * calls look their number up through Find in one constant table, which ties a code to its name and
 * its meaning, and fall back to fixed wording when no row matches. Nothing here changes state, so
 * the calls need no set-up and no particular order.
 */
#include "platform/LibraryInfo.h"

#include "platform/Status.h"

#include <string_view>

#ifndef KEST_LIBRARY_VERSION
#error "KEST_LIBRARY_VERSION is set by the build"
#endif

namespace kest {

namespace {

// The pointers refer to string literals, so a name handed out from a row stays valid after the
// call and is not the caller's to free.
struct StatusInfo {
    int code;
    const char* name;
    const char* meaning;
};

// One row per code of platform/Status.h; the meanings are what a user can act on.
constexpr StatusInfo kStatuses[] = {
    {KEST_OK, "KEST_OK", "success"},
    {KEST_STUB_MISSING, "KEST_STUB_MISSING", "the stub program is missing or could not be written"},
    {KEST_CREATE_FAILED, "KEST_CREATE_FAILED", "the storage could not be created"},
    {KEST_NOT_OPEN, "KEST_NOT_OPEN", "the archive or its media is not open"},
    {KEST_ALREADY_OPEN, "KEST_ALREADY_OPEN", "the media is already open"},
    {KEST_WRITE_FAILED, "KEST_WRITE_FAILED", "a write failed"},
    {KEST_READ_FAILED, "KEST_READ_FAILED",
     "a read failed, the structure cannot be read, or a volume is missing"},
    {KEST_NOT_ARCHIVE, "KEST_NOT_ARCHIVE", "not an archive, or it cannot be opened"},
    {KEST_ALLOCATION_FAILED, "KEST_ALLOCATION_FAILED",
     "a descriptor or the sub-header could not be written or read"},
    {KEST_NULL_ARGUMENT, "KEST_NULL_ARGUMENT", "a required argument is missing"},
    {KEST_BAD_VERSION, "KEST_BAD_VERSION", "the archive's version or revision is not supported"},
    {KEST_READ_ONLY, "KEST_READ_ONLY", "the archive is open read-only"},
    {KEST_HANDLE_NOT_OPEN, "KEST_HANDLE_NOT_OPEN", "the entry handle is not open"},
    {KEST_FILE_ALREADY_OPEN, "KEST_FILE_ALREADY_OPEN", "the entry handle is already open"},
    {KEST_NO_SUCH_DESCRIPTOR, "KEST_NO_SUCH_DESCRIPTOR", "no such descriptor block or slot"},
    {KEST_NOT_REWRITTEN, "KEST_NOT_REWRITTEN",
     "a descriptor or information record could not be rewritten"},
    {KEST_NO_SCRATCH, "KEST_NO_SCRATCH", "no scratch buffer"},
    {KEST_COMPRESS_FAILED, "KEST_COMPRESS_FAILED", "a block could not be compressed"},
    {KEST_DECOMPRESS_FAILED, "KEST_DECOMPRESS_FAILED", "a block does not decode"},
    {KEST_NOT_FILE_ENTRY, "KEST_NOT_FILE_ENTRY", "the descriptor is not a file entry"},
    {KEST_NO_MORE_ENTRIES, "KEST_NO_MORE_ENTRIES", "no (further) entry of that name"},
    {KEST_INPUT_NOT_OPENED, "KEST_INPUT_NOT_OPENED", "the input file could not be opened"},
    {KEST_TOO_MUCH_DATA, "KEST_TOO_MUCH_DATA", "the entry holds more data than its recorded size"},
    {KEST_OUTPUT_NOT_CREATED, "KEST_OUTPUT_NOT_CREATED", "the output file could not be created"},
    {KEST_ABORTED, "KEST_ABORTED", "the operation was aborted"},
    {KEST_DESCRIPTOR_OPEN, "KEST_DESCRIPTOR_OPEN", "the descriptor handle is already open"},
};

// Compares codes instead of indexing with them, so the rows may stand in any order, the codes may
// have gaps, and negative or huge numbers simply find nothing. Null means no row, and both callers
// have to test for it.
const StatusInfo* Find(int status) {
    for (const StatusInfo& s : kStatuses) {
        if (s.code == status) {
            return &s;
        }
    }
    return nullptr;
}

} // namespace

const char* LibraryVersion() {
    // The build has to define the macro as a string literal. Its value is fixed when this source
    // is compiled, not when the caller is.
    return KEST_LIBRARY_VERSION;
}

const char* StatusName(int status) {
    const StatusInfo* s = Find(status);
    return s != nullptr ? s->name : "KEST_UNKNOWN_STATUS";
}

std::string StatusText(int status) {
    // One lookup serves both the name and the meaning. The number itself is printed whether or not
    // a row was found, so two unknown statuses can still be told apart in a message.
    const StatusInfo* s = Find(status);
    std::string text = s != nullptr ? s->name : "KEST_UNKNOWN_STATUS";
    text += " (";
    text += std::to_string(status);
    text += "): ";
    text += s != nullptr ? s->meaning : "not a status of this library";
    return text;
}

} // namespace kest
