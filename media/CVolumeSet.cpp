/*
 * Presents numbered files as one continuous byte range and moves data in and out of it. A caller
 * sets a name and size, opens volume 0, then seeks and transfers. A transfer is cut at volume
 * boundaries, and reaching one goes through the same internal seek that a caller's seek uses,
 * which closes the current file and opens the next under a name derived from the base name.
 * Opening either writes a 12-byte header or checks the one found, asking the user for another file
 * when a set being read gets the wrong one. The current index and the volume count together decide
 * whether a volume is made or reopened, so they are updated at different moments. A thread-local
 * scope object can switch creation to a mode that refuses names already taken.
 */
#include "media/CVolumeSet.h"

#include "platform/Bytes.h"
#include "platform/FileSystem.h"
#include "platform/Prompt.h"
#include "platform/Sync.h"

#include <array>
#include <cctype>
#include <optional>

namespace kest {
namespace {

// The limit is itself a valid position: a transfer may end exactly at 2^32, which is why the
// comparisons against it use > and the position is kept in 64 bits.
constexpr std::uint64_t kPositionLimit = std::uint64_t{1} << 32;

bool IsSplitSeparator(char c) {
    return c == '/' || c == '\\';
}

// Folds ASCII a to z alone, independent of locale, so "A.BIN" matches "a.bin" while bytes outside
// that range must be identical.
bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'a' && x <= 'z') {
            x = static_cast<char>(x - 'a' + 'A');
        }
        if (y >= 'a' && y <= 'z') {
            y = static_cast<char>(y - 'a' + 'A');
        }
        if (x != y) {
            return false;
        }
    }
    return true;
}

// A directory counts as not existing, the same as a name whose attributes cannot be had.
bool IsExistingFile(const std::string& name) {
    const std::uint32_t attributes = platform::GetAttributes(name);
    return attributes != platform::kInvalidAttributes &&
           (attributes & platform::kAttrDirectory) == 0;
}

platform::Disposition ToDisposition(std::uint32_t mode) {
    switch (mode) {
    case VOLUME_CREATE_ALWAYS:
        return platform::Disposition::CreateAlways;
    case VOLUME_OPEN_ALWAYS:
        return platform::Disposition::OpenAlways;
    // An unlisted mode falls back to the disposition that neither creates nor truncates.
    default:
        return platform::Disposition::OpenExisting;
    }
}

} // namespace

SplitPathParts SplitPath(std::string_view path) {
    SplitPathParts parts;
    std::size_t start = 0;
    // A drive letter only means something where paths have drives.
    if constexpr (platform::kPathSeparator == '\\') {
        // The cast matters because isalpha is undefined for negative char values. With a drive,
        // "C:a.bin" gives the directory "C:" even though no separator follows.
        if (path.size() >= 2 && path[1] == ':' &&
            std::isalpha(static_cast<unsigned char>(path[0])) != 0) {
            start = 2;
        }
    }
    std::size_t nameStart = start;
    for (std::size_t i = start; i < path.size(); ++i) {
        if (IsSplitSeparator(path[i])) {
            nameStart = i + 1;
        }
    }
    parts.directory.assign(path.substr(0, nameStart));
    const std::string_view name = path.substr(nameStart);
    // The dot is looked for in the name part alone, so "/jobs/v1.2/data" yields base "data" and no
    // extension. A leading dot counts too: ".cfg" has an empty base and the extension ".cfg".
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) {
        parts.base.assign(name);
    } else {
        parts.base.assign(name.substr(0, dot));
        parts.extension.assign(name.substr(dot));
    }
    return parts;
}

std::string VolumeFileName(std::string_view baseFileName, std::uint32_t index) {
    if (index == 0) {
        return std::string(baseFileName);
    }
    const SplitPathParts parts = SplitPath(baseFileName);
    std::string name;
    if (!parts.directory.empty()) {
        // The directory part already ends in a separator; the extra one is part
        // of the naming convention that existing volume sets carry.
        name = parts.directory;
        name += platform::kPathSeparator;
    }
    name += parts.base;
    name += '.';
    name += std::to_string(index);
    return name;
}

