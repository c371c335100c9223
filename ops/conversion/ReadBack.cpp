// Step: the new archive, closed and read once more from the file system:
// exactly the tables written, in order, each with the record and the bytes (by
// checksum) that were written. A write the file system lost or changed shows
// here, before the destination is replaced.
#include "archive/CKestFindFile.h"
#include "ops/conversion/Run.h"
#include "ops/conversion/Staging.h"
#include "ops/conversion/Wording.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace kest::conversion {

namespace {

// Reads of the final check of the staged archive.
constexpr std::uint32_t kVerifyChunk = 512 * 1024;

// Where a worker finds an entry: block index and slot let it open the entry directly, and `table`
// picks the name and the written record to compare with.
struct Listed {
    std::size_t table;
    std::uint32_t blockIndex;
    std::uint8_t slot;
};

} // namespace

Failure Run::ReadBack(StagedArchive& staged, const std::string& path, const CopiedTables& copied,
                      unsigned processors) {
    // The archive is closed before it is opened again by path, and a failed close ends the step as
    // a write failure.
    const int closeStatus = staged.Close();
    if (closeStatus != 0) {
        return WriteFailed(closeStatus,
                           CarriesSystemReason(closeStatus) ? platform::LastErrorNumber() : 0,
                           "write");
    }
    // A block that did not decode back while copying already settles the result, so the archive is
    // not read again.
    if (copied.mismatch) {
        return ReadBackDiffers(std::string(kJobTableNames[*copied.mismatch]) + ": contents");
    }
    return VerifyStaged(path, processors);
}

// The report names the destination from the options, though the file that was read is the staged
// one; it carries no system error.
ConversionReport Run::ReadBackDiffers(const std::string& what) {
    return Fail(ConversionFailure::Write,
                platform::Result::Failure(KEST_WRITE_FAILED, 0, o_.destination, "read back"),
                StatusMessage("writing archive", KEST_WRITE_FAILED) + " " + Quote(o_.destination) +
                    ": the new archive does not read back as written (" + what +
                    "); nothing was changed");
}

