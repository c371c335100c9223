// The salvage's analysis: entries found through the descriptor chain and by a scan of the
// bytes, merged, and each one judged (see ops/Salvage.h).
#include "ops/SalvageAnalysis.h"

#include "archive/Records.h"
#include "archive/SalvageSource.h"
#include "ops/Open.h"
#include "packager/SalvageBlocks.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/Interrupt.h"
#include "platform/Status.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace kest::salvage {

namespace {

// The scan finds an entry by its first block header, and the record lies directly in front of that
// header. This is how many bytes past a region's start the search for headers begins.
constexpr std::uint32_t kScanLookback = LONG_FILE_DATA_SIZE;
// Damaged findings without a name listed one by one; more are counted.
constexpr std::size_t kListLimit = 4096;

// The name of a record when it has one a reader accepts: terminated inside its field and
// not empty.
std::optional<std::string> ReaderName(const LONG_FILE_DATA& r) {
    // The search stops at the end of the name field, so a name with no terminator gives nullopt
    // and is never read past its field into the rest of the record.
    const void* zero = std::memchr(r.name, 0, LONG_FILE_NAME_CAPACITY);
    if (zero == nullptr || r.name[0] == '\0') {
        return std::nullopt;
    }
    return std::string(r.name, static_cast<const char*>(zero));
}

// What the scan takes for a record a writer made: a name of characters (no control
// byte), zero bytes behind its terminator, the reserved word 0.
bool PlausibleRecord(const std::uint8_t* bytes) {
    // Stricter than ReaderName: whatever passes here also has a name ReaderName accepts. Code that
    // dereferences ReaderName for a scanned record relies on that, so loosening these checks would
    // break it.
    if (LoadLE32(bytes + 4) != 0) {
        return false;
    }
    const std::uint8_t* name = bytes + offsetof(LONG_FILE_DATA, name);
    if (name[0] == 0) {
        return false;
    }
    std::size_t n = 0;
    while (n < LONG_FILE_NAME_CAPACITY && name[n] != 0) {
        // Control bytes and DEL end the check at once, so a name holding a tab (0x09) is refused.
        // Bytes from 0x80 up pass, which leaves names outside ASCII recoverable.
        if (name[n] < 0x20 || name[n] == 0x7F) {
            return false;
        }
        ++n;
    }
    if (n == LONG_FILE_NAME_CAPACITY) {
        return false;
    }
    // Leftover bytes behind the terminator rule the record out. Random data often holds a short
    // run of text and a zero, but rarely a field that is zero to its end.
    for (std::size_t i = n; i < LONG_FILE_NAME_CAPACITY; ++i) {
        if (name[i] != 0) {
            return false;
        }
    }
    return true;
}

// Compares the whole record byte for byte, including whatever stands behind the name's terminator,
// so two entries with one name still differ when any other field does.
bool SameRecord(const LONG_FILE_DATA& a, const LONG_FILE_DATA& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A descriptor slot together with its position (block and slot), which the report needs to say
// where an entry was listed. The values are as read from the archive and are checked only in
// EvaluateDescriptor.
struct Descriptor {
    std::uint32_t block;
    std::uint8_t slot;
    std::uint32_t type;
    std::uint32_t dataSize;
    std::int64_t dataOffset;
};

// One entry as a finding: where its record is, what it says, how its blocks went.
struct Finding {
    // The logical offset of the record, not of its first block; the blocks start
    // LONG_FILE_DATA_SIZE bytes further on. Merge uses it as a key to match findings from the two
    // ways.
    std::int64_t offset = -1;
    // When true, the record has a name ReaderName accepts, and EntryOf dereferences that name
    // without a check. When false, `recordProblem` tells why and `record` may still hold the bytes
    // that were read.
    bool hasRecord = false;
    LONG_FILE_DATA record{};
    BlockWalk walk;
    std::string recordProblem; // set when the record itself cannot be used
};

// Runs the four phases of one analysis over shared lists. The chain fills `known_` and
// `descriptorFindings_`, the scan searches what `known_` leaves open and fills `scanned_` and
// `damagedCandidates_`, Merge joins them into `entries_`, and Decide settles each state and moves
// the entries into the report. An object serves one run, since nothing resets the lists.
class Analysis {
public:
    Analysis(const SalvageSource& source, const SalvageOptions& options, SalvageReport& report)
        : source_(source), options_(options), report_(report), reader_(source), scanReader_(source),
          chainReader_(source) {}

    // The order is fixed: Scan skips the areas LoadChain proved sound, Merge needs both sets of
    // findings complete, and Decide relies on the storage order Merge leaves behind.
    void Run() {
        LoadChain(); // and each descriptor's entry as its block is read
        Scan();
        Merge();
        Decide();
    }

private:
    // ---- the descriptor chain ----
    void LoadChain() {
        std::int64_t offset = FIRST_BLOCK_OFFSET;
        // An upper bound on the blocks a source of this length can hold. It limits the walk below
        // and also tells a believable block count in the sub-header from a damaged one.
        const std::int64_t maxBlocks = source_.End() / DESCRIPTOR_BLOCK_SIZE + 1;
        std::uint32_t index = 0;
        std::uint32_t lastUsed = 0;
        std::string problem;
        for (;;) {
            std::array<std::uint8_t, DESCRIPTOR_BLOCK_SIZE> block{};
            if (!chainReader_.Read(offset, block.data(), DESCRIPTOR_BLOCK_SIZE)) {
                problem = "descriptor block " + std::to_string(index) + " is " +
                          source_.WhyUnreadable(offset, DESCRIPTOR_BLOCK_SIZE);
                break;
            }
            DESCRIPTOR_BLOCK_HEADER head{};
            LoadRecord(head, block.data());
            // The count comes from the source and drives the slot loop, so it must be bounded
            // before use: a larger one would read descriptors beyond the end of `block`.
            if (head.used_count > DESCRIPTORS_PER_BLOCK) {
                problem = "descriptor block " + std::to_string(index) + " is damaged";
                break;
            }
            // Marks the block as accounted for, as a half-open range, so the scan does not search
            // descriptor bytes for records. A block that failed the checks above is not marked and
            // stays open to the scan.
            known_.emplace_back(offset, offset + DESCRIPTOR_BLOCK_SIZE);
            lastUsed = head.used_count;
            for (std::uint32_t s = 0; s < head.used_count; ++s) {
                DESCRIPTOR d{};
                LoadRecord(d, block.data() + (SlotOffset(0, s)));
                // The entry is judged while the chain is still being walked, so everything found
                // before a broken link is kept when the loop stops there.
                EvaluateDescriptor(
                    {index, static_cast<std::uint8_t>(s), d.type, d.data_size, d.data_offset});
            }
            const std::int64_t next = head.next_block_offset;
            if (next == 0) {
                break;
            }
            // A link must lead at least one whole block forward and stay inside the source.
            // Because offsets only grow, a link that points back or at its own block cannot make
            // the loop run for ever.
            if (next < offset + static_cast<std::int64_t>(DESCRIPTOR_BLOCK_SIZE) ||
                next >= source_.End() || index + 1 >= maxBlocks) {
                problem =
                    "the link of descriptor block " + std::to_string(index) + " leads nowhere";
                break;
            }
            offset = next;
            ++index;
        }
        blocksLoaded_ = problem.empty() ? index + 1 : index;
        // The sub-header counts the blocks; a chain that stops short of it lost some.
        std::array<std::uint8_t, sizeof(ARCHIVE_SUB_HEADER)> sub{};
        if (problem.empty() &&
            reader_.Read(SUB_HEADER_OFFSET, sub.data(), sizeof(ARCHIVE_SUB_HEADER))) {
            ARCHIVE_SUB_HEADER sh{};
            LoadRecord(sh, sub.data());
            // A block count larger than the source could hold is taken as damage to the sub-header
            // and ignored, so it does not raise a false alarm about the chain.
            if (sh.block_count > blocksLoaded_ && sh.block_count <= maxBlocks) {
                problem = "the descriptor chain ends after " + std::to_string(blocksLoaded_) +
                          " of " + std::to_string(sh.block_count) + " blocks";
            } else if (sh.block_count == blocksLoaded_ &&
                       sh.last_block_used <= DESCRIPTORS_PER_BLOCK &&
                       sh.last_block_used > lastUsed) {
                problem = "descriptor block " + std::to_string(index) + " holds " +
                          std::to_string(lastUsed) + " of the " +
                          std::to_string(sh.last_block_used) + " descriptors it had";
            }
        }
        // The area before the first descriptor block is skipped by the scan only when a header was
        // really found there; otherwise those bytes may hold entries and are searched.
        if (source_.HeaderFound()) {
            known_.emplace_back(0, FIRST_BLOCK_OFFSET);
        }
        report_.chainProblem = problem;
        report_.chainIntact = problem.empty() && source_.HeaderFound();
        if (!source_.HeaderFound() && report_.chainProblem.empty()) {
            report_.chainProblem = "no archive header was found";
        }
    }

    // Judges the entry whose record should lie at `offset`. The result is either a usable record
    // with the outcome of its block walk, sound or not, or no record and a `recordProblem`. A
    // given `dataSize` covers record and blocks, as a descriptor counts it.
    Finding EvaluateAt(std::int64_t offset, std::optional<std::uint32_t> dataSize) {
        Finding f;
        f.offset = offset;
        std::array<std::uint8_t, LONG_FILE_DATA_SIZE> bytes{};
        if (offset < 0 || !reader_.Read(offset, bytes.data(), LONG_FILE_DATA_SIZE)) {
            f.recordProblem =
                "record " + (offset < 0 ? std::string("lies before the archive")
                                        : source_.WhyUnreadable(offset, LONG_FILE_DATA_SIZE));
            return f;
        }
        LoadRecord(f.record, bytes.data());
        if (!ReaderName(f.record)) {
            f.recordProblem = "its file information record is damaged";
            return f;
        }
        f.hasRecord = true;
        std::optional<std::uint32_t> limit;
        if (dataSize) {
            // What is left for the blocks once the record is taken off. The subtraction is
            // unsigned and would wrap for a smaller size, which is why EvaluateDescriptor turns
            // away short file and deleted descriptors first.
            limit = *dataSize - LONG_FILE_DATA_SIZE;
        }
        f.walk = salvage::WalkBlocks(reader_, source_, walkState_, offset + LONG_FILE_DATA_SIZE,
                                     f.record.file_size, limit, false);
        if (!f.walk.sound && !PlausibleRecord(bytes.data())) {
            // No writer leaves such a record: its name is not to be trusted either (a
            // descriptor that points a few bytes off reads part of a name).
            f.hasRecord = false;
            f.recordProblem = "its file information record is damaged";
        }
        return f;
    }

    void EvaluateDescriptor(const Descriptor& d) {
        // After an interruption the remaining descriptors are passed over without a finding, so
        // the lists are then incomplete and the report must not be taken as a full account.
        if (platform::InterruptPending()) {
            return;
        }
        // A slot of all zeros is treated as wiped, not as a real descriptor. It goes on as
        // damaged, so that Merge can set it against an entry only the scan found.
        const bool zero = d.type == 0 && d.dataSize == 0 && d.dataOffset == 0;
        if (d.type == DESCRIPTOR_TYPE_FILE && d.dataSize < LONG_FILE_DATA_SIZE) {
            return; // an entry its writer never completed: no entry
        }
        if (d.type == DESCRIPTOR_TYPE_DELETED && !zero && d.dataSize < LONG_FILE_DATA_SIZE) {
            return;
        }
        // A damaged slot gets no evaluation, because its size and offset mean nothing. It is still
        // recorded, as evidence that an entry once stood there.
        DescriptorFinding df{d, {}, zero || d.type > DESCRIPTOR_TYPE_FILE};
        if (!df.damaged) {
            // Writers never give two descriptors one data area: a second is an alias of the
            // first, not another entry.
            if (evaluated_.count(d.dataOffset) != 0) {
                return;
            }
            df.finding = EvaluateAt(d.dataOffset, d.dataSize);
            if (df.finding.hasRecord) {
                // Only an offset with a usable record blocks later descriptors. When nothing
                // readable was there, another descriptor with the same offset is still evaluated
                // and listed on its own.
                evaluated_.insert(d.dataOffset);
            }
            // Only sound entries are closed to the scan. The bytes of an unsound one stay open, so
            // the scan can find the same entry by its recorded size, or others that now lie in
            // that area.
            if (df.finding.walk.sound) {
                known_.emplace_back(d.dataOffset, df.finding.walk.end);
            }
        }
        // Beyond a few thousand, descriptors that lead to no sound entry are counted, not
        // kept: a hostile chain must not cost memory by the descriptor.
        if (!df.finding.walk.sound && ++unsoundSeen_ > kListLimit) {
            ++report_.unlistedLost;
            return;
        }
        descriptorFindings_.push_back(std::move(df));
    }

    // ---- the scan ----
    void Scan() {
        // Sorting by start lets one pass join areas that overlap or touch: (0,100), (80,150) and
        // (150,200) become (0,200). The region loop needs the areas ascending and apart.
        std::sort(known_.begin(), known_.end());
        std::vector<std::pair<std::int64_t, std::int64_t>> merged;
        for (const auto& k : known_) {
            if (!merged.empty() && k.first <= merged.back().second) {
                merged.back().second = std::max(merged.back().second, k.second);
            } else {
                merged.push_back(k);
            }
        }
        // Regions: what the present runs hold outside the known areas.
        for (const auto& [runBegin, runEnd] : source_.Runs()) {
            // `at` is the first byte of the run not yet dealt with. For a run 0 to 1000 with known
            // areas 0 to 200 and 500 to 600, the regions scanned are 200 to 500 and 600 to 1000.
            std::int64_t at = runBegin;
            for (const auto& [kb, ke] : merged) {
                // Areas wholly behind `at` are passed over. The first one that starts at or beyond
                // the run's end stops the loop, since all later ones start further on.
                if (ke <= at || kb >= runEnd) {
                    if (kb >= runEnd) {
                        break;
                    }
                    continue;
                }
                if (kb > at) {
                    ScanRegion(at, kb);
                }
                at = std::max(at, ke);
            }
            if (at < runEnd) {
                ScanRegion(at, runEnd);
            }
        }
    }

    // Empty entries (a record and no block) have no block magic to be found by: they are
    // looked for where an entry or block ends.
    std::int64_t TakeEmptyRecords(std::int64_t at, std::int64_t end) {
        // Takes as many empty entries as stand in a row and returns the offset behind the last, or
        // `at` unchanged when there is none. A record with a nonzero size ends the row and is left
        // for the magic search.
        while (at + static_cast<std::int64_t>(LONG_FILE_DATA_SIZE) <= end) {
            std::array<std::uint8_t, LONG_FILE_DATA_SIZE> bytes{};
            if (!reader_.Read(at, bytes.data(), LONG_FILE_DATA_SIZE) ||
                !PlausibleRecord(bytes.data()) ||
                LoadLE32(bytes.data() + offsetof(LONG_FILE_DATA, file_size)) != 0) {
                break;
            }
            Finding f;
            f.offset = at;
            f.hasRecord = true;
            LoadRecord(f.record, bytes.data());
            // With no blocks to decode, a plausible record with size 0 is the whole entry and
            // counts as sound; it ends where its record ends.
            f.walk.sound = true;
            f.walk.end = at + LONG_FILE_DATA_SIZE;
            scanned_.push_back(std::move(f));
            at += LONG_FILE_DATA_SIZE;
        }
        return at;
    }

    // Searches one region for block headers and lets TryCandidate judge each. Empty entries at the
    // very start are taken first, because the search for the magic would pass over them.
    void ScanRegion(std::int64_t begin, std::int64_t end) {
        static constexpr std::uint8_t kMagic[4] = {0xAA, 0xAA, 0xB2, 0xA1};
        std::int64_t pos = TakeEmptyRecords(begin, end);
        // A block header nearer to the region's start than one record's length cannot have its
        // record inside the region, so the search starts beyond that point.
        pos = std::max(pos, begin + static_cast<std::int64_t>(kScanLookback));
        while (pos + static_cast<std::int64_t>(salvage::kBlockHeaderSize) <= end) {
            if (platform::InterruptPending()) {
                return; // the caller gives up
            }
            std::uint32_t available = 0;
            const std::uint8_t* window = scanReader_.Window(pos, 4096, available);
            if (window == nullptr || available < 4) {
                return;
            }
            // The number of positions where all four magic bytes fit. With 4096 bytes available it
            // is 4093: the last start, 4092, reads bytes 4092 to 4095.
            const auto limit =
                static_cast<std::uint32_t>(std::min<std::int64_t>(available, end - pos) - 3);
            const std::uint8_t* p = window;
            const std::uint8_t* last = window + limit; // exclusive
            // The next window starts at the first position not tried here, so it sees the last
            // three bytes again and a magic that straddles two windows is not missed.
            std::int64_t next = pos + limit;
            while (p < last) {
                // memchr jumps to the next byte that could begin the magic, which spares a full
                // comparison at every position of a large source.
                p = static_cast<const std::uint8_t*>(
                    std::memchr(p, kMagic[0], static_cast<std::size_t>(last - p)));
                if (p == nullptr) {
                    break;
                }
                if (std::memcmp(p, kMagic, 4) == 0) {
                    const std::int64_t at = pos + (p - window);
                    const std::int64_t resume = TryCandidate(at, begin, end);
                    // A return value equal to `at` means nothing was found. A greater one is the
                    // end of a sound entry, and the search resumes there so that magic inside its
                    // blocks is not tried again.
                    if (resume > at) {
                        next = resume;
                        break;
                    }
                }
                // Advances by one byte, not four, because the magic begins with a repeated byte.
                // In AA AA AA B2 A1 the comparison fails at the first byte and succeeds at the
                // second.
                ++p;
            }
            pos = next;
        }
    }

    // A block header at `at`: is there a record in front of it whose blocks frame?
    // Returns where the scan goes on (at + 1 when nothing was found).
    std::int64_t TryCandidate(std::int64_t at, std::int64_t begin, std::int64_t end) {
        const std::int64_t recordAt = at - LONG_FILE_DATA_SIZE;
        std::array<std::uint8_t, LONG_FILE_DATA_SIZE> bytes{};
        // A record that would start before the region is refused, as those bytes belong to a known
        // area or another run. Size 0 is refused too, since a record followed by a block cannot be
        // an empty entry.
        if (recordAt < begin || !reader_.Read(recordAt, bytes.data(), LONG_FILE_DATA_SIZE) ||
            !PlausibleRecord(bytes.data()) ||
            LoadLE32(bytes.data() + offsetof(LONG_FILE_DATA, file_size)) == 0) {
            return at;
        }
        Finding f;
        f.offset = recordAt;
        f.hasRecord = true;
        LoadRecord(f.record, bytes.data());
        // No descriptor gives a data size here, so there is no limit to pass; the recorded file
        // size alone decides where the blocks should end.
        f.walk = salvage::WalkBlocks(reader_, source_, walkState_, at, f.record.file_size,
                                     std::nullopt, true);
        if (!f.walk.sound) {
            // A plausible record with bad blocks is kept aside, not listed yet: the descriptor
            // chain may have reported the same entry. Merge decides that, and the cap bounds the
            // memory used.
            if (damagedCandidates_.size() < kListLimit) {
                damagedCandidates_.push_back(std::move(f));
            } else {
                ++report_.unlistedLost;
            }
            return at;
        }
        const std::int64_t entryEnd = f.walk.end;
        scanned_.push_back(std::move(f));
        // The next record begins where this entry ends at the earliest.
        return TakeEmptyRecords(entryEnd, end);
    }

    // ---- merging what the two ways found ----
    SalvageEntry EntryOf(const Finding& f) {
        SalvageEntry e;
        e.offset = f.offset;
        if (f.hasRecord) {
            e.hasName = true;
            e.record = f.record;
            e.name = *ReaderName(f.record);
        }
        if (f.walk.sound) {
            e.state = SalvageState::Recovered;
        } else {
            e.state = SalvageState::Lost;
            e.reason = f.hasRecord ? f.walk.reason : f.recordProblem;
            e.failedBlock = f.hasRecord ? f.walk.failedBlock : 0;
            // The good blocks ahead of the fault are recorded for each lost entry, whatever the
            // options say; Decide needs the count to tell whether a partial copy is possible.
            e.keptBlocks = f.walk.goodBlocks;
            e.keptSize = f.walk.goodSize;
        }
        return e;
    }

    void Merge() {
        // Indexes of the scan's findings, so that merging stays near-linear however many
        // descriptors and findings a file holds.
        std::vector<bool> scanUsed(scanned_.size(), false);
        std::unordered_map<std::int64_t, std::size_t> byOffset;
        std::unordered_multimap<std::string, std::size_t> byName;
        // Keyed by the length of record and blocks together, the same measure as a descriptor's
        // data size, then ordered by offset for the nearest search.
        std::map<std::int64_t, std::set<std::pair<std::int64_t, std::size_t>>> bySize;
        for (std::size_t i = 0; i < scanned_.size(); ++i) {
            const Finding& f = scanned_[i];
            byOffset.emplace(f.offset, i);
            byName.emplace(*ReaderName(f.record), i);
            bySize[f.walk.end - f.offset].emplace(f.offset, i);
        }
        auto scanAtOffset = [&](std::int64_t offset) -> int {
            const auto it = byOffset.find(offset);
            return it != byOffset.end() && !scanUsed[it->second] ? static_cast<int>(it->second)
                                                                 : -1;
        };
        // Finds an entry that has moved: its record is intact but stands at another offset than
        // its descriptor says. The name narrows the search, and the full comparison keeps another
        // entry of the same name from being taken.
        auto scanWithRecord = [&](const LONG_FILE_DATA& r) -> int {
            const auto name = ReaderName(r);
            if (!name) {
                return -1;
            }
            const auto [from, to] = byName.equal_range(*name);
            for (auto it = from; it != to; ++it) {
                if (!scanUsed[it->second] && SameRecord(scanned_[it->second].record, r)) {
                    return static_cast<int>(it->second);
                }
            }
            return -1;
        };
        // The unused finding of that data size whose record lies nearest `offset`.
        auto nearestOfSize = [&](std::int64_t size, std::int64_t offset) -> int {
            const auto it = bySize.find(size);
            if (it == bySize.end() || it->second.empty()) {
                return -1;
            }
            const auto& set = it->second;
            // Compares the first finding at or after `offset` with the one before it. For offset
            // 1000 and findings at 900 and 1050 the distances are 100 and 50, so 1050 is taken; on
            // a tie the later one wins.
            auto after = set.lower_bound({offset, 0});
            auto best = after;
            if (after == set.end() || (after != set.begin() &&
                                       offset - std::prev(after)->first < after->first - offset)) {
                best = std::prev(after);
            }
            return static_cast<int>(best->second);
        };
        // Gives a scanned finding to a descriptor's entry. The finding supplies record, offset and
        // state; the descriptor's position and deleted mark are saved first, because assigning
        // EntryOf's result overwrites the whole entry.
        auto adopt = [&](SalvageEntry& e, int i) {
            scanUsed[static_cast<std::size_t>(i)] = true;
            const Finding& s = scanned_[static_cast<std::size_t>(i)];
            // `bySize` has no check against `scanUsed`, so the finding must be removed from it
            // here, or a second descriptor of the same size could claim it again.
            bySize[s.walk.end - s.offset].erase({s.offset, static_cast<std::size_t>(i)});
            const bool deleted = e.deleted;
            const auto block = e.blockIndex;
            const auto slot = e.slot;
            e = EntryOf(s);
            e.deleted = deleted;
            e.viaDescriptor = true;
            e.blockIndex = block;
            e.slot = slot;
            e.viaScan = true;
        };

        // These wait for a second pass. Matching by size alone is a guess, so descriptors that can
        // be matched by offset or by full record choose their findings first.
        std::vector<const DescriptorFinding*> unreadable;
        for (const DescriptorFinding& df : descriptorFindings_) {
            if (df.damaged || !df.finding.hasRecord) {
                unreadable.push_back(&df);
                continue;
            }
            SalvageEntry e = EntryOf(df.finding);
            e.viaDescriptor = true;
            e.blockIndex = df.d.block;
            e.slot = df.d.slot;
            e.deleted = df.d.type == DESCRIPTOR_TYPE_DELETED;
            if (e.state != SalvageState::Recovered) {
                // Its bytes may frame from the same place by the recorded size, or lie
                // elsewhere (shifted by an insertion or a cut).
                int i = scanAtOffset(df.d.dataOffset);
                if (i < 0) {
                    i = scanWithRecord(df.finding.record);
                }
                if (i >= 0) {
                    adopt(e, i);
                }
            }
            entries_.push_back(std::move(e));
        }
        // Descriptors whose data area holds no readable record: an entry found by the scan
        // with the descriptor's data size is taken for theirs, the nearest first.
        for (const DescriptorFinding* df : unreadable) {
            // A damaged slot has no size to match by, so it never claims a finding itself and is
            // set against the unclaimed ones further down.
            const int best = df->damaged ? -1 : nearestOfSize(df->d.dataSize, df->d.dataOffset);
            SalvageEntry e;
            e.viaDescriptor = true;
            e.blockIndex = df->d.block;
            e.slot = df->d.slot;
            e.deleted = df->d.type == DESCRIPTOR_TYPE_DELETED;
            if (best >= 0) {
                adopt(e, best);
                entries_.push_back(std::move(e));
                continue;
            }
            if (df->damaged) {
                damagedDescriptors_.push_back(df);
                continue;
            }
            e.offset = df->d.dataOffset;
            e.state = SalvageState::Lost;
            e.reason = df->finding.recordProblem;
            entries_.push_back(std::move(e));
        }
        // Damaged slots (zeroed, or a type no writer stores): the scan's entries that no
        // descriptor claims stand for them as far as they go; the rest are lost.
        std::size_t unclaimed = 0;
        for (std::size_t i = 0; i < scanned_.size(); ++i) {
            if (!scanUsed[i]) {
                SalvageEntry e = EntryOf(scanned_[i]);
                e.viaScan = true;
                entries_.push_back(std::move(e));
                ++unclaimed;
            }
        }
        // An entry without a descriptor proves that the chain lost something, even when every
        // block loaded and the counts agreed, so the earlier verdict is withdrawn.
        if (unclaimed > 0 && report_.chainIntact) {
            report_.chainIntact = false;
            report_.chainProblem = std::to_string(unclaimed) + " entr" +
                                   (unclaimed == 1 ? "y was" : "ies were") +
                                   " found that no descriptor leads to";
        }
        // Starting at `unclaimed` lets each unclaimed entry cancel one damaged slot. With 3
        // unclaimed entries and 5 damaged slots, only the last 2 slots are listed as lost.
        for (std::size_t k = unclaimed; k < damagedDescriptors_.size(); ++k) {
            const DescriptorFinding* df = damagedDescriptors_[k];
            SalvageEntry e;
            e.viaDescriptor = true;
            e.blockIndex = df->d.block;
            e.slot = df->d.slot;
            e.state = SalvageState::Lost;
            e.reason = "its descriptor is damaged";
            entries_.push_back(std::move(e));
        }
        // Damaged records the scan met that nothing else accounts for.
        std::unordered_map<std::int64_t, std::size_t> entryAt;
        std::unordered_multimap<std::string, std::size_t> entryNamed;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            entryAt.emplace(entries_[i].offset, i);
            if (entries_[i].hasName) {
                entryNamed.emplace(entries_[i].name, i);
            }
        }
        for (const Finding& c : damagedCandidates_) {
            // A candidate counts as reported when an entry has its offset, or the identical record
            // elsewhere. Without this check, one damaged entry seen by both ways would be listed
            // twice.
            bool accounted = entryAt.count(c.offset) != 0;
            const auto [from, to] = entryNamed.equal_range(*ReaderName(c.record));
            for (auto it = from; it != to && !accounted; ++it) {
                accounted = SameRecord(entries_[it->second].record, c.record);
            }
            if (!accounted) {
                SalvageEntry e = EntryOf(c);
                e.viaScan = true;
                entries_.push_back(std::move(e));
            }
        }
        std::stable_sort(entries_.begin(), entries_.end(),
                         [](const SalvageEntry& a, const SalvageEntry& b) {
                             // Entries with a negative offset have no usable place, so they sort
                             // as the largest value and end up last. The stable sort keeps their
                             // order as found.
                             const auto ka = a.offset < 0 ? INT64_MAX : a.offset;
                             const auto kb = b.offset < 0 ? INT64_MAX : b.offset;
                             return ka < kb;
                         });
    }

    // ---- which entries are written ----
    void Decide() {
        std::map<std::string, bool> liveNames; // folded name -> the kept one has a descriptor
        // Entries come in storage order, so the first of a name is the one kept: with `A.TXT` at
        // offset 100 and `a.txt` at 900, the second becomes NotKept.
        for (SalvageEntry& e : entries_) {
            if (e.state == SalvageState::Recovered && !e.deleted) {
                const std::string key = platform::FoldAZ(e.name);
                const auto kept = liveNames.find(key);
                if (kept != liveNames.end() && !options_.keepDuplicates) {
                    e.state = SalvageState::NotKept;
                    // Only a descriptor tells a deleted older copy from a live entry.
                    e.reason = kept->second && e.viaDescriptor
                                   ? "an earlier entry has this name"
                                   : "an earlier entry has this name, and without descriptors "
                                     "neither is known to be the live one";
                }
                // emplace leaves an existing key alone, so the flag stays that of the first entry
                // with the name, the one later duplicates are compared with.
                liveNames.emplace(key, e.viaDescriptor);
            }
        }
        std::map<std::string, bool> deletedNames;
        // A separate pass after all live names are known, so a live entry wins over a deleted one
        // of its name even when the deleted one is stored first.
        for (SalvageEntry& e : entries_) {
            if (!e.deleted) {
                continue;
            }
            if (e.state == SalvageState::Recovered && !options_.recoverDeleted) {
                e.state = SalvageState::Deleted;
            } else if (e.state == SalvageState::Recovered) {
                const std::string key = platform::FoldAZ(e.name);
                if ((liveNames.count(key) != 0 || deletedNames.count(key) != 0) &&
                    !options_.keepDuplicates) {
                    e.state = SalvageState::NotKept;
                    e.reason = "a live entry or an earlier one has this name";
                }
                deletedNames[key] = true;
            } else {
                e.state = SalvageState::Deleted; // lost as well; listed with its reason
            }
        }
        for (SalvageEntry& e : entries_) {
            // Deleted entries that were damaged have already left the Lost state above, so only
            // live entries and those without a descriptor can be kept in part. At least one good
            // block is needed.
            if (e.state != SalvageState::Lost || !options_.partial || !e.hasName ||
                e.keptBlocks == 0) {
                continue;
            }
            const std::string kept = e.name + kSalvagePartialSuffix;
            // The name must still leave room for its terminator. The suffix takes 8 characters, so
            // a name longer than the field's capacity less 9 stays Lost instead of being cut
            // short.
            if (kept.size() < LONG_FILE_NAME_CAPACITY) {
                e.state = SalvageState::Partial;
                e.keptAs = kept;
            }
        }
        // Counted only now, when no later step changes a state. `lost` covers the listed entries
        // alone; those beyond the limits are in `unlistedLost`.
        for (const SalvageEntry& e : entries_) {
            switch (e.state) {
            case SalvageState::Recovered:
                ++report_.recovered;
                ++report_.writtenEntries;
                break;
            case SalvageState::Partial:
                ++report_.partial;
                ++report_.writtenEntries;
                break;
            case SalvageState::Lost:
                ++report_.lost;
                break;
            case SalvageState::Deleted:
                ++report_.deleted;
                break;
            case SalvageState::NotKept:
                ++report_.notKept;
                break;
            }
        }
        report_.entries = std::move(entries_);
        report_.missingVolumes = source_.MissingVolumes();
        report_.readable = source_.HeaderFound() || !report_.entries.empty();
        report_.bytesRead = source_.BytesRead();
    }

    struct DescriptorFinding {
        Descriptor d;
        Finding finding;
        bool damaged = false; // the slot itself is damaged
    };

    const SalvageSource& source_;
    const SalvageOptions& options_;
    SalvageReport& report_;
    // ScanRegion still holds a pointer into the window of `scanReader_` while TryCandidate reads
    // records and blocks, so those reads go through this separate reader.
    SourceReader reader_;
    SourceReader scanReader_;
    SourceReader chainReader_;
    WalkState walkState_;
    std::uint32_t blocksLoaded_ = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> known_;
    std::vector<DescriptorFinding> descriptorFindings_;
    // Points into `descriptorFindings_`, which must not grow once Merge has begun, since a
    // reallocation would leave these pointers dangling.
    std::vector<const DescriptorFinding*> damagedDescriptors_;
    std::vector<Finding> scanned_;
    std::vector<Finding> damagedCandidates_;
    std::unordered_set<std::int64_t> evaluated_;
    std::size_t unsoundSeen_ = 0;
    std::vector<SalvageEntry> entries_;
};

// Translates the opener's refusal into the report's terms. A refusal without a counterpart of its
// own falls to SourceNotOpened.
SalvageIssue SourceIssue(ops::OpenRefusal refusal) {
    switch (refusal) {
    case ops::OpenRefusal::NotFound:
        return SalvageIssue::SourceMissing;
    case ops::OpenRefusal::Directory:
        return SalvageIssue::SourceIsFolder;
    case ops::OpenRefusal::Device:
        return SalvageIssue::SourceIsDevice;
    case ops::OpenRefusal::Pipe:
        return SalvageIssue::SourceIsPipe;
    case ops::OpenRefusal::Socket:
        return SalvageIssue::SourceIsSocket;
    case ops::OpenRefusal::NotRegular:
        return SalvageIssue::SourceNotRegular;
    default:
        return SalvageIssue::SourceNotOpened;
    }
}

} // namespace

