// A builder of small container files for tests, written straight from the
// container layout (not through CZNAFileSystem), so that tests can compare
// what the file system writes with an independent picture of the format, and
// so that the archive and self-extracting tests can make containers (bare or
// behind an "MZ" stub) holding chosen entries, "KEDATA" among them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kest::test {

struct ContainerEntry {
    std::string name; // at most 27 bytes
    std::vector<std::uint8_t> data;
    std::uint16_t value = 0;
    std::uint16_t type = 1;
};

// The bytes of a container holding `entries` in order, laid out as the
// container file system writes them when each entry is created and written in
// full before the next: the header, the first directory block at 20, each
// entry's data, and a further block appended before every 33rd, 65th, ...
// entry.
std::vector<std::uint8_t> BuildContainer(const std::vector<ContainerEntry>& entries);

// An "MZ" stub of `kilobytes` x 1024 bytes whose word at offset 18 is
// `kilobytes`, followed by `container`. kilobytes 0 gives a stub of 64 bytes
// with 0 at offset 18 (which marks no container).
std::vector<std::uint8_t> WrapInStub(const std::vector<std::uint8_t>& container,
                                     std::uint16_t kilobytes);

// File offsets, inside a container made by BuildContainer (relative to the
// container's start), of directory block `block` and of entry `index`'s
// directory record (block index / 32, index % 32).
std::size_t ContainerBlockOffset(const std::vector<std::uint8_t>& container, std::size_t block);
std::size_t ContainerEntryRecordOffset(const std::vector<std::uint8_t>& container,
                                       std::size_t index);

} // namespace kest::test
