/*
 * Gives salvage one logical byte space over the files that hold an archive, however incomplete
 * they are. Open decides the layout from the first bytes of the file and a search for the archive
 * header, then fills the segment list, the gap list and the end offset; it must run before the
 * reading calls. Position lookups go through SegmentAt, which depends on the segments being sorted
 * and not overlapping. SourceReader sits on top and keeps one movable window, so the cost of a
 * read depends on where the previous ones were.
 */
#include "archive/SalvageSource.h"

#include "media/ArchiveHeader.h"
#include "media/CVolumeSet.h"
#include "platform/Bytes.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kest::salvage {

namespace {

constexpr std::uint32_t kWindow = 1u << 20;
constexpr std::uint32_t kFirstWindow = 64u << 10;
constexpr std::uint32_t kDirectRead = 4096;
constexpr std::uint32_t kHeaderProbe = 20; // magic, flags, reserved, version, revision
// Consecutive misses, not a total: each volume found sets the count back to 0, so a hole of up to
// 15 volumes is crossed.
constexpr std::uint32_t kVolumeProbeMisses = 16;
constexpr std::int64_t kNoEnd = std::numeric_limits<std::int64_t>::max();

// Needs 20 readable bytes at p. The four magic bytes may turn up by chance in a stub or in file
// data, so flags, version and revision must fit too; the word at p + 8 is not looked at.
bool IsHeaderAt(const std::uint8_t* p) {
    return LoadLE32(p) == ARCHIVE_MAGIC &&
           (LoadLE32(p + 4) & ~(FLAG_SPANNED | FLAG_SELF_EXTRACTING)) == 0 &&
           LoadLE32(p + 12) == ARCHIVE_VERSION && LoadLE32(p + 16) == ARCHIVE_REVISION;
}

// Empty when the file is too short, cannot be read or lacks the marker. AddVolumeSet takes that as
// damage and still maps the file.
std::optional<VOLUME_HEADER> VolumeHeaderOf(platform::File& f) {
    std::array<std::uint8_t, VOLUME_HEADER_SIZE> bytes{};
    std::uint32_t done = 0;
    if (!f.ReadAt(bytes.data(), VOLUME_HEADER_SIZE, 0, done) || done != VOLUME_HEADER_SIZE) {
        return std::nullopt;
    }
    VOLUME_HEADER h{};
    LoadRecord(h, bytes.data());
    if (h.marker != VOLUME_MARKER) {
        return std::nullopt;
    }
    return h;
}

// A size that cannot be had counts as 0, so no bytes of the file get mapped.
std::uint64_t SizeOf(const platform::File& f) {
    std::uint64_t size = 0;
    return f.Size(size) ? size : 0;
}

// A stored volume name may only name a file beside the archive.
bool IsPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    return name.find_first_of("/\\:") == std::string::npos;
}

// A volume's name as a user wrote it: the name-forming rule puts two separators between
// a directory and a derived name ("/jobs//a.1"); one is shown.
std::string ShownVolumeName(std::string name) {
    // Starts at 1 so that a leading pair, as in a network path, stays. In "/jobs//a.1" the pair is
    // at 5 and 6, and erasing index 5 leaves "/jobs/a.1".
    for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        if (platform::IsPathSeparator(name[i]) && platform::IsPathSeparator(name[i + 1])) {
            name.erase(i, 1);
            break;
        }
    }
    return name;
}

} // namespace

// Returns the index into files_, or the largest size_t when the open fails. Both vectors grow only
// after a successful open and nothing is removed, so they share indexes and Segment::file stays
// valid.
std::size_t SalvageSource::AddFile(const std::string& path) {
    auto f = std::make_unique<platform::File>();
    if (!f->Open(path, platform::Access::Read, platform::Share::Read,
                 platform::Disposition::OpenExisting)) {
        return static_cast<std::size_t>(-1);
    }
    files_.push_back(std::move(f));
    paths_.push_back(path);
    return files_.size() - 1;
}

