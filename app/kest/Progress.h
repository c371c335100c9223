// The self-updating progress line of long transfers.
//
// Only on a terminal (Context::ShowProgress). The packager signals an event from
// the transferring thread; a display thread waits on it, reads the packager's
// GetCurrentFileStatus and redraws one line on standard error: bytes done /
// total, rate and time left. Nothing is drawn for work that ends within half a
// second, and the line is cleared when the work ends.
#pragma once

#include "Kest.h"

#include "platform/NotifyEvent.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kest {
class CFilePackager;
}

namespace kest::cli {

class Progress {
public:
    // `total` bytes of work in all; nothing happens unless ctx.ShowProgress().
    Progress(const Context& ctx, std::uint64_t total);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // The packager whose transfers are shown from now on (null: none); it must stay
    // valid until Detach or the end of the Progress.
    void Attach(CFilePackager* packager);
    void Detach();
    // Work finished outside the attached packager's current file.
    void Add(std::uint64_t bytes);
    // A text shown before the figures ("3/64 files").
    void SetLabel(const std::string& label);

private:
    void Run();
    void Draw(bool force);

    bool enabled_ = false;
    std::uint64_t total_ = 0;
    std::atomic<std::uint64_t> done_{0};
    std::mutex mutex_; // guards packager_ and label_
    CFilePackager* packager_ = nullptr;
    std::string label_;
    platform::NotifyEvent event_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::uint64_t startTicks_ = 0;
    bool drawn_ = false;
    std::uint64_t lastDrawMs_ = 0;
};

} // namespace kest::cli
