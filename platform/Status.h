// Status codes of the archive library, shared by every layer.
//
// Every public operation returns one of these as an int (0 for success); a
// layer passes a lower layer's code through unchanged unless it names a code of
// its own. The names document the meaning; the numbers are part of the
// interface and never change.
#pragma once

namespace kest {

enum Status : int {
    KEST_OK = 0,
    KEST_STUB_MISSING = 1,        // stub resource missing or not written
    KEST_CREATE_FAILED = 3,       // storage could not be created
    KEST_NOT_OPEN = 4,            // archive or media not open
    KEST_ALREADY_OPEN = 5,        // media already open
    KEST_WRITE_FAILED = 6,        // a write failed
    KEST_READ_FAILED = 7,         // a read failed / unreadable structure / volume set missing
    KEST_NOT_ARCHIVE = 8,         // not openable, wrong magic, or no archive bound
    KEST_ALLOCATION_FAILED = 9,   // descriptor or sub-header not written/read during allocation
    KEST_NULL_ARGUMENT = 10,      // null pointer argument
    KEST_BAD_VERSION = 11,        // header version is not 1 or revision is not 0
    KEST_READ_ONLY = 12,          // write refused on a read-only archive
    KEST_HANDLE_NOT_OPEN = 13,    // descriptor or file-entry handle not open
    KEST_FILE_ALREADY_OPEN = 14,  // file-entry handle already open
    KEST_NO_SUCH_DESCRIPTOR = 15, // no such descriptor block or slot
    KEST_NOT_REWRITTEN = 16,      // descriptor or information record not rewritten
    KEST_NO_SCRATCH = 17,         // scratch buffer not allocated
    KEST_COMPRESS_FAILED = 18,    // block compression failed
    KEST_DECOMPRESS_FAILED = 19,  // block decompression failed
    KEST_NOT_FILE_ENTRY = 20,     // descriptor is not a file entry
    KEST_NO_MORE_ENTRIES = 21,    // no (further) file entry of that name
    KEST_INPUT_NOT_OPENED = 22,   // local input file / stub file not opened or positioned
    KEST_TOO_MUCH_DATA = 23,      // entry holds more data than its recorded size
    KEST_OUTPUT_NOT_CREATED = 24, // local output file not created
    KEST_ABORTED = 25,            // transfer or enumeration aborted
    KEST_DESCRIPTOR_OPEN = 27,    // descriptor handle already open
};

} // namespace kest
