// The block workers of a CFilePackager: blocks coded on worker threads, handed back in order.
//
// A transfer puts the blocks of one file into a ring of slots, at most Window() of them in
// flight, and takes them back strictly in the order they were put in; each slot keeps its own
// result, so the first failing block is the first one the transfer meets. Encoding (packaging)
// and decoding (extraction) run on the workers, each with a codec of its own; a worker that
// encodes also reads its block's bytes from the local file, by offset. The transfer's thread
// reads the archive, writes, notifies and decides everything else. With one worker, or when no
// thread can be started, a block is coded on the calling thread at the moment it is put in,
// and the transfer runs exactly as it would without workers. Memory is fixed by the window:
// four slots per worker of about 70 KiB each and one codec per worker, allocated at the first
// transfer and kept. The pipeline is used by one transfer at a time; Drain() ends a
// transfer's use of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "compress/CBlockCodec.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/FileSystem.h"

namespace kest {

struct BlockSlot {
    enum class Job { Encode, Decode };

    // Set by the transfer before Submit.
    Job job = Job::Encode;
    std::uint32_t length = 0; // Encode: raw bytes in `in`
    // Encode: when set, the job first reads its `length` bytes at `offset` of this file into
    // `in` (a block that comes short fails with KEST_READ_FAILED); else `in` holds them.
    const platform::File* source = nullptr;
    std::uint64_t offset = 0;
    FILE_BLOCK_HEADER header{}; // Decode: the block's header; its payload is in `in`
    std::int64_t after = 0;     // Decode: entry position behind this block

    // Set by the job, or by the transfer for a block that needs no coding (Complete).
    int status = 0;
    const char* result = nullptr; // bytes to write: the stored block, or the raw bytes
    std::uint32_t resultLength = 0;

    char* in = nullptr;  // file bytes (Encode) or payload and next header (Decode)
    char* out = nullptr; // stored block (Encode) or raw bytes (Decode)
};

class BlockPipeline {
public:
    // At most this many workers; more are taken as this many.
    static constexpr unsigned kMaxWorkers = 64;

    // `workers` from 1 to kMaxWorkers; `transferBuffer` (PACKAGER_TRANSFER_SIZE bytes, owned by
    // the caller) serves as the output of the one slot used without workers.
    BlockPipeline(unsigned workers, char* transferBuffer);
    ~BlockPipeline();

    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    unsigned Workers() const { return workers_; }
    // True when jobs run on worker threads; false when Submit runs them at once.
    bool Threaded() const { return !threads_.empty(); }

    // Allocates the slots and codecs and starts the workers, once. False when memory is short.
    // Workers that cannot be started are done without; with none the blocks are coded inline.
    bool Prepare();

    // Blocks that may be in flight at once (put in and not yet released).
    std::uint64_t Window() const { return slots_.size(); }

    // The slot of the block with this sequence number (counted from 0 in each transfer).
    BlockSlot& Slot(std::uint64_t sequence) { return slots_[sequence % slots_.size()]; }

    // Hands the slot's job to the workers (Kick wakes them), or runs it here when there are none.
    void Submit(std::uint64_t sequence);
    // Wakes a worker for the jobs submitted since the last call, when none is awake.
    void Kick();
    // Marks the slot done without a job (its results are set).
    void Complete(std::uint64_t sequence);
    // Waits until the slot's job is done and returns the slot.
    BlockSlot& Wait(std::uint64_t sequence);
    // Frees the slot for the block Window() places later.
    void Release(std::uint64_t sequence);
    // Ends a transfer: jobs not begun are dropped, running ones waited for; every slot is free.
    void Drain();

private:
    enum class State { Free, Queued, Running, Done };

    static void Run(BlockSlot& slot, CBlockCodec& codec);
    void WorkerLoop(CBlockCodec& codec);

    unsigned workers_;
    char* transferBuffer_;
    bool prepared_ = false;

    std::vector<BlockSlot> slots_;
    std::vector<std::vector<char>> buffers_;
    std::vector<std::unique_ptr<CBlockCodec>> codecs_;
    std::vector<std::thread> threads_;

    std::mutex mutex_;
    std::condition_variable work_; // a job was queued, or stop
    std::condition_variable done_; // a job finished
    // Changed under mutex_; atomic so that a thread may look at one without it while it spins.
    std::unique_ptr<std::atomic<State>[]> states_;
    // Jobs are put in in sequence order: the queue is the sequences from nextJob_ up to
    // submitted_ whose slots are still Queued.
    std::uint64_t nextJob_ = 0;
    std::atomic<std::uint64_t> submitted_{0};
    unsigned running_ = 0;
    unsigned sleeping_ = 0;    // workers waiting for a job
    unsigned spinning_ = 0;    // workers looking out for a job before they sleep
    bool wakePending_ = false; // a worker has been woken and has not yet looked at the queue
    std::atomic<bool> stop_{false};
};

} // namespace kest