// Checks and opens the source, then fills `report` from nothing. A failure result can come with a
// filled report: when neither header nor entry is found, the analysis has run and its findings
// stand.
platform::Result Analyse(SalvageSource& source, const std::string& path,
                         const SalvageOptions& options, SalvageReport& report) {
    report = SalvageReport{};
    // The opener's first step: a folder, a device, a FIFO or a socket is refused without
    // being opened (a FIFO would wait for a writer), a missing or unreadable file gives
    // the system's reason. Salvage then reads the file its own way, damaged or not.
    ops::OpenRefusal refusal = ops::OpenRefusal::None;
    // The check comes before Open and sets `refusal`, which picks the issue; the result keeps the
    // system's reason while its status becomes KEST_INPUT_NOT_OPENED.
    if (const platform::Result checked = ops::CheckReadableFile(path, refusal); !checked.Ok()) {
        report.issue = SourceIssue(refusal);
        return checked.WithStatus(KEST_INPUT_NOT_OPENED);
    }
    if (platform::Result opened = source.Open(path); !opened.Ok()) {
        report.issue = SalvageIssue::SourceNotOpened;
        return opened;
    }
    report.form = source.Form();
    report.headerFound = source.HeaderFound();
    report.headerFileOffset = source.HeaderFileOffset();
    Analysis(source, options, report).Run();
    // A header alone is enough for success, even when every entry is lost; the caller learns what
    // was lost from the report's entries, not from this result.
    return report.readable ? platform::Result::Success()
                           : platform::Result::Failure(KEST_NOT_ARCHIVE, 0, path, "read");
}

} // namespace kest::salvage
