// The blocks of one table through memory: reader, workers, calling thread.
#include "packager/ConversionStream.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <system_error>

#include "packager/CFilePackager.h"
#include "packager/FileBlocks.h"
#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/Status.h"

namespace kest {

namespace {

constexpr std::uint32_t kPiece = PACKAGER_BLOCK_SIZE;
// Raw bytes an old block may yield, and the payloads accepted (as an extraction accepts them).
constexpr std::uint32_t kRawRoom = PACKAGER_TRANSFER_SIZE;
constexpr std::uint32_t kFramedRoom = PACKAGER_TRANSFER_SIZE + 2 * SCRATCH_SLACK;
constexpr std::uint32_t kMaxBlock = FILE_BLOCK_HEADER_SIZE + kFramedRoom;
// The reader's reads; a block that straddles the end of one is completed by the next.
constexpr std::uint32_t kChunk = 512 * 1024;
// The stored blocks of the new entry go out in writes of about this size.
constexpr std::uint32_t kWrite = 256 * 1024;
constexpr std::uint32_t kStoredRoom = file_blocks::EncodeRoom(kPiece);
// Blocks and pieces in flight per coding thread (and as many again): enough that a slow block at
// the head of the window, or a coding thread that another process holds off its processor for a
// moment, does not leave the others idle.
constexpr unsigned kSlotsPerWorker = 6;
constexpr unsigned kMaxWorkers = 64;
// What a waiting transfer waits for when it waits for no stored block.
constexpr std::uint32_t kNoSlot = 0xFFFFFFFFu;

std::atomic<StreamBlockHook> gHook{nullptr};
std::atomic<void*> gHookContext{nullptr};
std::atomic<std::uint64_t> gHookBlocks{0};

enum class ReadResult { Block, Failed, End };

} // namespace

void SetStreamBlockHook(StreamBlockHook hook, void* context) {
    gHookContext.store(context);
    gHook.store(hook);
}

namespace {

inline std::uint64_t Mix(std::uint64_t h, std::uint64_t w) {
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 29);
}

} // namespace

void StreamChecksum::Stride(const unsigned char* p) {
    for (int i = 0; i < 4; ++i) {
        std::uint64_t w = 0;
        std::memcpy(&w, p + 8 * i, 8);
        lanes_[i] = Mix(lanes_[i], w);
    }
}

void StreamChecksum::Add(const char* data, std::size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    length_ += length;
    if (tailLength_ != 0) {
        const std::size_t n = std::min(length, kStride - tailLength_);
        std::memcpy(tail_ + tailLength_, p, n);
        tailLength_ += n;
        p += n;
        length -= n;
        if (tailLength_ < kStride) {
            return;
        }
        Stride(tail_);
        tailLength_ = 0;
    }
    for (; length >= kStride; p += kStride, length -= kStride) {
        Stride(p);
    }
    std::memcpy(tail_, p, length);
    tailLength_ = length;
}

std::uint64_t StreamChecksum::Value() const {
    unsigned char last[kStride] = {};
    std::memcpy(last, tail_, tailLength_);
    std::uint64_t lanes[4] = {lanes_[0], lanes_[1], lanes_[2], lanes_[3]};
    for (int i = 0; i < 4; ++i) {
        std::uint64_t w = 0;
        std::memcpy(&w, last + 8 * i, 8);
        lanes[i] = Mix(lanes[i], w);
    }
    std::uint64_t h = Mix(Mix(0x452821E638D01377ull, length_), tailLength_);
    for (const std::uint64_t lane : lanes) {
        h = Mix(h, lane);
    }
    return h;
}

ConversionStream::ConversionStream(unsigned processors)
    : processors_(std::clamp(processors, 1u, kMaxWorkers + 1)) {}