std::optional<VOLUME_HEADER> ReadVolumeHeader(const std::string& path) {
    std::array<std::uint8_t, VOLUME_HEADER_SIZE> bytes{};
    platform::File f;
    std::uint32_t done = 0;
    if (!f.Open(path, platform::Access::Read, platform::Share::Read,
                platform::Disposition::OpenExisting) ||
        !f.Read(bytes.data(), VOLUME_HEADER_SIZE, done) || done != VOLUME_HEADER_SIZE) {
        return std::nullopt;
    }
    VOLUME_HEADER h{};
    LoadRecord(h, bytes.data());
    // The marker is the one field tested; index, set identifier and volume size are returned as
    // stored, for the caller to judge.
    if (h.marker != VOLUME_MARKER) {
        return std::nullopt;
    }
    return h;
}

std::string FindMediaText(std::string_view name) {
    std::string text = "The file ";
    text += name;
    text += " couldn't be found and is required.\n\rWould you like to browse for the file?";
    return text;
}

namespace {
// One pointer per thread is the top of a stack of scopes, linked through previous_. A scope
// therefore has to be destroyed on the thread that made it, and in reverse order of construction,
// or the pointer would be left at the wrong scope.
thread_local CExclusiveVolumeCreation* t_exclusiveScope = nullptr;
} // namespace

CExclusiveVolumeCreation::CExclusiveVolumeCreation() : previous_(t_exclusiveScope) {
    t_exclusiveScope = this;
}

CExclusiveVolumeCreation::~CExclusiveVolumeCreation() {
    t_exclusiveScope = previous_;
}

CExclusiveVolumeCreation* CExclusiveVolumeCreation::Current() {
    return t_exclusiveScope;
}

void CExclusiveVolumeCreation::RecordCreated(const std::string& path,
                                             const platform::FileIdentity& identity) {
    created_.push_back({path, identity});
}

void CExclusiveVolumeCreation::RecordFailure(const std::string& path, int error) {
    // An empty failedPath_ means nothing has failed yet, so later failures leave the first path
    // and error untouched.
    if (failedPath_.empty()) {
        failedPath_ = path;
        failedError_ = error;
    }
}

const platform::FileIdentity* CExclusiveVolumeCreation::Find(const std::string& path) const {
    for (const CreatedFile& f : created_) {
        if (f.path == path) {
            return &f.identity;
        }
    }
    return nullptr;
}

// Goes from the newest file to the oldest and compares identities before deleting, so a file that
// has since taken over a recorded name stays. The list is emptied whatever the outcome, so the
// result has to be taken from this call.
bool CExclusiveVolumeCreation::RemoveCreated() {
    bool all = true;
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
        platform::FileIdentity now;
        if (!platform::GetPathIdentity(it->path, now)) {
            continue; // already gone
        }
        if (now != it->identity || !platform::RemoveFile(it->path)) {
            all = false;
        }
    }
    created_.clear();
    return all;
}

CVolumeSet::CVolumeSet() = default;

CVolumeSet::~CVolumeSet() {
    file_.Close();
}

// Leaves substitutes_, the access settings and file_ alone; callers check open_ first. The
// all-ones setId_ means "no identifier yet", which CurrentVolumeHeader tests before drawing one.
void CVolumeSet::Reset() {
    baseFileName_.clear();
    setId_ = 0xFFFFFFFFu;
    volumeSize_ = 0;
    offsetInVolume_ = 0;
    position_ = 0;
    currentVolume_ = 0;
    volumeCount_ = 0;
    open_ = 0;
    lastResult_ = platform::Result::Success();
}

int CVolumeSet::SetFileName(const std::string& baseFileName, std::uint32_t volumeSize) {
    if (open_ != 0) {
        return 0;
    }
    Reset();
    baseFileName_ = baseFileName;
    volumeSize_ = volumeSize;
    return 1;
}

