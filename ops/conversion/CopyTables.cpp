// Step: every table goes from the source to the new archive through memory, in
// the list's order and under the list's spelling whatever case the source
// stored it in. The information records make the round trip through the
// temporary directory's file system as the copies did (an empty file there
// takes the attributes and times and gives them back), so the new archive
// holds exactly what adding a complete copy would have written.
#include "ops/conversion/Run.h"
#include "ops/conversion/RunFolder.h"
#include "ops/conversion/Staging.h"
#include "ops/conversion/Wording.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"

#include <cstring>

namespace kest::conversion {

namespace {

// The staged archive is handed to the disk every few megabytes while it is made, so that the
// final flush has little left to do.
constexpr std::uint64_t kWriteBackEvery = 4u << 20;
// ... and flushed through to the disk on a thread of its own every so many write-backs, so that
// the final flush waits only for what was written since.
constexpr unsigned kFlushEveryWriteBacks = 4;

} // namespace

Failure Run::CopyTables(CKestArchive& source, StagedArchive& staged, const std::string& path,
                        unsigned processors, CopiedTables& copied) {
    // Every present table's copy is noted before any is made.
    std::vector<std::string> names;
    for (std::size_t i = 0; i < kJobTableCount; ++i) {
        if (tables_[i].present) {
            names.emplace_back(kJobTableNames[i]);
        }
    }
    if (const platform::Result noted =
            names.empty() ? platform::Result::Success() : copies_->Record(names);
        !noted.Ok()) {
        // Reported as the first table's copy that cannot be made, after its line.
        const std::size_t first = static_cast<std::size_t>(JobTableIndex(names.front()));
        for (std::size_t i = 0; i <= first; ++i) {
            Emit(JobConversionEvent::ExtractEntry, copies_->PathOf(kJobTableNames[i]),
                 std::string(kJobTableNames[i]));
        }
        return ExtractFailed(noted.status, noted.systemError, names.front(), noted.path,
                             noted.action.c_str());
    }
    auto stream = std::make_unique<ConversionStream>(processors);
    (void)stream->Prepare(); // short of memory, the first table reports it
    unsigned writeBacks = 0;
    stream->SetWriteBack(
        [&] {
            (void)platform::StartWriteBack(path);
            if (++writeBacks % kFlushEveryWriteBacks == 0) {
                staged.flusher().Request();
            }
        },
        kWriteBackEvery);
    SetActiveStream(stream.get());
    struct StreamScope {
        Run& run;
        ~StreamScope() { run.SetActiveStream(nullptr); }
    } streamScope{*this};
    const std::function<bool()> stop = [this] { return Interrupted(); };
    for (std::size_t i = 0; i < kJobTableCount; ++i) {
        if (auto r = CopyTable(i, source, staged, *stream, stop, copied)) {
            return r;
        }
    }
    return std::nullopt;
}

Failure Run::CopyTable(std::size_t i, CKestArchive& source, StagedArchive& staged,
                       ConversionStream& stream, const std::function<bool()>& stop,
                       CopiedTables& copied) {
    const std::string name(kJobTableNames[i]);
    const std::string copy = copies_->PathOf(name);
    Emit(JobConversionEvent::ExtractEntry, copy, name);
    if (!tables_[i].present) {
        return std::nullopt; // the source lacks this table
    }
    if (Interrupted()) {
        return Stopped();
    }
    CLongFileDescriptor entry(&source);
    LONG_FILE_DATA info{};
    int status = entry.Open(tables_[i].blockIndex, tables_[i].slot);
    if (status == 0) {
        status = entry.GetFileInfo(&info);
    }
    if (status != 0) {
        return ExtractFailed(status, 0, name, o_.source, "extract");
    }
    LONG_FILE_DATA record{};
    platform::Result addResult;
    const platform::Result made = PassMetadata(copy, info, record, addResult);
    if (!made.Ok()) {
        return ExtractFailed(made.status, made.systemError, name, made.path, made.action.c_str());
    }

    CLongFileDescriptor entryMade;
    bool sink = staged.archive() != nullptr && !copied.addFailure;
    if (sink && !addResult.Ok()) {
        copied.addFailure = AddFailure{i, addResult.status, addResult.systemError};
        sink = false;
    }
    if (sink) {
        sink = StartEntry(entryMade, *staged.archive(), name, record, i, copied);
    }
    const ConversionStream::Outcome outcome =
        stream.Transfer(entry, info.file_size, sink ? &entryMade : nullptr, stop);
    (void)entry.Close(); // read only: nothing to lose
    if (sink && (outcome.stopped || Interrupted() || outcome.sourceStatus != 0)) {
        (void)entryMade.Delete(); // the archive is discarded; the handle must let go of it first
    }
    if (outcome.stopped || Interrupted()) {
        return Stopped();
    }
    if (outcome.sourceStatus != 0) {
        return ExtractFailed(outcome.sourceStatus,
                             CarriesSystemReason(outcome.sourceStatus) ? outcome.sourceError : 0,
                             name, o_.source, "extract");
    }
    if (!sink) {
        return std::nullopt;
    }
    if (outcome.sinkStatus != 0) {
        copied.addFailure = AddFailure{
            i, outcome.sinkStatus, CarriesSystemReason(outcome.sinkStatus) ? outcome.sinkError : 0};
        (void)entryMade.Delete(); // withdrawing: the failure above is the one reported
        return std::nullopt;
    }
    platform::ClearLastErrorNumber();
    status = entryMade.Close();
    if (status != 0) {
        copied.addFailure =
            AddFailure{i, status, CarriesSystemReason(status) ? platform::LastErrorNumber() : 0};
        return std::nullopt;
    }
    if (outcome.mismatch && !copied.mismatch) {
        copied.mismatch = i;
    }
    written_[i] = WrittenTable{true, record, outcome.written.Value(), outcome.written.Length()};
    return std::nullopt;
}

// The table's new entry, created with its record; false (the add failure noted) when it
// cannot be.
bool Run::StartEntry(CLongFileDescriptor& made, CKestArchive& archive, const std::string& name,
                     LONG_FILE_DATA& record, std::size_t i, CopiedTables& copied) {
    (void)made.SetArchive(&archive);
    platform::ClearLastErrorNumber();
    int status = made.Create(name.c_str());
    if (status == 0) {
        LONG_FILE_DATA stored{};
        (void)made.GetFileInfo(&stored); // just created: the name, the rest zero
        record.reserved = stored.reserved;
        std::memcpy(record.name, stored.name, sizeof record.name);
        status = made.SetFileInfo(&record);
        if (status != 0) {
            (void)made.Delete(); // withdrawing: the failure above is the one reported
        }
    }
    if (status != 0) {
        copied.addFailure =
            AddFailure{i, status, CarriesSystemReason(status) ? platform::LastErrorNumber() : 0};
        return false;
    }
    return true;
}

// The attributes and times of a table pass through the temporary directory's file system as
// they did when its copy was extracted and then added: an empty file under the copy's name is
// created, given the stored times and attributes, and read back the way adding reads a copy.
// Returns the failure an extraction of the copy would meet; `addFailure` gets the one adding it
// would (the record is then not complete).
platform::Result Run::PassMetadata(const std::string& copy, const LONG_FILE_DATA& info,
                                   LONG_FILE_DATA& record, platform::Result& addFailure) {
    addFailure = platform::Result::Success();
    record = LONG_FILE_DATA{};
    if (copy.size() > PACKAGER_MAX_PATH) {
        return platform::Result::Failure(KEST_OUTPUT_NOT_CREATED, 0, copy, "create");
    }
    {
        platform::File file;
        if (!file.Open(copy, platform::Access::Write, platform::Share::Read,
                       platform::Disposition::CreateAlways, platform::kOpenNoFollow)) {
            return platform::Result::Failure(KEST_OUTPUT_NOT_CREATED, file.LastError(), copy,
                                             "create");
        }
        platform::FileTimes times;
        times.creation = info.creation_time;
        times.lastAccess = info.last_access_time;
        times.lastWrite = info.last_write_time;
        (void)file.SetTimes(times); // best effort, as when extracting
    }
    (void)platform::SetAttributes(copy, info.attributes); // best effort, as when extracting
    platform::File file;
    if (!file.Open(copy, platform::Access::Read, platform::Share::Read,
                   platform::Disposition::OpenExisting)) {
        addFailure =
            platform::Result::Failure(KEST_INPUT_NOT_OPENED, file.LastError(), copy, "open");
        return platform::Result::Success();
    }
    record.attributes = platform::GetAttributes(copy);
    platform::FileTimes times;
    (void)file.GetTimes(times); // times that cannot be read are stored as 0, as when adding
    record.creation_time = times.creation;
    record.last_access_time = times.lastAccess;
    record.last_write_time = times.lastWrite;
    record.file_size = info.file_size;
    return platform::Result::Success();
}

ConversionReport Run::ExtractFailed(int status, int err, const std::string& name,
                                    const std::string& path, const char* action) {
    return Fail(ConversionFailure::Extract, platform::Result::Failure(status, err, path, action),
                WithReason(StatusMessage("extracting file", status) + " '" + name +
                               "' from archive " + Quote(o_.source),
                           err),
                name);
}

} // namespace kest::conversion
