/*
 * Draws a progress line from a second thread while the caller's thread does the work. Attach,
 * Detach and SetLabel change what is shown under the mutex that Draw takes to read it, while the
 * finished byte count and the stop flag are atomic. The time and drawing fields have no lock: the
 * start time is set before the thread starts, and the destructor reads the drawn flag only after
 * joining.
 */
#include "Progress.h"

#include "packager/CFilePackager.h"
#include "platform/Console.h"
#include "platform/Sync.h"
#include "platform/Terminal.h"

#include <chrono>
#include <cstdio>

namespace kest::cli {

namespace {

std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::string Clock(double seconds) {
    // Rounds to the nearest second: 75.6 gives "1:16", and 3661 gives "1:01:01".
    const auto s = static_cast<unsigned long long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600) {
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    } else {
        std::snprintf(buf, sizeof buf, "%llu:%02llu", s / 60, s % 60);
    }
    return buf;
}

} // namespace

Progress::Progress(const Context& ctx, std::uint64_t total)
    : enabled_(ctx.ShowProgress()), total_(total) {
    if (!enabled_) {
        return;
    }
    startTicks_ = NowMs();
    thread_ = std::thread([this] { Run(); });
}

Progress::~Progress() {
    if (!enabled_) {
        return;
    }
    // The order matters: Detach ends the use of the packager, the flag is set before the signal so
    // the woken thread sees it, and the join makes drawn_ readable without a lock.
    Detach();
    stop_ = true;
    event_.Signal();
    thread_.join();
    if (drawn_) {
        platform::WriteStderr("\r\x1b[K");
        platform::FlushStderr();
    }
}

void Progress::Attach(CFilePackager* packager) {
    if (!enabled_) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    packager_ = packager;
    if (packager_ != nullptr) {
        (void)packager_->SetAsyncNotify(event_.Handle(),
                                        1); // without notification there is only no progress line
    }
}

void Progress::Detach() {
    if (!enabled_) {
        return;
    }
    // Draw queries the packager under this lock, so once Detach returns the display thread no
    // longer uses it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (packager_ != nullptr) {
        (void)packager_->StopNotification(); // only ends the notification
        packager_ = nullptr;
    }
}

void Progress::Add(std::uint64_t bytes) {
    done_ += bytes;
}

void Progress::SetLabel(const std::string& label) {
    if (!enabled_) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    label_ = label;
}

void Progress::Run() {
    while (!stop_) {
        // Woken by the transferring thread after each block, at the latest every 250 ms.
        event_.Wait(std::chrono::milliseconds(250));
        if (stop_) {
            break;
        }
        Draw(false);
    }
}

void Progress::Draw(bool force) {
    const std::uint64_t now = NowMs();
    const std::uint64_t elapsedMs = now - startTicks_;
    // Nothing for work that ends within half a second; then at most ten lines a second.
    if (!force && (elapsedMs < 500 || (drawn_ && now - lastDrawMs_ < 100))) {
        return;
    }
    lastDrawMs_ = now;
    std::uint64_t current = 0;
    std::string label;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        label = label_;
        if (packager_ != nullptr) {
            std::uint32_t fileTotal = 0;
            std::uint32_t remaining = 0;
            (void)packager_->GetCurrentFileStatus(
                fileTotal, remaining, nullptr); // on failure the counts stay 0: nothing is drawn
            // Guards the unsigned subtraction against wrapping; 1000 in all with 300 remaining
            // gives 700.
            current = remaining <= fileTotal ? fileTotal - remaining : 0;
        }
    }
    std::uint64_t done = done_ + current;
    // Keeps the line from passing its total, for instance when a file already counted by Add is
    // still reported by the packager.
    if (done > total_) {
        done = total_;
    }
    const double seconds = static_cast<double>(elapsedMs) / 1000.0;
    // An average since the start, not the current speed: 50 MiB of 200 after 10 seconds gives 5
    // MiB/s and "0:30 left".
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    std::string line = "\r";
    if (!label.empty()) {
        line += label + "  ";
    }
    line += HumanBytes(static_cast<double>(done)) + " / " +
            HumanBytes(static_cast<double>(total_)) + "  " + HumanBytes(rate) + "/s";
    if (rate > 0 && total_ > done) {
        line += "  " + Clock(static_cast<double>(total_ - done) / rate) + " left";
    }
    const int columns = platform::TerminalColumns();
    // A line that wrapped could not be redrawn, since a carriage return reaches only the last row.
    // The leading one counts here too, leaving 79 bytes of text at 80 columns.
    if (columns > 1 && line.size() > static_cast<std::size_t>(columns)) {
        line.resize(static_cast<std::size_t>(columns));
    }
    // Added after the cut so it is never lost; it erases what a longer previous line left behind.
    line += "\x1b[K";
    platform::WriteStderr(line);
    platform::FlushStderr();
    drawn_ = true;
}

} // namespace kest::cli
