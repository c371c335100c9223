// Writing and reading whole job archives for tests, tools and benchmarks.
//
// WriteJobArchive builds a plain archive through the library's archive and
// descriptor classes but lays out each file entry itself, so that it can store
// blocks in any form a real job file may hold: legacy LZS blocks (which the
// library reads but never writes), current-format blocks, raw blocks, and
// entries that are deleted afterwards. ReadJobArchive reads an archive back
// independently of the file packager: it walks the entries, parses each block
// header and decodes every payload, and reports what it found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kest::test {

enum class BlockForm {
    Legacy,  // LZS stream behind flag 1
    Current, // BLOCK_MAGIC + current bit stream behind flag 1 (raw when it does not pay)
    Raw,     // the bytes themselves behind flag 0
    Mixed,   // legacy, raw and current blocks in turn
};

struct JobEntry {
    std::string name;
    std::vector<std::uint8_t> contents;
    std::uint32_t attributes = 0x20; // archive
    std::uint64_t creation = 0;
    std::uint64_t lastAccess = 0;
    std::uint64_t lastWrite = 0;
    BlockForm form = BlockForm::Legacy;
    std::uint32_t blockSize = 16384;
    bool deleted = false; // written whole, then marked deleted
};

// Writes a plain archive at `path` holding `entries` in order. Returns 0 or the
// library status of the step that failed.
int WriteJobArchive(const std::string& path, const std::vector<JobEntry>& entries);

struct ReadEntry {
    std::string name;
    std::vector<std::uint8_t> contents;
    std::uint32_t attributes = 0;
    std::uint32_t reserved = 0;
    std::uint64_t creation = 0;
    std::uint64_t lastAccess = 0;
    std::uint64_t lastWrite = 0;
    std::uint32_t blockIndex = 0;
    std::uint8_t slot = 0;
    std::vector<std::uint32_t> blockFlags;   // per block: 1 framed, 0 raw
    std::vector<std::uint32_t> blockLengths; // raw bytes per block
    std::vector<std::uint32_t> payloadLengths;
    bool allFramedAreCurrent = true; // every framed block begins with BLOCK_MAGIC
    std::vector<std::vector<std::uint8_t>> payloads;
};

struct ReadArchive {
    int status = 0;                 // 0, or the status of the first failure
    std::vector<ReadEntry> entries; // live file entries in storage order
};

ReadArchive ReadJobArchive(const std::string& path);

} // namespace kest::test