std::optional<std::uint64_t> SalvageSource::FindHeader(std::uint64_t from, std::uint64_t size) {
    std::vector<std::uint8_t> buf(kWindow + kHeaderProbe);
    for (std::uint64_t at = from; at + kHeaderProbe <= size;) {
        const auto want =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(buf.size(), size - at));
        std::uint32_t done = 0;
        if (!files_[0]->ReadAt(buf.data(), want, at, done) || done < kHeaderProbe) {
            return std::nullopt;
        }
        bytesRead_ += done;
        const std::uint8_t* p = buf.data();
        // The last start with all 20 probe bytes in the buffer, so IsHeaderAt cannot read past
        // what was loaded.
        const std::uint8_t* last = p + (done - kHeaderProbe);
        static constexpr std::uint8_t kMagic[4] = {0x4d, 0x3c, 0x2b, 0x1a};
        while (p <= last) {
            p = static_cast<const std::uint8_t*>(
                std::memchr(p, kMagic[0], static_cast<std::size_t>(last - p) + 1));
            if (p == nullptr) {
                break;
            }
            if (IsHeaderAt(p)) {
                return at + static_cast<std::uint64_t>(p - buf.data());
            }
            ++p;
        }
        if (done < want || at + done >= size) {
            break;
        }
        // Moves to the first start not yet tested. Windows thus overlap by 19 bytes and a header
        // across the seam is found: a full window of 1,048,596 bytes tests starts 0 to 1,048,576,
        // and the next begins 1,048,577 further on.
        at += done - kHeaderProbe + 1;
    }
    return std::nullopt;
}

// Places volume i at logicalBase + i * volumeSize whether or not its neighbours exist: with base
// 2080 and volumes of 1000 bytes, volume 2 starts at 4080. A nonzero skip0 leaves out volume 0,
// which the caller has mapped.
void SalvageSource::AddVolumeSet(const std::string& base, std::int64_t logicalBase,
                                 std::uint64_t skip0, std::uint32_t volumeSize,
                                 std::optional<std::uint32_t> setId) {
    // Volume 0 is already file 0 (plain form) or opened here (spanned container).
    std::int64_t highest = -1;
    std::uint32_t misses = 0;
    std::vector<std::uint32_t> missing;
    const std::uint32_t first = skip0 != 0 ? 1 : 0;
    for (std::uint32_t i = first; i < VOLUME_INDEX_LIMIT && misses < kVolumeProbeMisses; ++i) {
        const std::string name = i == 0 ? base : VolumeFileName(base, i);
        bool present = false;
        if (platform::GetPathKind(name) == platform::PathKind::Regular) {
            const std::size_t file = AddFile(name);
            if (file != static_cast<std::size_t>(-1)) {
                const auto h = VolumeHeaderOf(*files_[file]);
                // A header that reads as another volume, or one of another set, is not
                // this volume; one that does not read at all is a damaged one.
                const bool foreign =
                    h && (h->volume_index != i || (setId && i != 0 && h->set_id != *setId));
                // A foreign file gets no segment and its index counts as missing, but it remains
                // in files_ and paths_.
                if (!foreign) {
                    if (i == 0 && h) {
                        const std::uint32_t id = h->set_id; // a copy: the record is packed
                        setId = id;
                        if (volumeSize == 0) {
                            volumeSize = h->volume_size;
                        }
                    }
                    const std::uint64_t size = SizeOf(*files_[file]);
                    std::uint64_t length =
                        size > VOLUME_HEADER_SIZE ? size - VOLUME_HEADER_SIZE : 0;
                    // Bytes past the nominal size would overlap the next volume's range and break
                    // the lookup in SegmentAt.
                    if (volumeSize != 0) {
                        length = std::min<std::uint64_t>(length, volumeSize);
                    }
                    segments_.push_back({file, VOLUME_HEADER_SIZE,
                                         logicalBase + static_cast<std::int64_t>(i) * volumeSize,
                                         length});
                    present = true;
                }
            }
        }
        if (present) {
            // A later volume shows that the absent ones before it belonged to the set, so each
            // becomes a closed gap and is reported even if no read touches it.
            for (std::uint32_t m : missing) {
                gaps_.push_back({logicalBase + static_cast<std::int64_t>(m) * volumeSize,
                                 logicalBase + static_cast<std::int64_t>(m + 1) * volumeSize,
                                 ShownVolumeName(m == 0 ? base : VolumeFileName(base, m))});
                missingKnown_.push_back(gaps_.back().volume);
            }
            missing.clear();
            highest = i;
            misses = 0;
        } else {
            missing.push_back(i);
            ++misses;
        }
        if (volumeSize == 0) {
            break; // one unlimited volume
        }
    }
    if (volumeSize != 0 && highest >= 0) {
        // Whatever lies behind the last volume found lies in the next one, if anywhere.
        const auto next = static_cast<std::uint32_t>(highest + 1);
        if (next < VOLUME_INDEX_LIMIT) {
            // Not added to missingKnown_, as the set may really end with the last volume found;
            // MissingVolumes names this file only after WhyUnreadable has met the gap.
            gaps_.push_back({logicalBase + static_cast<std::int64_t>(next) * volumeSize, kNoEnd,
                             ShownVolumeName(VolumeFileName(base, next))});
        }
    }
}