ConversionStream::~ConversionStream() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    workCv_.notify_all();
    readerCv_.notify_all();
    for (std::thread& t : workers_) {
        t.join();
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

bool ConversionStream::Prepare() {
    if (prepared_) {
        return true;
    }
    const unsigned wanted = processors_ - 1;
    try {
        std::vector<std::unique_ptr<CBlockCodec>> codecs;
        codecs.push_back(std::make_unique<CBlockCodec>());
        // A worker runs only with a codec that has its work area, so that the output never
        // depends on how many workers there are.
        // codecs[0] is the calling thread's; one more for each worker.
        for (unsigned i = 0; i < wanted; ++i) {
            auto codec = std::make_unique<CBlockCodec>();
            if (!codec->usable()) {
                break;
            }
            codecs.push_back(std::move(codec));
        }
        const std::size_t slots =
            wanted == 0 ? 1 : std::size_t{kSlotsPerWorker} * codecs.size() + kSlotsPerWorker;
        std::vector<std::vector<char>> buffers;
        std::vector<SourceBlock> blocks(slots);
        std::vector<Piece> pieces(slots);
        for (std::size_t i = 0; i < slots; ++i) {
            buffers.emplace_back(kFramedRoom + FILE_BLOCK_HEADER_SIZE);
            blocks[i].in = buffers.back().data();
            buffers.emplace_back(kRawRoom);
            blocks[i].out = buffers.back().data();
            buffers.emplace_back(kPiece);
            pieces[i].raw = buffers.back().data();
            buffers.emplace_back(kStoredRoom);
            pieces[i].out = buffers.back().data();
            buffers.emplace_back(kPiece);
            pieces[i].check = buffers.back().data();
        }
        chunk_.resize(kChunk + kMaxBlock);
        output_.resize(kWrite + kStoredRoom);
        queue_.resize(2 * slots);
        codecs_ = std::move(codecs);
        buffers_ = std::move(buffers);
        blocks_ = std::move(blocks);
        pieces_ = std::move(pieces);
    } catch (const std::bad_alloc&) {
        codecs_.clear();
        buffers_.clear();
        blocks_.clear();
        pieces_.clear();
        return false;
    }
    prepared_ = true;
    if (wanted == 0 || !codecs_.front()->usable()) {
        return true;
    }
    for (std::size_t i = 1; i < codecs_.size(); ++i) {
        CBlockCodec* codec = codecs_[i].get();
        try {
            workers_.emplace_back([this, codec] { WorkerLoop(*codec); });
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    bool readerStarted = false;
    if (!workers_.empty()) {
        try {
            reader_ = std::thread([this] { ReaderLoop(); });
            readerStarted = true;
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
    }
    if (!readerStarted && !workers_.empty()) {
        // Without a reader the calling thread reads and codes everything itself.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        workCv_.notify_all();
        for (std::thread& t : workers_) {
            t.join();
        }
        workers_.clear();
        quit_ = false;
    }
    return true;
}

void ConversionStream::SetWriteBack(std::function<void()> writeBack, std::uint64_t every) {
    writeBack_ = std::move(writeBack);
    writeBackEvery_ = every;
    sinceWriteBack_ = 0;
}

void ConversionStream::Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    mainCv_.notify_all();
}

void ConversionStream::Decode(SourceBlock& block, CBlockCodec& codec) {
    std::uint32_t produced = 0;
    block.status =
        file_blocks::Decode(codec, block.header, block.in, block.out, kRawRoom, produced);
    block.raw = block.out;
    block.rawLength = block.status == KEST_OK ? produced : 0;
}

void ConversionStream::Encode(Piece& piece, CBlockCodec& codec) {
    piece.mismatch = false;
    piece.status =
        file_blocks::Encode(codec, piece.raw, piece.length, piece.out, piece.storedLength);
    if (piece.status != KEST_OK) {
        return;
    }
    // The stored block is decoded again and compared with the piece while both are at hand.
    FILE_BLOCK_HEADER header{};
    LoadRecord(header, piece.out);
    const char* payload = piece.out + FILE_BLOCK_HEADER_SIZE;
    if (file_blocks::IsFramed(header)) {
        std::uint32_t produced = 0;
        piece.mismatch =
            file_blocks::Decode(codec, header, payload, piece.check, kPiece, produced) != KEST_OK ||
            produced != piece.length || std::memcmp(piece.check, piece.raw, piece.length) != 0;
    } else {
        piece.mismatch = header.payload_length != piece.length ||
                         std::memcmp(payload, piece.raw, piece.length) != 0;
    }
}

bool ConversionStream::Refill(std::uint32_t need, int& status, int& error) {
    std::uint32_t held = chunkEnd_ - chunkBegin_;
    if (chunkBegin_ != 0) {
        std::memmove(chunk_.data(), chunk_.data() + chunkBegin_, held);
        chunkBegin_ = 0;
        chunkEnd_ = held;
    }
    const std::int64_t left = areaEnd_ - areaPos_;
    const std::uint32_t room = static_cast<std::uint32_t>(chunk_.size()) - held;
    const std::uint32_t toRead =
        left <= 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(left, room));
    if (held + toRead < need) {
        // The data area ends inside a block: the block cannot be read whole.
        status = KEST_READ_FAILED;
        error = 0;
        return false;
    }
    platform::ClearLastErrorNumber();
    status = readEntry_->SetDataPointer(areaPos_);
    if (status == KEST_OK) {
        status = readEntry_->Read(chunk_.data() + held, toRead);
    }
    if (status != KEST_OK) {
        error = platform::LastErrorNumber();
        return false;
    }
    areaPos_ += toRead;
    chunkEnd_ = held + toRead;
    return true;
}

bool ConversionStream::ReadBlock(SourceBlock& block) {
    block.status = KEST_OK;
    block.error = 0;
    block.raw = nullptr;
    block.rawLength = 0;
    if (chunkEnd_ == chunkBegin_ && areaPos_ >= areaEnd_) {
        return false;
    }
    const auto failed = [&](int status, int error) {
        block.status = status;
        block.error = error;
        return true;
    };
    int status = 0;
    int error = 0;
    if (chunkEnd_ - chunkBegin_ < FILE_BLOCK_HEADER_SIZE &&
        !Refill(FILE_BLOCK_HEADER_SIZE, status, error)) {
        return failed(status, error);
    }
    LoadRecord(block.header, chunk_.data() + chunkBegin_);
    // The payload length comes from the archive: it must fit what an extraction accepts.
    const std::uint32_t length = block.header.payload_length;
    if (length > (file_blocks::IsFramed(block.header) ? kFramedRoom : kRawRoom)) {
        return failed(KEST_DECOMPRESS_FAILED, 0);
    }
    const std::uint32_t need = FILE_BLOCK_HEADER_SIZE + length;
    if (chunkEnd_ - chunkBegin_ < need && !Refill(need, status, error)) {
        return failed(status, error);
    }
    std::memcpy(block.in, chunk_.data() + chunkBegin_ + FILE_BLOCK_HEADER_SIZE, length);
    chunkBegin_ += need;
    if (!file_blocks::IsFramed(block.header)) {
        block.raw = block.in;
        block.rawLength = length;
    }
    return true;
}

void ConversionStream::Push(Job job) {
    queue_[(queueHead_ + queueCount_) % queue_.size()] = job;
    ++queueCount_;
    if (sleepingWorkers_ > 0) {
        workCv_.notify_one();
    }
}

ConversionStream::Job ConversionStream::TakeJob() {
    const Job job = queue_[queueHead_];
    queueHead_ = (queueHead_ + 1) % queue_.size();
    --queueCount_;
    ++running_;
    if (job.piece) {
        pieces_[job.index].state = State::Running;
    } else {
        blocks_[job.index].state = State::Running;
    }
    return job;
}

void ConversionStream::WorkerLoop(CBlockCodec& codec) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (quit_) {
            return;
        }
        if (queueCount_ == 0) {
            ++sleepingWorkers_;
            workCv_.wait(lock);
            --sleepingWorkers_;
            continue;
        }
        const Job job = TakeJob();
        lock.unlock();
        if (job.piece) {
            Encode(pieces_[job.index], codec);
        } else {
            Decode(blocks_[job.index], codec);
        }
        lock.lock();
        if (job.piece) {
            pieces_[job.index].state = State::Done;
        } else {
            blocks_[job.index].state = State::Done;
        }
        --running_;
        // The transfer goes on only when the head of the order is done: a job behind it is not
        // worth waking it for. The last running job is (a drain waits for it).
        if (mainWaiting_ &&
            (running_ == 0 || (job.piece ? job.index == waitPiece_ : job.index == waitBlock_))) {
            mainCv_.notify_one();
        }
    }
}

