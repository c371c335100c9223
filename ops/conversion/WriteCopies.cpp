// After a failed add: the complete copy of every present table, from the still-open source,
// in the list's order, left for the user. A copy that cannot be written is the extraction
// failure the copying run would have met first, and is reported as such.
#include "ops/conversion/Run.h"
#include "ops/conversion/RunFolder.h"
#include "ops/conversion/Wording.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"

namespace kest::conversion {

Failure Run::WriteCopies(CKestArchive& source, unsigned processors) {
    CFilePackager packager(&source);
    // Without workers the packager codes on this thread: the same bytes either way.
    (void)packager.SetWorkerCount(processors);
    for (std::size_t i = 0; i < kJobTableCount; ++i) {
        if (!tables_[i].present) {
            continue;
        }
        const std::string name(kJobTableNames[i]);
        const std::string copy = copies_->PathOf(name);
        // The empty file of the record's round trip goes first (it may be read-only).
        copies_->RemoveMade(name);
        CLongFileDescriptor entry(&source);
        int status = entry.Open(tables_[i].blockIndex, tables_[i].slot);
        if (status == 0) {
            platform::ClearLastErrorNumber();
            SetActive(&packager);
            status = packager.ExtractFileFromArchive(&entry, copy.c_str());
            SetActive(nullptr);
            (void)entry.Close();
        }
        if (status == KEST_ABORTED || Interrupted()) {
            return Stopped();
        }
        if (status != 0) {
            return FailStatus(ConversionFailure::Extract, status, copy, "extract",
                              StatusMessage("extracting file", status) + " '" + name +
                                  "' from archive " + Quote(o_.source));
        }
    }
    return std::nullopt;
}

} // namespace kest::conversion