platform::Result SalvageSource::Open(const std::string& path) {
    // The archive itself must be file 0, which the header search and the first segment rely on.
    // Open therefore works once per object.
    if (AddFile(path) != 0) {
        return platform::Result::Failure(KEST_INPUT_NOT_OPENED, platform::LastErrorNumber(), path,
                                         "open");
    }
    const std::uint64_t size = SizeOf(*files_[0]);
    std::array<std::uint8_t, 64> head{};
    std::uint32_t got = 0;
    if (!files_[0]->ReadAt(head.data(), static_cast<std::uint32_t>(head.size()), 0, got)) {
        return platform::Result::Failure(KEST_INPUT_NOT_OPENED, files_[0]->LastError(), path,
                                         "read");
    }
    // A tiny file gives fewer than 64 bytes, so each test first checks that the bytes it needs
    // were read.
    const bool volumeMarker = got >= VOLUME_HEADER_SIZE && LoadLE16(head.data()) == VOLUME_MARKER;
    const bool plainHeader =
        got >= VOLUME_HEADER_SIZE + kHeaderProbe && IsHeaderAt(head.data() + VOLUME_HEADER_SIZE);
    const bool containerLook = got >= 4 && (std::memcmp(head.data(), "MZ", 2) == 0 ||
                                            std::memcmp(head.data(), "ZNAF", 4) == 0);
    std::optional<std::uint64_t> headerAt;
    // A file with a volume marker but no header at 12 is not searched, since a hit further in
    // would send it down the container branch.
    if (plainHeader) {
        headerAt = VOLUME_HEADER_SIZE;
    } else if (!volumeMarker) {
        headerAt = FindHeader(0, size);
    }

    if (headerAt && *headerAt != VOLUME_HEADER_SIZE) {
        // A container (behind a stub or not): the archive's bytes run from its header.
        form_ = std::memcmp(head.data(), "MZ", 2) == 0 ? "sfx" : "container";
        headerFound_ = true;
        headerFileOffset_ = *headerAt;
        std::array<std::uint8_t, sizeof(ARCHIVE_HEADER)> hb{};
        std::uint32_t done = 0;
        ARCHIVE_HEADER h{};
        const bool whole =
            files_[0]->ReadAt(hb.data(), static_cast<std::uint32_t>(hb.size()), *headerAt, done) &&
            done == hb.size();
        if (whole) {
            LoadRecord(h, hb.data());
        }
        const bool spanned = whole && (h.flags & FLAG_SPANNED) != 0;
        const std::uint64_t run = size - *headerAt;
        // In the spanned case the container supplies just the bytes before the sub-header; the
        // volume set supplies the rest.
        segments_.push_back(
            {0, *headerAt, 0, spanned ? std::min<std::uint64_t>(run, SUB_HEADER_OFFSET) : run});
        if (spanned) {
            // The stored name may fill its field without a terminator, which the string
            // constructor needs.
            h.volume_name[VOLUME_NAME_CAPACITY - 1] = '\0';
            const std::string name(h.volume_name);
            if (IsPlainFileName(name)) {
                AddVolumeSet(SplitPath(path).directory + name, SUB_HEADER_OFFSET, 0, h.volume_size,
                             std::nullopt);
            }
        }
    } else {
        // Plain form, a volume set, or bytes without a header: logical x at file 12 + x.
        form_ = containerLook ? "container" : "plain";
        headerFound_ = headerAt.has_value();
        headerFileOffset_ = VOLUME_HEADER_SIZE;
        std::uint32_t volumeSize = 0;
        std::optional<std::uint32_t> setId;
        // With the marker intact the set id is known, so volumes of another set can be turned
        // away. The fallbacks below leave it empty, and volumes are then checked by index alone.
        if (volumeMarker) {
            setId = LoadLE32(head.data() + 2);
            volumeSize = LoadLE32(head.data() + 8);
        } else if (!containerLook) {
            // The volume header is damaged: the archive header, or volume 1, may say.
            std::array<std::uint8_t, 4> vs{};
            std::uint32_t done = 0;
            if (headerFound_ && files_[0]->ReadAt(vs.data(), 4, VOLUME_HEADER_SIZE + 788, done) &&
                done == 4) {
                volumeSize = LoadLE32(vs.data());
            } else {
                platform::File v1;
                const std::string name = VolumeFileName(path, 1);
                if (platform::GetPathKind(name) == platform::PathKind::Regular &&
                    v1.Open(name, platform::Access::Read, platform::Share::Read,
                            platform::Disposition::OpenExisting)) {
                    if (const auto h = VolumeHeaderOf(v1); h && h->volume_index == 1) {
                        volumeSize = h->volume_size;
                    }
                }
            }
        }
        if (volumeSize != 0) {
            form_ = "volumes";
        }
        std::uint64_t length = size > VOLUME_HEADER_SIZE ? size - VOLUME_HEADER_SIZE : 0;
        if (volumeSize != 0) {
            length = std::min<std::uint64_t>(length, volumeSize);
        }
        segments_.push_back({0, VOLUME_HEADER_SIZE, 0, length});
        if (volumeSize != 0) {
            AddVolumeSet(path, 0, 1, volumeSize, setId);
        }
    }
    // The binary search in SegmentAt and the merging in Runs need this order.
    std::sort(segments_.begin(), segments_.end(),
              [](const Segment& a, const Segment& b) { return a.logical < b.logical; });
    for (const Segment& s : segments_) {
        end_ = std::max(end_, s.logical + static_cast<std::int64_t>(s.length));
    }
    return platform::Result::Success();
}