void ConversionStream::ReaderLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (quit_) {
            return;
        }
        const std::size_t index = readCount_ % blocks_.size();
        if (!readActive_ || readFinished_ || readStop_ || blocks_[index].state != State::Free) {
            readerBusy_ = false;
            if (mainWaiting_) {
                mainCv_.notify_one();
            }
            readerWaiting_ = true;
            readerCv_.wait(lock);
            readerWaiting_ = false;
            continue;
        }
        readerBusy_ = true;
        SourceBlock& block = blocks_[index];
        lock.unlock();
        const bool got = ReadBlock(block);
        lock.lock();
        if (!got) {
            readFinished_ = true;
        } else {
            ++readCount_;
            if (block.status != KEST_OK) {
                readFinished_ = true;
                block.state = State::Done;
            } else if (block.raw != nullptr) {
                block.state = State::Done; // raw: nothing to decode
            } else {
                block.state = State::Queued;
                Push({false, static_cast<std::uint32_t>(index)});
            }
        }
        // A block to decode wakes the transfer only once decoded (its worker does that), unless
        // no worker is free to take it: then the calling thread codes it.
        if (mainWaiting_ && (readFinished_ || (block.state == State::Done && index == waitBlock_) ||
                             (block.state == State::Queued && sleepingWorkers_ == 0))) {
            mainCv_.notify_one();
        }
    }
}