// The entries are listed once and then read on several threads, each with an archive handle
// of its own.
Failure Run::VerifyStaged(const std::string& path, unsigned processors) {
    // Filled before any worker starts and only read afterwards, so the workers share it without
    // the lock.
    std::vector<Listed> listed;
    {
        CKestArchive archive;
        const int openStatus = archive.OpenArchiveFile(path.c_str(), 1);
        if (openStatus != 0) {
            return FailStatus(ConversionFailure::Write, openStatus, o_.destination, "read back",
                              StatusMessage("reading back archive", openStatus) + " " +
                                  Quote(o_.destination));
        }
        CKestFindFile finder(&archive);
        std::size_t next = 0; // list position the next entry must have
        int status = finder.FindFirstFileA(nullptr);
        for (; status == 0; status = finder.FindNextFileA()) {
            // Absent tables are passed over: with tables 0 and 2 present, the second entry must be
            // table 2. A repeated name fails too, since `next` has already moved on.
            while (next < kJobTableCount && !tables_[next].present) {
                ++next;
            }
            const std::string name = finder.GetFoundName();
            if (next == kJobTableCount || name != kJobTableNames[next]) {
                return ReadBackDiffers("unexpected entry " + Quote(name));
            }
            listed.push_back({next, finder.GetFoundBlockIndex(), finder.GetFoundSlot()});
            ++next;
        }
        // The loop ends on any nonzero status; only this one means that the whole list was seen.
        if (status != KEST_NO_MORE_ENTRIES) {
            return ReadBackDiffers("entry list: status " + std::to_string(status));
        }
        while (next < kJobTableCount && !tables_[next].present) {
            ++next;
        }
        if (next != kJobTableCount) {
            return ReadBackDiffers(std::string(kJobTableNames[next]) + " missing");
        }
    }

    std::mutex lock;
    std::string firstProblem;
    // Higher than any table index, so the first difference found is always lower and replaces it.
    std::size_t firstTable = kJobTableCount;
    std::atomic<std::size_t> nextJob{0};
    std::atomic<bool> quit{false};
    const auto work = [&] {
        CKestArchive archive;
        if (archive.OpenArchiveFile(path.c_str(), 1) != 0) {
            std::lock_guard<std::mutex> g(lock);
            // Table 0 keeps a later difference from replacing this message, as the test below asks
            // for a lower index.
            if (firstProblem.empty()) {
                firstProblem = "cannot be opened again";
                firstTable = 0;
            }
            quit = true;
            return;
        }
        std::vector<char> buffer(kVerifyChunk);
        // Each fetch of the counter hands an entry to one thread only; `quit` is seen between
        // entries, not within one.
        for (std::size_t j = nextJob++; j < listed.size() && !quit; j = nextJob++) {
            const std::string problem = CheckWritten(archive, listed[j].blockIndex, listed[j].slot,
                                                     listed[j].table, buffer);
            if (!problem.empty()) {
                std::lock_guard<std::mutex> g(lock);
                // The first table of the list that differs, whichever thread saw it first.
                if (listed[j].table < firstTable) {
                    firstProblem = problem;
                    firstTable = listed[j].table;
                }
            }
        }
    };
    // At most 8, no more than there are entries, and at least 1: 16 processors and 5 entries give
    // 5, an empty list gives 1. The calling thread is one of them, so the pool loop counts from 1.
    unsigned threads =
        std::max(1u, std::min({processors, 8u, static_cast<unsigned>(listed.size())}));
    std::vector<std::thread> pool;
    // An exception escaping from here would destroy joinable threads, which terminates the
    // process.
    try {
        for (unsigned t = 1; t < threads; ++t) {
            pool.emplace_back(work);
        }
    } catch (...) {
        // Fewer threads than asked for: the ones that started share the work.
    }
    work();
    // Joined before the problem is read without the lock, and before the locals that the workers
    // refer to go away.
    for (auto& t : pool) {
        t.join();
    }
    // Must come before the verdict: an interrupted CheckWritten returns an empty text, the same as
    // for an equal entry.
    if (Interrupted()) {
        return Stopped();
    }
    if (!firstProblem.empty()) {
        return ReadBackDiffers(firstProblem);
    }
    return std::nullopt;
}

// One entry of the staged archive against what was written for it; empty when equal.
std::string Run::CheckWritten(CKestArchive& archive, std::uint32_t blockIndex, std::uint8_t slot,
                              std::size_t table, std::vector<char>& buffer) {
    const std::string name(kJobTableNames[table]);
    const WrittenTable& w = written_[table];
    CLongFileDescriptor entry(&archive);
    int status = entry.Open(blockIndex, slot);
    LONG_FILE_DATA info{};
    if (status == 0) {
        status = entry.GetFileInfo(&info);
    }
    if (status != 0) {
        return name + ": status " + std::to_string(status);
    }
    if (info.file_size != w.record.file_size) {
        return name + ": size";
    }
    // The name is compared over its whole array, so bytes behind the terminator count as well.
    if (info.attributes != w.record.attributes || info.reserved != w.record.reserved ||
        info.creation_time != w.record.creation_time ||
        info.last_access_time != w.record.last_access_time ||
        info.last_write_time != w.record.last_write_time ||
        std::memcmp(info.name, w.record.name, sizeof info.name) != 0) {
        return name + ": information record";
    }
    std::uint32_t dataSize = 0;
    if (entry.GetFileDataSize(dataSize) != 0 || dataSize != w.length) {
        return name + ": contents";
    }
    StreamChecksum sum;
    std::uint32_t left = dataSize;
    // Read in pieces of the buffer's size: 1,200,000 bytes come as 524,288, 524,288 and 151,424.
    // An entry without data skips the loop and still has its checksum compared.
    while (left != 0) {
        if (Interrupted()) {
            return {};
        }
        const std::uint32_t n =
            std::min<std::uint32_t>(left, static_cast<std::uint32_t>(buffer.size()));
        if (entry.Read(buffer.data(), n) != 0) {
            return name + ": contents";
        }
        sum.Add(buffer.data(), n);
        left -= n;
    }
    (void)entry.Close();
    if (sum.Value() != w.checksum) {
        return name + ": contents";
    }
    return {};
}

} // namespace kest::conversion
