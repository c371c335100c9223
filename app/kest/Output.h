// What the read-only commands print: names made safe for a terminal, one JSON document
// written piece by piece, and the error object of an archive that cannot be opened.
#pragma once

#include "Kest.h"

#include "archive/CKestArchive.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kest::cli {

// A name or path for text output: platform::ShownText (control bytes and bytes that
// are not text as "\x1b"-style escapes, the rest as UTF-8). JSON takes Display alone:
// its own escaping is exact.
std::string Shown(std::string_view systemText);

// One JSON document on standard output, written as it is made: objects and arrays are
// opened and closed in turn, and each value is serialised on its own, so a document of
// any length needs the memory of its largest element. The layout is the one PrintJson
// gives (two spaces per level).
class JsonStream {
public:
    JsonStream();  // opens the document's object
    ~JsonStream(); // closes what is still open and writes the rest
    JsonStream(const JsonStream&) = delete;
    JsonStream& operator=(const JsonStream&) = delete;

    void Field(std::string_view key, const Json& value);
    void BeginObject(std::string_view key);
    void BeginArray(std::string_view key);
    // Inside an array.
    void Element(const Json& value);
    void BeginObject();
    // Closes the innermost object or array.
    void End();

private:
    void Separate();
    void Key(std::string_view key);
    void Append(const Json& value);
    void Flush();

    std::string buffer_;
    struct Level {
        char close;
        bool empty;
    };
    std::vector<Level> levels_;
};

// Why an archive could not be opened: the library's status, a sentence for people, and
// the system's reason when the file itself could not be opened.
struct OpenFailure {
    int status = 0;
    std::string message; // "cannot open job.bin: ..."
    std::optional<std::string> systemError;
};

// False, with `failure` filled (status 8), when `path` is a FIFO or a socket: opening
// one would wait for a writer, so it is refused before anything opens it.
bool CheckNotPipe(const std::string& path, OpenFailure& failure);

// Whether `path` is a file that can be opened for reading at all; false with `failure`
// filled (status 8, the system's reason) when it is not.
bool CheckReadable(const std::string& path, OpenFailure& failure);

// Opens `path` read-only for a command that reports in JSON: nothing is printed; on
// failure the archive is left closed, `failure` says why and false is returned.
bool TryOpenForReading(CKestArchive& archive, const std::string& path, OpenFailure& failure);

// {"status": 8, "message": "...", "system_error": "..." or null}.
Json ErrorObject(const OpenFailure& failure);

} // namespace kest::cli
