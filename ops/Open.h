// The one way a command or the conversion opens an archive.
//
// Whatever keeps a file from serving as an archive is found once, where it happens,
// and returned as a platform::Result: the status, the system's error number, the
// path of the real file (the missing volume "job.3", not the set's name "job.bin")
// and the action. A FIFO or a socket is refused before anything opens it (opening
// one would wait for a writer), and so are a folder and a device; a missing file
// and a file the system will not open give the system's reason; a volume set is
// checked, when asked, for every volume its data reaches, so a missing volume is
// named here rather than met in the middle of a listing. Nothing is printed: the
// front ends word the result (the refusal below tells them what kind of failure
// it was, for the wordings a status and an error number cannot carry).
#pragma once

#include "archive/CKestArchive.h"
#include "platform/Export.h"
#include "platform/Result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace kest::ops {

struct OpenRequest {
    std::string path;
    bool writable = false;
    // Media questions (a volume that is not at its name) are answered No for the
    // length of the open, so nothing waits for a person.
    bool declinePrompts = false;
    // Every volume the set's data reaches is looked for now (with the media prompt
    // in force, so a person may still find one elsewhere).
    bool checkVolumes = true;
    // An archive whose descriptor chain does not load whole stays open with the
    // blocks before the damage (its status is in OpenedArchive::chainStatus), for a
    // command that reports the damage itself.
    bool keepDamagedChain = false;
};

// What kind of failure an open met, beyond what the Result's fields say.
enum class OpenRefusal {
    None,
    NotFound,      // nothing at the path (the system's reason in the result)
    Directory,     // a folder
    Device,        // a device
    Pipe,          // a FIFO: never opened
    Socket,        // a socket: never opened
    NotRegular,    // some other kind of file
    Unreadable,    // the system would not open it (the system's reason in the result)
    NotArchive,    // the library refused it (the result's status)
    MissingVolume, // a volume the set needs is not at its name (result.path)
    WrongVolume,   // the file at a volume's name is not that volume of this set
};

// What an open found, beside the archive itself.
struct OpenDetails {
    std::string path;        // the path the request named
    platform::Result result; // the failure (also returned), a success otherwise
    OpenRefusal refusal = OpenRefusal::None;
    std::uint32_t volume = 0; // the index of a missing or wrong volume
    // With keepDamagedChain: the status of a chain that did not load whole (the
    // open still succeeds), else 0.
    int chainStatus = 0;
};

struct KEST_API OpenedArchive : OpenDetails {
    CKestArchive archive; // open after a success

    // Closes an open archive (read-only: nothing to lose); nothing when closed.
    void Close();
};

// Opens the archive `request.path` into `opened` (which must not hold an open
// archive). On failure the archive is left closed and the result says why.
KEST_API platform::Result OpenArchive(const OpenRequest& request, OpenedArchive& opened);

// The same for a caller that holds its archive object itself (closed on entry).
KEST_API platform::Result OpenArchive(const OpenRequest& request, CKestArchive& archive,
                                      OpenDetails& details);

// The opener's first step, for any file a command reads (a stub, a salvage source):
// refuses a folder, a device, a FIFO or a socket without opening it, then opens the
// file for reading once to get the system's reason for a missing or unreadable one.
// Sets `refusal` (None on success); the result's status is KEST_NOT_ARCHIVE.
KEST_API platform::Result CheckReadableFile(const std::string& path, OpenRefusal& refusal);

// The first volume of the set whose volume 0 is `path` that the set's data reaches
// but that is not at its name (MissingVolume) or is not that volume of the set
// (WrongVolume), with `status` as the result's status; nothing for a set that is
// whole or a file that is no volume set. Reads the volume files only, never asks:
// any thread may call it.
struct VolumeProblem {
    platform::Result result; // path: the volume file
    OpenRefusal refusal = OpenRefusal::MissingVolume;
    std::uint32_t volume = 0;
};
KEST_API std::optional<VolumeProblem> FindMissingVolume(const std::string& path, int status);

} // namespace kest::ops
