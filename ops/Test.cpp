#include "ops/Test.h"

#include "packager/CFilePackager.h"
#include "platform/Status.h"

namespace kest::ops {

TestReport Test(const TestRequest& request, const TestObserver& observer) {
    TestReport report;
    OpenRequest open = request.open;
    open.keepDamagedChain = true; // the pass says what is wrong with the chain
    open.checkVolumes = false;    // a missing volume is damage the pass reports
    OpenedArchive opened;
    const platform::Result r = OpenArchive(open, opened);
    report.open = opened;
    if (!r) {
        return report;
    }
    report.opened = true;
    report.chainStatus = opened.chainStatus;
    std::uint64_t total = 0;
    if (request.measureTotal) {
        CFilePackager sizes(&opened.archive);
        std::int64_t t = 0;
        total = sizes.GetTotalFileDataSize(t) == 0 && t > 0 ? static_cast<std::uint64_t>(t) : 0;
    }
    if (observer.start) {
        observer.start(total);
    }
    report.status = TestArchive(&opened.archive, observer.pass, report.summary);
    opened.Close();
    // Reads that failed on a volume set: name the volume that is not there, after the
    // user had the chance to find it.
    if (report.summary.problemCount > 0 || report.status == KEST_READ_FAILED) {
        report.missingVolume = FindMissingVolume(open.path, KEST_READ_FAILED);
    }
    return report;
}

} // namespace kest::ops
