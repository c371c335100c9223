// The bytes of a damaged archive as salvage reads them (internal to the library).
//
// SalvageSource maps the archive's logical offsets onto the files that hold them: one
// plain file (offset + 12), the volumes of a set that are present (the others are gaps
// that name the missing file), or the run of a container or self-extracting file that
// begins at the archive header's magic, with the external volume set of a spanned one.
// Nothing is written. SourceReader reads through it with a window of 1 MiB.
#pragma once

#include "platform/FileSystem.h"
#include "platform/Result.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kest::salvage {

class SalvageSource {
public:
    // Opens `path` and whatever volumes it needs, read-only. A failure when the file
    // itself cannot be opened or read (KEST_INPUT_NOT_OPENED with the system's error
    // number, the path and "open" or "read").
    [[nodiscard]] platform::Result Open(const std::string& path);

    // Reads `n` bytes at logical `pos`; false when any of them is not held by a present
    // file.
    bool Read(std::int64_t pos, void* buffer, std::uint32_t n) const;
    // Of the bytes from `pos` on, how many can be read in one run (0 when none).
    std::uint64_t Readable(std::int64_t pos) const;
    // Why [pos, pos + n) cannot be read: "cut at end of file", or "in the missing
    // volume 'x.3'" (the volume is then remembered in MissingVolumes()).
    std::string WhyUnreadable(std::int64_t pos, std::uint32_t n) const;
    // One past the highest logical offset any present file holds.
    std::int64_t End() const { return end_; }

    // "plain", "volumes", "container" or "sfx".
    const std::string& Form() const { return form_; }
    bool HeaderFound() const { return headerFound_; }
    std::uint64_t HeaderFileOffset() const { return headerFileOffset_; }
    // Every file read (for the destination's identity check).
    const std::vector<std::string>& Paths() const { return paths_; }
    std::vector<std::string> MissingVolumes() const;
    // Present runs of logical bytes, in order: [begin, end).
    std::vector<std::pair<std::int64_t, std::int64_t>> Runs() const;
    std::uint64_t BytesRead() const { return bytesRead_; }

private:
    struct Segment {
        std::size_t file;
        std::uint64_t fileOffset;
        std::int64_t logical;
        std::uint64_t length;
    };
    struct Gap {
        std::int64_t begin;
        std::int64_t end; // exclusive; INT64_MAX for "everything after"
        std::string volume;
    };

    std::size_t AddFile(const std::string& path);
    // Finds the archive header's magic (with version 1, revision 0 and no unknown flag)
    // in [from, size) of file 0.
    std::optional<std::uint64_t> FindHeader(std::uint64_t from, std::uint64_t size);
    // Maps a volume set whose volume 0 is `base` onto logical offsets from `logicalBase`.
    void AddVolumeSet(const std::string& base, std::int64_t logicalBase, std::uint64_t skip0,
                      std::uint32_t volumeSize, std::optional<std::uint32_t> setId);
    const Segment* SegmentAt(std::int64_t pos) const;

    std::vector<std::unique_ptr<platform::File>> files_;
    std::vector<std::string> paths_;
    std::vector<Segment> segments_; // sorted by logical
    std::vector<Gap> gaps_;
    mutable std::set<std::string> missingSeen_;
    std::vector<std::string> missingKnown_;
    std::int64_t end_ = 0;
    std::string form_ = "plain";
    bool headerFound_ = false;
    std::uint64_t headerFileOffset_ = 0;
    mutable std::uint64_t bytesRead_ = 0;
};

// Reads through a window, so that following blocks or scanning costs one file read per
// MiB, not one per block.
class SourceReader {
public:
    explicit SourceReader(const SalvageSource& source);
    bool Read(std::int64_t pos, void* buffer, std::uint32_t n);
    // A pointer to the bytes at `pos` and how many follow in the window (at least `want`
    // unless the readable run ends sooner); null with 0 when nothing is readable there.
    const std::uint8_t* Window(std::int64_t pos, std::uint32_t want, std::uint32_t& available);

private:
    bool Fill(std::int64_t pos, bool onward);
    const SalvageSource& source_;
    std::vector<std::uint8_t> buffer_;
    std::int64_t start_ = 0;
    std::uint32_t size_ = 0;
    bool atRunEnd_ = false; // the window ends where the readable bytes end
};

} // namespace kest::salvage
