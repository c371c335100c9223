#include "ops/ArchiveTest.h"

#include "archive/CKestArchive.h"
#include "archive/Records.h"
#include "compress/CBlockCodec.h"
#include "packager/CFilePackager.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/Bytes.h"
#include "platform/LibraryInfo.h"
#include "platform/Status.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <utility>

namespace kest {

// The verification reads blocks with the limits of the file-entry layer and of
// extraction, whose layout it cannot include.
static_assert(VERIFY_MAX_BLOCK_RAW == PACKAGER_TRANSFER_SIZE);
static_assert(VERIFY_MAX_FRAMED_PAYLOAD == PACKAGER_TRANSFER_SIZE + 2 * SCRATCH_SLACK);
static_assert(offsetof(FILE_BLOCK_HEADER, flag) == 4);
static_assert(offsetof(FILE_BLOCK_HEADER, payload_length) == 8);
static_assert(FILE_BLOCK_HEADER_SIZE == 16 && FILE_BLOCK_FRAMED == 1);

namespace {

// Decodes framed blocks as ReadCompressedBlock does: any codec failure is 19. `produced`
// adds up the raw bytes the decoded blocks gave.
ArchiveVerifyOptions WithCodec(CBlockCodec& codec, const ArchiveEntryVisitor& visitor,
                               std::uint64_t* decoded = nullptr) {
    ArchiveVerifyOptions options;
    options.visitor = visitor;
    options.decoder = [&codec, decoded](const char* payload, std::uint32_t length, char* output,
                                        std::uint32_t capacity, std::uint32_t& produced) {
        std::uint32_t room = capacity;
        if (codec.DecompressBlock(payload, length, output, room) != BLOCK_OK || room > capacity) {
            return static_cast<int>(KEST_DECOMPRESS_FAILED);
        }
        produced = room;
        if (decoded != nullptr) {
            *decoded += room;
        }
        return static_cast<int>(KEST_OK);
    };
    return options;
}

// Walks the chain from 2620 as the verification does (stopping where it stops: a block
// that cannot be read, a count above 128, a link that does not lead past its block) and
// reports each used slot whose type is neither 0 nor 1.
void FindUndefinedSlots(CKestArchive& archive,
                        const std::function<void(const ArchiveProblem&)>& report) {
    std::array<char, DESCRIPTOR_BLOCK_SIZE> block{};
    std::int64_t offset = FIRST_BLOCK_OFFSET;
    // Ends: every round moves past the block it read, and the media reads nothing at or
    // beyond 2^32.
    for (std::uint32_t index = 0; offset != 0; ++index) {
        if (archive.RawRead(offset, block.data(), DESCRIPTOR_BLOCK_SIZE) != KEST_OK) {
            return;
        }
        DESCRIPTOR_BLOCK_HEADER head{};
        LoadRecord(head, block.data());
        if (head.used_count > DESCRIPTORS_PER_BLOCK) {
            return;
        }
        for (std::uint32_t slot = 0; slot < head.used_count; ++slot) {
            DESCRIPTOR d{};
            LoadRecord(d, block.data() + sizeof(DESCRIPTOR_BLOCK_HEADER) + slot * sizeof d);
            if (d.type == DESCRIPTOR_TYPE_FILE || d.type == DESCRIPTOR_TYPE_DELETED) {
                continue;
            }
            ArchiveProblem problem;
            problem.blockIndex = index;
            problem.slot = static_cast<int>(slot);
            problem.status = KEST_READ_FAILED;
            char text[120];
            std::snprintf(text, sizeof text,
                          "used slot of type %lu, neither a file entry (1) nor deleted (0): "
                          "whatever it held is not listed",
                          static_cast<unsigned long>(d.type));
            problem.text = text;
            report(problem);
        }
        const std::int64_t next = head.next_block_offset;
        if (next != 0 && next < offset + std::int64_t{DESCRIPTOR_BLOCK_SIZE}) {
            return;
        }
        offset = next;
    }
}

} // namespace

int TestArchive(CKestArchive* archive, const ArchiveTestVisitor& visitor,
                ArchiveTestSummary& summary) {
    summary = ArchiveTestSummary{};
    CBlockCodec codec;
    ArchiveVerifyReport report;
    std::uint64_t decoded = 0; // by the framed blocks of the entry being checked
    auto problems = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (visitor.problem) {
                visitor.problem(report.problems[i]);
            }
        }
    };
    // The pass lists an entry's problem just before it visits the entry. Handing on the
    // listed problems at each visit and emptying the list keeps it far below its limit,
    // so that every entry's problem arrives with its text and its name.
    ArchiveEntryVisitor each = [&](const ArchiveEntryInfo& e) {
        const ArchiveProblem* own = nullptr;
        std::size_t before = report.problems.size();
        if (e.status != KEST_OK && before != 0) {
            const ArchiveProblem& last = report.problems.back();
            if (last.blockIndex == e.blockIndex && last.slot == int{e.slot}) {
                own = &last;
                --before;
            }
        }
        problems(before);
        ArchiveProblem fallback;
        if (e.status != KEST_OK && own == nullptr) {
            // Not listed (the list was full of problems of the chain itself).
            fallback.blockIndex = e.blockIndex;
            fallback.slot = e.slot;
            fallback.hasName = e.hasName;
            fallback.name = e.hasName ? e.name : "";
            fallback.status = e.status;
            fallback.text = "damaged: " + StatusText(e.status);
            own = &fallback;
        }
        if (e.status == KEST_OK) {
            ++summary.entriesSound;
            summary.decodedBytes += decoded;
            summary.rawBytes += e.fileSize - decoded; // the sums are exact for a sound entry
        }
        decoded = 0;
        if (visitor.entry) {
            visitor.entry(e, own);
        }
        report.problems.clear();
    };
    const int status = VerifyArchive(archive, WithCodec(codec, each, &decoded), report);
    if (status != KEST_OK && status != KEST_READ_FAILED) {
        return status;
    }
    problems(report.problems.size());
    report.problems.clear();
    FindUndefinedSlots(*archive, [&](const ArchiveProblem& p) {
        ++summary.undefinedSlots;
        ++report.problemCount;
        if (visitor.problem) {
            visitor.problem(p);
        }
    });
    summary.descriptorBlocks = report.descriptorBlocks;
    summary.entriesChecked = report.entriesChecked;
    summary.entriesSkipped = report.entriesSkipped;
    summary.problemCount = report.problemCount;
    return summary.problemCount == 0 ? KEST_OK : KEST_READ_FAILED;
}