void ConversionStream::DrainLocked(std::unique_lock<std::mutex>& lock) {
    // The reader first: a block it hands over after the queue is emptied would be queued for
    // the next transfer. Then the jobs not begun are dropped and the running ones waited for.
    readStop_ = true;
    mainWaiting_ = true;
    mainCv_.wait(lock, [&] { return !readerBusy_; });
    for (std::size_t i = 0; i < queueCount_; ++i) {
        const Job job = queue_[(queueHead_ + i) % queue_.size()];
        if (job.piece) {
            pieces_[job.index].state = State::Free;
        } else {
            blocks_[job.index].state = State::Free;
        }
    }
    queueCount_ = 0;
    queueHead_ = 0;
    mainCv_.wait(lock, [&] { return running_ == 0; });
    mainWaiting_ = false;
    for (SourceBlock& b : blocks_) {
        b.state = State::Free;
    }
    for (Piece& p : pieces_) {
        p.state = State::Free;
    }
    readActive_ = false;
    readEntry_ = nullptr;
}

// The calling thread's place in one transfer.
struct ConversionStream::Cursor {
    CKestDescriptor* sink = nullptr;
    Outcome& o;
    std::uint64_t nextStitch = 0; // the old block being joined into pieces
    std::uint32_t stitched = 0;   // its bytes taken so far
    std::uint64_t nextFill = 0;   // the piece being filled
    std::uint64_t nextWrite = 0;  // the piece to write next
    std::uint64_t remaining = 0;  // bytes of the recorded size not yet joined
    bool sinkOn = false;
    Piece* filling = nullptr;
    std::size_t gathered = 0; // stored bytes in output_ not yet written
    StreamBlockHook hook = nullptr;
};

ConversionStream::Outcome ConversionStream::Transfer(CKestDescriptor& source,
                                                     std::uint32_t fileSize, CKestDescriptor* sink,
                                                     const std::function<bool()>& stop) {
    Outcome o;
    if (fileSize == 0) {
        return o; // an empty table has no blocks
    }
    if (!prepared_ && !Prepare()) {
        o.sourceStatus = KEST_NO_SCRATCH;
        return o;
    }
    std::int64_t start = 0;
    if (const int status = source.GetDataPointer(start); status != KEST_OK) {
        o.sourceStatus = status;
        return o;
    }
    const bool threaded = !workers_.empty();
    std::unique_lock<std::mutex> lock(mutex_);
    readEntry_ = &source;
    areaPos_ = start;
    areaEnd_ = source.GetSize();
    chunkBegin_ = 0;
    chunkEnd_ = 0;
    readCount_ = 0;
    readActive_ = true;
    readStop_ = false;
    readFinished_ = false;
    if (readerWaiting_) {
        readerCv_.notify_one();
    }
    Cursor c{sink, o};
    c.remaining = fileSize;
    c.sinkOn = sink != nullptr;
    c.hook = gHook.load();

    for (;;) {
        bool progress = WriteStored(c, lock);
        progress = Stitch(c, lock, threaded) || progress;
        if (o.sourceStatus == KEST_OK && c.remaining != 0 && readFinished_ &&
            c.nextStitch == readCount_) {
            // The blocks end before the recorded size.
            o.sourceStatus = KEST_READ_FAILED;
        }
        if (o.sourceStatus != KEST_OK) {
            break;
        }
        if (c.remaining == 0 && (!c.sinkOn || c.nextWrite == c.nextFill)) {
            lock.unlock();
            WriteOut(c);
            lock.lock();
            break;
        }
        if (stop && stop()) {
            o.stopped = true;
            break;
        }
        if (!threaded) {
            if (!ReadAlone(c, lock) && !progress) {
                o.sourceStatus = KEST_READ_FAILED; // cannot happen: every step above moves on
                break;
            }
            continue;
        }
        if (!progress && queueCount_ != 0) {
            CodeOldest(lock);
            progress = true;
        }
        if (!progress) {
            WaitForHead(c, lock);
        }
    }
    DrainLocked(lock);
    return o;
}

