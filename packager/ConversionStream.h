// The blocks of one job table, from its entry in the old archive to its entry in the new one,
// through memory.
//
// A conversion re-cuts every table into blocks of 16,384 bytes in the current format. The
// stream does that without a copy of the table on disk: a reader takes the old entry's data
// area in large reads and splits it into blocks, workers decode them, the calling thread joins
// their bytes into pieces of 16,384 bytes (the old blocks need not be aligned with them),
// workers encode each piece and decode the stored block again to compare it with the piece,
// and the calling thread writes the stored blocks in order, gathered into large writes. With
// one processor nothing is started and every step runs on the calling thread; with P > 1 the
// stream starts one reader thread and P - 1 workers, which sleep (never spin) while there is
// nothing for them. Memory is fixed by the window of blocks in flight (a few megabytes at
// eight processors) and does not grow with the table or the archive.
//
// The stream is used by one transfer at a time; the threads live as long as the object.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/CKestDescriptor.h"
#include "compress/CBlockCodec.h"
#include "packager/CLongFileDescriptor.h"
#include "platform/Export.h"

namespace kest {

// A cheap checksum of a byte sequence, the same however the sequence is cut into calls. Four
// independent lanes of 8-byte words, so that it runs at memory speed.
class StreamChecksum {
public:
    void Add(const char* data, std::size_t length);
    std::uint64_t Value() const;
    std::uint64_t Length() const { return length_; }

private:
    static constexpr std::size_t kStride = 32;
    void Stride(const unsigned char* p);
    std::uint64_t lanes_[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                               0x082EFA98EC4E6C89ull};
    std::uint64_t length_ = 0;
    unsigned char tail_[kStride] = {};
    std::size_t tailLength_ = 0;
};

class ConversionStream {
public:
    // `processors` 0 counts as 1.
    explicit ConversionStream(unsigned processors);
    ~ConversionStream();
    ConversionStream(const ConversionStream&) = delete;
    ConversionStream& operator=(const ConversionStream&) = delete;

    // Allocates the window and the codecs and starts the threads, once. False when memory is
    // short (threads that cannot be started are done without).
    bool Prepare();
    // Worker threads running (0: everything on the calling thread).
    unsigned Workers() const { return static_cast<unsigned>(workers_.size()); }

    struct Outcome {
        // The first block of the old entry that could not be read or decoded, or that yields
        // no bytes or more than the recorded size: its status (as an extraction would report
        // it) and the system's error number behind it. The table is then not converted.
        int sourceStatus = 0;
        int sourceError = 0;
        // The first piece that could not be encoded, or the first write that failed: its
        // status and the system's error number. Nothing more is written to the sink then, but
        // the old entry is still read and decoded to its end, so that its own failure shows.
        int sinkStatus = 0;
        int sinkError = 0;
        // A stored block that does not decode to the piece it was made from.
        bool mismatch = false;
        // `stop` said so before the transfer ended.
        bool stopped = false;
        // What was written behind the sink's information record.
        StreamChecksum written;
    };

    // Reads the blocks of `source` (open, its recorded size `fileSize`) and, with a `sink`
    // (an open new entry positioned behind its record), writes them there re-cut and encoded.
    // With a null sink the blocks are only read and decoded. `stop` is asked between blocks.
    Outcome Transfer(CKestDescriptor& source, std::uint32_t fileSize, CKestDescriptor* sink,
                     const std::function<bool()>& stop);

    // Makes a waiting transfer ask `stop` again (any thread).
    void Wake();

    // Calls `writeBack` on the transferring thread after every `every` bytes written to the
    // sinks (over all transfers), so that the disk takes the new archive while it is made.
    void SetWriteBack(std::function<void()> writeBack, std::uint64_t every);

private:
    enum class State : std::uint8_t { Free, Queued, Running, Done };