// upper_bound finds the first segment that starts after pos, so the one before it is the only
// candidate. With [0, 1000) and [2000, 3000), pos 1500 steps back to the first, lies past its end
// and gives null.
const SalvageSource::Segment* SalvageSource::SegmentAt(std::int64_t pos) const {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), pos,
                               [](std::int64_t p, const Segment& s) { return p < s.logical; });
    if (it == segments_.begin()) {
        return nullptr;
    }
    --it;
    if (pos >= it->logical + static_cast<std::int64_t>(it->length)) {
        return nullptr;
    }
    return &*it;
}

// Adds up segments that touch: from 900 in [0, 1000) and [1000, 1600) it counts 100 + 600 = 700.
std::uint64_t SalvageSource::Readable(std::int64_t pos) const {
    std::uint64_t run = 0;
    while (const Segment* s = SegmentAt(pos)) {
        const std::uint64_t here =
            static_cast<std::uint64_t>(s->logical) + s->length - static_cast<std::uint64_t>(pos);
        run += here;
        pos += static_cast<std::int64_t>(here);
        // Past 1 TiB the count stops, so the result is then a lower bound.
        if (run >= (std::uint64_t{1} << 40)) {
            break;
        }
    }
    return run;
}

// Splits the request at segment ends, so one call may read from several volumes. On false the
// buffer may already be partly filled; a short file read counts as failure.
bool SalvageSource::Read(std::int64_t pos, void* buffer, std::uint32_t n) const {
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (n > 0) {
        if (pos < 0) {
            return false;
        }
        const Segment* s = SegmentAt(pos);
        if (s == nullptr) {
            return false;
        }
        const std::uint64_t inSeg = static_cast<std::uint64_t>(pos - s->logical);
        const auto chunk =
            static_cast<std::uint32_t>(std::min<std::uint64_t>(n, s->length - inSeg));
        std::uint32_t done = 0;
        if (!files_[s->file]->ReadAt(out, chunk, s->fileOffset + inSeg, done) || done != chunk) {
            return false;
        }
        bytesRead_ += done;
        out += chunk;
        n -= chunk;
        pos += chunk;
    }
    return true;
}

