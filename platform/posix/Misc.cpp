// POSIX backend: C runtime file calls, console, start-up, text, locks,
// messages, the tick counter and application resources.
#include "platform/Console.h"
#include "platform/CrtFile.h"
#include "platform/Resources.h"
#include "platform/Startup.h"
#include "platform/Sync.h"
#include "platform/Text.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utility>

namespace kest::platform {

// ---- C runtime file calls ----

namespace {
// Kept per thread and apart from errno, so later library calls cannot overwrite it. A successful
// call leaves the old value in place.
thread_local int g_crtErrno = 0;

// Call it before anything else can change errno. The -1 widens to a 64-bit -1 for CrtSeek and
// CrtFileLength.
int CrtFail() {
    g_crtErrno = errno;
    return -1;
}
} // namespace

int CrtOpen(const std::string& path, int flags, int permission) {
    int f = O_CLOEXEC;
    // The low two bits hold the access mode; a value that is neither write-only nor read-write
    // opens for reading.
    switch (flags & 3) {
    case kCrtWriteOnly:
        f |= O_WRONLY;
        break;
    case kCrtReadWrite:
        f |= O_RDWR;
        break;
    default:
        f |= O_RDONLY;
        break;
    }
    if ((flags & kCrtAppend) != 0) {
        f |= O_APPEND;
    }
    if ((flags & kCrtCreate) != 0) {
        f |= O_CREAT;
    }
    if ((flags & kCrtTruncate) != 0) {
        f |= O_TRUNC;
    }
    if ((flags & kCrtExclusive) != 0) {
        f |= O_EXCL;
    }
    // Without the write bit a created file gets 0444, with it 0444 | 0222 = 0666, both before the
    // umask applies.
    mode_t mode = 0444;
    if ((permission & 0x0080) != 0) { // _S_IWRITE
        mode |= 0222;
    }
    int fd = ::open(path.c_str(), f, mode);
    if (fd < 0) {
        return CrtFail();
    }
    struct stat st {};
    // POSIX lets a directory be opened for reading, so it has to be refused after the open.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        // Set after close, which may itself change errno, so that CrtFail records EACCES.
        errno = EACCES;
        return CrtFail();
    }
    return fd;
}

int CrtClose(int fd) {
    if (::close(fd) != 0) {
        return CrtFail();
    }
    return 0;
}

// Only an interrupted read is repeated. A short count is returned as it is, and 0 means end of
// file.
int CrtRead(int fd, void* buffer, unsigned int count) {
    for (;;) {
        ssize_t n = ::read(fd, buffer, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return CrtFail();
        }
        return static_cast<int>(n);
    }
}

int CrtWrite(int fd, const void* buffer, unsigned int count) {
    unsigned int done = 0;
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (done < count) {
        ssize_t n = ::write(fd, p + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Bytes already written turn an error into a short count and leave g_crtErrno alone:
            // if 4096 of 10000 bytes went out first, the result is 4096, not -1.
            return done > 0 ? static_cast<int>(done) : CrtFail();
        }
        if (n == 0) {
            // Without this a write that makes no progress would loop forever.
            break;
        }
        done += static_cast<unsigned int>(n);
    }
    return static_cast<int>(done);
}

std::int64_t CrtSeek(int fd, std::int64_t offset, int origin) {
    int whence = origin == kCrtSeekCur ? SEEK_CUR : origin == kCrtSeekEnd ? SEEK_END : SEEK_SET;
    off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (r < 0) {
        return CrtFail();
    }
    return static_cast<std::int64_t>(r);
}

std::int64_t CrtFileLength(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return CrtFail();
    }
    return static_cast<std::int64_t>(st.st_size);
}

// Unlike the calls above, this returns the error number itself, or 0 on success, and also stores
// it for CrtErrno.
int CrtChangeSize(int fd, std::int64_t size) {
    if (size < 0) {
        g_crtErrno = EINVAL;
        return EINVAL;
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        g_crtErrno = errno;
        return errno;
    }
    return 0;
}

int CrtErrno() {
    return g_crtErrno;
}

// ---- console ----

bool WriteStdout(std::string_view bytes) {
    // Success means stdio took all the bytes; they may stay buffered until FlushStdout.
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}
bool WriteStderr(std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stderr) == bytes.size();
}
void FlushStdout() {
    std::fflush(stdout);
}
void FlushStderr() {
    std::fflush(stderr);
}

