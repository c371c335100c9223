// A volume set: one flat byte space stored in one or more numbered files.
//
// Every volume file begins with a 12-byte VOLUME_HEADER (marker 0x00F1, set
// identifier, volume index, volume size) followed by at most volume-size bytes
// of data; a volume size of 0 means one file of any length. Volume 0 is the base
// file name itself, volume n >= 1 is named from it ("dir" + separator +
// separator + base + "." + n, or base + "." + n without a directory). The set
// identifier is the millisecond tick count taken when volume 0 of a new set is
// written. When a volume that is to be read is missing or turns out to be the
// wrong file, the user is asked through the media prompt handler
// (platform/Prompt.h): "Find Media", then a file dialog, with "Incorrect Media"
// for a rejected choice. Chosen files are remembered for the life of the object.
//
// Operations return truth values (1 success, 0 failure) and never throw.
// Positions are 32-bit. Positions inside one volume file are 64-bit, so the
// whole 32-bit range works with a volume size of 0. A position whose volume
// index would pass 65535, and a transfer that would end beyond 2^32, are refused
// with 0 instead of wrapping around onto volume 0.
//
// Creating a set replaces existing files of the volume names (the Win32
// CREATE_ALWAYS it was designed around). A caller that must never replace
// anything opts into exclusive creation with a CExclusiveVolumeCreation scope.
#pragma once

#include "platform/Export.h"
#include "platform/File.h"
#include "platform/Result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kest {

inline constexpr std::uint16_t VOLUME_MARKER = 0x00F1;
inline constexpr std::uint32_t VOLUME_HEADER_SIZE = 12;
inline constexpr std::uint32_t VOLUME_INDEX_LIMIT = 65536; // indexes are 16-bit

#pragma pack(push, 1)
struct VOLUME_HEADER {
    std::uint16_t marker;
    std::uint32_t set_id;
    std::uint16_t volume_index;
    std::uint32_t volume_size;
};
#pragma pack(pop)
static_assert(sizeof(VOLUME_HEADER) == VOLUME_HEADER_SIZE);
static_assert(offsetof(VOLUME_HEADER, set_id) == 2);
static_assert(offsetof(VOLUME_HEADER, volume_index) == 6);
static_assert(offsetof(VOLUME_HEADER, volume_size) == 8);

// Creation modes of the set (the Win32 dispositions it was designed around).
enum VolumeCreationMode : std::uint32_t {
    VOLUME_CREATE_ALWAYS = 2,
    VOLUME_OPEN_EXISTING = 3,
    VOLUME_OPEN_ALWAYS = 4,
};

// The parts of a path as the C library's path splitter gives them. `directory`
// is the drive (a letter and a colon, recognised only where the native
// separator is the backslash) plus everything up to and including the last
// slash or backslash; `base` runs from there to the last dot; `extension` is
// that dot with the rest (empty when there is no dot).
struct SplitPathParts {
    std::string directory;
    std::string base;
    std::string extension;
};
KEST_API SplitPathParts SplitPath(std::string_view path);

// The file name of volume `index` of the set whose volume 0 is `baseFileName`:
// the name itself for index 0; otherwise the extension is dropped and the
// decimal index appended, joined to a non-empty directory part with the native
// separator (which gives two separators in a row: "C:\jobs\a.bin" ->
// "C:\jobs\\a.1", "/jobs/a.bin" -> "/jobs//a.1", "a.0" -> "a.1").
KEST_API std::string VolumeFileName(std::string_view baseFileName, std::uint32_t index);

// The volume header at the start of the file `path` (its marker checked), or nothing
// for a file that cannot be read, is shorter, or carries no volume header. Reads the
// file directly: no media prompt.
KEST_API std::optional<VOLUME_HEADER> ReadVolumeHeader(const std::string& path);