int CVolumeSet::Open(int create, std::uint32_t readOnly) {
    if (open_ != 0) {
        return 0;
    }
    // Reset clears the name and size, so both are saved and put back. The copy also serves as the
    // in-out argument of OpenVolume, which may replace it with a substitute without changing
    // baseFileName_.
    std::string name = baseFileName_;
    const std::uint32_t size = volumeSize_;
    Reset();
    baseFileName_ = name;
    volumeSize_ = size;

    access_ = readOnly != 0 ? platform::Access::Read : platform::Access::ReadWrite;
    if (create != 0) {
        creationMode_ = VOLUME_CREATE_ALWAYS;
    } else if (readOnly != 0) {
        creationMode_ = VOLUME_OPEN_EXISTING;
    } else {
        creationMode_ = VOLUME_OPEN_ALWAYS;
    }
    share_ = platform::Share::Read;

    if (OpenVolume(name) == 0) {
        return 0;
    }
    // Set only after success: while volume 0 is being opened the count is still 0, so OpenVolume
    // sees 0 < 0 as false and treats the volume as new rather than as one to reopen.
    volumeCount_ = 1;
    open_ = 1;
    return 1;
}

int CVolumeSet::FindSubstitute(std::string& name) const {
    for (const auto& [requested, chosen] : substitutes_) {
        if (SameNameIgnoringCase(requested, name)) {
            name = chosen;
            return 1;
        }
    }
    return 0;
}

void CVolumeSet::AddSubstitute(const std::string& requested, const std::string& chosen) {
    substitutes_.emplace_back(requested, chosen);
}

// Changes name only when a file was chosen. After a failed attempt name holds the last file tried,
// so that is the one the next question mentions.
int CVolumeSet::BrowseForVolume(std::string& name) {
    platform::PromptHandler& prompts = platform::CurrentPromptHandler();
    if (!prompts.AskYesNo(kFindMediaCaption, FindMediaText(name))) {
        return 0;
    }
    platform::OpenFileDialog dialog;
    dialog.filter = std::string(kOpenDialogFilter);
    dialog.flags = kOpenDialogFlags;
    std::optional<std::string> chosen = prompts.ChooseFile(dialog);
    if (!chosen.has_value()) {
        return 0;
    }
    name = std::move(*chosen);
    return 1;
}

// Evaluated at each volume opening and write failure, so a scope that starts or ends while the set
// is open affects what follows. Sets not opened for creation ignore it.
CExclusiveVolumeCreation* CVolumeSet::ExclusiveScope() const {
    return creationMode_ == VOLUME_CREATE_ALWAYS ? CExclusiveVolumeCreation::Current() : nullptr;
}

std::array<char, VOLUME_HEADER_SIZE> CVolumeSet::CurrentVolumeHeader() {
    // Volume 0 draws the identifier once; later volumes, and volume 0 when reopened, store the
    // same value, which ties the files together.
    if (currentVolume_ == 0 && setId_ == 0xFFFFFFFFu) {
        setId_ = platform::TickCount();
    }
    std::array<char, VOLUME_HEADER_SIZE> bytes{};
    // Fields are stored little-endian at fixed offsets. With identifier 0x12345678, volume 2 and
    // size 1000 the bytes are F1 00 78 56 34 12 02 00 E8 03 00 00.
    StoreLE16(&bytes[0], VOLUME_MARKER);
    StoreLE32(&bytes[2], setId_);
    StoreLE16(&bytes[6], currentVolume_);
    StoreLE32(&bytes[8], volumeSize_);
    return bytes;
}

void CVolumeSet::Fail(int status, int systemError, const std::string& path, const char* action) {
    lastResult_ = platform::Result::Failure(status, systemError, path, action);
}

