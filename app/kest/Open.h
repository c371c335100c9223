// Opening an archive for a command, with the message every command gives.
//
// A failure is said the way the system says it, with the path it concerns:
// "cannot open job.bin: Permission denied", "cannot open adir: Is a directory",
// "job.bin: volume file 'job.3' is missing". The library's open calls return a
// status only, so the system's error number is found here by looking at the path
// itself before the library opens it; OpenProblem carries the three together.
#pragma once

#include "Kest.h"

#include "archive/CKestArchive.h"

#include <optional>
#include <string>
#include <string_view>

namespace kest::cli {

// Why an archive (or another file a command reads) could not be had.
struct OpenProblem {
    int status = 0;      // the library's status (KEST_*), 0 when the system refused first
    int systemError = 0; // the system's error number, 0 when there is none
    std::string path;    // the file it concerns: the archive, or one of its volumes
    std::string message; // for people, without the "kest: " prefix
};

// Opens `path` read-only. On failure the archive is left closed, `problem` says why
// and false is returned; nothing is printed. A volume set is checked for every
// volume its data reaches, so a missing one is named here rather than met later in
// the middle of a listing (on a terminal the user may still browse for it).
bool OpenArchiveForReading(CKestArchive& archive, const std::string& path, OpenProblem& problem);

// The same, saying why on standard error.
bool OpenForReading(CKestArchive& archive, const std::string& path);

// The first volume of the set whose volume 0 is `path` that the set's data reaches
// but that is not at its name ("volume file 'job.3' is missing", with `status`), or
// nothing (also for a file that is no volume set). Reads the volume files only: no
// media prompt, so any thread may ask.
std::optional<OpenProblem> FindMissingVolume(const std::string& path, int status);

// Why `path` cannot serve as the stub of a self-extracting archive (unreadable, or
// not a PE program), or nothing when it can.
std::optional<std::string> StubProblem(const std::string& path);

// A path as it is printed: one separator where the name has several in a row
// (volume names keep the doubled one the format forms, "vol//v.1"), shown as UTF-8
// with control bytes escaped (platform::PrintableText). A leading pair (a UNC
// path) stays.
std::string PrintablePath(std::string_view path);

// Installs, for the whole process, the media prompts kest uses: the handler in force,
// except that a "Find Media" question just answered without a file is not asked
// again at once for the same volume (a rejected choice asks again as before).
void InstallMediaPrompts();

// Sets "name" (UTF-8 for display) and "name_hex" (the stored bytes) of `object`.
void PutName(Json& object, const std::string& name);

} // namespace kest::cli
