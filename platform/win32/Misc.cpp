// Win32 backend: C runtime file calls, console, start-up, text, locks,
// messages, the tick counter and application resources.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/Console.h"
#include "platform/CrtFile.h"
#include "platform/Resources.h"
#include "platform/Startup.h"
#include "platform/Sync.h"
#include "platform/Text.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <map>
#include <mutex>
#include <share.h>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace kest::platform {

// ---- C runtime file calls ----

// The interface uses the Windows C runtime's flag values, so they pass
// through unchanged.
static_assert(kCrtWriteOnly == _O_WRONLY && kCrtReadWrite == _O_RDWR && kCrtAppend == _O_APPEND &&
              kCrtCreate == _O_CREAT && kCrtTruncate == _O_TRUNC && kCrtExclusive == _O_EXCL &&
              kCrtBinary == _O_BINARY);
static_assert(kCrtPermReadWrite == (_S_IREAD | _S_IWRITE));
static_assert(kCrtSeekSet == SEEK_SET && kCrtSeekCur == SEEK_CUR && kCrtSeekEnd == SEEK_END);

namespace {
thread_local int g_crtErrno = 0;

int CrtFail() {
    g_crtErrno = errno;
    return -1;
}
} // namespace

int CrtOpen(const std::string& path, int flags, int permission) {
    // Always binary, and never inherited by child processes.
    const int f = flags | _O_BINARY | _O_NOINHERIT;
    const int fd = ::_open(path.c_str(), f, permission & (_S_IREAD | _S_IWRITE));
    if (fd < 0) {
        return CrtFail();
    }
    return fd;
}

int CrtClose(int fd) {
    if (::_close(fd) != 0) {
        return CrtFail();
    }
    return 0;
}

int CrtRead(int fd, void* buffer, unsigned int count) {
    const int n = ::_read(fd, buffer, count);
    if (n < 0) {
        return CrtFail();
    }
    return n;
}

int CrtWrite(int fd, const void* buffer, unsigned int count) {
    unsigned int done = 0;
    const auto* p = static_cast<const unsigned char*>(buffer);
    while (done < count) {
        const int n = ::_write(fd, p + done, count - done);
        if (n < 0) {
            return done > 0 ? static_cast<int>(done) : CrtFail();
        }
        if (n == 0) {
            break;
        }
        done += static_cast<unsigned int>(n);
    }
    return static_cast<int>(done);
}

std::int64_t CrtSeek(int fd, std::int64_t offset, int origin) {
    const std::int64_t r = ::_lseeki64(fd, offset, origin);
    if (r < 0) {
        return CrtFail();
    }
    return r;
}

std::int64_t CrtFileLength(int fd) {
    const std::int64_t r = ::_filelengthi64(fd);
    if (r < 0) {
        return CrtFail();
    }
    return r;
}

int CrtChangeSize(int fd, std::int64_t size) {
    const errno_t rc = ::_chsize_s(fd, size);
    if (rc != 0) {
        g_crtErrno = rc;
    }
    return rc;
}

int CrtErrno() {
    return g_crtErrno;
}

// ---- console ----

namespace {
// Text mode would turn every "\n" into "\r\n", doubling the "\r" of the
// product's texts. The streams are switched on first use, so that output
// written before the start-up step (the usage text) is exact as well.
bool MakeBinary(FILE* stream) {
    return ::_setmode(::_fileno(stream), _O_BINARY) != -1;
}

void EnsureBinaryStreams() {
    static const bool done = [] {
        (void)MakeBinary(stdout);
        (void)MakeBinary(stderr);
        return true;
    }();
    (void)done;
}
} // namespace

bool WriteStdout(std::string_view bytes) {
    EnsureBinaryStreams();
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
}
bool WriteStderr(std::string_view bytes) {
    EnsureBinaryStreams();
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
    EnsureBinaryStreams();
    // A console tool must not stop on a system dialog ("no disk in drive"):
    // the library asks its own questions through the prompt handler.
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // The process code page decides how 8-bit names become UTF-16; a process
    // without one cannot convert any name.
    CPINFO info{};
    return ::GetCPInfo(CP_ACP, &info) != 0;
}

// ---- text ----

std::size_t CharLength(std::string_view s) {
    if (s.empty()) {
        return 0;
    }
    // A lead byte at the very end has no second byte: it counts alone.
    return s.size() >= 2 && ::IsDBCSLeadByte(static_cast<BYTE>(s[0])) != 0 ? 2 : 1;
}

