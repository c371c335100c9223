// The test as a workflow: open the archive through the one opener (a chain that does
// not load whole stays open, so the pass can say what is wrong), decode every block
// with the entries streamed to an observer, and report what was found, with the
// first volume of a set that the reads could not reach. Nothing is worded here.
#pragma once

#include "ops/ArchiveTest.h"
#include "ops/Open.h"
#include "platform/Export.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace kest::ops {

struct TestRequest {
    OpenRequest open;          // keepDamagedChain and checkVolumes are set by Test
    bool measureTotal = false; // tell the observer the bytes of data to come
};

struct TestObserver {
    // Once the archive is open, before the pass: the data bytes of its entries (0 when
    // not measured or not known).
    std::function<void(std::uint64_t total)> start;
    ArchiveTestVisitor pass; // each entry and each problem as the pass meets them
};

struct TestReport {
    OpenDetails open;           // how the open went (open.result: its failure)
    bool opened = false;        // the pass ran
    int chainStatus = 0;        // the chain did not load whole: its status
    int status = 0;             // the pass's status (7: reads failed)
    ArchiveTestSummary summary; // counted; the problems went to the observer
    // With problems or failed reads on a volume set: the first volume that is not there
    // as it should be.
    std::optional<VolumeProblem> missingVolume;
};

KEST_API TestReport Test(const TestRequest& request, const TestObserver& observer);

} // namespace kest::ops