// Captions, texts and dialog of the media prompts, exactly as shown.
inline constexpr std::string_view kFindMediaCaption = "Find Media";
inline constexpr std::string_view kIncorrectMediaCaption = "Incorrect Media";
inline constexpr std::string_view kWrongMediaText =
    "That is not the correct media, please try again.";
inline constexpr std::string_view kOtherSetText = "This media belongs to a different set!";
inline constexpr std::string_view kOpenDialogFilter = "All Files (*.*)|*.*||";
inline constexpr unsigned kOpenDialogFlags = 6; // OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT
// "The file <name> couldn't be found and is required.\n\rWould you like to browse for the file?"
KEST_API std::string FindMediaText(std::string_view name);

// Exclusive creation of volume sets, for the life of the object, on the thread
// that made it. Every volume file that a CVolumeSet on this thread creates in
// the meantime (a set opened with create != 0) is then created only when its
// name is free, never over an existing file or link (O_EXCL / CREATE_NEW):
// a taken name fails that volume as an unwritable one does. A volume made
// earlier in the same run is reopened only when its name still holds the very
// file that was made (same identity); the volume header's write is checked.
// Every file made is recorded with its identity, so that a caller can remove
// exactly what it created after a failure, and the first volume that could not
// be created, reopened or written is remembered with the system's reason.
// Scopes nest; the innermost one applies. A set whose creation outlives the
// scope goes back to replacing.
class KEST_API CExclusiveVolumeCreation {
public:
    struct CreatedFile {
        std::string path;
        platform::ObjectIdentity identity;
    };

    CExclusiveVolumeCreation();
    ~CExclusiveVolumeCreation();
    CExclusiveVolumeCreation(const CExclusiveVolumeCreation&) = delete;
    CExclusiveVolumeCreation& operator=(const CExclusiveVolumeCreation&) = delete;

    // The files created so far, in the order they were made.
    const std::vector<CreatedFile>& Created() const { return created_; }
    // The first volume that failed, and the system's error number for it (0 when
    // the failure has no system reason: the name was taken over by another file).
    // Empty path when nothing failed.
    const std::string& FailedPath() const { return failedPath_; }
    int FailedError() const { return failedError_; }

    // Removes every recorded file whose name still holds the file that was made;
    // a name that now holds another file is left alone. True when every one
    // of them is gone.
    bool RemoveCreated();

    // The scope of this thread, or null (used by CVolumeSet).
    static CExclusiveVolumeCreation* Current();
    // Used by CVolumeSet: records a file made, or the first failure.
    void RecordCreated(const std::string& path, const platform::ObjectIdentity& identity);
    void RecordFailure(const std::string& path, int error);
    // The identity recorded for `path`, or null.
    const platform::ObjectIdentity* Find(const std::string& path) const;

private:
    std::vector<CreatedFile> created_;
    std::string failedPath_;
    int failedError_ = 0;
    CExclusiveVolumeCreation* previous_ = nullptr;
};

class KEST_API CVolumeSet {
public:
    // Empty substitution list, reset state, closed.
    CVolumeSet();
    // Closes the current volume file if one is open.
    virtual ~CVolumeSet();
    CVolumeSet(const CVolumeSet&) = delete;
    CVolumeSet& operator=(const CVolumeSet&) = delete;

    // Sets the name of volume 0 and the volume size (0: one unlimited volume).
    // Resets the state (set identifier back to all ones); the substitution list
    // stays. 0 while open.
    [[nodiscard]] int SetFileName(const std::string& baseFileName, std::uint32_t volumeSize);

    // Opens volume 0 with the name and size set before. create != 0 creates the
    // set anew (volumes truncated as they are first reached); otherwise readOnly
    // != 0 opens existing volumes only (and asks for missing or wrong ones),
    // and readOnly == 0 opens them for reading and writing, creating missing
    // ones. An existing volume 0 that is read lends the set its identifier and
    // volume size. 0 while open or when volume 0 cannot be had.
    [[nodiscard]] int Open(int create, std::uint32_t readOnly);