// Expects currentVolume_ to hold the index of the volume wanted already, and volumeCount_ not yet
// to include it if it is new. On success file_ is open, but its position is left wherever the
// header work ended; SeekTo sets it afterwards.
int CVolumeSet::OpenVolume(std::string& name) {
    CExclusiveVolumeCreation* const exclusive = ExclusiveScope();
    if (exclusive != nullptr) {
        return OpenVolumeExclusively(name, *exclusive);
    }
    // Kept because name may be replaced below, while the substitution list must be keyed by the
    // name the set asks for.
    const std::string requested = name;
    (void)FindSubstitute(name); // without a substitute the name stays as given
    // Must be determined before the open, since OpenAlways would create the file and make it look
    // as if it had been there.
    bool existed = IsExistingFile(name);
    bool browsed = false;

    // A volume already made since the set was opened is reopened, not truncated.
    std::uint32_t mode = creationMode_;
    if (mode == VOLUME_CREATE_ALWAYS && currentVolume_ < volumeCount_) {
        mode = VOLUME_OPEN_EXISTING;
    }
    bool opened = file_.Open(name, access_, share_, ToDisposition(mode));
    int openError = opened ? 0 : file_.LastError(); // 0 below: the file was the wrong one

    for (;;) {
        // Reached with opened false either when the first open fails or when a header was rejected
        // at the end of the previous pass.
        if (!opened) {
            // Only a set that is read from asks for its media.
            if (creationMode_ != VOLUME_OPEN_EXISTING) {
                Fail(KEST_CREATE_FAILED, openError, name, "create");
                return 0;
            }
            do {
                if (BrowseForVolume(name) == 0) {
                    Fail(KEST_READ_FAILED, openError, requested, "open");
                    return 0;
                }
                browsed = true;
                existed = IsExistingFile(name);
            } while (!file_.Open(name, access_, share_, ToDisposition(creationMode_)));
        }

        // A volume that is created, or was missing, gets its header written. A set in creation
        // mode also rewrites it on reopening, with the same identifier, index and size, so the
        // data after byte 12 is not touched.
        if (creationMode_ == VOLUME_CREATE_ALWAYS || !existed) {
            const std::array<char, VOLUME_HEADER_SIZE> bytes = CurrentVolumeHeader();
            std::uint32_t done = 0;
            // A failed header write shows up as a short write of the data.
            (void)file_.Seek(0, platform::SeekOrigin::Begin);
            (void)file_.Write(bytes.data(), VOLUME_HEADER_SIZE, done);
            break;
        }

        std::array<char, VOLUME_HEADER_SIZE> bytes{};
        std::uint32_t got = 0;
        bool readOk = file_.Seek(0, platform::SeekOrigin::Begin);
        // Collect all 12 bytes; a shorter file holds no valid header.
        while (readOk && got < VOLUME_HEADER_SIZE) {
            std::uint32_t done = 0;
            if (!file_.Read(bytes.data() + got, VOLUME_HEADER_SIZE - got, done) || done == 0) {
                readOk = false;
                break;
            }
            got += done;
        }
        const std::uint16_t marker = LoadLE16(&bytes[0]);
        const std::uint32_t setId = LoadLE32(&bytes[2]);
        const std::uint16_t index = LoadLE16(&bytes[6]);
        const std::uint32_t size = LoadLE32(&bytes[8]);
        // Volume 0 defines the set, so its identifier is adopted, not compared. Later volumes must
        // carry both the expected index and that identifier: volume 2 of another set has the right
        // index but is still turned away.
        if (readOk && marker == VOLUME_MARKER && index == currentVolume_ &&
            (index == 0 || setId == setId_)) {
            if (index == 0) {
                setId_ = setId;
                // The stored size overrides the one given to SetFileName, because all position
                // arithmetic must use the size the set was written with.
                volumeSize_ = size;
            }
            break;
        }
        platform::PromptHandler& prompts = platform::CurrentPromptHandler();
        if (!readOk || marker != VOLUME_MARKER || index != currentVolume_) {
            prompts.ShowMessage(kIncorrectMediaCaption, kWrongMediaText);
        } else {
            prompts.ShowMessage(kIncorrectMediaCaption, kOtherSetText);
        }
        file_.Close();
        // Sends the next pass to the file dialog for a set being read, or to a "create" failure
        // with error 0 for a read-write set.
        opened = false;
        openError = 0;
    }

    // Recorded only once the header was accepted, so a rejected choice is not remembered.
    if (browsed) {
        AddSubstitute(requested, name);
    }
    return 1;
}