std::size_t FindFirstOfChars(std::string_view text, std::string_view set) {
    // CharNextA needs a terminated string; a copy also gives the view's
    // embedded NULs a defined meaning (each is one character).
    const std::string s(text);
    const char* const begin = s.c_str();
    const char* const end = begin + s.size();
    const char* p = begin;
    while (p < end) {
        const char c = *p;
        if (set.find(c) != std::string_view::npos && static_cast<unsigned char>(c) < 0x80) {
            return static_cast<std::size_t>(p - begin);
        }
        const char* next = ::CharNextA(p);
        if (next <= p) {
            next = p + 1; // at an embedded NUL
        }
        p = next > end ? end : next;
    }
    return std::string_view::npos;
}

std::optional<std::u16string> MultiByteToUtf16(std::string_view text) {
    if (text.empty()) {
        return std::u16string();
    }
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        return std::nullopt;
    }
    const int inLen = static_cast<int>(text.size());
    const int outLen =
        ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), inLen, nullptr, 0);
    if (outLen <= 0) {
        return std::nullopt;
    }
    std::vector<wchar_t> wide(static_cast<std::size_t>(outLen));
    if (::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), inLen, wide.data(),
                              outLen) != outLen) {
        return std::nullopt;
    }
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    return std::u16string(wide.begin(), wide.end());
}

// ---- locks, events, messages ----

Mutex::Mutex() : handle_(::CreateMutexA(nullptr, FALSE, nullptr)) {}

Mutex::~Mutex() {
    if (handle_ != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(handle_));
    }
}

void Mutex::Lock() {
    if (handle_ != nullptr) {
        (void)::WaitForSingleObject(static_cast<HANDLE>(handle_), INFINITE);
    }
}

void Mutex::Unlock() {
    if (handle_ != nullptr) {
        (void)::ReleaseMutex(static_cast<HANDLE>(handle_));
    }
}

bool PostWindowMessage(WindowHandle window, std::uint32_t message, std::uintptr_t wParam,
                       std::intptr_t lParam) {
    // A null window would post to the calling thread's queue: refused, as on
    // POSIX.
    if (window == nullptr) {
        return false;
    }
    return ::PostMessageA(window, message, static_cast<WPARAM>(wParam),
                          static_cast<LPARAM>(lParam)) != 0;
}

bool SignalEvent(EventHandle event) {
    if (event == nullptr) {
        return false;
    }
    return ::SetEvent(static_cast<HANDLE>(event)) != 0;
}

std::uint32_t TickCount() {
    return static_cast<std::uint32_t>(::GetTickCount());
}

// ---- application resources ----

namespace {
struct ResourceTable {
    std::mutex mutex;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::span<const std::uint8_t>> entries;
};
ResourceTable& Registered() {
    static ResourceTable table;
    return table;
}

// The module this code is linked into (travik.exe, or a DLL made of the
// library): its resource section holds the stub.
HMODULE OwnModule() {
    HMODULE module = nullptr;
    if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                 GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCSTR>(&OwnModule), &module) == 0) {
        return ::GetModuleHandleA(nullptr);
    }
    return module;
}
} // namespace

std::span<const std::uint8_t> FindAppResource(std::uint32_t type, std::uint32_t id) {
    {
        auto& t = Registered();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.entries.find({type, id});
        if (it != t.entries.end()) {
            return it->second;
        }
    }
    // Resource ids and types are 16-bit; anything larger names no resource.
    if (type > 0xFFFFu || id > 0xFFFFu) {
        return {};
    }
    HMODULE module = OwnModule();
    HRSRC info = ::FindResourceA(module, MAKEINTRESOURCEA(static_cast<WORD>(id)),
                                 MAKEINTRESOURCEA(static_cast<WORD>(type)));
    if (info == nullptr) {
        return {};
    }
    HGLOBAL loaded = ::LoadResource(module, info);
    const DWORD size = ::SizeofResource(module, info);
    const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    if (data == nullptr || size == 0) {
        return {};
    }
    // Resources stay mapped for the life of the module.
    return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)};
}

void RegisterAppResource(std::uint32_t type, std::uint32_t id,
                         std::span<const std::uint8_t> bytes) {
    auto& t = Registered();
    std::lock_guard<std::mutex> lock(t.mutex);
    if (bytes.empty()) {
        t.entries.erase({type, id});
    } else {
        t.entries[{type, id}] = bytes;
    }
}

} // namespace kest::platform