    // Moves to `position`, opening (or, while creating, creating) the volume
    // that holds it. 0 when not open, when the volume index would pass 65535,
    // or when the volume cannot be had; after the latter the set stays open with
    // no file, and transfers in that volume fail until a seek to another one.
    [[nodiscard]] int Seek(std::uint32_t position);

    // Transfers `count` bytes at the current position, crossing into further
    // volumes as needed. A transfer ending exactly at the end of a volume opens
    // (when writing: creates) the next volume at once. 0 when not open, when
    // fewer bytes than asked were moved, when the next volume cannot be had, or
    // when the transfer would end beyond 2^32. A count of 0 succeeds at once.
    [[nodiscard]] int Read(char* buffer, std::uint32_t count);
    [[nodiscard]] int Write(const char* buffer, std::uint32_t count);

    // Closes the current volume file: 1, or 0 when the set was not open. The
    // name, volume size, set identifier and substitution list stay.
    [[nodiscard]] int Close();

    [[nodiscard]] int IsOpen() const { return open_; }
    // The data bytes of a set of one unlimited volume (its file size less the
    // volume header), in `size`. 1 on success; 0 when the set is closed or
    // spans several volumes (only the open one could be measured).
    [[nodiscard]] int GetStoredSize(std::uint64_t& size);
    std::uint32_t GetVolumeSize() const { return volumeSize_; }
    std::uint32_t GetSetIdentifier() const { return setId_; }
    std::uint32_t GetPosition() const { return static_cast<std::uint32_t>(position_); }
    std::uint32_t GetVolumeCount() const { return volumeCount_; }
    std::uint16_t GetCurrentVolume() const { return currentVolume_; }
    const std::string& GetFileName() const { return baseFileName_; }

    // The last failure of an operation above that returned 0 for want of a volume
    // or a transfer: the volume file's path (the volume, not the set's name), the
    // system's error number (0 when there is none: a wrong volume, a file cut short),
    // and the action ("open", "create", "read", "write"). A success for a set that
    // has not failed since it was opened.
    const platform::Result& LastResult() const { return lastResult_; }

private:
    void Reset();
    void Fail(int status, int systemError, const std::string& path, const char* action);
    // The 12-byte header of the volume being opened, its set identifier drawn first
    // when volume 0 of a new set needs one.
    std::array<char, VOLUME_HEADER_SIZE> CurrentVolumeHeader();
    [[nodiscard]] int OpenVolume(std::string& name);
    [[nodiscard]] int OpenVolumeExclusively(const std::string& name,
                                            CExclusiveVolumeCreation& exclusive);
    // The exclusive-creation scope that applies to this set now, or null.
    CExclusiveVolumeCreation* ExclusiveScope() const;
    [[nodiscard]] int BrowseForVolume(std::string& name);
    [[nodiscard]] int FindSubstitute(std::string& name) const;
    void AddSubstitute(const std::string& requested, const std::string& chosen);
    // Seek over the 64-bit range a transfer can reach (its end may be 2^32).
    [[nodiscard]] int SeekTo(std::uint64_t position);
    template <bool Writing>
    [[nodiscard]] int Transfer(char* readBuffer, const char* writeBuffer, std::uint32_t count);

    std::vector<std::pair<std::string, std::string>> substitutes_;
    std::string baseFileName_;
    std::uint32_t setId_ = 0xFFFFFFFFu;
    platform::Share share_ = platform::Share::Read;
    std::uint32_t creationMode_ = VOLUME_OPEN_EXISTING;
    platform::Access access_ = platform::Access::Read;
    std::uint32_t volumeSize_ = 0;
    std::uint32_t offsetInVolume_ = 0;
    std::uint64_t position_ = 0;    // at most 2^32, reached at the end of a transfer
    std::uint32_t volumeCount_ = 0; // up to 65536 volumes
    platform::Result lastResult_;
    std::uint16_t currentVolume_ = 0;
    platform::File file_;
    int open_ = 0;
};

} // namespace kest