// The gathered stored blocks, written to the sink in one call.
void ConversionStream::WriteOut(Cursor& c) {
    if (c.gathered == 0 || !c.sinkOn) {
        return;
    }
    platform::ClearLastErrorNumber();
    const int status = c.sink->Write(output_.data(), static_cast<std::uint32_t>(c.gathered));
    if (status != KEST_OK) {
        c.o.sinkStatus = status;
        c.o.sinkError = platform::LastErrorNumber();
        c.sinkOn = false;
    } else {
        c.o.written.Add(output_.data(), c.gathered);
        sinceWriteBack_ += c.gathered;
        if (writeBack_ && sinceWriteBack_ >= writeBackEvery_) {
            sinceWriteBack_ = 0;
            writeBack_();
        }
    }
    c.gathered = 0;
}

// The stored blocks that are done, in order, gathered for the sink. True when one moved on.
bool ConversionStream::WriteStored(Cursor& c, std::unique_lock<std::mutex>& lock) {
    const std::size_t pieceCount = pieces_.size();
    bool progress = false;
    while (c.nextWrite < c.nextFill && pieces_[c.nextWrite % pieceCount].state == State::Done) {
        Piece& p = pieces_[c.nextWrite % pieceCount];
        lock.unlock();
        if (c.sinkOn) {
            if (p.status != KEST_OK) {
                c.o.sinkStatus = p.status;
                c.sinkOn = false;
            } else {
                c.o.mismatch = c.o.mismatch || p.mismatch;
                if (c.gathered + p.storedLength > kWrite) {
                    WriteOut(c);
                }
                if (c.sinkOn) {
                    std::memcpy(output_.data() + c.gathered, p.out, p.storedLength);
                    c.gathered += p.storedLength;
                    if (c.hook != nullptr) {
                        c.hook(++gHookBlocks, gHookContext.load());
                    }
                }
            }
        }
        lock.lock();
        p.state = State::Free;
        ++c.nextWrite;
        progress = true;
    }
    return progress;
}

// The old blocks' bytes, in order, joined into pieces, each piece coded once it is full (or
// the last). True when one moved on.
bool ConversionStream::Stitch(Cursor& c, std::unique_lock<std::mutex>& lock, bool threaded) {
    const std::size_t blockCount = blocks_.size();
    const std::size_t readerBatch = std::max<std::size_t>(1, blockCount / 8);
    bool progress = false;
    while (c.remaining != 0 && c.o.sourceStatus == KEST_OK && c.nextStitch < readCount_ &&
           blocks_[c.nextStitch % blockCount].state == State::Done) {
        SourceBlock& b = blocks_[c.nextStitch % blockCount];
        if (b.status != KEST_OK) {
            c.o.sourceStatus = b.status;
            c.o.sourceError = b.error;
            break;
        }
        if (b.rawLength == 0) {
            c.o.sourceStatus = KEST_DECOMPRESS_FAILED; // no writer stores an empty block
            break;
        }
        if (b.rawLength > c.remaining) {
            c.o.sourceStatus = KEST_TOO_MUCH_DATA;
            break;
        }
        bool blocked = false;
        progress = FillPieces(c, b, lock, threaded, blocked) || progress;
        if (blocked) {
            break;
        }
        c.remaining -= b.rawLength;
        c.stitched = 0;
        b.state = State::Free;
        ++c.nextStitch;
        progress = true;
        if (c.remaining == 0) {
            readStop_ = true; // the recorded size is reached
        }
        // The reader is woken for a few free slots at once rather than for each one.
        if (readerWaiting_ &&
            (c.remaining == 0 || blockCount - (readCount_ - c.nextStitch) >= readerBatch)) {
            readerCv_.notify_one();
        }
    }
    return progress;
}

