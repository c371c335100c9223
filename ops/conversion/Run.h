// One conversion run: its state and its steps. Each step lives in a file of its
// own in this folder; Run.cpp reads them in order. A step that makes something
// hands it to a guard of the caller's scope (the run lock, the staging folder,
// the staged archive, the table copies), so that whatever way the run leaves,
// exactly what it made is undone, and the Interrupted line is printed only
// after that.
#pragma once

#include "archive/CKestArchive.h"
#include "ops/JobConversion.h"
#include "ops/JobTables.h"
#include "ops/Open.h"
#include "packager/CFilePackager.h"
#include "packager/ConversionStream.h"
#include "platform/Interrupt.h"
#include "platform/RunLock.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kest::conversion {

class RunFolder;
class StagedArchive;
class StagedDestination;

// One table of the source: where the first entry of its name is.
struct FoundTable {
    bool present = false;
    std::uint32_t blockIndex = 0;
    std::uint8_t slot = 0;
    std::uint32_t fileSize = 0;
};

// What was written for a table: its record and, behind it, the bytes by checksum.
struct WrittenTable {
    bool present = false;
    LONG_FILE_DATA record{};
    std::uint64_t checksum = 0;
    std::uint64_t length = 0;
};

// The first table that could not be added: the run reads on to its end, then reports it.
struct AddFailure {
    std::size_t table;
    int status;
    int error;
};

// What the copy step leaves for the steps after it.
struct CopiedTables {
    std::optional<AddFailure> addFailure;
    std::optional<std::size_t> mismatch; // the first table whose block did not decode back
};

using Failure = std::optional<ConversionReport>;

class Run {
public:
    Run(const JobConversionOptions& options, const JobConversionObserver& observer)
        : o_(options), observer_(observer) {}

    // The steps in order; the report of the first that fails.
    ConversionReport Execute();
    // After Execute, once everything the run made is undone: the Interrupted
    // event of a stopped run, and the signal raised again where asked.
    ConversionReport Finish(ConversionReport result);

private:
    // The steps (each in its file of that name).
    Failure TakeLock(platform::RunLock& lock);                         // Lock.cpp
    Failure MakeCopiesFolder(RunFolder& copies);                       // Clean.cpp
    Failure LocateSource();                                            // Locate.cpp
    Failure CheckDestination(StagedDestination& staging);              // Destination.cpp
    Failure OpenSource(ops::OpenedArchive& source);                    // OpenSource.cpp
    Failure SourceOpened(const ops::OpenedArchive& source);            // OpenSource.cpp
    Failure VerifySource(CKestArchive& archive);                       // Verify.cpp
    Failure CheckRoom(const StagedDestination& staging);               // Room.cpp
    void StageArchive(StagedArchive& staged, const std::string& path); // Stage.cpp
    Failure CopyTables(CKestArchive& source, StagedArchive& staged, const std::string& path,
                       unsigned processors, CopiedTables& copied);  // CopyTables.cpp
    Failure WriteCopies(CKestArchive& source, unsigned processors); // WriteCopies.cpp
    Failure PackageTables(const StagedArchive& staged, const CopiedTables& copied,
                          RunFolder& copies); // Package.cpp
    Failure ReadBack(StagedArchive& staged, const std::string& path, const CopiedTables& copied,
                     unsigned processors);                             // ReadBack.cpp
    Failure Commit(StagedArchive& staged, StagedDestination& staging); // Commit.cpp

    // Parts of the steps.
    Failure CopyTable(std::size_t i, CKestArchive& source, StagedArchive& staged,
                      ConversionStream& stream, const std::function<bool()>& stop,
                      CopiedTables& copied);
    bool StartEntry(CLongFileDescriptor& made, CKestArchive& archive, const std::string& name,
                    LONG_FILE_DATA& record, std::size_t i, CopiedTables& copied);
    platform::Result PassMetadata(const std::string& copy, const LONG_FILE_DATA& info,
                                  LONG_FILE_DATA& record, platform::Result& addFailure);
    Failure VerifyStaged(const std::string& path, unsigned processors);
    std::string CheckWritten(CKestArchive& archive, std::uint32_t blockIndex, std::uint8_t slot,
                             std::size_t table, std::vector<char>& buffer);
    ConversionReport ReadBackDiffers(const std::string& what);
    ConversionReport ExtractFailed(int status, int err, const std::string& name,
                                   const std::string& path, const char* action);
    ConversionReport WriteFailed(int status, int err, const char* action);

    // Reporting.
    void Emit(JobConversionEvent::Kind kind, const std::string& path = {},
              const std::string& name = {});
    ConversionReport Fail(ConversionFailure failure, platform::Result result, std::string message,
                          std::string table = {});
    // The failure of a library call: its status, and the system's reason when
    // the status stands for a local file operation.
    ConversionReport FailStatus(ConversionFailure failure, int status, std::string path,
                                std::string action, std::string message);
    // The report of a stopped run (its line is printed by Finish).
    ConversionReport Stopped();

    // A signal of the run's own, or the stop of the batch it is part of.
    bool Interrupted() const {
        return (interrupts_ && interrupts_->Interrupted()) || (o_.stop && o_.stop->Stopped());
    }
    // The packager and the stream that an interruption asks to stop at their next block.
    void SetActive(CFilePackager* packager);
    void SetActiveStream(ConversionStream* stream);
    void AbortActive();

    const JobConversionOptions& o_;
    const JobConversionObserver& observer_;
    std::unique_ptr<platform::InterruptScope> interrupts_;
    std::mutex activeLock_;
    CFilePackager* active_ = nullptr;
    ConversionStream* activeStream_ = nullptr;
    int openError_ = 0; // the system's reason behind the library's refusal of the source
    bool stopped_ = false;
    int stopCode_ = 0;

    RunFolder* copies_ = nullptr; // the run's private folder of the tables' copies
    std::string target_;          // the destination after following links
    bool targetExists_ = false;
    std::array<FoundTable, kJobTableCount> tables_{};
    std::array<WrittenTable, kJobTableCount> written_{};
};

} // namespace kest::conversion
