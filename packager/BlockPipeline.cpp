// Block workers of the file packager.
#include "packager/BlockPipeline.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#include "packager/CFilePackager.h"
#include "packager/FileBlocks.h"
#include "platform/Status.h"

namespace kest {

namespace {

// Four slots per worker keep every worker busy while the transfer's thread waits for the
// oldest block: blocks differ in how long they take (text, programs, tables), and with fewer
// slots one slow block leaves the workers behind it idle.
constexpr unsigned kSlotsPerWorker = 4;
// Room of a slot's input: a block of the local file, or the largest payload an extraction
// accepts with the next header.
constexpr std::uint32_t kInRoom = file_blocks::PayloadRoom(PACKAGER_TRANSFER_SIZE);
// Room of a slot's output: the stored form of a block, or the raw bytes of one.
constexpr std::uint32_t kOutRoom =
    std::max(file_blocks::EncodeRoom(PACKAGER_BLOCK_SIZE), PACKAGER_TRANSFER_SIZE);

// How long a thread that runs out of work looks out for more before it sleeps. Waking a
// sleeping thread costs the waker a system call and the sleeper a trip through the scheduler,
// more than a block's whole bookkeeping; blocks come every few tens of microseconds, and a
// block takes up to a few hundred to code.
constexpr std::chrono::microseconds kSpin{200};

void Pause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Spins until `ready` holds or the spin time is over; true when it holds.
template <class Ready> bool SpinUntil(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (;;) {
        for (int i = 0; i < 32; ++i) {
            if (ready()) {
                return true;
            }
            Pause();
        }
        if (std::chrono::steady_clock::now() >= until) {
            return ready();
        }
    }
}

} // namespace

BlockPipeline::BlockPipeline(unsigned workers, char* transferBuffer)
    : workers_(std::clamp(workers, 1u, kMaxWorkers)), transferBuffer_(transferBuffer) {}

BlockPipeline::~BlockPipeline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_.store(true);
    }
    // Every sleeping worker must see the stop, not only the one a pending wake reaches.
    work_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
}

bool BlockPipeline::Prepare() {
    if (prepared_) {
        return true;
    }
    try {
        // A codec without its work area would store every block raw and refuse legacy blocks:
        // a worker is only started with a codec that has one, so the output does not depend on
        // how many workers there are.
        std::vector<std::unique_ptr<CBlockCodec>> codecs;
        for (unsigned i = 0; i < workers_; ++i) {
            auto codec = std::make_unique<CBlockCodec>();
            if (!codec->usable()) {
                break;
            }
            codecs.push_back(std::move(codec));
        }
        if (codecs.empty()) {
            // Coded inline, as the entry handle would with its own codec.
            codecs.push_back(std::make_unique<CBlockCodec>());
        }
        const bool threaded = workers_ > 1 && codecs.size() > 1;
        const std::size_t slotCount = threaded ? codecs.size() * kSlotsPerWorker : 1;
        std::vector<std::vector<char>> buffers;
        std::vector<BlockSlot> slots(slotCount);
        for (std::size_t i = 0; i < slotCount; ++i) {
            buffers.emplace_back(kInRoom);
            slots[i].in = buffers.back().data();
            if (threaded) {
                buffers.emplace_back(kOutRoom);
                slots[i].out = buffers.back().data();
            } else {
                slots[i].out = transferBuffer_;
            }
        }
        codecs_ = std::move(codecs);
        buffers_ = std::move(buffers);
        slots_ = std::move(slots);
        states_ = std::make_unique<std::atomic<State>[]>(slots_.size());
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            states_[i].store(State::Free);
        }
    } catch (const std::bad_alloc&) {
        codecs_.clear();
        buffers_.clear();
        slots_.clear();
        states_.reset();
        return false;
    }
    if (workers_ > 1 && codecs_.size() > 1) {
        for (auto& codec : codecs_) {
            try {
                threads_.emplace_back([this, c = codec.get()] { WorkerLoop(*c); });
            } catch (const std::system_error&) {
                break;
            } catch (const std::bad_alloc&) {
                break;
            }
        }
        // Fewer threads than codecs still works: the window stays, the queue is shared.
    }
    prepared_ = true;
    return true;
}