// The rest of old block `b` into pieces; `blocked` when no free piece is left for it.
bool ConversionStream::FillPieces(Cursor& c, SourceBlock& b, std::unique_lock<std::mutex>& lock,
                                  bool threaded, bool& blocked) {
    const std::size_t pieceCount = pieces_.size();
    bool progress = false;
    while (c.stitched < b.rawLength) {
        if (!c.sinkOn) {
            c.stitched = b.rawLength;
            break;
        }
        if (c.filling == nullptr) {
            Piece& p = pieces_[c.nextFill % pieceCount];
            if (p.state != State::Free) {
                blocked = true;
                break;
            }
            c.filling = &p;
            p.length = 0;
        }
        lock.unlock();
        Piece& f = *c.filling;
        const std::uint32_t n = std::min(b.rawLength - c.stitched, kPiece - f.length);
        std::memcpy(f.raw + f.length, b.raw + c.stitched, n);
        f.length += n;
        c.stitched += n;
        progress = true;
        const bool last = c.stitched == b.rawLength && c.remaining == b.rawLength;
        if (f.length == kPiece || last) {
            if (!threaded) {
                Encode(f, *codecs_.front());
            }
            lock.lock();
            if (threaded) {
                f.state = State::Queued;
                Push({true, static_cast<std::uint32_t>(c.nextFill % pieceCount)});
            } else {
                f.state = State::Done;
            }
            ++c.nextFill;
            c.filling = nullptr;
        } else {
            lock.lock();
        }
    }
    return progress;
}

// With one processor: the next old block, read and decoded on the calling thread when the
// joining needs it. True when one was read (or the end was found).
bool ConversionStream::ReadAlone(Cursor& c, std::unique_lock<std::mutex>& lock) {
    if (readFinished_ || readStop_ || readCount_ != c.nextStitch) {
        return false;
    }
    SourceBlock& b = blocks_[readCount_ % blocks_.size()];
    lock.unlock();
    const bool got = ReadBlock(b);
    if (got && b.status == KEST_OK && b.raw == nullptr) {
        Decode(b, *codecs_.front());
    }
    lock.lock();
    if (!got) {
        readFinished_ = true;
    } else {
        b.state = State::Done;
        ++readCount_;
        readFinished_ = b.status != KEST_OK;
    }
    return true;
}

// Nothing to write or join yet: the calling thread codes the oldest queued block itself
// rather than sleep, so that P processors code with P threads.
void ConversionStream::CodeOldest(std::unique_lock<std::mutex>& lock) {
    const Job job = TakeJob();
    lock.unlock();
    if (job.piece) {
        Encode(pieces_[job.index], *codecs_.front());
    } else {
        Decode(blocks_[job.index], *codecs_.front());
    }
    lock.lock();
    if (job.piece) {
        pieces_[job.index].state = State::Done;
    } else {
        blocks_[job.index].state = State::Done;
    }
    --running_;
}

// Only the head of the order lets the transfer go on: the oldest stored block not yet written
// (also the slot that joining waits for when every piece is taken) and the next old block to
// join, read or not.
void ConversionStream::WaitForHead(const Cursor& c, std::unique_lock<std::mutex>& lock) {
    const std::size_t pieceCount = pieces_.size();
    waitPiece_ =
        c.nextWrite < c.nextFill ? static_cast<std::uint32_t>(c.nextWrite % pieceCount) : kNoSlot;
    waitBlock_ = static_cast<std::uint32_t>(c.nextStitch % blocks_.size());
    mainWaiting_ = true;
    mainCv_.wait(lock);
    mainWaiting_ = false;
}

} // namespace kest