// Looks for the first byte in no segment and explains that one. With 1000-byte volumes from 0 and
// volume 2 missing, a request for 20 bytes at 1990 skips to 2000 and names volume 2.
std::string SalvageSource::WhyUnreadable(std::int64_t pos, std::uint32_t n) const {
    const std::int64_t last = pos + n;
    for (std::int64_t p = pos; p < last;) {
        const Segment* s = SegmentAt(p);
        if (s != nullptr) {
            p = s->logical + static_cast<std::int64_t>(s->length);
            continue;
        }
        for (const Gap& g : gaps_) {
            if (p >= g.begin && p < g.end) {
                missingSeen_.insert(g.volume);
                return "in the missing volume '" + g.volume + "'";
            }
        }
        // A hole outside the gaps, such as the tail of a volume shorter than its nominal size.
        return "cut at end of file";
    }
    // Every byte is mapped, so the file read itself must have failed.
    return "unreadable";
}

std::vector<std::string> SalvageSource::MissingVolumes() const {
    std::vector<std::string> all = missingKnown_;
    for (const std::string& v : missingSeen_) {
        if (std::find(all.begin(), all.end(), v) == all.end()) {
            all.push_back(v);
        }
    }
    return all;
}

std::vector<std::pair<std::int64_t, std::int64_t>> SalvageSource::Runs() const {
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
    for (const Segment& s : segments_) {
        const std::int64_t b = s.logical;
        const std::int64_t e = s.logical + static_cast<std::int64_t>(s.length);
        if (b == e) {
            continue;
        }
        // Touching segments become one run: [0, 1000), [1000, 2000) and [3000, 3500) give [0,
        // 2000) and [3000, 3500).
        if (!runs.empty() && runs.back().second >= b) {
            runs.back().second = std::max(runs.back().second, e);
        } else {
            runs.emplace_back(b, e);
        }
    }
    return runs;
}

// Keeps a reference, so the source must outlive the reader.
SourceReader::SourceReader(const SalvageSource& source) : source_(source), buffer_(kWindow) {}

// Going onward the window doubles from 64 KiB to at most 1 MiB; the lower bound also covers a
// size_ of 0, as at the start or after a failed fill. The new window begins at pos, and nothing of
// the old one is kept.
bool SourceReader::Fill(std::int64_t pos, bool onward) {
    // The window starts small at a new place and grows while reading goes on, so that
    // following a descriptor to a damaged record costs little and a long run costs one
    // read per MiB.
    const std::uint32_t want =
        onward ? std::min(kWindow, std::max(kFirstWindow, size_ * 2)) : kFirstWindow;
    const std::uint64_t run = source_.Readable(pos);
    size_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(run, want));
    atRunEnd_ = run <= want;
    start_ = pos;
    if (size_ == 0 || !source_.Read(pos, buffer_.data(), size_)) {
        // The buffer may be partly overwritten, so the window is emptied and the next call has to
        // fill it again.
        size_ = 0;
        return false;
    }
    return true;
}

const std::uint8_t* SourceReader::Window(std::int64_t pos, std::uint32_t want,
                                         std::uint32_t& available) {
    available = 0;
    // A window that stops at the end of the run is kept even when it holds fewer than `want`
    // bytes, because a refill could not add any.
    if (pos < start_ || pos >= start_ + size_ || (start_ + size_ - pos < want && !atRunEnd_)) {
        const bool onward = pos >= start_ && pos <= start_ + size_;
        if (!Fill(pos, onward)) {
            return nullptr;
        }
    }
    available = static_cast<std::uint32_t>(start_ + size_ - pos);
    return buffer_.data() + (pos - start_);
}

bool SourceReader::Read(std::int64_t pos, void* buffer, std::uint32_t n) {
    const bool inWindow = pos >= start_ && pos + n <= start_ + size_;
    // A small read at a new place (a record a descriptor points at, the block header behind
    // it) is read alone; the window moves there for a payload, and grows as reading goes on.
    const bool onward = pos == start_ + size_;
    // Direct reads leave the window where it was, so a detour to a record does not lose the place
    // of a longer sequential read. Requests above 512 KiB also go direct.
    if (n > buffer_.size() / 2 || (!inWindow && !onward && n <= kDirectRead)) {
        return source_.Read(pos, buffer, n);
    }
    std::uint32_t available = 0;
    const std::uint8_t* p = Window(pos, n, available);
    if (p == nullptr || available < n) {
        return false;
    }
    std::memcpy(buffer, p, n);
    return true;
}

} // namespace kest::salvage
