// The stop that conversions running at once share.
#include "ops/JobConversion.h"

#include <atomic>
#include <map>
#include <mutex>

namespace kest {

struct JobStopSource::State {
    // Held while the wakes run, so that a run withdrawing waits for its own.
    std::mutex lock;
    // Atomic, so that Stopped() and Code() answer without the lock, even while Stop holds it to
    // run the wakes.
    std::atomic<bool> stopped{false};
    std::atomic<int> code{0};
    // Counts up, so withdrawing an old registration cannot remove a newer one.
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::function<void()>> wakes;
};

JobStopSource::JobStopSource() : state_(std::make_unique<State>()) {}

JobStopSource::~JobStopSource() = default;

void JobStopSource::Stop(int code) {
    std::lock_guard<std::mutex> guard(state_->lock);
    if (state_->stopped.load()) {
        return;
    }
    // The code goes in before the flag, so a thread that sees the stop reads its code and not the
    // initial 0.
    state_->code.store(code);
    state_->stopped.store(true);
    // The mutex is not recursive: a wake must not call Stop, Register or Withdraw on this source.
    for (const auto& [registration, wake] : state_->wakes) {
        if (wake) {
            wake();
        }
    }
}

bool JobStopSource::Stopped() const {
    return state_->stopped.load();
}

int JobStopSource::Code() const {
    return state_->code.load();
}

std::uint64_t JobStopSource::Register(std::function<void()> wake) {
    std::lock_guard<std::mutex> guard(state_->lock);
    const std::uint64_t registration = state_->next++;
    // After a stop the wake is stored but not called, so the caller has to check Stopped() itself.
    state_->wakes.emplace(registration, std::move(wake));
    return registration;
}

void JobStopSource::Withdraw(std::uint64_t registration) {
    std::lock_guard<std::mutex> guard(state_->lock);
    state_->wakes.erase(registration);
}

} // namespace kest