// ---- start-up ----

bool InitializeApplication() {
    // The locale decides the character set of 8-bit names; a broken locale
    // setting falls back to the C locale rather than stopping the tool.
    if (std::setlocale(LC_ALL, "") == nullptr) {
        std::setlocale(LC_ALL, "C");
    }
    return true;
}

// ---- text ----

std::size_t CharLength(std::string_view s) {
    return s.empty() ? 0 : 1;
}

std::size_t FindFirstOfChars(std::string_view text, std::string_view set) {
    return text.find_first_of(set);
}

// Decodes by the current locale, which InitializeApplication sets. One invalid or cut-off sequence
// rejects the whole text; empty text gives an empty string.
std::optional<std::u16string> MultiByteToUtf16(std::string_view text) {
    std::u16string out;
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII bytes bypass mbrtowc, so an embedded NUL is kept; mbrtowc would return 0 for it,
        // which counts as a failure below.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            out.push_back(static_cast<char16_t>(text[i]));
            ++i;
            state = std::mbstate_t{};
            continue;
        }
        wchar_t wc = 0;
        std::size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &state);
        if (n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2) || n == 0) {
            return std::nullopt;
        }
        auto cp = static_cast<std::uint32_t>(wc);
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: 0x1F600 leaves 0xF600, whose upper bits give 0xD83D
            // and lower ten bits 0xDE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += n;
    }
    return out;
}

// ---- locks, events, messages ----

Mutex::Mutex() = default;
Mutex::~Mutex() = default;
void Mutex::Lock() {
    mutex_.lock();
}
void Mutex::Unlock() {
    mutex_.unlock();
}

void MessageWindow::Post(const WindowMessage& msg) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(msg);
    }
    // Notified after the lock is released, so a woken thread need not block on it again.
    cv_.notify_all();
}

std::optional<WindowMessage> MessageWindow::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before sleeping and after each wake-up, so a message posted earlier
    // is returned at once and a spurious wake-up is ignored.
    if (!cv_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) {
        return std::nullopt;
    }
    WindowMessage m = queue_.front();
    queue_.pop_front();
    return m;
}

std::optional<WindowMessage> MessageWindow::Peek() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) {
        return std::nullopt;
    }
    WindowMessage m = queue_.front();
    queue_.pop_front();
    return m;
}

void Event::Set() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
        // Counts calls, even when the event is already signalled; Reset and Wait leave it
        // unchanged.
        ++count_;
    }
    cv_.notify_all();
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

bool Event::Wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [this] { return signalled_; })) {
        return false;
    }
    // An automatic event is consumed under the lock: Set wakes all waiters, but the first one
    // clears the flag and the others wait on.
    if (!manual_) {
        signalled_ = false;
    }
    return true;
}

std::uint64_t Event::SetCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

// The window is borrowed, so it must outlive the call; true means queued, not handled.
bool PostWindowMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) {
    if (window == nullptr) {
        return false;
    }
    window->Post(WindowMessage{message, wParam, lParam});
    return true;
}

bool SignalEvent(EventHandle event) {
    if (event == nullptr) {
        return false;
    }
    event->Set();
    return true;
}

std::uint32_t TickCount() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds: 5 s and 250000000 ns give 5250. The cast below wraps after about 49.7
    // days, so compare ticks by unsigned subtraction.
    const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                    static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

// ---- application resources ----

namespace {
struct ResourceTable {
    std::mutex mutex;
    // The spans do not own their bytes, so registered data must stay alive and in place while its
    // entry or a span from FindAppResource is in use.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::span<const std::uint8_t>> entries;
};
ResourceTable& Resources() {
    // Built on first use, so it is ready even for calls made during static initialization.
    static ResourceTable table;
    return table;
}
} // namespace

std::span<const std::uint8_t> FindAppResource(std::uint32_t type, std::uint32_t id) {
    auto& t = Resources();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.entries.find({type, id});
    return it == t.entries.end() ? std::span<const std::uint8_t>{} : it->second;
}

void RegisterAppResource(std::uint32_t type, std::uint32_t id,
                         std::span<const std::uint8_t> bytes) {
    auto& t = Resources();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Empty data removes the entry, so an empty span from FindAppResource always means not
    // registered. Other data replaces an earlier entry.
    if (bytes.empty()) {
        t.entries.erase({type, id});
    } else {
        t.entries[{type, id}] = bytes;
    }
}

} // namespace kest::platform