int CVolumeSet::OpenVolumeExclusively(const std::string& name,
                                      CExclusiveVolumeCreation& exclusive) {
    // An index below the count was reached before and must already exist; any other must be new.
    // CreateNew fails on a taken name, and reopening does not follow links.
    const bool reopen = currentVolume_ < volumeCount_;
    if (!file_.Open(name, access_, share_,
                    reopen ? platform::Disposition::OpenExisting : platform::Disposition::CreateNew,
                    reopen ? platform::kOpenNoFollow : platform::kOpenDefault)) {
        exclusive.RecordFailure(name, file_.LastError());
        Fail(KEST_CREATE_FAILED, file_.LastError(), name, reopen ? "open" : "create");
        return 0;
    }
    platform::FileIdentity identity;
    // The identity is read from the open file, not from its path, so it describes the file
    // actually held even if the name changes hands.
    if (!platform::GetFileIdentity(file_, identity)) {
        exclusive.RecordFailure(name, platform::LastErrorNumber());
        Fail(KEST_CREATE_FAILED, platform::LastErrorNumber(), name, "create");
        file_.Close();
        // Without an identity the file cannot be recorded, so RemoveCreated would not find it; it
        // is removed here instead. A reopened file is left in place.
        if (!reopen) {
            (void)platform::RemoveFile(name); // made just now, exclusively
        }
        return 0;
    }
    if (reopen) {
        const platform::FileIdentity* made = exclusive.Find(name);
        if (made == nullptr || *made != identity) {
            exclusive.RecordFailure(name, 0); // another file took the name meanwhile
            Fail(KEST_CREATE_FAILED, 0, name, "open");
            file_.Close();
            return 0;
        }
        return 1;
    }
    // Recorded before the header is written, so that a file whose header write fails is still on
    // the list for RemoveCreated.
    exclusive.RecordCreated(name, identity);
    const std::array<char, VOLUME_HEADER_SIZE> bytes = CurrentVolumeHeader();
    std::uint32_t done = 0;
    if (!file_.Write(bytes.data(), VOLUME_HEADER_SIZE, done)) {
        exclusive.RecordFailure(name, file_.LastError());
        Fail(KEST_WRITE_FAILED, file_.LastError(), name, "write");
        file_.Close();
        return 0;
    }
    return 1;
}

int CVolumeSet::Seek(std::uint32_t position) {
    if (open_ == 0) {
        return 0;
    }
    return SeekTo(position);
}

int CVolumeSet::SeekTo(std::uint64_t position) {
    if (position > kPositionLimit) {
        return 0;
    }
    // With a volume size of 1000, position 2500 gives volume 2 and offset 500, which is byte 512
    // of that file after the header. With size 0 everything lies in volume 0.
    const std::uint64_t target = volumeSize_ == 0 ? 0 : position / volumeSize_;
    // Indexes are 16 bits on disk; wrapping would land on volume 0's header.
    if (target >= VOLUME_INDEX_LIMIT) {
        return 0;
    }
    const auto index = static_cast<std::uint16_t>(target);
    if (index != currentVolume_) {
        file_.Close();
        // OpenVolume reads this index for the header and for the reopen decision, so it changes
        // first. If the open fails it stays changed while position_ does not, and seeking within
        // the same volume will not try the open again.
        currentVolume_ = index;
        std::string name = VolumeFileName(baseFileName_, index);
        if (OpenVolume(name) == 0) {
            return 0;
        }
        // Raised only after the open, since a higher count beforehand would make a new volume look
        // like one to reopen. Seeking backwards leaves it as it is.
        if (target + 1 > volumeCount_) {
            volumeCount_ = static_cast<std::uint32_t>(target + 1);
        }
    }
    position_ = position;
    offsetInVolume_ = static_cast<std::uint32_t>(volumeSize_ == 0 ? 0 : position % volumeSize_);
    const std::uint64_t inFile = volumeSize_ == 0 ? position : offsetInVolume_;
    // Not checked here: a closed file makes the transfer that follows fail.
    (void)file_.Seek(static_cast<std::int64_t>(inFile + VOLUME_HEADER_SIZE),
                     platform::SeekOrigin::Begin);
    return 1;
}

