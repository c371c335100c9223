/*
 * Checks the structure of an open archive through raw reads and gathers what is wrong as problems
 * in a report. The public calls clear the report, turn away a null or closed archive and build a
 * Verifier, whose Init must run before either walk because it sizes the decode buffers. The
 * whole-archive walk follows the chain of descriptor blocks, compares each file entry's start with
 * the end of what came before it, then has its record and blocks checked. The single-entry walk
 * looks up one descriptor and goes straight to those last checks, so it finds no overlaps.
 */
#include "archive/ArchiveVerify.h"

#include "archive/CKestArchive.h"
#include "archive/LongFileData.h"
#include "archive/Records.h"
#include "platform/Bytes.h"
#include "platform/Status.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace kest {

namespace {

// The media addresses offsets below 2^32 only.
constexpr std::int64_t kAddressLimit = std::int64_t{1} << 32;
// The in-memory sizes double as the sizes in the archive: slot n of a block starts at kHeadSize +
// n * kDescriptorSize, so a change to either struct's layout changes what is read.
constexpr std::uint32_t kHeadSize = sizeof(DESCRIPTOR_BLOCK_HEADER);
constexpr std::uint32_t kDescriptorSize = sizeof(DESCRIPTOR);
// The block header of a file entry's data: signature, flag, payload length, reserved.
constexpr std::uint32_t kBlockHeaderSize = 16;
constexpr std::uint32_t kFlagOffset = 4;
constexpr std::uint32_t kPayloadLengthOffset = 8;
// Every other flag value takes the raw path in CheckBlocks, where the payload length is itself the
// raw size.
constexpr std::uint32_t kFramedFlag = 1;

// Problem texts are formatted from fixed formats only.
#if defined(__GNUC__)
#define VERIFY_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define VERIFY_PRINTF_FORMAT
#endif

// Cuts the text at 159 characters, since vsnprintf keeps the last byte for the terminator.
// Arguments must match the format in type, hence the casts to long long and unsigned at the
// callers.
VERIFY_PRINTF_FORMAT std::string Format(const char* format, ...) {
    char text[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// What stands before the next data area in storage order: a descriptor block or a
// sound entry.
struct Owner {
    bool isBlock = true;
    std::uint32_t blockIndex = 0;
    std::uint8_t slot = 0;

    // Worded to end a sentence, as in "descriptor block lies inside ...".
    std::string Describe() const {
        if (isBlock) {
            return Format("descriptor block %u", blockIndex);
        }
        return Format("the data area of block %u slot %u", blockIndex, unsigned{slot});
    }
};

// One pass over one archive. It holds references only, so the archive, the options and the report
// must outlive it.
class Verifier {
public:
    Verifier(CKestArchive& archive, const ArchiveVerifyOptions& options,
             ArchiveVerifyReport& report)
        : archive_(archive), options_(options), report_(report) {}

    // The decoder's work areas, taken once for the whole pass.
    int Init() {
        report_ = ArchiveVerifyReport{};
        // CheckBlocks words its shortfall message by this: an exact sum with a decoder, "at most"
        // without one.
        report_.decoded = static_cast<bool>(options_.decoder);
        if (!options_.decoder) {
            return KEST_OK;
        }
        // Both buffers get the largest size the checks let through, so a payload that passed its
        // length test fits. A failed allocation becomes a status here instead of an exception
        // leaving the call.
        try {
            payload_.resize(VERIFY_MAX_FRAMED_PAYLOAD);
            output_.resize(VERIFY_MAX_BLOCK_RAW);
        } catch (const std::bad_alloc&) {
            return KEST_NO_SCRATCH;
        }
        return KEST_OK;
    }

    int WholeArchive();
    int OneEntry(std::uint32_t blockIndex, std::uint8_t slot);

private:
    // What is known of the entry under check. record.name may be used as a C string only while
    // hasName is true, which ReadRecord sets once it has seen the terminator.
    struct Entry {
        std::uint32_t blockIndex = 0;
        std::uint8_t slot = 0;
        DESCRIPTOR descriptor{};
        LONG_FILE_DATA record{};
        bool hasName = false;
    };

    int CheckEntry(Entry& entry);
    int CheckBlocks(Entry& entry);
    int EntryProblem(Entry& entry, int status, std::uint32_t fileBlock, std::string text);
    void BlockProblem(std::uint32_t blockIndex, std::string text, int status = KEST_READ_FAILED);
    void Add(ArchiveProblem problem);
    bool WillList() const { return report_.problems.size() < VERIFY_MAX_LISTED_PROBLEMS; }
    bool ReadRecord(Entry& entry, int& status);
    void Visit(const Entry& entry, int status);

    CKestArchive& archive_;
    const ArchiveVerifyOptions& options_;
    ArchiveVerifyReport& report_;
    // Holds the descriptor block whose slots are being walked. The entry checks read into buffers
    // of their own, because the walk still needs these bytes for the next slots.
    std::array<char, DESCRIPTOR_BLOCK_SIZE> block_{};
    std::vector<char> payload_;
    std::vector<char> output_;
};

void Verifier::Add(ArchiveProblem problem) {
    // Counted even when the list is full, since the result of the whole pass rests on this count
    // and not on the length of the list.
    ++report_.problemCount;
    if (WillList()) {
        report_.problems.push_back(std::move(problem));
    }
}

// For damage to the chain of blocks, which belongs to no entry: VERIFY_NO_SLOT tells such a
// problem from one with a slot.
void Verifier::BlockProblem(std::uint32_t blockIndex, std::string text, int status) {
    ArchiveProblem problem;
    problem.blockIndex = blockIndex;
    problem.slot = VERIFY_NO_SLOT;
    problem.status = status;
    problem.text = std::move(text);
    Add(std::move(problem));
}

// Hands back the status it was given, so a check can record its problem and return in one
// statement. Blocks are numbered from 1; a fileBlock of 0 means that no single block is to blame.
int Verifier::EntryProblem(Entry& entry, int status, std::uint32_t fileBlock, std::string text) {
    ArchiveProblem problem;
    problem.blockIndex = entry.blockIndex;
    problem.slot = entry.slot;
    problem.hasName = entry.hasName;
    if (entry.hasName) {
        problem.name = entry.record.name;
    }
    problem.status = status;
    problem.fileBlock = fileBlock;
    problem.text = std::move(text);
    Add(std::move(problem));
    return status;
}

// Called once for each entry counted in entriesChecked, sound or not. Without a terminated name
// the visitor gets an empty name and a size of 0.
void Verifier::Visit(const Entry& entry, int status) {
    if (!options_.visitor) {
        return;
    }
    ArchiveEntryInfo info;
    info.blockIndex = entry.blockIndex;
    info.slot = entry.slot;
    info.hasName = entry.hasName;
    info.name = entry.hasName ? entry.record.name : "";
    info.fileSize = entry.hasName ? entry.record.file_size : 0;
    info.status = status;
    options_.visitor(info);
}

// Reads the record and takes its name when it is terminated inside its field.
bool Verifier::ReadRecord(Entry& entry, int& status) {
    std::array<char, LONG_FILE_DATA_SIZE> bytes{};
    status = archive_.RawRead(entry.descriptor.data_offset, bytes.data(), LONG_FILE_DATA_SIZE);
    if (status != KEST_OK) {
        return false;
    }
    LoadRecord(entry.record, bytes.data());
    // The search stops at the end of the field, so a damaged name cannot lead it into what
    // follows. A missing terminator is no read error: the result is still true, and the caller has
    // to look at hasName.
    entry.hasName = std::memchr(entry.record.name, '\0', sizeof entry.record.name) != nullptr;
    return true;
}

// Stops at the first problem, so an entry adds at most one. Both callers have already made sure
// that data_size covers the record.
int Verifier::CheckEntry(Entry& entry) {
    const DESCRIPTOR& d = entry.descriptor;
    // The size is subtracted from the limit because adding it to a damaged offset near the 64-bit
    // maximum would overflow. For 100 bytes the last accepted offset is 4294967296 - 100 =
    // 4294967196.
    if (d.data_offset < 0 || d.data_offset > kAddressLimit - std::int64_t{d.data_size}) {
        return EntryProblem(entry, KEST_READ_FAILED, 0,
                            Format("data area at %lld (%u bytes) lies outside the archive",
                                   static_cast<long long>(d.data_offset), d.data_size));
    }
    int status = KEST_OK;
    if (!ReadRecord(entry, status)) {
        return EntryProblem(entry, status, 0, "the information record cannot be read");
    }
    if (!entry.hasName) {
        return EntryProblem(entry, KEST_READ_FAILED, 0,
                            "the name is not terminated inside its 256-byte field");
    }
    if (entry.record.name[0] == '\0') {
        // What a shifted or zeroed record reads as; no writer stores a file without a
        // name, and none could be extracted under it.
        return EntryProblem(entry, KEST_READ_FAILED, 0, "the name is empty");
    }
    return CheckBlocks(entry);
}

// Walks the blocks behind the record the way a reader takes them, holding each framed
// block to [1, VERIFY_MAX_BLOCK_RAW] raw bytes unless it is decoded. Every verdict is
// one that holds whatever those blocks decode to.
int Verifier::CheckBlocks(Entry& entry) {
    const std::int64_t start = entry.descriptor.data_offset;
    const std::uint32_t size = entry.descriptor.data_size;
    const std::uint32_t fileSize = entry.record.file_size;
    std::uint64_t least = 0; // raw bytes the blocks so far yield at least
    std::uint64_t most = 0;  // and at most
    // Never passes size: each step forward is first tested against size - position, so that
    // unsigned subtraction cannot wrap.
    std::uint32_t position = LONG_FILE_DATA_SIZE;
    std::uint32_t number = 0;
    // Each round moves at least 17 bytes on within the data area.
    while (position < size) {
        // Tested before the next block is counted, hence number + 1 in the problem. With a
        // recorded size of 10 and a first raw block of 10 bytes, anything further is reported as
        // block 2; for an empty file this already holds in the first round.
        if (least >= fileSize) {
            // A reader stops at the recorded size: whatever follows is never read.
            return EntryProblem(
                entry, KEST_READ_FAILED, number + 1,
                number == 0 ? Format("%u bytes behind the record of an empty file", size - position)
                            : Format("%u bytes behind block %u, which completes the recorded size",
                                     size - position, number));
        }
        ++number;
        if (size - position < kBlockHeaderSize) {
            return EntryProblem(entry, KEST_READ_FAILED, number,
                                Format("block %u: header runs past the data size", number));
        }
        std::array<char, kBlockHeaderSize> header{};
        int status = archive_.RawRead(start + position, header.data(), kBlockHeaderSize);
        if (status != KEST_OK) {
            return EntryProblem(entry, status, number,
                                Format("block %u: header cannot be read", number));
        }
        // From here position stands at the payload, which the length test below relies on.
        position += kBlockHeaderSize;
        const std::uint32_t flag = LoadLE32(header.data() + kFlagOffset);
        const std::uint32_t length = LoadLE32(header.data() + kPayloadLengthOffset);
        if (length == 0) {
            return EntryProblem(entry, KEST_READ_FAILED, number,
                                Format("block %u is empty", number));
        }
        // Compared with what is left, as position + length could wrap in 32 bits. With 30 bytes
        // left, a length of 50 runs past by 20.
        if (length > size - position) {
            return EntryProblem(
                entry, KEST_READ_FAILED, number,
                Format("block %u: payload of %u bytes runs past the data size by %u", number,
                       length, length - (size - position)));
        }
        if (flag == kFramedFlag) {
            // Must come before the read: payload_ has room for exactly this many bytes.
            if (length > VERIFY_MAX_FRAMED_PAYLOAD) {
                return EntryProblem(
                    entry, KEST_DECOMPRESS_FAILED, number,
                    Format("block %u: compressed payload of %u bytes is longer than %u", number,
                           length, VERIFY_MAX_FRAMED_PAYLOAD));
            }
            if (options_.decoder) {
                status = archive_.RawRead(start + position, payload_.data(), length);
                if (status != KEST_OK) {
                    return EntryProblem(entry, status, number,
                                        Format("block %u: payload cannot be read", number));
                }
                std::uint32_t produced = 0;
                status = options_.decoder(payload_.data(), length, output_.data(),
                                          VERIFY_MAX_BLOCK_RAW, produced);
                if (status != KEST_OK) {
                    return EntryProblem(entry, status, number,
                                        Format("block %u does not decode", number));
                }
                // The count comes from the decoder, so it is held to the same range that is
                // assumed for a block that is not decoded.
                if (produced == 0 || produced > VERIFY_MAX_BLOCK_RAW) {
                    return EntryProblem(entry, KEST_DECOMPRESS_FAILED, number,
                                        Format("block %u decodes to %u bytes", number, produced));
                }
                least += produced;
                most += produced;
            } else {
                // Undecoded, the block may hold anything from one byte to the maximum. With a
                // recorded size of 2, two such blocks bring least to 2, and a third is reported
                // whatever the first two decode to.
                least += 1;
                most += VERIFY_MAX_BLOCK_RAW;
            }
        } else {
            if (length > VERIFY_MAX_BLOCK_RAW) {
                return EntryProblem(entry, KEST_DECOMPRESS_FAILED, number,
                                    Format("block %u: raw payload of %u bytes is longer than %u",
                                           number, length, VERIFY_MAX_BLOCK_RAW));
            }
            least += length;
            most += length;
        }
        // Equality is the proper end of a file and passes. With a recorded size of 10, two raw
        // blocks of 6 bytes give 12 and fail at block 2.
        if (least > fileSize) {
            return EntryProblem(
                entry, KEST_TOO_MUCH_DATA, number,
                Format("blocks 1 to %u hold more than the recorded size of %u bytes", number,
                       fileSize));
        }
        position += length;
    }
    // Too short even at the upper bound. A record with no blocks passes only if the recorded size
    // is 0.
    if (most < fileSize) {
        return EntryProblem(entry, KEST_READ_FAILED, 0,
                            report_.decoded
                                ? Format("the blocks hold %llu of the recorded %u bytes",
                                         static_cast<unsigned long long>(most), fileSize)
                                : Format("the blocks hold at most %llu of the recorded %u bytes",
                                         static_cast<unsigned long long>(most), fileSize));
    }
    return KEST_OK;
}

int Verifier::WholeArchive() {
    // Storage order is creation order: every block and every sound entry's data area
    // must begin at or behind the end of what came before it.
    std::int64_t end = FIRST_BLOCK_OFFSET;
    // Names what `end` belongs to; the two must change together or the overlap messages point at
    // the wrong place.
    Owner owner;
    std::int64_t blockOffset = FIRST_BLOCK_OFFSET;
    // Ends: each round reads a block at an offset beyond the previous block, and the
    // media reads nothing at or beyond 2^32.
    for (std::uint32_t blockIndex = 0; blockOffset != 0; ++blockIndex) {
        const int status = archive_.RawRead(blockOffset, block_.data(), DESCRIPTOR_BLOCK_SIZE);
        if (status != KEST_OK) {
            BlockProblem(blockIndex,
                         Format("descriptor block at %lld cannot be read",
                                static_cast<long long>(blockOffset)),
                         status);
            // The link to the next block is in the bytes that could not be read, so the walk ends
            // here; the problem just added decides the result.
            break;
        }
        ++report_.descriptorBlocks;
        if (blockOffset < end) {
            BlockProblem(blockIndex, "descriptor block lies inside " + owner.Describe());
        }
        // The end never moves back for a block that lies inside an earlier area.
        if (blockOffset + std::int64_t{DESCRIPTOR_BLOCK_SIZE} > end) {
            end = blockOffset + DESCRIPTOR_BLOCK_SIZE;
            owner = Owner{true, blockIndex, 0};
        }
        DESCRIPTOR_BLOCK_HEADER head{};
        LoadRecord(head, block_.data());
        if (head.used_count > DESCRIPTORS_PER_BLOCK) {
            BlockProblem(blockIndex, Format("descriptor block counts %u slots, more than 128",
                                            unsigned{head.used_count}));
            // With an impossible count neither the slots nor the link of this block are used.
            break;
        }
        for (std::uint32_t slot = 0; slot < head.used_count; ++slot) {
            Entry entry;
            entry.blockIndex = blockIndex;
            // Fits: the count was held to 128 above, so slot is at most 127.
            entry.slot = static_cast<std::uint8_t>(slot);
            LoadRecord(entry.descriptor, block_.data() + kHeadSize + slot * kDescriptorSize);
            if (entry.descriptor.type != DESCRIPTOR_TYPE_FILE) {
                continue;
            }
            // Too small to hold the information record: counted as skipped, but neither a problem
            // nor shown to the visitor.
            if (entry.descriptor.data_size < LONG_FILE_DATA_SIZE) {
                ++report_.entriesSkipped;
                continue;
            }
            ++report_.entriesChecked;
            if (entry.descriptor.data_offset < end) {
                // Not read any further: many descriptors pointing at one record must cost
                // no more than their slots. The name is read, and the text made, only for
                // a problem that is listed.
                if (!WillList()) {
                    ++report_.problemCount;
                    Visit(entry, KEST_READ_FAILED);
                    continue;
                }
                int ignored = KEST_OK;
                // The read serves only to put a name to the problem. If it fails or is left out,
                // hasName stays false and the entry is reported by its place.
                if (entry.descriptor.data_offset >= 0) {
                    ReadRecord(entry, ignored);
                }
                Visit(entry,
                      EntryProblem(entry, KEST_READ_FAILED, 0,
                                   Format("data area at %lld starts before the end of ",
                                          static_cast<long long>(entry.descriptor.data_offset)) +
                                       owner.Describe()));
                continue;
            }
            const int entryStatus = CheckEntry(entry);
            Visit(entry, entryStatus);
            if (entryStatus == KEST_OK) {
                // Only a sound entry's extent is trusted to find the overlaps of others:
                // a damaged size would otherwise make every later entry look damaged too.
                end = entry.descriptor.data_offset + entry.descriptor.data_size;
                // Gaps are allowed, only overlaps are not: with `end` at 1000, an entry at 1200 of
                // 300 bytes moves it to 1500.
                owner = Owner{false, blockIndex, entry.slot};
            }
        }
        // Slots are handed out in ascending order, the count written before the slot:
        // a slot at or above the count is all zero in every archive a writer left,
        // interrupted or not. Bytes there mean the block itself is damaged (a shifted
        // block reads a count of 0 over slots full of descriptors) and its entries would
        // be dropped without a word.
        for (std::uint32_t slot = head.used_count; slot < DESCRIPTORS_PER_BLOCK; ++slot) {
            const char* bytes = block_.data() + kHeadSize + slot * kDescriptorSize;
            if (std::any_of(bytes, bytes + kDescriptorSize, [](char c) { return c != 0; })) {
                // Filled in by hand, as it has a slot but no entry behind it; the visitor is not
                // called for it.
                ArchiveProblem problem;
                problem.blockIndex = blockIndex;
                problem.slot = static_cast<int>(slot);
                problem.status = KEST_READ_FAILED;
                problem.text = Format("slot %u lies above the block's count of %u used slots "
                                      "but is not empty",
                                      slot, unsigned{head.used_count});
                Add(std::move(problem));
                // One report per block is enough. This leaves only the scan of the slots; the walk
                // goes on to the next block.
                break;
            }
        }
        const std::int64_t next = head.next_block_offset;
        // Zero ends the chain. Any other link must lead at least a whole block forward, which also
        // catches negative offsets and a block linking to itself, and keeps the walk from going
        // round in circles.
        if (next != 0 && next < blockOffset + std::int64_t{DESCRIPTOR_BLOCK_SIZE}) {
            BlockProblem(blockIndex, Format("descriptor block links back to offset %lld",
                                            static_cast<long long>(next)));
            break;
        }
        blockOffset = next;
    }
    // One status for every kind of damage; the particular ones are in the listed problems and in
    // what the visitor was given.
    return report_.problemCount == 0 ? KEST_OK : KEST_READ_FAILED;
}

// A failed lookup or read of the descriptor is returned as a status only and adds no problem to
// the report.
int Verifier::OneEntry(std::uint32_t blockIndex, std::uint8_t slot) {
    std::int64_t offset = 0;
    int status = archive_.GetDescriptorOffset(blockIndex, slot, offset);
    if (status != KEST_OK) {
        return status;
    }
    std::array<char, kDescriptorSize> bytes{};
    status = archive_.RawRead(offset, bytes.data(), kDescriptorSize);
    if (status != KEST_OK) {
        return status;
    }
    Entry entry;
    entry.blockIndex = blockIndex;
    entry.slot = slot;
    LoadRecord(entry.descriptor, bytes.data());
    if (entry.descriptor.type != DESCRIPTOR_TYPE_FILE) {
        return KEST_NOT_FILE_ENTRY;
    }
    if (entry.descriptor.data_size < LONG_FILE_DATA_SIZE) {
        ++report_.entriesSkipped;
        return KEST_NOT_FILE_ENTRY;
    }
    ++report_.entriesChecked;
    status = CheckEntry(entry);
    Visit(entry, status);
    return status;
}

// The null test has to come first, as IsOpen is called through the pointer.
int Prepare(CKestArchive* archive) {
    if (archive == nullptr) {
        return KEST_NOT_ARCHIVE;
    }
    if (archive->IsOpen() == 0) {
        return KEST_NOT_OPEN;
    }
    return KEST_OK;
}

} // namespace

int VerifyArchive(CKestArchive* archive, ArchiveVerifyReport& report) {
    // The temporary options live until this call returns, as long as the Verifier's reference to
    // them is in use.
    return VerifyArchive(archive, ArchiveVerifyOptions{}, report);
}

int VerifyArchive(CKestArchive* archive, const ArchiveVerifyOptions& options,
                  ArchiveVerifyReport& report) {
    // Cleared before the archive is looked at, so that a refused call leaves no results of an
    // earlier one behind.
    report = ArchiveVerifyReport{};
    int status = Prepare(archive);
    if (status != KEST_OK) {
        return status;
    }
    Verifier verifier(*archive, options, report);
    status = verifier.Init();
    if (status != KEST_OK) {
        return status;
    }
    return verifier.WholeArchive();
}

// Unlike the whole pass, this returns the entry's own status, such as KEST_TOO_MUCH_DATA.
int VerifyArchiveEntry(CKestArchive* archive, std::uint32_t blockIndex, std::uint8_t slot,
                       const ArchiveVerifyOptions& options, ArchiveVerifyReport& report) {
    report = ArchiveVerifyReport{};
    int status = Prepare(archive);
    if (status != KEST_OK) {
        return status;
    }
    Verifier verifier(*archive, options, report);
    status = verifier.Init();
    if (status != KEST_OK) {
        return status;
    }
    return verifier.OneEntry(blockIndex, slot);
}

} // namespace kest