void BlockPipeline::Run(BlockSlot& slot, CBlockCodec& codec) {
    if (slot.job == BlockSlot::Job::Encode) {
        if (slot.source != nullptr) {
            std::uint32_t got = 0;
            if (!slot.source->ReadAt(slot.in, slot.length, slot.offset, got) ||
                got != slot.length) {
                slot.status = KEST_READ_FAILED;
                slot.result = nullptr;
                slot.resultLength = 0;
                return;
            }
        }
        std::uint32_t blockLength = 0;
        slot.status = file_blocks::Encode(codec, slot.in, slot.length, slot.out, blockLength);
        slot.result = slot.out;
        slot.resultLength = blockLength;
    } else {
        std::uint32_t produced = 0;
        slot.status = file_blocks::Decode(codec, slot.header, slot.in, slot.out,
                                          PACKAGER_TRANSFER_SIZE, produced);
        slot.result = slot.out;
        slot.resultLength = produced;
    }
}

void BlockPipeline::Submit(std::uint64_t sequence) {
    const std::size_t index = sequence % slots_.size();
    if (threads_.empty()) {
        Run(slots_[index], *codecs_.front());
        states_[index].store(State::Done);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    states_[index].store(State::Queued);
    submitted_.store(sequence + 1);
}

void BlockPipeline::Kick() {
    if (threads_.empty()) {
        return;
    }
    // The transfer's thread wakes one worker per batch of jobs at most, and none while a worker
    // is looking out for jobs; a worker that finds more jobs queued wakes the next.
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wake = sleeping_ > 0 && spinning_ == 0 && !wakePending_ && nextJob_ < submitted_.load();
        wakePending_ = wakePending_ || wake;
    }
    if (wake) {
        work_.notify_one();
    }
}

void BlockPipeline::Complete(std::uint64_t sequence) {
    const std::size_t index = sequence % slots_.size();
    std::lock_guard<std::mutex> lock(mutex_);
    states_[index].store(State::Done);
    submitted_.store(sequence + 1);
}

BlockSlot& BlockPipeline::Wait(std::uint64_t sequence) {
    const std::size_t index = sequence % slots_.size();
    const auto done = [&] { return states_[index].load() == State::Done; };
    if (!SpinUntil(done)) {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, done);
    }
    return slots_[index];
}

void BlockPipeline::Release(std::uint64_t sequence) {
    const std::size_t index = sequence % slots_.size();
    std::lock_guard<std::mutex> lock(mutex_);
    states_[index].store(State::Free);
}

void BlockPipeline::Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (states_[i].load() == State::Queued) {
            states_[i].store(State::Free);
        }
    }
    done_.wait(lock, [&] { return running_ == 0; });
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        states_[i].store(State::Free);
    }
    nextJob_ = 0;
    submitted_.store(0);
}

void BlockPipeline::WorkerLoop(CBlockCodec& codec) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool spun = false;
    for (;;) {
        // The oldest queued job first, so the block the transfer waits for is done soonest.
        while (nextJob_ < submitted_.load() &&
               states_[nextJob_ % slots_.size()].load() != State::Queued) {
            ++nextJob_;
        }
        if (stop_.load()) {
            return;
        }
        if (nextJob_ == submitted_.load()) {
            if (!spun) {
                // Look out for the next job for a moment; the queue is looked at again under
                // the lock before sleeping, so a job put in meanwhile is never missed.
                spun = true;
                const std::uint64_t seen = submitted_.load();
                ++spinning_;
                lock.unlock();
                SpinUntil([&] { return submitted_.load() != seen || stop_.load(); });
                lock.lock();
                --spinning_;
                continue;
            }
            ++sleeping_;
            work_.wait(lock);
            --sleeping_;
            wakePending_ = false;
            spun = false;
            continue;
        }
        spun = false;
        const std::size_t index = nextJob_ % slots_.size();
        ++nextJob_;
        states_[index].store(State::Running);
        ++running_;
        bool wake = false;
        if (nextJob_ < submitted_.load() && sleeping_ > 0 && spinning_ == 0 && !wakePending_) {
            wakePending_ = true;
            wake = true;
        }
        lock.unlock();
        if (wake) {
            work_.notify_one();
        }
        Run(slots_[index], codec);
        lock.lock();
        states_[index].store(State::Done);
        --running_;
        done_.notify_one();
    }
}

} // namespace kest