// Read and Write share this loop; the buffer for the other direction is null and is never touched,
// because the branch is chosen at compile time.
template <bool Writing>
int CVolumeSet::Transfer(char* readBuffer, const char* writeBuffer, std::uint32_t count) {
    if (open_ == 0) {
        return 0;
    }
    if (count == 0) {
        return 1;
    }
    // The sum is 64-bit and cannot wrap. Position 4294967290 with count 10 would end at
    // 4294967300, past 4294967296, and is refused before a byte moves.
    if (position_ + count > kPositionLimit) {
        return 0;
    }
    std::uint32_t done = 0;
    while (done < count) {
        std::uint32_t chunk = count - done;
        // Cuts the chunk at the volume's end: size 1000, offset 900 and count 250 give chunks of
        // 100 and then 150. Testing the offset first keeps the unsigned subtraction from wrapping.
        if (volumeSize_ != 0 && offsetInVolume_ < volumeSize_ &&
            chunk > volumeSize_ - offsetInVolume_) {
            chunk = volumeSize_ - offsetInVolume_;
        }
        // The file is closed after a failed move to another volume. Returning without Fail keeps
        // that earlier, more telling reason in lastResult_.
        if (!file_.IsOpen()) {
            return 0;
        }
        // Move the whole chunk with one call where the platform allows; a short
        // count from the platform is taken up again until the chunk is done.
        std::uint32_t moved = 0;
        while (moved < chunk) {
            std::uint32_t n = 0;
            bool ok = false;
            if constexpr (Writing) {
                ok = file_.Write(writeBuffer + done + moved, chunk - moved, n);
            } else {
                ok = file_.Read(readBuffer + done + moved, chunk - moved, n);
            }
            if (!ok || n == 0) {
                // A read that gives nothing is a volume cut short: no system reason.
                const int err = ok ? 0 : file_.LastError();
                const std::string volume = VolumeFileName(baseFileName_, currentVolume_);
                if constexpr (Writing) {
                    if (CExclusiveVolumeCreation* exclusive = ExclusiveScope()) {
                        exclusive->RecordFailure(volume, file_.LastError());
                    }
                    Fail(KEST_WRITE_FAILED, err, volume, "write");
                } else {
                    Fail(KEST_READ_FAILED, err, volume, "read");
                }
                return 0;
            }
            moved += n;
        }
        // Progress is counted per whole chunk, so a failure inside one leaves position_ at the
        // chunk's start.
        done += chunk;
        offsetInVolume_ += chunk;
        if (volumeSize_ != 0 && offsetInVolume_ >= volumeSize_) {
            // SeekTo sets position_ and resets the offset to 0 in the next volume, so position_
            // must not be advanced here as well. This runs even when the last byte asked for has
            // just been moved.
            if (SeekTo(position_ + chunk) == 0) {
                return 0;
            }
        } else {
            position_ += chunk;
        }
    }
    return 1;
}

int CVolumeSet::Read(char* buffer, std::uint32_t count) {
    return Transfer<false>(buffer, nullptr, count);
}

int CVolumeSet::Write(const char* buffer, std::uint32_t count) {
    return Transfer<true>(nullptr, buffer, count);
}

int CVolumeSet::GetStoredSize(std::uint64_t& size) {
    std::uint64_t fileSize = 0;
    // The header-size test keeps the subtraction below from wrapping for a file under 12 bytes.
    // size is written only on success.
    if (open_ == 0 || volumeSize_ != 0 || currentVolume_ != 0 || !file_.Size(fileSize) ||
        fileSize < VOLUME_HEADER_SIZE) {
        return 0;
    }
    size = fileSize - VOLUME_HEADER_SIZE;
    return 1;
}

int CVolumeSet::Close() {
    if (open_ == 0) {
        return 0;
    }
    // Succeeds even when a failed seek has left the set open without a file. Clearing open_ is
    // what lets SetFileName and Open be used again.
    file_.Close();
    open_ = 0;
    return 1;
}

} // namespace kest
