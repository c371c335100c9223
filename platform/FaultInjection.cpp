// The fault seam's counters: inert until a test arms a fault.
#include "platform/FaultInjection.h"

#include <array>
#include <atomic>

namespace kest::platform {
namespace {

std::array<std::atomic<std::uint64_t>, kFaultOpCount> g_counts{};
std::atomic<int> g_armedOp{-1};
std::atomic<std::uint64_t> g_armedNth{0};
std::atomic<bool> g_fired{false};

} // namespace

void ArmFault(FaultOp op, std::uint64_t nth) {
    // Disarming comes first, so that calls made during the reset cannot match a half-set fault.
    g_armedOp.store(-1);
    for (auto& c : g_counts) {
        c.store(0);
    }
    g_fired.store(false);
    g_armedNth.store(nth);
    g_armedOp.store(nth == 0 ? -1 : static_cast<int>(op));
}

void DisarmFaults() {
    ArmFault(FaultOp::Write, 0);
}

std::uint64_t FaultCallCount(FaultOp op) {
    return g_counts[static_cast<std::size_t>(op)].load();
}

bool FaultFired() {
    return g_fired.load();
}

bool FaultHit(FaultOp op) {
    // Calls count even while nothing is armed. With nth 3, the calls numbered 1 and 2 pass, number
    // 3 fails, and those from 4 on pass again, so a fault fires once until it is armed anew.
    const std::uint64_t n = g_counts[static_cast<std::size_t>(op)].fetch_add(1) + 1;
    if (g_armedOp.load(std::memory_order_relaxed) != static_cast<int>(op) ||
        n != g_armedNth.load()) {
        return false;
    }
    g_fired.store(true);
    return true;
}

} // namespace kest::platform
