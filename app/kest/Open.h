// Opening an archive for a command, and the one way kest words why it could not.
//
// The opening itself is ops::OpenArchive: it finds a failure once, where it happens,
// and returns it as a Result with the kind of refusal. Here it becomes the message
// every command gives, in text and JSON alike: "cannot open job.bin: Permission
// denied", "cannot open adir: Is a directory", "cannot open p: not a regular file (a
// FIFO)", "job.bin: volume file 'job.3' is missing".
#pragma once

#include "Kest.h"

#include "archive/CKestArchive.h"
#include "ops/Open.h"

#include <optional>
#include <string>
#include <string_view>

namespace kest::cli {

// The request kest makes for reading `path`: read-only, the media prompts in force
// (on a terminal the user may still browse for a volume), every volume the data
// reaches checked up front so a missing one is named rather than met later.
ops::OpenRequest ReadRequest(const std::string& path);

// The one description of a failed open, without the "kest: " prefix.
std::string OpenFailureText(const ops::OpenDetails& details);

// The system's reason for the failure of the file itself ("Permission denied", "Is a
// directory"), or nothing.
std::optional<std::string> SystemErrorText(const ops::OpenDetails& details);

// The same failure as JSON: {"status": 8, "message": "...", "system_error": "..." or
// null}, the message being OpenFailureText's.
Json OpenErrorObject(const ops::OpenDetails& details);

// Opens `path` for reading into `opened`; on failure says why on standard error and
// returns false.
bool OpenForReading(ops::OpenedArchive& opened, const std::string& path);

// Why an archive (or another file a command reads) could not be had. Kept for the
// commands that hold their archive object themselves.
struct OpenProblem {
    int status = 0;      // the library's status (KEST_*)
    int systemError = 0; // the system's error number, 0 when there is none
    std::string path;    // the file it concerns: the archive, or one of its volumes
    std::string message; // for people, without the "kest: " prefix
};

// ReadRequest's opening into `archive`. On failure the archive is left closed,
// `problem` says why and false is returned; nothing is printed.
bool OpenArchiveForReading(CKestArchive& archive, const std::string& path, OpenProblem& problem);

// The same, saying why on standard error.
bool OpenForReading(CKestArchive& archive, const std::string& path);

// A volume of the set `path` that is missing or wrong, worded ("volume file 'job.3' is
// missing"), without the set's name in front.
std::string VolumeProblemText(const std::string& path, const ops::VolumeProblem& problem);

// ops::FindMissingVolume, worded ("volume file 'job.3' is missing").
std::optional<OpenProblem> FindMissingVolume(const std::string& path, int status);

// Why `path` cannot serve as the stub of a self-extracting archive (unreadable, or
// not a PE program), or nothing when it can.
std::optional<std::string> StubProblem(const std::string& path);

// A path as it is printed: one separator where the name has several in a row
// (volume names keep the doubled one the format forms, "vol//v.1"), shown as UTF-8
// with control bytes and bytes that are not text escaped (platform::ShownText). A leading pair (a
// UNC path) stays.
std::string PrintablePath(std::string_view path);

// Installs, for the whole process, the media prompts kest uses: the handler in force,
// except that a "Find Media" question just answered without a file is not asked
// again at once for the same volume (a rejected choice asks again as before).
void InstallMediaPrompts();

// Sets "name" (UTF-8 for display) and "name_hex" (the stored bytes) of `object`.
void PutName(Json& object, const std::string& name);

} // namespace kest::cli
