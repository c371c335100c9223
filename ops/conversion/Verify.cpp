// Step: the source's descriptors, checked before anything is written, and in
// the same pass the first entry of each table's name (A-Z case-insensitive),
// so that each table is then opened by its place instead of by a search.
#include "archive/ArchiveVerify.h"
#include "archive/VolumeFiles.h"
#include "ops/conversion/Run.h"
#include "ops/conversion/Wording.h"
#include "platform/FileSystem.h"

namespace kest::conversion {

namespace {

// "damaged descriptor (block 0, slot 3) of entry '~task.dat': ... (and 2 more)".
std::string DamageText(const ArchiveVerifyReport& report) {
    const ArchiveProblem& p = report.problems.front();
    std::string text = "damaged ";
    if (p.slot == VERIFY_NO_SLOT) {
        text += "descriptor block " + std::to_string(p.blockIndex);
    } else {
        text += "descriptor (block " + std::to_string(p.blockIndex) + ", slot " +
                std::to_string(p.slot) + ")";
        if (p.hasName && !p.name.empty()) {
            text += " of entry " + Quote(p.name);
        }
    }
    text += ": " + p.text;
    if (report.problemCount > 1) {
        text += " (and " + std::to_string(report.problemCount - 1) + " more)";
    }
    return text;
}

} // namespace

Failure Run::VerifySource(CKestArchive& archive) {
    ArchiveVerifyOptions options;
    options.visitor = [this](const ArchiveEntryInfo& entry) {
        if (!entry.hasName) {
            return;
        }
        const int index = JobTableIndex(entry.name);
        if (index >= 0 && !tables_[static_cast<std::size_t>(index)].present) {
            FoundTable& t = tables_[static_cast<std::size_t>(index)];
            t.present = true;
            t.blockIndex = entry.blockIndex;
            t.slot = entry.slot;
            t.fileSize = entry.fileSize;
        }
    };
    ArchiveVerifyReport report;
    platform::ClearLastErrorNumber();
    const int status = VerifyArchive(&archive, options, report);
    if (Interrupted()) {
        return Stopped();
    }
    if (status == 0) {
        return std::nullopt;
    }
    const std::string message = StatusMessage("in archive", status) + " " + Quote(o_.source);
    if (report.problems.empty()) {
        const int err = CarriesSystemReason(status) ? platform::LastErrorNumber() : 0;
        return Fail(ConversionFailure::SourceDamaged,
                    platform::Result::Failure(status, err, o_.source, "verify"),
                    WithReason(message + ": its entries cannot be checked", err));
    }
    // Reads that fail because a volume of the set is not there: the volume is named, not
    // the damage it seems to cause.
    if (const std::string missing = MissingVolumeFile(o_.source); !missing.empty()) {
        return Fail(ConversionFailure::SourceDamaged,
                    platform::Result::Failure(status, 0, missing, "verify"),
                    message + ": volume file " + Quote(missing) +
                        " is missing; nothing was written");
    }
    const ArchiveProblem& p = report.problems.front();
    return Fail(
        ConversionFailure::SourceDamaged,
        platform::Result::Failure(p.status != 0 ? p.status : status, 0, o_.source, "verify"),
        message + ": " + DamageText(report) + "; nothing was written");
}

} // namespace kest::conversion