    struct SourceBlock {
        State state = State::Free;
        FILE_BLOCK_HEADER header{};
        int status = 0;
        int error = 0;
        const char* raw = nullptr;
        std::uint32_t rawLength = 0;
        char* in = nullptr;  // the payload
        char* out = nullptr; // decoded bytes
    };
    struct Piece {
        State state = State::Free;
        std::uint32_t length = 0;
        int status = 0;
        bool mismatch = false;
        std::uint32_t storedLength = 0;
        char* raw = nullptr;   // the piece's bytes
        char* out = nullptr;   // the stored block: header and payload
        char* check = nullptr; // the stored block decoded again
    };
    struct Job {
        bool piece = false;
        std::uint32_t index = 0;
    };

    // Takes the oldest queued job (the queue is not empty) and marks it running; the
    // caller holds the lock.
    Job TakeJob();
    void Decode(SourceBlock& block, CBlockCodec& codec);
    void Encode(Piece& piece, CBlockCodec& codec);
    // Reads the next block of the current table into `block`; false at the end of the data
    // area (nothing left to read) or after a failure (kept in the block, marked done).
    bool ReadBlock(SourceBlock& block);
    bool Refill(std::uint32_t need, int& status, int& error);
    void WorkerLoop(CBlockCodec& codec);
    void ReaderLoop();
    void Push(Job job);
    void DrainLocked(std::unique_lock<std::mutex>& lock);
    // The steps of Transfer on the calling thread.
    struct Cursor;
    void WriteOut(Cursor& c);
    bool WriteStored(Cursor& c, std::unique_lock<std::mutex>& lock);
    bool Stitch(Cursor& c, std::unique_lock<std::mutex>& lock, bool threaded);
    bool FillPieces(Cursor& c, SourceBlock& b, std::unique_lock<std::mutex>& lock, bool threaded,
                    bool& blocked);
    bool ReadAlone(Cursor& c, std::unique_lock<std::mutex>& lock);
    void CodeOldest(std::unique_lock<std::mutex>& lock);
    void WaitForHead(const Cursor& c, std::unique_lock<std::mutex>& lock);

    unsigned processors_;
    bool prepared_ = false;
    std::function<void()> writeBack_;
    std::uint64_t writeBackEvery_ = 0;
    std::uint64_t sinceWriteBack_ = 0;
    std::vector<std::vector<char>> buffers_;
    std::vector<SourceBlock> blocks_;
    std::vector<Piece> pieces_;
    std::vector<std::unique_ptr<CBlockCodec>> codecs_;
    std::vector<char> chunk_;  // the reader's large reads
    std::vector<char> output_; // stored blocks gathered for one write
    std::vector<std::thread> workers_;
    std::thread reader_;

    std::mutex mutex_;
    std::condition_variable workCv_;   // a job was queued, or quit
    std::condition_variable mainCv_;   // something the transfer waits for happened
    std::condition_variable readerCv_; // a block slot was freed, a table began, or quit
    std::vector<Job> queue_;           // ring of queued jobs
    std::size_t queueHead_ = 0;
    std::size_t queueCount_ = 0;
    unsigned running_ = 0;
    unsigned sleepingWorkers_ = 0;
    bool mainWaiting_ = false;
    std::uint32_t waitPiece_ = 0; // the slots a waiting transfer waits for
    std::uint32_t waitBlock_ = 0;
    bool readerWaiting_ = false;
    bool readerBusy_ = false;
    bool quit_ = false;

    // The reader's table; set by Transfer under the mutex, read by the reader.
    CKestDescriptor* readEntry_ = nullptr;
    bool readActive_ = false;     // a table is being read
    bool readStop_ = false;       // the transfer needs no more blocks
    bool readFinished_ = false;   // no more blocks will come
    std::uint64_t readCount_ = 0; // blocks handed over in this table
    std::int64_t areaPos_ = 0;    // data-area position of the byte behind chunk_'s held bytes
    std::int64_t areaEnd_ = 0;
    std::uint32_t chunkBegin_ = 0;
    std::uint32_t chunkEnd_ = 0;
};

// Test seam: called on the transferring thread after each stored block has been handed to the
// writer (`block` counts from 1 over the whole process). Nothing in the shipped programs sets
// it; set it while no transfer runs.
using StreamBlockHook = void (*)(std::uint64_t block, void* context);
KEST_API void SetStreamBlockHook(StreamBlockHook hook, void* context);

} // namespace kest