int TestArchive(CKestArchive* archive, ArchiveVerifyReport& report,
                const ArchiveEntryVisitor& visitor) {
    report = ArchiveVerifyReport{};
    ArchiveVerifyReport kept;
    auto keep = [&kept](const ArchiveProblem& p) {
        ++kept.problemCount;
        if (kept.problems.size() < VERIFY_MAX_LISTED_PROBLEMS) {
            kept.problems.push_back(p);
        }
    };
    ArchiveTestVisitor streamed;
    streamed.problem = keep;
    streamed.entry = [&](const ArchiveEntryInfo& e, const ArchiveProblem* problem) {
        if (problem != nullptr) {
            keep(*problem);
        }
        if (visitor) {
            visitor(e);
        }
    };
    ArchiveTestSummary summary;
    const int status = TestArchive(archive, streamed, summary);
    if (status != KEST_OK && status != KEST_READ_FAILED) {
        return status;
    }
    report = std::move(kept);
    report.descriptorBlocks = summary.descriptorBlocks;
    report.entriesChecked = summary.entriesChecked;
    report.entriesSkipped = summary.entriesSkipped;
    report.decoded = true;
    return status;
}

int TestArchiveEntry(CKestArchive* archive, std::uint32_t blockIndex, std::uint8_t slot,
                     ArchiveVerifyReport& report) {
    CBlockCodec codec;
    return VerifyArchiveEntry(archive, blockIndex, slot, WithCodec(codec, {}), report);
}

} // namespace kest
